// Benchmark: the start-up recovery of ten interrupted one-minute two-camera
// recordings (1080p25 + 720p15 H.264, 22 050 Hz PCM, one FSH per frame, the
// index lost, the header of the last rewrite) in the Driving folder of a
// simulated card, warm page cache. Prints the pass's time, its read calls
// (from /proc/self/io) and the chunks of the files.
//
//   bench_recovery [work dir] [repetitions]
#include "board.h"
#include "container/aviio.h"
#include "disk/disk_zelt.h"
#include "fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kFps1 = 25, kFps2 = 15, kSeconds = 60, kAudioPerFrame = 882 * 2, kFiles = 10;

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long read_calls()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long v = 0;
    while (io >> key >> v)
        if (key == "syscr:") return v;
    return -1;
}

std::vector<H264Frame> loop_to(const std::vector<H264Frame>& src, size_t n)
{
    std::vector<H264Frame> out;
    for (size_t i = 0; i < n && !src.empty(); ++i) out.push_back(src[i % src.size()]);
    return out;
}

// One minute as the recording writers put it down; returns the chunk count.
int write_minute(const std::string& logical, const std::vector<H264Frame>& cam1, const std::vector<H264Frame>& cam2,
                 const std::vector<uint8_t>& pcm)
{
    avi_handle* h = AVI_create_file(logical.c_str());
    if (!h) return -1;
    AVI_set_video_stream(h, 0, 1920, 1080, kFps1, "H264");
    AVI_set_video_stream(h, 1, 1280, 720, kFps2, "H264");
    AVI_set_audio_stream(h, 1, 22050, 16, 1);
    AVI_set_user_stream(h, 0);
    AVI_rewrite_header(h);
    size_t j = 0;
    int chunks = 0;
    int64_t t0 = 1700000000000LL;
    for (size_t i = 0; i < cam1.size(); ++i) {
        int64_t t = t0 + (int64_t)i * 1000 / kFps1;
        const H264Frame& f = cam1[i];
        AVI_put_audio(h, pcm.data() + i * kAudioPerFrame, kAudioPerFrame);
        FSH fsh = make_fsh(0, (int)i, t, (uint32_t)f.data.size(), kAudioPerFrame, f.key, kFps1, (int)(i % kFps1));
        AVI_put_frame(h, 0, f.data.data(), (int)f.data.size(), f.key, &fsh, FSH_SIZE, t);
        chunks += 3;
        while (j < cam2.size() && (int64_t)j * 1000 / kFps2 <= (int64_t)i * 1000 / kFps1) {
            const H264Frame& g = cam2[j];
            FSH f2 = make_fsh(1, (int)j, t, (uint32_t)g.data.size(), 0, g.key, kFps2, (int)(j % kFps2));
            AVI_put_frame(h, 1, g.data.data(), (int)g.data.size(), g.key, &f2, FSH_SIZE, t);
            chunks += 2;
            ++j;
        }
        if (f.key && AVI_rewrite_header(h) != 0) return -1;
    }
    return AVI_release_file(h) == 0 ? chunks : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string work = argc > 1 ? argv[1] : "/tmp";
    int reps = argc > 2 ? atoi(argv[2]) : 5;
    std::string dir = work + "/bench_recovery_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    board_set_root(dir);
    for (const char* d : {"/mnt", "/mnt/SD0", "/mnt/SD0/Driving", "/proc", "/bin"}) mkdir((dir + d).c_str(), 0775);
    write_file(dir + "/proc/mounts", {});
    // The simulated board's sync: the host's, through a shell.
    const std::string standin = "#!/bin/sh\nexec /bin/sync\n";
    write_file(dir + "/bin/sync", std::vector<uint8_t>(standin.begin(), standin.end()));
    chmod((dir + "/bin/sync").c_str(), 0755);

    printf("encoding fixtures (10 s of 1080p25 and 720p15, looped to one minute)...\n");
    std::vector<H264Frame> c1 = make_h264(dir, 1920, 1080, kFps1, 10 * kFps1, kFps1, 8000);
    std::vector<H264Frame> c2 = make_h264(dir, 1280, 720, kFps2, 10 * kFps2, kFps2, 4000);
    if (c1.empty() || c2.empty()) {
        fprintf(stderr, "fixture encoding failed (ffmpeg with libx264 needed)\n");
        return 1;
    }
    int chunks = write_minute("/whole.avi", loop_to(c1, kSeconds * kFps1), loop_to(c2, kSeconds * kFps2),
                              make_pcm(kSeconds * kFps1 * kAudioPerFrame, 7));
    if (chunks < 0) {
        fprintf(stderr, "write failed: %s\n", AVI_error_text());
        return 1;
    }
    // Power loss: the index is gone, the header is the last rewrite's.
    std::vector<uint8_t> whole = read_file(dir + "/whole.avi");
    size_t movie_end = 2044 + (whole[2040] | (whole[2041] << 8) | (whole[2042] << 16) | ((size_t)whole[2043] << 24));
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + (long)movie_end);

    std::vector<double> times, syncs;
    std::vector<long> reads;
    int recovered = 0;
    for (int r = 0; r < reps; ++r) {
        std::string drive = dir + "/mnt/SD0/Driving";
        remove_tree(drive);
        mkdir(drive.c_str(), 0775);
        for (int i = 0; i < kFiles; ++i) {
            char name[64];
            snprintf(name, sizeof name, "/20170305-08%02d00_NNN_D2.avi", i);
            write_file(drive + name, cut);
        }
        sync();  // the files were on the card before the start-up: clean pages
        long r0 = read_calls();
        double t = now_s();
        disk_recover_folder("/mnt/SD0", "Driving");
        times.push_back(now_s() - t);
        reads.push_back(read_calls() - r0);
        // The pass's one flush of the card alone: it carries whatever else
        // the machine has not written back yet.
        t = now_s();
        run_capture({dir + "/bin/sync"});
        syncs.push_back(now_s() - t);
        recovered = 0;
        for (int i = 0; i < kFiles; ++i) {
            char name[64];
            snprintf(name, sizeof name, "/20170305-08%02d00_NOR_D2.avi", i);
            struct stat st;
            if (stat((drive + name).c_str(), &st) == 0 && (size_t)st.st_size > cut.size()) recovered++;
        }
    }
    std::sort(reads.begin(), reads.end());
    long rd = reads[reads.size() / 2];
    printf("\n%d interrupted files of %.1f MB (%d chunks each): %d recovered\n", kFiles, cut.size() / 1e6, chunks,
           recovered);
    printf("recovery pass: median %.1f ms, best %.1f ms (goal: under 100 ms)\n", median(times) * 1e3,
           *std::min_element(times.begin(), times.end()) * 1e3);
    printf("of it the sync (the board's stand-in, the host's sync): median %.1f ms\n", median(syncs) * 1e3);
    printf("read calls per pass: %ld (%.2f per chunk, %.1f KB per read)\n", rd, (double)rd / (chunks * kFiles),
           rd ? cut.size() * kFiles / 1e3 / rd : 0.0);
    remove_tree(dir);
    return recovered == kFiles ? 0 : 1;
}
