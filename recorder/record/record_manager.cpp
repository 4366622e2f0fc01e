// Record manager ("record_manager") and its threads t_record_manager,
// t_recording_normal, t_recording_event and t_recording_net.
#include "record/record_manager.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "record/record_event.h"
#include "clock.h"
#include "core/qma_malloc.h"
#include "record/record_io.h"
#include "record/record_write_avi1.h"
#include "record/record_write_avi1_event.h"
#include "sys_msg.h"
#include "core/debug.h"
#include "core/msgq.h"
#include "core/tick.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "core/state.h"
#include "encoder/data_queue.h"
#include "encoder/encoder_video.h"

static const char kSrc[] = "record/record.manager.c";

namespace {

struct record_manager_t {
    pthread_t manager_thread;
    pthread_t normal_thread;
    int32_t normal_error;
    pthread_t event_thread;
    int32_t event_error;
    pthread_t net_thread;
    int32_t net_error;
    std::atomic<int32_t> normal_client;
    std::atomic<int32_t> event_client;
    std::atomic<int32_t> net_client;
    std::atomic<int64_t> event_end;
    uint32_t rec_mode;
    int32_t voice_record;
    int32_t sub_stream;
    int32_t avi_enabled;
    int (*open)();
    int (*close)();
    int (*write)(FSH*, const uint8_t*);
    int (*open_event)();
    int (*close_event)();
    int (*write_event)(FSH*, const uint8_t*);
    int (*on_event_start)(int);
    bool manager_started, normal_started, event_started, net_started;
};

// Read by every thread of the recorder; replaced only at start and stop.
std::atomic<record_manager_t*> record_manager{nullptr};
// The status word lives outside the object: every thread of the recorder
// reads it, also while the object is being freed at exit.
std::atomic<int32_t> g_rec_status{0};
std::atomic<int> mode_switching{0};
std::atomic<int> run_flag{0};
std::atomic<int> live_threads{0};  // worker threads inside their loops
std::atomic<uint32_t> close_count{0};  // closes handled to their end
std::atomic<uint32_t> event_pops{0};   // entries the event reader took

// Counts a worker thread in for its whole life.
struct thread_life {
    thread_life() { live_threads++; }
    ~thread_life() { live_threads--; }
};
bool net_client_opened = false;

constexpr int FLUSH_MARGIN_MS = 3000;
// A flush ends early only when its reader stops making progress; a slow
// card that keeps popping is waited for (up to the ceiling).
constexpr int FLUSH_STALL_MS = 3000;
constexpr int FLUSH_CEILING_MS = 120000;
constexpr int IDLE_SLEEP_MS = 500;

int32_t status()
{
    record_manager_t* rm = record_manager.load();
    return rm ? g_rec_status.load() : 0;
}
// Threads that wait for the status to change (idle readers, the motion
// source outside parking) sleep on this condition; every write wakes them.
std::mutex status_mutex;
std::condition_variable status_cv;
void status_changed()
{
    { std::lock_guard<std::mutex> l(status_mutex); }
    status_cv.notify_all();
}
void status_store(int32_t value)
{
    g_rec_status = value;
    status_changed();
}
void status_set(int32_t bits)
{
    g_rec_status.fetch_or(bits);
    status_changed();
}
void status_clear(int32_t bits)
{
    g_rec_status.fetch_and(~bits);
    status_changed();
}
// Replaces the bits in mask by value in one step.
void status_replace(int32_t mask, int32_t value)
{
    int32_t cur = g_rec_status.load();
    while (!g_rec_status.compare_exchange_weak(cur, (cur & ~mask) | (value & mask))) {
    }
    status_changed();
}
void stop_threads()
{
    run_flag = 0;
    status_changed();
}
int low_bits() { return status() & (REC_STATUS_NORMAL | REC_STATUS_EVENT); }

int acc_state() { return GetSystemConfig()->accState; }

int post(int mbox, int code, int value, int line)
{
    msgq_post(mbox, code, value, kSrc, line);
    return 1;
}

const record_io& io() { return *record_io_get(); }

int post_max_sec()
{
    int a = GetSensorPostEventRecTime(), b = GetMotionPostEventRecTime(0);
    return a > b ? a : b;
}

int record_event_start_hook(int) { return 1; }

// A reader is closed only while no pop runs on it: the queue's pop keeps
// using the reader across its waits for the encoder.
pthread_mutex_t reader_lock[3] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
enum { READER_NORMAL = 0, READER_EVENT = 1, READER_NET = 2 };
constexpr int READER_CLOSE_WAIT_MS = 4000;

std::atomic<int32_t>& reader_id(record_manager_t* rm, int which)
{
    return which == READER_NORMAL ? rm->normal_client : which == READER_EVENT ? rm->event_client : rm->net_client;
}

void close_reader(record_manager_t* rm, int which)
{
    int id = reader_id(rm, which).exchange(-1);
    if (id < 0) return;
    // Closing frees the slot at once and ends a pop waiting on the reader;
    // the queue keeps the reader's memory until that pop has left.
    io().queue_close(id);
    // Then let a pop that had already read the id leave, so the slot cannot
    // be handed out again under it.
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += READER_CLOSE_WAIT_MS / 1000;
    if (pthread_mutex_timedlock(&reader_lock[which], &until) != 0) {
        printf("[%s:%d] reader %d: pop still in the encoder wait after %d ms\n", kSrc, __LINE__, id,
               READER_CLOSE_WAIT_MS);
        return;
    }
    pthread_mutex_unlock(&reader_lock[which]);
}

// Pops one entry; returns its FSH inside the ring and a checked local copy.
int pop_entry(int which, FSH* local, FSH** entry, int check_start)
{
    FSH* p = nullptr;
    record_manager_t* rm = record_manager.load();
    if (!rm) return 0;
    pthread_mutex_lock(&reader_lock[which]);
    int id = reader_id(rm, which).load();
    int size = id >= 0 ? io().queue_pop(id, &p) : 0;
    pthread_mutex_unlock(&reader_lock[which]);
    if (size <= 0) return 0;
    if (!p) {
        printf("%s:%d >>pdata is NULL!\n", kSrc, __LINE__);
        return -1;
    }
    memcpy(local, p, sizeof *local);
    if (check_start && local->start_code != FSH_START_CODE) {
        printf("[%s:%d] error:start code = 0x%08lX\n", kSrc, __LINE__, (unsigned long)local->start_code);
        return -1;
    }
    *entry = p;
    return size;
}

int push_stream(int (*push)(const void*, int, int, int, int, int, int, const struct timeval*), const FSH* f,
                const FSH* entry, int ch)
{
    struct timeval tv;
    tv.tv_sec = f->sec;
    tv.tv_usec = (suseconds_t)f->msec * 1000;
    int res = GetRecordResol(ch);
    return push((const uint8_t*)entry + FSH_SIZE, (int)fsh_vl(f), ch, 1, (int)fsh_vop(f), res, (int)fsh_fps(f), &tv);
}

void end_flush(const char* why, int line)
{
    printf("%s::%d >>Done for flushing event data!! 0x%08X (%s)\n", kSrc, line, (unsigned)status(), why);
    // The file is closed before the flush bit goes: a new event taken in
    // between would otherwise find the old file still open.
    if (record_manager.load()->avi_enabled && record_manager.load()->close_event) record_manager.load()->close_event();
    status_clear(REC_STATUS_FLUSH);
}

// Sleeps up to ms after an empty turn, waking early when the recording
// status changes so an event start is served at once.
void idle_sleep(int ms)
{
    int32_t s = status();
    std::unique_lock<std::mutex> l(status_mutex);
    status_cv.wait_for(l, std::chrono::milliseconds(ms), [s] { return !run_flag.load() || status() != s; });
}

// Logs the thread's start and names it (as a per-thread view shows it).
void print_thread_start(const char* name, const char* short_name)
{
    pthread_setname_np(pthread_self(), short_name);
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, name, (long)syscall(SYS_gettid));
}

