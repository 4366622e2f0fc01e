// t_lanefind_check, the speed gate and the lane code's message sends.
#include "lanefind/lanefind_check.h"

#include "board.h"
#include "dev.h"
#include "hal/plume/hal_capture.h"
#include "lanefind/lanefind.h"
#include "record/record_manager.h"
#include "shm_keys.h"
#include "sys_msg.h"
#include "core/shm.h"
#include "core/config.h"
#include "core/msgq.h"
#include "core/tick.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#define LANE_FILE "lanefind/lanefind.c"

namespace {

// Speed above which the warning is active, by ldwsOnSwitch (km/h).
constexpr int kGateSpeed[4] = {65535, 50, 60, 70};

std::atomic<int> g_gate{0};
pthread_t g_thread;
bool g_started = false;
int g_create_result = -1;
std::atomic<bool> g_stop{false};
std::atomic<unsigned> g_passes{0};
std::mutex g_wait_mutex;
std::condition_variable g_wait_cv;

// A wait the stop request ends early; false once stopping.
bool wait_ms(int ms)
{
    std::unique_lock<std::mutex> l(g_wait_mutex);
    return !g_wait_cv.wait_for(l, std::chrono::milliseconds(ms), [] { return g_stop.load(); });
}

int send(int mailbox, int code, int value, int line)
{
    SysMsg m;
    memset(&m, 0, sizeof m);
    m.mtype = mailbox;
    m.cmd = code;
    m.value = value;
    if (msgq_send(&m) < 0) {
        printf("%s:%d::msgsnd error : \n", LANE_FILE, line);
        return 1;
    }
    return 1;
}

void* t_lanefind_check(void*)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", LANE_FILE, "t_lanefind_check",
           (long)syscall(SYS_gettid));
    pthread_setname_np(pthread_self(), "t_lanefind_chk");
    auto* seg = static_cast<lane_state*>(get_shm(LANE_STATE_SHM_KEY, LANE_STATE_SIZE));
    lanefind_set_segment(seg);
    while (hal_capture_get_mux_fd() <= 0)
        if (!wait_ms(1000)) return nullptr;
    while (!hal_capture_get_mux_map())
        if (!wait_ms(1000)) return nullptr;
    SystemConfig* c = GetSystemConfig();
    while (c->ldwsDone == 0)
        if (!wait_ms(1000)) return nullptr;
    lanefind_prepare(LANE_RHO, LANE_THETA);
    uint32_t idle_since = 0;
    bool idle = false;
    while (!g_stop.load()) {
        if (c->ldwsDone) {
            ZELT_ResetAxis(0);
            continue;
        }
        if ((c->ldwsEnable == 0 && c->ldwsCalibration == 0) || get_mode_switching() ||
            (get_system_mode() & SYSTEM_MODE_PARKING)) {
            // No pass runs with the warning off: a calibration switched off
            // ends here, or the screen would read its 240 for ever and the
            // next calibration would never start.
            lanefind_calibration_end();
            wait_ms(1000);
            continue;
        }
        int32_t ready = 0;
        if (board_ioctl(hal_capture_get_mux_fd(), IOCTL_GET_MUX_ALGO_IMAGE_READY, &ready) < 0) {
            // A failing device is polled, not spun on.
            wait_ms(10);
            continue;
        }
        if (ready == 1) {
            idle = false;
            lanefind_process_frame(hal_capture_get_mux_map(), LANE_RHO, LANE_THETA);
            g_passes.fetch_add(1);
            board_ioctl(hal_capture_get_mux_fd(), IOCTL_SET_MUX_ALGO_IMAGE_RELEASE, nullptr);
            continue;
        }
        // A picture comes every frame: yield while one is due, then poll
        // each millisecond so an idle multiplexer does not hold a core.
        uint32_t now = tick_get_ms();
        if (!idle) {
            idle = true;
            idle_since = now;
        }
        if (tick_elapsed_ms(idle_since, now) < 2)
            sched_yield();
        else
            wait_ms(1);
    }
    return nullptr;
}

// exit() runs while the thread may be in a pass: stop it first, so nothing
// it uses is freed under it.
void stop_at_exit() { lanefind_check_stop(); }

}  // namespace

extern "C" {

void ldws_check_speed()
{
    SystemConfig* c = GetSystemConfig();
    int level = c->ldwsEnable;
    int threshold = (level >= 0 && level < 4) ? kGateSpeed[level] : kGateSpeed[0];
    bool open = c->gpsSpeed > threshold;
    if (open && g_gate.load() == 0) {
        g_gate.store(1);
        lanefind_send_ui(MBOX_UI, MSG_LDWS_ENABLE_STATE, 1);
    } else if (!open && g_gate.load() == 1) {
        g_gate.store(0);
        lanefind_send_ui(MBOX_UI, MSG_LDWS_ENABLE_STATE, 0);
    }
}

int ldws_gate_state() { return g_gate.load(); }

int lanefind_send_ui(int mailbox, int code, int value) { return send(mailbox, code, value, __LINE__); }
int lanefind_send_audio(int mailbox, int code, int value) { return send(mailbox, code, value, __LINE__); }

int create_lanefind_check_thread()
{
    g_stop.store(false);
    static bool hooked = false;
    if (!hooked) hooked = atexit(stop_at_exit) == 0;
    g_create_result = pthread_create(&g_thread, nullptr, t_lanefind_check, nullptr);
    if (g_create_result != 0) {
        printf("Error. Create Lanefind Check Thread~!!\n");
        return -1;
    }
    g_started = true;
    printf("=========================================\n");
    printf("|   Create LaneFind Check Thread.       |\n");
    printf("=========================================\n");
    return 0;
}

int lanefind_check_stop()
{
    if (!g_started) return 0;
    {
        std::lock_guard<std::mutex> l(g_wait_mutex);
        g_stop.store(true);
    }
    g_wait_cv.notify_all();
    // A pass takes well under a second; the bound covers a stuck device.
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += 2;
    if (pthread_timedjoin_np(g_thread, nullptr, &t) != 0) return 0;
    g_started = false;
    g_gate.store(0);
    return 1;
}

unsigned lanefind_check_passes() { return g_passes.load(); }

}  // extern "C"
