// Threads, timers, mutexes, events, clock, process starter, file object.
#include "fw_fixture.h"

#include "board.h"
#include "mmsbase.h"
#include "mmsevent.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

TEST(Timer, SingleShotFiresOnceInItsOwnThreadAndReadsRunningDuringCallback)
{
    MMSTimer t(true);
    std::atomic<int> count{0};
    std::atomic<bool> runningInside{false};
    // Not atomic, but written before ++count and read after the test has seen the new count, which
    // puts the two accesses in order.
    std::thread::id cbThread;
    t.timeOut.connect([&] {
        cbThread = std::this_thread::get_id();
        runningInside = t.isRunning();
        ++count;
    });
    EXPECT_FALSE(t.restart());  // never started: nothing to restart
    t.start(5);
    EXPECT_TRUE(t.isRunning());
    // The timer still counts as running while its callback runs, so a count of 1 alone does not
    // mean that it has finished.
    ASSERT_TRUE(fwWaitFor([&] { return count == 1 && !t.isRunning(); }));
    // Six intervals long, enough for a timer that wrongly repeats to show itself.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(runningInside);
    EXPECT_NE(cbThread, std::this_thread::get_id());
    // restart fires again with the last interval
    EXPECT_TRUE(t.restart());
    ASSERT_TRUE(fwWaitFor([&] { return count == 2; }));
}

TEST(Timer, PeriodicRepeatsUntilStoppedAndEachTimerHasItsOwnThread)
{
    MMSTimer a(false), b(false);
    std::atomic<int> na{0}, nb{0};
    std::thread::id ta, tb;
    a.timeOut.connect([&] { ta = std::this_thread::get_id(); ++na; });
    b.timeOut.connect([&] { tb = std::this_thread::get_id(); ++nb; });
    a.start(2);
    b.start(2);
    ASSERT_TRUE(fwWaitFor([&] { return na >= 3 && nb >= 3; }));
    a.stop();
    b.stop();
    EXPECT_FALSE(a.isRunning());
    EXPECT_NE(ta, tb);
    int after = na;
    std::this_thread::sleep_for(20ms);
    EXPECT_LE(na - after, 1);  // at most one that was already under way
}

// The first shot would be due at 300 ms; the second start moves it to about 100 + 300 = 400 ms.
// The check at about 350 ms lies between the two, so a count of 0 shows that the first deadline
// was dropped.
TEST(Timer, StartWhileArmedCountsAnewAndStopPreventsTheShot)
{
    MMSTimer t(true);
    std::atomic<int> count{0};
    t.timeOut.connect([&] { ++count; });
    uint64_t t0 = mmsMonotonicMs();
    t.start(300);
    std::this_thread::sleep_for(100ms);
    t.start(300);  // pushed back
    uint64_t restarted = mmsMonotonicMs();
    std::this_thread::sleep_for(250ms);
    uint64_t checked = mmsMonotonicMs();
    // Judged only when this thread kept to its schedule.
    bool onTime = restarted - t0 < 280 && checked - restarted < 290;
    if (onTime) {
        EXPECT_EQ(count, 0);
        EXPECT_GE(checked - t0, 300u);
    }
    // On a slow host the shot may already have fired, so the count is compared with itself and not
    // with 0.
    int before = count;
    t.stop();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count, before);  // stopped: no shot after it
}

TEST(Timer, MayBeDeletedFromItsOwnCallback)
{
    std::atomic<bool> done{false};
    auto* t = new MMSTimer(true);
    // The timer goes away while its own signal is calling this handler. The timer thread must
    // therefore not touch the object again once the handler returns.
    t->timeOut.connect([&] {
        delete t;
        done = true;
    });
    t->start(1);
    ASSERT_TRUE(fwWaitFor([&] { return done.load(); }));
    // Gives the timer thread time to run to its end, so that a late access to the deleted timer
    // falls within this test.
    std::this_thread::sleep_for(10ms);
}

