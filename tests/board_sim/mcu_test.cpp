// The microcontroller: status frames from the car's state, commands from the
// port's bytes, the scripted faults, and the device itself on a real
// pseudo-terminal opened and set up as the programs do.
#include "mcu.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A frame is always 7 bytes. The flag picks the version report, which carries the version numbers
// where a status frame has the temperature.
Bytes frame_of(const mcu::Inputs& in, bool version = false)
{
    Bytes b(7);
    version ? mcu::version_frame(in, b.data()) : mcu::status_frame(in, b.data());
    return b;
}

// The two keys default to released, so a case names them only when it is about a key.
mcu::Inputs state(bool acc, bool main, int mv, int t10, bool pkey = false, bool skey = false)
{
    mcu::Inputs in;
    in.acc = acc, in.main_power = main, in.battery_mv = mv, in.temp_c_x10 = t10;
    in.power_key = pkey, in.short_key = skey;
    return in;
}

// The receiving side's formulas, written from the protocol's tables.
double decode_temperature(uint8_t hi, uint8_t lo)
{
    // The reading sits in the upper 13 bits in steps of 1/32 degree. 0x0C80 is 3200, shifted right
    // by 3 it is 400, and 400 x 0.03125 gives 12.5.
    unsigned raw = hi * 256u + lo;
    if (!(hi & 0x80)) return (raw >> 3) * 0.03125;
    // Below zero the number is in two's complement. 0xFFE8 inverted is 0x17, shifted it is 2, plus
    // one is 3, which gives about -0.094 for a setting of -0.1. The factor differs slightly from
    // the one above zero, so the tests compare with a tolerance.
    return -((double)(((raw ^ 0xFFFF) >> 3) + 1)) * 0.03124;
}
// 0x0154 is 340, which gives about 10.95 V. Because of the added constant, a raw value of 0
// decodes to 0.94 V and not to zero.
double decode_voltage(uint8_t hi, uint8_t lo) { return (hi * 256 + lo) * 0.029440000653266907 + 0.9399999976158142; }

TEST(McuFrames, CarStatesGiveTheProtocolsFrames)
{
    // Byte 0 is 0x43, byte 1 the status, then two bytes of temperature, two of voltage and the low
    // byte of the sum of the first six. The status bits add up: 0x80 ignition, 0x40 main power,
    // 0x10 power key, 0x08 short key, 0x04 version report. For driving at 12.5 C the sum is 0x1E4,
    // so the last byte is 0xE4.
    struct Case {
        const char* what;
        mcu::Inputs in;
        bool version;
        Bytes expect;
    } cases[] = {
        {"nothing on, cold, no supply", state(false, false, 0, 0), false, {0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x43}},
        {"main power and power key", state(false, true, 0, 0, true), false, {0x43, 0x50, 0x00, 0x00, 0x00, 0x00, 0x93}},
        {"driving, 12.5 C, 10.95 V", state(true, true, 10950, 125), false, {0x43, 0xC0, 0x0C, 0x80, 0x01, 0x54, 0xE4}},
        {"event key while driving", state(true, true, 10950, 125, false, true), false,
         {0x43, 0xC8, 0x0C, 0x80, 0x01, 0x54, 0xEC}},
        {"ignition without the jack", state(true, false, 10950, 125), false, {0x43, 0x80, 0x0C, 0x80, 0x01, 0x54, 0xA4}},
        {"below zero", state(true, true, 0, -1), false, {0x43, 0xC0, 0xFF, 0xE8, 0x00, 0x00, 0xEA}},
        {"version report", state(true, true, 10950, 125), true,
         {0x43, 0xC4, mcu::kVersionMajor, mcu::kVersionMinor, 0x01, 0x54, 0}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes want = c.expect;
        // The table leaves this sum at 0 because it depends on the version constants. Worked out
        // here, it stays right when they change.
        if (c.version) want[6] = (uint8_t)(0x43 + 0xC4 + mcu::kVersionMajor + mcu::kVersionMinor + 0x01 + 0x54);
        EXPECT_EQ(frame_of(c.in, c.version), want);
    }
}

TEST(McuFrames, ReadingsDecodeToWhatTheCarWasSet)
{
    struct Case {
        int mv, t10;
    } cases[] = {{12600, 250}, {24000, 855}, {10150, -105}, {29900, -400}, {13800, 1}, {11000, -1}};
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mv) + " mV, " + std::to_string(c.t10) + " x0.1 C");
        Bytes f = frame_of(state(true, true, c.mv, c.t10));
        // One voltage step is about 0.0294 V, so 0.015 allows just over half a step of rounding.
        EXPECT_NEAR(decode_voltage(f[4], f[5]), c.mv / 1000.0, 0.015);
        EXPECT_NEAR(decode_temperature(f[2], f[3]), c.t10 / 10.0, 0.02);
        EXPECT_EQ(f[6], mcu::checksum(f.data(), 6));
    }
}

