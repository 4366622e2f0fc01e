// Synthetic road sequences from ffmpeg's lavfi sources: perspective lane
// lines towards a vanishing point, the right one dashed, sensor noise,
// and a lateral drift that moves both lines sideways at the bottom.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct RoadScene {
    double left_bottom = 100;   // x of the lines at row 271
    double right_bottom = 380;
    double drift_px_s = 0;      // sideways speed of both lines at row 271
    double seconds = 1;
    int noise = 10;
    int fps = 30;
};

constexpr int kVanishX = 240, kVanishY = 120;

// x of a line through the vanishing point and (bottom, 271), at row y.
inline double road_line_x(double bottom, double y)
{
    return kVanishX + (bottom - kVanishX) * (y - kVanishY) / (271.0 - kVanishY);
}

inline std::string road_expr(const RoadScene& s)
{
    char line[2][200];
    for (int i = 0; i < 2; i++)
        snprintf(line[i], sizeof line[i], "lt(abs(X-(%d+(%g+%g*T-%d)*(Y-%d)/151)),1+3*(Y-%d)/151)", kVanishX,
                 i ? s.right_bottom : s.left_bottom, s.drift_px_s, kVanishX, kVanishY, kVanishY);
    return "60+160*(gt(Y," + std::to_string(kVanishY) + ")*(" + line[0] + "+" + line[1] +
           "*lt(mod(2000/(Y-119)+20*T,4),2.5)))";
}

// Frames of 480x272 grey bytes, one vector per frame; empty when ffmpeg fails.
inline std::vector<std::vector<uint8_t>> road_frames(const RoadScene& s, const std::string& save_to = "")
{
    char cmd[2048];
    snprintf(cmd, sizeof cmd,
             "ffmpeg -v error -f lavfi -i \"color=c=black:s=480x272:r=%d:d=%g,format=gray,geq=lum='%s',"
             "noise=alls=%d:allf=t\" -f rawvideo -pix_fmt gray -",
             s.fps, s.seconds, road_expr(s).c_str(), s.noise);
    // ffmpeg is the slow part: each sequence is made once per run.
    static std::map<std::string, std::vector<std::vector<uint8_t>>> cache;
    auto hit = cache.find(cmd);
    if (hit != cache.end() && save_to.empty()) return hit->second;
    std::vector<std::vector<uint8_t>> frames;
    FILE* p = popen(cmd, "r");
    if (!p) return frames;
    std::vector<uint8_t> f(480 * 272);
    FILE* out = save_to.empty() ? nullptr : fopen(save_to.c_str(), "wb");
    while (fread(f.data(), 1, f.size(), p) == f.size()) {
        frames.push_back(f);
        if (out) fwrite(f.data(), 1, f.size(), out);
    }
    if (out) fclose(out);
    if (pclose(p) != 0) frames.clear();
    if (!frames.empty()) cache[cmd] = frames;
    return frames;
}