TEST(Mutex, ErrorCheckingAndTrylock)
{
    MMSMutex m;
    EXPECT_EQ(m.lock(), 0);
    EXPECT_EQ(m.lock(), EDEADLK);  // the owner again: refused, not hung
    int other = -1;
    // Runs in another thread to see the lock from a non-owner. The join comes before other is
    // read, so a plain int will do.
    std::thread([&] { other = m.trylock(); }).join();
    EXPECT_EQ(other, EBUSY);
    EXPECT_EQ(m.unlock(), 0);
    EXPECT_EQ(m.unlock(), EPERM);  // not the owner any more
    EXPECT_EQ(m.trylock(), 0);
    EXPECT_EQ(m.unlock(), 0);
}

namespace {
class Worker : public MMSThread {
public:
    std::atomic<int> loops{0};
    std::atomic<bool> stopFlag{false};
    bool sleepy = false;
    void threadMain() override
    {
        while (!stopFlag) {
            ++loops;
            if (sleepy) sleep(1);  // a cancellation point
            else usleep(1000);
        }
    }
};
}  // namespace

TEST(Thread, StartRunningAndCancel)
{
    Worker w;
    EXPECT_FALSE(w.isRunning());
    ASSERT_TRUE(w.start());
    EXPECT_TRUE(w.isRunning());
    EXPECT_FALSE(w.start());  // once at a time
    ASSERT_TRUE(fwWaitFor([&] { return w.loops > 2; }));
    w.stopFlag = true;
    // The thread uses members of w, so it must have ended before w goes out of scope.
    w.join();
    EXPECT_FALSE(w.isRunning());

    Worker s;
    s.sleepy = true;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(fwWaitFor([&] { return s.loops > 0; }));
    // stopFlag stays false here, so cancelling is the only way out of the loop. The thread has
    // ended by the time cancel() returns, as the next check shows.
    EXPECT_TRUE(s.cancel());
    EXPECT_FALSE(s.isRunning());
}

// When the end is below the start, one turn of 1000000 is added: 100 + 1000000 - 999900 = 200. A
// gap of a whole turn, about 16.7 minutes, cannot be told from none.
TEST(Clock, MillisecondClockWrapsAtOneMillion)
{
    struct {
        unsigned start, end, diff;
    } cases[] = {{0, 0, 0}, {100, 350, 250}, {999900, 100, 200}, {999999, 0, 1}, {5, 999999, 999994}};
    for (auto& c : cases) EXPECT_EQ(getMDiff(c.start, c.end), c.diff) << c.start << " " << c.end;
    unsigned a = getMTimeStamp();
    EXPECT_LT(a, 1000000u);
    usleep(20000);
    unsigned d = getMDiff(a, getMTimeStamp());
    // Both stamps are whole milliseconds, so a 20 ms sleep might be measured as 19. The upper
    // limit leaves room for a busy host.
    EXPECT_GE(d, 19u);
    EXPECT_LT(d, 2000u);
}

