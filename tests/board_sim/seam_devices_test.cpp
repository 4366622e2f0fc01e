// The simulated board's devices as the programs open them through the seam:
// the report device (with the car's report driver behind it), the frame
// buffer and the front image processor's nodes.
#include "sim_fixture.h"

#include "board.h"
#include "board_input.h"
#include "dev.h"
#include "plume_video.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fb.h>
#include <linux/input.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

class ReportDevice : public SimDeviceTest {
protected:
    // The base SetUp runs first because it makes the root and ctx used here. ctx.state points at
    // the fixture's own state, so a test changes the car by writing to state and letting the
    // driver's loop run.
    void SetUp() override
    {
        SimDeviceTest::SetUp();
        board_set_root(root);
        drv = make_device("report");
        ASSERT_TRUE(drv);
        ASSERT_TRUE(drv->start(ctx));
    }
    // The driver is stopped before the base TearDown deletes the state and the folder it works
    // with.
    void TearDown() override
    {
        drv->stop();
        SimDeviceTest::TearDown();
    }
    // Opens the device, then runs the driver's loop for 20 ms, since a reader counts only once the
    // driver has noticed it. The descriptor is returned unchecked, so callers assert on it.
    int open_reader(int flags = O_RDWR)
    {
        int fd = board_open("/dev/input/event1", flags);
        run_for(*drv, 20);  // the driver takes the new reader
        return fd;
    }
    // The next report a reader sees: its bits, or -1 when none came.
    int next_report(int fd)
    {
        // One report is two records: the first carries the bits in its value, the second closes
        // the report. Both are read here, so that the next call starts on a record boundary.
        BoardInputEvent ev[2];
        for (auto& e : ev)
            if (board_read(fd, &e, sizeof e) != (ssize_t)sizeof e) return -1;
        EXPECT_EQ(ev[0].type, BOARD_EV_MSC);
        EXPECT_EQ(ev[0].code, BOARD_MSC_RAW);
        EXPECT_EQ(ev[1].type, BOARD_EV_SYN);
        EXPECT_NE(ev[0].sec, 0u);
        return ev[0].value;
    }
    // Writes the node's file straight under the root, past the board calls, and creates its folder
    // when needed.
    void set_node(const char* node, const char* v) { write_text(root + "/sys/devices/platform/report/" + node, v); }
    std::unique_ptr<CarDevice> drv;
};

TEST_F(ReportDevice, ReportsReachTheReaderInTheBoardsRecord)
{
    int fd = open_reader();
    ASSERT_GE(fd, 0);
    // For EVIOCGRAB the argument is a plain number cast to a pointer: non-zero takes the grab,
    // zero gives it up.
    ASSERT_EQ(board_ioctl(fd, EVIOCGRAB, (void*)1), 0);
    std::string reply;
    ASSERT_TRUE(cmd_to(*drv, {"report", "0x06"}, &reply)) << reply;
    EXPECT_EQ(next_report(fd), 0x06);
    ASSERT_TRUE(cmd_to(*drv, {"report", "overrun"}, &reply));
    EXPECT_EQ(next_report(fd), 0x80);
    // 0x100 needs a ninth bit and is refused. It must leave no record behind, because the table
    // below reads its first report from the same descriptor.
    EXPECT_FALSE(cmd_to(*drv, {"report", "0x100"}, &reply));

    // The car's changes: fix, rear camera (only while enabled), card.
    struct Case {
        const char* what;
        std::function<void()> change;
        // The cases run in order on one state, so "fix lost" depends on the fix before it. In the
        // last case the camera's return must stay silent while r_in_enable is 0: the next report
        // has to be the card's bits alone.
        int bits;
    } cases[] = {
        {"fix", [&] { state->gps_fix = 1; }, REPORT_GPSCONN},
        {"fix lost", [&] { state->gps_fix = 0; }, REPORT_GPSDISCONN},
        {"rear out, enabled", [&] { set_node("r_out_enable", "1"), state->rear_camera = 0; }, REPORT_RCAMREMOVE},
        {"rear in, not enabled, then the card out",
         [&] { set_node("r_in_enable", "0"), state->rear_camera = 1, state->card_present = 0; }, REPORT_MMCREMOVED},
    };
    // Card and camera are put in place and the driver gets 20 ms to see them, so that later
    // removals count as changes. This step must not leave a report unread, or the first case would
    // read it.
    state->card_present = 1;
    state->rear_camera = 1;
    run_for(*drv, 20);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        run_for(*drv, 20);
        EXPECT_EQ(next_report(fd), c.bits);
    }
    board_close(fd);
}

