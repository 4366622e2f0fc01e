// The factory-test workers: the microcontroller port without the power
// logic, and the GPS, G-sensor and card-poll worker, each on a real
// pseudo-terminal or node of a board root.
#include "board.h"
#include "serial_ctrl.h"
#include "thread_ctrl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks every 2 ms until the time is up. The last call after the loop catches a condition that
// came true during the final sleep.
bool waitUntil(const std::function<bool()>& cond, int ms = 3000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

// A board root with one serial port on a pseudo-terminal.
class PortBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An array and not a pointer to a literal, because mkdtemp writes the name it chose over
        // the six X characters.
        char tmpl[] = "/tmp/uifactoryXXXXXX";
        root = mkdtemp(tmpl);
        std::string cmd = "mkdir -p '" + root + "/dev' '" + root + "/sys/devices/virtual/input/input0'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        board_set_root(root);
    }
    void TearDown() override
    {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
        std::string cmd = "rm -rf '" + root + "'";
        (void)!system(cmd.c_str());
    }
    void port(const char* logical)
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        // The test keeps its own descriptor on the slave side. Without it, the master would see a
        // hangup whenever the code under test closes the port, as it may when it reopens it.
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        termios t;
        tcgetattr(slave, &t);
        // Raw mode passes bytes on as they come. In the default mode a frame without a newline
        // would be held back, carriage returns would be changed, and input would be echoed to the
        // master as if the worker had sent it.
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        ASSERT_EQ(symlink(ptsname(master), (root + logical).c_str()), 0);
    }
    void peer(const std::vector<uint8_t>& b) { ASSERT_EQ(write(master, b.data(), b.size()), (ssize_t)b.size()); }
    std::string root;
    int master = -1, slave = -1;
};

// The worker's thread adds while the test reads, so both go through the lock, and get() hands out
// a copy that can be compared without holding it.
struct Seen {
    std::mutex m;
    std::vector<std::string> events;
    void add(const std::string& e)
    {
        std::lock_guard<std::mutex> l(m);
        events.push_back(e);
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> l(m);
        return events;
    }
};

class FactoryLink : public PortBoard {
protected:
    void SetUp() override
    {
        PortBoard::SetUp();
        port("/dev/ttyTCC2");
        // The signals are connected before the start, so no notification can come before there is
        // someone to note it.
        ctrl.powerKeySignal.connect([this] { seen.add("power"); });
        ctrl.shortKeySignal.connect([this] { seen.add("short"); });
        ctrl.jackSignal.connect([this](bool on) { seen.add(on ? "jack on" : "jack off"); });
        ASSERT_TRUE(ctrl.start());
        // The worker may still be opening the port when start() returns; the tests write to it or
        // send through it at once.
        ASSERT_TRUE(waitUntil([&] { return ctrl.fd > 0; }));
    }
    void TearDown() override
    {
        // The worker has to be gone before the base class closes the terminal and deletes the
        // board root.
        ctrl.quitFlag = 1;
        ctrl.join();
        PortBoard::TearDown();
    }
    SerialCtrl ctrl;
    Seen seen;
};

