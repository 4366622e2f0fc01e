// Requests of /dev/qm_mux: effect on the module state, printed text, result.
#include "mux_fixture.h"

#include <functional>
#include <thread>

namespace {

// Everything a request may change; compared whole to prove "nothing changed".
struct StateImage {
    // The one-byte disp_refresh_ sits among wider fields, so the struct can contain padding.
    // take() and operator== must treat this layout as plain bytes, which rules out members that
    // own memory, such as a string or a vector. A field that is missing here can change without
    // the refusal tests noticing.
    int32_t disp_on_, dec_mode_, mux_fps_, mux_rotation_, debug_msg_, top_, bottom_;
    int32_t snap_done_, live_snap_req_, gui_req_, algo_ready_;
    uint8_t disp_refresh_;
    mux_lcd lcd_;
    mux_cvbs cvbs_;
    mux_onoff_rect zoom_, full_;
    mux_rect snap_in_, snap_out_, gui_rect_;
    MuxDisp disp_;
    motion_param param_[4];
    motion_control control_[4];
    mux_frame jpeg_[4];

    // Copies the global mux field by field into a value that stays put while the module goes on
    // changing. Callers take one image before a request and one after it, then compare the two.
    static StateImage take()
    {
        StateImage s;
        // operator== compares raw bytes, padding included, so the padding needs a fixed value.
        // Without this, two images of the same state could differ by stack leftovers.
        memset(&s, 0, sizeof s);
        s.disp_on_ = mux.disp_on;
        s.dec_mode_ = mux.dec_mode;
        s.mux_fps_ = mux.mux_fps;
        s.mux_rotation_ = mux.mux_rotation;
        s.debug_msg_ = mux.debug_msg;
        s.top_ = mux.algo_top_line;
        s.bottom_ = mux.algo_bottom_line;
        s.snap_done_ = mux.snap_done;
        s.live_snap_req_ = mux.live_snap_req;
        s.gui_req_ = mux.gui_req;
        s.algo_ready_ = mux.algo_image_ready;
        s.disp_refresh_ = mux.disp_refresh;
        s.lcd_ = mux.lcd;
        s.cvbs_ = mux.cvbs;
        s.zoom_ = mux.mux_zoom;
        s.full_ = mux.mux_full;
        s.snap_in_ = mux.jpeg_snap_in;
        s.snap_out_ = mux.jpeg_snap_out;
        s.gui_rect_ = mux.gui_rect;
        s.disp_ = mux.mux_disp;
        // The byte count comes from the module's array, not from the destination. If PARAM, MOTION
        // or mux_jpeg_frame grows, the four-element arrays above must grow with it, or the copy
        // runs past the field.
        memcpy(s.param_, mux.PARAM, sizeof mux.PARAM);
        memcpy(s.control_, mux.MOTION, sizeof mux.MOTION);
        memcpy(s.jpeg_, mux.mux_jpeg_frame, sizeof mux.mux_jpeg_frame);
        return s;
    }
    // Gives a useful answer for images made by take(), which zeroes the bytes first. A StateImage
    // filled in another way may compare unequal through its padding.
    bool operator==(const StateImage& o) const { return memcmp(this, &o, sizeof o) == 0; }
};

// Holds a request argument as untyped bytes, so one table can mix integers, rectangles and whole
// parameter arrays. An empty vector stands for a request without an argument.
struct Arg {
    std::vector<uint8_t> bytes;
    template <class T>
    static Arg of(const T& v)
    {
        // The object is copied byte for byte, so T must be trivially copyable. An array works as
        // well: sizeof then covers all its elements, which is how the motion control table is
        // passed further down.
        Arg a;
        a.bytes.resize(sizeof v);
        memcpy(a.bytes.data(), &v, sizeof v);
        return a;
    }
};

Arg i32(int32_t v) { return Arg::of(v); }
Arg rect(uint16_t x, uint16_t y, uint16_t w, uint16_t h) { return Arg::of(mux_rect{x, y, w, h}); }
Arg scale(mux_rect s, mux_rect d) { return Arg::of(mux_scale_rect{s, d}); }
// m and s become ch[0] and ch[1]. The literal 0 fills the field between the channels and x;
// leaving it out would shift x, y, w and h by one field.
Arg disp(uint8_t mode, uint8_t m, uint8_t s, int32_t x, int32_t y, int32_t w, int32_t h)
{
    return Arg::of(MuxDisp{mode, {m, s}, 0, x, y, w, h});
}

// One row of the request table. An empty before or check and a null text are skipped by the loop,
// so a row states just what matters for its request.
struct Case {
    const char* name;
    unsigned long req;
    Arg arg;
    long rc;
    const char* text;                 // printed line expected, or nullptr
    std::function<void()> before;     // state to start from
    std::function<void()> check;      // state expected after
};

class MuxIoctl : public MuxTest {};

TEST_F(MuxIoctl, RequestTable)
{
    // Where a request rounds sizes or drops values, the inputs are picked to show it: odd widths
    // and heights, or a nonzero origin. The unsupported request 0x402 is printed in decimal as
    // 1026 and still returns 0, so a caller can't tell it from success by the result.
    const Case cases[] = {
        {"live", IOCTL_SET_MUX_LIVE, {}, 0, "MUX-DEBUG : IOCTL_SET_MUX_LIVE",
         [] { mux.dec_mode = 1; mux.mux_fps = 25; mux.disp_on = 1; mux.mux_queueing_valid = 2; mux.mux_queueing_push = 2; },
         [] { EXPECT_EQ(mux.dec_mode, 0); EXPECT_EQ(mux.mux_fps, 30); EXPECT_EQ(mux.disp_on, 1);
              // Both counters start at 2, so zero here proves that going live discards frames
              // queued before the switch.
              EXPECT_EQ(mux.mux_queueing_valid, 0); EXPECT_EQ(mux.mux_queueing_push, 0); }},
        {"decoder", IOCTL_SET_MUX_DEC, {}, 0, "IOCTL_SET_MUX_DEC",
         [] { mux.mux_fps = 15; mux.mux_disp.mode = 1; mux.mux_disp.ch[0] = 2; mux.disp_on = 1; },
         [] { EXPECT_EQ(mux.dec_mode, 1); EXPECT_EQ(mux.mux_fps, 15); EXPECT_EQ(mux.mux_disp.mode, 0);
              // Decoder mode keeps the frame rate of 15, unlike live mode, which sets it to 30. It
              // also drops the picture-in-picture layout and returns to channel 0.
              EXPECT_EQ(mux.mux_disp.ch[0], 0); EXPECT_EQ(mux.disp_on, 1); }},
        {"fps", IOCTL_SET_MUX_FPS, i32(25), 0, "IOCTL_SET_MUX_FPS = 25fps", nullptr,
         [] { EXPECT_EQ(mux.mux_fps, 25); }},
        {"live snap", IOCTL_SET_MUX_LIVE_SNAP, i32(7), 0, nullptr, nullptr,
         [] { EXPECT_EQ(mux.live_snap_req, 1); }},
        {"jpeg snap", IOCTL_SET_MUX_JPEG_SNAP, scale({10, 20, 300, 200}, {5, 6, 640, 360}), 0, nullptr, nullptr,
         [] { EXPECT_EQ(mux.jpeg_snap_in.x, 10); EXPECT_EQ(mux.jpeg_snap_in.h, 200);
              // The requested output origin 5,6 is discarded and just the size 640 x 360 is kept,
              // while the input rectangle keeps its origin.
              EXPECT_EQ(mux.jpeg_snap_out.x, 0); EXPECT_EQ(mux.jpeg_snap_out.y, 0);
              EXPECT_EQ(mux.jpeg_snap_out.w, 640); EXPECT_EQ(mux.jpeg_snap_out.h, 360); }},
        {"disp pip", IOCTL_SET_MUX_DISP, disp(1, 2, 3, 10, 20, 101, 59), 0, "MUX-DEBUG : mux_disp.pip = 10,20 -> 102 x 60",
         [] { mux.disp_on = 1; },
         [] { EXPECT_EQ(mux.mux_disp.mode, 1); EXPECT_EQ(mux.mux_disp.ch[0], 2); EXPECT_EQ(mux.mux_disp.ch[1], 3);
              // Odd sizes are rounded up to even ones: 101 x 59 becomes 102 x 60. The display was
              // running before the request and has to be running after it.
              EXPECT_EQ(mux.mux_disp.w, 102); EXPECT_EQ(mux.mux_disp.h, 60); EXPECT_EQ(mux.disp_on, 1);
              // A row has room for one expected line, so the other two lines printed by the same
              // request are looked up here.
              EXPECT_TRUE(kshim_log_contains("MUX-DEBUG : mux_disp.mode = PIP"));
              EXPECT_TRUE(kshim_log_contains("MUX-DEBUG : mux_disp.ch = 2, 3")); }},
        {"disp full", IOCTL_SET_MUX_DISP, disp(0, 2, 3, 0, 0, 0, 0), 0, "MUX-DEBUG : mux_disp.mode = FULL", nullptr,
         [] { EXPECT_EQ(mux.mux_disp.mode, 0); }},
        {"display full rect", IOCTL_SET_MUX_DISP_FULL, rect(1, 2, 101, 51), 0, "MUX-DEBUG : Display FULL = 1,2 -> 102 x 52", nullptr,
         [] { EXPECT_EQ(mux.mux_full.on, 1); EXPECT_EQ(mux.mux_full.x, 1); EXPECT_EQ(mux.mux_full.w, 102); EXPECT_EQ(mux.mux_full.h, 52); }},
        {"display pip rect", IOCTL_SET_MUX_DISP_PIP, rect(5, 6, 7, 9), 0, "MUX-DEBUG : Display PIP  = 5,6 -> 8 x 10", nullptr,
         [] { EXPECT_EQ(mux.mux_disp.x, 5); EXPECT_EQ(mux.mux_disp.y, 6); EXPECT_EQ(mux.mux_disp.w, 8); EXPECT_EQ(mux.mux_disp.h, 10); }},
        {"reserved", IOCTL_SET_MUX_DISP_RESERVED, {}, 0, nullptr, nullptr, nullptr},
        {"zoom crop with zero dst", IOCTL_SET_MUX_ZOOM, scale({10, 10, 99, 99}, {0, 0, 0, 0}), 0, "MUX-DEBUG : IOCTL_SET_MUX_ZOOM",
         [] { mux.mux_disp.ch[0] = 2; },
         [] { EXPECT_EQ(mux.mux_zoom.on, 1); EXPECT_EQ(mux.mux_zoom.w, 100); EXPECT_EQ(mux.mux_full.on, 1);
              // The refresh mask has one bit per channel, picked by the main channel: ch[0] is 2,
              // so the expected value is 1 << 2 = 4. The zero destination still turns mux_full on,
              // and the crop width 99 is rounded up to 100.
              EXPECT_EQ(mux.disp_refresh, 1 << 2); }},
        {"zoom all zero clears", IOCTL_SET_MUX_ZOOM, scale({10, 10, 0, 0}, {3, 3, 0, 0}), 0, nullptr,
         [] { mux.mux_zoom.on = 1; mux.mux_full.on = 1; },
         [] { EXPECT_EQ(mux.mux_zoom.on, 0); EXPECT_EQ(mux.mux_zoom.x, 0); EXPECT_EQ(mux.mux_full.on, 0); }},
        {"pause 0 runs", IOCTL_SET_MUX_PAUSE, i32(0), 0, nullptr, nullptr, [] { EXPECT_EQ(mux.disp_on, 1); }},
        {"pause 1 stops", IOCTL_SET_MUX_PAUSE, i32(1), 0, nullptr, [] { mux.disp_on = 1; }, [] { EXPECT_EQ(mux.disp_on, 0); }},
        {"zoom out", IOCTL_SET_MUX_ZOOMOUT, {}, 0, "MUX-DEBUG : IOCTL_SET_MUX_ZOOMOUT",
         [] { mux.mux_zoom.on = 1; mux.mux_zoom.w = 8; mux.mux_full.on = 1; mux.mux_disp.ch[0] = 3; },
         [] { EXPECT_EQ(mux.mux_zoom.on, 0); EXPECT_EQ(mux.mux_zoom.w, 0); EXPECT_EQ(mux.mux_full.on, 0);
              // The main channel is 3 here, so the refresh bit is 1 << 3 = 8. Zooming out marks
              // the channel for refresh just as zooming in does.
              EXPECT_EQ(mux.disp_refresh, 1 << 3); }},
        {"display on", IOCTL_SET_MUX_DISP_ONOFF, i32(1), 0, "IOCTL_SET_MUX_DISP_ONOFF - DISP ON", nullptr,
         [] { EXPECT_EQ(mux.disp_on, 1); }},
        {"display off clears", IOCTL_SET_MUX_DISP_ONOFF, i32(0), 0, "-> VIDEO BUFFER CLEAR.",
         [] { mux.disp_on = 1; memset(mux.fb_scaler_vbuf[5], 7, MUX_OUT_BUF_SIZE); mux.mux_disp_out.valid = 2; },
         [] { EXPECT_EQ(mux.disp_on, 0); EXPECT_EQ(mux.mux_disp_out.valid, 0);
              // The buffer was filled with 7. The luma plane takes 480 * 272 = 130560 bytes and
              // must be 0; its first and last bytes are checked.
              EXPECT_EQ(mux.fb_scaler_vbuf[5][0], 0); EXPECT_EQ(mux.fb_scaler_vbuf[5][480 * 272 - 1], 0);
              // Chroma starts right after the luma and must be 128, the neutral value, because
              // zero chroma would show as green instead of black. The last chroma byte is at
              // 130560 * 3 / 2 - 1 = 195839.
              EXPECT_EQ(mux.fb_scaler_vbuf[5][480 * 272], 128);
              EXPECT_EQ(mux.fb_scaler_vbuf[5][480 * 272 * 3 / 2 - 1], 128);
              EXPECT_TRUE(kshim_log_contains("IOCTL_SET_MUX_DISP_ONOFF - DISP OFF")); }},
        {"rotate 90", IOCTL_SET_MUX_ROTATE, i32(1), 0, "ROTATE 90", nullptr,
         [] { EXPECT_EQ(mux.mux_rotation, 1); EXPECT_TRUE(kshim_log_contains("IOCTL_SET_MUX_ROTATE = 1")); }},
        {"rotate 0", IOCTL_SET_MUX_ROTATE, i32(0), 0, "ROTATE 0", nullptr, [] { EXPECT_EQ(mux.mux_rotation, 0); }},
        {"cvbs pal", IOCTL_SET_MUX_CVBS_RES, rect(0, 0, 720, 576), 0, "IOCTL_SET_MUX_CVBS_RES = 720x576", nullptr,
         [] { EXPECT_EQ(mux.cvbs.width, 720); EXPECT_EQ(mux.cvbs.height, 576); EXPECT_EQ(mux.mux_fps, 25); }},
        {"cvbs ntsc", IOCTL_SET_MUX_CVBS_RES, rect(0, 0, 720, 480), 0, nullptr, [] { mux.mux_fps = 25; },
         [] { EXPECT_EQ(mux.cvbs.height, 480); EXPECT_EQ(mux.mux_fps, 30); }},
        {"lcd res", IOCTL_SET_MUX_LCD_RES, rect(0, 0, 320, 240), 0, "####################IOCTL_SET_MUX_LCD_RES lcd.height = 240", nullptr,
         [] { EXPECT_EQ(mux.lcd.width, 320); EXPECT_EQ(mux.lcd.heigth, 240); }},
        {"debug off", IOCTL_SET_MUX_DEBUG_MSG, i32(0), 0, "IOCTL_SET_MUX_DEBUG_MSG = OFF", nullptr,
         [] { EXPECT_EQ(mux.debug_msg, 0); }},
        {"debug on", IOCTL_SET_MUX_DEBUG_MSG, i32(1), 0, "IOCTL_SET_MUX_DEBUG_MSG = ON", [] { mux.debug_msg = 0; },
         [] { EXPECT_EQ(mux.debug_msg, 1); }},
        {"algo release", IOCTL_SET_MUX_ALGO_IMAGE_RELEASE, {}, 0, nullptr, [] { mux.algo_image_ready = 1; },
         [] { EXPECT_EQ(mux.algo_image_ready, 0); }},
        {"algo top", IOCTL_SET_MUX_ALGO_TOP_LINE, i32(40), 0, "algo_top_line = 40", nullptr,
         [] { EXPECT_EQ(mux.algo_top_line, 40);
              // Printed twice for a single request, so the count would also catch a banner line
              // that is lost or repeated.
              EXPECT_EQ(kshim_log_count("*============================================*"), 2); }},
        {"algo bottom", IOCTL_SET_MUX_ALGO_BOTTOM_LINE, i32(200), 0, "algo_bottom_line = 200", nullptr,
         [] { EXPECT_EQ(mux.algo_bottom_line, 200); }},
        {"unsupported 0x402", 0x402, {}, 0, "QM_MUX[Err] : Unsupported ioctl[1026]!!!", nullptr, nullptr},
        {"jpeg zoom without picture", IOCTL_SET_MUX_JPEG_ZOOM, scale({0, 0, 200, 100}, {0, 0, 480, 272}), 0,
         "JPEG_IMAGE_BUFFER is NULL!!!!!", nullptr, [] { EXPECT_EQ(mux.mux_zoom.on, 1); EXPECT_EQ(mux.mux_zoom.w, 200); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The module is loaded afresh for each row, so values left by one request can't help or
        // spoil the next, and rows can be reordered or added freely.
        mux_sim_unload();
        mux_sim_params p{480, 272, 0, 1};
        ASSERT_EQ(mux_sim_load(&p), 0);
        if (c.before) c.before();
        // Must come after the load and the preparation, since both may print. Otherwise an earlier
        // line could satisfy the row's expected text.
        kshim_log_clear();
        std::vector<uint8_t> buf = c.arg.bytes;
        // Rows without an argument have an empty vector, whose data() may be null. Padding to four
        // zero bytes gives io() a real pointer in those rows too.
        buf.resize(std::max<size_t>(buf.size(), 4));
        EXPECT_EQ(io(c.req, buf.data()), c.rc);
        if (c.text) {
            EXPECT_TRUE(log_has(c.text)) << kshim_log_text();
        }
        if (c.check) c.check();
    }
}

TEST_F(MuxIoctl, RefusedArgumentsChangeNothing)
{
    // The valid starting point for the motion rows is what the module itself loaded, so these rows
    // need no copy of the default values.
    motion_param params[4];
    memcpy(params, mux.PARAM, sizeof params);
    // Builds a full four-entry argument in which entry 1 alone is edited by f. The refusal can
    // then be traced to that edit, and it also shows that entries after the first are checked.
    auto motion = [&](std::function<void(motion_param&)> f) {
        motion_param p[4];
        memcpy(p, params, sizeof p);
        f(p[1]);
        Arg a;
        a.bytes.resize(sizeof p);
        memcpy(a.bytes.data(), p, sizeof p);
        return a;
    };
    // The value 6 sits in the second entry, behind a first entry that ends in 5. A handler that
    // stored entries while still checking them could leave entry 0 changed, which the image
    // comparison is there to catch.
    motion_control ctl[4] = {{1, 3, 1, 5}, {1, 3, 1, 6}, {0, 3, 1, 5}, {0, 3, 1, 5}};
    // Several rows sit right on a limit: on a 480 x 272 panel the last column is 479 and the last
    // row 271, so an origin of x = 480 or y = 272 is already outside. The width 0x7fffffff tests
    // the rounding to even sizes, since adding 1 to it no longer fits in an int32_t.
    const struct {
        const char* name;
        unsigned long req;
        Arg arg;
    } cases[] = {
        {"mode 2", IOCTL_SET_MUX_DISP, disp(2, 2, 3, 0, 0, 10, 10)},
        {"main channel 4", IOCTL_SET_MUX_DISP, disp(0, 4, 3, 0, 0, 10, 10)},
        {"sub channel 9", IOCTL_SET_MUX_DISP, disp(1, 2, 9, 0, 0, 10, 10)},
        {"pip origin outside", IOCTL_SET_MUX_DISP, disp(1, 2, 3, 480, 0, 10, 10)},
        {"pip negative", IOCTL_SET_MUX_DISP, disp(1, 2, 3, -2, 0, 10, 10)},
        {"pip rect outside", IOCTL_SET_MUX_DISP_PIP, rect(10, 272, 10, 10)},
        {"pip width overflows", IOCTL_SET_MUX_DISP, disp(1, 2, 3, 0, 0, 0x7fffffff, 10)},
        {"pip height beyond any picture", IOCTL_SET_MUX_DISP, disp(1, 2, 3, 0, 0, 10, 70000)},
        {"pip rect beyond any picture", IOCTL_SET_MUX_DISP_PIP, rect(0, 0, 65535, 10)},
        {"full rect outside", IOCTL_SET_MUX_DISP_FULL, rect(500, 0, 10, 10)},
        {"zoom dst outside", IOCTL_SET_MUX_ZOOM, scale({0, 0, 100, 100}, {0, 300, 100, 100})},
        {"zoom src outside", IOCTL_SET_MUX_ZOOM, scale({2000, 0, 100, 100}, {0, 0, 100, 100})},
        {"jpeg zoom dst outside", IOCTL_SET_MUX_JPEG_ZOOM, scale({0, 0, 100, 100}, {480, 0, 100, 100})},
        {"rotate 4", IOCTL_SET_MUX_ROTATE, i32(4)},
        {"rotate -1", IOCTL_SET_MUX_ROTATE, i32(-1)},
        {"lcd larger than load", IOCTL_SET_MUX_LCD_RES, rect(0, 0, 800, 480)},
        {"lcd zero", IOCTL_SET_MUX_LCD_RES, rect(0, 0, 0, 272)},
        {"cvbs beyond ring", IOCTL_SET_MUX_CVBS_RES, rect(0, 0, 1280, 720)},
        {"snapshot beyond buffer", IOCTL_SET_MUX_JPEG_SNAP, scale({0, 0, 100, 100}, {0, 0, 1921, 100})},
        {"gui rect outside", IOCTL_SET_MUX_GUI_ROTATE, rect(400, 0, 100, 10)},
        {"motion too many blocks", IOCTL_SET_MUX_MOTION,
         motion([](motion_param& p) { p.block_w = 8; p.block_h = 8; p.blocks_x = 60; p.blocks_y = 30; })},
        {"motion skip -1", IOCTL_SET_MUX_MOTION, motion([](motion_param& p) { p.skip_x = -1; })},
        {"motion ref period 0", IOCTL_SET_MUX_MOTION, motion([](motion_param& p) { p.ref_period = 0; })},
        {"motion block 0", IOCTL_SET_MUX_MOTION, motion([](motion_param& p) { p.block_w = 0; })},
        {"motion rows past image", IOCTL_SET_MUX_MOTION, motion([](motion_param& p) { p.blocks_y = 9; })},
        {"motion frame_div -1", IOCTL_SET_MUX_MOTION, motion([](motion_param& p) { p.frame_div = -1; })},
        {"motion level 6", IOCTL_SET_MUX_MOTION_CONTROL, Arg::of(ctl)},
    };
    // Layout requests pause the display and restore it later. Starting with it running makes a
    // refusal that returns halfway, with the display still paused, show up as a changed disp_on_.
    mux.disp_on = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each row, so a change made by one request is reported under that row's
        // name and not again under the rows after it.
        StateImage before = StateImage::take();
        std::vector<uint8_t> buf = c.arg.bytes;
        // io() hands back the negative error code itself, whereas the board_write and board_mmap
        // checks below expect -1 and look at errno.
        EXPECT_EQ(io(c.req, buf.data()), -EINVAL);
        EXPECT_TRUE(StateImage::take() == before);
    }
}

TEST_F(MuxIoctl, UnreadableArgumentFaultsAndChangesNothing)
{
    const unsigned long reqs[] = {
        IOCTL_SET_MUX_JPEG, IOCTL_GET_MUX_JPEG_SNAP_DONE, IOCTL_SET_MUX_FPS, IOCTL_SET_MUX_JPEG_SNAP,
        IOCTL_SET_MUX_JPEG_ZOOM, IOCTL_SET_MUX_DISP, IOCTL_SET_MUX_DISP_FULL, IOCTL_SET_MUX_DISP_PIP,
        IOCTL_SET_MUX_ZOOM, IOCTL_SET_MUX_PAUSE, IOCTL_SET_MUX_LCD_ONOFF, IOCTL_SET_MUX_CVBS_ONOFF,
        IOCTL_SET_MUX_DISP_ONOFF, IOCTL_SET_MUX_ROTATE, IOCTL_SET_MUX_CVBS_RES, IOCTL_SET_MUX_LCD_RES,
        IOCTL_SET_MUX_GUI_ROTATE, IOCTL_SET_MUX_DEBUG_MSG, IOCTL_SET_MUX_MOTION,
        IOCTL_SET_MUX_MOTION_CONTROL, IOCTL_SET_MUX_ALGO_TOP_LINE, IOCTL_SET_MUX_ALGO_BOTTOM_LINE,
    };
    // One buffer serves all these requests, so it has to be at least as large as the largest
    // argument, the four-entry motion tables included.
    std::vector<uint8_t> buf(1024, 1);
    mux.disp_on = 1;
    // Gives the snapshot mask something to lose: with 0 here, a request that wrongly cleared it
    // would go unnoticed. The last check of this test relies on the same value.
    mux.snap_done = 4;
    for (unsigned long r : reqs) {
        SCOPED_TRACE(r);
        StateImage before = StateImage::take();
        // The number says how many copies succeed before one fails, so 0 hits the first copy of
        // the request. It is armed again for each request in the loop.
        kshim_fail_copy(0);
        EXPECT_EQ(io(r, buf.data()), -EFAULT);
        EXPECT_TRUE(StateImage::take() == before);
    }
    // Getters whose answer cannot be written.
    const unsigned long getters[] = {IOCTL_GET_MUX_LIVE_SNAP_DONE, IOCTL_GET_MUX_ALGO_IMAGE_READY,
                                     IOCTL_GET_MUX_MOTION_DETECT};
    kshim_inject_signal(1);  // the detect wait ends at once
    for (unsigned long r : getters) {
        SCOPED_TRACE(r);
        kshim_fail_copy(0);
        EXPECT_EQ(io(r, buf.data()), -EFAULT);
    }
    // The done mask is not cleared when it could not be handed back.
    int32_t v = 4;
    // With 1, reading the caller's mask succeeds and writing the answer back fails. The mask 4
    // equals snap_done, so this is the matching case in which the module would otherwise clear it.
    kshim_fail_copy(1);
    EXPECT_EQ(io(IOCTL_GET_MUX_JPEG_SNAP_DONE, &v), -EFAULT);
    EXPECT_EQ(mux.snap_done, 4);
}

TEST_F(MuxIoctl, SnapDoneClearsOnlyOnMatch)
{
    // The caller passes the mask it waits for and gets the current mask back in the same variable.
    // The comparison is for equality, not for shared bits: 0x4 is part of 0xC, yet it does not
    // count as a match.
    mux.snap_done = 0x4 | 0x8;
    int32_t v = 0x4;
    EXPECT_EQ(io(IOCTL_GET_MUX_JPEG_SNAP_DONE, &v), 0);
    EXPECT_EQ(v, 0xC);
    EXPECT_EQ(mux.snap_done, 0xC);  // no match: kept
    v = 0xC;
    EXPECT_EQ(io(IOCTL_GET_MUX_JPEG_SNAP_DONE, &v), 0);
    EXPECT_EQ(v, 0xC);
    EXPECT_EQ(mux.snap_done, 0);
    v = 0xC;
    EXPECT_EQ(io(IOCTL_GET_MUX_JPEG_SNAP_DONE, &v), 0);
    EXPECT_EQ(v, 0);  // the second call with the same mask finds it cleared
}

TEST_F(MuxIoctl, Getters)
{
    int32_t v = -1;
    // The answer is the inverse of the request flag: a pending snapshot (1) reads as not done (0),
    // and a cleared flag reads as done (1).
    mux.live_snap_req = 1;
    EXPECT_EQ(io(IOCTL_GET_MUX_LIVE_SNAP_DONE, &v), 0);
    EXPECT_EQ(v, 0);
    mux.live_snap_req = 0;
    EXPECT_EQ(io(IOCTL_GET_MUX_LIVE_SNAP_DONE, &v), 0);
    EXPECT_EQ(v, 1);
    mux.algo_image_ready = 1;
    EXPECT_EQ(io(IOCTL_GET_MUX_ALGO_IMAGE_READY, &v), 0);
    EXPECT_EQ(v, 1);
}

TEST_F(MuxIoctl, LcdPathFollowsRotation)
{
    const unsigned long video = 0xF3000600UL;
    // Rotation 3 turns the picture on its side, so the layer is expected to be 272 wide and 480
    // high, with a line offset of 272 to match the swapped width.
    ASSERT_EQ(io_int(IOCTL_SET_MUX_LCD_ONOFF, 1), 0);  // load default: rotation 3
    // The pointer is kept across the next requests, and the later checks read the new values
    // through it. That works because the simulator updates the layer in place.
    const SimLayer* L = mux_sim_layer(video);
    EXPECT_EQ(L->w, 272u);
    EXPECT_EQ(L->h, 480u);
    EXPECT_EQ(L->offset_w, 272u);
    EXPECT_EQ(L->fmt, 24u);
    EXPECT_EQ(L->y2r, 1);
    EXPECT_EQ(mux.lcd.onoff, 1);
    EXPECT_TRUE(log_has("MUX-DEBUG : IOCTL_SET_MUX_LCD_ONOFF - LCD ON"));
    // This line must be absent for the rotated layout. Its appearance after the second switch-on
    // can then come from the upright path alone, as the log is not cleared in between.
    EXPECT_FALSE(log_has("lcd.heigth = 272"));

    // The panel is switched on a second time after the rotation changes, and the layer is then
    // expected upright at 480 x 272.
    ASSERT_EQ(io_int(IOCTL_SET_MUX_ROTATE, 0), 0);
    ASSERT_EQ(io_int(IOCTL_SET_MUX_LCD_ONOFF, 1), 0);
    EXPECT_EQ(L->w, 480u);
    EXPECT_EQ(L->h, 272u);
    EXPECT_TRUE(log_has("lcd.heigth = 272"));

    L = mux_sim_layer(video);
    ASSERT_EQ(io_int(IOCTL_SET_MUX_LCD_ONOFF, 0), 0);
    EXPECT_EQ(L->enabled, 0);
    EXPECT_EQ(mux.lcd.onoff, 0);
    EXPECT_TRUE(log_has("MUX-DEBUG : IOCTL_SET_MUX_LCD_ONOFF - LCD OFF"));
}

TEST_F(MuxIoctl, CompositePathReadsDisplaySize)
{
    // Has to be set before composite output is switched on, because that request takes its width
    // and height from the display and not from its argument.
    mux_sim_set_disp_size(1, 720, 480);
    ASSERT_EQ(io_int(IOCTL_SET_MUX_CVBS_ONOFF, 1), 0);
    EXPECT_EQ(mux.cvbs.onoff, 1);
    // A fresh load leaves lcd.onoff at 1, so 0 here shows that turning on composite output also
    // takes the LCD out of use.
    EXPECT_EQ(mux.lcd.onoff, 0);
    EXPECT_EQ(mux.cvbs.width, 720);
    EXPECT_EQ(mux.cvbs.height, 480);
    const SimLayer* L = mux_sim_layer(0xF3000A00UL);
    EXPECT_EQ(L->w, 720u);
    EXPECT_EQ(L->h, 480u);
    EXPECT_EQ(L->y2r, 1);
    EXPECT_EQ(mux_sim_mixer(0xF3001900UL)->pos_y[2], 1u);
    EXPECT_TRUE(log_has("MUX-DEBUG : IOCTL_SET_MUX_CVBS_ONOFF - CVBS ON"));
    ASSERT_EQ(io_int(IOCTL_SET_MUX_CVBS_ONOFF, 0), 0);
    EXPECT_EQ(mux.cvbs.onoff, 0);
    // Puts back 576 lines, the height that CompositeGuiAtLoad expects for its layer.
    mux_sim_set_disp_size(1, 720, 576);
}

TEST_F(MuxIoctl, GuiRotateTimesOutWhenNobodyServes)
{
    mux_rect r{0, 0, 100, 100};
    // The request waits for the rotation to be done, and this test runs no compose round that
    // could do it. A timeout is reported in the log alone; the result is still 0.
    EXPECT_EQ(io(IOCTL_SET_MUX_GUI_ROTATE, &r), 0);
    EXPECT_TRUE(log_has("IOCTL_SET_MUX_GUI_ROTATE Time out!!!!! 300ms over!!!"));
    // The request stays pending after the timeout and its rectangle stays stored, so the caller
    // giving up does not withdraw it.
    EXPECT_EQ(mux.gui_req, 1);
    EXPECT_EQ(mux.gui_rect.w, 100);
}

// Two recorder threads changing the layout at once: each pause restores what
// it found, so the display must end running as it began.
TEST_F(MuxIoctl, OverlappingPausesLeaveTheDisplayRunning)
{
    mux.debug_msg = 0;
    mux.disp_on = 1;
    auto requests = [&](unsigned long req, void* arg) {
        // Results are ignored on purpose: what counts is the state after 300 requests from each
        // thread, not the outcome of a single one.
        for (int i = 0; i < 300; i++) board_ioctl(fd, req, arg);
    };
    MuxDisp d{MUX_MODE_PIP, {2, 3}, 0, 240, 136, 240, 136};
    mux_scale_rect z{{0, 0, 320, 180}, {0, 0, 480, 272}};
    // The order to rule out: one request saves disp_on = 1 and stops the display, the other saves
    // 0, the first restores 1, then the second restores 0 and the display stays off. Both threads
    // use the same fd, but each has its own argument, so mux is what they contend for.
    std::thread a(requests, IOCTL_SET_MUX_DISP, &d), b(requests, IOCTL_SET_MUX_ZOOM, &z);
    a.join();
    b.join();
    EXPECT_EQ(mux.disp_on, 1);
}

TEST_F(MuxIoctl, ControlFile)
{
    int p = board_open("/proc/mux_message", O_RDWR);
    ASSERT_GE(p, 0);
    char buf[128] = {};
    // 54 is the length of the usage line with its newline. The read adds no terminator; the zeroed
    // buffer supplies the one that the string comparison needs.
    EXPECT_EQ(board_read(p, buf, sizeof buf), 54);
    EXPECT_STREQ(buf, "usage : echo e(enable)/d(disable) > /proc/mux_message\n");
    // The second read has to report end of file, or a program such as cat would print the usage
    // line forever.
    EXPECT_EQ(board_read(p, buf, sizeof buf), 0);
    // This is what echo writes, newline included. The whole length must be reported as consumed,
    // or the shell tool would try to write the rest again.
    EXPECT_EQ(board_write(p, "d\n", 2), 2);
    EXPECT_EQ(mux.debug_msg, 0);
    EXPECT_EQ(board_write(p, "enable", 6), 6);
    EXPECT_EQ(mux.debug_msg, 1);
    EXPECT_TRUE(log_has("MUX : Setting Debug Mode to Enable"));
    // Starting from 0 makes the failing "e" below meaningful: if the module acted despite the
    // failed copy, the flag would turn to 1. An unknown letter gives the same EFAULT as an
    // unreadable buffer.
    mux.debug_msg = 0;
    EXPECT_EQ(board_write(p, "x", 1), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(mux.debug_msg, 0);
    kshim_fail_copy(0);
    EXPECT_EQ(board_write(p, "e", 1), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(mux.debug_msg, 0);
    board_close(p);
}

TEST_F(MuxIoctl, MapsTwoFrameBuffers)
{
    uint32_t base, size;
    uint8_t* region = (uint8_t*)mux_sim_region("fb_jpeg", &base, &size);
    ASSERT_NE(region, nullptr);
    // A mapping has to start at offset 0 and must not be larger than the two buffers; this call
    // breaks the first rule and the next one the second.
    EXPECT_EQ(board_mmap(nullptr, MUX_MMAP_SIZE, 3, 1, fd, 4096), (void*)-1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(board_mmap(nullptr, MUX_MMAP_SIZE + 8192, 3, 1, fd, 0), (void*)-1);
    // The refused calls must leave the buffer addresses unset, so the values checked at the end
    // come from the successful mapping.
    EXPECT_EQ(mux.jpeg_buf[0], 0u);
    kshim_fail_remap(1);
    EXPECT_EQ(board_mmap(nullptr, MUX_MMAP_SIZE, 3, 1, fd, 0), (void*)-1);
    // A failing remap is reported as EAGAIN, which tells it apart from the EINVAL of a refused
    // offset or size. Mapping again afterwards has to work.
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(log_has("[QM_MUX Driver : remap_pfn_range FAILED]"));
    uint8_t* m = map_buffers();
    ASSERT_EQ(m, region);
    EXPECT_TRUE(log_has("MUX-DEBUG : [QM_MUX Driver :  MMAP OK]"));
    // Four slots share two buffers in turn: slots 0 and 2 use the first, slots 1 and 3 the one
    // that starts MUX_JPEG_BUF_SIZE later. The recorded size is that of one buffer, not of the
    // whole mapping.
    EXPECT_EQ(mux.jpeg_buf[0], base);
    EXPECT_EQ(mux.jpeg_buf[2], base);
    EXPECT_EQ(mux.jpeg_buf[1], base + MUX_JPEG_BUF_SIZE);
    EXPECT_EQ(mux.jpeg_buf[3], base + MUX_JPEG_BUF_SIZE);
    EXPECT_EQ(mux._mmap_phy_buf, base);
    EXPECT_EQ(mux._mmap_buf_size, MUX_JPEG_BUF_SIZE);
}

}  // namespace
