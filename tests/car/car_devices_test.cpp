// The car's GPS receiver and G-sensor, driven by hand: what the recorder's
// side of their port and nodes receives.
#include "car.h"
#include "temp_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace {

int64_t mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The checksum of a sentence, from the text between "$" and "*".
bool checksum_ok(const std::string& s)
{
    size_t star = s.find('*');
    // Two characters must follow the star, so with the star at index 10 the sentence needs at
    // least 13. This also keeps the substr below from reading a shortened checksum.
    if (s.empty() || s[0] != '$' || star == std::string::npos || star + 3 > s.size()) return false;
    unsigned c = 0;
    for (size_t i = 1; i < star; i++) c ^= (unsigned char)s[i];
    return strtoul(s.substr(star + 1, 2).c_str(), nullptr, 16) == c;
}

// Splits the part before the star at its commas. Field 0 is the sentence name, so in an RMC
// sentence 2 is the status, 7 the speed in knots and 9 the date. Empty fields in the middle are
// kept, but an empty one at the very end is dropped by getline.
std::vector<std::string> fields(const std::string& s)
{
    std::vector<std::string> f;
    std::stringstream in(s.substr(0, s.find('*')));
    std::string x;
    while (std::getline(in, x, ',')) f.push_back(x);
    return f;
}

class CarDevices : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = std::make_unique<TempDir>("car_devices.");
        root = dir->path();
        dir->dirs({"/var/run", "/var/log"});
        ctx.root = root;
        ctx.state = car_state_map(root, true);
        ASSERT_NE(ctx.state, nullptr);
        // Only the two devices under test are moved out of the list. The others are destroyed
        // without being started.
        for (auto& d : car_make_devices())
            if (!strcmp(d->name(), "gps") || !strcmp(d->name(), "gsensor")) devs.push_back(std::move(d));
        ASSERT_EQ(devs.size(), 2u);
    }
    void TearDown() override
    {
        if (port >= 0) close(port);
        // Each test starts just one of the two, so stop() is also called on a device that never
        // started.
        for (auto& d : devs) d->stop();
        dir.reset();
    }
    CarDevice* dev(const char* name)
    {
        for (auto& d : devs)
            if (!strcmp(d->name(), name)) return d.get();
        return nullptr;
    }
    // Offers the command to the devices in turn until one takes it, and fails the test if none
    // does. ok starts as true, so a device has to clear it to refuse.
    std::string run(const std::vector<std::string>& args, bool* ok_out = nullptr)
    {
        std::string reply;
        bool ok = true;
        bool taken = false;
        for (auto& d : devs)
            if (!taken) taken = d->command(args, reply, ok);
        EXPECT_TRUE(taken) << args[0];
        if (ok_out) *ok_out = ok;
        return reply;
    }
    // The recorder's side of the port: canonical input with ICRNL.
    void open_port()
    {
        // O_NONBLOCK lets lines() end when nothing is waiting, and O_NOCTTY keeps the port from
        // becoming the test's controlling terminal.
        port = open((root + "/dev/ttyTCC1").c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY);
        ASSERT_GE(port, 0);
        struct termios t;
        memset(&t, 0, sizeof t);
        t.c_cflag = CS8 | CREAD | CLOCAL;
        t.c_iflag = IGNPAR | ICRNL;
        t.c_lflag = ICANON;
        t.c_cc[VMIN] = 1;
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        ASSERT_EQ(tcsetattr(port, TCSANOW, &t), 0);
        // Drops input that queued up before these settings applied, so the tests start with whole
        // lines.
        tcflush(port, TCIFLUSH);
    }
    // In canonical mode a read returns at most one line. ICRNL turns the "\r\n" at a sentence's
    // end into two newlines, so each sentence is followed by an empty line, which is skipped here.
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        char buf[512];
        ssize_t n;
        while ((n = read(port, buf, sizeof buf - 1)) > 0) {
            std::string l(buf, (size_t)n);
            while (!l.empty() && l.back() == '\n') l.pop_back();
            if (!l.empty()) out.push_back(l);
        }
        return out;
    }
    std::vector<std::string> rmc(const std::vector<std::string>& ls)
    {
        std::vector<std::string> r;
        // The type stands after "$" and a two-letter talker, as in "$GPRMC". compare() throws on a
        // line shorter than three characters.
        for (auto& l : ls)
            if (l.compare(3, 3, "RMC") == 0) r.push_back(l);
        return r;
    }
    std::unique_ptr<TempDir> dir;
    std::string root;
    CarContext ctx;
    std::vector<std::unique_ptr<CarDevice>> devs;
    int port = -1;
};

