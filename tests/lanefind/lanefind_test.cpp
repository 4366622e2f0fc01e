// Lane detection: whole sequences of synthetic road frames (ffmpeg lavfi)
// judged against the geometry they were drawn with and against OpenCV's
// Canny + HoughLinesP; the stages on small fixtures; the warning's
// messages on the real message queue.
#include "lanefind/lanefind.h"
#include "road_frames.h"

#include "sys_msg.h"
#include "core/config.h"
#include "core/msgq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// These rows bound the detector's region, and the tests also measure at them: the drawn lines are
// evaluated at rows 150 and 260, and edges are counted between them, so settings and expectations
// must change together.
constexpr int kTop = 150, kBottom = 260;

// The defaults describe a car fast enough for a pass and for the warning, with a GPS fix and no
// calibration. A test overrides just the field it is about.
struct Settings {
    int top = kTop, bottom = kBottom, lt = 180, rt = 300;
    int enable = 1, calibration = 0, fix = 1;
    double speed = 80;
};

// Writes the settings into the process-wide configuration that the detector reads. Nothing
// restores them afterwards, so each test has to go through start() instead of relying on what the
// previous one left.
void apply(const Settings& s)
{
    SystemConfig* c = GetSystemConfig();
    c->TopHLineYPoint = s.top;
    c->BottomHLineYPoint = s.bottom;
    c->lTireXPoint = s.lt;
    c->rTireXPoint = s.rt;
    c->lTireXOffset = 5;  // offset terms 0
    c->rTireXOffset = 5;
    c->ldwsCalibration = s.calibration;
    c->ldwsEnable = s.enable;
    c->gpsSpeed = s.speed;
    c->gpsFix = s.fix;
    // Raises the reset request, which the next pass consumes by setting it back to 0; the
    // calibration test checks that.
    c->ldwsDone = 1;
    // Zeroed so that a side found here later was written during this run.
    c->ldwsWarningSide = 0;
}

// The detector, the configuration and the queues are shared by the whole process, so the fixture
// rebuilds the starting state before each test and empties both mailboxes after it.
class Lane : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(msgq_init(), 1); }
    void SetUp() override { start(Settings{}); }
    void TearDown() override { drain(); }
    // Brings the module to a known start. Tests with several cases or other settings call it
    // again, since SetUp has already run it with the defaults.
    static void start(const Settings& s)
    {
        lanefind_reset_module();
        // The speed gate starts closed.
        GetSystemConfig()->gpsSpeed = 0;
        // Checking the speed while it is 0 closes the gate before the real settings arrive.
        // Without this, a gate left open by an earlier case would send no MSG_LDWS_ENABLE_STATE,
        // and the exact message lists would fail.
        ldws_check_speed();
        apply(s);
        lanefind_prepare(LANE_RHO, LANE_THETA);
        ZELT_ResetAxis(0);
        // Comes last so that messages raised by the setup itself are not counted as the test's.
        drain();
    }
    static void drain()
    {
        msgq_flush(MBOX_UI);
        msgq_flush(MBOX_AUDIO_PLAY);
    }
    // Every message waiting in mailbox, as (code, value) pairs.
    static std::vector<std::pair<int, int>> take(int mailbox)
    {
        // Messages are taken out in queue order, so a comparison with the result checks order and
        // repetition as well as content, and a second call finds just what arrived since.
        std::vector<std::pair<int, int>> out;
        SysMsg m;
        while (msgq_recv(&m, mailbox, 1) > 0) out.push_back({m.cmd, m.value});
        return out;
    }
};

