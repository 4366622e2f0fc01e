// The car's drift device: `drift left|right|centre` moves the car across
// its lane at a steady sideways speed on the simulated clock, bounded, and
// back to the centre; the cameras read the offset from CarState.
#include "car.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::unique_ptr<CarDevice> make_drift()
{
    for (auto f : car_device_factories()) {
        auto d = f();
        if (std::string(d->name()) == "drift") return d;
    }
    return nullptr;
}

TEST(CarDrift, MovesTheCarAcrossItsLaneAndBack)
{
    TempDir dir("lanefind_drift_");
    dir.dirs({"/var/run", "/var/log"});
    const std::string root = dir.path();
    struct {
        const char* what;
        double speed_factor;
        std::vector<std::string> words;  // a command per step, "" none
        std::vector<int> lateral;        // after each step of 1000 ms
    } cases[] = {
        {"left, then centre", 1, {"left", "", "centre", ""}, {-400, -800, -400, 0}},
        {"right at twice the speed", 2, {"right", "centre", ""}, {800, 0, 0}},
        {"bounded to a lane width", 4, {"left", "", "", ""}, {-1600, -3200, -3500, -3500}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        CarContext ctx;
        ctx.root = root;
        ctx.speed_factor = c.speed_factor;
        ctx.state = car_state_map(root, true);
        ASSERT_NE(ctx.state, nullptr);
        auto d = make_drift();
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(d->start(ctx));
        int64_t now = 1000;
        d->tick(now);
        for (size_t i = 0; i < c.words.size(); i++) {
            if (!c.words[i].empty()) {
                std::string reply;
                bool ok = false;
                ASSERT_TRUE(d->command({"drift", c.words[i]}, reply, ok));
                EXPECT_TRUE(ok) << reply;
            }
            for (int t = 0; t < 100; t++) d->tick(now += 10);  // the loop's 10 ms rounds
            EXPECT_NEAR(ctx.state->lateral_mm.load(), c.lateral[i], 1) << "step " << i;
        }
    }
    CarContext ctx;
    ctx.root = root;
    ctx.state = car_state_map(root, true);
    auto d = make_drift();
    ASSERT_TRUE(d->start(ctx));
    std::string reply;
    bool ok = true;
    EXPECT_TRUE(d->command({"drift", "sideways"}, reply, ok));
    EXPECT_FALSE(ok);
    EXPECT_FALSE(d->command({"speed", "90"}, reply, ok)) << "not this device's command";
}

}  // namespace
