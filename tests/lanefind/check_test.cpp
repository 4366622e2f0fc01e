// The lane-warning thread on the recorder's own capture layer, with the
// multiplexer played by a stub that hands over lane pictures the way the
// module does (ready flag, release): nothing before the first 7007, no
// spinning on an idle or failing multiplexer, one pass and one release per
// picture, and the warning of a drifting sequence on the message queue.
#include "board.h"
#include "camera.h"
#include "dev.h"
#include "encoder/encoder_video.h"
#include "hal/plume/hal_capture.h"
#include "lanefind/lanefind.h"
#include "lanefind/lanefind_check.h"
#include "road_frames.h"
#include "sim_hw.h"
#include "sys_msg.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "core/msgq.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

enum Mode { IDLE, FRAMES, FAILING };

struct MuxState {
    std::atomic<int> mode{IDLE};
    std::atomic<int> ready_asks{0}, releases{0};
    std::mutex m;
    std::vector<std::vector<uint8_t>> frames;
    size_t next = 0;
    bool ready = false;
    std::vector<uint8_t> area = std::vector<uint8_t>(MUX_MAP_SIZE);

    // The module copies the next picture once the last one is released.
    void offer_locked()
    {
        if (ready || next >= frames.size()) return;
        memcpy(area.data(), frames[next++].data(), LANE_IMAGE_SIZE);
        ready = true;
    }
};
MuxState g_mux;

class LaneMuxStub : public BoardDevice {
public:
    long ioctl(unsigned long req, void* arg) override
    {
        std::lock_guard<std::mutex> l(g_mux.m);
        if (req == IOCTL_GET_MUX_ALGO_IMAGE_READY) {
            g_mux.ready_asks++;
            if (g_mux.mode == FAILING) {
                errno = EIO;
                return -1;
            }
            if (g_mux.mode == FRAMES) g_mux.offer_locked();
            *static_cast<int32_t*>(arg) = g_mux.ready ? 1 : 0;
            return 0;
        }
        if (req == IOCTL_SET_MUX_ALGO_IMAGE_RELEASE) {
            g_mux.releases++;
            g_mux.ready = false;
        }
        return 0;
    }
    void* mmap(size_t len, int, int, off_t) override { return len <= g_mux.area.size() ? g_mux.area.data() : nullptr; }
};

// CPU seconds used so far by the thread named name.
double thread_cpu(const char* name)
{
    double total = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        char comm[32] = "";
        FILE* f = fopen((base + "/comm").c_str(), "r");
        if (!f) continue;
        bool got = fgets(comm, sizeof comm, f) != nullptr;
        fclose(f);
        if (!got || std::string(comm) != std::string(name) + "\n") continue;
        f = fopen((base + "/stat").c_str(), "r");
        if (!f) continue;
        char buf[1024];
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        char* close = strrchr(buf, ')');
        unsigned long ut = 0, st = 0;
        if (close && sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) == 2)
            total += (double)(ut + st) / sysconf(_SC_CLK_TCK);
    }
    closedir(d);
    return total;
}

double cpu_over(std::chrono::milliseconds span)
{
    double before = thread_cpu("t_lanefind_chk");
    std::this_thread::sleep_for(span);
    return thread_cpu("t_lanefind_chk") - before;
}

