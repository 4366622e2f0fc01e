// The board's display as its display controller composes it: the video
// layer (what the multiplexer shows, var/run/lcd.png, refreshed by the
// recorder) under the interface's frame buffer (dev/fb0, 480x272 ARGB or
// RGB16), laid over it with the colour key and alpha the recorder set
// (var/run/fb0.blend). Shared by board-sim-screen and the viewer fbview.
#pragma once

#include <cairo.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace screen {

constexpr int kScreenW = 480, kScreenH = 272;
constexpr int kW = kScreenW, kH = kScreenH;

struct Blend {
    int alpha_level = 255;
    bool alpha_on = false;
    bool key_set = false;
    int key[3] = {0, 0, 0};
};

inline Blend read_blend(const std::string& path)
{
    Blend b;
    std::ifstream f(path);
    std::string word;
    while (f >> word) {
        if (word == "alpha_level") f >> b.alpha_level;
        else if (word == "alpha_on") {
            int v = 0;
            f >> v;
            b.alpha_on = v != 0;
        } else if (word == "colorkey") {
            std::string r;
            f >> r;
            if (r == "none") continue;
            b.key_set = true;
            b.key[0] = atoi(r.c_str());
            f >> b.key[1] >> b.key[2];
        }
    }
    b.alpha_level = std::clamp(b.alpha_level, 0, 255);
    return b;
}

// The video layer as 0xRRGGBB pixels, scaled to the screen; black without one.
// The video layer of a board root: the recorder's shared var/run/video0
// (480x272 0x00RRGGBB), else its picture var/run/lcd.png.
inline std::vector<uint32_t> read_video_png(const std::string& png);

inline std::vector<uint32_t> read_video(const std::string& root)
{
    std::ifstream f(root + "/var/run/video0", std::ios::binary);
    std::vector<uint32_t> out((size_t)kW * kH, 0);
    if (f.read(reinterpret_cast<char*>(out.data()), (std::streamsize)(out.size() * 4))) {
        for (auto& p : out) p &= 0xffffff;
        return out;
    }
    return read_video_png(root + "/var/run/lcd.png");
}

inline std::vector<uint32_t> read_video_png(const std::string& png)
{
    std::vector<uint32_t> out((size_t)kW * kH, 0);
    struct stat st;
    if (stat(png.c_str(), &st) != 0) return out;
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(s);
        int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
        int stride = cairo_image_surface_get_stride(s);
        const unsigned char* d = cairo_image_surface_get_data(s);
        if (w > 0 && h > 0 && d)
            for (int y = 0; y < kH; y++)
                for (int x = 0; x < kW; x++) {
                    uint32_t p;
                    memcpy(&p, d + (size_t)(y * h / kH) * stride + (size_t)(x * w / kW) * 4, 4);
                    out[(size_t)y * kW + x] = p & 0xffffff;
                }
    }
    cairo_surface_destroy(s);
    return out;
}

// The interface layer as 0xAARRGGBB (straight alpha); fully clear without one.
inline std::vector<uint32_t> ui_from_bytes(const unsigned char* data, size_t size)
{
    std::vector<uint32_t> out((size_t)kW * kH, 0);
    if (size >= out.size() * 4) {
        memcpy(out.data(), data, out.size() * 4);
    } else if (size >= out.size() * 2) {
        for (size_t i = 0; i < out.size(); i++) {
            uint16_t v;
            memcpy(&v, data + i * 2, 2);
            uint32_t r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
            out[i] = 0xff000000u | (r * 255 / 31) << 16 | (g * 255 / 63) << 8 | (b * 255 / 31);
        }
    }
    return out;
}

inline std::vector<uint32_t> read_ui(const std::string& fb)
{
    std::ifstream f(fb, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string data = ss.str();
    return ui_from_bytes((const unsigned char*)data.data(), data.size());
}

inline uint32_t mix(uint32_t over, uint32_t under, unsigned a)
{
    uint32_t out = 0;
    for (int sh = 0; sh <= 16; sh += 8) {
        unsigned o = (over >> sh) & 255, u = (under >> sh) & 255;
        out |= ((o * a + u * (255 - a) + 127) / 255) << sh;
    }
    return out;
}

// The display's rule: a pixel of the colour key shows the video; any
// other pixel of the interface covers it with its own alpha, scaled by
// the layer's alpha level while blending is on.
inline std::vector<uint32_t> compose(const std::vector<uint32_t>& video, const std::vector<uint32_t>& ui, const Blend& b)
{
    std::vector<uint32_t> out(video.size());
    uint32_t key = (uint32_t)(b.key[0] & 255) << 16 | (uint32_t)(b.key[1] & 255) << 8 | (uint32_t)(b.key[2] & 255);
    for (size_t i = 0; i < out.size(); i++) {
        uint32_t p = ui[i];
        if (b.key_set && (p & 0xffffff) == key) {
            out[i] = video[i];
            continue;
        }
        unsigned a = p >> 24;
        if (b.alpha_on) a = a * (unsigned)b.alpha_level / 255;
        out[i] = mix(p & 0xffffff, video[i], a);
    }
    return out;
}

}  // namespace screen
