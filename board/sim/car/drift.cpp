// The car's sideways motion in its lane: `drift left|right|centre`. A drift
// moves the car across the lane at a steady sideways speed (to at most a
// lane width away); centre steers it back. The cameras' road scene reads
// the offset from the shared CarState.
#include "car.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int kSidewaysMmPerS = 400;  // a slow, unnoticed drift
constexpr int kMaxOffsetMm = 3500;

class LaneDrift : public CarDevice {
public:
    const char* name() const override { return "drift"; }

    bool start(CarContext& ctx) override
    {
        ctx_ = &ctx;
        return ctx.state != nullptr;
    }

    void tick(int64_t now_ms) override
    {
        CarState* s = ctx_->state;
        if (last_ms_ == 0) last_ms_ = now_ms;
        // Millimetres owed since the last round, the fraction kept for the next.
        owed_mm_ += (now_ms - last_ms_) / 1000.0 * ctx_->speed_factor * kSidewaysMmPerS;
        last_ms_ = now_ms;
        int step = (int)owed_mm_;
        if (step == 0) return;
        owed_mm_ -= step;
        int lateral = s->lateral_mm.load();
        int drift = s->drift.load();
        if (drift < 0)
            lateral = std::max(-kMaxOffsetMm, lateral - step);
        else if (drift > 0)
            lateral = std::min(kMaxOffsetMm, lateral + step);
        else if (lateral > 0)
            lateral = std::max(0, lateral - step);
        else
            lateral = std::min(0, lateral + step);
        s->lateral_mm.store(lateral);
    }

    bool command(const std::vector<std::string>& args, std::string& reply, bool& ok) override
    {
        if (args.empty() || args[0] != "drift") return false;
        static const struct {
            const char* word;
            int drift;
        } kWays[] = {{"left", -1}, {"right", 1}, {"centre", 0}};
        ok = false;
        reply = "drift takes left, right or centre";
        if (args.size() != 2) return true;
        for (const auto& w : kWays) {
            if (args[1] != w.word) continue;
            ctx_->state->drift.store(w.drift);
            ok = true;
            reply = std::string("drifting ") + w.word;
            ctx_->journal(name(), reply);
            return true;
        }
        return true;
    }

    void help(std::vector<std::string>& lines) const override
    {
        lines.push_back("drift left|right|centre       move the car across its lane (the cameras follow)");
    }

private:
    CarContext* ctx_ = nullptr;
    int64_t last_ms_ = 0;
    double owed_mm_ = 0;
};

CarDeviceRegistration reg([] { return std::unique_ptr<CarDevice>(std::make_unique<LaneDrift>()); });

}  // namespace
