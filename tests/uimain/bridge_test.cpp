// The recorder bridge against an independent peer on the kernel's queue:
// every code of the table in, its framework event out; and the sends.
#include "system_msgq.h"
#include "ui_fixture.h"

#include "board.h"
#include "mmsevent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// hasValue tells an event that carries no value from one whose value is an empty string; the text
// alone would be the same for both.
struct Seen {
    std::string name, status, value;
    bool hasValue;
    bool operator==(const Seen& o) const
    {
        return name == o.name && status == o.status && value == o.value && hasValue == o.hasValue;
    }
};
// gtest finds this through the namespace of Seen and uses it to print a mismatch in words instead
// of raw bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    return os << s.name << " status=" << s.status << (s.hasValue ? " value=" + s.value : " (no value)");
}

// Runs the Perl peer with one argument per step and returns what it printed. An exit status other
// than 0 puts "peer failed: " in front, so a comparison with the expected text fails and shows the
// peer's own output.
std::string runPeer(const std::vector<std::string>& steps)
{
    std::vector<std::string> args = {"/usr/bin/perl", std::string(UI_TEST_DIR) + "/recorder_peer.pl",
                                     std::to_string(board_ipc_key(SYS_MSGQ_KEY))};
    args.insert(args.end(), steps.begin(), steps.end());
    int fds[2];
    if (pipe(fds) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        std::vector<char*> argv;
        // argv points into the strings of args, which stay alive and unchanged until execv
        // replaces the process.
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails; the parent then reports the 127 as a failed peer.
        _exit(127);
    }
    // The parent's copy of the write end must be closed, or the read loop would never see the end
    // of the output. Reading to that end before waitpid also keeps the peer from blocking on a
    // full pipe while the parent waits for it.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : "peer failed: " + out;
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        q.openQ();
        ASSERT_GE(q.getQueueId(), 0);
        // A System V queue lives in the kernel until it is removed, so a run that was cut short
        // can leave messages behind for this one.
        for (int mbox : {MBOX_UI, MBOX_SYSTEM, MBOX_DISK}) q.flushQ(mbox);
        signup.getSignal()->connect([this](MMSEvent* e) {
            // The lock here and in events() lets a test look at the list while the bridge's thread
            // is still adding to it.
            std::lock_guard<std::mutex> g(m);
            seen.push_back({e->getHeading(), e->getData("status"), e->getData("value"), e->hasData("value")});
        });
        signup.executeSignup();
    }
    void TearDown() override
    {
        // In some tests the thread has already ended, through a close message or the test's own
        // Quit. Where it still runs, it must be stopped and joined before the queue is removed
        // under it.
        if (q.isRunning()) {
            q.Quit();
            q.join();
        }
        q.removeQ();  // the programs never remove it; the test does
    }
    std::vector<Seen> events()
    {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }
    SystemMsgQ q;
    MMSEventSignup signup{"ZELTINPUTEVENT"};
    std::mutex m;
    std::vector<Seen> seen;
};

const char* REC = "ZELTINPUTEVENT.RECORDER";
const char* PLAYER = "ZELTINPUTEVENT.PLAYER";
const char* LDWS = "ZELTINPUTEVENT.LDWS";

TEST_F(Bridge, EveryCodeBecomesItsEvent)
{
    // Where want has a value it is text: the number itself for the player and LDWS codes, down to
    // -5 and up to the largest int, but a fixed word for the "rec" codes, whose number is dropped.
    // So 2049 with 7 gives "nor" and no 7.
    struct Row {
        int code, value;
        Seen want;
    } rows[] = {
        {2003, 1, {REC, "accnotequal", "", false}},
        {2005, 0, {REC, "stopcfm", "", false}},
        {2008, 0, {REC, "startcfm", "", false}},
        {2027, 0, {REC, "rrestartcfm", "", false}},
        {2031, 0, {REC, "parking", "", false}},
        {2032, 0, {REC, "drive", "", false}},
        {2036, 1, {PLAYER, "switch", "1", true}},
        {2037, 0, {PLAYER, "stop", "", false}},
        {2038, 0, {PLAYER, "quit", "", false}},
        {2040, -5, {PLAYER, "pos", "-5", true}},
        {2042, 30, {PLAYER, "fps", "30", true}},
        {2043, 1800, {PLAYER, "frames", "1800", true}},
        {2045, 0, {PLAYER, "capture", "", false}},
        {2047, 0, {REC, "readonly", "", false}},
        {2048, 0, {REC, "ready", "", false}},
        {2049, 7, {REC, "rec", "nor", true}},
        {2050, 0, {REC, "rec", "norend", true}},
        {2051, 0, {REC, "rec", "mot", true}},
        {2052, 0, {REC, "rec", "motend", true}},
        {2053, 0, {REC, "rec", "evt", true}},
        {2054, 0, {REC, "rec", "evtend", true}},
        {2056, 0, {REC, "rec", "capend", true}},
        {7011, 1, {LDWS, "ldenable", "1", true}},
        {7012, -1, {LDWS, "ldwarning", "-1", true}},
        {7013, 2147483647, {LDWS, "fcwarning", "2147483647", true}},
    };
    std::vector<std::string> steps;
    std::vector<Seen> want;
    // Codes outside the table, and a record too big for the payload, give nothing.
    steps.push_back("send:2000:2000:0");
    steps.push_back("send:2000:2055:0");
    steps.push_back("big:2000:200");
    steps.push_back("send:2000:2034:0");
    for (const Row& r : rows) {
        steps.push_back("send:2000:" + std::to_string(r.code) + ":" + std::to_string(r.value));
        want.push_back(r.want);
    }
    // This code ends the thread after its SHUTDOWN event, so the join below returns without a call
    // to Quit.
    steps.push_back("send:2000:2009:0");
    steps.push_back("send:2000:2049:0");  // after the close: never read
    want.push_back({"ZELTINPUTEVENT.SHUTDOWN", "", "", false});
    // The peer finishes before the bridge starts, so the whole list is already queued. Messages of
    // one type come out in the order sent, and the events can be compared as one sequence.
    ASSERT_EQ(runPeer(steps), "");
    ASSERT_TRUE(q.start());
    q.join();
    EXPECT_EQ(events(), want);
    SysMsg left;
    // Reads the queue directly to show that the message behind the close is still there.
    // IPC_NOWAIT makes a missing message a failure and not a hang.
    ASSERT_EQ(msgrcv(q.getQueueId(), &left, SYS_MSG_PAYLOAD, MBOX_UI, IPC_NOWAIT), SYS_MSG_PAYLOAD);
    EXPECT_EQ(left.cmd, 2049);
}

