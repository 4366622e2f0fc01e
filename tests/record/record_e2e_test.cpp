// End to end on a hand-fed encoded-frame queue: real H.264 from libx264 is
// fed through the record manager, both writers, the event manager, the AVI
// container and the file manager onto a card in a board root, ten times
// faster than real time. ffprobe and ffmpeg judge the files; the FSH data
// chunks, extracted with ffmpeg, give the frame times.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "board.h"
#include "event/event_manager.h"
#include "fake_pipeline.h"
#include "media_files.h"
#include "record/record_manager.h"
#include "sys_msg.h"
#include "core/msgq.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "encoder/encoder_audio.h"

namespace {

using namespace std::chrono_literals;
constexpr int SPEED = 10;  // the cut-back ring holds 17 s of frames: keep the lag within it
constexpr int PRE_SEC = 5;  // the queue's pre-event seconds

void rmdir_all(const std::string& dir) { run({"rm", "-rf", dir}, "/dev/null"); }

std::vector<int> ui_codes()
{
    std::vector<int> out;
    SysMsg m;
    while (msgq_recv(&m, MBOX_UI, 1) > 0) out.push_back(m.cmd);
    return out;
}

TEST(RecordE2E, DriveWithManualKey)
{
    char tmpl[] = "/tmp/rec_e2e_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string root = tmpl, card = root + "/mnt/SD0";
    board_set_root(root);
    for (const char* d : {"/mnt", "/mnt/SD0", "/mnt/SD0/Driving", "/mnt/SD0/Event", "/mnt/SD0/Parking",
                          "/mnt/SD0/Keeping", "/mnt/SD0/Images"})
        mkdir((root + d).c_str(), 0775);

    fake::Producer producer;
    producer.units = make_h264_units(root);
    ASSERT_FALSE(producer.units.empty()) << "ffmpeg with libx264 is needed (scripts/packages.txt)";
    ASSERT_EQ(producer.units.size(), 300u);
    producer.speed = SPEED;
    producer.al = EncoderAudioGetSampleRate() > 0 ? 22050 * 2 / 30 : 0;

    msgq_init();
    for (int mb : {MBOX_UI, MBOX_RECORD, MBOX_EVENT, MBOX_AUDIO_REC, MBOX_DISK}) msgq_flush(mb);
    fake::queue().clear();
    // As the queue repositions the event reader: (pre_sec + 1) s plus half a second.
    fake::queue().back_entries[1] = 30 * (PRE_SEC + 1) + 15;
    MAX_CAMERA_CHANNEL = 1;
    SystemConfig* cfg = GetSystemConfig();
    cfg->accState = 1;
    cfg->camera[0].Record.nFPS = 30;
    cfg->camera[0].Motion.nPostEventRecTime = 1;  // 10 s of frames at this speed
    cfg->Sensor.nPostEventRecTime = 1;
    cfg->RecMan.bAVI = 1;
    cfg->RecMan.bSubStream = 0;

    producer.start();
    ASSERT_EQ(init_recoding(), 1);
    ASSERT_EQ(init_event_manager(), 1);
    reset_system_mode();
    send_record_ready();
    auto sim_elapsed = [&] { return producer.frames.load() / 30.0; };
    while (sim_elapsed() < 30.0) std::this_thread::sleep_for(5ms);
    const int64_t key_ms = producer.last_ms.load();
    send_manual_event();
    while (sim_elapsed() < 210.0) std::this_thread::sleep_for(20ms);
    send_record_event_stop(1);
    send_record_close();
    for (int i = 0; i < 1000 && get_record_active(); i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(get_record_active(), 0);
    deinit_event_manager();
    deinit_recoding();
    producer.stop();

    // Status to the user interface: the first file, ready, driving, then
    // the files in pairs.
    auto codes = ui_codes();
    msgq_remove();
    ASSERT_GE(codes.size(), 4u);
    EXPECT_EQ(codes[0], MSG_UI_REC_NOR);
    EXPECT_EQ(codes[1], MSG_UI_REC_READY);
    EXPECT_EQ(codes[2], MSG_UI_SWITCH_NOR_CFM);
    int open_nor = 0, open_evt = 0, evt_files = 0;
    for (size_t i = 0; i < codes.size(); i++) {
        int c = codes[i];
        if (c == MSG_UI_REC_NOR) {
            EXPECT_EQ(open_nor++, 0) << "two normal files open at " << i;
        } else if (c == MSG_UI_REC_NOREND) {
            EXPECT_EQ(--open_nor, 0) << "closed without open at " << i;
        } else if (c == MSG_UI_REC_EVT) {
            open_evt++;
            evt_files++;
        } else if (c == MSG_UI_REC_EVTEND) {
            EXPECT_EQ(--open_evt, 0);
        }
    }
    EXPECT_EQ(open_nor, 0);
    EXPECT_EQ(open_evt, 0);
    EXPECT_EQ(evt_files, 1);

    auto nor = list(card + "/Driving"), evt = list(card + "/Event");
    for (auto& f : nor) EXPECT_NE(f.find("_NOR_D1.avi"), std::string::npos) << f;
    ASSERT_GE(nor.size(), 3u);
    ASSERT_LE(nor.size(), 5u);  // the cut-back file before the event, then about one a minute
    ASSERT_EQ(evt.size(), 1u);
    EXPECT_NE(evt[0].find("_EVT_D1.avi"), std::string::npos);

    for (auto& f : nor) {
        std::string log = root + "/probe.log";
        EXPECT_EQ(run({"ffprobe", "-v", "error", f}, log), 0) << f;
        EXPECT_EQ(slurp(log), "") << f;
        EXPECT_EQ(run({"ffmpeg", "-v", "error", "-xerror", "-i", f, "-f", "null", "-"}, log), 0) << f << slurp(log);
    }
    std::string log = root + "/probe.log";
    EXPECT_EQ(run({"ffprobe", "-v", "error", evt[0]}, log), 0);
    EXPECT_EQ(slurp(log), "");
    EXPECT_EQ(run({"ffmpeg", "-v", "error", "-xerror", "-i", evt[0], "-f", "null", "-"}, log), 0) << slurp(log);

    auto et = fsh_times(evt[0], root);
    ASSERT_FALSE(et.empty());
    printf("event file: %.1f s before the key, %.1f s after\n", (key_ms - et.front()) / 1000.0,
           (et.back() - key_ms) / 1000.0);
    EXPECT_LE(et.front(), key_ms - PRE_SEC * 1000);
    // The normal file cut back at the event shares no frame with it.
    std::vector<int64_t> before;
    for (auto& f : nor) {
        auto t = fsh_times(f, root);
        ASSERT_FALSE(t.empty()) << f;
        printf("%s: %zu frames, %.1f s\n", f.c_str(), t.size(), (t.back() - t.front()) / 1000.0);
        if (t.front() < et.front()) before = t;
        if (t.front() > et.front()) {
            EXPECT_LT(t.back() - t.front(), 62000) << f;
        }
    }
    ASSERT_FALSE(before.empty());
    EXPECT_LT(before.back(), et.front());
    EXPECT_LE(et.front() - before.back(), 40);  // and nothing between them is lost

    rmdir_all(root);
}

}  // namespace
