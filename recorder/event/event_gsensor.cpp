// The G-sensor source and its thread gsensor_thread.
#include "event/event_gsensor.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "board.h"
#include "clock.h"
#include "hal/plume/hal_capture.h"
#include "record/record_manager.h"
#include "sys_msg.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "core/msgq.h"
#include "core/tick.h"

// Samples an acceleration sensor about twenty times a second and turns strong changes into events.
// The thread calls gsensor_turn, which picks the driving or the parking sampler by system mode.
// The sampler passes the change since the last reading to the capture side, keeps a short history
// per axis and compares the range of that history with a threshold. Crossing it fills g_record and
// posts a message to the event manager. The sample buffers belong to the thread; levels, trigger
// and last values are atomics.
static const char kSrc[] = "event/event.gsensor.c";

namespace {

// Indexed by level; a higher level reacts to a smaller shock. Level 0 cannot be exceeded: signed
// 16-bit counts span at most 65535, which is 0xffff, and the test is for greater.
constexpr int kDriving[] = {0xffff, 170, 97, 73, 57, 37};
constexpr int kParking[] = {0xffff, 30, 27, 24, 21};
constexpr int kOff = 0xffff;

struct axes {
    int32_t v[3];
};

// The sampler's state: touched by the sampling thread only.
struct gsensor_samples {
    int32_t ring[3][3];  // driving: the last three samples per axis
    int ring_pos;
    int32_t hist[3][GSENSOR_WINDOW];
    int32_t last[3];
    double smooth[3];
};
gsensor_samples s;

// Shared with the command loop, the event manager and the event writer.
std::atomic<int> g_gravity{3};
std::atomic<int> g_park_gravity{2};
std::atomic<int> g_trigger{0};
std::atomic<uint32_t> g_trigger_ms{0};
// Set from the post-event time plus 5 s when the thread starts, so a later change of that setting
// does not move it.
std::atomic<int> g_hold_ms{5000};
std::atomic<uint32_t> g_store[3];
std::atomic<int> g_cap[3];
std::atomic<int> g_run{1};
// The pair tracks mode changes: active says that driving samples were taken since the last parking
// period, pending that the driving sampler must start over.
std::atomic<int> g_driving_active{1};
std::atomic<int> g_driving_pending{1};
std::atomic<bool> g_thread_started{false};
pthread_t g_thread;

event_info g_record = {0xffff, QM_EVENT_TYPE_GSENSOR, 0, 0};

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

// The value file: x, y, z as little-endian signed 16-bit counts. A short
// read is a failed read.
// An absent sensor fails 20 times a second: the error is printed when a
// run of failures starts.
bool g_read_failing = false;

bool read_value(axes& a)
{
    std::string path = board_path(GSENSOR_DIR "/value");
    int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (!g_read_failing) printf("Error opening %s: %s\n", GSENSOR_DIR "/value", strerror(errno));
        g_read_failing = true;
        return false;
    }
    g_read_failing = false;
    uint8_t b[6];
    ssize_t n = read(fd, b, sizeof b);
    close(fd);
    if (n != 6) return false;
    // The cast to int16_t restores the sign: bytes 0x10 0xff form 0xff10, which is -240.
    for (int i = 0; i < 3; i++) a.v[i] = (int16_t)(uint16_t)(b[2 * i] | (b[2 * i + 1] << 8));
    return true;
}

// Must run before the sampler renews s.last, since it passes on the difference from the previous
// reading: the average when driving, the raw count when parking.
void hand_over(const axes& a)
{
    float x = (float)(a.v[0] - s.last[0]);
    float y = (float)(a.v[1] - s.last[1]);
    float z = (float)(a.v[2] - s.last[2]);
    gsensor_store_values(x, y, z);
    hal_capture_set_gsensor(x, y, z);
}

// Range of w history entries from slot: maximum minus minimum, both seeded
// from the first entry (a steady negative axis then has range 0).
int32_t window_range(int axis, int slot, int w)
{
    int i = slot < w ? slot : 0;
    int32_t mx = s.hist[axis][i], mn = s.hist[axis][i];
    for (int k = 0; k < w; k++) {
        int32_t v = s.hist[axis][i];
        if (v > mx) mx = v;
        if (v < mn) mn = v;
        i = i + 1 < w ? i + 1 : 0;
    }
    return mx - mn;
}

