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

#include "mmstest.h"

#include <gtest/gtest.h>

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