// ---- commands ----

// Opens the normal and event readers; false (none left open) when the
// queue has no slot or no queue.
bool open_readers(record_manager_t* rm)
{
    const uint32_t normal_mask = rm->sub_stream == 1 ? 12 : 3;
    rm->normal_client = io().queue_open(normal_mask);
    rm->event_client = io().queue_open(3);
    if (rm->normal_client < 0 || rm->event_client < 0) {
        printf("[%s:%d] >>MSG_RECORD_READY : no frame reader (normal %d, event %d)\n", kSrc, __LINE__,
               rm->normal_client.load(), rm->event_client.load());
        close_reader(rm, READER_NORMAL);
        close_reader(rm, READER_EVENT);
        return false;
    }
    if (rm->sub_stream != 1 && GetNetworkEnable() == 2 && !net_client_opened) {
        rm->net_client = io().queue_open(3);
        net_client_opened = true;
    }
    return true;
}

void on_record_ready()
{
    record_manager_t* rm = record_manager;
    if (status() == 0) status_store(SYSTEM_MODE_NORMAL | (int32_t)(rm->rec_mode & 1));
    printf("%s::%d >>MSG_RECORD_READY : %#x\n", kSrc, __LINE__, (unsigned)status());
    // A restart while recording (no close before it) keeps the readers where
    // they are: new ones would replay the last second into the new file.
    const bool restart = rm->normal_client >= 0 && rm->event_client >= 0;
    const bool readers = restart || open_readers(rm);
    // Without readers nothing can be recorded: the user interface hears so
    // (the memory error), and no file is opened that would stay empty. The
    // mode is still confirmed, so the switch handshake ends.
    if (!readers) post(MBOX_UI, MSG_UI_DISK_READONLY, 0, __LINE__);
    if (readers && (status() & REC_STATUS_NORMAL) && acc_state() == 1 && rm->avi_enabled) {
        // A restart ends the current file at its next group end and goes on
        // in a new one with the new parameters; nothing is written twice.
        if (!(restart && avi1_request_cut())) rm->open();
    }
    post(MBOX_UI, MSG_UI_REC_READY, 0, __LINE__);
    if (status() & SYSTEM_MODE_PARKING)
        post(MBOX_UI, acc_state() == 1 ? MSG_UI_ACC_NOTEQUAL : MSG_UI_SWITCH_PARK_CFM, 0, __LINE__);
    else
        post(MBOX_UI, acc_state() == 0 ? MSG_UI_ACC_NOTEQUAL : MSG_UI_SWITCH_NOR_CFM, 0, __LINE__);
    printf("[%s:%d] >>MSG_RECORD_READY\n", kSrc, __LINE__);
}