TEST_F(CarDevices, GpsTalksNmeaOnThePortAndFollowsItsCommands)
{
    ASSERT_TRUE(dev("gps")->start(ctx));
    open_port();
    // It talks from the start, without a fix until asked.
    dev("gps")->tick(500);
    auto first = rmc(lines());
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(fields(first[0])[2], "V");
    EXPECT_EQ(ctx.state->gps_fix.load(), 0);
    bool ok;
    run({"gps", "fix"});
    EXPECT_EQ(run({"speed", "72"}, &ok), "speed 72 km/h");
    EXPECT_TRUE(ok);
    // The state keeps tenths of a km/h, so 72 becomes 720.
    EXPECT_EQ(ctx.state->speed_kmh_x10.load(), 720);
    int64_t t = 1000;
    // Ticks at 1000, 2000 and 3000 and leaves t at 4000. With at least two sentences a tick, six
    // or more lines must arrive.
    for (int i = 0; i < 3; i++, t += 1000) dev("gps")->tick(t);
    auto ls = lines();
    ASSERT_GE(ls.size(), 6u);
    for (auto& l : ls) EXPECT_TRUE(checksum_ok(l)) << l;
    auto r = rmc(ls);
    ASSERT_GE(r.size(), 2u);
    auto f = fields(r.back());
    ASSERT_GE(f.size(), 10u);
    EXPECT_EQ(f[2], "A");
    // The sentence carries knots: 72 km/h is about 38.88, and multiplying by 1.852 gives the km/h
    // back.
    EXPECT_NEAR(atof(f[7].c_str()) * 1.852, 72.0, 0.01);
    EXPECT_EQ(ctx.state->gps_fix.load(), 1);

    run({"gps", "lose"});
    dev("gps")->tick(t += 1000);
    r = rmc(lines());
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(fields(r.back())[2], "V");
    EXPECT_EQ(ctx.state->gps_fix.load(), 0);
    run({"gps", "fix"});
    dev("gps")->tick(t += 1000);
    r = rmc(lines());
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(fields(r.back())[2], "A");

    struct {
        std::vector<std::string> args;
    } refused[] = {{{"gps"}}, {{"gps", "fly"}}, {{"gps", "replay", "/nonexistent/log"}}, {{"speed", "-3"}},
                   {{"speed", "fast"}}, {{"speed"}}};
    for (auto& c : refused) {
        run(c.args, &ok);
        EXPECT_FALSE(ok) << c.args[0] << " " << c.args.size();
    }
}

