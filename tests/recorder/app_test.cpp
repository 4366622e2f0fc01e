/*
 * Checks how the recorder treats the messages it is sent: which values it accepts, what the
 * configuration phase stores and what the command handlers answer. Each test builds a message,
 * passes it to a handler directly or through the message queue, then reads back the shared
 * settings, the printed text or the reply mailbox. The fixture gives every test a temporary board
 * root and fresh default settings. Tests that use the queue open it themselves and flush the
 * mailboxes they read, so that older messages cannot be taken for answers.
 */
#include "system/app.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "core/msgq.h"
#include "playback/playback_manager.h"

#include "board.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Zeroes the whole record before filling it, so the text and other fields a test leaves alone have
// known contents.
SysMsg make(int code, int value = 0)
{
    SysMsg m;
    memset(&m, 0, sizeof m);
    m.mtype = MBOX_SYSTEM;
    m.cmd = code;
    m.value = value;
    return m;
}

class AppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::make_unique<TempBoardRoot>(
            "app_test.", std::initializer_list<const char*>{"/etc", "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060"});
        root_ = dir_->path();
        // Written below the temporary root but opened by its board path. The resolutions 7 and 4
        // come back in ParkingQuality as the expected nResol of the front and rear camera.
        std::ofstream(root_ + "/etc/dev.cfg") << "[DEVICE_INFO]\nversion=100\nmodelName=QRX5520\n"
                                                 "[FRONT_CAMERA]\nenable=1\nsupportResolution0=7\n"
                                                 "[REAR_CAMERA]\nenable=1\nsupportResolution0=4\n[NETWORK]\n";
        DeviceConfigOpen("/etc/dev.cfg");
        // The settings are shared by the whole process, so they are replaced before each test;
        // otherwise values stored by one test would reach the next.
        SystemConfig c;
        memset(&c, 0, sizeof c);
        SystemConfigSetDefault(&c, 0, 0);
        SetSystemConfig(&c);
    }
    void TearDown() override
    {
        // Only some tests open the queue, hence the check of the id.
        if (g_msgq_id >= 0) msgq_close();
        dir_.reset();
    }
    std::unique_ptr<TempBoardRoot> dir_;
    std::string root_;
};

// Acceptance depends on code, value and phase together: 2022 with value 2 passes in the
// configuration phase but not in the loop, while 2004 is the other way round. Several rows sit on
// both sides of a limit, such as 98 and 99 for 2002. A code without a rule, 9999, is refused.
TEST_F(AppTest, AcceptedValuesByCodeAndPhase)
{
    struct Case {
        int code, value;
        unsigned phase;
        int accepted;
    };
    const unsigned C = APP_PHASE_CONFIG, L = APP_PHASE_LOOP;
    const Case cases[] = {
        {2022, 0, C, 0},  {2022, 1, C, 1},   {2022, 2, C, 1},   {2022, 3, C, 0},    {2022, 2, L, 0},
        {2002, -1, C, 0}, {2002, 0, L, 1},   {2002, 98, C, 1},  {2002, 99, L, 0},   {2014, 3, C, 1},
        {2014, 4, C, 0},  {2014, -1, C, 0},  {2015, 2, L, 1},   {2015, 3, C, 0},    {2001, 2, C, 0},
        {2011, 5, L, 1},  {2011, 6, L, 0},   {2012, 5, L, 0},   {2010, 2, L, 0},    {2041, 101, L, 0},
        {2044, 2, L, 0},  {7003, 272, C, 1}, {7003, 273, L, 0}, {7005, 481, C, 0},  {7009, 11, L, 0},
        {7002, 4, C, 0},  {7008, 1, C, 0},   {7008, 2, L, 0},   {2004, 0, C, 0},    {2004, 0, L, 1},
        {606, 12345, C, 1}, {9999, 0, L, 0}, {2017, 5, L, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.code) + " " + std::to_string(k.value));
        SysMsg m = make(k.code, k.value);
        EXPECT_EQ(app_message_accepted(&m, k.phase), k.accepted);
    }
    ASSERT_NE(app_code_rule(2022), nullptr);
    EXPECT_EQ(app_code_rule(9999), nullptr);
}

