// The G-sensor: the sensor driver's nodes under
// /sys/devices/virtual/input/input0/. The value node holds x, y, z as
// little-endian signed 16-bit raw counts (6 bytes), rewritten whole every
// tick with gravity, road noise that grows with the speed, and scripted
// shocks.
#include "car.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

// Plays an acceleration sensor through plain files. start creates the folder and its nodes, tick
// computes a new sample from smoothed noise, gravity and a running shock, and command arms such a
// shock. Every write goes through write_node, which needs the dir_ that start builds, so start
// must come first. The shock is shared state: command fills it in with an end time, and tick adds
// it to the sample and clears it once that time has come.
constexpr const char* kDir = "/sys/devices/virtual/input/input0";
constexpr int kGravity = 256;  // counts per g at range setting 0

// One shock at a time: axis is 0 to 2 for x, y, z and -1 while none is running; until_ms is the
// first millisecond at which it no longer counts.
struct Shock {
    int axis = -1;
    int counts = 0;
    int64_t until_ms = 0;
};

class Gsensor : public CarDevice {
public:
    const char* name() const override { return "gsensor"; }

    bool start(CarContext& ctx) override
    {
        ctx_ = &ctx;
        dir_ = ctx.root + kDir;
        std::string cmd = "mkdir -p '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) return false;
        const char* nodes[][2] = {{"name", "bma150\n"}, {"enable", "0"}, {"bandwidth", "0"},
                                  {"delay", "0"},       {"range", "0"},  {"gather", "0"}};
        for (auto& n : nodes)
            if (!write_node(n[0], n[1], strlen(n[1]))) return false;
        // A first sample at rest, so the value node exists before the first tick.
        return write_value(0, 0, kGravity);
    }

    void tick(int64_t now_ms) override
    {
        // Calls less than 5 ms after the last sample are skipped, so a faster caller speeds up
        // neither the samples nor the smoothing below.
        if (now_ms - last_ms_ < 5) return;
        last_ms_ = now_ms;
        // Road noise: a few counts at rest, more with speed.
        double speed = ctx_->state ? ctx_->state->speed_kmh_x10.load() / 10.0 : 0;
        // Standing still gives noise within 1 count either way; at 100 km/h amp is 1 + 100 / 25 =
        // 5 counts.
        double amp = 1.0 + speed / 25.0;
        std::uniform_real_distribution<double> d(-amp, amp);
        // A low-pass filter: 70 % of the old value stays, so the noise wanders instead of jumping.
        // The weights add up to 1, so with a steady amp it stays within amp.
        for (double& n : noise_) n = 0.7 * n + 0.3 * d(rng_);
        int v[3] = {(int)lround(noise_[0]), (int)lround(noise_[1]), kGravity + (int)lround(noise_[2])};
        if (shock_.axis >= 0) {
            if (now_ms < shock_.until_ms)
                v[shock_.axis] += shock_.counts;
            else
                shock_.axis = -1;
        }
        write_value(v[0], v[1], v[2]);
    }

    bool command(const std::vector<std::string>& a, std::string& reply, bool& ok) override
    {
        if (a[0] != "shock") return false;
        static const char* axes = "xyz";
        int axis = a.size() == 4 && a[1].size() == 1 && strchr(axes, a[1][0]) ? (int)(strchr(axes, a[1][0]) - axes) : -1;
        char* end1 = nullptr;
        char* end2 = nullptr;
        long counts = a.size() == 4 ? strtol(a[2].c_str(), &end1, 10) : 0;
        long ms = a.size() == 4 ? strtol(a[3].c_str(), &end2, 10) : 0;
        // With the wrong number of words both end pointers stay null and lead here. An empty
        // number parses as 0, which the ranges refuse.
        if (axis < 0 || !end1 || *end1 || !end2 || *end2 || counts < -32000 || counts > 32000 || counts == 0 ||
            ms < 1 || ms > 60000) {
            ok = false;
            reply = "usage: shock x|y|z COUNTS MS (COUNTS -32000..32000, not 0; MS 1..60000)";
            return true;
        }
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        shock_.axis = axis;
        shock_.counts = (int)counts;
        // tick compares this with its now_ms, so its caller has to count milliseconds on the same
        // monotonic clock. A new shock replaces one still running.
        shock_.until_ms = (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000 + ms;
        std::string line = "shock " + a[1] + " " + std::to_string(counts) + " counts " + std::to_string(ms) + " ms";
        ctx_->journal(name(), line);
        reply = line;
        return true;
    }

    void help(std::vector<std::string>& lines) const override
    {
        lines.push_back("shock x|y|z COUNTS MS        a shock on one axis: COUNTS raw counts for MS ms");
    }

private:
    bool write_node(const char* node, const void* data, size_t len)
    {
        // Written whole and renamed, so a reader never sees half a value.
        std::string path = dir_ + "/" + node, tmp = dir_ + "/." + node;
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        // A short write counts as a failure and skips the rename, so the node keeps its previous
        // value.
        bool ok = write(fd, data, len) == (ssize_t)len;
        close(fd);
        return ok && rename(tmp.c_str(), path.c_str()) == 0;
    }

    bool write_value(int x, int y, int z)
    {
        auto clamp = [](int v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; };
        int v[3] = {clamp(x), clamp(y), clamp(z)};
        uint8_t b[6];
        for (int i = 0; i < 3; i++) {
            // Low byte first: 256 becomes 00 01 and -2 becomes FE FF. The clamp before this keeps
            // a large sum from wrapping round to the other sign.
            b[2 * i] = (uint8_t)(v[i] & 0xFF);
            b[2 * i + 1] = (uint8_t)((v[i] >> 8) & 0xFF);
        }
        return write_node("value", b, sizeof b);
    }

    CarContext* ctx_ = nullptr;
    std::string dir_;
    int64_t last_ms_ = 0;
    double noise_[3] = {0, 0, 0};
    // The fixed seed gives the same noise sequence in each run.
    std::mt19937 rng_{14};
    Shock shock_;
};

CarDeviceRegistration reg([] { return std::unique_ptr<CarDevice>(new Gsensor()); });

}  // namespace
