// Event manager ("e_manager") and its thread t_event_manager.
#include "event/event_manager.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "event/event_gps.h"
#include "event/event_gsensor.h"
#include "event/event_motion.h"
#include "core/qma_malloc.h"
#include "record/record_manager.h"
#include "sys_msg.h"
#include "core/debug.h"
#include "core/msgq.h"
#include "core/tick.h"
#include "core/config.h"

// Decides which event is recorded and for how long. The sources and the manual key post messages;
// t_event_manager hands them to handle_message, which merges an event into one shared window or
// lets it replace that window, and tells the recorder to start. When no message waits,
// check_windows ends what has run out. A 1 from the window functions means that the recorder must
// be told, a 0 that it must not. init_event_manager publishes the state before it starts sources
// and thread; deinit_event_manager ends the thread first, then the sources.
static const char kSrc[] = "event/event.manager.c";

namespace {
std::atomic<event_manager_state*> e_manager{nullptr};
std::atomic<int> run_flag{1};
std::atomic<bool> thread_started{false};
std::atomic<bool> thread_running{false};
// The running window and the manual record are changed by the event thread
// and the command loop and read by the recording threads: each change and
// each read of them is whole under this lock.
std::mutex win_lock;

// Serialises the voice-recording toggle.
std::mutex module_lock;
std::atomic<int> frame_time_state{-1};

// Stand-in records while the G-sensor and motion sources are not started.
event_info idle_gsensor = {0xffff, QM_EVENT_TYPE_GSENSOR, 0, 0};
event_info idle_motion = {0xffff, QM_EVENT_TYPE_MOTION, 0, 0};

int32_t now_sec()
{
    struct timeval tv;
    board_gettimeofday(&tv);
    return (int32_t)tv.tv_sec;
}

// Falls back to the idle record, so callers need no null test.
event_info* gsensor_rec()
{
    event_manager_state* em = e_manager.load();
    return em && em->gsensor ? em->gsensor : &idle_gsensor;
}
event_info* motion_rec()
{
    event_manager_state* em = e_manager.load();
    return em && em->motion ? em->motion : &idle_motion;
}

void set_times(event_info* e, int32_t start, int32_t end)
{
    e->start_t = start;
    e->end_t = end;
}
}  // namespace