// A scene held still: both lines found where they were drawn, the initial
// departed state ends, no warning.
TEST_F(Lane, SteadyRoadFindsBothLinesWhereTheyAreDrawn)
{
    auto frames = road_frames(RoadScene{});
    ASSERT_EQ(frames.size(), 30u);
    int both = 0;
    for (auto& f : frames) {
        ASSERT_EQ(lanefind_process_frame(f.data(), LANE_RHO, LANE_THETA), 1);
        const lane_state* s = lanefind_state();
        if (s->status != LANE_STATUS_BOTH) continue;
        both++;
        // The lines are drawn from 100 and 380, each 140 from the middle column 240. The x
        // positions are measured and get 8 pixels of tolerance; the y values are the region's own
        // bounds and must match exactly.
        EXPECT_NEAR(s->left.bottom.x, road_line_x(100, kBottom), 8);
        EXPECT_NEAR(s->right.bottom.x, road_line_x(380, kBottom), 8);
        EXPECT_NEAR(s->left.top.x, road_line_x(100, kTop), 8);
        EXPECT_NEAR(s->right.top.x, road_line_x(380, kTop), 8);
        EXPECT_EQ(s->left.bottom.y, kBottom);
        EXPECT_EQ(s->left.top.y, kTop);
    }
    // Two of the 30 pictures may pass without both lines, which leaves the detector room to
    // settle.
    EXPECT_GE(both, 28);
    EXPECT_EQ(lanefind_departed(), 0);
    EXPECT_EQ(lanefind_state()->tracking, 1);
    auto ui = take(MBOX_UI);
    EXPECT_EQ(ui, (std::vector<std::pair<int, int>>{{MSG_LDWS_ENABLE_STATE, 1}})) << "the gate opens once";
    EXPECT_TRUE(take(MBOX_AUDIO_PLAY).empty());
}

// Drifting sequences: the side, the tone request and the UI messages.
TEST_F(Lane, DriftAcrossALineWarnsOnThatSide)
{
    // At 60 px/s over 60 pictures in 2 seconds the lines move 2 pixels per picture, 120 in all.
    // The last case shows that the gate needs more than 50: passes still run and find the
    // departure, but no message goes out.
    struct {
        const char* what;
        double drift;  // px/s at the bottom: lines moving right mean the car goes left
        Settings s;
        int side;
        std::vector<std::pair<int, int>> ui;
        size_t tones;
    } cases[] = {
        {"car drifts left", 60, {}, 1, {{MSG_LDWS_ENABLE_STATE, 1}, {MSG_LDWS_WARNING, 1}}, 1},
        {"car drifts right", -60, {}, 2, {{MSG_LDWS_ENABLE_STATE, 1}, {MSG_LDWS_WARNING, 2}}, 1},
        {"no GPS fix: state only", 60, [] { Settings s; s.fix = 0; return s; }(), 1, {{MSG_LDWS_ENABLE_STATE, 1}}, 0},
        {"speed on the gate: closed", 60, [] { Settings s; s.speed = 50; return s; }(), 1, {}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.s);
        RoadScene scene;
        scene.drift_px_s = c.drift;
        scene.seconds = 2;
        auto frames = road_frames(scene);
        ASSERT_EQ(frames.size(), 60u);
        int departed_at = -1;
        for (size_t i = 0; i < frames.size(); i++) {
            lanefind_process_frame(frames[i].data(), LANE_RHO, LANE_THETA);
            // A reset leaves the detector departed until it has settled, so the first eleven
            // pictures, 0 to 10, are not taken as the departure being looked for.
            if (i > 10 && departed_at < 0 && lanefind_departed()) departed_at = (int)i;
        }
        ASSERT_GT(departed_at, 10) << "the departure is found";
        EXPECT_EQ(lanefind_side(), c.side);
        EXPECT_EQ(int{GetSystemConfig()->ldwsDepartureState}, 1);
        EXPECT_EQ(lanefind_state()->departed, 1);
        // The exact list also proves that the warning is sent once per departure, not on each pass
        // that still sees the car across the line.
        EXPECT_EQ(take(MBOX_UI), c.ui);
        auto tones = take(MBOX_AUDIO_PLAY);
        ASSERT_EQ(tones.size(), c.tones);
        if (c.tones) {
            EXPECT_EQ(tones[0].first, MSG_AUDIO_PLAY_TONE1);
            EXPECT_EQ(int{GetSystemConfig()->ldwsWarningSide}, c.side);
        }
    }
}

TEST_F(Lane, BelowFortyKmhNoPassRunsUnlessCalibrating)
{
    Settings s;
    // Just under the limit of 40. The pass must return 0 and leave the state as the reset made it,
    // with no lines and no status.
    s.speed = 39.9;
    start(s);
    auto frames = road_frames(RoadScene{});
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(lanefind_process_frame(frames[0].data(), LANE_RHO, LANE_THETA), 0);
    EXPECT_EQ(lanefind_state()->lines, 0);
    EXPECT_EQ(lanefind_state()->status, 0);
}

