/*
 * Checks the encoder's lookup tables for picture sizes and quantiser limits, and its status flags,
 * by plain calls without any device set up.
 */
#include "encoder/encoder_manager.h"

#include <gtest/gtest.h>

namespace {

TEST(EncoderManager, ResolutionTable)
{
    struct Case {
        int index, pal;
        uint16_t w, h;
    };
    const Case cases[] = {
        {0, 0, 1920, 1080}, {0, 1, 1920, 1080}, {1, 1, 1280, 720}, {2, 0, 720, 480}, {2, 1, 720, 576},
        {3, 0, 720, 240},   {3, 1, 720, 288},   {4, 0, 360, 240},  {4, 1, 360, 288}, {5, 0, 800, 480},
        {6, 1, 640, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index * 10 + c.pal);
        EncoderResolution r{0, 0};
        EXPECT_EQ(EncoderGetResolution(&r, c.index, c.pal), 1);
        EXPECT_EQ(r.width, c.w);
        EXPECT_EQ(r.height, c.h);
    }
    // An index outside 0 to 6 returns 0 and must leave the caller's size untouched, which the
    // preset 11 and 22 show.
    for (int bad : {7, -1, 255}) {
        EncoderResolution r{11, 22};
        EXPECT_EQ(EncoderGetResolution(&r, bad, 0), 0);
        EXPECT_EQ(r.width, 11);
        EXPECT_EQ(r.height, 22);
    }
}

TEST(EncoderManager, QuantiserDefaults)
{
    struct Case {
        int index, init, min, max;
    };
    // Index 9 gets the same 20, 20 and 50 as 2 and 6. Success is 0 here, whereas the resolution
    // lookup returns 1.
    const Case cases[] = {{0, 24, 24, 50}, {1, 10, 10, 50}, {2, 20, 20, 50}, {6, 20, 20, 50}, {9, 20, 20, 50}};
    for (const Case& c : cases) {
        int i = 0, lo = 0, hi = 0;
        EXPECT_EQ(EncoderGetQuantDefaults(c.index, &i, &lo, &hi), 0);
        EXPECT_EQ(i, c.init);
        EXPECT_EQ(lo, c.min);
        EXPECT_EQ(hi, c.max);
    }
}

TEST(EncoderManager, FlagsAfterStopAll)
{
    EXPECT_EQ(EncoderVideoGetFrontStatus(), 1);
    EncoderVideoSetFrontStatus(0);
    EXPECT_EQ(EncoderVideoGetFrontStatus(), 0);
    // The flag outlives the test, so it is put back to 1.
    EncoderVideoSetFrontStatus(1);
    EXPECT_EQ(EncoderStopAll(), 1);
    EXPECT_EQ(EncoderIsRunning(), 0);
}

}  // namespace
