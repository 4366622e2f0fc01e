// The main menu and the live view on the framework started headless, with
// the program's own dialogs and pictures: what start-up shows, what the
// recorder's reports bring up and which restart the menu asks for.
#include "screens_fixture.h"

#include "event_dispatch.h"
#include "live_ctrl.h"
#include "main_menu_ctrl.h"
#include "popup_ctrl.h"
#include "screen_helpers.h"
#include "sys_ctrl.h"
#include "sys_info_file.h"
#include "sys_msg.h"
#include "system_msgq.h"

#include "mmsevent.h"

#include "mmstest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

bool onScreen(const std::string& window)
{
    for (const std::string& w : mmsTestWindowStack())
        if (w == window) return true;
    return false;
}

class Screens : public ScreensTest {};

TEST_F(Screens, StartUpShowsTheMenuUnderTheLoadingWindowThenTheLiveViewOnTheRecordersReport)
{
    MainMenuCtrl* menu = new MainMenuCtrl();
    ASSERT_NE(menu->menuWindow(), nullptr);
    ASSERT_NE(menu->liveCtrl(), nullptr);
    EXPECT_EQ(mainMenuInstance, menu);
    EXPECT_EQ(liveCtrlInstance, menu->liveCtrl());
    menu->showCurrWindows(true);
    ASSERT_TRUE(mmsTestWaitIdle());
    EXPECT_TRUE(onScreen("main_menu"));
    EXPECT_TRUE(onScreen("main_big"));
    EXPECT_TRUE(onScreen("popup_main/popup_loading"));
    EXPECT_EQ(BaseCtrl::getWindowStackDepth(), 1u);

    menu->runRecordEvent("ready", "0");
    menu->liveCtrl()->runRecordEvent("drive", "0");
    ASSERT_TRUE(mmsTestWaitIdle());
    EXPECT_TRUE(onScreen("live_view_top"));
    EXPECT_TRUE(onScreen("live_view_body"));
    EXPECT_TRUE(onScreen("live_view_bottom"));
    EXPECT_FALSE(onScreen("main_menu"));
    EXPECT_TRUE(waitFor([] { return !onScreen("popup_main/popup_loading"); }));
    EXPECT_EQ(recordMode, 1);
}

}  // namespace