TEST_F(ReportDevice, AGrabKeepsTheReportsForOneReader)
{
    // The second reader is non-blocking, so that a report withheld from it shows as -1 at once
    // instead of a wait.
    int a = open_reader(), b = open_reader(O_RDWR | O_NONBLOCK);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(board_ioctl(a, EVIOCGRAB, (void*)1), 0);
    EXPECT_EQ(board_ioctl(b, EVIOCGRAB, (void*)1), -1);
    EXPECT_EQ(errno, EBUSY);
    std::string reply;
    ASSERT_TRUE(cmd_to(*drv, {"report", "0x20"}, &reply));
    EXPECT_EQ(next_report(a), 0x20);
    BoardInputEvent e;
    EXPECT_EQ(board_read(b, &e, sizeof e), -1) << "the grab keeps it from the other reader";
    board_close(a);
    // The driver learns of the closed reader only when its loop runs. Without this, the grab could
    // still belong to the first reader.
    run_for(*drv, 20);
    ASSERT_EQ(board_ioctl(b, EVIOCGRAB, (void*)1), 0) << "the grab ends with its reader";
    ASSERT_TRUE(cmd_to(*drv, {"report", "0x40"}, &reply));
    EXPECT_EQ(next_report(b), 0x40);
    board_close(b);
}

TEST_F(ReportDevice, NoDriverNoDevice)
{
    // TearDown stops the same driver again, so stop() has to stand being called twice.
    drv->stop();
    EXPECT_LT(board_open("/dev/input/event1", O_RDWR), 0);
}

