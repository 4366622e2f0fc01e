/*
 * Captures a still through the capture driver, either from the live streams or from the picture
 * the player shows. A capture runs directly in the caller's thread, or in a worker that waits on
 * MBOX_SNAPSHOT for a take message; both paths meet in EncoderSnapshotCapture, where
 * g_snapshot_mutex lets one run at a time. The playback path copies the driver's mapped buffer
 * into shared memory and reports to the UI queue. Separate buffers hold JPEG data handed in by
 * callers; Init must allocate them before the store and copy calls accept anything.
 */
#include "encoder/encoder_snapshot.h"

#include "encoder/encoder_video.h"
#include "hal/plume/hal_capture.h"
#include "hal/plume/hal_snapshot.h"
#include "core/qma_malloc.h"
#include "shm_keys.h"
#include "core/shm.h"
#include "core/debug.h"
#include "core/devinfo.h"
#include "core/msgq.h"
#include "sys_msg.h"
#include "core/tick.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

#define SNAPSHOT_FILE "encoder/encoder_snapshot"

pthread_mutex_t g_snapshot_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

std::atomic<int> g_running{0};
pthread_t g_thread;
bool g_have_thread = false;
uint8_t* g_jpeg_buffer = nullptr;
int g_jpeg_len = 0;

// Ring of JPEG slots: next is the slot the following store overwrites, and size[i] holds the byte
// count of slot[i], with 0 meaning unused since Init clears the set.
struct JpegSet {
    uint8_t slot[JPEG_STORE_SLOTS][JPEG_STORE_SLOT_BYTES];
    int size[JPEG_STORE_SLOTS];
    int next;
};
JpegSet* g_store[2] = {nullptr, nullptr};

void* t_proc_jpeg_snapshot_loop(void*)
{
    pthread_setname_np(pthread_self(), "t_jpeg_snapshot");
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", SNAPSHOT_FILE, "t_proc_jpeg_snapshot_loop",
           (long)syscall(SYS_gettid));
    // Drops requests left in the queue from before this thread started, so an old take message
    // does not cause a capture.
    msgq_flush(MBOX_SNAPSHOT);
    while (g_running.load()) {
        SysMsg m{};
        if (msgq_recv(&m, MBOX_SNAPSHOT, 0) <= 0) {
            sleep_msec(100);  // no queue: never spin
            continue;
        }
        if (m.cmd == MSG_SNAPSHOT_TAKE) EncoderSnapshotCapture(1, 0);
    }
    return nullptr;
}

}  // namespace

