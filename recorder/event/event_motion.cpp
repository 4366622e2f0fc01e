// The motion source and its thread thread_proc_detect_motion.
#include "event/event_motion.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "encoder/encoder_manager.h"
#include "hal/plume/hal_capture.h"
#include "hal/plume/hal_encoder.h"
#include "core/qma_malloc.h"
#include "record/record_manager.h"
#include "sys_msg.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "core/msgq.h"
#include "core/tick.h"
#include "vpu_codec.h"

// Turns motion detection into motion events while the system is parked. A worker thread calls
// motion_detect_turn over and over; it starts an event from a multiplexer detection or a requested
// trigger, fills the shared event record and posts a message to the event mailbox, then watches
// the running event until it expires. init_motion_event must have created the motion object before
// a turn does anything, and free_motion_event withdraws it again. The remaining functions set up
// and switch detection in the multiplexer and in the video encoder.
static const char kSrc[] = "event/event.motion.c";

namespace {

struct motion_object {
    std::atomic<int32_t> running;
    std::atomic<int32_t> duration;  // ms
    std::atomic<uint32_t> start;    // tick of the trigger
};

// Null before init_motion_event and after free_motion_event, so each user loads it and checks
// before touching the object.
std::atomic<motion_object*> g_motion{nullptr};
std::atomic<int> g_fcam_motion{0};
// Last level given to set_motion_sensitivity; at 0 a turn looks at neither the multiplexer nor the
// requested trigger.
std::atomic<int> g_sensitivity{0};
std::atomic<int> g_detect_channel{0};
std::atomic<int> g_run{0};
std::atomic<bool> g_thread_started{false};
std::atomic<bool> g_in_loop{false};
pthread_t g_thread;
bool g_detected = false;  // the thread's own

// init_motion_event hands out this record's address, so it is static and stays valid after the
// motion object is freed.
event_info g_record = {0xffff, QM_EVENT_TYPE_MOTION, 0, 0};

void set_record(int32_t start, int32_t end)
{
    __atomic_store_n(&g_record.start_t, start, __ATOMIC_RELAXED);
    __atomic_store_n(&g_record.end_t, end, __ATOMIC_RELAXED);
}

int32_t now_sec()
{
    struct timeval tv;
    board_gettimeofday(&tv);
    return (int32_t)tv.tv_sec;
}

// A failed send is only logged; callers are not told and nothing is retried.
void post(int code)
{
    SysMsg m;
    memset(&m, 0, sizeof m);
    m.mtype = MBOX_EVENT;
    m.cmd = code;
    if (msgq_send(&m) == -1) printf("[%s:%d] msgsnd error : %s\n", kSrc, __LINE__, strerror(errno));
}

// The first matching bit wins, so a type holding both the G-sensor and motion bits prints as
// GSENSOR.
const char* type_name(int t)
{
    if (t & QM_EVENT_TYPE_GSENSOR) return "GSENSOR";
    if (t & QM_EVENT_TYPE_MANUAL) return "MANUAL";
    if (t & QM_EVENT_TYPE_MOTION) return "MOTION";
    return "UNKNOWN";
}

void* thread_proc_detect_motion(void*)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, "thread_proc_detect_motion",
           (long)syscall(SYS_gettid));
    pthread_setname_np(pthread_self(), "t_motion");
    g_in_loop = true;
    while (g_run.load()) {
        motion_detect_turn();
        // Detection runs only while parked: outside it the thread waits
        // for the mode to change instead of turning every 10 ms.
        const int mode = get_system_mode();
        if (mode & SYSTEM_MODE_PARKING) sleep_msec(10);
        else record_wait_mode_change(mode, 200);
    }
    g_in_loop = false;
    return nullptr;
}

}  // namespace

