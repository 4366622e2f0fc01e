// Composition: the scaler and 2D requests per rotation, flip, zoom and PIP;
// snapshot, lane and GUI copies.
#include "mux_fixture.h"

#include <atomic>
#include <thread>

namespace {

// Offsets in the scaler record.
enum { S_SRC_Y = 4, S_SRC_W = 20, S_SRC_H = 24, S_SL = 28, S_ST = 32, S_SR = 36, S_SB = 40,
       // The four source edges at 28 to 40 and the four destination edges at 68 to 80 are
       // consecutive 32-bit words in the order left, top, right, bottom. The window checks rely on
       // this when they read S_SL + 4 * i and S_DL + 4 * i.
       S_DST_Y = 44, S_DST_U = 48, S_DST_W = 60, S_DST_H = 64, S_DL = 68, S_DT = 72, S_DR = 76, S_DB = 80 };
// Offsets in the 2D record.
enum { G_SRC0 = 4, G_SFMT = 16, G_SW = 28, G_SH = 32, G_CX = 40, G_CY = 44, G_CW = 48, G_CH = 52,
       G_DST0 = 56, G_DFMT = 68, G_DW = 80, G_DH = 84, G_DX = 88, G_DY = 92, G_OP = 96 };

class MuxCompose : public MuxTest {};

// Each case lists the engine passes one picture needs. Whatever the number of passes, the result
// has to end in B, because that is the address the output ring hands to the display. A turn or
// flip therefore scales into G first, while flip plus turn goes B, G, B.
TEST_F(MuxCompose, RotationAndFlipRequests)
{
    // The scaler and the 2D engine keep separate request logs, so a step is matched by its place
    // among the steps of its own kind.
    struct Step {
        char kind;  // 's' scaler, 'g' 2D
        char dst;   // 'B' ring buffer, 'G' work buffer
        char src;   // 2D source
        uint32_t op;
    };
    const struct {
        const char* name;
        int rotation, flip;
        bool composite;
        std::vector<Step> steps;
        uint32_t rot_w, rot_h;  // destination size of the last 2D step
    } cases[] = {
        {"rotation 0", 0, 0, false, {{'s', 'B', 0, 0}}, 0, 0},
        {"rotation 90", 1, 0, false, {{'s', 'G', 0, 0}, {'g', 'B', 'G', 5}}, 272, 480},
        {"rotation 180", 2, 0, false, {{'s', 'G', 0, 0}, {'g', 'B', 'G', 6}}, 480, 272},
        {"rotation 270", 3, 0, false, {{'s', 'G', 0, 0}, {'g', 'B', 'G', 7}}, 272, 480},
        {"flip 1 upright", 0, 1, false, {{'s', 'G', 0, 0}, {'g', 'B', 'G', 2}}, 480, 272},
        {"flip 3 upright", 0, 3, false, {{'s', 'G', 0, 0}, {'g', 'B', 'G', 4}}, 480, 272},
        {"flip 2 rotated 270", 3, 2, false, {{'s', 'B', 0, 0}, {'g', 'G', 'B', 3}, {'g', 'B', 'G', 7}}, 272, 480},
        {"composite ignores rotation", 3, 0, true, {{'s', 'B', 0, 0}}, 0, 0},
    };
    SimPicture pic(320, 180, 90, 100, 110);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lcd_on(c.rotation);
        if (c.composite) {
            ASSERT_EQ(io_int(IOCTL_SET_MUX_CVBS_ONOFF, 1), 0);
        }
        mux.disp_on = 1;
        mux.mux_flip_mode = c.flip;
        // Rewinding the ring makes each case's picture take entry 0. Without it the second case
        // would use entry 1, and the comparison with fb_scaler_pbuf[0] would fail.
        mux.mux_disp_out.push = 0;
        mux.mux_disp_out.pop = 0;
        mux.mux_disp_out.valid = 0;
        // The log is cleared after the set-up requests, so index 0 is the first request made by
        // the compose call itself.
        mux_sim_clear_requests();
        mux_frame f = pic.frame(2);
        qm_mux_compose(&mux, &f, nullptr);
        // W and H also fix the plane offsets. At 480x272, U starts 130560 bytes after Y and V at
        // 163200; at 720x576 they start at 414720 and 518400.
        uint32_t W = c.composite ? 720 : 480, H = c.composite ? 576 : 272;
        uint32_t B = mux.fb_scaler_pbuf[0], G = mux.fb_grp_pbuf;
        unsigned si = 0, gi = 0;
        for (const Step& s : c.steps) {
            if (s.kind == 's') {
                auto r = scaler_req(si++);
                EXPECT_EQ(rec32(r.data(), S_SRC_Y), pic.phys);
                EXPECT_EQ(rec32(r.data(), S_SRC_W), 320u);
                EXPECT_EQ(rec32(r.data(), S_DST_Y), s.dst == 'B' ? B : G);
                EXPECT_EQ(rec32(r.data(), S_DST_U), (s.dst == 'B' ? B : G) + W * H);
                EXPECT_EQ(rec32(r.data(), S_DST_W), W);
                EXPECT_EQ(rec32(r.data(), S_DST_H), H);
                EXPECT_EQ(rec32(r.data(), S_DR), W);
                EXPECT_EQ(rec32(r.data(), S_DB), H);
                EXPECT_EQ(rec32(r.data(), 16), 3u);
            } else {
                auto g = g2d_req(gi++);
                EXPECT_EQ(rec32(g.data(), G_SRC0), s.src == 'B' ? B : G);
                EXPECT_EQ(rec32(g.data(), G_DST0), s.dst == 'B' ? B : G);
                EXPECT_EQ(rec32(g.data(), G_OP), s.op);
                EXPECT_EQ(rec32(g.data(), G_SFMT), 3u);
                // Source and crop keep the unturned size even for a quarter turn. Only the
                // destination size swaps, to 272x480.
                EXPECT_EQ(rec32(g.data(), G_SW), W);
                EXPECT_EQ(rec32(g.data(), G_CW), W);
                EXPECT_EQ(rec32(g.data(), G_CH), H);
                // Comparing addresses finds the last step of the case. The flip that comes before
                // a turn is not checked for its destination size, since rot_w and rot_h describe
                // only the final pass.
                if (&s == &c.steps.back()) {
                    EXPECT_EQ(rec32(g.data(), G_DW), c.rot_w);
                    EXPECT_EQ(rec32(g.data(), G_DH), c.rot_h);
                }
            }
        }
        // Equal counts show that no pass was made beyond the listed ones, for example a needless
        // trip through the work buffer when upright.
        EXPECT_EQ(mux_sim_scaler_count(), si);
        EXPECT_EQ(mux_sim_g2d_count(), gi);
        EXPECT_EQ(mux.mux_disp_out.valid, 1);
        // The ring entry carries the three plane addresses of buffer 0, with V a quarter of the
        // luma size after U.
        EXPECT_EQ(mux.mux_disp_out.addr[0][0], B);
        EXPECT_EQ(mux.mux_disp_out.addr[0][1], B + W * H);
        EXPECT_EQ(mux.mux_disp_out.addr[0][2], B + W * H + W * H / 4);
    }
}

