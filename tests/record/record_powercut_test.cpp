// Power cut: the recorder is killed with SIGKILL at random moments of
// normal and event recording; at the next start the interrupted files are
// recovered, every file is readable by ffprobe, and no more than the last
// flush interval of video is lost.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "board.h"
#include "event/event_manager.h"
#include "fake_pipeline.h"
#include "media_files.h"
#include "record/record_manager.h"
#include "core/msgq.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "disk/disk_zelt.h"

namespace {

using namespace std::chrono_literals;

struct Shared {
    std::atomic<int64_t> last_ms;  // newest frame the encoder produced
    std::atomic<int> ready;
};

// The child: records until it is killed.
[[noreturn]] void record_until_killed(const std::string& root, Shared* sh,
                                      const std::vector<std::vector<uint8_t>>& units, int key_at_ms)
{
    board_set_root(root);
    msgq_init();
    fake::queue().clear();
    fake::queue().back_entries[1] = 30 * 6 + 15;
    MAX_CAMERA_CHANNEL = 1;
    SystemConfig* cfg = GetSystemConfig();
    cfg->accState = 1;
    cfg->camera[0].Record.nFPS = 30;
    cfg->camera[0].Motion.nPostEventRecTime = 3;
    cfg->RecMan.bAVI = 1;
    static fake::Producer producer;
    producer.units = units;
    producer.start();
    init_recoding();
    init_event_manager();
    reset_system_mode();
    send_record_ready();
    sh->ready = 1;
    auto t0 = std::chrono::steady_clock::now();
    bool keyed = false;
    for (;;) {
        sh->last_ms = producer.last_ms.load();
        if (!keyed && key_at_ms >= 0 && std::chrono::steady_clock::now() - t0 > key_at_ms * 1ms) {
            send_manual_event();
            keyed = true;
        }
        std::this_thread::sleep_for(2ms);
    }
}

TEST(RecordPowerCut, KilledAtRandomMomentsLosesOnlyTheLastFlush)
{
    char tmpl[] = "/tmp/rec_cut_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string base = tmpl;
    // Frames of a camera's size (about 3 Mbit/s), so that a file cut after
    // half a second is not one of the small files the file manager deletes.
    auto units = make_h264_units(base, "1280x720", 12000);
    ASSERT_FALSE(units.empty()) << "ffmpeg with libx264 is needed (scripts/packages.txt)";
    auto* sh = (Shared*)mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(sh, MAP_FAILED);

    std::mt19937 rng(12345);
    // A few kills in CI; RECORD_POWERCUT_ROUNDS=n for a longer run.
    const int rounds = getenv("RECORD_POWERCUT_ROUNDS") ? atoi(getenv("RECORD_POWERCUT_ROUNDS")) : 4;
    int64_t worst = 0;
    for (int r = 0; r < rounds; r++) {
        const std::string root = base + "/r" + std::to_string(r);
        for (const char* d : {"", "/mnt", "/mnt/SD0", "/mnt/SD0/Driving", "/mnt/SD0/Event", "/mnt/SD0/Parking",
                              "/mnt/SD0/Keeping", "/mnt/SD0/Images"})
            mkdir((root + d).c_str(), 0775);
        sh->last_ms = 0;
        sh->ready = 0;
        // Odd rounds press the key, so the cut may fall into an event.
        int run_ms = 1500 + (int)(rng() % 2500);
        int key_ms = (r & 1) ? (int)(rng() % 1200) : -1;
        fflush(stdout);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) record_until_killed(root, sh, units, key_ms);
        while (!sh->ready) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(run_ms * 1ms);
        int64_t produced = sh->last_ms.load();
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);

        // The next start recovers the interrupted files.
        board_set_root(root);
        for (const char* folder : {"Driving", "Event", "Parking"}) disk_recover_folder("/mnt/SD0", folder);
        int64_t newest = 0;
        int files = 0;
        for (const char* folder : {"Driving", "Event"}) {
            for (auto& f : list(root + "/mnt/SD0/" + folder)) {
                files++;
                EXPECT_EQ(f.find("_NNN_"), std::string::npos) << "not recovered: " << f;
                EXPECT_EQ(f.find("_EEE_"), std::string::npos) << "not recovered: " << f;
                std::string log = root + "/probe.log";
                EXPECT_EQ(run({"ffprobe", "-v", "error", f}, log), 0) << f << slurp(log);
                EXPECT_EQ(slurp(log), "") << f;
                auto t = fsh_times(f, root);
                if (!t.empty()) newest = std::max(newest, t.back());
            }
        }
        EXPECT_GE(files, 1);
        int64_t lost = produced - newest;
        printf("round %d: killed after %d ms%s, %d files, lost %lld ms of video\n", r, run_ms,
               key_ms >= 0 ? " (event key)" : "", files, (long long)lost);
        worst = std::max(worst, lost);
    }
    printf("worst loss over %d kills: %lld ms\n", rounds, (long long)worst);
    // Each chunk reaches the card as it is written while the reader keeps
    // up; what a kill loses is the frames not yet taken from the queue.
    EXPECT_LT(worst, 1000);
    munmap(sh, sizeof(Shared));
    run({"rm", "-rf", base}, "/dev/null");
}

}  // namespace
