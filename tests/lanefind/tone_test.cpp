// The tone player on the real message queue and the simulated board's
// sound card: what reaches the card is exactly the whole periods of each
// tone requested, a close left by an earlier run is ignored, and a failing
// queue is not spun on.
#include "hal/plume/hal_audio.h"
#include "lanefind/audio.h"
#include "sim_hw.h"
#include "sys_msg.h"
#include "core/msgq.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> read_file(const std::string& path)
{
    std::vector<uint8_t> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

void post(int code)
{
    SysMsg m;
    memset(&m, 0, sizeof m);
    m.mtype = MBOX_AUDIO_PLAY;
    m.cmd = code;
    ASSERT_EQ(msgq_send(&m), 0);
}

// Whole periods of a tone: what the output plays of it.
std::vector<uint8_t> whole_periods(int tone)
{
    int bytes = 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(play_audio_tone(tone, &bytes));
    return std::vector<uint8_t>(p, p + bytes / AUDIO_PERIOD_BYTES * AUDIO_PERIOD_BYTES);
}

// CPU seconds used so far by the thread named name.
double thread_cpu(const char* name)
{
    double total = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::vector<uint8_t> comm = read_file(base + "/comm");
        if (std::string(comm.begin(), comm.end()) != std::string(name) + "\n") continue;
        std::vector<uint8_t> st = read_file(base + "/stat");
        std::string text(st.begin(), st.end());
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        unsigned long ut = 0, sys = 0;
        if (sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &sys) == 2)
            total += (double)(ut + sys) / sysconf(_SC_CLK_TCK);
    }
    closedir(d);
    return total;
}

TEST(TonePlayer, PlaysWholePeriodsOfEachToneAndIgnoresAStaleClose)
{
    TempDir tmp("lanefind_tone_");
    const std::string dir = tmp.path();
    board_sim_set_speed(8.0);
    setenv("BOARD_SIM_SPEED", "8", 1);
    ASSERT_FALSE(board_sim_alsa_setup(dir, 1).empty());
    ASSERT_EQ(msgq_init(), 1);
    ASSERT_EQ(hal_audio_output_open(), 1);
    post(MSG_AUDIO_PLAY_CLOSE);  // left by the previous run's shutdown
    ASSERT_EQ(init_play_audio_manager(), 1);
    post(MSG_AUDIO_PLAY_TONE1);
    post(MSG_AUDIO_PLAY_TONE2);
    post(MSG_AUDIO_PLAY_CLOSE);  // after the tones: they play to their end
    ASSERT_EQ(play_audio_manager_join(), 1);
    hal_audio_output_close();

    std::vector<uint8_t> want = whole_periods(1), two = whole_periods(2);
    EXPECT_EQ(want.size(), 31u * 2048);
    EXPECT_EQ(two.size(), 33u * 2048);
    want.insert(want.end(), two.begin(), two.end());
    std::vector<uint8_t> got = read_file(dir + "/speaker.raw");
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the card's output differs from the tones";
}

TEST(TonePlayer, AFailingQueueIsPolledNotSpunOn)
{
    ASSERT_EQ(msgq_init(), 1);
    ASSERT_EQ(init_play_audio_manager(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    msgq_remove();  // every receive now fails at once
    double before = thread_cpu("t_play_audio");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    double used = thread_cpu("t_play_audio") - before;
    EXPECT_LT(used, 0.2) << "the tone thread spins on a failing receive";
    ASSERT_EQ(msgq_init(), 1);
    post(MSG_AUDIO_PLAY_CLOSE);
    ASSERT_EQ(play_audio_manager_join(), 1);
}

}  // namespace
