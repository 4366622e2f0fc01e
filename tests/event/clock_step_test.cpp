// The first fix sets the board clock back an hour while an event window is
// open: the window still ends on time, not an hour later.
#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "board.h"
#include "clock.h"
#include "event/event_gps.h"
#include "event/event_manager.h"
#include "record/record_manager.h"
#include "sys_msg.h"
#include "core/config.h"
#include "core/msgq.h"

namespace {

using namespace std::chrono_literals;

TEST(ClockStep, EventWindowEndsOnTimeAfterTheFirstFixSetsTheClockBack)
{
    char tmpl[] = "/tmp/clock_step.XXXXXX";
    std::string root = mkdtemp(tmpl);
    ASSERT_EQ(system(("mkdir -p " + root + "/dev " + root + "/sbin " + root + "/var/lib/board " + root +
                      "/sys/devices/platform/report")
                         .c_str()),
              0);
    std::ofstream(root + "/sbin/hwclock") << "#!/bin/sh\n";
    chmod((root + "/sbin/hwclock").c_str(), 0755);
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(symlink(ttyname(slave), (root + "/dev/ttyTCC1").c_str()), 0);
    close(slave);
    board_set_root(root);
    gps_reset_for_test();

    msgq_init();
    ASSERT_GE(g_msgq_id, 0);
    for (int mb : {MBOX_UI, MBOX_RECORD, MBOX_EVENT}) msgq_flush(mb);
    // What the receiver will report: a time an hour behind the board's
    // clock (made before the threads that use the time functions run).
    time_t back = board_time() - 3600;
    struct tm tm;
    gmtime_r(&back, &tm);
    char line[128];
    snprintf(line, sizeof line, "$GPRMC,%02d%02d%02d.00,A,3733.000,N,12658.000,E,0,0,%02d%02d%02d,,*00\r\n",
             tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
    SystemConfig* cfg = GetSystemConfig();
    cfg->accState = 1;
    cfg->RecMan.bAVI = 0;
    cfg->utcOffsetIndex = 31;  // UTC
    cfg->camera[0].Motion.nPostEventRecTime = 3;
    ASSERT_EQ(init_recoding(), 1);
    reset_system_mode();
    ASSERT_EQ(init_event_manager(), 1);  // starts the receiver thread on the pty
    std::this_thread::sleep_for(200ms);  // its thread drops what was queued before it ran
    send_record_ready();
    for (int i = 0; i < 200 && !get_record_active(); i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(get_record_active());

    send_manual_event();
    for (int i = 0; i < 200 && get_event_type() != QM_EVENT_TYPE_MANUAL; i++) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(get_event_type(), QM_EVENT_TYPE_MANUAL);
    const auto opened = std::chrono::steady_clock::now();

    for (int i = 0; i < 8 && board_time() > back + 1800; i++) {
        ASSERT_GT(write(master, line, strlen(line)), 0);
        std::this_thread::sleep_for(150ms);
    }
    EXPECT_LT(board_time(), back + 1800) << "the clock was not set back";

    for (int i = 0; i < 800 && get_event_type() != 0; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(get_event_type(), 0) << "the window stayed open after the clock went back";
    auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - opened).count();
    EXPECT_LE(took, 6);

    deinit_event_manager();
    stop_gps_check_thread();
    deinit_recoding();
    msgq_remove();
    close(master);
    gps_reset_for_test();
    board_set_root("");
    ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
}

}  // namespace
