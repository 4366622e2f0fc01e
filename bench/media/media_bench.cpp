// The simulated board at real time: front 1080p and rear 720p at the
// configured rates, the audio thread, and one reader taking every entry
// from the ring as the normal recording does. Reports dropped frames and
// the CPU used by the recorder's own threads apart from the stand-in
// cameras and encoder (threads named sim_enc*, including x264's workers).
//
//   media_bench [seconds] [front fps] [rear fps]
#include "board.h"
#include "dev.h"
#include "encoder/data_queue.h"
#include "encoder/encoder_audio.h"
#include "encoder/encoder_video.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "hal/plume/hal_capture.h"
#include "sim_hw.h"
#include "system_config.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class MuxStub : public BoardDevice {
public:
    long ioctl(unsigned long, void*) override { return 0; }
    void* mmap(size_t len, int, int, off_t) override
    {
        // Static, so every instance hands out the same memory and it outlives the device objects;
        // a longer request gets null.
        static std::vector<uint8_t> area(MUX_MAP_SIZE);
        return len <= area.size() ? area.data() : nullptr;
    }
};

struct ThreadCpu {
    std::string name;
    double seconds;
};

// The seconds are totals since each thread began, so a load figure needs the difference of two
// snapshots.
std::vector<ThreadCpu> thread_cpu()
{
    std::vector<ThreadCpu> out;
    long hz = sysconf(_SC_CLK_TCK);
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        FILE* f = fopen((base + "/stat").c_str(), "r");
        // A thread can end between readdir and this open; it is then left out.
        if (!f) continue;
        char buf[1024];
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        // A thread name may itself hold spaces or parentheses, so it runs from the first opening
        // one to the last closing one.
        char* open = strchr(buf, '(');
        char* close = strrchr(buf, ')');
        if (!open || !close) continue;
        std::string name(open + 1, close);
        // Fields after the name: state is 3rd, utime 14th, stime 15th.
        unsigned long ut = 0, st = 0;
        // Skips the parenthesis and a space to land on field 3; eleven more spaces lead to field
        // 14. A line that is too short leaves p null and both times 0.
        char* p = close + 2;
        for (int field = 3; field < 14 && p; field++) p = strchr(p, ' ') ? strchr(p, ' ') + 1 : nullptr;
        if (p) sscanf(p, "%lu %lu", &ut, &st);
        // At 100 ticks per second, utime 250 and stime 50 make 3.0 s.
        out.push_back({name, (double)(ut + st) / hz});
    }
    closedir(d);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = argc > 1 ? atoi(argv[1]) : 90;
    int fps0 = argc > 2 ? atoi(argv[2]) : 25;
    int fps1 = argc > 3 ? atoi(argv[3]) : 15;
    char tmpl[] = "/tmp/media_bench_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    board_set_root(dir);
    board_sim_set_speed(1.0);
    setenv("BOARD_SIM_SPEED", "1", 1);
    board_sim_alsa_setup(dir, seconds, false);
    board_dev_register("/dev/qm_mux", [](int) { return std::make_unique<MuxStub>(); });
    SystemConfig* cfg = GetSystemConfig();
    MAX_CAMERA_CHANNEL = 2;
    int fps[2] = {fps0, fps1};
    for (int i = 0; i < 2; i++) {
        // The rate is stored in 8 bits, so the arguments must stay within 0..255.
        cfg->camera[i].Record.nFPS = (uint8_t)fps[i];
        cfg->camera[i].Record.nResol = (uint8_t)i;
        cfg->camera[i].Record.nQuality = 1;
        cfg->camera[i].Record.bAudio = 1;
        cfg->camera[i + 2].Record.nFPS = 15;
        cfg->camera[i + 2].Record.nResol = 6;
    }

    int fd = EncoderVideoInit();
    // The queue takes the descriptor from EncoderVideoInit, hence the order; any result but 1
    // counts as failure.
    if (fd <= 0 || data_queue_init(0, fd, 5) != 1) {
        fprintf(stderr, "start-up failed\n");
        return 1;
    }
    EncoderAudioInit();
    int id = data_queue_open_client(0x3);

    std::atomic<bool> stop{false};
    // Plain integers are enough: only the reader writes them, and main reads them after join.
    uint64_t got[2] = {0, 0}, gaps[2] = {0, 0}, audio = 0;
    std::thread reader([&] {
        prctl(PR_SET_NAME, "reader");
        // -1 means no frame seen yet, so a channel's first frame cannot count as a gap.
        int last_seq[2] = {-1, -1};
        while (!stop.load()) {
            FSH* f = nullptr;
            // An empty or failed pop leads back to the stop check, so the reader can end only once
            // pop returns.
            if (data_queue_pop(id, &f) <= 0) continue;
            // Counted before the video test, because one entry may carry both audio and video.
            if (fsh_al(f)) audio++;
            if (fsh_vl(f) == 0 || (f->state & FSH_AUDIO_ONLY)) continue;
            int ch = (int)fsh_ch(f) & 1;
            // Sequence numbers wrap at 8 bits: after 255 the cast expects 0. A jump from 7 to 10
            // counts as one gap, however many frames are lost.
            if (last_seq[ch] >= 0 && (uint8_t)(last_seq[ch] + 1) != f->seqnum) gaps[ch]++;
            last_seq[ch] = f->seqnum;
            got[ch]++;
        }
    });

    // Taken after start-up, so the CPU spent on it is subtracted out.
    auto cpu_before = thread_cpu();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto cpu_after = thread_cpu();
    BoardSimHwStats st = board_sim_hw_stats();
    stop.store(true);
    reader.join();

    std::map<std::string, double> by_name;
    std::map<std::string, double> base;
    // Threads may share a name, so their times are summed before the snapshots are compared.
    for (auto& t : cpu_before) base[t.name] += t.seconds;
    for (auto& t : cpu_after) by_name[t.name] += t.seconds;
    double standin = 0, recorder = 0;
    printf("\n=== media benchmark: %d s real time, front 1920x1080@%d + rear 1280x720@%d ===\n", seconds, fps0, fps1);
    for (auto& [name, s] : by_name) {
        // For a name absent from the first snapshot, base[name] inserts 0, so all its time counts.
        double used = s - base[name];
        // True only when the name starts with sim_enc, since rfind from position 0 can match
        // nowhere else.
        bool sim = name.rfind("sim_enc", 0) == 0;
        (sim ? standin : recorder) += used;
        printf("  thread %-16s %7.2f s CPU  %6.2f%% of one core  (%s)\n", name.c_str(), used, used / wall * 100,
               sim ? "stand-in camera+encoder" : "recorder");
    }
    // With the defaults of 90 s, 25 and 15 fps, about 2250 and 1350 are expected.
    printf("frames written: front %llu, rear %llu (expected about %d and %d)\n",
           (unsigned long long)st.frames[0], (unsigned long long)st.frames[1], fps0 * seconds, fps1 * seconds);
    printf("frames dropped by the encoder: front %llu, rear %llu; late (>50 ms): front %llu, rear %llu\n",
           (unsigned long long)st.dropped[0], (unsigned long long)st.dropped[1], (unsigned long long)st.late[0],
           (unsigned long long)st.late[1]);
    printf("frames taken by the reader: front %llu, rear %llu; sequence gaps: %llu, %llu; audio entries %llu\n",
           (unsigned long long)got[0], (unsigned long long)got[1], (unsigned long long)gaps[0],
           (unsigned long long)gaps[1], (unsigned long long)audio);
    printf("CPU: recorder's own threads %.2f%% of one core; stand-in cameras+encoder %.2f%%; total %.2f%%\n",
           recorder / wall * 100, standin / wall * 100, (recorder + standin) / wall * 100);

    // The queue is taken down last, after audio is joined and both video channels are stopped and
    // closed.
    data_queue_close_client(id);
    EncoderAudioJoin();
    EncoderVideoStop(0);
    EncoderVideoStop(1);
    EncoderVideoClose();
    data_queue_deinit();
    board_sim_hw_reset();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) return 1;
    // Late frames are reported above but do not affect the result.
    bool ok = st.dropped[0] == 0 && st.dropped[1] == 0 && gaps[0] == 0 && gaps[1] == 0;
    return ok ? 0 : 2;
}
