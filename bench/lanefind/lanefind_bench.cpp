// Lane detection per 480x272 frame against OpenCV's Canny + HoughLinesP on
// the same frames in the same run (single thread each), and the overlay's
// cost: both lines rendered with FreeType once a second, amortised per
// recorded frame.
//
//   lanefind_bench [seconds of road] [font path]
#include "board.h"
#include "encoder/encoder_overlay.h"
#include "lanefind/lanefind.h"
#include "road_frames.h"
#include "core/config.h"

#ifdef HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Times the lane pass over generated road frames, three rounds, and in builds with HAVE_OPENCV
// runs OpenCV's chain on each frame right after it. Every call adds its microseconds to a Stats,
// which prints mean, median and p99 at the end. The configuration is filled in before the lane
// module is reset and prepared, and only then does the timed loop start. The second half points
// the board root at a temporary directory holding a font link, then times 300 renderings of the
// two overlay lines. These two rows bound the region for both detectors.
constexpr int kTop = 150, kBottom = 260;

double us_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

struct Stats {
    std::vector<double> us;
    // Sorts the samples in place, so their time order is lost; mean() gives the same figure before
    // or after, apart from rounding.
    void print(const char* what) {
        std::sort(us.begin(), us.end());
        double sum = 0;
        for (double v : us) sum += v;
        // Needs at least one sample. With 300 sorted samples the median is element 150 and p99 is
        // element 300 * 99 / 100 = 297.
        printf("%-34s mean %8.1f us  median %8.1f us  p99 %8.1f us  (%zu)\n", what, sum / us.size(),
               us[us.size() / 2], us[us.size() * 99 / 100], us.size());
    }
    double mean() const {
        double s = 0;
        for (double v : us) s += v;
        return s / us.size();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 10;
    const char* font = argc > 2 ? argv[2] : "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    RoadScene scene;
    scene.seconds = seconds;
    scene.drift_px_s = 20;
    auto frames = road_frames(scene);
    // Without frames the sample lists would stay empty and the averages below would divide by
    // zero.
    if (frames.empty()) {
        fprintf(stderr, "ffmpeg made no frames\n");
        return 1;
    }
    SystemConfig* c = GetSystemConfig();
    c->TopHLineYPoint = kTop;
    c->BottomHLineYPoint = kBottom;
    c->lTireXPoint = 180;
    c->rTireXPoint = 300;
    c->lTireXOffset = c->rTireXOffset = 5;
    c->ldwsEnable = 1;
    c->gpsSpeed = 80;
    c->gpsFix = 1;
    lanefind_reset_module();
    // Takes the same rho and theta as each lanefind_process_frame call below, and runs before the
    // clock starts.
    lanefind_prepare(LANE_RHO, LANE_THETA);
    ZELT_ResetAxis(0);

#ifdef HAVE_OPENCV
    cv::setNumThreads(1);
#endif
    // The variable cv does not hide the OpenCV namespace: a name before :: is looked up only among
    // namespaces and types, so cv::Mat still resolves.
    Stats ours, cv;
    int ours_lines = 0, cv_lines = 0;
    for (int round = 0; round < 3; round++) {
        for (auto& f : frames) {
            auto t0 = Clock::now();
            lanefind_process_frame(f.data(), LANE_RHO, LANE_THETA);
            ours.us.push_back(us_since(t0));
            // Read after the sample is stored, so the lookup is not timed.
            ours_lines += lanefind_state()->lines;
#ifdef HAVE_OPENCV
            // Wraps the frame's own bytes without copying them, before the clock is restarted.
            cv::Mat img(LANE_IMAGE_H, LANE_IMAGE_W, CV_8UC1, f.data());
            t0 = Clock::now();
            // rowRange leaves out its end row, so the + 1 brings in row 260: rows 150..260 are 111
            // rows.
            cv::Mat roi = img.rowRange(kTop, kBottom + 1), blur, edges;
            cv::GaussianBlur(roi, blur, cv::Size(3, 3), 0);
            cv::Canny(blur, edges, 30, 50);
            std::vector<cv::Vec4i> segs;
            // The angle step is five times the lane pass's, with at least 10 votes, a minimum
            // length of 5 and a gap of up to 1 pixel, so the two segment counts are not like for
            // like.
            cv::HoughLinesP(edges, segs, LANE_RHO, LANE_THETA * 5, 10, 5, 1);
            cv.us.push_back(us_since(t0));
            cv_lines += (int)segs.size();
#endif
        }
    }
    printf("%zu frames of 480x272, region rows %d..%d, 3 rounds\n", frames.size(), kTop, kBottom);
    ours.print("lane pass (ours)");
    printf("  segments accepted per frame: %.1f\n", (double)ours_lines / ours.us.size());
#ifdef HAVE_OPENCV
    cv.print("OpenCV blur+Canny+HoughLinesP");
    printf("  segments per frame: %.1f\n", (double)cv_lines / cv.us.size());
    printf("ours / OpenCV: %.2f\n", ours.mean() / cv.mean());
#else
    printf("OpenCV not found at build time: no comparison\n");
#endif

    // Overlay: the lines as the thread renders them each second.
    char root[] = "/tmp/lanefind_bench_XXXXXX";
    // mkdtemp writes the final name into root, which the commands below then use.
    if (!mkdtemp(root)) return 1;
    std::string cmd = std::string("mkdir -p ") + root + "/usr/share/font && ln -s " + font + " " + root +
                      "/usr/share/font/DejaVuSans.ttf";
    if (system(cmd.c_str()) != 0) return 1;
    board_set_root(root);
    if (!overlay_font_open(OVERLAY_FONT)) return 1;
    // One pair of buffers serves both lines, sized for the banner at 3/2 bytes per pixel: a full
    // plane and two quarter planes.
    std::vector<uint8_t> draw(OVERLAY_BANNER_W * OVERLAY_H * 3 / 2), show(draw.size());
    Stats time_line, banner;
    struct tm tm {};
    for (int i = 0; i < 300; i++) {
        // tm_year counts from 1900 and tm_mon from 0, so this is 26 December 2026. Only the clock
        // changes: i = 61 gives 13:01:01.
        tm.tm_year = 126, tm.tm_mon = 11, tm.tm_mday = 26, tm.tm_hour = i % 24, tm.tm_min = i % 60, tm.tm_sec = i % 60;
        auto t0 = Clock::now();
        char text[OVERLAY_TIME_TEXT];
        overlay_format_time(text, sizeof text, &tm, c);
        // The buffer still holds the banner of the previous pass; clearing it is part of the timed
        // cost.
        memset(draw.data(), 0, OVERLAY_TIME_W * OVERLAY_H);
        overlay_draw_text(draw.data(), OVERLAY_TIME_W, OVERLAY_H, text, 0);
        overlay_copy_block(show.data(), OVERLAY_TIME_W, OVERLAY_H, draw.data(), OVERLAY_TIME_W, OVERLAY_H, 0, 0,
                           OVERLAY_TIME_W, OVERLAY_H, 0, 0);
        time_line.us.push_back(us_since(t0));
        t0 = Clock::now();
        char b[OVERLAY_BANNER_TEXT];
        overlay_format_banner(b, sizeof b, "[V:1.0.3] 12.4V");
        memset(draw.data(), 0, OVERLAY_BANNER_W * OVERLAY_H);
        overlay_draw_text(draw.data(), OVERLAY_BANNER_W, OVERLAY_H, b, 1);
        overlay_copy_block(show.data(), OVERLAY_BANNER_W, OVERLAY_H, draw.data(), OVERLAY_BANNER_W, OVERLAY_H, 0, 0,
                           OVERLAY_BANNER_W, OVERLAY_H, 0, 0);
        banner.us.push_back(us_since(t0));
    }
    overlay_font_close();
    time_line.print("overlay time line (per second)");
    banner.print("overlay banner (per second)");
    // Each line is drawn once a second, so its cost is spread over 30 frames: 200 us and 100 us
    // would give 10 us per frame.
    printf("overlay per recorded frame at 30 fps: %.1f us\n", (time_line.mean() + banner.mean()) / 30);
    cmd = std::string("rm -rf ") + root;
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
