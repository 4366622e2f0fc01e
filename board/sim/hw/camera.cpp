// Synthetic camera pictures: a road seen from the windscreen with a
// horizon, dashed lane markings that move towards the viewer, an object
// passing in the next lane, and the frame number and time of day printed
// in the top left corner. Planar YUV 4:2:0 (I420). The car's sideways
// offset in its lane (the car process's shared state) moves the road
// under the camera, as a drift across the lane would.
#include "camera.h"

#include "../car/car.h"
#include "board.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Lane width on the road and in the picture: the car's lane lies between
// the dashed lines, two thirds of the road's half width apart.
constexpr double kLaneMm = 3500.0;
constexpr double kLaneOfHalf = 2.0 / 3.0;

// The car's shared state under the board root, looked up again every
// second while the car is not there yet.
const CarState* car_state()
{
    static std::mutex m;
    static const CarState* state = nullptr;
    static std::chrono::steady_clock::time_point next{};
    std::lock_guard<std::mutex> l(m);
    if (state) return state;
    auto now = std::chrono::steady_clock::now();
    if (now < next || !board_root_valid()) return nullptr;
    next = now + std::chrono::seconds(1);
    std::string path = board_path("/var/run/car.state");
    int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    void* p = MAP_FAILED;
    if (fstat(fd, &st) == 0 && (size_t)st.st_size >= sizeof(CarState))
        p = mmap(nullptr, sizeof(CarState), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return nullptr;
    auto* s = static_cast<const CarState*>(p);
    if (__atomic_load_n(&s->magic, __ATOMIC_ACQUIRE) != CAR_STATE_MAGIC || s->version != CAR_STATE_VERSION) {
        munmap(p, sizeof(CarState));
        return nullptr;
    }
    state = s;
    return state;
}

int car_lateral_mm()
{
    const CarState* s = car_state();
    return s ? s->lateral_mm.load(std::memory_order_relaxed) : 0;
}

// 3x5 digit glyphs, one row per 3 bits.
const uint8_t kDigits[11][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7},
    {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}, {0, 2, 0, 2, 0},  // ':'
};

void fill_rect(uint8_t* plane, int stride, int h_max, int w_max, int x, int y, int w, int h, uint8_t v)
{
    int x0 = std::max(0, x), y0 = std::max(0, y);
    int x1 = std::min(w_max, x + w), y1 = std::min(h_max, y + h);
    for (int yy = y0; yy < y1; yy++) memset(plane + (size_t)yy * stride + x0, v, (size_t)std::max(0, x1 - x0));
}

}  // namespace

SimCamera::SimCamera(int width, int height, int seed) : w_(width), h_(height), seed_(seed)
{
    size_t ysz = (size_t)w_ * h_;
    bg_.resize(ysz + 2 * (ysz / 4));
    horizon_ = h_ * 2 / 5;
    uint8_t* y = bg_.data();
    uint8_t* u = y + ysz;
    uint8_t* v = u + ysz / 4;
    for (int r = 0; r < h_; r++) {
        uint8_t* row = y + (size_t)r * w_;
        if (r < horizon_) {
            memset(row, 150 + 60 * r / horizon_, w_);  // sky, brighter towards the horizon
            continue;
        }
        double t = (double)(r - horizon_) / (h_ - horizon_);
        int half = (int)(t * w_ * 0.55) + 2;
        int cx = w_ / 2;
        for (int c = 0; c < w_; c++) row[c] = (std::abs(c - cx) < half) ? 90 : 70;  // road, verge
    }
    for (int r = 0; r < h_ / 2; r++) {
        bool sky = r * 2 < horizon_;
        memset(u + (size_t)r * (w_ / 2), sky ? 150 : 120, w_ / 2);
        memset(v + (size_t)r * (w_ / 2), sky ? 110 : 125, w_ / 2);
    }
}

size_t SimCamera::frame_size() const { return bg_.size(); }