TEST(Events, PrefixSignupsReceiveSynchronouslyInTheSendersThread)
{
    MMSEventSignup all("ZELTINPUTEVENT");
    MMSEventSignup rec("ZELTINPUTEVENT.RECORDER");
    MMSEventSignup other("OTHER");
    std::vector<std::string> seenAll, seenRec;
    int seenOther = 0;
    std::thread::id where;
    all.getSignal()->connect([&](MMSEvent* e) {
        where = std::this_thread::get_id();
        seenAll.push_back(e->getHeading() + ":" + e->getData("status") + ":" + e->getData("value"));
    });
    rec.getSignal()->connect([&](MMSEvent* e) { seenRec.push_back(e->getData("status")); });
    other.getSignal()->connect([&](MMSEvent*) { ++seenOther; });
    MMSEvent before("ZELTINPUTEVENT.RECORDER");
    before.send();  // nobody signed up yet
    EXPECT_TRUE(seenAll.empty());
    // Connecting a handler is not enough: events arrive from executeSignup() on, and the one sent
    // before it is not kept for later.
    all.executeSignup();
    rec.executeSignup();
    other.executeSignup();

    std::thread t([&] {
        MMSEvent e("ZELTINPUTEVENT.RECORDER");
        e.setData("status", "stopcfm");
        e.setData("value", "0");
        e.send();
        // The handlers fill plain vectors without a lock. That works because they run inside
        // send(), in this thread, and the main thread reads the vectors after the join.
        EXPECT_EQ(seenAll.size(), 1u);  // delivered before send returned
        EXPECT_EQ(where, std::this_thread::get_id());
        MMSEvent t2("ZELTINPUTEVENT.TIMEOUT");
        t2.setData("TIMEOUT", "DISPLAY");
        t2.send();
    });
    t.join();
    ASSERT_EQ(seenAll.size(), 2u);
    EXPECT_EQ(seenAll[0], "ZELTINPUTEVENT.RECORDER:stopcfm:0");
    // A key that was not set reads as an empty string: this event carries only TIMEOUT, so status
    // and value leave just their colons.
    EXPECT_EQ(seenAll[1], "ZELTINPUTEVENT.TIMEOUT::");
    EXPECT_EQ(seenRec, std::vector<std::string>{"stopcfm"});
    EXPECT_EQ(seenOther, 0);
}

// An event sent from inside a handler waits until the running handler has returned. Delivered at
// once, it would find the mutex held by its own thread, try for about a second (100 * 10 ms) and
// give up.
TEST(Events, NestedSendInsideADispatchDoesNotDeadlockOnTheDispatchersTrylock)
{
    // The dispatcher's pattern: an error-checking mutex taken by trylock
    // with 10 ms sleeps, held for the whole dispatch.
    MMSMutex eventMutex;
    MMSEventSignup s("ZELTINPUTEVENT");
    std::vector<std::string> order;
    s.getSignal()->connect([&](MMSEvent* e) {
        int tries = 0;
        while (eventMutex.trylock() != 0) {
            if (++tries > 100) {
                ADD_FAILURE() << "dispatch waited on itself";
                return;
            }
            usleep(10000);
        }
        order.push_back("begin " + e->getHeading());
        if (e->getHeading() == "ZELTINPUTEVENT.TIMEOUT") {
            MMSEvent nested("ZELTINPUTEVENT.GOTOLIVE");
            nested.send();
        }
        order.push_back("end " + e->getHeading());
        eventMutex.unlock();
    });
    s.executeSignup();
    MMSEvent e("ZELTINPUTEVENT.TIMEOUT");
    e.send();
    std::vector<std::string> want = {"begin ZELTINPUTEVENT.TIMEOUT", "end ZELTINPUTEVENT.TIMEOUT",
                                     "begin ZELTINPUTEVENT.GOTOLIVE", "end ZELTINPUTEVENT.GOTOLIVE"};
    // The outer "end" before the nested "begin" is the proof that the nested event was put off.
    EXPECT_EQ(order, want);
}