void on_event_start()
{
    record_manager_t* rm = record_manager;
    int32_t s = status();
    // Without an event pop thread nobody would write the file or end it.
    if (s == 0 || (s & (REC_STATUS_EVENT | REC_STATUS_FLUSH)) || !rm->event_started ||
        (rm->avi_enabled && rm->event_client < 0)) {
        printf("[%s:%d] >>MSG_RECORD_EVENT_START : START FAIL: status:%#x\n", kSrc, __LINE__, (unsigned)s);
        return;
    }
    int type = get_event_type();
    printf("[%s:%d] >>MSG_RECORD_EVENT_START : %#x\n", kSrc, __LINE__, (unsigned)type);
    if (!SystemIsRunning()) {
        printf(">>>>>>>>>>>>>>>>>>>>[%s:%d] skip MSG_RECORD_EVENT_START message <<<<<<<<<<<<\n", kSrc, __LINE__);
        return;
    }
    if (rm->avi_enabled) {
        rm->on_event_start(type);
        rm->open_event();
    }
    io().queue_pop_reset(rm->event_client);
    status_set(REC_STATUS_EVENT);
    if (status() & SYSTEM_MODE_NORMAL) {
        sleep_msec(100);
        // The normal writer cuts its file back to just before the event
        // file's first frame, once that frame is written.
        if (rm->avi_enabled) rm->close();
    }
}