TEST_F(FactoryLink, FramesBecomeNotifications)
{
    // The last byte is the low byte of the sum of the first six: 0x43 + 0x50 is 0x93, and the
    // driving frame adds up to 0x1EC, kept as 0xEC. In the second byte 0x10 gives "power", 0x40
    // "jack on" and 0x08 "short", except that 0x0C, with 0x04 also set, gives no "short". The
    // wrong identifier has a correct sum, so only its first byte can be the reason for dropping
    // it.
    struct {
        const char* what;
        std::vector<uint8_t> frame;
        std::vector<std::string> want;
    } cases[] = {
        {"main power and power key", {0x43, 0x50, 0, 0, 0, 0, 0x93}, {"power", "jack on"}},
        {"short key with the version bit", {0x43, 0x0C, 0, 0, 0, 0, 0x4F}, {"jack off"}},
        {"short key while driving", {0x43, 0xC8, 0x0C, 0x80, 0x01, 0x54, 0xEC}, {"short", "jack on"}},
        {"wrong identifier", {0x44, 0x40, 0, 0, 0, 0, 0x84}, {}},
        {"bad checksum", {0x43, 0x40, 0, 0, 0, 0, 0x00}, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        seen.events.clear();
        peer(c.frame);
        // A bad frame flushes the queues: the next one comes after that.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A good frame after each case shows the link stayed open.
        peer({0x43, 0x00, 0, 0, 0, 0, 0x43});
        // One more than the case's own events, for the "jack off" of the good frame that follows.
        ASSERT_TRUE(waitUntil([&] { return seen.get().size() >= c.want.size() + 1; }));
        // Leaves time for a surplus event to arrive; without the pause the comparison could pass
        // just before it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto want = c.want;
        want.push_back("jack off");
        EXPECT_EQ(seen.get(), want);
    }
    // Bad frames are dropped without asking for the port to be opened again.
    EXPECT_EQ(ctrl.reopen, 0);
}

TEST_F(FactoryLink, FrameInPiecesIsAssembledAndSignalsTheWaiter)
{
    std::atomic<bool> woke{false};
    // The waiter starts first and gets 20 ms to begin waiting, so it is the frame completed later
    // that wakes it. After 3000 ms without one the wait ends.
    std::thread waiter([&] { woke = ctrl.waitFrame(3000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    peer({0x43, 0x40, 0x0C});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    peer({0x80, 0x01, 0x54, 0x64});
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(seen.get(), std::vector<std::string>{"jack on"});
    const uint8_t want[7] = {0x43, 0x40, 0x0C, 0x80, 0x01, 0x54, 0x64};
    EXPECT_EQ(memcmp(ctrl.rxFrame, want, 7), 0);
    EXPECT_EQ(ctrl.reopen, 0);
}

TEST_F(FactoryLink, CommandsReachThePeer)
{
    ctrl.sendM3Command(1, 0);
    uint8_t b[4];
    ASSERT_TRUE(waitUntil([&] {
        int n = 0;
        ioctl(master, FIONREAD, &n);
        return n >= 4;
    }));
    ASSERT_EQ(read(master, b, 4), 4);
    // The third of the command's four bytes is the second argument, and the last is again a sum:
    // 0x32 + 1 + 0 = 0x33.
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x32, 1, 0, 0x33}));
    ctrl.setReopen();
    ctrl.sendM3Command(3, 0);  // skipped while the port is being reopened
    // The flag returns to 0 once the worker has opened the port again. No bytes at the master
    // after that show that the command was dropped, not kept for later.
    ASSERT_TRUE(waitUntil([&] { return ctrl.reopen == 0; }));
    int n = 0;
    ioctl(master, FIONREAD, &n);
    EXPECT_EQ(n, 0);
}

class GpsWorker : public PortBoard {};

TEST_F(GpsWorker, SentencesAreHandedOverAndOtherLinesDropped)
{
    port("/dev/ttyTCC1");
    // The line buffer's fill level is a global, so a partial line from elsewhere would otherwise
    // be put in front of the first sentence.
    nmeaLineLength = 0;
    ThreadCtrl gps(0);
    ASSERT_GE(gps.gpsFd, 0);
    std::vector<std::string> lines;
    gps.nmeaSignal.connect([&](const char* s, GpsFixRecord*) { lines.push_back(s); });
    // Nothing there: the read returns to its caller instead of spinning.
    gps.readNmeaLine();
    EXPECT_EQ(nmeaLineLength, 0);

    std::string longLine(300, 'A');
    // One valid sentence, a line without the dollar sign, 300 characters without one, and a short
    // sentence. The checksum of the last would be 4B and not 00, yet it is expected: this stage
    // hands sentences on without checking it.
    std::string text = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n"
                       "GARBAGE\n" + longLine + "\n$GPGGA,1*00\n";
    peer(std::vector<uint8_t>(text.begin(), text.end()));
    // One call need not use up all the input, so the loop repeats up to 12 times and stops at two
    // sentences. It runs in the test's own thread, so lines needs no lock.
    for (int i = 0; i < 12 && lines.size() < 2; i++) gps.gpsThreadLoop();
    ASSERT_EQ(lines.size(), 2u);
    // The carriage return is gone and the newline is kept.
    EXPECT_EQ(lines[0], "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\n");
    EXPECT_EQ(lines[1], "$GPGGA,1*00\n");
    EXPECT_LT(nmeaLineLength, NMEA_LINE_SIZE);
}

class GsensorWorker : public PortBoard {
protected:
    void value(int16_t x, int16_t y, int16_t z)
    {
        int16_t v[3] = {x, y, z};
        // Opening the stream empties the file, so it holds just one sample of six bytes, x, y and
        // z in the machine's byte order.
        std::ofstream(root + "/sys/devices/virtual/input/input0/value", std::ios::binary)
            .write((const char*)v, sizeof v);
    }
};

TEST_F(GsensorWorker, ShockFigureFromTheLastTenSamples)
{
    ThreadCtrl g(1);
    // The worker's constructor has already switched the sensor on by writing to this file.
    EXPECT_EQ(std::ifstream(root + "/sys/devices/virtual/input/input0/enable").get(), '1');
    // Samples 1 to 11 fill the ring; the twelfth computes.
    for (int i = 0; i < 11; i++) {
        // The single 100 comes as the eleventh sample, so that it is still among the last ten when
        // the twelfth is computed. The outputs stay 0 until then, even right after the 100 was
        // read.
        value(i == 10 ? 100 : 40, 7, 7);
        g.sampleGsensor();
        EXPECT_EQ(g.outputs()[0], 0) << i;
    }
    value(40, 7, 7);
    g.sampleGsensor();
    // The ring holds one 100 and nine 40s on x: swing 60, first output 60.
    EXPECT_EQ(g.outputs()[0], 60);
    EXPECT_EQ(g.outputs()[1], 0) << "a constant reading";
    // The next output subtracts the smoothed swing: sqrt(54 * 19.6) = 32.
    value(40, 7, 7);
    g.sampleGsensor();
    // 54 * 19.6 is 1058.4, whose root of about 32.5 is cut to 32. The swing is still 60, because
    // the 100 has not left the ring, so 28 remains.
    EXPECT_EQ(g.outputs()[0], 60 - 32);
}

}  // namespace