extern "C" {

// A running manual event turns other sources away and zeroes their times. Two non-manual events
// share one window: a G-sensor window ending at 110 and a motion event ending at 115 become one of
// both types ending at 115, and 0 is returned because the recording simply goes on. An idle
// window, or one met by a manual event, is overwritten with n, and the result is 1.
int event_window_start(event_window* w, event_info* n)
{
    const int32_t R = w->type, N = n->type;
    if ((R & QM_EVENT_TYPE_MANUAL) && !(N & QM_EVENT_TYPE_MANUAL)) {
        set_times(n, 0, 0);
        return 0;
    }
    if (!(R & QM_EVENT_TYPE_MANUAL) && R != 0 && !(N & QM_EVENT_TYPE_MANUAL)) {
        w->type = R | N;
        if (n->end_t > w->end_t) w->end_t = n->end_t;
        return 0;
    }
    w->type = N;
    w->start_t = n->start_t;
    w->end_t = n->end_t;
    return 1;
}

// Takes a source's type out of the window and returns 1 once the shared end is reached: with an
// end of 115, a call at 114 returns 0 and one at 115 returns 1. A manual window ends by a manual
// stop alone; other sources get 0.
int event_window_stop(event_window* w, const event_info* n, int32_t now)
{
    const int32_t R = w->type, N = n->type;
    if (R & QM_EVENT_TYPE_MANUAL) {
        if (N != QM_EVENT_TYPE_MANUAL) {
            w->type = R & ~N;
            return 0;
        }
        if (now >= w->end_t) {
            w->type = 0;
            w->start_t = 0;
            return 1;
        }
        return 0;
    }
    if (R != 0) {
        w->type = R & ~N;
        if (now >= w->end_t) return 1;
        printf("___________[%s:%d] e_manager->end_t:%ld, curr_time.tv_sec:%ld\n", kSrc, __LINE__, (long)w->end_t,
               (long)now);
        return 0;
    }
    printf("%s::%d >> ERROR Nothing to stop event!\n", kSrc, __LINE__);
    return 0;
}

void event_window_shift(event_window* w, int32_t delta)
{
    // 0 and 1 are markers, not times, and must not move: start 1000 and end 1 shifted by -50
    // become 950 and 1.
    if (w->start_t > 1) w->start_t += delta;
    if (w->end_t > 1) w->end_t += delta;
}

void event_info_shift(event_info* e, int32_t delta)
{
    if (e->start_t > 1) e->start_t += delta;
    if (e->end_t > 1) e->end_t += delta;
}

// Takes win_lock itself, so the caller must not hold it: std::mutex is not recursive. 0 also
// stands for no manager or no source.
int event_manager_start_event(event_info* source)
{
    event_manager_state* em = e_manager.load();
    if (!em || !source) return 0;
    std::lock_guard<std::mutex> l(win_lock);
    return event_window_start(&em->win, source);
}

int event_manager_stop_event(event_info* source)
{
    event_manager_state* em = e_manager.load();
    if (!em || !source) return 0;
    const int32_t now = now_sec();
    std::lock_guard<std::mutex> l(win_lock);
    return event_window_stop(&em->win, source, now);
}

// Copies type and end under one lock, so that both belong to the same window. Either pointer may
// be null. Without a manager both values and the result are 0. The recorder receives this function
// as its window reader.
int get_event_window(int32_t* type, int32_t* end_t)
{
    event_manager_state* em = e_manager.load();
    event_window w = {0, 0, 0};
    if (em) {
        std::lock_guard<std::mutex> l(win_lock);
        w = em->win;
    }
    if (type) *type = w.type;
    if (end_t) *end_t = w.end_t;
    return em != nullptr;
}


// Moves the end of the window alone, to the post-event time after start; the sources' own records
// keep their times.
int event_adjust_end_time(int start)
{
    if (!e_manager) return 1;
    std::lock_guard<std::mutex> l(win_lock);
    e_manager.load()->win.end_t = start + GetSensorPostEventRecTime();
    printf(">>>>>>>>>>>>[%s:%d] adjust time, end_t:%ld....................................\n", kSrc, __LINE__,
           (long)e_manager.load()->win.end_t);
    return 1;
}

void event_manager_set_gsensor(event_info* rec)
{
    if (e_manager) e_manager.load()->gsensor = rec;
}
void event_manager_set_motion(event_info* rec)
{
    if (e_manager) e_manager.load()->motion = rec;
}
event_manager_state* event_manager_get() { return e_manager.load(); }

// Sets the window and the source records back to idle without telling the recorder, so a running
// recording has to be stopped first, as event_change_mode does.
int reset_event_manager()
{
    if (e_manager) {
        std::lock_guard<std::mutex> l(win_lock);
        e_manager.load()->win = {0, 0, 0};
        set_times(&e_manager.load()->manual, 0, 0);
    }
    set_times(&idle_gsensor, 0, 0);
    set_times(&idle_motion, 0, 0);
    motion_reset();
    gsensor_reset_trigger();
    return 1;
}

// from_mode is the mode being left, so parking switches recorder, motion detection and sensor to
// normal, and normal switches them to parking. Another value skips the switch, but a running
// recording is still stopped and the windows are still reset.
int event_change_mode(int from_mode, int stop)
{
    if (from_mode == SYSTEM_MODE_PARKING) {
        send_record_change_mode(SYSTEM_MODE_NORMAL);
        set_parking_motiondetect(0);
        gsensor_set_mode(SYSTEM_MODE_NORMAL);
    } else if (from_mode == SYSTEM_MODE_NORMAL) {
        send_record_change_mode(SYSTEM_MODE_PARKING);
        set_parking_motiondetect(1);
        gsensor_set_mode(SYSTEM_MODE_PARKING);
    }
    if (get_record_status() != 0) send_record_event_stop(stop);
    reset_event_manager();
    return 1;
}

int send_manual_event()
{
    // A running or still flushing event blocks the key, unless motion is part of it: a manual
    // event may replace that.
    if ((get_record_status() & (REC_STATUS_EVENT | REC_STATUS_FLUSH)) && !(get_event_type() & QM_EVENT_TYPE_MOTION))
        return -1;
    SysMsg m;
    memset(&m, 0, sizeof m);
    m.mtype = MBOX_EVENT;
    m.cmd = MSG_EVENT_MANUAL_KEY;
    if (msgq_send(&m) == -1) printf("[%s:%d] error : %s\n", kSrc, __LINE__, strerror(errno));
    return -1;
}

int send_system_reboot(int reboot)
{
    MSGQ_POST(MBOX_SYSTEM, reboot == 1 ? MSG_SYSTEM_UNUSED_203 : MSG_POWER_OFF_ALL_INSTANTLY, 0);
    return 1;
}

// Adds the last sensor values to a frame header and, with a confirmed fix, position, speed and UTC
// time. Without a fix the GPS fields and the time keep what the caller put there.
int fill_fsh_sensor_data(FSH* fsh)
{
    if (!fsh) return 0;
    gsensor_get_values(&fsh->x, &fsh->y, &fsh->z);
    if (GetSystemConfig()->gpsFix == 1) {
        gps_capture_data g;
        gps_get_snapshot(&g);
        // The upper four bits are kept; latitude takes bits 0 and 1, longitude bits 2 and 3. From
        // 0xA0, north (1) and west (0) give 0xA1.
        fsh->gps_flags = (uint8_t)((fsh->gps_flags & 0xF0) | (g.dir_lati & 3) | ((g.dir_long & 3) << 2));
        fsh->speed = g.speed;
        fsh->lati = g.lati;
        fsh->longi = g.longi;
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        // The capture year counts from 2000, tm_year from 1900: 24 becomes 124.
        tm.tm_year = g.year + 100;
        tm.tm_mon = g.month - 1;
        tm.tm_mday = g.day;
        tm.tm_hour = g.hour;
        tm.tm_min = g.minute;
        tm.tm_sec = g.second;
        fsh->time = (int32_t)timegm(&tm);
    }
    return 1;
}

// Places a frame in time against the three event records. -1 means that none has started, 0 that
// one has, and 1 that one with an end time began more than 2 s before the frame: for a start at
// 100, second 102 gives 0 and second 103 gives 1. Without a frame the previous result is returned.
int event_check_frame_time(const FSH* fsh)
{
    if (!fsh) return frame_time_state;
    int32_t sec;
    memcpy(&sec, reinterpret_cast<const uint8_t*>(fsh) + 12, sizeof sec);  // little-endian on the board
    event_info sources[3];
    // The source threads store their times atomically.
    for (int i = 1; i < 3; i++) {
        const event_info* e = i == 1 ? gsensor_rec() : motion_rec();
        sources[i].start_t = __atomic_load_n(&e->start_t, __ATOMIC_RELAXED);
        sources[i].end_t = __atomic_load_n(&e->end_t, __ATOMIC_RELAXED);
    }
    {
        std::lock_guard<std::mutex> l(win_lock);
        event_manager_state* em = e_manager.load();
        sources[0] = em ? em->manual : event_info{0xffff, QM_EVENT_TYPE_MANUAL, 0, 0};
    }
    int state = -1;
    for (const event_info& e : sources) {
        if (e.start_t == 0) continue;  // not started; an expired window keeps only its end marker
        if (state < 0) state = 0;
        if (e.end_t != 0 && (int64_t)sec - e.start_t > 2) state = 1;
    }
    frame_time_state = state;
    return state;
}

int get_event_frame_time_state() { return frame_time_state; }

static int send_plain(long mtype, int code)
{
    SysMsg m;
    memset(&m, 0, sizeof m);
    m.mtype = mtype;
    m.cmd = code;
    if (msgq_send(&m) == -1) printf("%s:%d::msgsnd error : \n", kSrc, __LINE__);
    return 1;
}

int send_ldws_unused_7001() { return send_plain(MBOX_LDWS_UNUSED, MSG_LDWS_UNUSED_7001); }
int send_ldws_unused_7000() { return send_plain(MBOX_LDWS_UNUSED, MSG_LDWS_UNUSED_7000); }
int send_system_unused_207() { return send_plain(MBOX_SYSTEM, MSG_SYSTEM_UNUSED_207); }
int send_system_unused_206() { return send_plain(MBOX_SYSTEM, MSG_SYSTEM_UNUSED_206); }
int send_system_unused_204() { return send_plain(MBOX_SYSTEM, MSG_SYSTEM_UNUSED_204); }
int send_system_unused_205() { return send_plain(MBOX_SYSTEM, MSG_SYSTEM_UNUSED_205); }

int event_toggle_voice_record()
{
    // A toggle that arrives during another is refused with -1; waiting for its turn, it would undo
    // the first.
    std::unique_lock<std::mutex> l(module_lock, std::try_to_lock);
    if (!l.owns_lock()) return -1;
    toggle_voice_record();
    return 0;
}

// The wall clock at the last window check (0: none since the manager idled).
static int32_t last_now = 0;

// Called when a window is open and no message waits. The clock correction comes first, because the
// expiry tests below compare against the shifted times.
static void check_windows()
{
    event_manager_state* em = e_manager;
    const int32_t now = now_sec();
    // A wall clock set back would hold every window open until the clock
    // caught up again: move the windows with it.
    if (last_now && now < last_now - 1) {
        // Last check at 1000, now 940: delta is -60, and an end of 1010 becomes 950, still 10 s
        // away.
        int32_t delta = now - last_now;
        printf("%s::%d >> clock went back %ld s, windows follow\n", kSrc, __LINE__, (long)-delta);
        std::lock_guard<std::mutex> l(win_lock);
        event_window_shift(&em->win, delta);
        event_info_shift(&em->manual, delta);
        event_info_shift(gsensor_rec(), delta);
        event_info_shift(motion_rec(), delta);
    }
    last_now = now;
    if (get_record_status() == 0) return;

    bool manual_over;
    event_info manual;
    {
        std::lock_guard<std::mutex> l(win_lock);
        // Decided under the lock but stopped after its release, since event_manager_stop_event
        // takes the same lock. The zeroed end keeps this test true on later turns, so the stop is
        // tried again when the window's own end lies later.
        manual_over = (em->win.type & QM_EVENT_TYPE_MANUAL) && now >= em->manual.end_t;
        if (manual_over) {
            em->manual.type = QM_EVENT_TYPE_MANUAL;
            set_times(&em->manual, 0, 0);
        }
        manual = em->manual;
    }
    if (manual_over) {
        printf("\033[1;31m%s::%d >>RECORD_MODE_MANUAL OFF\33[0m\n", kSrc, __LINE__);
        if (event_manager_stop_event(&manual) == 1) send_record_event_stop(0);
    }
    event_info* g = gsensor_rec();
    if ((get_event_type() & QM_EVENT_TYPE_GSENSOR) && now >= g->end_t) {
        g->type = QM_EVENT_TYPE_GSENSOR;
        // Start 0 takes the source out of event_check_frame_time. End 1 is long past, so the stop
        // is tried again for as long as get_event_type reports this type.
        set_times(g, 0, 1);
        printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> gsensor->ent_t = 1 <<<<<<<<<<<<<<<<<<<<<<<<<\n");
        printf("%s::%d >>RECORD_MODE_GSENSOR OFF\n", kSrc, __LINE__);
        if (event_manager_stop_event(g) == 1) send_record_event_stop(0);
        printf("%s::%d >>>>>>>>>> system_mode : %d\n", kSrc, __LINE__, get_system_mode());
    }
    event_info* mo = motion_rec();
    if ((get_event_type() & QM_EVENT_TYPE_MOTION) && now >= mo->end_t) {
        mo->type = QM_EVENT_TYPE_MOTION;
        set_times(mo, 0, 1);
        printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> motion->end_t = 1 <<<<<<<<<<<<<<<<<<<<<<<<<\n");
        printf("%s::%d >>RECORD_MODE_MOTION OFF\n", kSrc, __LINE__);
        if (event_manager_stop_event(mo) == 1) send_record_event_stop(0);
        printf("%s::%d >>>>>>>>>> system_mode : %d\n", kSrc, __LINE__, get_system_mode());
    }
}

static void handle_message(const SysMsg& m)
{
    event_manager_state* em = e_manager;
    const int mode = get_system_mode();
    const bool parking = mode & SYSTEM_MODE_PARKING;
    const int code = m.cmd;
    const bool source_code = code == MSG_EVENT_GSENSOR_ON || code == MSG_EVENT_MOTION_ON;
    // Start requests are dropped, not postponed, while recording is inactive; OFF messages still
    // pass.
    if ((source_code || code == MSG_EVENT_MANUAL_KEY) && !get_record_active()) {
        sleep_msec(50);
        return;
    }
    // A mode switch holds back the two sources, but not the manual key.
    if (source_code && get_mode_switching()) {
        sleep_msec(50);
        return;
    }
    const int busy = get_record_status() & (REC_STATUS_EVENT | REC_STATUS_FLUSH);
    int32_t R = 0, R_end = 0;
    get_event_window(&R, &R_end);
    event_info* g = gsensor_rec();
    event_info* mo = motion_rec();
    switch (code) {
    case MSG_EVENT_GSENSOR_ON:
        if (!(mode & SYSTEM_MODE_MASK) || (R & QM_EVENT_TYPE_MOTION)) {
            if (!parking) {
                set_times(g, 0, 0);
                printf(">>>>>>>>>>>> g-sensor occur, normal mode : start_t:0, end_t:0\n");
            } else {
                // In parking mode a shock takes over from a motion event. Motion is taken out of
                // the window first; if it was alone there, the G-sensor event opens a fresh window
                // instead of merging into the old one.
                event_manager_stop_event(mo);
                printf("%s::%d >>MSG_EVENT_MOTION_OFF >> OK\n", kSrc, __LINE__);
                send_record_event_stop(1);
                event_manager_start_event(g);
                play_voice_prompt(1609, 1);
                send_record_event_start();
            }
            break;
        }
        printf("%s::%d >>MSG_EVENT_GSENSOR_ON\n", kSrc, __LINE__);
        // While an event is recorded or flushed, the short-circuit leaves the window untouched;
        // the refused shock just loses its times.
        if (busy || event_manager_start_event(g) == 0)
            set_times(g, 0, 0);
        else
            send_record_event_start();
        break;
    case MSG_EVENT_GSENSOR_OFF:
        if (mode & SYSTEM_MODE_MASK) {
            printf("%s::%d >>MSG_EVENT_GSENSOR_OFF\n", kSrc, __LINE__);
            if (event_manager_stop_event(g) == 1) send_record_event_stop(0);
        }
        break;
    case MSG_EVENT_MOTION_ON:
        if (!parking || (R & (QM_EVENT_TYPE_GSENSOR | QM_EVENT_TYPE_MANUAL))) {
            printf("2.%s::%d >>MSG_EVENT_MOTION_ON >> FAIL :: start_t = 1\n", kSrc, __LINE__);
            // Start 1 with end 0 marks a refused motion event: event_check_frame_time counts it as
            // started, but with no end it cannot raise the state to 1.
            set_times(mo, 1, 0);
        } else if (busy || event_manager_start_event(mo) == 0) {
            set_times(mo, 0, 0);
        } else {
            printf("%s::%d >>MSG_EVENT_MOTION_ON >> OK\n", kSrc, __LINE__);
            send_record_event_start();
        }
        break;
    case MSG_EVENT_MOTION_OFF:
        clear_fcam_motion();
        if (!parking) {
            printf("%s::%d >>MSG_EVENT_MOTION_OFF >> FAIL\n", kSrc, __LINE__);
        } else if (event_manager_stop_event(mo) == 1) {
            printf("%s::%d >>MSG_EVENT_MOTION_OFF >> OK\n", kSrc, __LINE__);
            send_record_event_stop(0);
        } else {
            printf("%s::%d >>MSG_EVENT_MOTION_OFF >> FAIL\n", kSrc, __LINE__);
        }
        printf("%s::%d >>MSG_EVENT_MOTION_OFF >> system_mode:%#x\n", kSrc, __LINE__, mode);
        break;
    case MSG_EVENT_OVERSPEED_ON:
        printf("%s::%d >>MSG_EVENT_OVERSPEED_ON\n", kSrc, __LINE__);
        break;
    case MSG_EVENT_OVERSPEED_PROMPT:
        play_voice_prompt(1608, 0);
        break;
    // A manual event replaces whichever event is running, while a second press during a manual
    // event does nothing. Its length comes from the motion post-event time.
    case MSG_EVENT_MANUAL_KEY: {
        printf("%s::%d >>Event Key(Manual record ) :%lx\n", kSrc, __LINE__, (long)R);
        if (R & QM_EVENT_TYPE_MANUAL) break;
        int32_t now = now_sec();
        event_info manual = {0xffff, QM_EVENT_TYPE_MANUAL, now, now + GetMotionPostEventRecTime(0)};
        {
            std::lock_guard<std::mutex> l(win_lock);
            em->manual = manual;
        }
        if (R > 0 && R_end > 0) {
            // The running event is told to stop, and 500 ms pass before the new start is sent.
            send_record_event_stop(1);
            sleep_msec(500);
        }
        printf("%s::%d >>RECORD_MODE_MANUAL ON\n", kSrc, __LINE__);
        set_times(g, 0, 0);
        int start = 0;
        {
            std::lock_guard<std::mutex> l(win_lock);
            // Called directly because win_lock is already held. A manual event does not merge, so
            // the result here is 1.
            start = event_window_start(&em->win, &em->manual);
        }
        if (start == 1) send_record_event_start();
        break;
    }
    default:
        break;
    }
}

// No window is running, so no window can end.
static bool window_idle()
{
    event_manager_state* em = e_manager;
    std::lock_guard<std::mutex> l(win_lock);
    return !em || em->win.type == 0;
}

// Ends a blocking receive of the manager's thread.
static void wake_thread()
{
    // The command stays 0, as the arrival alone matters. run_flag must be lowered before this
    // call, or the thread would go back to waiting.
    SysMsg m;
    memset(&m, 0, sizeof m);
    m.mtype = MBOX_EVENT;
    msgq_send(&m);
}

// Blocks while no window is open and polls about every 25 ms while one is. Messages go first:
// check_windows runs when the queue has nothing to give. Messages left over from before the start
// are flushed.
static void* t_event_manager(void*)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, __func__, (long)syscall(SYS_gettid));
    pthread_setname_np(pthread_self(), "t_event_mgr");
    if (!e_manager) return nullptr;
    thread_running = true;
    msgq_flush(MBOX_EVENT);
    while (run_flag.load()) {
        SysMsg m;
        if (window_idle()) {
            // Nothing can expire: wait for the next message. The clock
            // check starts again from it (idle times do not move).
            last_now = 0;
            if (msgq_recv(&m, MBOX_EVENT, 0) <= 0) {
                sleep_msec(25);  // no queue: do not spin
                continue;
            }
            if (!run_flag.load()) break;
        } else if (msgq_recv(&m, MBOX_EVENT, 1) <= 0) {
            check_windows();
            sleep_msec(25);
            continue;
        }
        handle_message(m);
    }
    thread_running = false;
    return nullptr;
}