void on_event_stop(int value)
{
    record_manager_t* rm = record_manager;
    if (!(status() & REC_STATUS_EVENT)) return;
    if ((status() & SYSTEM_MODE_NORMAL) && (status() & REC_STATUS_NORMAL)) {
        io().queue_pop_reset(rm->normal_client);
        if (rm->avi_enabled) rm->open();
    }
    int64_t end = value ? 0 : (int64_t)get_event_end_time();
    rm->event_end = end;
    status_replace(REC_STATUS_EVENT | REC_STATUS_FLUSH, REC_STATUS_FLUSH);
    printf("[%s:%d] >>MSG_RECORD_EVENT_STOP: end time: %ld\n", kSrc, __LINE__, (long)end);

    // The flush ends with the first frame past the end. A reader that is
    // behind (a slow card) still makes progress and is waited for; one that
    // takes nothing for a while (a stalled encoder) ends the flush.
    struct timeval now;
    board_gettimeofday(&now);
    int64_t ceiling = record_flush_wait_ms(end, now.tv_sec, post_max_sec(), FLUSH_CEILING_MS);
    uint32_t t0 = tick_get_ms(), last_progress = t0;
    uint32_t pops = event_pops.load();
    while ((status() & REC_STATUS_FLUSH) && run_flag.load()) {
        uint32_t t = tick_get_ms();
        if (event_pops.load() != pops) {
            pops = event_pops.load();
            last_progress = t;
        }
        const char* why = tick_elapsed_ms(last_progress, t) >= (uint32_t)FLUSH_STALL_MS ? "no frame to flush"
                          : tick_elapsed_ms(t0, t) >= ceiling                           ? "flush time-out"
                                                                                        : nullptr;
        if (why) {
            end_flush(why, __LINE__);
            break;
        }
        sleep_msec(10);
    }
}

void change_mode(int value, bool encoder)
{
    record_manager_t* rm = record_manager;
    if (value & SYSTEM_MODE_PARKING) {
        if (rm->avi_enabled) rm->close();
        status_clear(REC_STATUS_NORMAL);
        status_replace(SYSTEM_MODE_MASK, SYSTEM_MODE_PARKING);
        if (encoder) EncoderVideoChangeMode(0);
        if (encoder) post(MBOX_UI, MSG_UI_SWITCH_PARK_CFM, 0, __LINE__);
    } else {
        if (encoder) EncoderVideoChangeMode(1);
        status_replace(REC_STATUS_NORMAL, (int32_t)(rm->rec_mode & 1));
        status_replace(SYSTEM_MODE_MASK, SYSTEM_MODE_NORMAL);
        if (status() & REC_STATUS_NORMAL) {
            io().queue_pop_reset(rm->normal_client);
            if (rm->avi_enabled) rm->open();
        }
        if (encoder) post(MBOX_UI, MSG_UI_SWITCH_NOR_CFM, 0, __LINE__);
    }
    if (encoder)
        printf("[%s:%d] >>MSG_RECORD_CHANGE_MODE : %s\n", kSrc, __LINE__,
               value == SYSTEM_MODE_PARKING ? "START_PARKING" : "NORMAL_RECORD");
}

void on_record_close()
{
    record_manager_t* rm = record_manager;
    printf("%s::%d >>MSG_RECORD_CLOSE\n", kSrc, __LINE__);
    if (status() == 0) {
        close_count++;
        return;
    }
    if ((status() & REC_STATUS_NORMAL) && rm->avi_enabled) {
        printf("[%s:%d] record_manager.load()->close()\n", kSrc, __LINE__);
        rm->close();
    }
    if ((status() & (REC_STATUS_EVENT | REC_STATUS_FLUSH)) && rm->avi_enabled) {
        printf("[%s:%d] record_manager.load()->close_event()\n", kSrc, __LINE__);
        rm->close_event();
    }
    // The status keeps its bits until the close has ended: the command
    // loop's stop waits for that end before it sets the next mode.
    close_reader(rm, READER_NORMAL);
    close_reader(rm, READER_EVENT);
    if (SystemIsRunning()) sleep_msec(1000);
    status_store(0);
    close_count++;
    printf("[%s:%d] >>MSG_RECORD_CLOSE\n", kSrc, __LINE__);
}