// Zoom selects the source window, the full window and PIP select destination windows, and all are
// given as x, y, width, height but reach the scaler as edges. Zoom at 100,50 sized 2000x200 on a
// 1920-wide frame becomes 100,50 to 1920,250. The full window at 400,200 sized 200x200 stops at
// the screen edge, 480,272.
TEST_F(MuxCompose, ZoomFullAndPipWindows)
{
    lcd_on(0);
    // 1088 is 1080 rounded up to a multiple of 16, the usual coded height. The extra 8 lines must
    // not be shown, so every case expects a source height of 1080.
    SimPicture main_pic(1920, 1088, 90, 100, 110), sub_pic(640, 360, 40, 50, 60);
    const struct {
        const char* name;
        mux_onoff_rect zoom, full;
        MuxDisp pip;
        bool sub;
        uint32_t src[4], dst[4], pipw[4];
        // Zero means the width is not checked. Otherwise it is the width left in the device record
        // after clipping: 1920 - 100 = 1820.
        uint16_t zoom_w_after;
    } cases[] = {
        {"plain 1088 frame", {}, {}, {}, false, {0, 0, 1920, 1080}, {0, 0, 480, 272}, {}, 0},
        {"zoom clipped to frame", {1, 100, 50, 2000, 200}, {}, {}, false, {100, 50, 1920, 250}, {0, 0, 480, 272}, {}, 1820},
        {"full window", {}, {1, 10, 20, 100, 60}, {}, false, {0, 0, 1920, 1080}, {10, 20, 110, 80}, {}, 0},
        {"full clipped", {}, {1, 400, 200, 200, 200}, {}, false, {0, 0, 1920, 1080}, {400, 200, 480, 272}, {}, 0},
        {"pip", {}, {}, {1, {2, 3}, 0, 240, 136, 240, 136}, true, {0, 0, 1920, 1080}, {0, 0, 480, 272}, {240, 136, 480, 272}, 0},
        {"pip clipped", {}, {}, {1, {2, 3}, 0, 300, 200, 400, 400}, true, {0, 0, 1920, 1080}, {0, 0, 480, 272}, {300, 200, 480, 272}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mux.mux_zoom = c.zoom;
        mux.mux_full = c.full;
        // Cases without a sub picture pass a null sub frame below and leave the layout as it was.
        if (c.sub) mux.mux_disp = c.pip;
        mux.mux_disp_out.push = 0;
        mux.mux_disp_out.pop = 0;
        mux.mux_disp_out.valid = 0;
        mux_sim_clear_requests();
        mux_frame m = main_pic.frame(2), s = sub_pic.frame(3);
        qm_mux_compose(&mux, &m, c.sub ? &s : nullptr);
        EXPECT_EQ(m.height, 1080);  // written back
        auto r = scaler_req(0);
        EXPECT_EQ(rec32(r.data(), S_SRC_H), 1080u);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(rec32(r.data(), S_SL + 4 * i), c.src[i]) << i;
            EXPECT_EQ(rec32(r.data(), S_DL + 4 * i), c.dst[i]) << i;
        }
        if (c.zoom_w_after) {
            EXPECT_EQ(mux.mux_zoom.w, c.zoom_w_after);
        }
        // The sub picture costs a second scaler pass into the same ring buffer, drawn after the
        // main picture so that it lies on top. Its window is clipped the same way: 300 + 400 and
        // 200 + 400 end at 480 and 272.
        ASSERT_EQ(mux_sim_scaler_count(), c.sub ? 2u : 1u);
        if (c.sub) {
            auto p = scaler_req(1);
            EXPECT_EQ(rec32(p.data(), S_SRC_Y), sub_pic.phys);
            EXPECT_EQ(rec32(p.data(), S_DST_Y), mux.fb_scaler_pbuf[0]);
            for (int i = 0; i < 4; i++) EXPECT_EQ(rec32(p.data(), S_DL + 4 * i), c.pipw[i]) << i;
        }
        EXPECT_EQ(mux.mux_pop[0] > 0, true);
    }
}