// Calibration: 176 at once, 240 on the pass after six passes with both
// lines, the calibrated lines moved 30 inwards, each step published; back
// to 0 when it is switched off. Runs at any speed and without the warning.
TEST_F(Lane, CalibrationRunsThroughItsStatesAndPublishesThem)
{
    Settings s;
    s.speed = 0;
    s.enable = 0;
    s.calibration = 1;
    s.lt = 100;  // reset to 180/300 by the calibration start
    start(s);
    lane_state seg;
    // The fill pattern differs from every value expected below, so a field that the detector fails
    // to publish shows up instead of matching by chance.
    memset(&seg, 0xAA, sizeof seg);
    // The module keeps writing to this segment on later passes, so it has to outlive all the calls
    // below.
    lanefind_set_segment(&seg);
    auto frames = road_frames(RoadScene{});
    ASSERT_GE(frames.size(), 10u);
    EXPECT_EQ(lanefind_process_frame(frames[0].data(), LANE_RHO, LANE_THETA), 1);
    EXPECT_EQ(seg.calibration, LANE_CALIB_RUNNING);
    EXPECT_EQ(seg.lt, 180);
    EXPECT_EQ(seg.rt, 300);
    EXPECT_EQ(int{GetSystemConfig()->ldwsDone}, 0) << "the reset request is consumed";
    // Pictures 1 to 6 must each give both lines while calibration is still running; picture 7 is
    // the one that completes it.
    for (int i = 1; i <= 6; i++) {
        lanefind_process_frame(frames[i].data(), LANE_RHO, LANE_THETA);
        ASSERT_EQ(lanefind_state()->status, LANE_STATUS_BOTH);
        EXPECT_EQ(seg.calibration, LANE_CALIB_RUNNING) << "pass " << i;
    }
    lanefind_process_frame(frames[7].data(), LANE_RHO, LANE_THETA);
    EXPECT_EQ(seg.calibration, LANE_CALIB_DONE);
    // Inwards means to the right for the left line and to the left for the right one: lines at 158
    // and 322 would give 188 and 292. Both are compared with the lines published by the same pass.
    EXPECT_EQ(seg.calib_left.bottom.x, seg.left.bottom.x + 30);
    EXPECT_EQ(seg.calib_right.bottom.x, seg.right.bottom.x - 30);
    EXPECT_TRUE(take(MBOX_UI).empty()) << "no warning while calibrating";
    // Changed directly in the configuration, without start(), because the running detector has to
    // notice the switch on its next pass.
    GetSystemConfig()->ldwsCalibration = 0;
    lanefind_process_frame(frames[8].data(), LANE_RHO, LANE_THETA);
    EXPECT_EQ(seg.calibration, LANE_CALIB_OFF);
}

// OpenCV on the same frames (a loose check: another edge detector and
// another Hough) puts the lines within a few pixels of ours.
TEST_F(Lane, OpenCvFindsTheSameLines)
{
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
    char tmpl[] = "/tmp/lanefind_cv_XXXXXX";
    // mkstemp is used for the unique name; the descriptor is closed at once because the file is
    // reached by its path from here on.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    RoadScene scene;
    scene.drift_px_s = 30;
    auto frames = road_frames(scene, tmpl);
    ASSERT_FALSE(frames.empty());
    std::string cmd = std::string("/usr/bin/python3 ") + CV_CROSSCHECK + " " + tmpl + " " +
                      std::to_string(kBottom) + " " + std::to_string(kTop);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<int> diffs;
    for (auto& f : frames) {
        int cl = -1, cr = -1;
        // The script prints one pair of left and right x per picture, in order, so one pair must
        // be read for every picture, even one that is skipped below; otherwise the two detectors
        // would be compared on different pictures.
        ASSERT_EQ(fscanf(p, "%d %d", &cl, &cr), 2) << "OpenCV output";
        lanefind_process_frame(f.data(), LANE_RHO, LANE_THETA);
        const lane_state* s = lanefind_state();
        // A negative x means no line on that side. Only pictures where both detectors have both
        // lines are compared.
        if (s->status != LANE_STATUS_BOTH || cl < 0 || cr < 0) continue;
        diffs.push_back(std::abs(s->left.bottom.x - cl));
        diffs.push_back(std::abs(s->right.bottom.x - cr));
    }
    EXPECT_EQ(pclose(p), 0);
    unlink(tmpl);
    // Keeps the skipping honest: 30 pictures give at most 60 distances, so at least 25 of them
    // must have been compared.
    ASSERT_GE(diffs.size(), 50u);
    std::sort(diffs.begin(), diffs.end());
    EXPECT_LE(diffs[diffs.size() / 2], 6) << "median distance";
    EXPECT_LE(diffs.back(), 20) << "largest distance";
}

