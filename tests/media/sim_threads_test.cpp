// The simulated hardware's threads carry one prefix, so a per-thread view
// of a live recorder (/proc/<pid>/task/*/comm) tells them from the
// recorder's own: the encoder's channels with x264's workers, and the
// decoder's workers, which take the name of the thread that starts them.
#include "board.h"
#include "dev.h"
#include "sim_hw.h"
#include "vpu_codec.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

std::map<std::string, std::string> threads()  // tid -> name
{
    std::map<std::string, std::string> t;
    DIR* d = opendir("/proc/self/task");
    if (!d) return t;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        t[e->d_name] = name;
    }
    closedir(d);
    return t;
}

TEST(SimThreads, EncoderAndDecoderThreadsCarryTheSimPrefix)
{
    // A sanitizer's helper thread starts with the program's first thread
    // (ThreadSanitizer's): let it start before the threads are counted.
    std::thread([] {}).join();
    prctl(PR_SET_NAME, "t_caller");
    auto before = threads();
    int enc = board_open("/dev/vpu_enc", O_RDWR);
    ASSERT_GE(enc, 0);
    ASSERT_EQ(board_ioctl(enc, VPU_ENC_START, nullptr), 0);
    int dec = board_open("/dev/vpu_dec", O_RDWR);
    ASSERT_GE(dec, 0);
    int32_t param = 0;
    ASSERT_EQ(board_ioctl(dec, VPU_DEC_SET_CHANNEL_PARAM, &param), 0);
    // The channel threads name themselves as they start.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::map<std::string, std::string> now;
    int started = 0;
    do {
        now = threads();
        started = 0;
        for (auto& [tid, name] : now)
            if (!before.count(tid) && name.rfind("sim_", 0) == 0) started++;
        if (started >= 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    int new_threads = 0;
    for (auto& [tid, name] : now) {
        if (before.count(tid)) continue;
        new_threads++;
        EXPECT_EQ(name.rfind("sim_", 0), 0u) << "thread " << tid << " is named " << name;
    }
    EXPECT_GE(new_threads, 3);  // two encoder channels, at least one decoder worker
    char caller[16] = {};
    prctl(PR_GET_NAME, caller);
    EXPECT_STREQ(caller, "t_caller");
    board_close(dec);
    board_close(enc);
    board_sim_hw_reset();
}

}  // namespace
