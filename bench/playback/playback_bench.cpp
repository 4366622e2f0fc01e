// playback_bench [SECONDS]: records SECONDS of 1920x1080 at 30 fps (libx264,
// a noisy picture at 8 Mbit/s), plays it through the engine, the simulated
// decoder and the multiplexer, and prints the CPU time of the process per
// second of playback and the time from the start request to the first
// decoded picture. Run in its own IPC namespace: unshare --ipc.
#include "board.h"
#include "hal/plume/hal_capture.h"
#include "mux_sim.h"
#include "playback/playback_manager.h"
#include "container/aviio.h"
#include "core/config.h"
#include "core/msgq.h"
#include "core/tick.h"
#include "vpu_dec_sim.h"
#include "fixture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using Clock = std::chrono::steady_clock;
// Nanoseconds from the start request to the first decoded picture. Zero doubles as the mark for
// "no picture yet", and the value is atomic so that main can read it whichever thread the tap runs
// on.
std::atomic<long long> g_first_ns{0};
Clock::time_point g_start;

void tap(const uint8_t*, int, int)
{
    long long zero = 0;
    long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - g_start).count();
    // The exchange succeeds only while the stored value is still 0, so the first picture's time
    // stays and each later call changes nothing.
    g_first_ns.compare_exchange_strong(zero, ns);
}

// User plus system time of the whole process, all threads together; main takes the difference of
// two calls.
double cpu_seconds()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = argc > 1 ? atoi(argv[1]) : 10;
    std::string dir = make_temp_dir("pbbench");
    board_set_root(dir);
    // mkdir creates one level at a time, so each parent comes before its children in this list.
    for (const char* d : {"/mnt", "/mnt/SD0", "/mnt/SD0/Driving", "/proc", "/proc/sys", "/proc/sys/vm"})
        mkdir((dir + d).c_str(), 0755);
    write_file(dir + "/proc/sys/vm/drop_caches", {'0'});
    hal_capture_init(1, nullptr);
    msgq_init();
    GetSystemConfig()->RecMan.bAVI = 1;

    fprintf(stderr, "encoding %d s of 1080p...\n", seconds);
    std::vector<H264Frame> frames = make_h264(dir, 1920, 1080, 30, seconds * 30, 30, 8000);
    avi_handle* h = AVI_create_file("/mnt/SD0/Driving/fhd.avi");
    AVI_set_video_stream(h, 0, 1920, 1080, 30.0, "H264");
    AVI_set_user_stream(h, 0);
    for (size_t i = 0; i < frames.size(); i++) {
        AVI_put_video(h, 0, frames[i].data.data(), (int)frames[i].data.size(), frames[i].key);
        // Timestamps advance by a whole 33 ms per frame: frame 30 is stamped 990 ms after frame 0.
        FSH s = make_fsh(0, (int)i, 1700000000000LL + (int64_t)i * 33, (uint32_t)frames[i].data.size(), 0,
                         frames[i].key, 30, (int)(i % 30));
        AVI_put_user(h, 0, &s, FSH_SIZE);
    }
    AVI_release_file(h);

    board_sim_vpu_dec_set_tap(tap);
    // Read after the encoding and the file writing, so that neither counts as playback.
    double cpu0 = cpu_seconds();
    // Must be set before the play request, because the tap subtracts it from the time of every
    // decoded picture.
    g_start = Clock::now();
    playback_play_file("/mnt/SD0/Driving/fhd.avi");
    SysMsg m{};
    bool ended = false;
    // Gives up after three times the clip's length plus 10 s, which is 40 s for the default 10 s
    // clip.
    while (!ended && Clock::now() - g_start < std::chrono::seconds(seconds * 3 + 10)) {
        if (msgq_recv(&m, MBOX_UI, 1) > 0 && m.cmd == MSG_UI_PLAYER_STOPPED) ended = true;
        else sleep_msec(20);
    }
    // The time, CPU and picture figures are all taken before playback_stop, which keeps the
    // shutdown out of them.
    double wall = std::chrono::duration<double>(Clock::now() - g_start).count();
    double cpu = cpu_seconds() - cpu0;
    unsigned long long pics = board_sim_vpu_dec_pictures();
    playback_stop();
    // System V queues outlive the process that made them, so they are removed by hand.
    msgctl(g_msgq_id, IPC_RMID, nullptr);
    msgctl(g_msgq_id_b, IPC_RMID, nullptr);
    printf("1080p playback: %llu pictures in %.2f s (%s), %.1f fps\n", pics, wall, ended ? "to the end" : "timed out",
           pics / wall);
    // The share is CPU time over wall time: 5 s of CPU in 10 s is 50 %. Several busy threads can
    // take it above 100 %.
    printf("process CPU: %.2f s = %.1f %% of one core (decoder, multiplexer and simulated display together)\n", cpu,
           100.0 * cpu / wall);
    printf("start request to first decoded picture: %.1f ms\n", g_first_ns.load() / 1e6);
    remove_tree(dir);
    return ended ? 0 : 1;
}