void SimCamera::draw_text(uint8_t* y, const char* text, int x, int yy, int scale) const
{
    for (const char* p = text; *p; p++) {
        int g = (*p >= '0' && *p <= '9') ? *p - '0' : (*p == ':' ? 10 : -1);
        if (g >= 0) {
            for (int r = 0; r < 5; r++)
                for (int c = 0; c < 3; c++)
                    if (kDigits[g][r] & (4 >> c))
                        fill_rect(y, w_, h_, w_, x + c * scale, yy + r * scale, scale, scale, 235);
        }
        x += 4 * scale;
    }
}

void SimCamera::render(uint8_t* out, uint64_t frame, double t_sec, int fps) const
{
    render_at(out, frame, t_sec, fps, car_lateral_mm());
}

void SimCamera::render_at(uint8_t* out, uint64_t frame, double t_sec, int fps, int lateral_mm) const
{
    size_t ysz = (size_t)w_ * h_;
    memcpy(out, bg_.data(), bg_.size());
    uint8_t* y = out;
    const int cx0 = w_ / 2;
    // The car right of its lane centre sees the road move left, the more
    // the nearer the row.
    auto centre = [&](double t) {
        return cx0 - (int)std::lround(lateral_mm * (t * w_ * 0.55 * kLaneOfHalf) / kLaneMm);
    };
    if (lateral_mm != 0) {
        for (int r = horizon_; r < h_; r++) {
            double t = (double)(r - horizon_) / (h_ - horizon_);
            int half = (int)(t * w_ * 0.55) + 2, c = centre(t);
            uint8_t* row = y + (size_t)r * w_;
            memset(row, 70, (size_t)w_);
            int a = std::max(0, c - half + 1), b = std::min(w_, c + half);
            if (b > a) memset(row + a, 90, (size_t)(b - a));
        }
    }
    int cx = cx0;
    // Travelled distance moves the dashes towards the viewer.
    double travel = frame * (fps > 0 ? 30.0 / fps : 1.0) * 0.15 + seed_;
    for (int r = horizon_ + 1; r < h_; r++) {
        double t = (double)(r - horizon_) / (h_ - horizon_);
        double depth = 1.0 / t;  // distance along the road
        bool dash = std::fmod(depth + travel, 4.0) < 2.0;
        int half = (int)(t * w_ * 0.55);
        int lw = std::max(1, (int)(t * w_ * 0.012));
        uint8_t* row = y + (size_t)r * w_;
        cx = centre(t);
        auto mark = [&](int pos) {
            int a = std::max(0, pos - lw / 2), b = std::min(w_, pos + lw / 2 + 1);
            if (b > a) memset(row + a, 220, (size_t)(b - a));
        };
        mark(cx - half + lw);  // solid edge lines
        mark(cx + half - lw);
        if (dash) {
            mark(cx - half / 3);
            mark(cx + half / 3);
        }
    }
    // An object overtaking in the right lane: it recedes towards the horizon.
    double phase = std::fmod(frame / (double)std::max(1, fps) / 6.0 + seed_ * 0.1, 1.0);
    double t = 1.0 - phase * 0.9;
    int oy = horizon_ + (int)(t * (h_ - horizon_)) - 1;
    int ow = (int)(t * w_ * 0.18) + 4;
    int oh = ow * 3 / 4;
    int ox = centre(t) + (int)(t * w_ * 0.55 * 0.66) - ow / 2;
    fill_rect(y, w_, h_, w_, ox, oy - oh, ow, oh, 40);
    fill_rect(y, w_, h_, w_, ox + ow / 8, oy - oh + oh / 6, ow * 3 / 4, oh / 4, 120);  // rear window
    // Frame counter and time of day.
    char text[40];
    long s = (long)t_sec;
    snprintf(text, sizeof text, "%08llu %02ld:%02ld:%02ld", (unsigned long long)frame, (s / 3600) % 24, (s / 60) % 60,
             s % 60);
    draw_text(y, text, 16, 16, std::max(2, h_ / 180));
    (void)ysz;
}