extern "C" {

event_info* init_motion_event()
{
    // Null means either that the source already exists or that the allocation failed; an existing
    // object is left as it is.
    if (g_motion) return nullptr;
    auto* m = (motion_object*)QMA_ALLOC(sizeof(motion_object));
    if (!m) return nullptr;
    // QMA_ALLOC yields raw storage, so the atomics are constructed in place before they are first
    // stored to.
    new (m) motion_object();
    m->running = 0;
    m->start = 0;
    // Post-event time in ms plus 5 s: a setting of 10 s gives 15000 ms.
    m->duration = GetMotionPostEventRecTime(0) * 1000 + 5000;
    g_motion = m;
    return &g_record;
}

int free_motion_event()
{
    // The pointer is withdrawn first, so later turns see null, and the thread is joined before the
    // memory is released, so a turn already under way can finish with it.
    motion_object* m = g_motion.exchange(nullptr);
    if (!m) return 0;
    // The thread reads the object every 10 ms.
    stop_motion_thread();
    QMA_FREE(m);
    return 1;
}

// Clears the record and the trigger state without posting anything; a caller that wants the event
// ended must send MSG_EVENT_MOTION_OFF itself.
int motion_reset()
{
    set_record(0, 0);
    if (motion_object* m = g_motion) {
        m->start = 0;
        m->running = 0;
    }
    return 1;
}

int motion_running()
{
    motion_object* m = g_motion;
    return m ? m->running.load() : 0;
}

int sw_motiondetect_config()
{
    motion_param p[4];
    memset(p, 0, sizeof p);
    static const int32_t kSens[2][6] = {{13, 11, 9, 7, 5, 3}, {24, 9, 15, 7, 16, 7}};
    // Entries 0 and 1 follow the cameras' recording sizes, entries 2 and 3 are fixed at 480x272.
    // An entry without a camera or a known resolution keeps size 0 and so has 0 blocks.
    for (int r = 0; r < 4; r++) {
        if (r < 2) {
            EncoderResolution res{0, 0};
            if (r < MAX_CAMERA_CHANNEL && EncoderGetResolution(&res, GetRecordResol(r), GetSystemPAL())) {
                p[r].width = res.width;
                p[r].height = res.height;
            }
        } else {
            p[r].width = 480;
            p[r].height = 272;
        }
        p[r].block_w = 16;
        p[r].block_h = 16;
        // Whole 16-pixel blocks only: 1920x1080 gives 120 by 67, the last 8 rows being dropped.
        p[r].blocks_x = (int32_t)((uint32_t)p[r].width / 16);
        p[r].blocks_y = (int32_t)((uint32_t)p[r].height / 16);
        p[r].frame_div = 1;
        p[r].ref_period = 2;
        p[r].skip_x = 4;
        p[r].skip_y = 4;
        memcpy(p[r].sensitivity, kSens[r & 1], sizeof p[r].sensitivity);
        p[r].night_level = 1400000;
        p[r].night_count = 5;
        p[r].night_percent = 15;
    }
    return hal_capture_set_motion_param(p);
}

int sw_motiondetect_start()
{
    int level = GetMotionSensitivity(0);
    printf("%s >>>> motion_sense : %d\n", "sw_motiondetect_start", level);
    motion_control c[4];
    memset(c, 0, sizeof c);
    // The multiplexer's table has six levels.
    c[3] = {1, 3, 1, (uint8_t)(level >= 0 && level <= 5 ? level : 5)};
    return hal_capture_set_motion_control(c);
}

int sw_motiondetect_stop()
{
    printf("%s\n", "sw_motiondetect_stop");
    motion_control c[4];
    memset(c, 0, sizeof c);
    hal_capture_set_motion_control(c);
    return 0;
}

// Always stops first and blocks the caller for 100 ms; only the exact value 1 starts detection
// again.
int motion_restart(int on)
{
    sw_motiondetect_stop();
    sleep_msec(100);
    if (on == 1) {
        sw_motiondetect_start();
        printf(" ------------- motion start \n");
    } else {
        printf(" ------------- motion stop \n");
    }
    return 0;
}

int set_parking_motiondetect(int on)
{
    if (!g_motion) return 0;
    // Switching on needs parking recording enabled and more than one camera; switching off goes
    // through whatever the configuration.
    if (GetSystemConfig()->parkingRec != 0 && MAX_CAMERA_CHANNEL != 1) {
        if (on)
            sw_motiondetect_start();
        else
            sw_motiondetect_stop();
    } else if (!on) {
        sw_motiondetect_stop();
    }
    return 1;
}

int set_motion_sensitivity(int level)
{
    g_sensitivity = level;
    // One level is written to every camera, then detection is restarted so it takes effect,
    // staying off unless the system is parked.
    for (int ch = 0; ch < MAX_CAMERA_CHANNEL; ch++) SetMotionSensitivity(ch, level);
    motion_restart((get_system_mode() & SYSTEM_MODE_PARKING) ? 1 : 0);
    return level;
}

int get_motion_sensitivity() { return g_sensitivity; }

int set_fcam_motion()
{
    // A request made while a motion event runs is dropped rather than queued.
    if (!motion_running()) g_fcam_motion = 1;
    return 0;
}

int clear_fcam_motion()
{
    g_fcam_motion = 0;
    return 0;
}

// Starts or renews the event at the given wall-clock second without checking for parking mode. The
// new start tick makes the expiry count begin again.
int motion_event_retrigger(int time)
{
    if (motion_object* m = g_motion) {
        m->running = 1;
        m->start = tick_get_ms();
    }
    set_record(time, time + GetSensorPostEventRecTime());
    post(MSG_EVENT_MOTION_ON);
    return 1;
}

void motion_detect_turn()
{
    motion_object* m = g_motion;
    if (!(get_system_mode() & SYSTEM_MODE_PARKING) || !m) return;
    if (m->running) {
        // Read before any reset below, so the choice of message rests on the event type as it was
        // while motion still ran.
        const int T = get_event_type();
        const uint32_t now = tick_get_ms();
        const uint32_t e = tick_elapsed_ms(m->start, now);
        if (e > (uint32_t)m->duration.load()) {
            printf("\033[1;31mMotion End: %d (%u)(%u)(%u)\n\33[0m", g_detect_channel.load(), m->start.load(), now, e);
            motion_reset();
            // The off message goes out only when motion is the sole type; with another source in
            // the event, motion just drops out silently.
            if (T == QM_EVENT_TYPE_MOTION) {
                post(MSG_EVENT_MOTION_OFF);
                return;
            }
        }
        // Under another event type motion gives way after 5 s instead of its full duration: with
        // 15000 ms set, it ends at 5001 ms here but at 15001 ms when alone. running is read again
        // because the block above may have cleared it.
        if (T != QM_EVENT_TYPE_MOTION && m->running && e >= 5001) {
            motion_reset();
            printf("\033[1;31mMotion Expired From %s\n\33[0m", type_name(T));
        }
        // No new trigger is looked for while one runs, so further detections do not lengthen the
        // event.
        return;
    }
    const int r = get_record_status() & (REC_STATUS_EVENT | REC_STATUS_FLUSH);
    bool trigger = false;
    if (g_sensitivity.load() != 0) {
        if (MAX_CAMERA_CHANNEL == 2 && hal_capture_get_motion() == 2) {
            g_detect_channel = 2;
            // A detection during event recording, flushing or a mode switch is discarded, whereas
            // a requested trigger stays pending in g_fcam_motion until those are over.
            if (r == 0 && !get_mode_switching()) g_detected = true;
        }
        if (g_fcam_motion.load() && r == 0 && !get_mode_switching()) {
            printf("mode:%d ##### fcam_motion=%d)\n", r, g_fcam_motion.load());
            trigger = true;
        } else {
            trigger = g_detected;
        }
    } else {
        trigger = g_detected;
    }
    if (!trigger) return;
    printf("\033[1;31mMotion Triggered: Detect Channel %d(mode=%d)\n\33[0m", g_detect_channel.load(), r);
    m->running = 1;
    m->start = tick_get_ms();
    int32_t start = now_sec();
    // The record is filled before the message is posted, so whoever handles the message finds the
    // times already set.
    set_record(start, start + GetSensorPostEventRecTime());
    post(MSG_EVENT_MOTION_ON);
    // Both trigger sources are used up together, so one event does not start another when it ends.
    g_fcam_motion = 0;
    g_detected = false;
}

int hw_motiondetect_start()
{
    hal_encoder_md_start();
    return 1;
}

int hw_motiondetect_stop()
{
    hal_encoder_md_stop();
    return 1;
}

int hw_motiondetect_config()
{
    // Thresholds by recording-size index (1920x1080, 1280x720, 720x480 or
    // its PAL twin 720x576) and sensitivity level 0..5.
    static const int32_t kThreshold[3][6] = {
        {0, 8099, 6000, 4000, 1000, 200},
        {0, 3599, 3000, 1300, 500, 100},
        {0, 1349, 1000, 600, 200, 20},
    };
    int done = 0;
    for (int ch = 0; ch < MAX_CAMERA_CHANNEL; ch++) {
        const int index = GetRecordResol(ch);
        EncoderResolution res{0, 0};
        if (index < 0 || index > 2 || !EncoderGetResolution(&res, index, GetSystemPAL())) {
            printf("[%s:%d] camera %d: no motion threshold for resolution %d\n", kSrc, __LINE__, ch, index);
            continue;
        }
        int level = GetMotionSensitivity(ch);
        if (level < 0 || level > 5) level = 0;  // outside the table: off
        // For example, 1280x720 (index 1) at level 3 gets threshold 1300.
        VpuEncMotionParam p = {1, 2000, 4, kThreshold[index][level], res.width, res.height, ch};
        hal_encoder_md_set_param(&p);
        done++;
    }
    return done;
}

int init_motion_detect()
{
    // Camera 0's stored level is applied to all cameras, on each call, even when the thread is
    // already running.
    set_motion_sensitivity(GetMotionSensitivity(0));
    if (g_thread_started) return 0;
    g_run = 1;
    if (pthread_create(&g_thread, nullptr, thread_proc_detect_motion, nullptr) == 0) {
        g_thread_started = true;
        static bool at_exit = false;
        // Registered once even if the thread is stopped and started again; the handler does
        // nothing more when no thread is left to join.
        if (!at_exit) at_exit = atexit([] { stop_motion_thread(); }) == 0;
    }
    return 0;
}

int stop_motion_thread()
{
    g_run = 0;
    // The exchange lets just one caller join, and the thread itself never does, since joining
    // itself would deadlock.
    if (g_thread_started.exchange(false) && !pthread_equal(pthread_self(), g_thread)) pthread_join(g_thread, nullptr);
    return 0;
}

}  // extern "C"