TEST(McuCommands, BytesReassembleIntoCommands)
{
    // A command is four bytes: 0x32, the code, an argument and the low byte of their sum, so code
    // 8 with argument 0 ends in 0x3A. Bytes that belong to no valid command are counted as
    // dropped: two of noise, or all four of a command with a wrong sum. An unfinished command is
    // neither reported nor dropped.
    struct Case {
        const char* what;
        Bytes in;
        size_t chunk;  // bytes per feed
        std::vector<std::pair<int, int>> cmds;
        size_t dropped;
    } cases[] = {
        {"poll", {0x32, 0x01, 0x00, 0x33}, 4, {{1, 0}}, 0},
        {"poll a byte at a time", {0x32, 0x01, 0x00, 0x33}, 1, {{1, 0}}, 0},
        {"power off, reboot", {0x32, 0x03, 0x00, 0x35, 0x32, 0x02, 0x00, 0x34}, 3, {{3, 0}, {2, 0}}, 0},
        {"noise first", {0xFF, 0x00, 0x32, 0x08, 0x00, 0x3A}, 2, {{8, 0}}, 2},
        {"bad checksum, then a good command", {0x32, 0x01, 0x00, 0x34, 0x32, 0x03, 0x00, 0x35}, 1, {{3, 0}}, 4},
        {"a half command stays pending", {0x32, 0x01}, 1, {}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One reader serves all chunks of a case, since it has to remember a partial command
        // between feeds. A fresh one for each case keeps pending bytes from leaking into the next.
        mcu::CommandReader r;
        std::vector<mcu::CommandReader::Command> got;
        size_t dropped = 0;
        // The last chunk is cut to what is left: 8 bytes fed by 3 arrive as 3, 3 and 2.
        for (size_t i = 0; i < c.in.size(); i += c.chunk)
            r.feed(c.in.data() + i, std::min(c.chunk, c.in.size() - i), got, &dropped);
        // This has to stop the test on a mismatch, because the loop below indexes both lists by
        // the same number.
        ASSERT_EQ(got.size(), c.cmds.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].code, c.cmds[i].first);
            EXPECT_EQ(got[i].arg, c.cmds[i].second);
        }
        EXPECT_EQ(dropped, c.dropped);
    }
}

// The device on a board root, its loop run by the fixture.
class McuDevice : public SimDeviceTest {
protected:
    void SetUp() override
    {
        SimDeviceTest::SetUp();
        ASSERT_TRUE(dev.start(ctx));
        // The port as the programs open it: non-blocking, raw, 19200 baud.
        port = open((root + "/dev/ttyTCC2").c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY);
        ASSERT_GE(port, 0);
        termios t{};
        tcgetattr(port, &t);
        cfmakeraw(&t);
        cfsetspeed(&t, B19200);
        // Seven is the length of one frame. The split test lowers this value for a while to see
        // the pieces of a frame, then sets it back.
        t.c_cc[VMIN] = 7;
        t.c_cc[VTIME] = 0;
        tcsetattr(port, TCSANOW, &t);
        tcflush(port, TCIOFLUSH);
    }
    void TearDown() override
    {
        if (port >= 0) close(port);
        dev.stop();
        SimDeviceTest::TearDown();
    }
    void send(uint8_t cmd)
    {
        // The argument is 0, so the checksum is just 0x32 plus the code: code 3 ends in 0x35. The
        // bytes go out one write at a time, and the device has to reassemble them.
        uint8_t b[4] = {0x32, cmd, 0, (uint8_t)(0x32 + cmd)};
        for (uint8_t x : b) {
            ASSERT_EQ(write(port, &x, 1), 1);
            usleep(1);
        }
    }
    // One read as the link thread makes it: wait up to 1 s, read up to 7 bytes.
    Bytes read_once(int wait_ms = 1000)
    {
        Bytes out;
        int64_t until = now_ms() + wait_ms;
        while (now_ms() < until) {
            // The device gets 5 ms to act, then the port is checked without waiting. The
            // descriptor set is rebuilt in each pass because select overwrites it.
            run_for(dev, 5);
            fd_set rd;
            FD_ZERO(&rd);
            FD_SET(port, &rd);
            timeval tv{0, 0};
            if (select(port + 1, &rd, nullptr, nullptr, &tv) > 0) {
                uint8_t b[7];
                ssize_t n = read(port, b, sizeof b);
                if (n > 0) return Bytes(b, b + n);
            }
        }
        // An empty result stands for silence; the tests of the silent fault and of the power cut
        // rely on it.
        return out;
    }
    Bytes poll_frame()
    {
        send(mcu::kCmdPoll);
        return read_once();
    }
    bool cmd(std::vector<std::string> args, std::string* reply) { return cmd_to(dev, std::move(args), reply); }
    Microcontroller dev;
    int port = -1;
};

