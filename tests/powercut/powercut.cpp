#include "powercut.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

#include "board.h"
#include "disk/disk_zelt.h"
#include "event/event_manager.h"
#include "fake_pipeline.h"
#include "media_files.h"
#include "record/record_manager.h"
#include "core/msgq.h"
#include "core/config.h"
#include "core/devinfo.h"

namespace powercut {
namespace {

using namespace std::chrono_literals;

constexpr int kPreEntries = 30 * 3 + 15;  // where the queue puts the event reader: 3.5 s back
// What every event file holds before its key, at least: the reader starts
// at the first key frame behind that point, and the event opens a little
// after the key.
constexpr int64_t kPreEventMs = 2000;
constexpr int kSegmentSpeed = 10;         // the minute of the segment cut passes ten times faster

struct Shared {
    std::atomic<int64_t> last_ms;  // newest frame made
    std::atomic<int64_t> key_ms;   // frame time when the event key went
    std::atomic<int> ready;
};

const std::vector<std::vector<uint8_t>>& units()
{
    // A camera's frame sizes (about 3 Mbit/s), so a second of video is
    // no small file the file manager deletes.
    static std::vector<std::vector<uint8_t>> u = [] {
        char tmpl[] = "/tmp/powercut_units_XXXXXX";
        std::vector<std::vector<uint8_t>> v;
        if (!mkdtemp(tmpl)) return v;
        v = make_h264_units(tmpl, "1280x720", 12000);
        run({"rm", "-rf", tmpl}, "/dev/null");
        return v;
    }();
    return u;
}

// The recorder, in its own process, until the cut.
[[noreturn]] void record(const std::string& root, Shared* sh, Kind kind, int key_at_ms, const std::string& log)
{
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);  // the log up to the cut
    board_set_root(root);
    msgq_init();
    fake::queue().clear();
    fake::queue().back_entries[1] = kPreEntries;
    MAX_CAMERA_CHANNEL = 1;
    SystemConfig* cfg = GetSystemConfig();
    cfg->accState = 1;
    cfg->camera[0].Record.nFPS = 30;
    cfg->camera[0].Motion.nPostEventRecTime = 10;
    cfg->Sensor.nPostEventRecTime = 10;
    cfg->RecMan.bAVI = 1;
    static fake::Producer producer;
    producer.units = units();
    producer.al = 22050 * 2 / 30;
    producer.speed = kind == SEGMENT_CUT ? kSegmentSpeed : 1;
    vx_disk_manage_init("/mnt/SD0", 1);  // as the start-up does: the card's policy
    producer.start();
    init_recoding();
    init_event_manager();
    reset_system_mode();
    send_record_ready();
    sh->ready = 1;
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        sh->last_ms = producer.last_ms.load();
        if (key_at_ms >= 0 && sh->key_ms == 0 && std::chrono::steady_clock::now() - t0 > key_at_ms * 1ms) {
            sh->key_ms = producer.last_ms.load();
            send_manual_event();
        }
        std::this_thread::sleep_for(1ms);
    }
}

bool has_temp_tag(const std::string& f)
{
    return f.find("_NNN_") != std::string::npos || f.find("_EEE_") != std::string::npos ||
           f.find("_MMM_") != std::string::npos;
}

}  // namespace

const char* kind_name(Kind k)
{
    switch (k) {
    case NORMAL: return "normal";
    case EVENT: return "event";
    case SEGMENT_CUT: return "segment cut";
    }
    return "?";
}

std::string prepare()
{
    if (geteuid() != 0) return "not root: a loop device and a mount namespace are needed";
    if (unshare(CLONE_NEWNS) != 0) return std::string("no private mount namespace: ") + strerror(errno);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts cannot be made private: ") + strerror(errno);
    for (const char* tool : {"mkfs.ext4", "e2fsck", "ffprobe", "ffmpeg"})
        if (run({"sh", "-c", std::string("command -v ") + tool}, "/dev/null") != 0)
            return std::string(tool) + " is missing (scripts/packages.txt)";
    char tmpl[] = "/tmp/powercut_probe_XXXXXX";
    if (!mkdtemp(tmpl)) return "no temporary folder";
    std::string d = tmpl, img = d + "/t.img", mnt = d + "/m";
    mkdir(mnt.c_str(), 0755);
    std::string why;
    if (run({"truncate", "-s", "16M", img}, "/dev/null") != 0 || run({"mkfs.ext4", "-q", "-F", img}, "/dev/null") != 0)
        why = "mkfs.ext4 failed";
    else if (run({"mount", "-t", "ext4", "-o", "loop", img, mnt}, d + "/mount.log") != 0)
        why = "no loop device: " + slurp(d + "/mount.log");
    else
        umount(mnt.c_str());
    run({"rm", "-rf", d}, "/dev/null");
    if (units().empty()) why = "ffmpeg with libx264 is needed (scripts/packages.txt)";
    return why;
}