// Returns how far the range r rises above the smoothed level S, then moves S to the smaller of r
// and a square root. With keep 0.8, take 0.2 and S at 0, a range of 100 returns 100 and leaves S
// at 39, the root of 80 * 19.6. The same range next returns 61. At driving level 3 (73 counts)
// only the first would trigger, so a lasting vibration counts for less than a sudden shock.
int32_t smooth_amplitude(int axis, int32_t r, double keep, double take)
{
    double S = s.smooth[axis];
    double U = r * keep + S * take;
    int32_t q = (int32_t)sqrt(U * 19.600000381469727);
    int32_t next = r < q ? r : q;
    int32_t a = r - (int32_t)S;
    if (a < 0) a = 0;
    s.smooth[axis] = next;
    return a;
}

// The record gets its times before the message goes out, because the manager takes them from
// g_record when it handles the message. threshold is only printed.
void gsensor_trigger(int threshold)
{
    if (get_mode_switching()) return;
    printf("\033[1;31mGsensor Triggered\33[0m\n");
    g_trigger = 1;
    g_trigger_ms = tick_get_ms();
    int32_t start = now_sec();
    set_record(start, start + GetSensorPostEventRecTime());
    SysMsg m;
    memset(&m, 0, sizeof m);
    m.mtype = MBOX_EVENT;
    m.cmd = MSG_EVENT_GSENSOR_ON;
    if (msgq_send(&m) == -1) printf("[%s:%d] error : %s\n", kSrc, __LINE__, strerror(errno));
    printf("\033[1;36mbCapOfX=%4d bCapOfY=%4d bCapOfZ=%4d, iTriggerX=%4d, iTriggerY=%4d, iTriggerZ=%4d \n\33[0m",
           g_cap[0].load(), g_cap[1].load(), g_cap[2].load(), threshold, threshold, threshold);
}

// Called while the trigger is set. After g_hold_ms the trigger is dropped and an OFF message sent.
// After 5 s it is dropped without a message if the recorder is neither in an event nor flushing
// one, so an event that was not recorded does not block new shocks for the whole hold time.
void gsensor_check_expire()
{
    int status = get_record_status();
    uint32_t now = tick_get_ms();
    uint32_t elapsed = tick_elapsed_ms(g_trigger_ms, now);
    if (elapsed > (uint32_t)g_hold_ms.load()) {
        printf("\033[1;31mGsensor Stop: (%u)(%u)(%u)(%d)\n\33[0m", g_trigger_ms.load(), now, elapsed, g_hold_ms.load());
        gsensor_reset_trigger();
        SysMsg m;
        memset(&m, 0, sizeof m);
        m.mtype = MBOX_EVENT;
        m.cmd = MSG_EVENT_GSENSOR_OFF;
        if (msgq_send(&m) == -1) printf("[%s:%d] error : %s\n", kSrc, __LINE__, strerror(errno));
    }
    elapsed = tick_elapsed_ms(g_trigger_ms, tick_get_ms());
    if (g_trigger.load() && elapsed > 5000 && !(status & (REC_STATUS_EVENT | REC_STATUS_FLUSH))) {
        gsensor_reset_trigger();
        printf("\033[1;31mGsensor Expired\33[0m\n");
    }
}

// Slot and warm-up counter of the sampling thread.
uint8_t g_slot = 0, g_count = 0;

void* gsensor_thread(void*)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, "gsensor_thread", (long)syscall(SYS_gettid));
    pthread_setname_np(pthread_self(), "t_gsensor");
    g_trigger = 0;
    g_hold_ms = GetSensorPostEventRecTime() * 1000 + 5000;
    g_trigger_ms = 0;
    gsensor_store_values(0, 0, 0);
    g_slot = g_count = 0;
    while (g_run.load()) {
        gsensor_turn();
        sleep_msec(50);
    }
    return nullptr;
}

}  // namespace