// Events come from several threads at once (message-queue reader, timers,
// input timers). Each sign-up sees every event exactly once, and a sign-up
// deleted meanwhile is never called after its destructor returned.
TEST(Events, SendersInSeveralThreadsAtOnce)
{
    MMSEventSignup s("MT.");
    std::atomic<int> got{0};
    s.getSignal()->connect([&](MMSEvent* e) {
        if (e->getData("k") == "v") ++got;
    });
    s.executeSignup();
    struct Probe {
        std::atomic<int> calls{0};
        std::atomic<bool> dead{false};
        std::atomic<int> afterDeath{0};
    };
    // Shared with the handler, so the counters outlive the sign-up and a late call can still be
    // recorded.
    auto probe = std::make_shared<Probe>();
    auto* late = new MMSEventSignup("MT.");
    late->getSignal()->connect([probe](MMSEvent*) {
        if (probe->dead) ++probe->afterDeath;
        ++probe->calls;
    });
    late->executeSignup();
    constexpr int kThreads = 4, kEach = 3000;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([] {
            for (int i = 0; i < kEach; ++i) {
                MMSEvent e("MT.X");
                e.setData("k", "v");
                e.send();
            }
        });
    // Waits until events are flowing, so that the delete below falls among the senders' calls. The
    // limit of 100 is small against the 12000 events to come.
    ASSERT_TRUE(fwWaitFor([&] { return probe->calls > 100; }, 5000));
    delete late;
    // Set after the delete has returned. A call that was under way during the delete is allowed;
    // one that starts later adds to afterDeath.
    probe->dead = true;
    for (auto& t : senders) t.join();
    // 4 * 3000 = 12000: the surviving sign-up misses no event and gets none twice, although
    // another was removed meanwhile.
    EXPECT_EQ(got, kThreads * kEach);
    EXPECT_EQ(probe->afterDeath, 0);
}

TEST(Events, ASignupDeletedStopsReceiving)
{
    int n = 0;
    {
        MMSEventSignup s("X.");
        s.getSignal()->connect([&](MMSEvent*) { ++n; });
        s.executeSignup();
        MMSEvent("X.A").send();
    }
    MMSEvent("X.A").send();
    EXPECT_EQ(n, 1);
    // Deleted from inside its own handler.
    auto* self = new MMSEventSignup("X.");
    self->getSignal()->connect([&](MMSEvent*) {
        ++n;
        delete self;
    });
    self->executeSignup();
    MMSEvent("X.B").send();
    // The handler deleted its sign-up on the first X.B, so this one finds nobody: 1 from the block
    // above and 1 from here make 2.
    MMSEvent("X.B").send();
    EXPECT_EQ(n, 2);
}

TEST(ExecuteCmd, SplitsAtBlanksStripsLdPreloadAndRunsUnderTheRunner)
{
    FwFolder f;
    mkdir((f.dir + "/bin").c_str(), 0755);
    std::string script = f.dir + "/bin/probe";
    {
        std::ofstream o(script);
        // ${LD_PRELOAD-unset} without a colon prints "unset" only when the variable is absent, so
        // one that was merely emptied would show. The output path is relative, which puts the file
        // into the folder FwFolder changed to.
        o << "#!/bin/sh\necho \"args:$#:$1:$2\" > probe.out\necho \"preload:${LD_PRELOAD-unset}\" >> probe.out\n";
    }
    chmod(script.c_str(), 0755);
    setenv("LD_PRELOAD", "", 1);  // present but harmless in this process
    pid_t pid = -1;
    // The two blanks before "one" count as a single separator. An empty argument between them
    // would make the script report three arguments.
    ASSERT_TRUE(executeCmd("./bin/probe  one two", &pid));
    unsetenv("LD_PRELOAD");
    ASSERT_GT(pid, 0);
    int status = 0;
    // The started program is a direct child, so it can be waited for. Only after that is its
    // output file complete.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::ifstream in(f.dir + "/probe.out");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "args:2:one:two\npreload:unset\n");

    EXPECT_TRUE(file_exist("probe.out"));
    EXPECT_TRUE(file_exist("/bin/probe"));  // a board path, under the root
    EXPECT_FALSE(file_exist("nothere"));
    EXPECT_EQ(iToStr(-1), "-1");
    // A program that cannot be started leaves the caller's pid as it was
    // (the caller's 0 for "none": -1 would make waitpid and kill act on
    // every process) and says so with the exec failure line.
    pid = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(executeCmd("./bin/missing now", &pid));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\nError while exec: ./bin/missing"), std::string::npos) << err;
    EXPECT_EQ(pid, 0);
    pid = 123;
    // A command of blanks names no program. It is refused and the pid keeps its 123.
    EXPECT_FALSE(executeCmd("   ", &pid));
    EXPECT_EQ(pid, 123);
}