TEST_F(McuDevice, AnswersPollsWithTheCarsStateAndReportsAKeyOnce)
{
    // The state is changed after the device has started, so the frames must be built from the
    // values at the time of the poll.
    state->acc = 1;
    state->main_power = 1;
    state->battery_mv = 10950;
    state->temp_c_x10 = 125;
    Bytes first = poll_frame();
    ASSERT_EQ(first.size(), 7u);
    // 0xC4 is the usual 0xC0 plus the version bit 0x04. This first answer has to be taken before a
    // status frame can be expected.
    EXPECT_EQ(first[1], 0xC4) << "the first answer is the version report";
    EXPECT_EQ(poll_frame(), (Bytes{0x43, 0xC0, 0x0C, 0x80, 0x01, 0x54, 0xE4}));

    std::string reply;
    ASSERT_TRUE(cmd({"key", "event"}, &reply)) << reply;
    EXPECT_EQ(poll_frame()[1], 0xC8);
    EXPECT_EQ(poll_frame()[1], 0xC0) << "a short press shows in one frame";

    ASSERT_TRUE(cmd({"acc", "off"}, &reply));
    ASSERT_TRUE(cmd({"battery", "24.0"}, &reply));
    ASSERT_TRUE(cmd({"temp", "-10.5"}, &reply));
    Bytes f = poll_frame();
    ASSERT_EQ(f.size(), 7u);
    // With the ignition off, 0xC0 loses its 0x80 and main power alone remains.
    EXPECT_EQ(f[1], 0x40);
    EXPECT_NEAR(decode_voltage(f[4], f[5]), 24.0, 0.015);
    EXPECT_NEAR(decode_temperature(f[2], f[3]), -10.5, 0.02);

    // Refused commands change nothing.
    EXPECT_FALSE(cmd({"battery", "many"}, &reply));
    EXPECT_FALSE(cmd({"key", "horn"}, &reply));
    EXPECT_FALSE(cmd({"mcu", "sleepy"}, &reply));
    // Comparing the whole frame shows that neither the readings nor the status moved after the
    // three refusals.
    EXPECT_EQ(poll_frame(), f);

    std::string log = journal();
    EXPECT_NE(log.find("command 1 arg 0"), std::string::npos);
    EXPECT_NE(log.find("frame 43 C0 0C 80 01 54 E4"), std::string::npos) << log;
}