// Clipping alone would give this window a width of 320 - 400 = -80, so an origin outside the frame
// drops the zoom and the source runs from 0 to 320.
TEST_F(MuxCompose, WindowOutsideTheFrameFallsBackToWholeFrame)
{
    lcd_on(0);
    SimPicture pic(320, 180, 90, 100, 110);
    mux.mux_zoom = {1, 400, 0, 100, 100};  // origin past a 320-wide frame
    mux_frame f = pic.frame(2);
    qm_mux_compose(&mux, &f, nullptr);
    auto r = scaler_req(0);
    EXPECT_EQ(rec32(r.data(), S_SL), 0u);
    EXPECT_EQ(rec32(r.data(), S_SR), 320u);
}

// Two switches gate composition, disp_on and lcd.onoff. disp_on is set again before the second
// call, so that lcd.onoff alone stops it. Neither call may reach the scaler or leave a ring entry.
TEST_F(MuxCompose, NothingComposedWhileDisplayOff)
{
    lcd_on(0);
    SimPicture pic(320, 180, 90, 100, 110);
    mux_frame f = pic.frame(2);
    mux.disp_on = 0;
    qm_mux_compose(&mux, &f, nullptr);
    EXPECT_TRUE(log_has("mux display off"));
    mux.disp_on = 1;
    mux.lcd.onoff = 0;
    qm_mux_compose(&mux, &f, nullptr);
    EXPECT_TRUE(log_has("display off"));
    EXPECT_EQ(mux_sim_scaler_count(), 0u);
    EXPECT_EQ(mux.mux_disp_out.valid, 0);
}

TEST_F(MuxCompose, SnapshotsLandInTheirChannelBuffer)
{
    uint8_t* m = map_buffers();
    ASSERT_NE(m, nullptr);
    lcd_on(0);
    SimPicture rear(1280, 720, 150, 60, 200), front(1920, 1080, 70, 90, 240);
    // The first rectangle is the part of the picture to take and the second the size of the still.
    // Both channels come out at 640x360, although the front picture is 1920x1080.
    struct mux_scale_rect sr = {{0, 0, 1280, 720}, {0, 0, 640, 360}};
    ASSERT_EQ(io(IOCTL_SET_MUX_JPEG_SNAP, &sr), 0);
    mux_frame r = rear.frame(3), f = front.frame(2);
    // Clearing the mapping first means that the bytes checked below come from this round's copies.
    memset(m, 0, MUX_MMAP_SIZE);
    mux_sim_jpeg_push(&r);
    mux_sim_jpeg_push(&f);
    mux_sim_compose_rounds(1);
    // One bit per channel: channels 2 and 3 give 4 + 8 = 12. A single round serves both requests
    // and clears their request bits.
    EXPECT_EQ(mux.snap_done, (1 << 2) | (1 << 3));
    EXPECT_EQ(mux.jpeg_snap_req, 0);
    // 230400 luma bytes, so within each buffer U starts at 230400 and V at 230400 + 57600 =
    // 288000.
    const uint32_t wh = 640 * 360;
    EXPECT_EQ(m[4147200], 150);                    // channel 3: second buffer
    EXPECT_EQ(m[4147200 + wh - 1], 150);
    EXPECT_EQ(m[4147200 + wh], 60);                // U after Y
    EXPECT_EQ(m[4147200 + wh + wh / 4], 200);      // V after U
    EXPECT_EQ(m[0], 70);                           // channel 2: first buffer
    EXPECT_EQ(m[wh + wh / 4], 240);
    // Request 1 belongs to channel 3 although its frame was pushed first: the round takes channel
    // 2 before channel 3.
    auto req = scaler_req(1);
    EXPECT_EQ(rec32(req.data(), S_DST_Y), mux.jpeg_buf[3]);
    EXPECT_EQ(rec32(req.data(), S_SR), 1280u);  // min(width, x + w)
    EXPECT_EQ(rec32(req.data(), S_DST_W), 640u);
}

TEST_F(MuxCompose, SnapshotWaitsForMappingAndRefusesEmptyFrame)
{
    lcd_on(0);
    SimPicture pic(320, 180, 90, 100, 110);
    mux_frame f = pic.frame(3);
    mux_sim_jpeg_push(&f);
    mux_sim_compose_rounds(1);
    EXPECT_EQ(mux.jpeg_snap_req, 1 << 3);  // no destination yet: still pending
    EXPECT_EQ(mux.snap_done, 0);
    ASSERT_NE(map_buffers(), nullptr);
    // No new frame is pushed here. The request kept from the first round is served from the frame
    // it already holds, now that there is a destination.
    mux_sim_compose_rounds(1);
    EXPECT_EQ(mux.snap_done, 1 << 3);
    EXPECT_EQ(mux.jpeg_snap_req, 0);
    // One request in total, so the round before the mapping did not touch the scaler.
    EXPECT_EQ(mux_sim_scaler_count(), 1u);
    // A still without a picture ends its request without being done.
    mux_frame empty = {};
    empty.ch = 1;
    mux_sim_jpeg_push(&empty);
    mux_sim_compose_rounds(1);
    EXPECT_EQ(mux.jpeg_snap_req, 0);
    // Bit 3 from the earlier still stays set, and channel 1 does not add its bit.
    EXPECT_EQ(mux.snap_done, 1 << 3);
}

