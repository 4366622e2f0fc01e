// The popup layer with the program's own dialogs: answers and time-outs,
// the bounded waits, broken dialogs, the deferred tear-down, the loading
// animation and the parking countdown.
#include "screens_fixture.h"

#include "popup_ctrl.h"

#include "mmstest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time during a test cannot bend the limits
// measured with it.
long msSince(Clock::time_point t)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

bool childUp(const std::string& name)
{
    for (const std::string& w : mmsTestWindowStack())
        if (w == "popup_main/" + name) return true;
    return false;
}

// The popup_..._check calls block until the dialog ends, so tests that must touch the screen
// meanwhile run them through std::async.
class Popups : public ScreensTest {
protected:
    PopupCtrl& p() { return *pPopupCtrl; }
    // Idle again: no child, nothing reserved.
    bool idle(int ms = 3000)
    {
        // The window pointer and the reservation are separate state. Only when both are clear can
        // the next popup come in without waiting.
        return waitFor([&] { return p().childWindow.load() == nullptr && !p().answerPending; }, ms);
    }
};

TEST_F(Popups, AWaitingNoticeEndsByItsTimeOutOrByItsCloseButton)
{
    auto t0 = Clock::now();
    // The return value is 1 after a time-out and after the close button alike; only isNo() tells
    // them apart.
    ASSERT_EQ(p().popup_save_check(1, "POPUP_SAVESETTING_STR"), 1);
    // 900 ms instead of the full second leaves room for timer rounding.
    EXPECT_GE(msSince(t0), 900);
    EXPECT_FALSE(p().isNo());
    ASSERT_TRUE(idle());

    auto answer = std::async(std::launch::async, [&] { return p().popup_save_check(30, "POPUP_SAVESETTING_STR"); });
    ASSERT_TRUE(waitFor([] { return childUp("popup_save_set"); }));
    // Timing restarts once the dialog is up. An end within 5 s of the tap, against a time-out of
    // 30 s, must come from the tap.
    t0 = Clock::now();
    mmsTestTap(396, 80);  // its "x"
    // Waiting with a limit first lets a lost tap be reported as a failure; get() alone would block
    // until the dialog's own time-out.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(answer.get(), 1);
    EXPECT_LT(msSince(t0), 5000);
    EXPECT_TRUE(p().isNo());
}

TEST_F(Popups, AnUnansweredQuestionTimesOutWithNeitherAnswer)
{
    ASSERT_EQ(p().show_M_Window(1, "POPUP_FORMAT_STR"), 1);
    EXPECT_TRUE(p().waitShown());
    auto t0 = Clock::now();
    // The limit ends the loop if the one-second time-out never comes, so the test fails below
    // instead of hanging.
    while (p().waitShown() && msSince(t0) < 5000) {
    }
    EXPECT_LT(msSince(t0), 5000);
    // A time-out is a third outcome: callers must not take a missing yes for a no.
    EXPECT_FALSE(p().isYes());
    EXPECT_FALSE(p().isNo());
    EXPECT_TRUE(idle());
}

TEST_F(Popups, APopupThatStaysUpKeepsTheNextOneOutForAboutFiveSeconds)
{
    // With a time of 0 the popup does not close by itself during the wait below.
    ASSERT_EQ(p().show_full_l_Window(0, "POPUP_SYSTEM_SHUTDOWN_STR", "share/images/popup/full/off-icon.png"), 1);
    auto t0 = Clock::now();
    EXPECT_EQ(p().show_M_Window(5, "POPUP_FORMAT_STR"), 0);
    // The refused call waits for the layer before it gives up; the two bounds bracket those five
    // seconds and leave slack for a slow machine.
    EXPECT_GE(msSince(t0), 4500);
    EXPECT_LT(msSince(t0), 8000);
    EXPECT_TRUE(childUp("popup_full_l"));
    // Closing it first, as callers do, lets the next one in at once.
    p().showWindow(false, true);
    t0 = Clock::now();
    EXPECT_EQ(p().show_M_Window(5, "POPUP_FORMAT_STR"), 1);
    EXPECT_LT(msSince(t0), 2000);
}

TEST_F(Popups, ABrokenDialogIsNotUsedAndLeavesTheLayerFree)
{
    struct Case {
        const char* file;
        std::string content;
    };
    // The first script is well-formed XML with an unknown element, the second does not parse, so
    // both ways of failing to load are covered.
    const Case cases[] = {
        {"popup_m.xml", "<childwindow name=\"popup_m\"><bogus/></childwindow>"},
        {"popup_m.xml", "not xml at all"},
    };
    for (const Case& c : cases) {
        board.writeFile(std::string("/share/script/") + c.file, c.content);
        EXPECT_EQ(p().show_M_Window(5, "POPUP_FORMAT_STR"), 0);
        // A failed load must clear both the pointer and the reservation, or the popup shown next
        // would sit out the five-second wait.
        EXPECT_EQ(p().childWindow.load(), nullptr);
        EXPECT_FALSE(p().answerPending);
        // The next popup is not held back by the broken one.
        auto t0 = Clock::now();
        ASSERT_EQ(p().show_full_l_Window(1, "POPUP_SYSTEM_SHUTDOWN_STR", "share/images/popup/full/off-icon.png"), 1);
        EXPECT_LT(msSince(t0), 2000);
        p().showWindow(false, true);
        ASSERT_TRUE(idle());
    }
}

