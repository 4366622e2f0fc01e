// The simulated video hardware as one device record, its registration with
// the board seam, and the calls tests and the launcher make on it.
#include "sim_hw.h"

#include "board.h"
#include "clock.h"
#include "dev.h"
#include "devices.h"
#include "encoder_channel.h"
#include "hw_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>

namespace simhw {

Hw& hw()
{
    static Hw* h = new Hw;  // lives as long as the process, like the driver
    return *h;
}

// The rear camera is plugged in when the board's rear video front-end says
// so on its check node, which the launcher writes for the board it lays
// out (and the car's control interface changes when the camera is pulled).
// A board root without the node keeps board_sim_set_rear_camera's setting.
// The encoder loop asks per frame and reads the node at most every 200 ms;
// a device request reads it each time. Called with h.m held.
constexpr char kRearCheckNode[] = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check";

bool rear_present_locked(Hw& h, bool fresh)
{
    auto now = Clock::now();
    if (fresh || now >= h.rear_next) {
        std::string text;
        h.rear_cached = board_read_node(kRearCheckNode, &text, 16) ? strtol(text.c_str(), nullptr, 10) != 0
                                                                   : h.rear_fallback;
        // A front-end the programs disabled sends no picture.
        h.rear_cached = h.rear_cached && sim_rear_enabled();
        h.rear_next = now + std::chrono::milliseconds(200);
    }
    return h.rear_cached;
}

// The board clock's offset from the host's, in whole seconds: it changes
// only when the board's time is set. The encoder stamps frames from the
// clock as the board's driver does, so a clock step moves the stamps too.
int64_t board_clock_offset()
{
    struct timeval b, h;
    board_gettimeofday(&b);
    gettimeofday(&h, nullptr);
    int64_t us = ((int64_t)b.tv_sec - h.tv_sec) * 1000000 + (b.tv_usec - h.tv_usec);
    return us >= 0 ? (us + 500000) / 1000000 : -((-us + 500000) / 1000000);
}

}  // namespace simhw

using namespace simhw;

namespace {

double env_speed()
{
    const char* s = getenv("BOARD_SIM_SPEED");
    if (!s || !*s) return 1.0;
    double v = atof(s);
    return v > 0 ? v : 1.0;
}

struct AutoRegister {
    AutoRegister()
    {
        hw().speed.store(env_speed());
        board_sim_hw_register();
    }
} g_auto_register;

}  // namespace

void board_sim_hw_register()
{
    for (int i = 0; i < 4; i++) {
        char path[32];
        snprintf(path, sizeof path, "/dev/video%d", i);
        board_dev_register(path, [i](int) { return capture_device(i); });
    }
    board_dev_register("/dev/vpu_enc", [](int) { return encoder_device(); });
    board_dev_register("/dev/vpu_mgr", [](int) { return manager_device(); });
    board_dev_register("/dev/overlay", [](int) { return overlay_device(); });
    board_dev_register("/dev/composite", [](int) { return composite_device(); });
}

void board_sim_hw_unregister()
{
    for (const char* p : {"/dev/video0", "/dev/video1", "/dev/video2", "/dev/video3", "/dev/vpu_enc", "/dev/vpu_mgr",
                          "/dev/overlay", "/dev/composite"})
        board_dev_unregister(p);
}

void board_sim_hw_reset()
{
    Hw& h = hw();
    encoders_stop();  // joins the threads
    std::lock_guard<std::mutex> l(h.m);
    for (auto& c : h.cap) c = CaptureState{};
    h.param = VpuEncParam{};
    h.param_set = false;
    h.started = false;
    h.audio_started = false;
    h.audio_frame_size = 4096;
    for (int i = 0; i < 2; i++) h.frames[i] = h.dropped[i] = h.late[i] = 0;
    h.audio_count = 0;
    h.rear_next = Clock::time_point{};
    h.ring.reset();
}

double board_sim_speed() { return hw().speed.load(); }
void board_sim_set_speed(double speed) { hw().speed.store(speed > 0 ? speed : 1.0); }

void board_sim_set_rear_camera(bool present)
{
    std::lock_guard<std::mutex> l(hw().m);
    hw().rear_fallback = present;
    hw().rear_next = Clock::time_point{};
}

BoardSimHwStats board_sim_hw_stats()
{
    Hw& h = hw();
    BoardSimHwStats s{};
    for (int i = 0; i < 2; i++) {
        s.frames[i] = h.frames[i];
        s.dropped[i] = h.dropped[i];
        s.late[i] = h.late[i];
    }
    s.audio_blocks = h.audio_count;
    return s;
}
