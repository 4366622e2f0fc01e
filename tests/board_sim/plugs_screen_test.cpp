// The car's plugs (card, rear camera, touch) and the display as composed
// from outside the programs.
#include "sim_fixture.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Commands go in through cmd_to, and their effect is checked from outside: in the files under the
// root, in the shared state and in the journal.
class PlugsTest : public SimDeviceTest {
protected:
    void SetUp() override
    {
        SimDeviceTest::SetUp();
        dev = make_device("plugs");
        ASSERT_TRUE(dev);
        ASSERT_TRUE(dev->start(ctx));
    }
    void TearDown() override
    {
        dev->stop();
        SimDeviceTest::TearDown();
    }
    std::unique_ptr<CarDevice> dev;
};

TEST_F(PlugsTest, RearCameraFollowsTheCheckNode)
{
    std::string node = root + "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check";
    // The node starts as "1", so the "0" after the removal must have been written by the device.
    write_text(node, "1");
    std::string reply;
    ASSERT_TRUE(cmd_to(*dev, {"rear", "remove"}, &reply)) << reply;
    EXPECT_EQ(read_text(node), "0");
    EXPECT_EQ(state->rear_camera.load(), 0);
    ASSERT_TRUE(cmd_to(*dev, {"rear", "insert"}, &reply));
    EXPECT_EQ(read_text(node), "1");
    EXPECT_FALSE(cmd_to(*dev, {"rear", "sideways"}, &reply));
}

TEST_F(PlugsTest, TouchArrivesAsPressAndReleaseOnTheTouchDevice)
{
    // The framework may open the device after the first tap, and opens it
    // anew whenever it reads end-of-file: no tap may fall between.
    std::string dev0 = root + "/dev/input/event0";
    std::string reply;
    ASSERT_TRUE(cmd_to(*dev, {"touch", "120", "200"}, &reply)) << reply;
    struct {
        int type, code, value;
    } want[] = {{EV_ABS, ABS_X, 120}, {EV_ABS, ABS_Y, 200}, {EV_KEY, BTN_TOUCH, 1}, {EV_SYN, SYN_REPORT, 0},
                {EV_ABS, ABS_X, 120}, {EV_ABS, ABS_Y, 200}, {EV_KEY, BTN_TOUCH, 0}, {EV_SYN, SYN_REPORT, 0}};
    // The first round opens the device after the tap was made, the second makes the tap while the
    // device is open. Both must deliver the same eight events: X, Y, touch 1 and a sync, then the
    // same position with touch 0 and a sync.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        int rd = open(dev0.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(rd, 0);
        if (round == 1) ASSERT_TRUE(cmd_to(*dev, {"touch", "120", "200"}, &reply)) << reply;
        input_event ev[8];
        ASSERT_EQ(read(rd, ev, sizeof ev), (ssize_t)sizeof ev);
        // An empty device must give -1, since 0 would mean end-of-file. The failed read leaves the
        // array as it was, so the events can still be compared below.
        EXPECT_EQ(read(rd, ev, sizeof ev), -1) << "end-of-file between taps";
        close(rd);
        for (int i = 0; i < 8; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(ev[i].type, want[i].type);
            EXPECT_EQ(ev[i].code, want[i].code);
            EXPECT_EQ(ev[i].value, want[i].value);
        }
    }
    // The screen is 480 wide, so 479 is the last valid X. A negative number, a missing Y and a
    // number with a letter behind it are refused as well.
    for (auto bad : std::vector<std::vector<std::string>>{
             {"touch", "480", "10"}, {"touch", "-1", "10"}, {"touch", "10"}, {"touch", "1x", "2"}})
        EXPECT_FALSE(cmd_to(*dev, bad, &reply)) << bad[1];
}

