// The text overlay: its lines as tables, its drawing clipped to the
// picture, and the recorded video of the simulated board decoded by
// ffmpeg: overlay pixels only inside the overlay rectangles, carrying the
// board clock's date and time and the GPS speed.
#include "board.h"
#include "dev.h"
#include "encoder/data_queue.h"
#include "encoder/encoder_manager.h"
#include "encoder/encoder_overlay.h"
#include "encoder/encoder_video.h"
#include "hal/plume/hal_capture.h"
#include "sim_hw.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "mux_stub.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* kHostFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A board root holding the overlay's font (null when it could not be linked).
std::unique_ptr<TempBoardRoot> make_root()
{
    auto root = std::make_unique<TempBoardRoot>("overlay_root_", std::initializer_list<const char*>{"/usr/share/font"});
    if (symlink(kHostFont, root->at("/usr/share/font/DejaVuSans.ttf").c_str()) != 0) return nullptr;
    return root;
}

TEST(Overlay, TimeLineAndBannerTexts)
{
    struct tm tm {};
    tm.tm_year = 2026 - 1900, tm.tm_mon = 11, tm.tm_mday = 26, tm.tm_hour = 7, tm.tm_min = 5, tm.tm_sec = 9;
    struct {
        const char* what;
        int fix, depart, side;
        double speed;
        const char* text;
    } cases[] = {
        {"no fix: date and time", 0, 0, 0, 88, "2026/12/26  07:05:09"},
        {"fix, speed truncated", 1, 0, 0, 7.9, "2026/12/26  07:05:09    7KM S:N"},
        {"departed on the left", 1, 1, 1, 63.2, "2026/12/26  07:05:09   63KM W:L"},
        {"departure state 2: empty first letter", 1, 2, 2, 100, "2026/12/26  07:05:09  100KM :R"},
        {"speed clamped to three digits", 1, 0, 0, 123456, "2026/12/26  07:05:09  999KM S:N"},
        {"negative speed", 1, 0, 0, -5, "2026/12/26  07:05:09    0KM S:N"},
        {"not a number", 1, 0, 0, NAN, "2026/12/26  07:05:09    0KM S:N"},
    };
    SystemConfig c{};
    for (auto& k : cases) {
        c.gpsFix = k.fix;
        c.ldwsDepartureState = k.depart;
        c.ldwsWarningSide = k.side;
        c.gpsSpeed = k.speed;
        char line[OVERLAY_TIME_TEXT];
        overlay_format_time(line, sizeof line, &tm, &c);
        EXPECT_STREQ(line, k.text) << k.what;
    }
    char banner[OVERLAY_BANNER_TEXT];
    overlay_format_banner(banner, sizeof banner, nullptr);
    EXPECT_STREQ(banner, "VANTO RIX DUO VX-5000 ");
    overlay_format_banner(banner, sizeof banner, "[V:1.0.3] 12.4V");
    EXPECT_STREQ(banner, "VANTO RIX DUO VX-5000 [V:1.0.3] 12.4V");
    // A text being rewritten without its end: 32 characters, then more memory.
    char shared[40];
    memset(shared, 'x', sizeof shared);
    overlay_format_banner(banner, sizeof banner, shared);
    EXPECT_EQ(strlen(banner), strlen("VANTO RIX DUO VX-5000 ") + 31);
}