namespace {

using Codes = std::vector<std::pair<int, int>>;

class Menu : public ScreensTest {
protected:
    void SetUp() override
    {
        ScreensTest::SetUp();
        board.writeFile("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check", "0");
        board.writeFile("/sys/devices/platform/report/r_in_enable", "");
        board.writeFile("/sys/devices/platform/report/r_out_enable", "");
        menu = new MainMenuCtrl();
        menu->showCurrWindows(true);
        sent(0, 0);
    }
    MainMenuCtrl* menu = nullptr;
};

// The restart the menu asks for when the user goes back to the live view.
TEST_F(Menu, TheRestartFollowsTheParkingSettingTheIgnitionAndTheRearCamera)
{
    struct Row {
        int parkRecSet, acc, rearPresent;
        Codes codes;
    };
    const Row rows[] = {
        {0, 0, 1, {{MSG_UI_SET_DISPLAY_MODE, 2}, {MSG_UI_SET_LIVE_LAYER, 0}, {MSG_UI_PARK_CAPTURE_START, 0}}},
        {0, 0, 0, {{MSG_UI_REC_RESTART, 0}}},
        {1, 0, 0, {{MSG_UI_REC_RESTART, 1}}},
        {1, 1, 1, {{MSG_UI_REC_RESTART, 0}}},
        {2, 0, 1, {{MSG_UI_REC_RESTART, 0}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "parkRecSet " << r.parkRecSet << " acc " << r.acc << " rear " << r.rearPresent);
        sysInfo.parkRecSet = r.parkRecSet;
        accOn = r.acc;
        rearCameraPresent = r.rearPresent;
        liveLayerState = 1;
        recorderRunning = 0;
        menu->requestRecordStart(false);
        EXPECT_EQ(sent(r.codes.size(), 2000), r.codes);
        EXPECT_TRUE(waitFor([&] { return menu->recordModeRequest == RECORD_MODE_NONE; }));
    }
    // Recording already: nothing at all.
    recorderRunning = 1;
    menu->requestRecordStart(false);
    EXPECT_TRUE(sent(1, 100).empty());
}

TEST_F(Menu, TwoRestartRequestsAtOnceSendOneSequenceInTheLaterMode)
{
    sysInfo.parkRecSet = 1;
    accOn = 1;
    // Holding the timer back makes the two requests meet, as two calls
    // within its 1 ms do.
    menu->recordModeTimer->start(200);
    menu->requestRecordStart(false);
    accOn = 0;
    rearCameraPresent = 1;
    menu->requestRecordStart(false);
    Codes c = sent(2, 800);
    EXPECT_EQ(c, (Codes{{MSG_UI_REC_RESTART, 1}}));
}

TEST_F(Menu, AStopWithWaitReturnsOnceTheLoadingWindowCloses)
{
    recorderRunning = 1;
    std::thread confirm([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pPopupCtrl->showWindow(false, false);  // what the supervisor does on "stopcfm"
    });
    auto t0 = std::chrono::steady_clock::now();
    menu->requestRecordStop(true);
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    confirm.join();
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 5000);
    EXPECT_EQ(sent(1, 500), (Codes{{MSG_UI_REC_STOP, 0}}));
    EXPECT_EQ(liveViewActive, 0);
    EXPECT_EQ(board.readFile("/sys/devices/platform/report/r_in_enable"), "0");
    // Stopped already: nothing sent, no wait.
    recorderRunning = 0;
    menu->requestRecordStop(true);
    EXPECT_TRUE(sent(1, 100).empty());
}

// The live view answers the recorder's mode reports and follows its files.
TEST_F(Menu, TheLiveViewAnswersModeReportsAndFollowsTheFiles)
{
    SetLiveCtrl* live = menu->liveCtrl();
    for (const char* n : {"/sys/devices/platform/zelt-gpio/backlight", "/sys/devices/platform/zelt-gpio/mode",
                          "/sys/devices/platform/zelt-gpio/gpsenable"})
        board.writeFile(n, "");
    accChangePending = 1;
    accOn = 0;
    live->runRecordEvent("parking", "0");
    EXPECT_EQ(sent(1, 1000), (Codes{{MSG_UI_SWITCH_PARK_CFM, 0}}));
    EXPECT_EQ(recordMode, 2);
    EXPECT_EQ(live->recState, 7);
    EXPECT_EQ(backlightOn, 0) << "parked with the ignition off: the LCD goes off";
    EXPECT_EQ(accChangePending, 0);
    EXPECT_EQ(board.readFile("/sys/devices/platform/zelt-gpio/gpsenable"), "0");

    // An event file while parked: the yellow ball, no wake-up.
    live->runRecordEvent("rec", "evt");
    EXPECT_EQ(live->recState, 4);
    EXPECT_EQ(backlightOn, 0);
    live->runRecordEvent("rec", "evtend");
    EXPECT_EQ(live->recState, 7);

    accOn = 1;
    live->runRecordEvent("drive", "0");
    EXPECT_EQ(sent(1, 1000), (Codes{{MSG_UI_SWITCH_NOR_CFM, 0}}));
    EXPECT_EQ(recordMode, 1);
    EXPECT_EQ(board.readFile("/sys/devices/platform/zelt-gpio/gpsenable"), "1");
    setBacklight(255);
    live->runRecordEvent("rec", "evt");
    EXPECT_EQ(live->recState, 4);
    EXPECT_EQ(backlightOn, 1) << "an event while driving wakes the LCD";
    // The front LED blinks in the event pattern (twinkle level + 1).
    EXPECT_EQ(board.readFile("/sys/devices/platform/zelt-gpio/mode"), std::to_string(sysInfo.frontLedTwinkle + 1));
    live->runRecordEvent("rec", "norend");
    EXPECT_EQ(live->recState, 4) << "the end of a normal file changes nothing";
}

// The display time-out through the real dispatch: the first brings the
// live view back, the next switches the LCD off.
TEST_F(Menu, TheTimeOutFirstReturnsToTheLiveViewThenSwitchesTheLcdOff)
{
    EventDispatch dispatch;
    MMSEventSignup signup("ZELTINPUTEVENT");
    signup.getSignal()->connect(sigc::mem_fun(dispatch, &EventDispatch::onEvent));
    signup.executeSignup();
    board.writeFile("/sys/devices/platform/zelt-gpio/backlight", "");
    lcdTimer = new MMSTimer(true);
    lcdTimer->timeOut.connect(sigc::ptr_fun(postTimeOutEvent));
    recorderRunning = 1;
    accOn = 1;
    lcdNeverOff = 0;
    SetLiveCtrl* live = menu->liveCtrl();
    live->showCurrWindows(true);
    live->showCurrWindows(false);  // another screen was opened
    EXPECT_EQ(liveTimeoutStage, 1);
    setBacklight(1);
    sent(0, 0);

    postTimeOutEvent();
    ASSERT_TRUE(mmsTestWaitIdle());
    EXPECT_TRUE(onScreen("live_view_body"));
    EXPECT_EQ(liveTimeoutStage, 2);
    EXPECT_EQ(backlightOn, 1);
    Codes c = sent(1, 1000);
    EXPECT_NE(std::find(c.begin(), c.end(), std::make_pair((int)MSG_UI_SET_LIVE_LAYER, 1)), c.end());

    postTimeOutEvent();
    EXPECT_EQ(backlightOn, 0);
    EXPECT_EQ(board.readFile("/sys/devices/platform/zelt-gpio/backlight"), "0");
    lcdTimer->stop();
}

}  // namespace
