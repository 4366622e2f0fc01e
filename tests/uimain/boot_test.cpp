// The boot's own parts: the debug-switches file, the clock reset through
// the board clock, the recorder wait and the signal path.
#include "clock.h"
#include "mmsevent.h"
#include "sys_ctrl.h"
#include "ui_fixture.h"
#include "ui_main.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

struct Switches {
    int temperature, highTemp, timeSet, gsensor, noDelete;
};

// The braces fill Switches by position, and its five members are all int. A change of order in one
// place but not the other still compiles, and the tests would then compare the wrong switches.
Switches read()
{
    return {debugTemperature, debugHighTempNoCheck, debugTempCheckTimeSet, debugGensor, debugNoDelete};
}

void resetSwitches()
{
    // These are globals that outlive a test, which is why the fixture calls this both before and
    // after each one. 250 is the value that timeSet is expected to have when no file sets it.
    debugTemperature = debugHighTempNoCheck = debugGensor = debugNoDelete = 0;
    debugTempCheckTimeSet = 250;
}

class Boot : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetSwitches();
        ctrl = new SysCtrl(SysCtrl::PartsOnly{});
    }
    void TearDown() override { resetSwitches(); }
    UiBoard board;
    SysCtrl* ctrl = nullptr;  // lives for the process, as on the board
};

