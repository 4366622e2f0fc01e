// The GPS receiver on a real pseudo-terminal: the kernel's tty layer with
// the receiver's settings carries the sentences; fix, loss, the report node
// and the clock, set once through the board clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "board.h"
#include "clock.h"
#include "event/event_gps.h"
#include "core/config.h"

namespace {

// Copies: the record is packed.
int fix() { return GetSystemConfig()->gpsFix; }
double speed() { return GetSystemConfig()->gpsSpeed; }

// A missing file and an empty one both come back as "", so a check against "" shows only that
// nothing has been written.
std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Each test gets its own root directory and pseudo-terminal. The test keeps the master end and
// plays the receiver, while the code under test opens the slave end through the symlink under the
// root.
class Gps : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/gps_test.XXXXXX";
        root = mkdtemp(tmpl);
        ASSERT_EQ(system(("mkdir -p " + root + "/dev " + root + "/sbin " + root + "/var/lib/board " + root +
                          "/sys/devices/platform/report")
                             .c_str()),
                  0);
        // Starts empty so that a later "0" or "1" must come from a reported change of fix.
        std::ofstream(root + "/sys/devices/platform/report/gps") << "";
        std::ofstream hw(root + "/sbin/hwclock");
        hw << "#!/bin/sh\necho \"$*\" >> " << root << "/hwclock.log\n";
        // Closed before use: the text must be flushed, and Linux refuses to execute a file still
        // open for writing.
        hw.close();
        chmod((root + "/sbin/hwclock").c_str(), 0755);
        int slave;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(symlink(ttyname(slave), (root + "/dev/ttyTCC1").c_str()), 0);
        close(slave);
        board_set_root(root);
        gps_reset_for_test();
        GetSystemConfig()->utcOffsetIndex = 81;  // +09:00
    }
    void TearDown() override
    {
        gps_reset_for_test();
        close(master);
        board_set_root("");
        ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
    }
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    void send(const std::string& text) { ASSERT_EQ(write(master, text.data(), text.size()), (ssize_t)text.size()); }
    // One turn per line sent, as the thread takes them.
    void turns(int n, int timeout_ms = 200)
    {
        for (int i = 0; i < n; i++) gps_thread_turn(timeout_ms);
    }
    std::string report() { return slurp(root + "/sys/devices/platform/report/gps"); }
    std::string root;
    int master = -1;
};

// 3733.000 is 37 degrees 33 minutes, 37 + 33/60 = 37.55; 12658.000 is 126 + 58/60 = 126.966667.
// The date field is day, month, year.
const char* kFix = "$GPRMC,235958,A,3733.000,N,12658.000,E,054.0,090.0,311226,,*00\r\n";

TEST_F(Gps, PortTakesTheReceiversLineSettings)
{
    ASSERT_GE(gps_open(GPS_PORT), 0);
    struct termios t;
    // On Linux, asking the master returns the slave's settings, so the port's own descriptor isn't
    // needed.
    ASSERT_EQ(tcgetattr(master, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);
    EXPECT_EQ(t.c_cflag & (PARENB | CRTSCTS), 0u);
    EXPECT_TRUE(t.c_iflag & ICRNL);
    EXPECT_TRUE(t.c_iflag & IGNPAR);
    // Exact equality also rules out ECHO, which would send each sentence back to the master.
    // ICANON makes one read return at most one line.
    EXPECT_EQ(t.c_lflag, (tcflag_t)ICANON);
    EXPECT_EQ(t.c_oflag, 0u);
}

TEST_F(Gps, SerialOpenerGivesARawPortAndRefusesWhatItCannotSet)
{
    int fd = gps_serial_open(GPS_PORT, 4800);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    struct termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B4800);
    EXPECT_EQ(cfgetispeed(&t), B4800);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), (tcflag_t)CS8);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // Raw: bytes come through unchanged and without waiting for a line end.
    send("$G\r\x03");
    // Each byte sent probes one setting: ICRNL would turn the CR into a newline, ISIG would
    // swallow 0x03 as the interrupt character, and ICANON would hold everything back for lack of a
    // line end.
    char buf[8] = {};
    ssize_t n = -1;
    // The descriptor doesn't block, so a read may come before the tty layer has delivered the
    // bytes; this retries for roughly 100 ms.
    for (int i = 0; i < 100 && n <= 0; i++) {
        n = read(fd, buf, sizeof buf);
        if (n <= 0) usleep(1000);
    }
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "$G\r\x03");
    close(fd);

    // A regular file opens normally but has no terminal attributes. It lies under the test root,
    // though the opener is given the path without it.
    std::ofstream(root + "/dev/plain") << "not a terminal";
    EXPECT_EQ(gps_serial_open("/dev/plain", 9600), -1);
    EXPECT_EQ(gps_serial_open("/dev/none", 9600), -1);
    EXPECT_EQ(gps_serial_open(GPS_PORT, 12345), -1);  // no such speed
}

