// Real power cuts in numbers: POWERCUT_CUTS cuts (100 by default), plain
// recording, events and segment changes in turn, each at a random moment;
// then the write-back rate of one file recorded in real time.
//   sudo unshare --ipc build-bench/bench/powercut/bench_powercut
#include <sys/mount.h>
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
#include "fsh.h"
#include "powercut.h"
#include "container/aviio.h"

namespace {

// Nearest-rank percentile for p from 0 to 1; an empty set gives 0. The vector is passed by value,
// so sorting it leaves the caller's order alone.
int64_t percentile(std::vector<int64_t> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Adding 0.5 rounds to the nearest index. With 100 values, p = 0.5 gives 50.0 and picks v[50],
    // while p = 1.0 gives 99.5 and picks v[99], the maximum.
    return v[(size_t)(p * (double)(v.size() - 1) + 0.5)];
}

// One file written as the normal writer writes it, 30 fps in real time
// with a key frame a second, on the loop-mounted card: write-backs per
// second and the longest frame write (a write-back included).
void write_back_rate(const std::string& work, int seconds)
{
    std::string img = work + "/rate.img", mnt = work + "/rate";
    mkdir(mnt.c_str(), 0755);
    // The && chain stops at the first step that fails, so a zero status means that the image
    // exists, is formatted and is mounted. mkfs needs -F because the image is a plain file and not
    // a block device.
    std::string cmd = "truncate -s 256M " + img + " && mkfs.ext4 -q -F " + img + " && mount -t ext4 -o loop " +
                      img + " " + mnt;
    if (std::system(cmd.c_str()) != 0) {
        printf("write-back rate: no card\n");
        return;
    }
    // With the root at the work folder, the logical path /rate/rate.avi falls inside the mount
    // point work/rate, and so on the loop-mounted card.
    board_set_root(work);
    avi_flush_policy policy = {100, 1000};
    avi_set_flush_policy(&policy);
    avi_handle* h = AVI_create_file("/rate/rate.avi");
    AVI_set_video_stream(h, 0, 1280, 720, 30, "H264");
    AVI_set_audio_stream(h, 1, 22050, 16, 1);
    AVI_set_user_stream(h, 0);
    AVI_rewrite_header(h);
    AVI_make_durable(h);
    // Counted after the header and AVI_make_durable, so the write-backs of the set-up are left out
    // of the rate.
    int base = avi_get_sync_count(h);
    // 12500 bytes at 30 fps make 3 Mbit/s of video; 1470 bytes are 1/30 s of 16-bit mono sound at
    // 22050 Hz (735 samples).
    std::vector<uint8_t> frame(12500, 0x55), pcm(1470, 0);
    // An H.264 start code followed by the header byte of a sequence parameter set; the rest of the
    // frame is filler.
    frame[0] = 0, frame[1] = 0, frame[2] = 0, frame[3] = 1, frame[4] = 0x67;
    auto t0 = std::chrono::steady_clock::now();
    int64_t worst_us = 0;
    for (int i = 0; i < seconds * 30; ++i) {
        // Each deadline is counted from t0 and not from the previous frame, so one slow write does
        // not shift the schedule. A frame that is already late starts at once.
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(33333LL * i));
        auto a = std::chrono::steady_clock::now();
        bool key = i % 30 == 0;
        AVI_put_audio(h, pcm.data(), (int)pcm.size());
        AVI_put_video(h, 0, frame.data(), (int)frame.size(), key);
        FSH f;
        fsh_clear(&f);
        AVI_put_user(h, 0, &f, FSH_SIZE);
        if (key) AVI_rewrite_header(h);
        // The span covers the audio, the video, the FSH and, on a key frame, the header rewrite,
        // but not the sleep before them.
        int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - a).count();
        worst_us = std::max(worst_us, us);
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Read while the handle is still open; AVI_release_file ends its use.
    int syncs = avi_get_sync_count(h) - base;
    AVI_release_file(h);
    printf("write-back rate: %d write-backs in %.1f s of recording (%.2f per second), longest frame write %.1f ms\n",
           syncs, elapsed, syncs / elapsed, worst_us / 1000.0);
    // The lazy unmount detaches the card from the tree even if something still holds it, so that
    // main's removal of the work folder does not run into a mounted card.
    umount2(mnt.c_str(), MNT_DETACH);
}

}  // namespace

int main()
{
    // The final 0 keeps a value that is already in the environment.
    setenv("BOARD_IPC_KEY_OFFSET", "950000", 0);  // never the host's queue
    std::string why = powercut::prepare();
    if (!why.empty()) {
        printf("power cuts not possible here: %s\n", why.c_str());
        return 1;
    }
    int cuts = getenv("POWERCUT_CUTS") ? atoi(getenv("POWERCUT_CUTS")) : 100;
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/bench_powercut_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string work = tmpl;
    std::vector<int64_t> loss[3], all;
    int failed = 0, events = 0, events_kept = 0;
    for (int i = 0; i < cuts; ++i) {
        // The kinds take turns by i % 3, and the same value later indexes loss[], which has
        // exactly three entries.
        powercut::Kind k = (powercut::Kind)(i % 3);
        std::string dir = work + "/c" + std::to_string(i);
        // Cut i is given 7000 + i in every run, so a cut keeps its number from one run to the
        // next.
        powercut::Result r = powercut::cut(k, 7000u + (unsigned)i, dir);
        printf("cut %3d %-11s %d files, lost %5lld ms%s%s\n", i, powercut::kind_name(k), r.files,
               (long long)r.lost_ms, r.event_file ? ", pre-event kept" : "", r.ok ? "" : "  PROBLEMS:");
        for (const auto& p : r.problems) printf("        %s\n", p.c_str());
        // Shows each result before the next cut starts, even when the output goes to a pipe or a
        // file.
        fflush(stdout);
        failed += !r.ok;
        if (k == powercut::EVENT) {
            events++;
            // An event counts as kept only if its file exists and holds at least 2000 ms of video
            // from before the event.
            events_kept += r.event_file && r.pre_event_ms >= 2000;
        }
        loss[k].push_back(r.lost_ms);
        all.push_back(r.lost_ms);
        // Each cut's folder goes at once, so disk use does not grow with the number of cuts.
        std::system(("rm -rf " + dir).c_str());
    }
    printf("\n%d cuts, %d with problems (unreadable, unrecovered or lost files)\n", cuts, failed);
    for (int k = 0; k < 3; ++k)
        printf("  %-11s %3zu cuts: loss median %lld ms, max %lld ms\n", powercut::kind_name((powercut::Kind)k),
               loss[k].size(), (long long)percentile(loss[k], 0.5), (long long)percentile(loss[k], 1.0));
    printf("  all         %3zu cuts: loss median %lld ms, max %lld ms\n", all.size(), (long long)percentile(all, 0.5),
           (long long)percentile(all, 1.0));
    printf("  event files with their pre-event video: %d of %d\n", events_kept, events);
    write_back_rate(work, 20);
    std::system(("rm -rf " + work).c_str());
    // Only the cuts decide the exit status; the write-back rate is just printed.
    return failed ? 1 : 0;
}
