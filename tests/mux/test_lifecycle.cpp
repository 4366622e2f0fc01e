// Load and unload, real-time running, and the picture on the simulated LCD.
#include "mux_fixture.h"

#include <png.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

// Adds up the kinds of kernel objects the shim counts, so a single zero proves that unloading
// released them. A nonzero sum does not tell which kind was left over.
int live_total()
{
    kshim_live l;
    kshim_live_objects(&l);
    return l.threads + l.timers + l.workqueues + l.chrdevs + l.classes + l.devices + l.procs + l.ioremaps;
}

// Names of this process's threads, as /proc shows them.
std::vector<std::string> thread_names()
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(e.path() / "comm");
        std::string n;
        // A thread may end between listing the directory and reading its name. The read then fails
        // and the entry is skipped. Linux cuts these names to 15 characters, so longer names could
        // not be matched in full.
        if (std::getline(f, n)) names.push_back(n);
    }
    return names;
}

// True if at least one of the nine push hooks is set. After unload they must be null, since a
// camera or decoder calling through a leftover pointer would enter a module that is gone.
bool any_hook()
{
    return fcn_tcc_live_push0 || fcn_tcc_live_push1 || fcn_tcc_live_push2 || fcn_tcc_live_push3 ||
           fcn_tcc_dec_push || fcn_tcc_jpeg_push0 || fcn_tcc_jpeg_push1 || fcn_tcc_jpeg_push2 ||
           fcn_tcc_jpeg_push3;
}

TEST(MuxLifecycle, InitAndExitLeaveNothingBehind)
{
    mux_sim_install();
    // The same checks run first with manual stepping and then in real time, so the second load
    // also proves that the module can be loaded again after an unload.
    for (int manual = 1; manual >= 0; manual--) {
        SCOPED_TRACE(manual);
        ASSERT_FALSE(mux_sim_loaded());
        kshim_log_clear();
        mux_sim_params p{480, 272, 0, manual};
        ASSERT_EQ(mux_sim_load(&p), 0);
        kshim_live l;
        kshim_live_objects(&l);
        // These are the processing and queueing threads, the same two whose creation is made to
        // fail in the next test.
        EXPECT_EQ(l.threads, 2);
        EXPECT_EQ(l.timers, 1);
        EXPECT_EQ(l.workqueues, 1);
        EXPECT_EQ(l.chrdevs, 1);
        EXPECT_EQ(l.classes, 1);
        EXPECT_EQ(l.devices, 1);
        EXPECT_EQ(l.procs, 1);
        EXPECT_EQ(l.ioremaps, 3);
        EXPECT_EQ(mux_sim_open_handles(), 2);
        // With manual stepping the names are not looked up; the real-time load is the one expected
        // to show these threads in /proc.
        if (!manual) {
            // The shim names each thread before kthread_run returns.
            const char* const want[] = {"qm_mux_thread", "qm_mux_thread2", "mux_motion", "kshim_timers"};
            auto names = thread_names();
            for (const char* n : want) EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
        }
        // Channels 0 and 1 take no live frames, so their live hooks stay null although their
        // still-picture hooks are set.
        EXPECT_EQ(fcn_tcc_live_push0, nullptr);
        EXPECT_EQ(fcn_tcc_live_push1, nullptr);
        // Live and decoder frames share the queue hook; stills have their own.
        EXPECT_NE(fcn_tcc_live_push2, nullptr);
        EXPECT_EQ(fcn_tcc_live_push3, fcn_tcc_live_push2);
        EXPECT_EQ(fcn_tcc_dec_push, fcn_tcc_live_push2);
        EXPECT_NE(fcn_tcc_jpeg_push1, nullptr);
        EXPECT_NE(fcn_tcc_jpeg_push1, fcn_tcc_live_push2);
        for (auto h : {fcn_tcc_jpeg_push0, fcn_tcc_jpeg_push2, fcn_tcc_jpeg_push3}) EXPECT_EQ(h, fcn_tcc_jpeg_push1);
        EXPECT_TRUE(kshim_log_contains("### QM MUX Driver Ver 2.4.2 2014-03-24 ###"));
        EXPECT_TRUE(kshim_log_contains("Channel 3 : First Frame Check"));
        EXPECT_TRUE(kshim_log_contains(" ++++++ fb_scaler : size = 0038F400"));
        // Loading switches the panel on but leaves the display stopped, so a test that wants
        // pictures has to send DISP_ONOFF first.
        EXPECT_EQ(mux.disp_on, 0);
        EXPECT_EQ(mux.lcd.onoff, 1);
        EXPECT_EQ(mux.mux_rotation, 3);
        EXPECT_EQ(mux.mux_disp.x, 240);
        mux_sim_unload();
        EXPECT_EQ(live_total(), 0);
        EXPECT_FALSE(any_hook());
        EXPECT_EQ(mux_sim_open_handles(), 0);
    }
}