extern "C" {

int gsensor_driving_threshold(int level) { return level >= 0 && level < 6 ? kDriving[level] : kOff; }
int gsensor_parking_threshold(int level) { return level >= 0 && level < 5 ? kParking[level] : kOff; }

// The floats travel as bit patterns in 32-bit atomics. Each axis is whole, but a reader may get x
// from one sample and z from the next.
int gsensor_store_values(float x, float y, float z)
{
    const float v[3] = {x, y, z};
    for (int i = 0; i < 3; i++) {
        uint32_t bits;
        memcpy(&bits, &v[i], 4);
        g_store[i] = bits;
    }
    return 0;
}

int gsensor_get_values(float* x, float* y, float* z)
{
    if (!x || !y || !z) return -1;
    float* out[3] = {x, y, z};
    for (int i = 0; i < 3; i++) {
        uint32_t bits = g_store[i];
        memcpy(out[i], &bits, 4);
    }
    return 0;
}

int gsensor_reset_trigger()
{
    g_trigger = 0;
    g_trigger_ms = 0;
    set_record(0, 0);
    return 0;
}

int gsensor_triggered() { return g_trigger.load(); }

// Keeps the slot and the warm-up counter between calls. A change between driving and parking calls
// the other sampler with 0, 0, which starts its warm-up again.
void gsensor_turn()
{
    uint8_t& k = g_slot;
    uint8_t& n = g_count;
    if (get_system_mode() & SYSTEM_MODE_PARKING) {
        if (g_driving_active.exchange(0)) {
            g_driving_pending = 1;
            k = 1;
            n = (uint8_t)gsensor_sample_parking(0, 0);
        } else {
            n = (uint8_t)gsensor_sample_parking(k, n);
        }
    } else if (g_driving_pending.exchange(0)) {
        g_driving_active = 1;
        s.ring_pos = 0;
        k = 1;
        n = (uint8_t)gsensor_sample_normal(0, 0);
    } else {
        n = (uint8_t)gsensor_sample_normal(k, n);
    }
    k = (k > 8 && k < 255) ? 0 : (uint8_t)(k + 1);
}

void gsensor_amplitudes(int* x, int* y, int* z)
{
    *x = g_cap[0];
    *y = g_cap[1];
    *z = g_cap[2];
}

// Averages each axis over its last three readings, so a single spike enters the history at about a
// third of its height. The counter climbs to 21 during warm-up and stays there, which makes the
// 22nd sample the first to be judged. -1 means that the sensor could not be read.
int gsensor_sample_normal(uint8_t slot, uint8_t n)
{
    const int T = gsensor_driving_threshold(g_gravity);
    axes a;
    if (!read_value(a)) return -1;
    if (n != 0) hand_over(a);
    for (int i = 0; i < 3; i++) s.ring[i][s.ring_pos] = a.v[i];
    s.ring_pos = s.ring_pos >= 2 ? 0 : s.ring_pos + 1;
    const int at = slot < GSENSOR_WINDOW ? slot : 0;
    for (int i = 0; i < 3; i++) {
        int32_t avg = (s.ring[i][0] + s.ring[i][1] + s.ring[i][2]) / 3;
        s.hist[i][at] = avg;
        s.last[i] = avg;
    }
    if (n <= 20) return n + 1;
    bool over = false;
    for (int i = 0; i < 3; i++) {
        int32_t amp = smooth_amplitude(i, window_range(i, at, GSENSOR_WINDOW), 0.800000011920929, 0.19999998807907104);
        g_cap[i] = amp;
        if (amp > T) over = true;
    }
    // While the trigger is set, a further shock neither extends nor repeats it.
    if (g_trigger.load() == 1)
        gsensor_check_expire();
    else if (over && (get_record_status() != 0 || get_system_mode() != 0) && g_gravity.load() != 0)
        gsensor_trigger(T);
    return n;
}

// Works on raw counts without the three-sample average, so a short knock keeps its height. With a
// window of 10 the 12th sample is the first to be judged.
int gsensor_sample_parking(uint8_t slot, uint8_t n)
{
    // Read once, so that window, threshold and smoothing agree even if the level changes during
    // the sample.
    const int level = g_park_gravity;
    const int T = gsensor_parking_threshold(level);
    axes a;
    if (!read_value(a)) return -1;
    if (n != 0) hand_over(a);
    // Level 4 uses half the window and compares the plain range, unsmoothed, with 21 counts.
    const int W = level == 4 ? 5 : GSENSOR_WINDOW;
    const int at = slot < W ? slot : 0;
    for (int i = 0; i < 3; i++) {
        s.hist[i][at] = a.v[i];
        s.last[i] = a.v[i];
    }
    if (n <= W) return n + 1;
    bool over = false;
    for (int i = 0; i < 3; i++) {
        int32_t r = window_range(i, at, W);
        int32_t amp = level == 4 ? r : smooth_amplitude(i, r, 0.9, 0.09999999999999998);
        g_cap[i] = amp;
        if (amp > T) over = true;
    }
    if (g_trigger.load() == 1) {
        gsensor_check_expire();
        return n;
    }
    if (over && level != 0) gsensor_trigger(T);
    return n;
}

// Returns 0 at the first missing node or failed write and leaves the later nodes alone. The thread
// is started either way.
int gsensor_device_init()
{
    if (!DeviceFileExists(GSENSOR_DIR "/name")) {
        printf("FAILED: Cannot open %s \n", GSENSOR_DIR "/name");
        return 0;
    }
    const char* writes[][2] = {{GSENSOR_DIR "/enable", "1"},
                               {GSENSOR_DIR "/bandwidth", "2"},
                               {GSENSOR_DIR "/delay", "50"},
                               {GSENSOR_DIR "/range", "0"}};
    for (auto& w : writes)
        if (!DeviceWriteFile(w[0], w[1])) return 0;
    return 1;
}

// An unknown mode writes nothing and is returned as it came. Otherwise the result tells of the
// gather node: 0 when written, 1 when not.
int gsensor_set_mode(int mode)
{
    const char* bandwidth;
    const char* gather;
    if (mode == SYSTEM_MODE_NORMAL) {
        bandwidth = "2";
        gather = "1";
    } else if (mode == SYSTEM_MODE_PARKING) {
        bandwidth = "1";
        gather = "0";
    } else {
        return mode;
    }
    board_write_node(GSENSOR_DIR "/bandwidth", bandwidth);
    return board_write_node(GSENSOR_DIR "/gather", gather) ? 0 : 1;
}

// Levels from the user interface outside the tables are refused.
int set_gsensor_sensitivity(int level)
{
    if (level < 0 || level > 5) return -1;
    g_gravity = level;
    SetSenseGsensor(level);
    return level;
}

int set_gsensor_park_sensitivity(int level)
{
    if (level < 0 || level > 4) return -1;
    g_park_gravity = level;
    SetSenseParkGsensor(level);
    return level;
}

// Starts an event at a given time in seconds instead of now. The hold time runs anew from the
// current tick, and the ON message takes the same path as one from a measured shock.
int gsensor_event_retrigger(int time)
{
    g_trigger = 1;
    g_trigger_ms = tick_get_ms();
    set_record(time, time + GetSensorPostEventRecTime());
    SysMsg m;
    memset(&m, 0, sizeof m);
    m.mtype = MBOX_EVENT;
    m.cmd = MSG_EVENT_GSENSOR_ON;
    if (msgq_send(&m) == -1) printf("[%s:%d] error : %s\n", kSrc, __LINE__, strerror(errno));
    return 1;
}

void gsensor_reset_for_test()
{
    memset(&s, 0, sizeof s);
    g_slot = g_count = 0;
    g_driving_active = 1;
    g_driving_pending = 1;
    gsensor_reset_trigger();
    g_hold_ms = GetSensorPostEventRecTime() * 1000 + 5000;
    for (auto& c : g_cap) c = 0;
    // config.dat levels outside the tables count as off.
    int d = GetSenseGsensor(), p = GetSenseParkGsensor();
    g_gravity = d >= 0 && d <= 5 ? d : 0;
    g_park_gravity = p >= 0 && p <= 4 ? p : 0;
}

int stop_gsensor_check_thread()
{
    g_run = 0;
    if (g_thread_started.exchange(false)) pthread_join(g_thread, nullptr);
    return 0;
}

// Returns the record the manager works from, or null when the thread already runs or cannot be
// created. The levels are set before the thread starts, since its first sample uses them.
event_info* create_gsensor_check_thread()
{
    if (g_thread_started) return nullptr;
    g_run = 1;
    gsensor_device_init();
    int d = GetSenseGsensor(), p = GetSenseParkGsensor();
    g_gravity = d >= 0 && d <= 5 ? d : 0;
    g_park_gravity = p >= 0 && p <= 4 ? p : 0;
    if (pthread_create(&g_thread, nullptr, gsensor_thread, nullptr) != 0) {
        printf("Error. Create G-Sensor Check Thread~!!\n");
        return nullptr;
    }
    g_thread_started = true;
    static bool at_exit = false;
    if (!at_exit) at_exit = atexit([] { stop_gsensor_check_thread(); }) == 0;
    printf("=========================================\n");
    printf("|     Create G-Sensor Check Thread.     |\n");
    printf(" g_gravity= %d\n", g_gravity.load());
    printf(" g_park_gravity= %d\n", g_park_gravity.load());
    printf("=========================================\n");
    return &g_record;
}

}  // extern "C"