namespace {
// One-shot loopback HTTP server answering with a canned response.
struct LoopServer {
    int fd = -1;
    int port = 0;
    std::thread th;
    explicit LoopServer(const std::string& response)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is 0, so the system picks a free one and getsockname() reads it
        // back. Tests running at the same time thus do not clash.
        bind(fd, (sockaddr*)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, (sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
        listen(fd, 1);
        th = std::thread([this, response] {
            int c = accept(fd, nullptr, nullptr);
            if (c < 0) return;
            char buf[2048];
            std::string req;
            // A request may arrive in several pieces, so reading goes on to the blank line that
            // ends the HTTP header.
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, (size_t)n);
            }
            request = req;
            // MSG_NOSIGNAL turns a client that has already gone into an error instead of a SIGPIPE
            // for the test program.
            send(c, response.data(), response.size(), MSG_NOSIGNAL);
            // The canned answers carry no Content-Length, so closing the connection is what marks
            // the end of the body.
            close(c);
        });
    }
    ~LoopServer()
    {
        // Wakes a server thread that still waits in accept() because no client came; the join
        // would hang otherwise. The descriptor is closed after the join, when the thread no longer
        // uses it.
        shutdown(fd, SHUT_RDWR);
        th.join();
        close(fd);
    }
    std::string request;
};
}  // namespace

TEST(File, ReadsLocalAndHttpNamesAndReportsErrors)
{
    FwFolder f;
    {
        std::ofstream o(f.dir + "/data.bin", std::ios::binary);
        // The length is given because the data holds a zero byte, at which a plain C string would
        // end after "AB".
        o << std::string("AB\0CD", 5);
    }
    {
        MMSFile file("data.bin");
        void* p = nullptr;
        size_t n = 0;
        ASSERT_TRUE(file.readBufferEx(&p, &n));
        EXPECT_EQ(std::string((char*)p, n), std::string("AB\0CD", 5));
        // readBufferEx() hands over a buffer that the caller has to free. On failure, as below,
        // the pointer stays null.
        free(p);
    }
    {
        MMSFile missing("nothere.bin");
        void* p = nullptr;
        size_t n = 0;
        // The error is known as soon as the object is built, before anything is read.
        EXPECT_NE(missing.getLastError(), MMSFile::MMSFILE_ERROR_NONE);
        EXPECT_FALSE(missing.readBufferEx(&p, &n));
        EXPECT_EQ(p, nullptr);
    }
    {
        LoopServer srv("HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\nJPEGDATA");
        // The scheme is recognised in capitals too. Without that the name would be taken for a
        // local file.
        MMSFile file("HTTP://127.0.0.1:" + std::to_string(srv.port) + "/still/a.jpg");
        void* p = nullptr;
        size_t n = 0;
        ASSERT_EQ(file.getLastError(), MMSFile::MMSFILE_ERROR_NONE);
        ASSERT_TRUE(file.readBufferEx(&p, &n));
        // The buffer holds the body alone; the status line and header have been taken off.
        EXPECT_EQ(std::string((char*)p, n), "JPEGDATA");
        free(p);
        EXPECT_EQ(srv.request.rfind("GET /still/a.jpg HTTP/1.0\r\n", 0), 0u) << srv.request;
    }
    {
        LoopServer srv("HTTP/1.0 404 Not Found\r\n\r\nnope");
        MMSFile file("http://127.0.0.1:" + std::to_string(srv.port) + "/x.jpg");
        // The connection worked, but a 404 still counts as a read error, so the text of an error
        // page is not taken for a picture.
        EXPECT_EQ(file.getLastError(), MMSFile::MMSFILE_ERROR_READ);
    }
}