Result cut(Kind kind, unsigned seed, const std::string& work)
{
    Result r;
    mkdir(work.c_str(), 0755);
    auto problem = [&](const std::string& p) { r.problems.push_back(p); };
    std::mt19937 rng(seed);
    const std::string img = work + "/card.img", copy = work + "/cut.img";
    const std::string before = work + "/before", after = work + "/after";
    for (const std::string& root : {before, after}) {
        for (const char* d : {"", "/mnt", "/mnt/SD0", "/bin"}) mkdir((root + d).c_str(), 0775);
        // The board's own sync: without it the writer's syncs never reach
        // the card and what survives the cut is the host's write-back luck.
        symlink("/bin/sync", (root + "/bin/sync").c_str());
    }
    if (run({"truncate", "-s", "256M", img}, "/dev/null") != 0 || run({"mkfs.ext4", "-q", "-F", img}, "/dev/null") != 0 ||
        run({"mount", "-t", "ext4", "-o", "loop", img, before + "/mnt/SD0"}, work + "/mount.log") != 0) {
        problem("card not made: " + slurp(work + "/mount.log"));
        return r;
    }
    for (const char* d : {"/Driving", "/Event", "/Parking", "/Keeping", "/Images"})
        mkdir((before + "/mnt/SD0" + d).c_str(), 0775);

    // The user interface's mailbox is nobody's here: a queue filled by
    // earlier cuts would refuse the recorder's messages.
    msgq_init();
    for (int mb : {MBOX_UI, MBOX_SYSTEM, MBOX_RECORD, MBOX_EVENT, MBOX_AUDIO_REC, MBOX_DISK}) msgq_flush(mb);
    auto* sh = (Shared*)mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    sh->last_ms = 0;
    sh->key_ms = 0;
    sh->ready = 0;
    int key_at_ms = kind == EVENT ? 4000 + (int)(rng() % 1000) : -1;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) record(before, sh, kind, key_at_ms, work + "/recorder.log");
    for (int i = 0; i < 5000 && !sh->ready; i++) std::this_thread::sleep_for(1ms);

    // The moment of the cut.
    if (kind == NORMAL) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500 + rng() % 3000));
    } else if (kind == EVENT) {
        for (int i = 0; i < 20000 && sh->key_ms == 0; i++) std::this_thread::sleep_for(1ms);
        // After the event file's first second: it must keep its pre-event video.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100 + rng() % 2500));
    } else {
        // A closed segment has its final name: the writer is in its next file.
        auto closed = [&] {
            for (auto& f : list(before + "/mnt/SD0/Driving"))
                if (f.find("_NOR_") != std::string::npos) return true;
            return false;
        };
        for (int i = 0; i < 30000 && !closed(); i++) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1000));
    }
    kill(pid, SIGSTOP);
    const int64_t made = sh->last_ms.load(), key_ms = sh->key_ms.load();
    int cp = run({"cp", "--sparse=always", img, copy}, work + "/cp.log");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    munmap(sh, sizeof(Shared));
    umount2((before + "/mnt/SD0").c_str(), MNT_DETACH);
    unlink(img.c_str());
    if (cp != 0) {
        problem("image not copied: " + slurp(work + "/cp.log"));
        return r;
    }
    {
        std::istringstream log(slurp(work + "/recorder.log"));
        for (std::string line; std::getline(log, line);)
            if (line.find("[board] refused") != std::string::npos) problem("recorder: " + line);
    }

    // The card after the power came back: the file system's check, then
    // the recorder's start-up recovery.
    int fsck = run({"e2fsck", "-f", "-y", copy}, work + "/fsck.log");
    if (fsck > 1) problem("e2fsck -fy exit " + std::to_string(fsck) + ": " + slurp(work + "/fsck.log"));
    int again = run({"e2fsck", "-f", "-n", copy}, work + "/fsck2.log");
    if (again != 0) problem("e2fsck -fn after repair exit " + std::to_string(again) + ": " + slurp(work + "/fsck2.log"));
    if (run({"mount", "-t", "ext4", "-o", "loop", copy, after + "/mnt/SD0"}, work + "/mount.log") != 0) {
        problem("cut card does not mount: " + slurp(work + "/mount.log"));
        return r;
    }
    board_set_root(after);
    fflush(stdout);
    {
        // Quiet: the recovery prints every field of every file.
        int keep = dup(1);
        int fd = open((work + "/recovery.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        disk_recover_folder("/mnt/SD0", "Driving");
        vx_disk_manage_init("/mnt/SD0", 1);
        vx_disk_manage_deinit();
        fflush(stdout);
        dup2(keep, 1);
        close(keep);
        close(fd);
    }

    int64_t newest = 0;
    const std::string card = after + "/mnt/SD0";
    for (const char* folder : {"Driving", "Event", "Parking"}) {
        for (auto& f : list(card + "/" + folder)) {
            r.files++;
            std::string name = f.substr(card.size());
            if (has_temp_tag(f)) problem("not recovered: " + name);
            std::string log = work + "/judge.log";
            if (run({"ffprobe", "-v", "error", f}, log) != 0 || !slurp(log).empty())
                problem("ffprobe: " + name + ": " + slurp(log));
            if (run({"ffmpeg", "-v", "error", "-i", f, "-map", "0", "-f", "null", "-"}, log) != 0 || !slurp(log).empty())
                problem("ffmpeg: " + name + ": " + slurp(log));
            auto t = fsh_times(f, work);
            if (t.empty()) {
                problem("no frame headers: " + name);
                continue;
            }
            newest = std::max(newest, t.back());
            if (std::string(folder) == "Event") {
                r.event_file = true;
                r.pre_event_ms = key_ms - t.front();
            }
        }
    }
    umount2(card.c_str(), MNT_DETACH);
    unlink(copy.c_str());
    if (r.files == 0) problem("no recording on the card");
    int speed = kind == SEGMENT_CUT ? kSegmentSpeed : 1;
    r.lost_ms = newest ? (made - newest) / speed : made;
    if (kind == EVENT) {
        if (!r.event_file) problem("the event file is lost");
        else if (r.pre_event_ms < kPreEventMs)
            problem("the event file keeps " + std::to_string(r.pre_event_ms) + " ms before its key");
    }
    r.ok = r.problems.empty();
    return r;
}

}  // namespace powercut