TEST_F(CarDevices, GpsReplaysALogAtItsOwnRateTimesTheSpeedFactor)
{
    ctx.speed_factor = 2;
    ASSERT_TRUE(dev("gps")->start(ctx));
    open_port();
    int64_t t = 1000;
    dev("gps")->tick(t);
    // Empties the port of synthesised sentences, so that the exact counts below see the log's
    // lines alone.
    lines();
    // Three seconds of log two seconds apart: one second apart at factor 2.
    std::ofstream(root + "/drive.nmea") << "$GPRMC,100000,A,3700.000,N,12700.000,E,10.0,0,261226,,*00\r\n"
                                           "$GPGGA,100000,3700.000,N,12700.000,E,1,08,0.9,40,M,19,M,,*00\r\n"
                                           "$GPRMC,100002,A,3700.100,N,12700.000,E,20.0,0,261226,,*00\r\n"
                                           "$GPRMC,100004,A,3700.200,N,12700.000,E,30.0,0,261226,,*00\r\n";
    ctx.client_dir = root;  // a relative name is the client's
    bool ok;
    run({"gps", "replay", "drive.nmea"}, &ok);
    ASSERT_TRUE(ok);
    dev("gps")->tick(t += 10);
    auto ls = lines();
    // The first two log lines carry the same time, 100000, and so go out in one tick.
    ASSERT_EQ(ls.size(), 2u);
    // The line is passed on as it stands in the log, down to its "*00", and only the line ending
    // is gone.
    EXPECT_EQ(ls[0], "$GPRMC,100000,A,3700.000,N,12700.000,E,10.0,0,261226,,*00");
    // 10.0 knots are 18.52 km/h, kept as 185 tenths.
    EXPECT_EQ(ctx.state->speed_kmh_x10.load(), 185);
    // Only 900 ms after the first log second, and the next is due at 1000 ms. The tick 100 ms
    // later reaches it exactly.
    dev("gps")->tick(t += 900);
    EXPECT_TRUE(lines().empty());
    dev("gps")->tick(t += 100);
    ls = lines();
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_NE(ls[0].find("100002"), std::string::npos);
    dev("gps")->tick(t += 1000);
    ls = lines();
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_NE(ls[0].find("100004"), std::string::npos);
    // After the log the drive goes on, synthesised.
    dev("gps")->tick(t += 1000);
    auto r = rmc(lines());
    ASSERT_FALSE(r.empty());
    EXPECT_TRUE(checksum_ok(r[0])) << r[0];
}

TEST_F(CarDevices, GsensorValueNodeCarriesGravityNoiseAndShocks)
{
    ASSERT_TRUE(dev("gsensor")->start(ctx));
    const std::string dir = root + "/sys/devices/virtual/input/input0";
    for (const char* n : {"name", "enable", "bandwidth", "delay", "range", "gather"})
        EXPECT_EQ(access((dir + "/" + n).c_str(), F_OK), 0) << n;
    auto value = [&] {
        std::ifstream f(dir + "/value", std::ios::binary);
        std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(b.size(), 6u);
        std::vector<int> v;
        // Each axis is a signed 16-bit number, low byte first: -500 is 0xFE0C and arrives as 0C
        // FE. The casts to uint8_t stop a negative low byte from spreading its sign over the high
        // one.
        for (int i = 0; i < 3; i++) v.push_back((int16_t)((uint8_t)b[2 * i] | ((uint8_t)b[2 * i + 1] << 8)));
        return v;
    };
    dev("gsensor")->tick(mono_ms());
    auto v = value();
    EXPECT_LE(std::abs(v[0]), 3);
    // Gravity shows as 256 on the third axis, and the margin of 3 allows for the noise.
    EXPECT_NEAR(v[2], 256, 3);
    bool ok;
    run({"shock", "y", "-500", "200"}, &ok);
    ASSERT_TRUE(ok);
    // The command names no start time, so these ticks go by the real monotonic clock: 10 ms on is
    // inside the 200 ms shock, and 250 ms on is past its end.
    dev("gsensor")->tick(mono_ms() + 10);
    v = value();
    EXPECT_NEAR(v[1], -500, 3);
    EXPECT_NEAR(v[2], 256, 3);
    dev("gsensor")->tick(mono_ms() + 250);
    EXPECT_LE(std::abs(value()[1]), 3);
    // In turn: an unknown axis, no strength, no duration, a strength above the 32767 a 16-bit
    // value can hold, a missing argument, and a number that is not plain digits.
    for (auto& bad : std::vector<std::vector<std::string>>{
             {"shock", "w", "100", "100"}, {"shock", "x", "0", "100"}, {"shock", "x", "100", "0"},
             {"shock", "x", "40000", "100"}, {"shock", "x", "100"}, {"shock", "x", "1e3", "100"}}) {
        run(bad, &ok);
        EXPECT_FALSE(ok) << bad[1] << " " << (bad.size() > 2 ? bad[2] : "");
    }
}

}  // namespace