TEST(LaneThread, WaitsForSettingsPollsWithoutSpinningAndPassesEveryPicture)
{
    TempBoardRoot root("lanefind_check_");
    board_sim_hw_reset();
    board_dev_register("/dev/qm_mux", [](int) { return std::make_unique<LaneMuxStub>(); });
    ASSERT_EQ(msgq_init(), 1);
    SystemConfig* c = GetSystemConfig();
    MAX_CAMERA_CHANNEL = 1;
    c->camera[0].Record.nFPS = 10;
    c->camera[0].Record.nResol = 5;
    c->camera[2].Record.nFPS = 10;
    c->camera[2].Record.nResol = 6;
    c->TopHLineYPoint = 150;
    c->BottomHLineYPoint = 260;
    c->lTireXPoint = 180;
    c->rTireXPoint = 300;
    c->lTireXOffset = c->rTireXOffset = 5;
    c->ldwsEnable = 1;
    c->ldwsCalibration = 0;
    c->ldwsDone = 0;
    c->gpsSpeed = 80;
    c->gpsFix = 1;
    RoadScene scene;
    scene.drift_px_s = 60;
    scene.seconds = 2;
    g_mux.frames = road_frames(scene);
    ASSERT_EQ(g_mux.frames.size(), 60u);
    ASSERT_GT(EncoderVideoInit(), 0);
    ASSERT_GT(hal_capture_get_mux_fd(), 0);
    msgq_flush(MBOX_UI);
    msgq_flush(MBOX_AUDIO_PLAY);
    ASSERT_EQ(create_lanefind_check_thread(), 0);

    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(g_mux.ready_asks.load(), 0) << "the multiplexer was asked before the settings were done";

    c->ldwsDone = 1;
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(cpu_over(1000ms), 0.3) << "spins on an idle multiplexer";
    EXPECT_GT(g_mux.ready_asks.load(), 10);
    EXPECT_EQ(int{c->ldwsDone}, 0) << "the reset request is taken";

    g_mux.mode = FAILING;
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(cpu_over(1000ms), 0.3) << "spins on a failing multiplexer";

    g_mux.mode = FRAMES;
    for (int i = 0; i < 2000 && g_mux.releases.load() < 60; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(g_mux.releases.load(), 60);
    EXPECT_EQ(lanefind_check_passes(), 60u);
    lanefind_check_stop();

    std::vector<std::pair<int, int>> ui, tones;
    SysMsg m;
    while (msgq_recv(&m, MBOX_UI, 1) > 0) ui.push_back({m.cmd, m.value});
    while (msgq_recv(&m, MBOX_AUDIO_PLAY, 1) > 0) tones.push_back({m.cmd, m.value});
    EXPECT_EQ(ui, (std::vector<std::pair<int, int>>{{MSG_LDWS_ENABLE_STATE, 1}, {MSG_LDWS_WARNING, 1}}));
    EXPECT_EQ(tones.size(), 1u);
    EncoderVideoStop(0);
    EncoderVideoClose();
    board_sim_hw_reset();
    board_dev_unregister("/dev/qm_mux");
}

// The simulated board's road scene, steered by the car's sideways offset,
// as the detector sees it: a car 0.8 m left of its lane centre sees both
// lines about 37 pixels further right at the region's bottom row.
TEST(RoadScene, CarOffTheLaneCentreMovesTheLinesTheDetectorFinds)
{
    SimCamera cam(LANE_IMAGE_W, LANE_IMAGE_H, 0);
    std::vector<uint8_t> pic(cam.frame_size());
    SystemConfig* c = GetSystemConfig();
    c->TopHLineYPoint = 150;
    c->BottomHLineYPoint = 260;
    c->lTireXPoint = 180;
    c->rTireXPoint = 300;
    c->lTireXOffset = c->rTireXOffset = 5;
    c->ldwsEnable = 1;
    c->ldwsCalibration = 0;
    c->gpsSpeed = 80;
    c->gpsFix = 0;
    struct {
        int lateral_mm;
        int left = 0, right = 0;
    } runs[] = {{0}, {-800}, {800}};
    for (auto& r : runs) {
        lanefind_reset_module();
        lanefind_prepare(LANE_RHO, LANE_THETA);
        ZELT_ResetAxis(0);
        // The first picture of the scene: dashes near the camera, the
        // overtaking car at the very bottom; held for a few passes.
        cam.render_at(pic.data(), 0, 0, 30, r.lateral_mm);
        for (int n = 0; n < 6; n++) lanefind_process_frame(pic.data(), LANE_RHO, LANE_THETA);
        ASSERT_EQ(lanefind_state()->status, LANE_STATUS_BOTH) << r.lateral_mm;
        r.left = lanefind_state()->left.bottom.x;
        r.right = lanefind_state()->right.bottom.x;
    }
    EXPECT_NEAR(runs[0].left, 158, 8);
    EXPECT_NEAR(runs[0].right, 322, 8);
    for (int i : {1, 2}) {
        int shift = -runs[i].lateral_mm * 37 / 800;
        EXPECT_NEAR(runs[i].left - runs[0].left, shift, 6) << runs[i].lateral_mm;
        EXPECT_NEAR(runs[i].right - runs[0].right, shift, 6) << runs[i].lateral_mm;
    }
}

}  // namespace