void* t_record_manager(void*)
{
    print_thread_start("t_record_manager", "t_record_mgr");
    thread_life life;
    if (!record_manager) return nullptr;
    while (run_flag.load()) {
        SysMsg m;
        if (msgq_recv(&m, MBOX_RECORD, 0) < 1) {
            sleep_msec(10);
            continue;
        }
        if (!run_flag.load()) break;
        switch (m.cmd) {
        case MSG_RECORD_READY: on_record_ready(); break;
        case MSG_RECORD_EVENT_START: on_event_start(); break;
        case MSG_RECORD_EVENT_STOP: on_event_stop(m.value); break;
        case MSG_RECORD_CHANGE_MODE: change_mode(m.value, true); break;
        case MSG_RECORD_SET_MODE: change_mode(m.value, false); break;
        case MSG_RECORD_CLOSE: on_record_close(); break;
        default: break;
        }
    }
    return nullptr;
}

void* t_recording_normal(void*)
{
    print_thread_start("t_recording_normal", "t_rec_normal");
    thread_life life;
    while (run_flag.load()) {
        int r = (status() & (SYSTEM_MODE_PARKING | REC_STATUS_EVENT)) ? recording_normal_pop_parking()
                                                                        : recording_normal_pop();
        if (r == 0) idle_sleep(IDLE_SLEEP_MS);
    }
    return nullptr;
}

void* t_recording_event(void*)
{
    print_thread_start("t_recording_event", "t_rec_event");
    thread_life life;
    while (run_flag.load()) {
        if (recording_event_pop() == 0) idle_sleep(IDLE_SLEEP_MS);
    }
    return nullptr;
}

void* t_recording_net(void*)
{
    print_thread_start("t_recording_net", "t_rec_net");
    thread_life life;
    while (run_flag.load()) {
        if (recording_net_pop() == 0) idle_sleep(IDLE_SLEEP_MS);
    }
    return nullptr;
}

}  // namespace