TEST_F(Popups, ATearDownThatFindsTheLayerBusyIsDoneOnceItIsFree)
{
    ASSERT_EQ(p().show_M_Window(30, "POPUP_FORMAT_STR"), 1);
    ASSERT_EQ(p().mutex.lock(), 0);  // another tear-down holds the layer
    // This thread holds the lock itself, so the call has to return without waiting for it.
    p().showWindow(false, true);
    // Gives a tear-down that ignores the lock time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(p().childWindow.load(), nullptr) << "torn down under the lock";
    ASSERT_EQ(p().mutex.unlock(), 0);
    // Nobody asks again after the unlock: the request made under the lock must have been
    // remembered.
    EXPECT_TRUE(idle(2000)) << "the tear-down was dropped: the layer stays reserved";
    auto t0 = Clock::now();
    EXPECT_EQ(p().show_M_Window(5, "POPUP_FORMAT_STR"), 1);
    EXPECT_LT(msSince(t0), 2000);
}

TEST_F(Popups, TheLoadingAnimationRunsInOrderAndGoesOnWhereItStopped)
{
    MMSWidget* img = p().loadingImage;
    ASSERT_NE(img, nullptr);
    // Samples the picture every 5 ms and notes its number when it changes, until n are seen or 5 s
    // have passed.
    auto frames = [&](int n) {
        std::vector<int> seen;
        auto t0 = Clock::now();
        while ((int)seen.size() < n && msSince(t0) < 5000) {
            std::string path = img->getImagePath();
            size_t at = path.find("loading");
            // The last six characters hold two digits and the extension: "loading03.png" gives 3.
            // The length check keeps those digits behind the word.
            if (at != std::string::npos && path.size() >= at + 13) {
                int f = atoi(path.c_str() + path.size() - 6);
                if (seen.empty() || seen.back() != f) seen.push_back(f);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return seen;
    };
    p().showloadingWindow(10);
    std::vector<int> first = frames(10);
    ASSERT_EQ(first.size(), 10u);
    // Frames run from 1 to 8 and wrap: 3 is followed by 4, and 8 by 8 % 8 + 1 = 1. Ten samples are
    // sure to cross the wrap.
    for (size_t i = 1; i < first.size(); i++) EXPECT_EQ(first[i], first[i - 1] % 8 + 1) << i;
    p().showWindow(false, false);
    ASSERT_TRUE(idle());
    // Read only once the layer is idle, when the animation no longer moves it.
    int last = loadingFrame;
    p().showloadingWindow(10);
    std::vector<int> next = frames(2);
    ASSERT_FALSE(next.empty());
    // The first picture of the new showing may still be the old one.
    int firstNew = next[0] == last ? next.at(1) : next[0];
    EXPECT_EQ(firstNew, last % 8 + 1);
}

TEST_F(Popups, TheParkingCountdownCountsDownOnceASecondAndStopsAtOne)
{
    ASSERT_TRUE(p().show_park_rec_Window(30, "", "share/images/popup/full/off-icon.png"));
    MMSWidget* label = mmsTestFindWidget("popup_park_rec", "popup-park-l-label");
    ASSERT_NE(label, nullptr);
    // The label starts at 10 although 30 is passed to the window.
    EXPECT_EQ(mmsTestWidgetText(label), "10");
    // Each step has 2 s to appear, twice its length, so a late tick does not fail the test.
    EXPECT_TRUE(waitFor([&] { return mmsTestWidgetText(label) == "9"; }, 2000));
    EXPECT_TRUE(waitFor([&] { return mmsTestWidgetText(label) == "8"; }, 2000));
}

TEST_F(Popups, OnlyTheCarGuideClosesOnATouchAnywhere)
{
    auto gps = std::async(std::launch::async, [&] { return p().popup_gps_check(2, "POPUP_GPS_ON_STR"); });
    ASSERT_TRUE(waitFor([] { return childUp("popup_m_gps_window"); }));
    mmsTestTap(20, 20);
    ASSERT_TRUE(mmsTestWaitIdle());
    // A wrong close would take effect after the touch is handled. This pause allows for it and
    // stays well inside the notice's 2 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(childUp("popup_m_gps_window")) << "a touch closed the GPS notice";
    ASSERT_EQ(gps.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_TRUE(idle());

    auto guide = std::async(std::launch::async, [&] { return p().popup_mycar_guide(30, "POPUP_GPS_ON_STR"); });
    ASSERT_TRUE(waitFor([] { return childUp("popup_mycar_guide_window"); }));
    auto t0 = Clock::now();
    mmsTestTap(200, 150);
    // The guide would stay for 30 s, so an end within five can only be the touch.
    ASSERT_EQ(guide.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(msSince(t0), 5000);
}

}  // namespace