TEST_F(PlugsTest, CardComesOutAndGoesBackIn)
{
    std::string tool = root + "/usr/lib/board-sim/card.sh";
    write_text(tool, read_text(CARD_SH));
    chmod(tool.c_str(), 0755);
    // 4200 MiB is 4404019200 bytes, more than 32 bits can hold, hence the LL before the shift.
    ASSERT_EQ(system((tool + " " + root + " new " + std::to_string(4200LL << 20) + " >/dev/null").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat((root + "/dev/mmcblk0p1").c_str(), &st), 0);
    std::string reply;
    ASSERT_TRUE(cmd_to(*dev, {"card", "remove"}, &reply)) << reply;
    // Removal takes the partition's node away, so stat has to fail; inserting the card brings the
    // node back.
    EXPECT_NE(stat((root + "/dev/mmcblk0p1").c_str(), &st), 0);
    EXPECT_EQ(state->card_present.load(), 0);
    ASSERT_TRUE(cmd_to(*dev, {"card", "insert"}, &reply)) << reply;
    EXPECT_EQ(stat((root + "/dev/mmcblk0p1").c_str(), &st), 0);
    EXPECT_EQ(state->card_present.load(), 1);
    ASSERT_TRUE(cmd_to(*dev, {"card", "readonly", "on"}, &reply)) << reply;
    // Without "on" or "off" the command is refused, although the full form was accepted just
    // before.
    EXPECT_FALSE(cmd_to(*dev, {"card", "readonly"}, &reply));
    EXPECT_NE(journal().find("plugs car: card removed"), std::string::npos);
}

// ---- the display

using Px = uint32_t;

void write_video(const std::string& path, Px rgb)
{
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 480, 272);
    cairo_t* c = cairo_create(s);
    // The colour is given as 0xRRGGBB; each byte is cut out and scaled to the range 0 to 1 that
    // cairo expects.
    cairo_set_source_rgb(c, ((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0, (rgb & 255) / 255.0);
    cairo_paint(c);
    cairo_destroy(c);
    cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
}

Px png_pixel(const std::string& path, int x, int y)
{
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    Px p = 0;
    // An image that cannot be loaded gives 0, the same as a black pixel. None of the colours
    // expected below is black, so a missing file fails the test.
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS)
        memcpy(&p, cairo_image_surface_get_data(s) + (size_t)y * cairo_image_surface_get_stride(s) + x * 4, 4);
    cairo_surface_destroy(s);
    return p & 0xffffff;
}

TEST_F(SimDeviceTest, DisplayShowsTheInterfaceOverTheVideo)
{
    const Px video = 0x3080c0, key = 0x4b5161;  // colour key red 75, green 81, blue 97
    write_video(root + "/var/run/lcd.png", video);
    // The interface: an opaque button row at the top, the key below it, a
    // clear corner, a half-transparent band.
    std::vector<Px> fb(480 * 272, 0xff000000u | key);
    // The buffer starts as opaque key colour, and the loops paint the button row, the band and the
    // corner over it. Each pixel has its alpha in the top byte: 0xff is opaque, 0x80 about half, 0
    // clear.
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 480; x++) fb[y * 480 + x] = 0xffff0000u;
    for (int y = 100; y < 110; y++)
        for (int x = 0; x < 480; x++) fb[y * 480 + x] = 0x80ffffffu;
    for (int y = 250; y < 272; y++)
        for (int x = 400; x < 480; x++) fb[y * 480 + x] = 0;
    write_text(root + "/dev/fb0", std::string((const char*)fb.data(), fb.size() * 4));
    std::string out = root + "/screen.png";
    // The screen tool runs as a separate program and gets only the root and the output path, so
    // everything it shows must come from files under the root.
    auto compose = [&] { return system((std::string(BOARD_SIM_SCREEN) + " compose " + root + " " + out).c_str()); };

    // Before the recorder set the key, the key colour is just a colour.
    ASSERT_EQ(compose(), 0);
    EXPECT_EQ(png_pixel(out, 10, 200), key);

    write_text(root + "/var/run/fb0.blend", "alpha_level 160\nalpha_on 0\ncolorkey 75 81 97\n");
    ASSERT_EQ(compose(), 0);
    // One point for each kind of area. In the band, white at 128/255 over the video's red 0x30
    // gives 128 + 48 x 127/255, about 152 or 0x98. The button stays pure red, so the level of 160
    // has no effect while alpha_on is 0.
    struct {
        int x, y;
        Px want;
    } cases[] = {{10, 10, 0xff0000}, {10, 200, video}, {470, 260, video}, {10, 105, 0x98c0e0}};
    for (auto& c : cases) EXPECT_EQ(png_pixel(out, c.x, c.y), c.want) << c.x << "," << c.y;

    // Blending on: the interface's alpha is scaled by the layer's level.
    write_text(root + "/var/run/fb0.blend", "alpha_level 128\nalpha_on 1\ncolorkey 75 81 97\n");
    ASSERT_EQ(compose(), 0);
    // Opaque red at level 128 is now mixed with the video: red 128 + 24 = 0x98, green 128 x
    // 127/255 = 0x40 and blue 192 x 127/255 = 0x60.
    EXPECT_EQ(png_pixel(out, 10, 10), 0x984060u);
}

}  // namespace
