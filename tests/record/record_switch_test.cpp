// The command loop's recording switches (restart, stop and restart, drive
// and park) through its real handlers, recording_stop and recording_start,
// on the record and event managers running on the fake queue. One table:
// per switch the exact codes the user interface gets and where the next
// file lands. Capture and encoder devices are replaced by recorders of the
// calls (linker-wrapped).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "event/event_manager.h"
#include "fake_pipeline.h"
#include "hal/plume/hal_capture.h"
#include "record/record_manager.h"
#include "sys_msg.h"
#include "system/app.h"
#include "core/msgq.h"
#include "core/config.h"
#include "encoder/encoder_video.h"

namespace {
std::atomic<int> g_capture_inits{0}, g_encoder_stops{0};
std::atomic<const void*> g_capture_table{nullptr};
// The encoder's frames stop while it is stopped.
std::atomic<fake::Producer*> g_producer{nullptr};
std::mutex g_modes_lock;
std::vector<int> g_mode_changes;  // EncoderVideoChangeMode arguments
}  // namespace

extern "C" {
int __wrap_hal_capture_init(int, const EncoderStreamParam* streams)
{
    g_capture_inits++;
    g_capture_table = streams;
    return 0;
}
int __wrap_hal_capture_start(int) { return 0; }
int __wrap_hal_capture_stop_all() { return 0; }
int __wrap_hal_encoder_start()
{
    if (fake::Producer* p = g_producer.load()) p->paused = false;
    return 1;
}
int __wrap_hal_encoder_stop()
{
    g_encoder_stops++;
    if (fake::Producer* p = g_producer.load()) p->paused = true;
    return 1;
}
int __wrap_hal_encoder_reset() { return 1; }
int __wrap_EncoderVideoChangeMode(int normal)
{
    std::lock_guard<std::mutex> l(g_modes_lock);
    g_mode_changes.push_back(normal);
    return 0;
}
}