// The rows run in order on one record, so the last one depends on an earlier one: 2002 stores 81,
// then 120 is refused and 81 must still be there. Some values are translated on the way: 2017
// stores 1 as 2 and both 2 and 5 as 1, and 7007 stores 0 as 1.
TEST_F(AppTest, ConfigurationMessagesStoreTheirFields)
{
    SystemConfig* c = GetSystemConfig();
    MAX_CAMERA_CHANNEL = 2;
    struct Case {
        int code, value;
        size_t offset;  // int32 in the record
        int32_t want;
    };
    const Case cases[] = {
        {606, 1, 115, 1},    {607, 0, 119, 1},    {2001, 0, 111, 0},   {2002, 81, 123, 81}, {2013, 1, 127, 1},
        {2017, 1, 67, 2},    {2017, 2, 67, 1},    {2017, 5, 67, 1},    {2017, 3, 67, 3},    {2017, 0, 67, 0},
        {7002, 1, 3210, 1},  {7003, 120, 3222, 120}, {7004, 250, 3226, 250}, {7005, 40, 3230, 40},
        {7006, 400, 3234, 400}, {7007, 0, 3214, 1}, {7009, 3, 3246, 3}, {7010, 4, 3250, 4},
        {7008, 1, 3218, 0},  // not a configuration code
        {2002, 120, 123, 81},  // out of range: kept
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.code) + " " + std::to_string(k.value));
        SysMsg m = make(k.code, k.value);
        EXPECT_EQ(app_apply_config_message(&m), 0);
        int32_t v;
        // Offsets such as 115 are not multiples of four, so the field is copied out bytewise
        // instead of being read through an int pointer.
        memcpy(&v, (const uint8_t*)c + k.offset, 4);
        EXPECT_EQ(v, k.want);
    }
    // A refused value must leave a message naming the code and its range, and the channel count
    // must stay at 2.
    SysMsg count = make(2022, 7);
    testing::internal::CaptureStdout();
    app_apply_config_message(&count);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("MSG_UI_SET_CAMERA_COUNT (2022): value 7 outside 1..2"),
              std::string::npos);
    EXPECT_EQ(MAX_CAMERA_CHANNEL, 2);
    count.value = 1;
    app_apply_config_message(&count);
    EXPECT_EQ(MAX_CAMERA_CHANNEL, 1);
    // Code 2000 is the one that returns 1, which tells the caller that the phase is over; the
    // codes above return 0.
    SysMsg done = make(2000);
    EXPECT_EQ(app_apply_config_message(&done), 1);
}

// The stored quality runs opposite to the message value: 0 becomes 2 and 2 becomes 0, for both
// cameras. The value 3 is out of range, so the 9 set beforehand must survive. The last step sends
// the same code through the configuration path and expects the same translation.
TEST_F(AppTest, ParkingQuality)
{
    SystemConfig* c = GetSystemConfig();
    c->camera[0].ParkRecord.nQuality = 9;
    SysMsg m = make(2015, 3);
    app_handle_command(&m);
    EXPECT_EQ(c->camera[0].ParkRecord.nQuality, 9);
    m.value = 0;
    app_handle_command(&m);
    EXPECT_EQ(c->camera[0].ParkRecord.nQuality, 2);
    EXPECT_EQ(c->camera[1].ParkRecord.nQuality, 2);
    EXPECT_EQ(c->camera[0].ParkRecord.nResol, 7);
    EXPECT_EQ(c->camera[1].ParkRecord.nResol, 4);
    m.value = 2;
    app_apply_config_message(&m);
    EXPECT_EQ(c->camera[1].ParkRecord.nQuality, 0);
}

TEST_F(AppTest, PlayerPathIsCutAtItsLastByte)
{
    SysMsg m = make(2034);
    memset(m.text, 'a', sizeof m.text);  // no terminator from the sender
    testing::internal::CaptureStdout();
    app_handle_command(&m);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("MSG_UI_PLAYER_START " + std::string(63, 'a') + " \n"), std::string::npos);
    playback_stop();  // the refused path still started a playback: its threads end here
}

// All messages are queued before the phase starts, so it never has to wait for a sender. It must
// pass over 2022 with 3 and over 7008, store the others, and return at 2000.
TEST_F(AppTest, ConfigurationPhaseOverTheQueue)
{
    msgq_init();
    ASSERT_GE(g_msgq_id, 0);
    msgq_flush(MBOX_SYSTEM);
    msgq_flush(MBOX_UI);
    SystemConfig* c = GetSystemConfig();
    // Speed and ACC state start with values the phase must overwrite, the UTC index with one it
    // must keep.
    c->gpsSpeed = 88.5;
    c->accState = 0;
    c->utcOffsetIndex = 40;
    const int seq[][2] = {{2013, 1}, {2022, 3}, {7008, 1}, {7005, 60}, {2000, 0}, {2002, 10}};
    for (const auto& s : seq) MSGQ_POST(MBOX_SYSTEM, s[0], s[1]);
    SystemWaitingCfgComplete();
    EXPECT_EQ((double)c->gpsSpeed, 0.0);
    EXPECT_EQ((int)c->accState, 1);       // reset at the start of the phase
    EXPECT_EQ((int)c->utcOffsetIndex, 40);  // kept; the 2002 after the end stays queued
    EXPECT_EQ((int)c->parkingRec, 1);
    EXPECT_EQ((int)c->ldwsCalibration, 0);
    EXPECT_EQ((int)c->lTireXPoint, 60);
    // No posted message sets this field or the next two.
    EXPECT_EQ((int)c->rTireXPoint, 450);
    EXPECT_EQ((int)c->BottomHLineYPoint, 272);
    EXPECT_EQ((int)c->lTireXOffset, 5);
    SysMsg m;
    ASSERT_GT(msgq_recv(&m, MBOX_UI, 1), 0);
    EXPECT_EQ(m.cmd, MSG_UI_RECORDER_WAITING);
    ASSERT_GT(msgq_recv(&m, MBOX_SYSTEM, 1), 0);
    EXPECT_EQ(m.cmd, 2002);
}