// ------------------------------------------------------------------ stages

// A flat picture with one step edge along the line through (x0, y0) and
// (x1, y1): bright on its right-hand side.
std::vector<uint8_t> step_edge(int x0, int y0, int x1, int y1)
{
    std::vector<uint8_t> img(LANE_IMAGE_SIZE, 60);
    // The sign of the cross product tells the two sides apart. For (0, 400) to (400, 0) the
    // condition reduces to x + y < 400, so pixels above and to the left become 200, while the
    // rest, those on the line included, stay 60.
    for (int y = 0; y < LANE_IMAGE_H; y++)
        for (int x = 0; x < LANE_IMAGE_W; x++)
            if ((x1 - x0) * (y - y0) - (y1 - y0) * (x - x0) < 0) img[y * LANE_IMAGE_W + x] = 200;
    return img;
}

// Counts non-zero edge pixels in columns xa up to but not including xb, over the region's rows
// with both ends included.
int edges_in(int xa, int xb)
{
    const uint8_t* e = lanefind_edge_image();
    int n = 0;
    for (int y = kTop; y <= kBottom; y++)
        for (int x = xa; x < xb; x++) n += e[y * LANE_IMAGE_W + x] != 0;
    return n;
}

// Both edges cross column 240 at row 160, so each has a short piece on the wrong side: the first
// runs from x 250 at row 150 to x 140 at row 260. A zero count therefore proves removal, not
// absence.
TEST_F(Lane, DiagonalEdgesSurviveOnlyOnTheirSideOfMid)
{
    int mid = lanefind_state()->mid;
    ASSERT_EQ(mid, 240);
    struct {
        const char* what;
        int x0, y0, x1, y1;
        bool left_kept;
    } cases[] = {
        {"rising to the right (a left line)", 0, 400, 400, 0, true},
        {"rising to the left (a right line)", 480, 400, 80, 0, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto img = step_edge(c.x0, c.y0, c.x1, c.y1);
        // The stages are called directly, in the order they depend on each other through the
        // module's buffers, so neither the speed limit nor the line search plays a part.
        lanefind_copy_frame(img.data());
        lanefind_smooth();
        lanefind_edge_detect(30, 50);
        // Columns 238 to 242 are left out of both counts, since smoothing and edge detection blur
        // which side a pixel at the middle belongs to.
        int left = edges_in(0, mid - 2), right = edges_in(mid + 3, LANE_IMAGE_W);
        if (c.left_kept) {
            EXPECT_GT(left, 30);
            EXPECT_EQ(right, 0);
        } else {
            EXPECT_EQ(left, 0);
            EXPECT_GT(right, 30);
        }
        // The edge image is shared, so edges of this case would otherwise be counted in the next.
        lanefind_clear_buffers();
    }
}

TEST_F(Lane, LoneEdgePixelIsRemovedAndPairsStay)
{
    // This is the module's own writable buffer, so pixels can be planted without running the
    // earlier stages.
    uint8_t* e = lanefind_edge_image();
    const int y = 200, W = LANE_IMAGE_W;
    e[y * W + 230] = 250;                      // alone
    // The two pixels touch only at a corner, so they survive only if diagonal neighbours count.
    e[y * W + 250] = e[(y + 1) * W + 251] = 250;  // a diagonal pair
    lanefind_remove_isolated();
    EXPECT_EQ(e[y * W + 230], 0);
    EXPECT_EQ(e[y * W + 250], 250);
    EXPECT_EQ(e[(y + 1) * W + 251], 250);
    memset(e, 0, LANE_IMAGE_SIZE);
}

// Settings the command loop accepts but the picture cannot hold: the
// region is clamped so every window stays inside, and a whole pass on a
// noisy frame touches nothing outside its buffers (the sanitizer build).
TEST_F(Lane, RegionIsClampedInsideThePicture)
{
    struct {
        const char* what;
        int top, bottom, lt, rt;
    } cases[] = {
        {"whole picture", 0, 272, 0, 480},
        {"top below bottom", 200, 100, 180, 300},
        {"one row", 271, 271, 180, 300},
        {"bounds crossed", 150, 260, 470, 10},
        {"far outside", -50, 900, -400, 2000},
    };
    RoadScene noisy;
    noisy.noise = 60;
    noisy.seconds = 0.1;
    auto frames = road_frames(noisy);
    ASSERT_FALSE(frames.empty());
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settings s;
        s.top = c.top;
        s.bottom = c.bottom;
        s.lt = c.lt;
        s.rt = c.rt;
        start(s);
        // The clamped region is already in place after start(), before any picture is processed.
        const lane_state* st = lanefind_state();
        EXPECT_GE(st->top_row, 1);
        EXPECT_LT(st->top_row, st->bottom_row);
        EXPECT_LE(st->bottom_row, 269);
        EXPECT_GE(st->lt, 4);
        EXPECT_LT(st->lt, st->rt);
        EXPECT_LE(st->rt, 475);
        // The region's sides are worked out per row, so valid corner settings alone do not prove
        // that each row stays within the columns.
        for (int y = st->top_row; y <= st->bottom_row; y++) {
            ASSERT_GE(lanefind_region_x0(y), 4) << y;
            ASSERT_LE(lanefind_region_x1(y), 475) << y;
        }
        for (auto& f : frames) lanefind_process_frame(f.data(), LANE_RHO, LANE_THETA);
    }
}