TEST_F(McuDevice, ScriptedFaultsShapeTheFrames)
{
    std::string reply;
    state->main_power = 1;
    ASSERT_EQ(poll_frame().size(), 7u);  // the version report
    // The reference for the rest of the test: 43 40 00 00 00 00 83, main power on and everything
    // else at zero. Each fault is measured against it, and the frame must return to it afterwards.
    Bytes good = poll_frame();
    ASSERT_EQ(good.size(), 7u);

    // A split frame leaves the car in two writes. The port's minimum of 7
    // bytes makes the tty layer hand it over whole; a reader without that
    // minimum sees the two pieces.
    ASSERT_TRUE(cmd({"mcu", "split", "1"}, &reply)) << reply;
    send(mcu::kCmdPoll);
    EXPECT_EQ(read_once(), good);
    EXPECT_NE(journal().find("frame 43 40 00 | 00 00 00 83"), std::string::npos) << journal();
    termios t{};
    tcgetattr(port, &t);
    // With a minimum of one byte, the first piece can be read as soon as it arrives.
    t.c_cc[VMIN] = 1;
    tcsetattr(port, TCSANOW, &t);
    ASSERT_TRUE(cmd({"mcu", "split", "1"}, &reply));
    send(mcu::kCmdPoll);
    // The second half goes out on a later tick: take the command without ticking.
    Bytes a;
    for (int64_t until = now_ms() + 1000; a.empty() && now_ms() < until;) {
        std::vector<pollfd> fds;
        dev.fds(fds);
        // The descriptor is served by hand and run_for is left out, so the command is taken and
        // the first piece sent while the second is still held back.
        if (poll(fds.data(), fds.size(), 5) > 0) dev.on_ready(fds[0]);
        uint8_t b3[7];
        ssize_t n = read(port, b3, sizeof b3);
        if (n > 0) a.assign(b3, b3 + n);
    }
    // read_once runs the device's loop again, which releases the remaining four bytes. Joined to
    // the first three they must equal the unsplit frame.
    Bytes b = read_once();
    EXPECT_EQ(a.size(), 3u);
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(a, good);
    t.c_cc[VMIN] = 7;
    tcsetattr(port, TCSANOW, &t);

    ASSERT_TRUE(cmd({"mcu", "checksum-errors", "2"}, &reply));
    for (int i = 0; i < 2; i++) {
        Bytes f = poll_frame();
        ASSERT_EQ(f.size(), 7u);
        EXPECT_NE(f[6], mcu::checksum(f.data(), 6));
    }
    EXPECT_EQ(poll_frame(), good) << "the fault ends after its frames";

    ASSERT_TRUE(cmd({"mcu", "bad-id"}, &reply));
    Bytes f = poll_frame();
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(f[0], 0x44);
    // The checksum fits the changed first byte, so a receiver can tell this frame is wrong only by
    // its id.
    EXPECT_EQ(f[6], mcu::checksum(f.data(), 6));
    ASSERT_TRUE(cmd({"mcu", "status-ff"}, &reply));
    EXPECT_EQ(poll_frame()[1], 0xFF);

    ASSERT_TRUE(cmd({"mcu", "silent"}, &reply));
    send(mcu::kCmdPoll);
    EXPECT_TRUE(read_once(300).empty()) << "silence";
    ASSERT_TRUE(cmd({"mcu", "normal"}, &reply));
    EXPECT_EQ(poll_frame(), good);
}

TEST_F(McuDevice, CommandThreeCutsTheBoardsPowerAndTwoAnnouncesAReboot)
{
    // The two children differ in what ties them to the board: one has BOARD_ROOT set and works in
    // a directory under the root, the other has the variable removed and keeps the test's own
    // directory.
    std::string app = root + "/app";
    mkdir(app.c_str(), 0755);
    auto spawn = [&](bool board) {
        pid_t pid = fork();
        if (pid == 0) {
            if (board) {
                setenv("BOARD_ROOT", root.c_str(), 1);
                // _exit leaves the forked copy without running the test program's exit handlers or
                // flushing its buffers a second time.
                if (chdir(app.c_str()) != 0) _exit(126);
            } else {
                unsetenv("BOARD_ROOT");
            }
            execl("/bin/sleep", "sleep", "30", (char*)nullptr);
            _exit(127);
        }
        return pid;
    };
    pid_t program = spawn(true), other = spawn(false);
    // Both have exec'd once their command lines name the program.
    for (int i = 0; i < 300; i++) {
        // Until exec has happened, the command line is still that of the test program. rfind with
        // position 0 tests for a prefix. The wait is limited to 300 rounds of 10 ms, about 3
        // seconds.
        if (read_text("/proc/" + std::to_string(program) + "/cmdline").rfind("sleep", 0) == 0 &&
            read_text("/proc/" + std::to_string(other) + "/cmdline").rfind("sleep", 0) == 0)
            break;
        usleep(10000);
    }
    std::string card = root + "/mnt/SD0/Driving/kept.avi";
    write_text(card, "written before the cut");

    send(mcu::kCmdReboot);
    // The reboot command is handled before the power is cut, so that the journal has both entries
    // in this order.
    run_for(dev, 50);
    send(mcu::kCmdPowerOff);
    run_for(dev, 200);
    int st = 0;
    // This waits for the child to end. If it were not killed, it would finish its 30 seconds of
    // sleep by itself, and the signal check below would fail.
    ASSERT_EQ(waitpid(program, &st, 0), program);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    // With WNOHANG, 0 means the child exists and has not ended. It is then killed and collected so
    // that it does not outlive the test.
    EXPECT_EQ(waitpid(other, &st, WNOHANG), 0) << "a process outside the board lives on";
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    EXPECT_EQ(read_text(card), "written before the cut");

    std::string log = journal();
    size_t reboot = log.find("reboot announced"), off = log.find("power off");
    EXPECT_NE(reboot, std::string::npos) << log;
    EXPECT_NE(off, std::string::npos) << log;
    EXPECT_LT(reboot, off);
    // Without power the board answers nothing.
    send(mcu::kCmdPoll);
    EXPECT_TRUE(read_once(200).empty());
}

}  // namespace
