// Tick, sleep and the date formats.
#include "core/tick.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace {

TEST(Tick, ElapsedAcrossOneWrap)
{
    struct Case {
        uint32_t start, now, want;
    } cases[] = {
        {0, 0, 0},
        {100, 250, 150},
        {999999, 0, 1},
        {999000, 500, 1500},
        {5, 4, 999999},  // "now" just before "start": a whole wrap minus one
    };
    // The tick restarts after 999999, so a smaller "now" means one wrap: from 999000 to 500 is
    // 1000 ms up to the wrap plus 500 after it, 1500 in all. More than one wrap cannot be told
    // from the two values.
    for (const auto& c : cases) EXPECT_EQ(tick_elapsed_ms(c.start, c.now), c.want) << c.start << "->" << c.now;
}

TEST(Tick, StaysInsideTheWrapAndMovesForward)
{
    uint32_t a = tick_get_ms();
    sleep_msec(30);
    uint32_t b = tick_get_ms();
    EXPECT_LT(a, TICK_WRAP_MS);
    EXPECT_LT(b, TICK_WRAP_MS);
    // The wrap may fall between the two readings, making b smaller than a, so they are compared
    // through the elapsed time and not directly.
    uint32_t e = tick_elapsed_ms(a, b);
    // Each reading is in whole milliseconds, so a sleep of 30 may measure as 29. The wide upper
    // bound leaves room for a busy machine.
    EXPECT_GE(e, 29u);
    EXPECT_LT(e, 1000u);
}

TEST(Tick, SleepUsesSecondsAndMicroseconds)
{
    auto t0 = std::chrono::steady_clock::now();
    // Longer than a second on purpose: 1100 ms is 1 s plus 100000 us, and losing the seconds part
    // would end the sleep after about 100 ms.
    sleep_msec(1100);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 1099);
}

TEST(TimeFormats, MonthNamesAreExact)
{
    EXPECT_EQ(time_month_from_name("Jan"), 1);
    EXPECT_EQ(time_month_from_name("Sep"), 9);
    EXPECT_EQ(time_month_from_name("Dec"), 12);
    // Names match by case and full length; anything else gives -1.
    EXPECT_EQ(time_month_from_name("sep"), -1);
    EXPECT_EQ(time_month_from_name("Sept"), -1);
}

TEST(TimeFormats, FormatAndParseBySelector)
{
    struct tm tm = {};
    // tm counts years from 1900 and months from 0, so 11 is December. Day 21 cannot pass for a
    // month, which exposes a swapped order, and the one-digit time fields show the zero padding.
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 21;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 7;
    struct Case {
        int8_t order;
        const char* datetime;
        const char* date;
    } cases[] = {
        {TIME_ORDER_YMD, "2026/12/21 09:05:07", "2026/12/21"},
        {TIME_ORDER_DMY, "21/12/2026 09:05:07", "21/12/2026"},
        {TIME_ORDER_MDY, "12/21/2026 09:05:07", "12/21/2026"},
    };
    for (const auto& c : cases) {
        char buf[64] = {};
        time_format_datetime(&tm, buf, c.order);
        EXPECT_STREQ(buf, c.datetime);
        time_format_date(&tm, buf, c.order);
        EXPECT_STREQ(buf, c.date);
        // Starts from zeros, so each matching field must have come from the parser.
        struct tm back = {};
        time_parse_text(c.datetime, &back, c.order);
        EXPECT_EQ(back.tm_year, tm.tm_year);
        EXPECT_EQ(back.tm_mon, tm.tm_mon);
        EXPECT_EQ(back.tm_mday, tm.tm_mday);
        EXPECT_EQ(back.tm_hour, 9);
        EXPECT_EQ(back.tm_min, 5);
        EXPECT_EQ(back.tm_sec, 7);

        // The column layout itself is not compared, only that the matching parser gets day and
        // seconds back from it.
        char cols[40];
        time_format_columns(&tm, cols, c.order);
        struct tm fromcols = {};
        time_parse_columns(cols, &fromcols, c.order);
        EXPECT_EQ(fromcols.tm_mday, 21);
        EXPECT_EQ(fromcols.tm_sec, 7);
    }
    char buf[64] = {"untouched"};
    time_format_datetime(&tm, buf, 7);  // unknown selector: nothing written
    EXPECT_STREQ(buf, "untouched");
    time_format_compact(&tm, buf);
    EXPECT_STREQ(buf, "20261221090507");
}

TEST(TimeFormats, DifferencesInUnits)
{
    // The microseconds run backwards here, so the result needs a borrow: 2 s is 2000 ms, minus 800
    // ms for 900000 down to 100000, gives 1200.
    EXPECT_EQ(time_diff_ms(10, 900000, 12, 100000), 1200);
    EXPECT_EQ(time_diff_us(10, 900000, 12, 100000), 1200000);
    int32_t ns = 0;
    // One second is 1000000000 ns, and the nanosecond parts differ by -999999998, which leaves 2.
    time_diff_ns(1, 999999999, 2, 1, &ns);
    EXPECT_EQ(ns, 2);
}

}  // namespace