// Every glyph stays inside its picture, however long the text and
// whatever the glyph's height; only 0 and 255 are written.
TEST(Overlay, GlyphsAreClippedToThePicture)
{
    auto board_root = make_root();
    ASSERT_TRUE(board_root);
    const std::string root = board_root->path();
    ASSERT_EQ(overlay_font_open(OVERLAY_FONT), 1);
    const int w = OVERLAY_TIME_W, h = OVERLAY_H, guard = 4096;
    for (const char* text : {"WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW", "gjpqy|gjpqy|()[]{}", "-._,"}) {
        for (int banner : {0, 1}) {
            std::vector<uint8_t> buf(guard + w * h + guard, 7);
            uint8_t* pic = buf.data() + guard;
            memset(pic, 0, (size_t)w * h);
            overlay_draw_text(pic, w, h, text, banner);
            for (int i = 0; i < guard; i++) {
                ASSERT_EQ(buf[i], 7) << text << ": before the picture";
                ASSERT_EQ(buf[guard + w * h + i], 7) << text << ": after the picture";
            }
            int ink = 0;
            for (int i = 0; i < w * h; i++) {
                ASSERT_TRUE(pic[i] == 0 || pic[i] == 255);
                ink += pic[i] == 255;
            }
            EXPECT_GT(ink, 20) << text;
        }
    }
    overlay_font_close();
    EXPECT_EQ(overlay_font_open("/usr/share/font/missing.ttf"), 0);
}