extern "C" {

int record_flush_margin_ms() { return FLUSH_MARGIN_MS; }

int recording_normal_pop()
{
    record_manager_t* rm = record_manager;
    if (!rm) return 0;
    FSH local;
    FSH* entry = nullptr;
    if (GetNetworkEnable() == 1) {
        int n = pop_entry(READER_NORMAL, &local, &entry, 0);
        if (n <= 0) return 0;
        return push_stream(data_queue_push_rtsp, &local, entry, (int)fsh_ch(&local));
    }
    if (low_bits() != REC_STATUS_NORMAL) return 0;
    int n = pop_entry(READER_NORMAL, &local, &entry, 1);
    if (n <= 0) return 0;
    int ch = 0;
    if (!record_normal_channel_pass(rm->sub_stream, (int)fsh_ch(&local), fsh_al(&local) != 0, MAX_CAMERA_CHANNEL, &ch))
        return 1;
    fsh_set_ch_res_len(&local, (uint32_t)ch, fsh_res(&local), fsh_len(&local));
    if (rm->avi_enabled) {
        wdt_enter_critical_section(CRITICAL_SECTION_RECORD_NORMAL, 18);
        rm->write(&local, (const uint8_t*)entry);
        wdt_leave_critical_section(CRITICAL_SECTION_RECORD_NORMAL);
    }
    return 1;
}

int recording_normal_pop_parking()
{
    // Pops only while exactly the normal bit is set, which never holds in
    // parking mode or during an event: the reader keeps its position.
    if (low_bits() != REC_STATUS_NORMAL || (status() & (SYSTEM_MODE_PARKING | REC_STATUS_EVENT))) return 0;
    return recording_normal_pop();
}

int recording_event_pop()
{
    record_manager_t* rm = record_manager;
    if (!rm || !(status() & (REC_STATUS_EVENT | REC_STATUS_FLUSH))) return 0;
    FSH local;
    FSH* entry = nullptr;
    int n = pop_entry(READER_EVENT, &local, &entry, 1);
    if (n != 0) event_pops++;
    if (n == 0) {
        sleep_msec(2);  // the queue's own pop waits; do not spin without one
        return 1;
    }
    if (n < 0) return 0;
    int32_t s = status();
    if (s & REC_STATUS_FLUSH) {
        if ((int64_t)local.sec > rm->event_end.load()) {
            end_flush("end time passed", __LINE__);
            return 1;
        }
        // The writer ended the file itself (clock jump): nothing left to flush.
        if (rm->avi_enabled && !avi1_event_is_open()) {
            end_flush("event file closed", __LINE__);
            return 1;
        }
    }
    if ((s & (REC_STATUS_EVENT | REC_STATUS_FLUSH)) &&
        record_event_channel_pass(rm->sub_stream, (int)fsh_ch(&local), fsh_al(&local) != 0, MAX_CAMERA_CHANNEL) &&
        rm->avi_enabled) {
        wdt_enter_critical_section(CRITICAL_SECTION_RECORD_EVENT, 18);
        rm->write_event(&local, (const uint8_t*)entry);
        wdt_leave_critical_section(CRITICAL_SECTION_RECORD_EVENT);
    }
    return 1;
}

int recording_net_pop()
{
    record_manager_t* rm = record_manager;
    if (!rm) return 0;
    // Until a network client exists there is nothing of ours to read.
    int id = rm->net_client.load();
    if (id < 0 || low_bits() == REC_STATUS_EVENT) return 0;
    FSH local;
    FSH* entry = nullptr;
    int n = pop_entry(READER_NET, &local, &entry, 1);
    if (n <= 0) return 0;
    int ch = 0;
    if (!record_normal_channel_pass(rm->sub_stream, (int)fsh_ch(&local), fsh_al(&local) != 0, MAX_CAMERA_CHANNEL, &ch))
        return 1;
    wdt_enter_critical_section(CRITICAL_SECTION_RECORD_NETWORK, 18);
    push_stream(data_queue_push_hls, &local, entry, ch);
    wdt_leave_critical_section(CRITICAL_SECTION_RECORD_NETWORK);
    return 1;
}

int get_record_status() { return status() & 0x0FFFFFFF; }
int get_system_mode() { return status() & SYSTEM_MODE_MASK; }
int get_record_active() { return status() != 0; }
int record_manager_exists() { return record_manager.load() != nullptr; }
int get_record_rec_mode()
{
    record_manager_t* rm = record_manager.load();
    return rm ? (int)rm->rec_mode : 0;
}
int get_voice_record()
{
    record_manager_t* rm = record_manager.load();
    return rm ? rm->voice_record : 0;
}
int is_normal_recording() { return status() & REC_STATUS_NORMAL; }
int is_event_recording() { return status() & REC_STATUS_EVENT; }
int is_event_flushing() { return status() & REC_STATUS_FLUSH; }

int record_wait_mode_change(int mode, int ms)
{
    std::unique_lock<std::mutex> l(status_mutex);
    status_cv.wait_for(l, std::chrono::milliseconds(ms), [mode] { return get_system_mode() != mode; });
    return get_system_mode();
}

int get_mode_switching() { return mode_switching.load(); }
uint32_t record_close_count() { return close_count.load(); }
int set_mode_switching(int on)
{
    mode_switching = on;
    sleep_msec(250);
    return on;
}

int reset_system_mode()
{
    if (!record_manager) return 0;
    printf("\033[1;31m");
    // An event being recorded or flushed (a restart without a stop) keeps
    // its bits: the record manager ends it as usual.
    const int32_t keep = REC_STATUS_EVENT | REC_STATUS_FLUSH;
    if (acc_state() == 1) {
        status_replace(~keep, SYSTEM_MODE_NORMAL | (int32_t)(record_manager.load()->rec_mode & 1));
        printf("%s(%d) SYSTEM_MODE_NORMAL\n", "reset_system_mode", __LINE__);
    } else {
        status_replace(~keep, SYSTEM_MODE_PARKING);
        printf("%s(%d) SYSTEM_MODE_PARKING\n", "reset_system_mode", __LINE__);
    }
    printf("\033[0m");
    return 1;
}

int reset_record_status()
{
    if (!record_manager) {
        fprintf(stderr, "[%s:%d] record_manager NULL : \n", kSrc, __LINE__);
        return -1;
    }
    if (status() & SYSTEM_MODE_PARKING) EncoderVideoChangeMode(1);
    status_store(0);
    return 1;
}

int send_record_ready() { return post(MBOX_RECORD, MSG_RECORD_READY, 0, __LINE__); }
int send_record_event_start() { return post(MBOX_RECORD, MSG_RECORD_EVENT_START, 0, __LINE__); }
int send_record_event_stop(int now) { return post(MBOX_RECORD, MSG_RECORD_EVENT_STOP, now, __LINE__); }
int send_record_change_mode(int mode) { return post(MBOX_RECORD, MSG_RECORD_CHANGE_MODE, mode, __LINE__); }
int send_record_close() { return post(MBOX_RECORD, MSG_RECORD_CLOSE, 0, __LINE__); }

int send_voice_record(int on)
{
    post(MBOX_AUDIO_REC, on ? MSG_AUDIO_REC_START : MSG_AUDIO_REC_STOP, 0, __LINE__);
    if (record_manager_t* rm = record_manager.load()) rm->voice_record = on;
    SetRecordAudio(0, on);
    return on;
}

int toggle_voice_record()
{
    int on = get_voice_record();
    if (on) {
        printf("%s::%d >>VOICE_RECORD_OFF\n", kSrc, __LINE__);
        play_voice_prompt(1612, 0);
    } else {
        printf("%s::%d >>VOICE_RECORD_ON\n", kSrc, __LINE__);
        play_voice_prompt(1611, 0);
    }
    send_voice_record(!on);
    return 0;
}

void print_fsh(const FSH* f, const char* label)
{
    if (!f) return;
    printf("[%s]%#lx:ch=%2d:res=%d:len=%6d:vl=%5d:al=%4d:fps=%2d:vop=%d:fc=%3d:sec=%ld:msec=%3d:codectype=%d:seqnum=%d\n",
           label ? label : "FSH", (unsigned long)f->start_code, (int)fsh_ch(f), (int)fsh_res(f), (int)fsh_len(f),
           (int)fsh_vl(f), (int)fsh_al(f), (int)fsh_fps(f), (int)fsh_vop(f), (int)fsh_fc(f), (long)f->sec,
           (int)f->msec, (int)fsh_codectype(f), (int)(int8_t)f->seqnum);
}

void print_fsh_gps(const FSH* f, const char* label)
{
    if (!f) return;
    printf("[%s]%#lx:ch=%2d:  dir_lati=%d, dir_long=%d, reserved=%d, speed=%f, lati=%f, longi=%f, time=%ld\n",
           label ? label : "FSH-GPS", (unsigned long)f->start_code, (int)fsh_ch(f), (int)fsh_dir_lati(f),
           (int)fsh_dir_long(f), (int)(f->gps_flags >> 4), f->speed, f->lati, f->longi, (long)f->time);
}

void print_fsh_gsensor(const FSH* f, const char* label)
{
    if (!f) return;
    printf("[%s]%#lx:ch=%2d:  x=%f, y=%f, z=%f\n", label ? label : "FSH-GSENSOR", (unsigned long)f->start_code,
           (int)fsh_ch(f), f->x, f->y, f->z);
}

void print_sps_pps(const FSH* f, const uint8_t* payload, const char* label)
{
    if (!f || !payload || fsh_vop(f) != 1 || fsh_vl(f) < 20) return;
    uint32_t w[5];
    memcpy(w, payload, sizeof w);
    printf("[%s]:0x%08lX, 0x%08lX, 0x%08lX, 0x%08lX, 0x%08lX\n", label ? label : "SPS_PPS", (unsigned long)w[0],
           (unsigned long)w[1], (unsigned long)w[2], (unsigned long)w[3], (unsigned long)w[4]);
}

void check_frame_gap(const FSH* f)
{
    static int64_t last_us[2];
    if (!f) return;
    uint32_t ch = fsh_ch(f);
    if (ch > 1) return;
    int64_t t = (int64_t)f->sec * 1000000 + (int64_t)f->msec * 1000;
    if (last_us[ch] && t - last_us[ch] > 35999) printf("[%s] ch%u gap %lld ms\n", kSrc, ch, (long long)((t - last_us[ch]) / 1000));
    last_us[ch] = t;
}

// exit() releases every tracked block (the allocator's report) while the
// worker threads still run: stop them first, without waiting for ever on
// one that sits in a driver wait.
void record_stop_at_exit()
{
    if (!record_manager.load()) return;
    stop_threads();
    post(MBOX_RECORD, 0, 0, __LINE__);
    for (int i = 0; i < 100 && live_threads.load() > 0; i++) sleep_msec(10);
}

int init_recoding()
{
    if (record_manager) return 1;
    auto* rm = (record_manager_t*)QMA_ALLOC(sizeof(record_manager_t));
    if (!rm) {
        printf("%s:%d:: ERROR. qma_malloc()  : init_recoding()\n", kSrc, __LINE__);
        assert(!"record_manager");
        exit(1);
    }
    memset((void*)rm, 0, sizeof *rm);
    status_store(0);
    // Reader ids start invalid: 0 is the first real session.
    rm->normal_client = -1;
    rm->event_client = -1;
    rm->net_client = -1;
    rm->sub_stream = GetRecManSubStream();
    rm->avi_enabled = GetRecManAVI();
    rm->rec_mode = 3;
    printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> record_manager.load()->rec_mode:0x%08X <<<<<<<<<<<<<<<<<<<<<<<<<<\n",
           rm->rec_mode);
    system_mode_set_reader(get_system_mode);
    record_manager = rm;
    net_client_opened = false;
    send_voice_record(GetRecordAudio(0));
    if (rm->avi_enabled) {
        if (init_avi1()) {
            rm->open = avi1_open;
            rm->close = avi1_close;
            rm->write = avi1_write_frame;
        }
        if (init_avi1_event()) {
            rm->open_event = avi1_event_open;
            rm->close_event = avi1_event_close;
            rm->write_event = avi1_event_write_frame;
        }
        rm->on_event_start = record_event_start_hook;
        if (!rm->open || !rm->open_event) rm->avi_enabled = 0;
    }
    run_flag = 1;
    static bool at_exit = false;
    if (!at_exit) at_exit = atexit(record_stop_at_exit) == 0;
    int err = pthread_create(&rm->manager_thread, nullptr, t_record_manager, nullptr);
    if (err != 0) {
        printf("%s:%d:: ERROR. t_recording Loop : TH_CREATE\n", kSrc, __LINE__);
        stop_threads();
        record_manager = nullptr;
        QMA_FREE(rm);
        return err;
    }
    rm->manager_started = true;
    const int net = GetNetworkEnable();
    rm->normal_error = pthread_create(&rm->normal_thread, nullptr, t_recording_normal, nullptr);
    rm->normal_started = rm->normal_error == 0;
    if (net != 1) {
        rm->event_error = pthread_create(&rm->event_thread, nullptr, t_recording_event, nullptr);
        rm->event_started = rm->event_error == 0;
    }
    if (net == 2 || net == 3) {
        rm->net_error = pthread_create(&rm->net_thread, nullptr, t_recording_net, nullptr);
        rm->net_started = rm->net_error == 0;
    }
    return 1;
}

int deinit_recoding()
{
    record_manager_t* rm = record_manager;
    if (!rm) return 1;
    stop_threads();
    if (rm->manager_started) {
        // Wake the blocking receive.
        post(MBOX_RECORD, 0, 0, __LINE__);
        pthread_join(rm->manager_thread, nullptr);
    }
    if (rm->normal_started) pthread_join(rm->normal_thread, nullptr);
    if (rm->event_started) pthread_join(rm->event_thread, nullptr);
    if (rm->net_started) pthread_join(rm->net_thread, nullptr);
    deinit_avi1();
    deinit_avi1_event();
    record_manager = nullptr;
    status_changed();
    // Other modules' threads read the status without a lock: let any read
    // in flight finish before the record goes.
    sleep_msec(50);
    QMA_FREE(rm);
    return 1;
}

}  // extern "C"