// The live snapshot through the recorder's requests: the done query answers
// done only once a copy was made, and a refused copy is tried again with the
// channel's next frame.
TEST_F(MuxCompose, LiveSnapshotDoneOnlyWhenCopied)
{
    lcd_on(0);
    layout(MUX_MODE_FULL, 0, 1);
    SimPicture pic(320, 180, 90, 100, 110);
    // Starting from -1 tells an answer that was never written from a real 0 or 1.
    auto done = [&] {
        int32_t v = -1;
        EXPECT_EQ(io(IOCTL_GET_MUX_LIVE_SNAP_DONE, &v), 0);
        return v;
    };
    // Pushes a decoder picture for channel 0. No output round runs in this test to consume ring
    // entries, so the count is put back to zero to leave room for the next picture.
    auto decoder_frame = [&] {
        mux_frame f = pic.frame(0);
        ASSERT_EQ(mux_sim_dec_push(&f), 0);
        mux.mux_disp_out.valid = 0;
    };
    // The flags act in column order: map, show a frame, request the still with or without a scaler
    // failure, then perhaps show another frame. The last two columns are the query's answer and
    // the done bits; channel 0 is bit 0, so both read 1 on success.
    const struct {
        const char* name;
        bool mapped, frame_before, scaler_fails, frame_after;
        int32_t done;
        int32_t snap_done;
    } cases[] = {
        {"not mapped: waits", false, true, false, false, 0, 0},
        {"no picture yet: refused", true, false, false, false, 0, 0},
        {"no picture, then a frame", true, false, false, true, 1, 1},
        {"scaler fails: refused", true, true, true, false, 0, 0},
        {"scaler fails, then a frame", true, true, true, true, 1, 1},
        {"picture: copied", true, true, false, false, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reloading the module keeps a mapping, picture or done bit of the previous case from
        // deciding this one.
        mux_sim_unload();
        mux_sim_params p{480, 272, 0, 1};
        ASSERT_EQ(mux_sim_load(&p), 0);
        lcd_on(0);
        ASSERT_EQ(io(IOCTL_SET_MUX_DEC, nullptr), 0);
        mux.disp_on = 1;
        if (c.mapped) {
            ASSERT_NE(map_buffers(), nullptr);
        }
        if (c.frame_before) {
            decoder_frame();
            mux_sim_compose_rounds(1);
        }
        // The request only marks the still as wanted. The copy belongs to a compositor round, so
        // the query right after it must still answer 0.
        ASSERT_EQ(io_int(IOCTL_SET_MUX_LIVE_SNAP, 0), 0);
        EXPECT_EQ(done(), 0);
        // Only one failure is armed. The refused copy uses it up, which lets the retry succeed
        // once a new frame arrives.
        mux_sim_fail_scaler(c.scaler_fails ? 1 : 0);
        mux_sim_compose_rounds(1);
        unsigned scaled = mux_sim_scaler_count();
        // Three idle rounds must leave the scaler count alone. Otherwise a refused copy would be
        // repeated round after round on the same picture.
        mux_sim_compose_rounds(3);  // a refused copy is not retried on the same frame
        EXPECT_EQ(mux_sim_scaler_count(), scaled);
        if (c.frame_after) {
            decoder_frame();
            mux_sim_compose_rounds(2);
        }
        EXPECT_EQ(done(), c.done);
        EXPECT_EQ(mux.snap_done, c.snap_done);
    }
}

// algo_image_ready works as a lock on the image at the start of the mapping: set by the copy,
// cleared by the release request. While it is set, new frames are still composed for the display
// but the image stays, so its reader never sees it change underneath.
TEST_F(MuxCompose, LaneImageCopiedOnceUntilReleased)
{
    uint8_t* m = map_buffers();
    ASSERT_NE(m, nullptr);
    lcd_on(0);
    layout(MUX_MODE_FULL, 2, 3);
    SimPicture a(640, 360, 33, 128, 128), b(640, 360, 44, 128, 128);
    mux_frame fa = a.frame(2), fb = b.frame(2);
    mux_sim_live_push(&fa);
    mux_sim_compose_rounds(1);
    EXPECT_EQ(mux.algo_image_ready, 1);
    EXPECT_EQ(m[0], 33);
    // Nothing consumes the output ring here, so its count is cleared by hand before each further
    // frame.
    mux.mux_disp_out.valid = 0;
    mux_sim_live_push(&fb);
    mux_sim_compose_rounds(1);
    EXPECT_EQ(m[0], 33);  // not overwritten while the flag is set
    int32_t v = 0;
    ASSERT_EQ(io(IOCTL_SET_MUX_ALGO_IMAGE_RELEASE, &v), 0);
    mux.mux_disp_out.valid = 0;
    mux_sim_live_push(&fb);
    mux_sim_compose_rounds(1);
    EXPECT_EQ(m[0], 44);
    // The last luma byte of a 640x360 image, showing that the whole plane was replaced and not
    // just its start.
    EXPECT_EQ(m[640 * 360 - 1], 44);
    // A failing scaler leaves the flag clear so the next frame is tried.
    ASSERT_EQ(io(IOCTL_SET_MUX_ALGO_IMAGE_RELEASE, &v), 0);
    mux.mux_disp_out.valid = 0;
    mux_sim_fail_scaler(2);
    mux_sim_live_push(&fa);
    mux_sim_compose_rounds(1);
    EXPECT_TRUE(log_has("ALGORITHUM: scaler_ioctl ERROR"));
    EXPECT_EQ(mux.algo_image_ready, 0);
}

// A small region is copied straight into the visible page, a large one goes to the other page,
// which is then shown. A turned region also moves: with rotation 270 the rectangle at 10,20 sized
// 100x50 lands at x 20, y 480 - 100 - 10 = 370. With rotation 90 it lands at x 272 - 50 - 20 =
// 202, y 10.
TEST_F(MuxCompose, GuiBlitInPlaceOrPageFlip)
{
    const struct {
        const char* name;
        int rotation;
        mux_rect r;
        bool flip;
        uint32_t op, dw, dh, dx, dy;
    } cases[] = {
        {"200x200 in place", 0, {10, 20, 200, 200}, false, 0, 480, 272, 10, 20},
        {"300x200 whole screen", 0, {10, 20, 300, 200}, true, 0, 480, 272, 0, 0},
        {"rotated 270 region", 3, {10, 20, 100, 50}, false, 7, 272, 480, 20, 480 - 100 - 10},
        {"rotated 90 region", 1, {10, 20, 100, 50}, false, 5, 272, 480, 272 - 50 - 20, 10},
        {"rotated 180 region", 2, {10, 20, 100, 50}, false, 6, 480, 272, 10, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mux.mux_rotation = c.rotation;
        // Starting on page 0 makes a flip visible as page 1.
        mux.gui_page = 0;
        mux_sim_clear_requests();
        mux.gui_rect = c.r;
        mux.gui_req = 1;
        mux_sim_compose_rounds(1);
        EXPECT_EQ(mux.gui_req, 0);
        auto g = g2d_req(0);
        // The GUI is drawn in buffer 2, apart from the two pages 0 and 1 that take turns on the
        // screen.
        EXPECT_EQ(rec32(g.data(), G_SRC0), mux.fb_video_pbuf[2]);
        EXPECT_EQ(rec32(g.data(), G_SFMT), 18u);
        EXPECT_EQ(rec32(g.data(), G_DFMT), 18u);
        EXPECT_EQ(rec32(g.data(), G_OP), c.op);
        EXPECT_EQ(rec32(g.data(), G_DW), c.dw);
        EXPECT_EQ(rec32(g.data(), G_DH), c.dh);
        EXPECT_EQ(rec32(g.data(), G_DX), c.dx);
        EXPECT_EQ(rec32(g.data(), G_DY), c.dy);
        EXPECT_EQ(mux.gui_page, c.flip ? 1 : 0);
        // gui_page is read after the round, so this covers both ways: page 0 when copied in place,
        // page 1 after a flip.
        EXPECT_EQ(rec32(g.data(), G_DST0), mux.fb_video_pbuf[mux.gui_page]);
        if (c.flip) {
            // A flip has to copy the full 480 pixels of width and not just the changed region,
            // because the other page may hold an older picture around it.
            EXPECT_EQ(rec32(g.data(), G_CW), 480u);
            const SimLayer* L = mux_sim_layer(0xF3000400UL);
            EXPECT_EQ(L->y, mux.fb_video_pbuf[1]);
            EXPECT_EQ(L->enabled, 1);
        } else {
            EXPECT_EQ(rec32(g.data(), G_CW), c.r.w);
            EXPECT_EQ(rec32(g.data(), G_CX), c.r.x);
        }
    }
}

// This request is read with plain offsets because its words differ from the G_ table: from the
// crop width on, they sit 4 bytes lower, with the destination address at 52 and the operation at
// 92. Operation 5 is the same quarter turn as in the rotation 90 cases, so 480x272 becomes
// 272x480.
TEST_F(MuxCompose, RgbQuarterTurnRecord)
{
    EXPECT_EQ(qm_mux_gui_rotate90(&mux, mux.fb_video_pbuf[2], mux.fb_video_pbuf[1], 480, 272), 0);
    ASSERT_EQ(mux_sim_g2d_count(), 1u);
    auto g = g2d_req(0);
    const struct {
        int off;
        uint32_t v;
    } fields[] = {{4, mux.fb_video_pbuf[2]}, {16, 18}, {28, 480}, {32, 272}, {44, 480}, {48, 272},
                  {52, mux.fb_video_pbuf[1]}, {64, 18}, {76, 272}, {80, 480}, {92, 5}, {100, 255}};
    for (const auto& f : fields) EXPECT_EQ(rec32(g.data(), f.off), f.v) << f.off;
}

TEST_F(MuxCompose, JpegRequestComposesStillFromMapping)
{
    uint8_t* m = map_buffers();
    ASSERT_NE(m, nullptr);
    lcd_on(0);
    mux_frame f[4] = {};
    f[0].ch = 0;
    f[0].width = 640;
    f[0].height = 360;
    f[1].width = 320;
    f[1].height = 180;
    // Only luma is filled, as the still the caller left in the first buffer. The records carry
    // sizes and no addresses.
    memset(m, 77, 640 * 360);
    ASSERT_EQ(io(IOCTL_SET_MUX_JPEG, f), 0);
    EXPECT_TRUE(log_has("IOCTL_SET_MUX_JPEG"));
    // The driver works out the plane addresses from the buffer and the size: for 640x360, U at
    // 230400 and V at 288000 past the start of buffer 0.
    EXPECT_EQ(mux.mux_jpeg_frame[0].y, mux.jpeg_buf[0]);
    EXPECT_EQ(mux.mux_jpeg_frame[0].u, mux.jpeg_buf[0] + 640 * 360);
    EXPECT_EQ(mux.mux_jpeg_frame[0].v, mux.jpeg_buf[0] + 640 * 360 + 640 * 360 / 4);
    EXPECT_EQ(mux.mux_jpeg_frame[1].y, mux.jpeg_buf[1]);
    EXPECT_EQ(mux.mux_disp_out.valid, 1);
    // The still went through the scaler into ring buffer 0, so its luma value shows up there.
    EXPECT_EQ(mux.fb_scaler_vbuf[0][0], 77);
    // An oversized width must be refused outright, since the plane offsets are computed from it.
    f[0].width = 3000;
    EXPECT_EQ(io(IOCTL_SET_MUX_JPEG, f), -EINVAL);
}

// The recorder fills record 0 only; the other records are zeros or whatever
// the caller left in them. Only the main and sub slots may point anywhere, and
// only into the mapping.
TEST_F(MuxCompose, JpegRequestWithMainRecordOnly)
{
    uint8_t* m = map_buffers();
    ASSERT_NE(m, nullptr);
    lcd_on(0);
    // A picture outside the mapping. Its address goes into records 2 and 3 to show that an address
    // supplied by the caller is not kept.
    SimPicture elsewhere(64, 32, 200, 128, 128);
    mux_frame f[4] = {};
    f[0].width = 640;
    f[0].height = 360;
    for (int i = 1; i < 4; i++) {
        f[i].ch = i;
        f[i].y = elsewhere.phys;
        // Record 1, the sub slot, is left without a size and so without a picture; records 2 and 3
        // look complete.
        f[i].width = (i == 1) ? 0 : 64;
        f[i].height = (i == 1) ? 0 : 32;
    }
    f[1].y = 0;
    memset(m, 91, 640 * 360);
    ASSERT_EQ(io(IOCTL_SET_MUX_JPEG, f), 0);
    EXPECT_EQ(mux.mux_disp_out.valid, 1);
    EXPECT_EQ(mux.fb_scaler_vbuf[0][0], 91);
    EXPECT_EQ(mux.mux_jpeg_frame[0].y, mux.jpeg_buf[0]);
    for (int i = 1; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(mux.mux_jpeg_frame[i].y, 0u);
        EXPECT_EQ(mux.mux_jpeg_frame[i].u, 0u);
        EXPECT_EQ(mux.mux_jpeg_frame[i].v, 0u);
        EXPECT_EQ(mux.mux_jpeg_frame[i].ch, i);  // the rest is carried as it came
    }
    // A later layout with channel 2 as main finds no still to zoom into
    // rather than a picture at an address from user space.
    MuxDisp d{MUX_MODE_FULL, {2, 3}, 0, 0, 0, 0, 0};
    ASSERT_EQ(io(IOCTL_SET_MUX_DISP, &d), 0);
    mux_sim_clear_requests();
    mux_scale_rect z{{0, 0, 32, 16}, {0, 0, 480, 272}};
    // The request itself succeeds even though there is nothing to zoom. Only the log line and the
    // untouched scaler show that it did no work.
    EXPECT_EQ(io(IOCTL_SET_MUX_JPEG_ZOOM, &z), 0);
    EXPECT_TRUE(log_has("JPEG_IMAGE_BUFFER is NULL!!!!!"));
    EXPECT_EQ(mux_sim_scaler_count(), 0u);
}

}  // namespace

namespace {

// The recorder's still requests compose in the caller's context while the
// compositor thread composes live frames: every picture must get its own
// ring entry.
TEST_F(MuxCompose, ConcurrentComposersShareTheRingSafely)
{
    lcd_on(0);
    SimPicture a(64, 32, 10, 128, 128), b(64, 32, 20, 128, 128);
    std::atomic<int> done{0};
    std::atomic<int> shown{0};
    // Each composer waits while three or more pictures are queued. Both may see two and add one
    // each, so the queue reaches at most four and stays short of the ring's six entries.
    auto composer = [&](const SimPicture* p) {
        for (int i = 0; i < 300; i++) {
            mux_frame f = p->frame(2);
            while (peek(mux.mux_disp_out.valid) >= 3) std::this_thread::yield();
            qm_mux_compose(&mux, &f, nullptr);
        }
        done++;
    };
    std::thread t1(composer, &a), t2(composer, &b);
    // The test thread plays the output thread. done is read before valid: once both composers have
    // finished nothing more can be queued, so a count of zero seen after that is final.
    while (done < 2 || peek(mux.mux_disp_out.valid) > 0) {
        if (peek(mux.mux_disp_out.valid) > 0) {
            // The layer counts how often its base address was set. The difference across one
            // output round tells whether a picture was put on the screen.
            unsigned before = mux_sim_layer(0xF3000600UL)->base_sets;
            mux.vsync_tick = 0;
            mux.shown_cnt = 0;
            mux_sim_output_rounds(1);
            shown += mux_sim_layer(0xF3000600UL)->base_sets - before;
        } else {
            std::this_thread::yield();
        }
    }
    t1.join();
    t2.join();
    // 2 composers times 300 pictures. If two pictures had shared an entry, fewer would have been
    // shown.
    EXPECT_EQ(shown.load(), 600);
    EXPECT_EQ(mux.mux_disp_out.valid, 0);
    EXPECT_EQ(mux.mux_disp_out.push, mux.mux_disp_out.pop);
    EXPECT_FALSE(log_has("output ring full"));
}

}  // namespace

namespace {

// The output ring is reset (display switched, indices healed by the output
// thread) while a picture is being scaled: the picture must not enter the
// ring the reset emptied, or the ring's count and indices disagree for good.
TEST_F(MuxCompose, RingResetDuringScalingKeepsTheRingConsistent)
{
    lcd_on(0);
    SimPicture a(64, 32, 10, 128, 128);
    // Both starting states keep the ring's rule, push = (pop + valid) modulo the size: 3 = 1 + 2,
    // and 0 = 0 + 0. In the second, a reset to zero changes no index, so comparing indices alone
    // would not reveal it.
    const struct {
        const char* name;
        int push, pop, valid;
    } cases[] = {{"ring in use", 3, 1, 2}, {"ring at its start", 0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mux.mux_disp_out.push = c.push;
        mux.mux_disp_out.pop = c.pop;
        mux.mux_disp_out.valid = c.valid;
        // The hook runs in the middle of the compose call, while the scaler works. It removes
        // itself first so that the reset happens once.
        mux_sim_set_scaler_hook([] {
            mux_sim_set_scaler_hook(nullptr);
            qm_mux_pipeline_reset(&mux);
        });
        mux_frame f = a.frame(2);
        qm_mux_compose(&mux, &f, nullptr);
        mux_sim_set_scaler_hook(nullptr);
        EXPECT_EQ(mux.mux_disp_out.push, (mux.mux_disp_out.pop + mux.mux_disp_out.valid) % MUX_OUT_BUFS);
        // The interrupted picture may be dropped or queued afresh, but the two entries from before
        // the reset must not survive.
        EXPECT_LE(mux.mux_disp_out.valid, 1);
        // The next picture goes in as usual.
        f = a.frame(2);
        qm_mux_compose(&mux, &f, nullptr);
        EXPECT_EQ(mux.mux_disp_out.push, (mux.mux_disp_out.pop + mux.mux_disp_out.valid) % MUX_OUT_BUFS);
        // Adding 5 modulo 6 steps back one entry from push without going negative: push 0 gives
        // entry 5. That entry must hold the buffer with its own number.
        EXPECT_EQ(mux.mux_disp_out.addr[(mux.mux_disp_out.push + 5) % 6][0],
                  mux.fb_scaler_pbuf[(mux.mux_disp_out.push + 5) % 6]);
    }
}

// The simulated engines really move pixels: a picture whose left half is
// dark turns so that its left half ends at the bottom (270 degrees), and a
// flipped picture is upside down.
TEST_F(MuxCompose, RotatedAndFlippedPixels)
{
    // The picture has the size of the upright screen, so no scaling blurs the edge between the
    // halves. Columns 0 to 239 become 50, the rest stay 200.
    SimPicture pic(480, 272, 200, 128, 128);
    for (int y = 0; y < 272; y++) memset(pic.p + y * 480, 50, 240);
    const struct {
        const char* name;
        int rotation, flip;
        int w;  // output line length
        int x1, y1, v1, x2, y2, v2;
    } cases[] = {
        {"upright", 0, 0, 480, 10, 10, 50, 470, 10, 200},
        {"270 degrees", 3, 0, 272, 10, 10, 200, 10, 470, 50},
        {"90 degrees", 1, 0, 272, 10, 10, 50, 10, 470, 200},
        {"mirrored", 0, 2, 480, 10, 10, 200, 470, 10, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lcd_on(c.rotation);
        mux.mux_flip_mode = c.flip;
        mux.mux_disp_out.push = 0;
        mux.mux_disp_out.pop = 0;
        mux.mux_disp_out.valid = 0;
        mux_frame f = pic.frame(2);
        qm_mux_compose(&mux, &f, nullptr);
        const uint8_t* out = mux.fb_scaler_vbuf[0];
        // A turned picture has lines of 272 pixels, so the point 10,470 is byte 470 * 272 + 10.
        // Reading it with a line length of 480 would land on another pixel.
        EXPECT_EQ(out[c.y1 * c.w + c.x1], c.v1);
        EXPECT_EQ(out[c.y2 * c.w + c.x2], c.v2);
    }
}

}  // namespace

namespace {

// The scaler stand-in: output pixel x covers source [x, x + 1) * sw / dw.
// Nearest takes the source pixel under that centre; bilinear weighs the two
// pixels whose centres lie on each side of it (at a reduction of two or
// more, of each half of the pixel). Values worked out by hand.
TEST(MuxScaler, SamplesPixelCentres)
{
    mux_sim_params p{480, 272, 0, 1};
    ASSERT_EQ(mux_sim_load(&p), 0);
    const struct {
        const char* name;
        int filter;
        std::vector<uint8_t> row;  // one source line, repeated on both lines
        std::vector<uint8_t> out;  // the output line
    } cases[] = {
        {"nearest, a quarter", MUX_SIM_SCALE_NEAREST, {0, 10, 20, 30, 40, 50, 60, 70}, {20, 60}},
        {"bilinear, a quarter", MUX_SIM_SCALE_BILINEAR, {0, 10, 20, 30, 40, 50, 60, 70}, {15, 55}},
        {"nearest, 6 to 4", MUX_SIM_SCALE_NEAREST, {0, 10, 20, 30, 40, 50}, {0, 20, 30, 50}},
        {"bilinear, 6 to 4", MUX_SIM_SCALE_BILINEAR, {0, 10, 20, 30, 40, 50}, {3, 18, 33, 48}},
        {"nearest, doubled", MUX_SIM_SCALE_NEAREST, {0, 100}, {0, 0, 100, 100}},
        {"bilinear, doubled", MUX_SIM_SCALE_BILINEAR, {0, 100}, {0, 25, 75, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t sw = c.row.size(), dw = c.out.size();
        // The destination starts with zero chroma, so finding 128 there later proves that the
        // chroma was written.
        SimPicture src(sw, 2, 0, 128, 128), dst(dw, 2, 0, 0, 0);
        memcpy(src.p, c.row.data(), sw);
        memcpy(src.p + sw, c.row.data(), sw);
        mux_scaler_req r{};
        r.src_y = src.phys;
        // With two lines, luma takes sw * 2 bytes and each chroma plane is one line of sw / 2.
        r.src_u = src.phys + sw * 2;
        r.src_v = r.src_u + sw / 2;
        r.src_fmt = 3;
        r.src_w = sw;
        r.src_h = 2;
        r.src_right = sw;
        r.src_bottom = 2;
        r.dst_y = dst.phys;
        r.dst_u = dst.phys + dw * 2;
        r.dst_v = r.dst_u + dw / 2;
        r.dst_fmt = 3;
        r.dst_w = dw;
        r.dst_h = 2;
        r.dst_right = dw;
        r.dst_bottom = 2;
        mux_sim_set_scaler_filter(c.filter);
        ASSERT_EQ(tcc_scaler_ioctl(nullptr, 16, (unsigned long)&r), 0);
        EXPECT_EQ(std::vector<uint8_t>(dst.p, dst.p + dw), c.out);
        EXPECT_EQ(std::vector<uint8_t>(dst.p + dw, dst.p + 2 * dw), c.out);
        EXPECT_EQ(dst.p[dw * 2], 128);  // chroma carried
    }
    // The filter choice is shared by the whole simulation, so it goes back to bilinear for tests
    // that run later in the same process.
    mux_sim_set_scaler_filter(MUX_SIM_SCALE_BILINEAR);
    mux_sim_unload();
}

// A one-pixel line that falls between the taps at a quarter: the two-tap
// filter read only the middle pixels of each four and lost it, in either
// direction; the widened bilinear keeps a quarter of it, as the pixel's
// share of the line.
TEST(MuxScaler, AQuarterKeepsLinesBetweenTheTaps)
{
    mux_sim_params p{480, 272, 0, 1};
    ASSERT_EQ(mux_sim_load(&p), 0);
    // The bright pixel is the last of the first four. Bilinear averages 0 from the first half with
    // (0 + 80) / 2 = 40 from the second and gets 20; nearest reads pixel 2 and gets 0.
    const std::vector<uint8_t> line = {0, 0, 0, 80, 0, 0, 0, 0};
    const struct {
        const char* name;
        bool across;  // the line runs down the picture (one bright column)
        int filter;
        std::vector<uint8_t> out;  // the two output pixels along the profile
    } cases[] = {
        {"bilinear, bright column", true, MUX_SIM_SCALE_BILINEAR, {20, 0}},
        {"bilinear, bright row", false, MUX_SIM_SCALE_BILINEAR, {20, 0}},
        {"nearest, bright column", true, MUX_SIM_SCALE_NEAREST, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the direction across the line is reduced, 8 to 2. The other stays at 2, so each
        // result appears twice in the output.
        const uint32_t sw = c.across ? 8 : 2, sh = c.across ? 2 : 8;
        SimPicture src(sw, sh, 0, 128, 128), dst(2, 2, 0, 0, 0);
        for (uint32_t y = 0; y < sh; y++)
            for (uint32_t x = 0; x < sw; x++) src.p[y * sw + x] = line[c.across ? x : y];
        mux_scaler_req r{};
        r.src_y = src.phys;
        r.src_u = src.phys + sw * sh;
        r.src_v = r.src_u + sw * sh / 4;
        r.src_fmt = 3;
        r.src_w = sw;
        r.src_h = sh;
        r.src_right = sw;
        r.src_bottom = sh;
        r.dst_y = dst.phys;
        // A 2x2 picture has four luma bytes and one byte for each chroma plane, so U is byte 4 and
        // V byte 5.
        r.dst_u = dst.phys + 4;
        r.dst_v = r.dst_u + 1;
        r.dst_fmt = 3;
        r.dst_w = 2;
        r.dst_h = 2;
        r.dst_right = 2;
        r.dst_bottom = 2;
        mux_sim_set_scaler_filter(c.filter);
        ASSERT_EQ(tcc_scaler_ioctl(nullptr, 16, (unsigned long)&r), 0);
        for (int i = 0; i < 2; i++) {
            // along the profile: pixel i of a row (column case) or row i
            EXPECT_EQ(dst.p[c.across ? i : 2 * i], c.out[i]);
            EXPECT_EQ(dst.p[c.across ? 2 + i : 2 * i + 1], c.out[i]);
        }
        EXPECT_EQ(dst.p[4], 128);  // chroma carried
    }
    mux_sim_set_scaler_filter(MUX_SIM_SCALE_BILINEAR);
    mux_sim_unload();
}

}  // namespace
