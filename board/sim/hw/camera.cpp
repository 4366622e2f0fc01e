// Synthetic camera pictures: a road seen from the windscreen with a
// horizon, dashed lane markings that move towards the viewer, an object
// passing in the next lane, and the frame number and time of day printed
// in the top left corner. Planar YUV 4:2:0 (I420).
#include "camera.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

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
    size_t ysz = (size_t)w_ * h_;
    memcpy(out, bg_.data(), bg_.size());
    uint8_t* y = out;
    int cx = w_ / 2;
    // Travelled distance moves the dashes towards the viewer.
    double travel = frame * (fps > 0 ? 30.0 / fps : 1.0) * 0.15 + seed_;
    for (int r = horizon_ + 1; r < h_; r++) {
        double t = (double)(r - horizon_) / (h_ - horizon_);
        double depth = 1.0 / t;  // distance along the road
        bool dash = std::fmod(depth + travel, 4.0) < 2.0;
        int half = (int)(t * w_ * 0.55);
        int lw = std::max(1, (int)(t * w_ * 0.012));
        uint8_t* row = y + (size_t)r * w_;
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
    int ox = cx + (int)(t * w_ * 0.55 * 0.66) - ow / 2;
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