extern "C" {

int EncoderSnapshotRequest(int live, int value)
{
    EncoderSnapshotCapture(live, value);
    return 0;
}

int EncoderSnapshotCapture(int live, int value)
{
    int n = live ? MAX_CAMERA_CHANNEL : 1;
    if (n > 2) n = 2;
    // A busy mutex refuses the request with -1 instead of blocking the caller; no reply goes to
    // the UI queue in that case.
    if (pthread_mutex_trylock(&g_snapshot_mutex) != 0) return -1;
    int result = -1;
    mux_scale_rect rect[2]{};
    if (live) hal_display_pause(-1);
    const EncoderStreamParam* table = EncoderVideoGetParamTable();
    for (int i = 0; i < n; i++) {
        int w, h;
        if (live) {
            w = table ? table[i].width : 0;
            h = table ? table[i].height : 0;
        } else {
            // Playback has no stream table entry to consult, so value picks the size: 1 gives
            // 1920x1080, anything else 1280x720.
            w = value == 1 ? 1920 : 1280;
            h = value == 1 ? 1080 : 720;
        }
        printf(i == 0 ? "[%s:%d] ##############front############## %d * %d\n"
                      : "[%s:%d] ##############rear############## %d * %d\n",
               SNAPSHOT_FILE, __LINE__, w, h);
        rect[i].src = {0, 0, (uint16_t)w, (uint16_t)h};
        rect[i].dst = rect[i].src;
    }
    int r = hal_snapshot_capture(live, n, &rect[0], &rect[1]);
    bool captured = r >= 0;
    if (captured) play_voice_prompt(VOICE_PROMPT_FIRST + 23, 0);
    printf("[%s:%d] capture OK ######### %d * %d\n", SNAPSHOT_FILE, __LINE__, rect[0].dst.w, rect[0].dst.h);
    if (live) {
        printf("[%s:%d] Unsupported Capture Function\n", SNAPSHOT_FILE, __LINE__);
        result = 0;
        hal_display_resume(-1);
    } else {
        // The byte count must follow the same value test as the size above: two bytes per pixel,
        // so 1280x720 copies 1843200 bytes.
        int bytes = value == 1 ? SNAPSHOT_FRONT_BYTES : SNAPSHOT_REAR_BYTES;
        void* shm = get_shm(CAPTURE_FRAME_SHM_KEY, CAPTURE_FRAME_SHM_SIZE);
        const uint8_t* map = hal_capture_get_mux_map();
        bool copied = false;
        if (shm && map) {
            memcpy(shm, map, (size_t)bytes);
            copied = true;
        }
        sleep_msec(100);
        // The player reads the segment only after a reply of 1.
        MSGQ_POST(MBOX_UI, MSG_UI_PLAYER_CAPTURE_CFM, copied && captured ? 1 : 0);
        if (shm) release_shm(shm);
    }
    pthread_mutex_unlock(&g_snapshot_mutex);
    return result;
}

// Buffers that already exist are kept, and a failed allocation leaves a null pointer that the
// store and copy calls check for.
int EncoderSnapshotInit(int mode)
{
    if (hal_snapshot_mem_open() != 0) return 0;
    for (auto& s : g_store)
        if (!s) {
            s = static_cast<JpegSet*>(QMA_ALLOC(sizeof(JpegSet)));
            if (s) memset(s, 0, sizeof *s);
        }
    if (!g_jpeg_buffer) g_jpeg_buffer = static_cast<uint8_t*>(QMA_ALLOC(JPEG_STORE_SLOT_BYTES));
    g_running.store(1);
    g_have_thread = pthread_create(&g_thread, nullptr, t_proc_jpeg_snapshot_loop, nullptr) == 0;
    (void)mode;
    return 1;
}

int EncoderSnapshotDeinit()
{
    g_running.store(0);
    if (g_have_thread) {
        // The worker blocks in msgq_recv, so clearing the flag alone would not end it; this
        // message wakes it, is ignored as a command, and the loop then sees the flag. The join
        // must come before the buffers are freed.
        MSGQ_POST(MBOX_SNAPSHOT, MSG_SNAPSHOT_END, 0);
        pthread_join(g_thread, nullptr);
        g_have_thread = false;
    }
    if (g_jpeg_buffer) QMA_FREE(g_jpeg_buffer);
    g_jpeg_buffer = nullptr;
    for (auto& s : g_store)
        if (s) QMA_FREE(s), s = nullptr;
    return 1;
}

int EncoderSnapshotTrigger() { return MSGQ_POST(MBOX_SNAPSHOT, MSG_SNAPSHOT_TAKE, 0); }

// Copies the data in, so the caller keeps its buffer. After slot 14 the index wraps to 0 and the
// oldest picture is replaced.
int EncoderSnapshotStoreJpeg(int ch, const void* data, int len)
{
    if (ch < 0 || ch > 1 || !g_store[ch] || !data || len <= 0 || len > JPEG_STORE_SLOT_BYTES) return -1;
    JpegSet& s = *g_store[ch];
    int i = s.next;
    memcpy(s.slot[i], data, (size_t)len);
    s.size[i] = len;
    s.next = (s.next + 1) % JPEG_STORE_SLOTS;
    return i;
}

int EncoderSnapshotCopyJpeg(const void* data, int len)
{
    if (!g_jpeg_buffer || !data || len <= 0 || len > JPEG_STORE_SLOT_BYTES) return 0;
    memcpy(g_jpeg_buffer, data, (size_t)len);
    g_jpeg_len = len;
    return 1;
}

}  // extern "C"
