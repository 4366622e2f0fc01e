// Disk manager: the recorder's card housekeeping thread t_disk_manager on
// mailbox MBOX_DISK ("disk/disk.manager.c"). It builds the file manager
// at start-up, then runs the quota turn at the period the turn returns and
// takes storage-ratio presets, Keeping-folder changes and its end.
#pragma once

#include <pthread.h>

struct disk_manager {
    pthread_t thread;
    int thread_result;  // 0 once t_disk_manager runs
    int stop;           // set by deinit_disk_manager (atomic access)
    int running;        // 1 while t_disk_manager loops (atomic access)
};

extern "C" {

extern disk_manager* g_disk_manager;

// 1 when started, 0 when the object could not be made, or the negative
// thread-creation error.
int init_disk_manager(void);
// Sends MSG_DISK_MAN_CLOSE; the thread ends at its next turn.
int close_disk_manager(void);
// Waits for the thread to end (bounded by one quota turn) and frees the object.
int deinit_disk_manager(void);
int send_disk_code_103(void);
void* t_disk_manager(void* arg);
// Handles one MBOX_DISK message; 0 when the thread is to end, else 1.
int disk_manager_handle(int code, int value);

}  // extern "C"