TEST_F(Bridge, OversizedRecordsDoNotStallTheMailbox)
{
    ASSERT_TRUE(q.start());
    // Unless told to cut it, msgrcv fails on a record that is too long and leaves it in the queue,
    // where it would block whatever follows. The ready event behind the two big ones shows that
    // both were taken off.
    ASSERT_EQ(runPeer({"big:2000:77", "big:2000:4000", "send:2000:2048:0"}), "");
    // The thread is still running, so the test has to wait for the event; TearDown stops it later.
    ASSERT_TRUE(waitFor([&] { return !events().empty(); }));
    EXPECT_EQ(events()[0], (Seen{REC, "ready", "", false}));
}

TEST_F(Bridge, SendsReachThePeerByteForByte)
{
    q.sendQ(MBOX_SYSTEM, MSG_UI_SET_UTC_OFFSET, 81);
    q.sendQ(MBOX_DISK, MSG_UI_SET_MEMORYRATIO, -3);
    // The folder part has 17 characters and 46 more make 63, the longest path accepted.
    std::string path63 = "/mnt/SD0/Driving/" + std::string(46, 'a');
    ASSERT_EQ(path63.size(), 63u);
    EXPECT_EQ(q.sendQ(MBOX_SYSTEM, MSG_UI_PLAYER_START, path63.c_str()), 0);
    // One character more would be cut to another file's name: refused.
    EXPECT_EQ(q.sendQ(MBOX_SYSTEM, MSG_UI_PLAYER_START, (path63 + "b").c_str()), -1);
    EXPECT_EQ(runPeer({"recv:200", "recv:100", "recv:200"}),
              "cmd=2002 text= value=81\ncmd=2014 text= value=-3\ncmd=2034 text=" + path63 + " value=0\n");
    SysMsg m;
    // An empty mailbox shows that the refused path was not queued in a shortened form either.
    EXPECT_EQ(q.recvQ(&m, MBOX_SYSTEM, true), -1);
}

TEST_F(Bridge, LiveLayerIsSentOnlyWhenItChanges)
{
    // The caller keeps the last layer sent in this byte. The four calls with 0, 1, 1, 0 therefore
    // send two messages, 1 and then 0.
    uint8_t cache = 0;
    q.sendQChanged(0, &cache);  // the byte starts at 0: nothing
    q.sendQChanged(1, &cache);
    q.sendQChanged(1, &cache);
    q.sendQChanged(0, &cache);
    EXPECT_EQ(cache, 0);
    EXPECT_EQ(runPeer({"recv:200", "recv:200"}), "cmd=2019 text= value=1\ncmd=2019 text= value=0\n");
    SysMsg m;
    EXPECT_EQ(q.recvQ(&m, MBOX_SYSTEM, true), -1);
}

TEST_F(Bridge, FullQueueDropsTheMessageAndReturns)
{
    SysMsg fill;
    memset(&fill, 0, sizeof fill);
    // Nothing reads this type, so the records stay and use up the queue's space until msgsnd
    // reports EAGAIN.
    fill.mtype = 4242;
    while (msgsnd(q.getQueueId(), &fill, SYS_MSG_PAYLOAD, IPC_NOWAIT) == 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    // The result is 0 although the message is lost, unlike the -1 for a path that is too long. A
    // send that waited for room would hang here, since nobody empties the queue.
    EXPECT_EQ(q.sendQ(MBOX_SYSTEM, MSG_UI_REC_STOP, 0), 0);
    // Only the filler is removed, so a stop message that had got into the queue would still be
    // found below.
    q.flushQ(4242);
    SysMsg m;
    EXPECT_EQ(q.recvQ(&m, MBOX_SYSTEM, true), -1);
}

TEST_F(Bridge, QuitEndsTheThreadWithOneShutdown)
{
    ASSERT_TRUE(q.start());
    ASSERT_EQ(q.Quit(), 0);
    // Join before reading: the thread may still be delivering its SHUTDOWN when Quit returns.
    q.join();
    EXPECT_EQ(events(), (std::vector<Seen>{{"ZELTINPUTEVENT.SHUTDOWN", "", "", false}}));
}

}  // namespace
