// The G-sensor source on scripted waveforms written into its value file:
// the sample at which a shock raises 300, the hold that ends in 301, and
// the waveforms that must never trigger.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "event/event_gsensor.h"
#include "record/record_manager.h"
#include "sys_msg.h"
#include "core/config.h"
#include "core/msgq.h"

namespace {

using namespace std::chrono_literals;

struct Sample {
    int16_t x, y, z;
};

class Gsensor : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/gsensor_test.XXXXXX";
        root = mkdtemp(tmpl);
        ASSERT_EQ(system(("mkdir -p " + root + GSENSOR_DIR).c_str()), 0);
        for (const char* n : {"name", "enable", "bandwidth", "delay", "range", "gather"})
            std::ofstream(root + GSENSOR_DIR + "/" + n) << "";
        board_set_root(root);
        msgq_init();
        ASSERT_GE(g_msgq_id, 0);
        for (int mb : {MBOX_UI, MBOX_RECORD, MBOX_EVENT}) msgq_flush(mb);
        SystemConfig* cfg = GetSystemConfig();
        cfg->RecMan.bAVI = 0;
        cfg->Sensor.nPostEventRecTime = 0;  // hold 5 s
        cfg->Sensor.nSenseGsensor = 3;      // 73 counts
        cfg->Sensor.nSenseParkGsensor = 4;  // 21 counts, raw 5-sample range
    }
    void TearDown() override
    {
        stop_gsensor_check_thread();
        if (record_manager_exists()) deinit_recoding();
        msgq_remove();
        board_set_root("");
        ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
    }
    void mode(int acc)
    {
        GetSystemConfig()->accState = acc;
        if (!record_manager_exists()) {
            ASSERT_EQ(init_recoding(), 1);
        }
        reset_system_mode();
    }
    void put(Sample s)
    {
        uint8_t b[6] = {(uint8_t)s.x, (uint8_t)(s.x >> 8), (uint8_t)s.y, (uint8_t)(s.y >> 8), (uint8_t)s.z,
                        (uint8_t)(s.z >> 8)};
        std::string tmp = root + GSENSOR_DIR "/.value";
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(write(fd, b, 6), 6);
        close(fd);
        ASSERT_EQ(rename(tmp.c_str(), (root + GSENSOR_DIR "/value").c_str()), 0);
    }
    // Feeds the waveform one sample per turn; the index of the sample that
    // sent 300 (-1 for none).
    int first_trigger(const std::vector<Sample>& wave)
    {
        for (size_t i = 0; i < wave.size(); i++) {
            put(wave[i]);
            gsensor_turn();
            SysMsg m;
            if (msgq_recv(&m, MBOX_EVENT, 1) > 0 && m.cmd == MSG_EVENT_GSENSOR_ON) {
                return (int)i;
            }
        }
        return -1;
    }
    std::string root;
};

std::vector<Sample> steady(int n, Sample s) { return std::vector<Sample>((size_t)n, s); }

std::vector<Sample> with_step(int n, int at, Sample base, int16_t dx, int len)
{
    auto w = steady(n, base);
    for (int i = at; i < at + len && i < n; i++) w[(size_t)i].x = (int16_t)(base.x + dx);
    return w;
}

TEST_F(Gsensor, DrivingShockTriggersAtThePredictedSample)
{
    mode(1);
    const Sample base{-300, 12, 1000};
    // Warm-up takes 21 samples; the step comes at sample 40. The three-sample
    // average rises by a third of the step per sample: a 300-count step gives
    // a range of 100 (> 73) at once; a 150-count step gives 50 (no), then
    // 100 - 28 = 72 (no: smoothed 28 after 50), then 150 - 40 = 110 (yes).
    struct {
        const char* what;
        int16_t step;
        int expect;
    } cases[] = {{"300 counts", 300, 40}, {"150 counts", 150, 42}, {"60 counts", 60, -1}};
    for (auto& c : cases) {
        gsensor_reset_for_test();
        EXPECT_EQ(first_trigger(with_step(60, 40, base, c.step, 6)), c.expect) << c.what;
    }
}

TEST_F(Gsensor, SteadyOrOffWaveformsNeverTrigger)
{
    mode(1);
    struct {
        const char* what;
        int level;
        std::vector<Sample> wave;
    } cases[] = {
        {"steady negative axes", 3, steady(100, {-900, -1500, -40})},
        {"level 0 is off", 0, with_step(80, 40, {0, 0, 1000}, 2000, 6)},
        {"level out of the table is off", 9, with_step(80, 40, {0, 0, 1000}, 2000, 6)},
    };
    for (auto& c : cases) {
        GetSystemConfig()->Sensor.nSenseGsensor = (uint8_t)c.level;
        gsensor_reset_for_test();
        EXPECT_EQ(first_trigger(c.wave), -1) << c.what;
    }
    EXPECT_EQ(set_gsensor_sensitivity(6), -1);  // refused, not stored
    EXPECT_EQ(GetSystemConfig()->Sensor.nSenseGsensor, 9);
}

TEST_F(Gsensor, ParkingLevel4ComparesTheRawRange)
{
    mode(0);
    ASSERT_TRUE(get_system_mode() & SYSTEM_MODE_PARKING);
    // Parking evaluates from sample W + 2 (here 7, after the mode marker's
    // first sample); a raw step of 22 counts is over 21, 21 is not.
    struct {
        int16_t step;
        int expect;
    } cases[] = {{22, 20}, {21, -1}};
    for (auto& c : cases) {
        gsensor_reset_for_test();
        EXPECT_EQ(first_trigger(with_step(40, 20, {5, 5, 5}, c.step, 2)), c.expect) << c.step;
    }
}

TEST_F(Gsensor, TheThreadHoldsTheTriggerThenSends301)
{
    mode(1);
    gsensor_reset_for_test();
    put({0, 0, 1000});
    ASSERT_NE(create_gsensor_check_thread(), nullptr);
    std::this_thread::sleep_for(1500ms);  // past the warm-up
    put({1000, 0, 1000});
    SysMsg m;
    auto t0 = std::chrono::steady_clock::now();
    bool on = false;
    while (!on && std::chrono::steady_clock::now() - t0 < 2s) {
        on = msgq_recv(&m, MBOX_EVENT, 1) > 0 && m.cmd == MSG_EVENT_GSENSOR_ON;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(on);
    const auto fired = std::chrono::steady_clock::now();
    put({0, 0, 1000});
    float x, y, z;
    EXPECT_EQ(gsensor_get_values(&x, &y, &z), 0);
    EXPECT_EQ(gsensor_get_values(nullptr, &y, &z), -1);
    bool off = false;
    while (!off && std::chrono::steady_clock::now() - fired < 7s) {
        if (msgq_recv(&m, MBOX_EVENT, 1) > 0) {
            EXPECT_EQ(m.cmd, MSG_EVENT_GSENSOR_OFF);  // no second 300 while held
            off = m.cmd == MSG_EVENT_GSENSOR_OFF;
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(off);
    auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - fired).count();
    // Counted from when this side saw 300, up to a sample (50 ms) after the trigger.
    EXPECT_GE(held, 5000 - 60);
    EXPECT_EQ(gsensor_triggered(), 0);
}

}  // namespace
