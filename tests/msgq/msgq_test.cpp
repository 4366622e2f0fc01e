// The recorder's queue wrappers against the kernel's queue and an
// independent Perl peer.
#include "board.h"
#include "core/msgq.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class Msgq : public ::testing::Test {
protected:
    // System V queues outlive the process that made them, so messages left by an aborted run could
    // still be waiting. The flush empties the mailboxes before the test counts on what it finds.
    void SetUp() override
    {
        ASSERT_EQ(msgq_init(), 1);
        ASSERT_GE(g_msgq_id, 0);
        ASSERT_GE(g_msgq_id_b, 0);
        for (int mbox : {MBOX_UI, MBOX_SYSTEM, MBOX_DISK}) msgq_flush(mbox);
    }
    void TearDown() override
    {
        // Remove what the test made; the programs themselves never do.
        msgctl(g_msgq_id, IPC_RMID, nullptr);
        msgctl(g_msgq_id_b, IPC_RMID, nullptr);
        // Back to -1, since 0 is a valid id and a stale id would name a queue that has just been
        // removed.
        g_msgq_id = g_msgq_id_b = -1;
    }
};

// Runs the Perl script with the queue key and two mailbox numbers as decimal arguments and returns
// what it printed. A non-zero exit or a signal puts "peer failed: " in front, so the caller's
// comparison fails with the output visible.
std::string run_peer(int recv_mbox, int reply_mbox)
{
    std::string key = std::to_string(board_ipc_key(SYS_MSGQ_KEY));
    std::string a = std::to_string(recv_mbox), b = std::to_string(reply_mbox);
    int fds[2];
    if (pipe(fds) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        execl("/usr/bin/perl", "perl", PEER_SCRIPT, key.c_str(), a.c_str(), b.c_str(), (char*)nullptr);
        // Reached only if execl fails. _exit leaves without running the test program's exit
        // handlers in the forked copy.
        _exit(127);
    }
    // The parent must drop its own write end, or the read loop would never see end of file.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(fds[0]);
    int st = 0;
    // Waiting comes after the pipe is drained: a child blocked on a full pipe would never exit.
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : "peer failed: " + out;
}

// The peer answers with every field changed, so an echo cannot pass: cmd 2034 becomes 2035, the
// text comes back reversed and -7 becomes -14.
TEST_F(Msgq, IndependentPeerReadsAndWritesEveryField)
{
    SysMsg m;
    memset(&m, 0, sizeof m);
    m.mtype = MBOX_UI;
    m.cmd = MSG_UI_PLAYER_START;
    msgq_set_text(&m, "/mnt/SD0/Driving/20261221_101500_NOR_2.avi");
    m.value = -7;
    ASSERT_EQ(msgq_send(&m), 0);

    std::string out = run_peer(MBOX_UI, MBOX_SYSTEM);
    EXPECT_EQ(out, "cmd=2034 text=/mnt/SD0/Driving/20261221_101500_NOR_2.avi value=-7\n");

    SysMsg r;
    // A non-zero fill exposes any field the receive leaves unwritten.
    memset(&r, 0xAA, sizeof r);
    // run_peer has already waited for the peer to exit, so its reply is queued and a non-blocking
    // receive is enough.
    ASSERT_EQ(msgq_recv(&r, MBOX_SYSTEM, 1), SYS_MSG_PAYLOAD);
    EXPECT_EQ(r.mtype, MBOX_SYSTEM);
    EXPECT_EQ(r.cmd, 2035);
    EXPECT_STREQ(r.text, "iva.2_RON_005101_12216202/gnivirD/0DS/tnm/");
    EXPECT_EQ(r.value, -14);
}

TEST_F(Msgq, MailboxesAreSeparateAndOrdered)
{
    // The event is posted last but received first, which shows that a receive picks by mailbox and
    // not by age. Within MBOX_RECORD the posting order holds.
    for (int i = 0; i < 3; ++i) MSGQ_POST(MBOX_RECORD, MSG_RECORD_READY + i, i);
    MSGQ_POST(MBOX_EVENT, MSG_EVENT_MANUAL_KEY, 9);
    SysMsg r;
    ASSERT_GT(msgq_recv(&r, MBOX_EVENT, 1), 0);
    EXPECT_EQ(r.cmd, MSG_EVENT_MANUAL_KEY);
    for (int i = 0; i < 3; ++i) {
        ASSERT_GT(msgq_recv(&r, MBOX_RECORD, 1), 0);
        EXPECT_EQ(r.cmd, MSG_RECORD_READY + i);
        EXPECT_EQ(r.value, i);
    }
    EXPECT_EQ(msgq_recv(&r, MBOX_RECORD, 1), -1);  // nothing waits: non-blocking miss
}

TEST_F(Msgq, FullQueueDropsWithOneLogLineAndNoRetry)
{
    int sent = 0;
    testing::internal::CaptureStderr();
    while (MSGQ_POST(MBOX_DISK, MSG_UI_DISK_KEEP, sent) == 1) ++sent;
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_GT(sent, 0);
    EXPECT_NE(err.find("::msgsnd error : \n"), std::string::npos);
    // The search restarts one character past the first match, so finding nothing means the failed
    // post logged exactly once.
    EXPECT_EQ(err.find("msgsnd error", err.find("msgsnd error") + 1), std::string::npos);

    testing::internal::CaptureStderr();
    EXPECT_EQ(app_send_message(MBOX_DISK, MSG_UI_DISK_KEEP), 1);  // always 1, even when dropped
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("system/system.app.c:", 0), 0u) << err;

    EXPECT_EQ(msgq_flush(MBOX_DISK), 1);
    SysMsg r;
    EXPECT_EQ(msgq_recv(&r, MBOX_DISK, 1), -1);
}

TEST_F(Msgq, TextIsAlwaysTerminatedWithinTheRecord)
{
    SysMsg m;
    memset(&m, 0, sizeof m);
    std::string longer(100, 'x');
    msgq_set_text(&m, longer.c_str());
    EXPECT_EQ(strlen(m.text), 63u);
    EXPECT_EQ(m.value, 0);  // nothing spilled past the text
}

TEST(MsgqIds, StartInvalidBeforeInit)
{
    // 0 is a valid queue id, so "not open" is -1 (ctest runs each case in its own process).
    EXPECT_EQ(g_msgq_id, -1);
    EXPECT_EQ(g_msgq_id_b, -1);
    SysMsg m{};
    m.mtype = MBOX_UI;
    EXPECT_EQ(msgq_send(&m), -1);
}

}  // namespace