namespace {

using namespace std::chrono_literals;
constexpr int kQuietMs = 1500;  // nothing more may arrive after the codes

template <class F>
bool wait_for(F cond, int ms)
{
    for (int i = 0; i < ms / 10; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

SysMsg command(int code, int value = 0)
{
    SysMsg m;
    memset(&m, 0, sizeof m);
    m.mtype = MBOX_SYSTEM;
    m.cmd = code;
    m.value = value;
    return m;
}

bool is_answer(int code)
{
    return code == MSG_UI_SWITCH_PARK_CFM || code == MSG_UI_SWITCH_NOR_CFM || code == MSG_UI_REC_STOP_CFM ||
           code == MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM;
}

// The user interface's part: every mode confirmation is echoed back, as
// uimain does, which ends the switch in the recorder. Reads until want
// codes came (then a quiet time), or until an answer came when want is 0.
std::vector<int> take_codes(size_t want, int ms)
{
    std::vector<int> got;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto quiet = until;
    while (std::chrono::steady_clock::now() < (got.size() >= want ? quiet : until)) {
        SysMsg m;
        if (msgq_recv(&m, MBOX_UI, 1) <= 0) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        got.push_back(m.cmd);
        if (m.cmd == MSG_UI_SWITCH_PARK_CFM || m.cmd == MSG_UI_SWITCH_NOR_CFM) {
            SysMsg echo = command(m.cmd);
            app_handle_command(&echo);
        }
        if (want == 0 && is_answer(m.cmd)) break;
        if (got.size() == want) quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQuietMs);
    }
    return got;
}

struct Step {
    int code, value;
};

struct SwitchCase {
    const char* name;
    int queue;                  // key offset of the case's own queue
    int acc;                    // ACC state at the start
    std::vector<Step> steps;    // commands, in order
    std::vector<int> codes;     // exactly these on the UI mailbox
    const char* next_folder;    // where the next file lands
    char next_mode;             // its mode letter
    std::vector<int> modes;     // encoder mode changes (1 driving, 0 parking)
};

constexpr int NOR = MSG_UI_REC_NOR, NOREND = MSG_UI_REC_NOREND, READY = MSG_UI_REC_READY,
              NORCFM = MSG_UI_SWITCH_NOR_CFM, PARKCFM = MSG_UI_SWITCH_PARK_CFM;

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

std::vector<int> repeat(const std::vector<int>& v, int n)
{
    std::vector<int> out;
    for (int i = 0; i < n; i++) out.insert(out.end(), v.begin(), v.end());
    return out;
}

const SwitchCase kCases[] = {
    // A restart goes on with the same readers; the file is cut at its
    // next group end.
    {"Restart", 1, 1, {{2006, 0}}, {READY, NORCFM, NOREND, NOR}, "Driving", 'D', {}},
    {"RestartFull", 2, 1, {{2006, 1}}, {READY, NORCFM, NOREND, NOR}, "Driving", 'D', {1, 1}},
    {"RestartFiveTimes", 3, 1, {{2006, 0}, {2006, 0}, {2006, 0}, {2006, 0}, {2006, 0}},
     repeat({READY, NORCFM, NOREND, NOR}, 5), "Driving", 'D', {}},
    {"StopThenRestart", 4, 1, {{2004, 0}, {2006, 0}}, {NOREND, MSG_UI_REC_STOP_CFM, NOR, READY, NORCFM}, "Driving",
     'D', {}},
    {"StopRestart", 5, 1, {{2007, 0}}, {NOREND, NOR, READY, NORCFM}, "Driving", 'D', {1, 1}},
    {"SwitchToParking", 6, 1, {{2025, 0}}, {NOREND, PARKCFM}, "Event", 'P', {0}},
    {"SwitchToDriving", 7, 0, {{2025, 1}}, {NOR, NORCFM}, "Driving", 'D', {1}},
    {"DriveStopThenStart", 8, 1, {{2026, 0}, {2028, 0}},
     {NOREND, MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM, NOR, READY, NORCFM}, "Driving", 'D', {1}},
    {"Park", 9, 1, {{2030, 0}}, {NOREND, READY, PARKCFM}, "Event", 'P', {0}},
};

class RecordSwitch : public ::testing::TestWithParam<SwitchCase> {
protected:
    fake::Producer producer;

    void SetUp() override
    {
        const SwitchCase& c = GetParam();
        // Each case has a queue of its own, so the cases run side by side
        // (the offset is read once, at the first queue call).
        const char* base = getenv("BOARD_IPC_KEY_OFFSET");
        setenv("BOARD_IPC_KEY_OFFSET", std::to_string((base ? atoi(base) : 0) + c.queue).c_str(), 1);
        msgq_init();
        ASSERT_GE(g_msgq_id, 0);
        for (int mb : {MBOX_UI, MBOX_RECORD, MBOX_EVENT, MBOX_AUDIO_REC, MBOX_SYSTEM}) msgq_flush(mb);
        fake::queue().clear();
        fake::avi().clear();
        MAX_CAMERA_CHANNEL = 1;
        SystemConfig* cfg = GetSystemConfig();
        cfg->accState = c.acc;
        cfg->parkingRec = 1;
        cfg->camera[0].Record.nFPS = 30;
        cfg->camera[0].ParkRecord.nFPS = 30;
        cfg->camera[0].Motion.nPostEventRecTime = 1;
        cfg->Sensor.nPostEventRecTime = 1;
        cfg->RecMan.bAVI = 1;
        cfg->RecMan.bSubStream = 0;
        // The rear-camera node is missing: one camera at 30 fps.
        producer.start();
        g_producer = &producer;
        ASSERT_EQ(init_recoding(), 1);
        ASSERT_EQ(init_event_manager(), 1);
        recording_start();
        std::vector<int> first = take_codes(c.acc ? 3 : 2, 3000);
        std::vector<int> want = c.acc ? std::vector<int>{NOR, READY, NORCFM} : std::vector<int>{READY, PARKCFM};
        ASSERT_EQ(first, want);
        std::this_thread::sleep_for(1200ms);  // the first file holds frames
        std::lock_guard<std::mutex> l(g_modes_lock);
        g_mode_changes.clear();
    }
    void TearDown() override
    {
        recording_stop();
        deinit_event_manager();
        deinit_recoding();
        g_producer = nullptr;
        producer.stop();
        msgq_remove();
    }
};

TEST_P(RecordSwitch, CodesAndNextFile)
{
    const SwitchCase& c = GetParam();
    const size_t files_before = fake::avi().files.size();
    const int inits_before = g_capture_inits;
    std::vector<int> got;
    for (size_t i = 0; i < c.steps.size(); i++) {
        SysMsg m = command(c.steps[i].code, c.steps[i].value);
        app_handle_command(&m);
        // The user interface sends the next command once this one answered.
        if (i + 1 < c.steps.size()) {
            std::vector<int> part = take_codes(0, 8000);
            got.insert(got.end(), part.begin(), part.end());
        }
    }
    size_t left = c.codes.size() > got.size() ? c.codes.size() - got.size() : 1;
    std::vector<int> rest = take_codes(left, 8000);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, c.codes);
    EXPECT_EQ(get_mode_switching(), 0) << "the switch did not end";
    {
        std::lock_guard<std::mutex> l(g_modes_lock);
        EXPECT_EQ(g_mode_changes, c.modes);
    }
    for (int i = inits_before; i < g_capture_inits; i++) EXPECT_EQ(g_capture_table.load(), EncoderVideoGetParamTable());
    // Recording goes on with one normal and one event reader.
    {
        std::lock_guard<std::mutex> l(fake::queue().m);
        int open = 0;
        for (auto& cl : fake::queue().clients) open += cl.open;
        EXPECT_EQ(open, 2);
    }

    // The next file: a normal one in driving, an event file of the parking
    // kind for the event key in parking.
    if (std::string(c.next_folder) == "Event") {
        SysMsg key = command(MSG_UI_SHORT_KEY);
        app_handle_command(&key);
    }
    const std::string want = std::string("/") + c.next_folder + "/";
    ASSERT_TRUE(wait_for(
        [&] {
            std::lock_guard<std::mutex> l(fake::avi().m);
            for (size_t i = files_before; i < fake::avi().files.size(); i++) {
                const fake::File& f = fake::avi().files[i];
                if (f.path.find(want) != std::string::npos && f.chunks.size() > 30) return true;
            }
            return false;
        },
        6000))
        << "no file with frames in " << c.next_folder;
    std::lock_guard<std::mutex> l(fake::avi().m);
    const fake::File& last = fake::avi().files.back();
    EXPECT_NE(last.path.find(std::string("_") + c.next_mode + "1.avi"), std::string::npos) << last.path;
    // No file of the run is empty.
    for (auto& f : fake::avi().files) {
        if (f.handed) { EXPECT_FALSE(f.chunks.empty()) << f.path; }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RecordSwitch, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SwitchCase>& i) { return std::string(i.param.name); });

}  // namespace