TEST(LanePick, WeightedIndexStaysInRange)
{
    // The last three cases make the divisor, w0 plus the candidates, tiny or negative: -150 + 50 +
    // 100 is 0, -149 leaves 1 and -160 leaves -10. The quotient then lands far outside the list
    // and has to be clamped. An empty list must give 0 without reading its pointer.
    struct {
        const char* what;
        int w0;
        std::vector<int32_t> xs;
        int index;
    } cases[] = {
        {"no candidates", 180, {}, 0},
        {"one", 180, {100}, 0},
        {"weighted mean of the indexes", 180, {50, 100, 150}, 1},
        {"reference far right", 100000, {50, 100}, 0},
        {"sum zero: no division", -150, {50, 100}, 0},
        {"negative index clamped to the first", -149, {50, 100}, 0},
        {"index past the end clamped to the last", -160, {50, 100}, 1},
    };
    for (auto& c : cases) EXPECT_EQ(lane_pick_index(c.w0, c.xs.data(), (int)c.xs.size()), c.index) << c.what;
}

TEST(LaneHistory, MeanSkipsZerosAndDropsALoneFarExtreme)
{
    // In the second case 90 and 130 drop out and (100 + 120 + 110) / 3 is 110. In the descending
    // ones only the minimum drops out: 620 / 4 is 155 and 580 / 4 is 145. With just two values,
    // leaving out both extremes leaves nothing, hence 0.
    struct {
        const char* what;
        std::vector<int32_t> xs;  // five bottom x
        int mean;
        int cleared;              // slot cleared, -1 none
    } cases[] = {
        {"empty", {0, 0, 0, 0, 0}, 0, -1},
        {"min and max left out", {100, 120, 110, 130, 90}, 110, -1},
        {"descending: the lone minimum far off", {200, 150, 140, 130, 60}, 155, 4},
        {"descending: the minimum near", {160, 150, 140, 130, 126}, 145, -1},
        {"zeros skipped", {0, 100, 0, 120, 0}, 0, -1},
    };
    for (auto& c : cases) {
        lane_history h{};
        for (int i = 0; i < 5; i++) {
            h.bottom[i].x = c.xs[i];
            // An empty slot has x 0 at both ends, so the top follows the bottom here.
            h.top[i].x = c.xs[i] ? 200 : 0;
        }
        EXPECT_EQ(lane_history_average(&h, 1), c.mean) << c.what;
        for (int i = 0; i < 5; i++) {
            // Averaging may change the history. Only a slot that held a value and now reads 0
            // counts as cleared; one that was empty from the start does not.
            bool cleared = h.bottom[i].x == 0 && c.xs[i] != 0;
            EXPECT_EQ(cleared, i == c.cleared) << c.what << " slot " << i;
            if (cleared) EXPECT_EQ(h.top[i].x, 0) << c.what;
        }
    }
}

}  // namespace
