// A scripted drive through the record manager, both writers, the real AVI
// container and the file manager: two cameras with sound, a segment cut, an
// event with its pre-event frames and the cut-back of the normal file, a
// clock jump and a restart. The frames are made up of fixed bytes and times
// and every step waits until the readers have taken all there is, so the
// files come out the same on every run: their checksums pin the layout.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "board.h"
#include "fake_pipeline.h"
#include "media_files.h"
#include "record/record_manager.h"
#include "record/record_write_avi1.h"
#include "record/record_write_avi1_event.h"
#include "sys_msg.h"
#include "core/msgq.h"
#include "core/config.h"
#include "core/devinfo.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kStartMs = 1767225600000LL;  // 2026-01-01 00:00:00
constexpr int kFps0 = 30, kFps1 = 15, kAudio = 1470;

struct Script {
    int64_t next_ms = kStartMs;
    int frame = 0;  // camera 1 frames so far
    int rear = 0;   // camera 2 frames so far

    // Pushes `sec` seconds of both cameras, camera 1 carrying the sound.
    void push(int sec, int64_t jump_ms = 0)
    {
        next_ms += jump_ms;
        for (int i = 0; i < sec * kFps0; i++, frame++, next_ms += 1000 / kFps0) {
            int fc = frame % kFps0;
            int vl = fc == 0 ? 6001 + frame % 997 : 1500 + (frame * 53) % 701;
            auto e = fake::make_entry(0, next_ms, fc == 0 ? 1 : 0, kFps0, fc, vl, kAudio);
            fill(e.get(), frame);
            fake::queue().push(std::move(e));
            if (frame % 2 == 0) {
                int rc = rear % kFps1;
                int rl = rc == 0 ? 3001 + rear % 499 : 800 + (rear * 31) % 333;
                auto r = fake::make_entry(1, next_ms, rc == 0 ? 1 : 0, kFps1, rc, rl, 0);
                fill(r.get(), rear + 100000);
                fake::queue().push(std::move(r));
                rear++;
            }
        }
    }
    static void fill(fake::Entry* e, int seed)
    {
        uint32_t x = (uint32_t)seed * 2654435761u + 1;
        for (size_t i = FSH_SIZE + 5; i < e->bytes.size(); i++) {
            x = x * 1103515245u + 12345u;
            e->bytes[i] = (uint8_t)(x >> 16);
        }
    }
};

bool wait_for(const std::function<bool()>& cond, int ms = 20000)
{
    for (int t = 0; t < ms; t += 5) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

// The readers of the mask (1 normal, 2 event) have taken every entry and
// their writers have had it.
bool drained(int mask)
{
    auto& q = fake::queue();
    bool done = wait_for([&] {
        std::lock_guard<std::mutex> l(q.m);
        for (int i = 0; i < 2; i++)
            if ((mask >> i & 1) && (!q.clients[i].open || q.clients[i].reset || q.clients[i].pos < q.entries.size()))
                return false;
        return true;
    });
    std::this_thread::sleep_for(100ms);
    return done;
}

TEST(RecordDrive, ScriptedDriveGivesTheSameFiles)
{
    char tmpl[] = "/tmp/rec_drive_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string root = tmpl, card = root + "/mnt/SD0";
    board_set_root(root);
    for (const char* d : {"/mnt", "/mnt/SD0", "/mnt/SD0/Driving", "/mnt/SD0/Event", "/mnt/SD0/Parking",
                          "/mnt/SD0/Keeping", "/mnt/SD0/Images"})
        mkdir((root + d).c_str(), 0775);

    msgq_init();
    for (int mb : {MBOX_UI, MBOX_RECORD, MBOX_EVENT, MBOX_AUDIO_REC, MBOX_DISK}) msgq_flush(mb);
    fake::queue().clear();
    fake::queue().back_entries[0] = 30;
    fake::queue().back_entries[1] = 5 * (kFps0 + kFps1);  // the pre-event seconds
    MAX_CAMERA_CHANNEL = 2;
    SystemConfig* cfg = GetSystemConfig();
    cfg->accState = 1;
    cfg->camera[0].Record.nFPS = kFps0;
    cfg->camera[1].Record.nFPS = kFps1;
    cfg->RecMan.bAVI = 1;
    cfg->RecMan.bSubStream = 0;

    Script s;
    ASSERT_EQ(init_recoding(), 1);
    reset_system_mode();
    send_record_ready();
    ASSERT_TRUE(wait_for([] { return avi1_is_open() != 0; }));
    ASSERT_TRUE(drained(1));  // the normal reader has taken its place
    s.push(75);               // a segment cut at the minute
    ASSERT_TRUE(drained(1));

    send_record_event_start();
    ASSERT_TRUE(wait_for([] { return avi1_event_has_first_frame() && !avi1_is_open(); }));
    ASSERT_TRUE(drained(2));
    s.push(8);
    ASSERT_TRUE(drained(2));
    send_record_event_stop(1);
    ASSERT_TRUE(wait_for([] { return !is_event_flushing() && !is_event_recording() && avi1_is_open(); }));
    ASSERT_TRUE(drained(1));

    s.push(20);
    ASSERT_TRUE(drained(1));
    s.push(3, 30000);  // the clock steps forward: a new file
    ASSERT_TRUE(drained(1));
    send_record_ready();  // a restart: cut at the next group end
    std::this_thread::sleep_for(200ms);
    s.push(4);
    ASSERT_TRUE(drained(1));
    send_record_close();
    ASSERT_TRUE(wait_for([] { return get_record_active() == 0; }));
    deinit_recoding();
    msgq_remove();

    std::string sums;
    for (const char* folder : {"/Driving", "/Event", "/Parking"}) {
        for (auto& f : list(card + folder)) {
            std::string out = root + "/sum.txt";
            run({"md5sum", f}, out);
            std::string line = slurp(out);
            struct stat st;
            stat(f.c_str(), &st);
            sums += std::string(folder) + " " + line.substr(0, 32) + " " + std::to_string(st.st_size) + "\n";
        }
    }
    printf("%s", sums.c_str());
    EXPECT_EQ(sums,
              "/Driving bcb6433a9c90b9a0af5236331bdac911 7753598\n"
              "/Driving 370095fea807f25c4e46511b7be918bd 1145896\n"
              "/Driving 64e7657340bc4deec3b046723cf11eb9 2549892\n"
              "/Driving 4aface3e7c3785073f2e251d192784e3 380082\n"
              "/Driving de90f500d1b9da0f7aae9f1105230dcb 381166\n"
              "/Parking d345ec0d89b86bec34bb58760b34da40 1649294\n");
    run({"rm", "-rf", root}, "/dev/null");
}

}  // namespace
