// Watchdog sections and the debug-print switches.
#include "core/debug.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Returns only what its own n calls print, because each call starts a fresh capture. The
// watchdog's counts are not reset between calls, so a test can run eighteen silent checks and then
// look at the nineteenth alone.
std::string checks(int n)
{
    testing::internal::CaptureStderr();
    for (int i = 0; i < n; ++i) wdt_check();
    return testing::internal::GetCapturedStderr();
}

TEST(Watchdog, ReportsTheFirstOverrunOnceItsLimitIsPassed)
{
    wdt_init();
    // A limit of 18 has to be passed, not just reached: checks 1 to 18 print nothing and check 19
    // reports with its count, [19].
    wdt_enter_critical_section(CRITICAL_SECTION_RECORD_NORMAL, 18);
    EXPECT_EQ(checks(18), "");
    EXPECT_EQ(checks(1), "\n################# WATCHDOG : CRITICAL_SECTION_RECORD_NORMAL [19] #################\n\n");
    wdt_leave_critical_section(CRITICAL_SECTION_RECORD_NORMAL);
    EXPECT_EQ(checks(30), "");
}

TEST(Watchdog, UnknownSectionsAndOutOfRangeSlots)
{
    wdt_init();
    wdt_enter_critical_section(8, 0);  // no such slot: nothing armed
    wdt_enter_critical_section(-1, 0);
    EXPECT_EQ(checks(5), "");
    wdt_enter_critical_section(CRITICAL_SECTION_RECORD_NETWORK, 0);
    EXPECT_NE(checks(1).find("CRITICAL_SECTION_UNKNOW [1]"), std::string::npos);
}

TEST(Watchdog, StopsScanningAfterTheFirstOverrun)
{
    wdt_init();
    wdt_enter_critical_section(CRITICAL_SECTION_ENCODER_VPUSH, 0);
    wdt_enter_critical_section(CRITICAL_SECTION_ENCODER_APUSH, 0);
    // Both sections have limit 0, so both are over on this single check. The second name can be
    // missing only because the scan ended at the first report.
    std::string out = checks(1);
    EXPECT_NE(out.find("CRITICAL_SECTION_ENCODER_VPUSH"), std::string::npos);
    EXPECT_EQ(out.find("CRITICAL_SECTION_ENCODER_APUSH"), std::string::npos);
}

TEST(DebugSwitches, StartWithOneAndThreeAndFollowTheSetter)
{
    // Expects the start value, binary 1010, so no setter may run before this line in the same
    // process.
    EXPECT_EQ(debug_switch_mask(), (1u << 1) | (1u << 3));
    set_debug_switch("1", "0");
    set_debug_switch("0", "6");
    // The value comes first and the switch number second. Number 0 with "1" turned on all ten
    // bits, then "0" for number 6 cleared one: 0x3FF becomes 0x3BF.
    EXPECT_EQ(debug_switch_mask(), 0x3FFu & ~(1u << 6));
    set_debug_switch("1", "12");  // other levels are ignored
    EXPECT_EQ(debug_switch_mask(), 0x3FFu & ~(1u << 6));

    testing::internal::CaptureStdout();
    // Level 0 stays silent even though bit 0 of the mask is set at this point.
    debug_print("playback/x.c", 7, 0, "never\n");
    debug_print("playback/x.c", 8, 6, "off\n");
    debug_print("playback/x.c", 9, 1, "on %d\n", 5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[playback/x.c:9] on 5\n");
}

TEST(VoicePrompts, TableCoversEveryId)
{
    EXPECT_STREQ(g_voice_prompt_files[1600 - VOICE_PROMPT_FIRST], "/nand1/audio_data/welcome.raw");
    EXPECT_STREQ(g_voice_prompt_files[1623 - VOICE_PROMPT_FIRST], "/nand1/audio_data/snapshot.raw");
    EXPECT_STREQ(g_voice_prompt_files[1640 - VOICE_PROMPT_FIRST], "/nand1/audio_data/start_battery_protect_mode.raw");
    EXPECT_EQ(play_voice_prompt(1608, 0), 1);
}

}  // namespace