TEST_F(SimDeviceTest, FrameBufferIsTheRootsSharedScreen)
{
    board_set_root(root);
    int fd = board_open("/dev/fb0", O_RDWR);
    ASSERT_GE(fd, 0);
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    ASSERT_EQ(board_ioctl(fd, FBIOGET_VSCREENINFO, &var), 0);
    ASSERT_EQ(board_ioctl(fd, FBIOGET_FSCREENINFO, &fix), 0);
    EXPECT_EQ(var.xres, 480u);
    EXPECT_EQ(var.yres, 272u);
    EXPECT_EQ(var.bits_per_pixel, 32u);
    // 480 pixels of 4 bytes give a line of 1920 bytes.
    EXPECT_EQ(fix.line_length, 1920u);
    auto* px = (uint32_t*)board_mmap(nullptr, 1920 * 272, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(px, MAP_FAILED);
    // Row 10, column 7 is pixel 10 * 480 + 7 = 4807, which is byte 19228 of the file. The read
    // below uses the same offset.
    px[10 * 480 + 7] = 0xff123456u;
    board_munmap(px, 1920 * 272);
    std::string file = read_text(root + "/dev/fb0");
    ASSERT_EQ(file.size(), 480u * 272 * 4);
    uint32_t v;
    // Copied out with memcpy because the string's bytes need not be aligned for a uint32_t.
    memcpy(&v, file.data() + (10 * 480 + 7) * 4, 4);
    EXPECT_EQ(v, 0xff123456u) << "the screen's viewers read what the interface drew";

    int32_t key[3] = {75, 81, 97}, level = 160, on = 1;
    ASSERT_EQ(board_ioctl(fd, FB_SET_COLORKEY, key), 0);
    ASSERT_EQ(board_ioctl(fd, FB_SET_ALPHA_LEVEL, &level), 0);
    ASSERT_EQ(board_ioctl(fd, FB_SET_ALPHA_ONOFF, &on), 0);
    // The file lists its settings by name and not in the order of the calls: colorkey was set
    // first and stands last.
    EXPECT_EQ(read_text(root + "/var/run/fb0.blend"), "alpha_level 160\nalpha_on 1\ncolorkey 75 81 97\n");

    var.bits_per_pixel = 16;
    ASSERT_EQ(board_ioctl(fd, FBIOPUT_VSCREENINFO, &var), 0);
    ASSERT_EQ(board_ioctl(fd, FBIOGET_FSCREENINFO, &fix), 0);
    // At 16 bits a line is 480 * 2 = 960 bytes, so the fixed information has to be asked for again
    // after a change of depth.
    EXPECT_EQ(fix.line_length, 960u);
    var.xres = 800;
    EXPECT_EQ(board_ioctl(fd, FBIOPUT_VSCREENINFO, &var), -1) << "the panel has one size";
    board_close(fd);
}

TEST_F(SimDeviceTest, ImageProcessorNodesAnswerWhatWasWritten)
{
    board_set_root(root);
    const std::string dir = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/";
    auto rd = [&](const char* node) {
        std::string t;
        EXPECT_TRUE(board_read_node(dir + node, &t, 16));
        return t;
    };
    // A write is a register and a value, both in hex. The call returns 1 when the node takes it,
    // and 0 for malformed text or a read-only node, as checked at the end.
    ASSERT_EQ(board_write_node(dir + "write", "E10D 93"), 1);
    EXPECT_EQ(rd("write"), "93\n");
    ASSERT_EQ(board_write_node(dir + "write", "E028 32"), 1);
    EXPECT_EQ(rd("write"), "32\n");
    EXPECT_EQ(rd("sddr"), "32\n");
    EXPECT_EQ(rd("dpcdone"), "0\n") << "no scan yet";
    // The DPC scan: value 10, then 0xE002 0 and 1.
    ASSERT_EQ(board_write_node(dir + "write", "E001 A"), 1);
    ASSERT_EQ(board_write_node(dir + "write", "E004 4"), 1);
    ASSERT_EQ(board_write_node(dir + "write", "E002 0"), 1);
    ASSERT_EQ(board_write_node(dir + "write", "E002 1"), 1);
    EXPECT_EQ(rd("dpcdone"), "1\n");
    EXPECT_EQ(rd("dpcscannum"), "46\n");
    EXPECT_EQ(board_write_node(dir + "write", "nonsense"), 0);
    EXPECT_EQ(board_write_node(dir + "sddr", "33"), 0) << "read only";
    // Still the value written to E028: neither the scan's writes to other registers nor the
    // refused write changed it.
    EXPECT_EQ(rd("sddr"), "32\n");
}

TEST_F(SimDeviceTest, RearFrontEndIsDisabledAndEnabledThroughItsNodes)
{
    board_set_root(root);
    const std::string rear = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/";
    EXPECT_TRUE(sim_rear_enabled()) << "enabled from the start";
    ASSERT_EQ(board_write_node(rear + "disable", "0"), 1);
    EXPECT_FALSE(sim_rear_enabled());
    std::string t;
    // Reading this node has an effect: it switches the front end back on, just as writing 1 does.
    ASSERT_TRUE(board_read_node(rear + "enable", &t, 8));  // the programs' cat of the node
    EXPECT_TRUE(sim_rear_enabled());
    ASSERT_EQ(board_write_node(rear + "disable", "0"), 1);
    // The same front end is reached through the driver's folder on the bus. It is disabled first,
    // so the 0 written here can be seen to change nothing.
    ASSERT_EQ(board_write_node("/sys/bus/i2c/drivers/sedes/2-0060/enable", "0"), 1);
    EXPECT_FALSE(sim_rear_enabled()) << "only 1 enables the serialiser";
    ASSERT_EQ(board_write_node("/sys/bus/i2c/drivers/sedes/2-0060/enable", "1"), 1);
    EXPECT_TRUE(sim_rear_enabled());
}

}  // namespace
