// Disk manager thread ("disk/disk.manager.c").
#include "disk/disk_manager.h"

#include "disk/disk_zelt.h"
#include "core/qma_malloc.h"
#include "core/msgq.h"
#include "core/tick.h"
#include "encoder/encoder_manager.h"
#include "core/devinfo.h"

#include <cstdio>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

#define SRC "disk/disk.manager.c"

disk_manager* g_disk_manager;

extern "C" {

int disk_manager_handle(int code, int value)
{
    switch (code) {
    case MSG_SDCARD_INSERT:
        printf("%s::%d >>MSG_SDCARD_INSERT\n", SRC, __LINE__);
        break;
    case MSG_SDCARD_EJECT:
        printf("%s::%d >>MSG_SDCARD_EJECT!! SYSTEM RESTART! RIGHT NOW!!!!\n", SRC, __LINE__);
        EncoderStopAll();
        break;
    case MSG_DISK_MAN_CLOSE:
        printf("%s::%d >>MSG_DISK_MAN_CLOSE\n", SRC, __LINE__);
        return 0;
    case MSG_UI_SET_MEMORYRATIO:
        printf("%s::%d >> MSG_UI_SET_MEMORYRATIO\n", SRC, __LINE__);
        // The preset goes into the configuration first, because disk_apply_memory_ratio reads the
        // ratios from there.
        set_memory_ratio(value);
        disk_apply_memory_ratio();
        break;
    case MSG_UI_DISK_KEEP:
        printf("%s::%d >> MSG_UI_DISK_KEEP\n", SRC, __LINE__);
        disk_update_keep_size();
        break;
    default:
        break;
    }
    return 1;
}

void* t_disk_manager(void*)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", SRC, "t_disk_manager", (long)syscall(SYS_gettid));
    disk_manager* d = g_disk_manager;
    if (!d) return nullptr;
    while (!__atomic_load_n(&d->stop, __ATOMIC_ACQUIRE)) {
        SysMsg m;
        memset(&m, 0, sizeof m);
        // Takes at most one message a turn and does not wait for one. A zero from the handler ends
        // the loop before another quota turn starts.
        if (msgq_recv(&m, MBOX_DISK, 1) > 0 && !disk_manager_handle(m.cmd, m.value)) break;
        // The quota turn runs first and its result is the pause: 10 ms while there is more to
        // delete, otherwise 500 ms.
        sleep_msec((uint32_t)disk_manage());
    }
    __atomic_store_n(&d->running, 0, __ATOMIC_RELEASE);
    return nullptr;
}

int init_disk_manager(void)
{
    int channels = GetCameraEnable(1) ? 2 : 1;
    disk_manager* d = (disk_manager*)QMA_ALLOC(sizeof(disk_manager));
    if (!d) {
        printf("%s:%d::init_disk_manager() FAIL!!\n", SRC, __LINE__);
        return 0;
    }
    memset(d, 0, sizeof *d);
    // A failure here is only logged and the thread still starts; without a file manager its turns
    // do nothing but return 500.
    if (!vx_disk_manage_init("/mnt/SD0", channels)) printf("vx_disk_manage_init() :: failed\n");
    // Published before the thread is created, because t_disk_manager picks up its object from this
    // pointer and ends at once when it is null.
    g_disk_manager = d;
    d->running = 1;
    int r = pthread_create(&d->thread, nullptr, t_disk_manager, nullptr);
    if (r != 0) {
        printf("%s:%d:: ERROR. t_disk_manager Loop : TH_CREATE\n", SRC, __LINE__);
        g_disk_manager = nullptr;
        QMA_FREE(d);
        return -r;
    }
    pthread_setname_np(d->thread, "t_disk_manager");
    d->thread_result = 0;
    return 1;
}

int close_disk_manager(void)
{
    msgq_post(MBOX_DISK, MSG_DISK_MAN_CLOSE, 0, SRC, __LINE__);
    return 1;
}

int deinit_disk_manager(void)
{
    disk_manager* d = g_disk_manager;
    if (!d) return 1;
    // The flag ends the loop even if no close message was sent. The object may be freed only after
    // the join, since the thread reads stop and writes running in it.
    __atomic_store_n(&d->stop, 1, __ATOMIC_RELEASE);
    pthread_join(d->thread, nullptr);
    g_disk_manager = nullptr;
    QMA_FREE(d);
    return 1;
}

int send_disk_code_103(void)
{
    msgq_post(MBOX_DISK, MSG_DISK_UNUSED_103, 0, SRC, __LINE__);
    return 1;
}

}  // extern "C"