TEST_F(Boot, DebugSwitchesFile)
{
    // The numbers in want follow the members of Switches: {1, 1, 1000, 1, 0} is temperature,
    // highTemp, a time of 1000, gsensor, and noDelete off. Several cases expect the defaults for
    // different reasons: "TRUE" is not "true", a time of 100 ends as 250, and a later enable of
    // "no" takes back the "true" before it.
    struct Case {
        const char* what;
        const char* xml;  // null: no file
        Switches want;
    } cases[] = {
        {"no file", nullptr, {0, 0, 250, 0, 0}},
        {"unparsable", "<debug><function", {0, 0, 250, 0, 0}},
        {"set and numbers",
         "<debug><function name=\"active\"><func name=\"temperature\" enable=\"true\"/>"
         "<func name=\"tempCheckTimeSet\" enable=\"1000\"/><func name=\"highTempNoCheck\" enable=\"true\"/>"
         "<func name=\"debugGensor\" enable=\"true\"/></function></debug>",
         {1, 1, 1000, 1, 0}},
        {"exact comparison and the floor",
         "<debug><function name=\"active\"><func name=\"temperature\" enable=\"TRUE\"/>"
         "<func name=\"tempCheckTimeSet\" enable=\"100\"/></function></debug>",
         {0, 0, 250, 0, 0}},
        {"only the active block, in order, whole entries",
         "<debug><function name=\"other\"><func name=\"nodelete\" enable=\"true\"/></function>"
         "<function name=\"active\"><func name=\"debugGensor\" enable=\"true\"/><func name=\"debugGensor\" enable=\"no\"/>"
         "<func name=\"temperature\"/><func enable=\"true\"/><func name=\"unknown\" enable=\"true\"/></function></debug>",
         {0, 0, 250, 0, 0}},
        {"another root is still read",
         "<switches><function name=\"active\"><func name=\"nodelete\" enable=\"true\"/></function></switches>",
         {0, 0, 250, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without the reset, a switch set by one case could make the next one pass or fail,
        // whatever its own file says.
        resetSwitches();
        // A case without xml writes nothing, so a file left by an earlier case would be read in
        // its place. On the first pass there may be nothing to remove, and the result of unlink is
        // ignored.
        unlink(board.path(DEBUG_CONFIG_PATH).c_str());
        if (c.xml) board.writeFile(DEBUG_CONFIG_PATH, c.xml);
        ctrl->loadDebugConfig();
        Switches s = read();
        EXPECT_EQ(s.temperature, c.want.temperature);
        EXPECT_EQ(s.highTemp, c.want.highTemp);
        EXPECT_EQ(s.timeSet, c.want.timeSet);
        EXPECT_EQ(s.gsensor, c.want.gsensor);
        EXPECT_EQ(s.noDelete, c.want.noDelete);
    }
}

TEST_F(Boot, FastCheckModeChangesTheLinkLimits)
{
    // The time switch already stands at 250 here, yet the interval is 1000: it has no effect until
    // the temperature switch is on.
    EXPECT_EQ(mcuPollIntervalMs(), 1000u);
    EXPECT_EQ(accDebounceReadings(), 3);
    EXPECT_EQ(lowVoltageLimit(), 60);
    ctrl->setDebugConfig("temperature", "true");
    ctrl->setDebugConfig("tempCheckTimeSet", "1000");
    EXPECT_EQ(mcuPollIntervalMs(), 1000u);
    // In this mode the number of readings follows the interval so that their product stays the
    // same: 5 readings at 1000 ms and 20 at 250 ms are both 5 seconds. Outside it, 3 readings at
    // 1000 ms make 3 seconds.
    EXPECT_EQ(accDebounceReadings(), 5);
    EXPECT_EQ(lowVoltageLimit(), 5);
    ctrl->setDebugConfig("tempCheckTimeSet", "250");
    EXPECT_EQ(mcuPollIntervalMs(), 250u);
    EXPECT_EQ(accDebounceReadings(), 20);
}

time_t localTime(int y, int mon, int d, int h = 0)
{
    struct tm t{};
    // struct tm counts years from 1900 and months from 0, so 30 June 2013 is stored as year 113,
    // month 5, day 30.
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    // With -1 mktime works out for itself whether summer time applies. A fixed 0 would put July
    // dates an hour off in zones that have it, far beyond the 3 seconds allowed below.
    t.tm_isdst = -1;
    return mktime(&t);
}

// The clock is put forward on the board clock only; the host's stays.
TEST_F(Boot, DateResetMovesTheBoardClock)
{
    board.standIn("/sbin/hwclock");
    ASSERT_EQ(system(("mkdir -p '" + board.path("/var/lib/board") + "'").c_str()), 0);
    // The floor is local midnight of 1 July 2013. Noon on 30 June moves forward twelve hours to
    // reach it, while 03:00 on 1 July is already past it, so that time must stay and hwclock must
    // not run.
    struct Case {
        time_t board, want;
        bool hwclock;
    } cases[] = {
        {localTime(2013, 6, 30, 12), localTime(2013, 7, 1), true},
        {localTime(2001, 1, 1), localTime(2013, 7, 1), true},
        {localTime(2013, 7, 1, 3), localTime(2013, 7, 1, 3), false},
    };
    for (const Case& c : cases) {
        // The last case expects no hwclock entry, so those of the earlier cases have to go first.
        board.clearJournal();
        ASSERT_EQ(board_settime(c.board), 0);
        time_t host = time(nullptr);
        EXPECT_EQ(ctrl->resetDateTime(), 0);
        // Setting the host's clock to a date in 2013 would show as a step back. The comparison
        // allows for the second that may pass between the two readings.
        EXPECT_GE(time(nullptr), host) << "the host's clock moved";
        // The board clock runs on between being set and being read, hence a tolerance and not
        // equality.
        EXPECT_NEAR((double)board_time(), (double)c.want, 3.0);
        std::vector<std::string> j = board.journal();
        EXPECT_EQ(!j.empty() && j[0] == "hwclock -uw", c.hwclock);
    }
}

// The controller's event dispatch reaches the popup layer through the hooks
// the boot connects: the way back to the live view takes a shown popup down.
TEST_F(Boot, DispatchReachesThePopupLayer)
{
    // An image of -1 means that the hook was not called. Going to the live view asks for the image
    // with 10 seconds whether or not a popup was up; a timeout only takes the popup down.
    struct Case {
        const char* event;
        bool shown;
        int hides, image;
    } cases[] = {{"ZELTINPUTEVENT.GOTOLIVE", true, 1, 10},
                 {"ZELTINPUTEVENT.GOTOLIVE", false, 0, 10},
                 {"ZELTINPUTEVENT.TIMEOUT", true, 1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.event) + (c.shown ? " shown" : " none"));
        int hides = 0, image = -1;
        ctrl->hooks.popupShown = [&] { return c.shown; };
        // Only calls that hide are counted: show is true for the others, and !show then adds 0.
        ctrl->hooks.showWindow = [&](bool show, bool) { hides += !show; };
        ctrl->hooks.showImage = [&](int seconds) { image = seconds; };
        MMSEvent e(c.event);
        ctrl->dispatch.onEvent(&e);
        EXPECT_EQ(hides, c.hides);
        EXPECT_EQ(image, c.image);
    }
    // The hooks hold references to locals of the loop above, and the controller is not deleted
    // with the fixture. Clearing them keeps a later dispatch from writing to variables that no
    // longer exist.
    ctrl->hooks = {};
}

std::atomic<int> usr1{0};
void onUsr1(int) { usr1++; }

// A signal during the wait repeats it (logged); a pid of 0 waits for nothing.
TEST_F(Boot, RecorderWaitIsRepeatedAfterASignal)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onUsr1;  // no SA_RESTART: waitpid returns EINTR
    sigaction(SIGUSR1, &sa, nullptr);
    // The child lives for 400 ms and the signals come after about 100 and 200 ms, so both fall
    // inside the wait. It leaves through _exit so that it does not run the test program's exit
    // handlers or flush its copied buffers.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        usleep(400 * 1000);
        _exit(0);
    }
    // Taken before the thread starts, because pthread_self inside the lambda would name the
    // sender. pthread_kill then interrupts the waiting thread itself, where a signal to the whole
    // process could land on either.
    pthread_t self = pthread_self();
    std::thread poke([self] {
        usleep(100 * 1000);
        pthread_kill(self, SIGUSR1);
        usleep(100 * 1000);
        pthread_kill(self, SIGUSR1);
    });
    testing::internal::CaptureStderr();
    monitorRecord(child);
    std::string err = testing::internal::GetCapturedStderr();
    poke.join();
    signal(SIGUSR1, SIG_DFL);
    EXPECT_EQ(usr1.load(), 2);
    // -1 means there is no such child any more, so monitorRecord has collected it. The pid would
    // mean that it was still a zombie, 0 that it was still running.
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1) << "the recorder was not reaped";
    size_t n = 0;
    // Counts the log entries by searching on from one character past the last hit; two
    // interruptions must give two.
    for (size_t p = err.find("main:monitorRecord"); p != std::string::npos; p = err.find("main:monitorRecord", p + 1))
        n++;
    EXPECT_EQ(n, 2u) << err;
    EXPECT_NE(err.find("] waitpid"), std::string::npos);
    monitorRecord(0);
}

// The handler only writes its line and wakes the watcher, which reboots
// (here: no controller, so "/sbin/reboot" every second). The thread that
// took the signal stays parked in the handler.
TEST(BootSignal, CrashSignalWakesTheWatcherThatReboots)
{
    UiBoard board;
    board.standIn("/sbin/reboot");
    // The crash takes place in a child, so the test program survives it and can watch the journal
    // from outside.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The watcher is started before the handlers are installed, so it is there to be woken by
        // the first signal.
        startCrashWatcher();
        installSignalHandlers();
        // raise delivers to the calling thread, so it is this extra thread that ends up in the
        // handler, while the child's main thread stays in the loop below.
        std::thread t([] { raise(SIGSEGV); });
        t.detach();
        for (;;) pause();
    }
    bool rebooted = waitFor([&] {
        for (auto& l : board.journal())
            if (l.rfind("reboot", 0) == 0) return true;
        return false;
    });
    // The child never ends by itself. SIGKILL cannot be caught, so it goes even with its own
    // handlers installed, and waitpid collects it before the board is destroyed.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(rebooted) << "the watcher did not run the reboot";
}

}  // namespace