// exit() releases every tracked block while threads still run: let the
// thread leave its loop first (it polls every 25 ms).
static void event_stop_at_exit()
{
    run_flag = 0;
    if (thread_running.load()) wake_thread();
    // Waits at most 50 times 10 ms, so a thread that does not end cannot hold up the exit for
    // longer.
    for (int i = 0; i < 50 && thread_running.load(); i++) sleep_msec(10);
}

// A clock jump ended the event file: the source of the event starts it again.
static int retrigger_source(int type, int time)
{
    // With both bits set the G-sensor alone is started again. A purely manual event has no source
    // to restart and gives 0.
    if (type & QM_EVENT_TYPE_GSENSOR) return gsensor_event_retrigger(time);
    if (type & QM_EVENT_TYPE_MOTION) return motion_event_retrigger(time);
    return 0;
}

// Returns 1 on success or when already set up, 0 when memory runs out, and the pthread error
// number when the event thread cannot be created.
int init_event_manager()
{
    if (e_manager) return 1;
    auto* em = (event_manager_state*)QMA_ALLOC(sizeof(event_manager_state));
    if (!em) return 0;
    memset(em, 0, sizeof *em);
    em->manual = {0xffff, QM_EVENT_TYPE_MANUAL, 0, 0};
    record_set_event_window_reader(get_event_window);
    record_set_event_retrigger(retrigger_source);
    // Published before the event thread is created, which leaves at once when it finds no manager.
    // Until the sources are in place, the zeroed pointers select the idle records.
    e_manager = em;
    // Without a G-sensor or motion record the manager works on idle ones.
    em->gsensor = create_gsensor_check_thread();
    em->motion = init_motion_event();
    if (em->motion) {
        sw_motiondetect_config();
        init_motion_detect();
    }
    create_gps_check_thread();
    run_flag = 1;
    static bool at_exit = false;
    if (!at_exit) at_exit = atexit(event_stop_at_exit) == 0;
    em->create_result = pthread_create(&em->thread, nullptr, t_event_manager, nullptr);
    if (em->create_result != 0) {
        printf("%s:%d:: ERROR. t_event_manager Loop : TH_CREATE\n", kSrc, __LINE__);
        int err = em->create_result;
        e_manager = nullptr;
        QMA_FREE(em);
        return err;
    }
    thread_started = true;
    return 1;
}

int deinit_event_manager()
{
    printf("[EVENT] deinit_event_manager()...");
    run_flag = 0;
    event_manager_state* em = e_manager.load();
    if (!em) return 1;
    // run_flag is already 0 when the message arrives, so a blocked thread wakes and ends. The join
    // has to precede the release of em, which holds the thread handle and the window the thread
    // works on.
    if (thread_started.load()) wake_thread();
    if (thread_started.exchange(false)) pthread_join(em->thread, nullptr);
    // The sources poll the record manager: they end before it may go.
    stop_gsensor_check_thread();
    stop_gps_check_thread();
    free_motion_event();
    // From here on new calls find no manager; the pause below is for those that have already
    // fetched the pointer.
    e_manager = nullptr;
    // The recording threads read the event words without a lock.
    sleep_msec(50);
    QMA_FREE(em);
    return 1;
}

}  // extern "C"
