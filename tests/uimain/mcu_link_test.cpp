// The microcontroller protocol as uimain reads and writes it: command
// frames, readings, the calibration table and the frame assembly.
#include "mcu_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

TEST(McuProtocol, CommandFramesCarryTheirChecksum)
{
    struct {
        uint8_t cmd;
        std::vector<uint8_t> want;
    } cases[] = {{1, {0x32, 1, 0, 0x33}}, {2, {0x32, 2, 0, 0x34}}, {3, {0x32, 3, 0, 0x35}}, {5, {0x32, 5, 0, 0x37}}};
    for (auto& c : cases) {
        uint8_t out[4];
        buildM3Command(c.cmd, 0, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), c.want) << int(c.cmd);
    }
    uint8_t out[4];
    buildM3Command(0xF0, 0x20, out);
    EXPECT_EQ(out[3], 0x42) << "the sum wraps at 256";
}

TEST(McuProtocol, TemperatureReadings)
{
    struct {
        uint8_t hi, lo;
        double want;
    } cases[] = {
        {0x0C, 0x80, 12.5},
        {0x00, 0x00, 0.0},
        {0x7F, 0xF8, 4095 * 0.03125},
        {0xFF, 0xF0, -2 * 0.03123999945819378},
        {0xFF, 0xF8, -1 * 0.03123999945819378},
        {0x80, 0x00, -4096 * 0.03123999945819378},
    };
    for (auto& c : cases) EXPECT_DOUBLE_EQ(m3Temperature(c.hi, c.lo), c.want) << std::hex << int(c.hi) << int(c.lo);
}

TEST(McuProtocol, SupplyReadingsAndTheCalibrationTable)
{
    EXPECT_NEAR(m3MeasuredVolt(0x01, 0x54), 10.95, 0.005);
    EXPECT_DOUBLE_EQ(m3MeasuredVolt(0, 0), 0.9399999976158142);
    struct {
        double measured, shown;
    } cases[] = {
        {10.95, 10.8},  // first row at or above is row 8 (11.06): row 7 is shown
        {10.2, 10.1},   // below row 0
        {10.30, 10.1},  // equal to row 0's measured value
        {11.06, 10.8},  // equal to row 8's: the row before it
        {15.15, 15.1},  // the doubled 15.1
        {29.5, 30.0},   // above the last row: row 200
        {28.94, 30.2},  // equal to the last row: row 199
    };
    for (auto& c : cases) EXPECT_DOUBLE_EQ(shownVolt(c.measured), c.shown) << c.measured;
    EXPECT_DOUBLE_EQ(getCalibratedVolt(0), 10.1);
    EXPECT_DOUBLE_EQ(getCalibratedVolt(200), 30.0);
    EXPECT_DOUBLE_EQ(getMeasuredVolt(200), 28.94);
    EXPECT_EQ(getCalibratedVolt(201), 0);
    EXPECT_EQ(getMeasuredVolt(-1), 0);
    for (int r = 1; r < BATTERY_TABLE_ROWS; r++) EXPECT_LT(getMeasuredVolt(r - 1), getMeasuredVolt(r)) << r;
}

TEST(McuProtocol, FramesInPiecesAreAssembled)
{
    const uint8_t frame[7] = {0x43, 0xC0, 0x0C, 0x80, 0x01, 0x54, 0xE4};
    for (size_t cut = 1; cut < 7; cut++) {
        M3FrameAssembler a;
        EXPECT_EQ(a.feed(frame, cut), cut);
        EXPECT_FALSE(a.complete());
        EXPECT_EQ(a.pending(), cut);
        EXPECT_EQ(a.feed(frame + cut, 7 - cut), 7 - cut);
        ASSERT_TRUE(a.complete()) << cut;
        EXPECT_EQ(memcmp(a.frame(), frame, 7), 0);
        EXPECT_EQ(m3Checksum(a.frame(), 6), a.frame()[6]);
    }
    M3FrameAssembler a;
    uint8_t two[14];
    memcpy(two, frame, 7);
    memcpy(two + 7, frame, 7);
    EXPECT_EQ(a.feed(two, 14), 7u) << "takes no byte of the next frame";
}