struct Rect {
    int x, y, w, h;
    bool has(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

// Ink of the time line (top-left corner r) in a luma picture: one flag a pixel.
std::vector<bool> ink(const uint8_t* y, int stride, const Rect& r, int threshold)
{
    std::vector<bool> px((size_t)OVERLAY_TIME_W * OVERLAY_H, false);
    for (int row = 0; row < OVERLAY_H; row++)
        for (int c = 0; c < OVERLAY_TIME_W; c++)
            px[(size_t)row * OVERLAY_TIME_W + c] = y[(size_t)(r.y + row) * stride + r.x + c] >= threshold;
    return px;
}

int mismatch(const std::vector<bool>& a, const std::vector<bool>& b)
{
    int n = 0;
    for (size_t i = 0; i < a.size(); i++) n += a[i] != b[i];
    return n;
}

// Records the front camera at resolution index resol (kW x kH) with the
// overlay running and judges the decoded frames.
void judge_recording(int resol, int kW, int kH, bool banner_shown)
{
    const Rect kTimeRect{50, kH - 50, OVERLAY_TIME_W, OVERLAY_H};
    const Rect kBannerRect{kW - OVERLAY_BANNER_W, kH - 50, OVERLAY_BANNER_W, OVERLAY_H};
    auto board_root = make_root();
    ASSERT_TRUE(board_root);
    const std::string root = board_root->path();
    board_sim_hw_reset();
    board_sim_set_speed(1.0);
    MuxStubInstalled mux;
    SystemConfig* cfg = GetSystemConfig();
    MAX_CAMERA_CHANNEL = 1;
    SetCameraEnable(0);
    cfg->camera[0].Record.nFPS = 10;
    cfg->camera[0].Record.nResol = (uint8_t)resol;
    cfg->camera[0].Record.nQuality = 1;
    cfg->camera[2].Record.nFPS = 15;
    cfg->camera[2].Record.nResol = 6;
    cfg->System.bPAL = 0;
    cfg->RecMan.bSubStream = 0;
    cfg->gpsFix = 1;
    cfg->gpsSpeed = 87.6;
    cfg->ldwsDepartureState = 0;
    cfg->ldwsWarningSide = 0;
    ASSERT_EQ(EncoderInit(), 1);
    ASSERT_EQ(hal_capture_get_state(0), 1) << "run one test per process";
    ASSERT_EQ(init_overlay_manager(), 1);
    int id = data_queue_open_client(0x1);
    ASSERT_GE(id, 0);
    std::vector<uint8_t> h264;
    std::vector<time_t> secs;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (secs.size() < 40 && std::chrono::steady_clock::now() < deadline) {
        FSH* f = nullptr;
        int size = data_queue_pop(id, &f);
        if (size <= 0) continue;
        uint32_t vl = fsh_vl(f);
        if (!vl || (f->state & FSH_AUDIO_ONLY) || fsh_ch(f) != 0) continue;
        if (h264.empty() && fsh_vop(f) != 1) continue;  // start at a key frame
        const uint8_t* p = reinterpret_cast<const uint8_t*>(f) + FSH_SIZE;
        h264.insert(h264.end(), p, p + vl);
        secs.push_back(f->sec);
    }
    data_queue_close_client(id);
    deinit_overlay_manager();
    overlay_manager_join();
    EncoderStopAll();
    data_queue_deinit();
    BoardSimHwStats st = board_sim_hw_stats();
    board_sim_hw_reset();
    board_dev_unregister("/dev/qm_mux");
    ASSERT_EQ(secs.size(), 40u) << "encoded " << st.frames[0] << ", dropped " << st.dropped[0] << ", late "
                                << st.late[0];

    std::string es = root + "/front.h264", raw = root + "/front.yuv";
    FILE* out = fopen(es.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fwrite(h264.data(), 1, h264.size(), out);
    fclose(out);
    std::string cmd = "ffmpeg -v error -y -f h264 -i '" + es + "' -f rawvideo -pix_fmt yuv420p '" + raw + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    FILE* in = fopen(raw.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // The luma plane as coded: no range conversion.
    std::vector<uint8_t> frame((size_t)kW * kH), chroma((size_t)kW * kH / 2);
    ASSERT_EQ(overlay_font_open(OVERLAY_FONT), 1);
    int frames = 0, matched = 0;
    // The first second may show no line yet: judge the frames after it.
    for (size_t n = 0; fread(frame.data(), 1, frame.size(), in) == frame.size() &&
                       fread(chroma.data(), 1, chroma.size(), in) == chroma.size();
         n++, frames++) {
        if (n < 15) continue;
        int time_ink = 0, banner_ink = 0, outside = 0;
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++) {
                if (frame[(size_t)y * kW + x] < 248) continue;
                if (kTimeRect.has(x, y))
                    time_ink++;
                else if (kBannerRect.has(x, y))
                    banner_ink++;
                else
                    outside++;
            }
        EXPECT_EQ(outside, 0) << "frame " << n;
        EXPECT_GT(time_ink, 500) << "frame " << n;
        if (banner_shown)
            EXPECT_GT(banner_ink, 500) << "frame " << n;
        // The text of the line: the board clock of the frame and the speed,
        // drawn here from the frame's own time, matches pixel for pixel (up
        // to the codec's blur at glyph edges); an hour later does not.
        struct tm tm;
        time_t t = secs[n];
        gmtime_r(&t, &tm);
        auto expect_ink = [&](const struct tm& when) {
            char text[64];
            snprintf(text, sizeof text, "%04d/%02d/%02d  %02d:%02d:%02d   87KM S:N", when.tm_year + 1900,
                     when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
            std::vector<uint8_t> pic((size_t)OVERLAY_TIME_W * OVERLAY_H, 0);
            overlay_draw_text(pic.data(), OVERLAY_TIME_W, OVERLAY_H, text, 0);
            std::vector<uint8_t> placed((size_t)kW * kH, 0);
            for (int r = 0; r < OVERLAY_H; r++)
                memcpy(&placed[(size_t)(kTimeRect.y + r) * kW + kTimeRect.x], &pic[(size_t)r * OVERLAY_TIME_W],
                       OVERLAY_TIME_W);
            return ink(placed.data(), kW, kTimeRect, 255);
        };
        auto got = ink(frame.data(), kW, kTimeRect, 248);
        struct tm later = tm;
        later.tm_hour = (tm.tm_hour + 1) % 24;
        // The picture of a frame may still show the previous second's line.
        struct tm before = tm;
        time_t tb = t - 1;
        gmtime_r(&tb, &before);
        int best = std::min(mismatch(got, expect_ink(tm)), mismatch(got, expect_ink(before)));
        if (best <= time_ink / 10) matched++;
        EXPECT_GT(mismatch(got, expect_ink(later)), best + 40) << "frame " << n;
    }
    overlay_font_close();
    fclose(in);
    EXPECT_EQ(frames, 40);
    EXPECT_GE(matched, 20);
}

TEST(Overlay, RecordedVideoCarriesTheLinesOnlyInsideTheirRectangles) { judge_recording(0, 1920, 1080, true); }

// 800 pixels are narrower than the banner: the time line alone.
TEST(Overlay, PictureNarrowerThanTheBannerGetsNone) { judge_recording(5, 800, 480, false); }

}  // namespace