TEST(MuxLifecycle, ThreadFailureStillLoads)
{
    const struct {
        // Counts the thread creations that succeed before one fails: 0 stops the processing
        // thread, 1 lets it start and stops the queueing thread.
        int fail_after;
        const char* text;
    } cases[] = {
        {0, "QM_MUX[Err] : unable to create thread!! - Mux processing"},
        {1, "QM_MUX[Err] : unable to create thread!! - Mux queueing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kshim_log_clear();
        mux_sim_params p{480, 272, 0, 1};
        kshim_fail_kthread(c.fail_after);
        ASSERT_EQ(mux_sim_load(&p), 0);
        EXPECT_TRUE(kshim_log_contains(c.text));
        // A complete load prints this line, so its absence shows that startup was cut short
        // although the load returned 0.
        EXPECT_FALSE(kshim_log_contains("First Frame Check"));
        // Even with a thread missing, the device must open and answer requests, and the unload
        // below must cope with a thread that was not created.
        int fd = board_open("/dev/qm_mux", O_RDWR);
        EXPECT_GE(fd, 0);
        int32_t v = 1;
        EXPECT_EQ(board_ioctl(fd, IOCTL_SET_MUX_DEBUG_MSG, &v), 0);
        board_close(fd);
        mux_sim_unload();
        EXPECT_EQ(live_total(), 0);
    }
}

TEST(MuxLifecycle, OpeningBeforeLoadLoadsDefaults)
{
    mux_sim_install();
    ASSERT_FALSE(mux_sim_loaded());
    // No parameters are passed on this path, so manual stepping has to be chosen separately,
    // before the open triggers the load.
    kshim_set_manual(1);
    int fd = board_open("/dev/qm_mux", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(mux_sim_loaded());
    EXPECT_EQ(mux.lcd.width, 480);
    EXPECT_EQ(mux.lcd.heigth, 272);
    EXPECT_EQ(*kshim_param_cvbs_gui, 0);
    board_close(fd);
    mux_sim_unload();
    EXPECT_EQ(live_total(), 0);
}

TEST(MuxLifecycle, CompositeGuiAtLoad)
{
    // The third value selects the GUI on composite output. Its layer and mixer must then be set up
    // by the load alone, without a request.
    mux_sim_params p{480, 272, 1, 1};
    ASSERT_EQ(mux_sim_load(&p), 0);
    const SimLayer* gui = mux_sim_layer(0xF3000900UL);
    EXPECT_EQ(gui->enabled, 1);
    EXPECT_EQ(gui->fmt, 10u);
    EXPECT_EQ(gui->w, 720u);
    EXPECT_EQ(gui->h, 576u);
    EXPECT_EQ(gui->y, mux.fb_video_pbuf[0]);
    const SimMixer* mix = mux_sim_mixer(0xF3001900UL);
    EXPECT_EQ(mix->key_on, 1);
    EXPECT_EQ(mix->key[0], 255u);
    EXPECT_EQ(mix->key[1], 0u);
    EXPECT_EQ(mix->mask[1], 252u);
    EXPECT_EQ(mix->pos_y[1], 1u);
    // With the GUI on composite output, these two layers must stay off, and display 0 is turned
    // off as well.
    EXPECT_EQ(mux_sim_layer(0xF3000400UL)->enabled, 0);
    EXPECT_EQ(mux_sim_layer(0xF3000600UL)->enabled, 0);
    EXPECT_TRUE(mux_sim_disp_turned_off(0));
    mux_sim_unload();
}

// Runs on real time: the kernel threads, timer and work queue run by
// themselves and stop at unload.
TEST(MuxLifecycle, RealTimeRunShowsPicturesAndStops)
{
    // The last value is 0, so nothing is stepped by hand: pictures appear only if the threads,
    // timer and work queue cooperate.
    mux_sim_params p{480, 272, 0, 0};
    ASSERT_EQ(mux_sim_load(&p), 0);
    int fd = board_open("/dev/qm_mux", O_RDWR);
    ASSERT_GE(fd, 0);
    int32_t v = 0;
    ASSERT_EQ(board_ioctl(fd, IOCTL_SET_MUX_ROTATE, &v), 0);
    v = 1;
    ASSERT_EQ(board_ioctl(fd, IOCTL_SET_MUX_LCD_ONOFF, &v), 0);
    MuxDisp d{MUX_MODE_PIP, {2, 3}, 0, 240, 136, 240, 136};
    ASSERT_EQ(board_ioctl(fd, IOCTL_SET_MUX_DISP, &d), 0);
    ASSERT_EQ(board_ioctl(fd, IOCTL_SET_MUX_DISP_ONOFF, &v), 0);
    SimPicture front(640, 360, 81, 90, 240), rear(320, 180, 145, 54, 34);
    // Three seconds is an upper limit, not a fixed run time; the loop ends as soon as five
    // pictures are shown. The steady clock keeps a change of the system time from cutting the wait
    // short.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (mux_sim_layer_shown(0xF3000600UL) < 5 && std::chrono::steady_clock::now() < until) {
        mux_frame r = rear.frame(3), f = front.frame(2);
        mux_sim_live_push(&r);
        mux_sim_live_push(&f);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    EXPECT_GE(mux_sim_layer_shown(0xF3000600UL), 5u);
    board_close(fd);
    mux_sim_unload();
    EXPECT_EQ(live_total(), 0);
}

class MuxPicture : public MuxTest {};

// Two synthetic cameras in picture-in-picture, written out and read back.
TEST_F(MuxPicture, PipFrameAsPng)
{
    lcd_on(0);
    // The window covers x 300 to 459 and y 150 to 249 of the 480 x 272 picture. The sample points
    // below are chosen from these bounds.
    MuxDisp d{MUX_MODE_PIP, {2, 3}, 0, 300, 150, 160, 100};
    ASSERT_EQ(io(IOCTL_SET_MUX_DISP, &d), 0);
    ASSERT_EQ(io_int(IOCTL_SET_MUX_DISP_ONOFF, 1), 0);
    // Front: red; rear: green with a blue left half.
    SimPicture front(1280, 720, 81, 90, 240), rear(640, 360, 145, 54, 34);
    // Three planes follow one another: 640 * 360 = 230400 luma bytes, then two chroma planes of
    // 320 x 180 = 57600 bytes. The left half is 320 bytes of a luma row but 160 of a chroma row,
    // and the second chroma plane starts at 288000.
    for (int y = 0; y < 360; y++) memset(rear.p + y * 640, 41, 320);
    for (int y = 0; y < 180; y++) {
        memset(rear.p + 640 * 360 + y * 320, 240, 160);
        memset(rear.p + 640 * 360 + 640 * 360 / 4 + y * 320, 110, 160);
    }
    mux_frame r = rear.frame(3), f = front.frame(2);
    mux_sim_live_push(&r);
    mux_sim_live_push(&f);
    ASSERT_EQ(mux_sim_compose_rounds(1), 1);
    mux.vsync_tick = 0;
        mux.shown_cnt = 0;
    mux_sim_output_rounds(1);
    // Exactly one new picture must have reached the layer; otherwise the image written below would
    // not be the composed frame.
    ASSERT_EQ(mux_sim_layer(0xF3000600UL)->base_sets, 1u);

    char path[] = "/tmp/mux_pip_XXXXXX.png";
    // The 4 is the length of the ".png" suffix, which mkstemps keeps while it replaces the X
    // characters. Just the name is needed, so the descriptor is closed at once.
    int tmp = mkstemps(path, 4);
    ASSERT_GE(tmp, 0);
    close(tmp);
    ASSERT_EQ(mux_sim_write_png(0, path), 0);

    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&img, path));
    // Must follow the begin call, which fills in the format of the file. Setting it here makes
    // libpng convert to three bytes per pixel, and the buffer size below is computed from it.
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr));
    // Removed before the picture is checked, so a wrong size or colour leaves no file behind.
    unlink(path);
    ASSERT_EQ(img.width, 480u);
    ASSERT_EQ(img.height, 272u);
    // The row length of 480 is fixed here, which is why the width is asserted first.
    auto at = [&](int x, int y) { return &px[(y * 480 + x) * 3]; };
    // The rear picture is split at its middle, x = 300 + 80 = 380, so 330 falls in the blue half
    // and 420 in the green one. The point at x = 295 lies five pixels left of the window and must
    // still show the front picture.
    const struct {
        const char* name;
        int x, y;
        int r, g, b;  // expected, within 12
    } points[] = {
        {"front top left", 5, 5, 255, 0, 0},
        {"front bottom right", 470, 260, 255, 0, 0},
        {"front left of the window", 295, 200, 255, 0, 0},
        {"rear right half", 420, 200, 0, 255, 0},
        {"rear left half", 330, 200, 0, 0, 255},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(p.name);
        const uint8_t* c = at(p.x, p.y);
        // The margin of 12 absorbs rounding in the colour conversion and scaling, yet stays far
        // below the distance between the pure colours.
        EXPECT_NEAR(c[0], p.r, 12);
        EXPECT_NEAR(c[1], p.g, 12);
        EXPECT_NEAR(c[2], p.b, 12);
    }
}

}  // namespace
