// Helpers of the tests that judge real files: running a program, reading
// a file, real H.264 access units made by libx264, and the FSH times of a
// recording extracted by ffmpeg.
#pragma once

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fsh.h"

namespace {

// Runs argv with stdout and stderr to out_path; exit status or -1.
inline int run(const std::vector<std::string>& argv, const std::string& out_path)
{
    pid_t pid = fork();
    if (pid == 0) {
        FILE* f = fopen(out_path.c_str(), "w");
        if (f) {
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
        }
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) < 0) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string slurp(const std::string& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Access units of an Annex B stream made with access unit delimiters; the
// delimiters are dropped so a key frame opens with its SPS.
inline std::vector<std::vector<uint8_t>> split_units(const std::string& s)
{
    std::vector<size_t> aud;
    for (size_t i = 0; i + 4 < s.size(); i++)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1f) == 9) aud.push_back(i);
    std::vector<std::vector<uint8_t>> out;
    for (size_t k = 0; k < aud.size(); k++) {
        size_t b = aud[k] + 6, e = k + 1 < aud.size() ? aud[k + 1] : s.size();
        if (b < e) out.emplace_back(s.begin() + (long)b, s.begin() + (long)e);
    }
    return out;
}

inline std::vector<std::string> list(const std::string& dir)
{
    std::vector<std::string> v;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') v.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(v.begin(), v.end());
    return v;
}

// FSH times (ms) of a file's first data stream, extracted by ffmpeg.
inline std::vector<int64_t> fsh_times(const std::string& file, const std::string& tmp)
{
    std::string out = tmp + "/fsh.bin";
    unlink(out.c_str());
    if (run({"ffmpeg", "-v", "error", "-y", "-i", file, "-map", "0:d:0", "-c", "copy", "-f", "data", out},
            tmp + "/ffmpeg.log") != 0)
        return {};
    std::string b = slurp(out);
    std::vector<int64_t> t;
    for (size_t o = 0; o + FSH_SIZE <= b.size(); o += FSH_SIZE) {
        FSH f;
        memcpy(&f, b.data() + o, sizeof f);
        if (f.start_code != FSH_START_CODE) break;
        t.push_back((int64_t)f.sec * 1000 + f.msec);
    }
    return t;
}

// Ten seconds of test picture at 30 fps, a key frame a second.
// filler: bytes of filler data (NAL type 12, ignored by decoders) added to
// each unit to reach a camera's bit rate.
inline std::vector<std::vector<uint8_t>> make_h264_units(const std::string& dir, const char* size = "320x240",
                                                         size_t filler = 0)
{
    const std::string src = dir + "/src.h264";
    if (run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", std::string("testsrc=size=") + size + ":rate=30", "-t", "10", "-c:v",
             "libx264", "-preset", "ultrafast", "-g", "30", "-keyint_min", "30", "-sc_threshold", "0", "-bf", "0",
             "-x264-params", "aud=1", "-pix_fmt", "yuv420p", "-f", "h264", src},
            dir + "/gen.log") != 0)
        return {};
    auto units = split_units(slurp(src));
    if (filler)
        for (auto& u : units) {
            static const uint8_t head[] = {0, 0, 0, 1, 0x0c};
            u.insert(u.end(), head, head + sizeof head);
            u.insert(u.end(), filler, 0xff);
            u.push_back(0x80);
        }
    return units;
}

}  // namespace
