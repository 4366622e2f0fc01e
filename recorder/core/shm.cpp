/*
 * Attaches and detaches segments that already exist: shmget gets no IPC_CREAT, so a missing one
 * fails, and shmat's (void*)-1 is turned into null.
 */
#include "core/shm.h"

#include "board.h"

#include <cstdio>
#include <sys/ipc.h>
#include <sys/shm.h>


void* get_shm(int key, int size)
{
    int id = shmget(board_ipc_key(key), (size_t)size, 0666);
    if (id < 0) {
        printf("%s:%d: shmget Error\n", "get_shm", __LINE__);
        return nullptr;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == (void*)-1) {
        printf("%s:%d: shmat Error\n", "get_shm", __LINE__);
        return nullptr;
    }
    return p;
}

void release_shm(void* address)
{
    if (shmdt(address) != 0) fprintf(stderr, "Could not close memory segment.\n");
}