TEST_F(AppTest, OversizedMessageIsDroppedAndTheNextOneApplied)
{
    msgq_init();
    ASSERT_GE(g_msgq_id, 0);
    msgq_flush(MBOX_SYSTEM);
    msgq_flush(MBOX_UI);
    // A record longer than the 76-byte payload cannot be received whole:
    // it must not stay at the head of the mailbox and stall the phase.
    struct {
        // msgsnd needs the type first, and its size argument counts only the bytes after it.
        long mtype;
        char data[200];
    } big;
    memset(&big, 0, sizeof big);
    big.mtype = MBOX_SYSTEM;
    // The oversized record carries the end code on purpose: if it were acted on, the phase could
    // end before 2013 is applied and the child would exit with 1.
    int32_t code = MSG_UI_CONFIG_DONE;
    memcpy(big.data, &code, sizeof code);
    ASSERT_EQ(msgsnd(g_msgq_id, &big, sizeof big.data, IPC_NOWAIT), 0);
    MSGQ_POST(MBOX_SYSTEM, 2013, 1);
    MSGQ_POST(MBOX_SYSTEM, 2000, 0);
    // Empties the output buffer before the fork, so that buffered text is not printed by both
    // processes.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);  // a stalled phase fails the case instead of hanging it
        SystemWaitingCfgComplete();
        // The settings changed in the child are invisible to the parent, so the result travels
        // back as the exit status. _exit also keeps the child from running the test program's own
        // exit work.
        _exit(GetSystemConfig()->parkingRec == 1 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    SysMsg m;
    EXPECT_LE(msgq_recv(&m, MBOX_SYSTEM, 1), 0);  // nothing left behind
    msgq_flush(MBOX_UI);
}

// The record mailbox is not emptied between the cases. Messages of one type leave the queue in the
// order they were sent, so the first two read after the loop are those of the 2004 case.
TEST_F(AppTest, RepliesOfTheLoop)
{
    msgq_init();
    msgq_flush(MBOX_UI);
    msgq_flush(MBOX_RECORD);
    struct Case {
        int code, reply, reply_value;
    };
    const Case cases[] = {{2004, MSG_UI_REC_STOP_CFM, 0},
                          {2026, MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM, 0},
                          {2040, MSG_UI_PLAYER_POS, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        SysMsg in = make(k.code);
        app_handle_command(&in);
        SysMsg out;
        ASSERT_GT(msgq_recv(&out, MBOX_UI, 1), 0);
        EXPECT_EQ(out.cmd, k.reply);
        EXPECT_EQ(out.value, k.reply_value);
        EXPECT_LE(msgq_recv(&out, MBOX_UI, 1), 0);  // exactly one reply
    }
    // A recording stop asks the record manager to end the event and close.
    SysMsg out;
    ASSERT_GT(msgq_recv(&out, MBOX_RECORD, 1), 0);
    EXPECT_EQ(out.cmd, MSG_RECORD_EVENT_STOP);
    EXPECT_EQ(out.value, 1);
    ASSERT_GT(msgq_recv(&out, MBOX_RECORD, 1), 0);
    EXPECT_EQ(out.cmd, MSG_RECORD_CLOSE);
    msgq_flush(MBOX_RECORD);
}

// At most seven characters of the node count, so 12345678 reads as 1234567. Text that is no number
// and a missing node both give 0.
TEST_F(AppTest, RearCameraCheckNode)
{
    const std::string node = root_ + REAR_CAMERA_CHECK_NODE;
    struct Case {
        const char* text;  // null: no node
        int want;
    };
    const Case cases[] = {{"1\n", 1}, {"0", 0}, {"12345678", 1234567}, {"x", 0}, {nullptr, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text ? k.text : "none");
        // Removes the previous row's node, or the row without one would read the old text.
        unlink(node.c_str());
        if (k.text) std::ofstream(node) << k.text;
        EXPECT_EQ(read_camera_check(), k.want);
    }
}

}  // namespace
