// Recording benchmark: the time from the key message to the event file's
// first (pre-event) frame on the card, and the CPU that recording takes at
// 1080p + 720p, with the real AVI container and file manager.
//   record_bench [card_dir] [seconds] [keys]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "event/event_manager.h"
#include "fake_pipeline.h"
#include "record/record_manager.h"
#include "record/record_write_avi1_event.h"
#include "core/msgq.h"
#include "core/config.h"
#include "core/devinfo.h"

using namespace std::chrono;

// CPU time of the whole process, user and system, over all its threads. Whatever the benchmark
// itself runs in this process is therefore part of the figure.
static double cpu_s()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv)
{
    std::string root = argc > 1 ? argv[1] : "/tmp/record_bench";
    int seconds = argc > 2 ? atoi(argv[2]) : 30;
    int keys = argc > 3 ? atoi(argv[3]) : 5;
    std::string cmd;
    // The empty first entry creates the root itself. Results are ignored, so a card folder left by
    // an earlier run is used again.
    for (const char* d : {"", "/mnt", "/mnt/SD0", "/mnt/SD0/Driving", "/mnt/SD0/Event", "/mnt/SD0/Parking",
                          "/mnt/SD0/Keeping", "/mnt/SD0/Images"})
        mkdir((root + d).c_str(), 0775);
    board_set_root(root);
    // Set before msgq_init, so that the offset is in place when the queue's key is worked out. An
    // offset already in the environment wins.
    setenv("BOARD_IPC_KEY_OFFSET", "63000", 0);
    msgq_init();
    // A System V queue survives its process, so messages of an earlier run could still be waiting
    // in these boxes.
    for (int mb : {MBOX_UI, MBOX_RECORD, MBOX_EVENT, MBOX_AUDIO_REC, MBOX_DISK}) msgq_flush(mb);

    // 1080p at 10 Mbit/s and 720p at 5 Mbit/s, 30 fps; 22050 Hz mono audio.
    fake::Producer producer;
    producer.channels = 2;
    // Bytes per frame: 10 Mbit/s is 1250000 bytes a second, or 41666 for each of 30 frames.
    producer.vl = 10000000 / 8 / 30;
    // Two bytes per sample: 44100 bytes a second, or 1470 per frame.
    producer.al = 22050 * 2 / 30;
    fake::queue().back_entries[1] = 2 * 30 * 6 + 15;
    MAX_CAMERA_CHANNEL = 2;
    SystemConfig* cfg = GetSystemConfig();
    cfg->accState = 1;
    for (int ch = 0; ch < 2; ch++) cfg->camera[ch].Record.nFPS = 30;
    cfg->camera[0].Motion.nPostEventRecTime = 2;
    cfg->RecMan.bAVI = 1;

    producer.start();
    init_recoding();
    init_event_manager();
    reset_system_mode();
    send_record_ready();
    std::this_thread::sleep_for(7s);  // a full pre-event buffer

    std::vector<double> lat;
    // Both baselines are read after the warm-up, so starting the managers and filling the buffer
    // do not count.
    double c0 = cpu_s();
    auto t0 = steady_clock::now();
    for (int k = 0; k < keys; k++) {
        // Taken before the message is sent, so the latency includes its way through the queue.
        auto start = steady_clock::now();
        send_manual_event();
        while (!avi1_event_has_first_frame() && steady_clock::now() - start < 5s) std::this_thread::sleep_for(200us);
        // The poll above sleeps 200 us, which limits the resolution. It gives up after 5 s, so a
        // key without a first frame is entered as about 5000 ms.
        lat.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
        // Let the event end and normal recording resume.
        while ((get_record_status() & 0x12) && steady_clock::now() - start < 20s) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(1s);
    }
    while (steady_clock::now() - t0 < seconds * 1s) std::this_thread::sleep_for(100ms);
    // The run lasts at least the requested seconds, but longer if the keys take more time;
    // dividing by the measured time allows for both.
    double wall = duration<double>(steady_clock::now() - t0).count();
    double cpu = cpu_s() - c0;

    send_record_event_stop(1);
    send_record_close();
    // Waits up to 10 s (1000 times 10 ms) for recording to go inactive before the managers are
    // taken down.
    for (int i = 0; i < 1000 && get_record_active(); i++) std::this_thread::sleep_for(10ms);
    deinit_event_manager();
    deinit_recoding();
    producer.stop();
    // Comes last, once the managers and the producer that may use the queue have stopped.
    msgq_remove();

    // Sorted so that the first, middle and last entries are the minimum, median and maximum. Of
    // five keys the median is lat[2]; an even number gives the upper of the two middle values.
    std::sort(lat.begin(), lat.end());
    printf("\nkey to first pre-event frame written (ms), %zu keys: min %.1f median %.1f max %.1f\n", lat.size(),
           lat.front(), lat[lat.size() / 2], lat.back());
    // The 60 is the set rate, two channels at 30 fps, and not a count of frames written.
    printf("recording CPU at 1080p+720p (10+5 Mbit/s, audio), %d frames/s written: %.1f %% of one core over %.0f s\n",
           60, 100.0 * cpu / wall, wall);
    return 0;
}
