// The motion source against the multiplexer module itself: frames with a
// motion image on the rear channel go through the module's detection, the
// recorder's detect request sees the rear bit, and the motion event runs
// its course (302 accepted as an event, 303 when the trigger's hold ends).
#include <gtest/gtest.h>

#include <linux/fb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "board.h"
#include "dev.h"
#include "event/event_manager.h"
#include "event/event_motion.h"
#include "hal/plume/hal_capture.h"
#include "record/record_manager.h"
#include "sys_msg.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "core/msgq.h"
#include "vpu_codec.h"

extern "C" {
#include "mux_sim.h"
}

namespace {

using namespace std::chrono_literals;

// The capture, frame-buffer, overlay and composite devices answer every
// request; only the multiplexer is real.
class QuietDevice : public BoardDevice {
public:
    long ioctl(unsigned long req, void* arg) override
    {
        if (req == FBIOGET_VSCREENINFO && arg) {
            auto* v = static_cast<fb_var_screeninfo*>(arg);
            v->xres = 480;
            v->yres = 272;
        }
        return 0;
    }
    void* mmap(size_t len, int, int, off_t) override
    {
        static std::vector<uint8_t> area(8294400);
        return len <= area.size() ? area.data() : nullptr;
    }
};

template <class F>
bool wait_for(F cond, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

TEST(MotionSource, RearMotionThroughTheMultiplexerGives302Then303)
{
    char tmpl[] = "/tmp/motion_test.XXXXXX";
    std::string root = mkdtemp(tmpl);
    board_set_root(root);
    for (const char* p : {"/dev/video0", "/dev/video1", "/dev/video2", "/dev/video3", "/dev/fb0", "/dev/overlay",
                          "/dev/composite"})
        board_dev_register(p, [](int) { return std::make_unique<QuietDevice>(); });
    mux_sim_install();
    ASSERT_EQ(mux_sim_load(nullptr), 0);
    MAX_CAMERA_CHANNEL = 2;
    static EncoderStreamParam streams[CAPTURE_STREAMS];
    hal_capture_init(2, streams);
    ASSERT_GE(hal_capture_get_mux_fd(), 0);
    // The live picture on, as the encoder's start-up leaves it: the module
    // takes frames only for a shown layout.
    hal_display_set_rotate(0);
    hal_display_set_output(DISPLAY_MODE_LCD_ON);
    hal_display_set_layout(0, 0);
    hal_display_set_onoff(1);

    msgq_init();
    ASSERT_GE(g_msgq_id, 0);
    for (int mb : {MBOX_UI, MBOX_RECORD, MBOX_EVENT}) msgq_flush(mb);
    SystemConfig* cfg = GetSystemConfig();
    cfg->RecMan.bAVI = 0;
    cfg->accState = 0;  // parking
    cfg->parkingRec = 1;
    cfg->Sensor.nPostEventRecTime = 30;      // the event window outlasts the trigger's hold
    cfg->camera[0].Motion.nPostEventRecTime = 0;  // hold: 5 s
    cfg->camera[0].Motion.Sensitivity.nSensitivity = 5;
    ASSERT_EQ(init_recoding(), 1);
    reset_system_mode();
    ASSERT_TRUE(get_system_mode() & SYSTEM_MODE_PARKING);
    testing::internal::CaptureStdout();
    ASSERT_EQ(init_event_manager(), 1);
    send_record_ready();
    ASSERT_TRUE(wait_for([] { return get_record_active() != 0; }, 3000ms));
    set_parking_motiondetect(1);

    // The rear camera's frames: a still scene, then a block that changes.
    // The motion images are made before the camera runs and never written
    // again (the module reads them on its own thread).
    uint32_t pic_phys = 0, img_phys[3] = {};
    auto* pic = (uint8_t*)mux_sim_mem_alloc(64 * 32 * 3 / 2, &pic_phys);
    memset(pic, 100, 64 * 32 * 3 / 2);
    for (int k = 0; k < 3; k++) {
        auto* img = (uint8_t*)mux_sim_mem_alloc(480 * 272, &img_phys[k]);
        memset(img, 40, 480 * 272);
        if (k)
            for (int y = 0; y < 64; y++) memset(img + (64 + y) * 480 + 64, k == 1 ? 250 : 10, 64);
    }
    std::atomic<bool> moving{false}, run{true};
    std::thread camera([&] {
        for (int n = 0; run; n++) {
            mux_frame f;
            mux_sim_frame_init(&f, 3, pic_phys, 64, 32, img_phys[moving ? 1 + n % 2 : 0]);
            mux_sim_live_push(&f);
            std::this_thread::sleep_for(40ms);
        }
    });
    // A still scene raises nothing; a moving one a motion event whose
    // trigger is released while the event still runs. (Results are checked
    // once the capture of the recorder's lines has ended.)
    std::this_thread::sleep_for(1500ms);
    const int still_type = get_event_type(), still_running = motion_running();
    moving = true;
    const bool detected = wait_for([] { return motion_running() == 1; }, 5000ms);
    const bool event = wait_for([] { return get_event_type() == QM_EVENT_TYPE_MOTION && is_event_recording(); }, 3000ms);
    moving = false;
    const bool released = wait_for([] { return motion_running() == 0; }, 8000ms);
    std::this_thread::sleep_for(300ms);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(still_type, 0);
    EXPECT_EQ(still_running, 0);
    EXPECT_TRUE(detected) << "no rear detection";
    EXPECT_TRUE(event) << "302 did not start a motion event";
    EXPECT_TRUE(released);
    EXPECT_NE(out.find(">>MSG_EVENT_MOTION_ON >> OK"), std::string::npos);
    EXPECT_NE(out.find("Motion End:"), std::string::npos);
    EXPECT_NE(out.find(">>MSG_EVENT_MOTION_OFF >> system_mode:"), std::string::npos);

    run = false;
    camera.join();
    deinit_event_manager();
    deinit_recoding();
    msgq_remove();
    mux_sim_mem_free(pic_phys);
    for (uint32_t p : img_phys) mux_sim_mem_free(p);
    board_set_root("");
    ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
}

// The encoder's own motion detection: one record per camera, its threshold
// picked by the camera's recording size and sensitivity level.
struct EncoderLog {
    std::mutex m;
    std::vector<std::pair<unsigned long, VpuEncMotionParam>> requests;
};
EncoderLog g_encoder;

class EncoderDevice : public BoardDevice {
public:
    long ioctl(unsigned long req, void* arg) override
    {
        if (req != VPU_ENC_MD_SET_PARAM && req != VPU_ENC_MD_START && req != VPU_ENC_MD_STOP) return 0;
        VpuEncMotionParam p{};
        if (req == VPU_ENC_MD_SET_PARAM && arg) memcpy(&p, arg, sizeof p);
        std::lock_guard<std::mutex> l(g_encoder.m);
        g_encoder.requests.push_back({req, p});
        return 0;
    }
};

TEST(MotionSource, EncoderThresholdsByResolutionAndLevel)
{
    char tmpl[] = "/tmp/motion_test.XXXXXX";
    std::string root = mkdtemp(tmpl);
    board_set_root(root);
    for (const char* p : {"/dev/vpu_mgr", "/dev/vpu_enc"})
        board_dev_register(p, [](int) { return std::make_unique<EncoderDevice>(); });
    SystemConfig* cfg = GetSystemConfig();
    MAX_CAMERA_CHANNEL = 2;
    struct {
        int resol[2], level[2], pal;
        // per camera: threshold, width, height; threshold -1: left out
        int want[2][3];
    } cases[] = {
        {{0, 1}, {1, 5}, 0, {{8099, 1920, 1080}, {100, 1280, 720}}},
        {{0, 1}, {0, 3}, 0, {{0, 1920, 1080}, {1300, 1280, 720}}},
        {{2, 2}, {2, 4}, 0, {{1000, 720, 480}, {200, 720, 480}}},
        {{2, 0}, {5, 4}, 1, {{20, 720, 576}, {1000, 1920, 1080}}},     // PAL D1 takes the D1 row
        {{3, 1}, {2, 9}, 0, {{-1, 0, 0}, {0, 1280, 720}}},            // no row; a level out of range is off
    };
    for (auto& c : cases) {
        for (int ch = 0; ch < 2; ch++) {
            cfg->camera[ch].Record.nResol = (uint8_t)c.resol[ch];
            cfg->camera[ch].Motion.Sensitivity.nSensitivity = (uint8_t)c.level[ch];
        }
        cfg->System.bPAL = (uint8_t)c.pal;
        {
            std::lock_guard<std::mutex> l(g_encoder.m);
            g_encoder.requests.clear();
        }
        int expected = 0;
        for (auto& w : c.want) expected += w[0] >= 0;
        EXPECT_EQ(hw_motiondetect_config(), expected);
        std::lock_guard<std::mutex> l(g_encoder.m);
        ASSERT_EQ((int)g_encoder.requests.size(), expected);
        size_t next = 0;
        for (int ch = 0; ch < 2; ch++) {
            if (c.want[ch][0] < 0) continue;
            const VpuEncMotionParam& p = g_encoder.requests[next++].second;
            EXPECT_EQ(p.camera, ch);
            EXPECT_EQ(p.enable, 1);
            EXPECT_EQ(p.period, 2000);
            EXPECT_EQ(p.step, 4);
            EXPECT_EQ(p.threshold, c.want[ch][0]) << "camera " << ch << " resolution " << c.resol[ch];
            EXPECT_EQ(p.width, c.want[ch][1]);
            EXPECT_EQ(p.height, c.want[ch][2]);
        }
    }
    EXPECT_EQ(hw_motiondetect_start(), 1);
    EXPECT_EQ(hw_motiondetect_stop(), 1);
    {
        std::lock_guard<std::mutex> l(g_encoder.m);
        ASSERT_GE(g_encoder.requests.size(), 2u);
        EXPECT_EQ(g_encoder.requests[g_encoder.requests.size() - 2].first, VPU_ENC_MD_START);
        EXPECT_EQ(g_encoder.requests.back().first, VPU_ENC_MD_STOP);
    }
    board_set_root("");
    ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
}

}  // namespace