TEST_F(Gps, FixOnTheSixthTurnSetsTheClockOnceAndIsLostAfterSilence)
{
    setenv("TZ", "EST5EDT", 1);  // the clock must not depend on it
    tzset();
    ASSERT_GE(gps_open(GPS_PORT), 0);
    const time_t before = board_time();
    // Five valid sentences aren't enough: neither gpsFix nor the report node may change before the
    // sixth.
    for (int i = 0; i < 5; i++) {
        send(kFix);
        turns(1);
    }
    EXPECT_EQ(fix(), 0);
    EXPECT_EQ(report(), "");
    send(kFix);
    turns(1);
    EXPECT_EQ(fix(), 1);
    // The node's sense is the reverse of gpsFix: "0" reports a fix, "1" its loss.
    EXPECT_EQ(report(), "0");
    // 54 knots * 1.852 = 100.008 km/h.
    EXPECT_NEAR(speed(), 100.008, 1e-6);
    // The clock: 2026-12-31 23:59:58 UTC plus nine hours, the next sentence's time.
    send(kFix);
    turns(1);
    const time_t want = 1798761598 + 9 * 3600;
    EXPECT_NEAR((double)board_time(), (double)want, 2.0) << "was " << before;
    EXPECT_EQ(slurp(root + "/hwclock.log"), "-wu\n");
    const gps_capture_data* c = gps_get_capture();
    // The capture keeps the sentence's UTC date, although the clock, nine hours on, already reads
    // 08:59:58 on 1 January 2027.
    EXPECT_EQ(c->year, 26);
    EXPECT_EQ(c->month, 12);
    EXPECT_EQ(c->day, 31);
    EXPECT_NEAR(c->lati, 37.55f, 1e-4);
    EXPECT_NEAR(c->longi, 126.966667f, 1e-4);
    EXPECT_EQ(c->dir_lati, 1);
    EXPECT_EQ(c->dir_long, 1);

    // A later fix in the same run leaves the clock alone.
    send("$GPRMC,120000,A,3733.000,N,12658.000,E,054.0,090.0,010627,,*00\r\n");
    turns(1);
    EXPECT_NEAR((double)board_time(), (double)want, 2.0);
    // The script appends, so a second setting would have left a second line.
    EXPECT_EQ(slurp(root + "/hwclock.log"), "-wu\n");

    // Silence: the fix goes on the eleventh silent turn, once.
    turns(10, 20);
    EXPECT_EQ(fix(), 1);
    turns(1, 20);
    EXPECT_EQ(fix(), 0);
    EXPECT_EQ(report(), "1");
    EXPECT_EQ(speed(), 0);
    EXPECT_EQ(gps_get_capture()->lati, 0);
    unsetenv("TZ");
    tzset();
}

TEST_F(Gps, VoidStatusDropsTheFix)
{
    ASSERT_GE(gps_open(GPS_PORT), 0);
    for (int i = 0; i < 6; i++) {
        send(kFix);
        turns(1);
    }
    ASSERT_EQ(fix(), 1);
    // Lines keep arriving here, so the port is not silent; eleven void sentences still cost the
    // fix, as eleven silent turns do.
    for (int i = 0; i < 11; i++) {
        send("$GPRMC,235959,V,,,,,,,311226,,*00\r\n");
        turns(1);
    }
    EXPECT_EQ(fix(), 0);
    EXPECT_EQ(report(), "1");
}

TEST_F(Gps, OverlongAndForeignLinesAreDroppedWhole)
{
    ASSERT_GE(gps_open(GPS_PORT), 0);
    // Longer than the line buffer, with a sentence hidden at its end.
    send("$GPRMC" + std::string(300, 'x') + "$GPRMC,235958,A,1000.000,S,01000.000,W,1,0,311226,,\r\n");
    // The tail is a complete sentence in itself. A reader that resumed in the middle of the line
    // after filling its buffer would accept it and set status to 1.
    turns(1);
    EXPECT_EQ(gps_get_fix()->status, 0);
    send("GPRMC,235958,A,1000.000,S,01000.000,W,1,0,311226,,\r\n");  // no "$"
    turns(1);
    EXPECT_EQ(gps_get_fix()->status, 0);
    // The same sentence, now alone on its line, is accepted, so the earlier refusals were due to
    // the framing and not the content. South and west give direction 0, and south a negative
    // latitude.
    send("$GPRMC,235958,A,1000.000,S,01000.000,W,1,0,311226,,\r\n");
    turns(1);
    EXPECT_EQ(gps_get_fix()->status, 1);
    EXPECT_NEAR(gps_get_capture()->lati, -10.0f, 1e-5);
    EXPECT_EQ(gps_get_capture()->dir_lati, 0);
    EXPECT_EQ(gps_get_capture()->dir_long, 0);
}

TEST_F(Gps, WithoutAPortEachTurnWaitsAndCountsSilence)
{
    ASSERT_GE(gps_open(GPS_PORT), 0);
    for (int i = 0; i < 6; i++) {
        send(kFix);
        turns(1);
    }
    ASSERT_EQ(fix(), 1);
    gps_close();
    auto t0 = std::chrono::steady_clock::now();
    turns(11, 30);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Eleven turns of 30 ms should take 330 ms; the bound of 275 leaves room for timer slack.
    EXPECT_GE(ms, 11 * 25);  // waited, did not spin
    EXPECT_EQ(fix(), 0);
    // A reopen request brings the port back.
    request_gps_reopen();
    // This turn lets the request be served before the next sentence is sent.
    turns(1, 20);
    send(kFix);
    turns(1);
    EXPECT_EQ(gps_get_fix()->status, 1);
}

TEST(GpsZones, TableEntries)
{
    // Offsets are in seconds, with part hours included: index 68 is 5:45, 18000 + 2700 = 20700.
    // Indices 99, -1 and 1000 yield 0, which a caller can't tell from the real zero offset at 31.
    struct {
        int index, seconds;
    } cases[] = {{0, -11 * 3600}, {4, -8 * 3600}, {31, 0}, {56, 3 * 3600 + 1800}, {68, 5 * 3600 + 2700},
                 {81, 9 * 3600}, {98, 13 * 3600}, {99, 0}, {-1, 0}, {1000, 0}};
    for (auto& c : cases) EXPECT_EQ(gps_zone_offset(c.index), c.seconds) << c.index;
}

}  // namespace
