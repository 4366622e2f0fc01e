/*
 * Builds a fresh board folder for each test, starts the framework on it and sets the global state
 * the controllers share. SetUp lays out the files before mmsInit, then makes the dialog managers,
 * message queue and popup controller; the main menu is left to the test. TearDown stops the timers
 * before it releases the framework and removes the queue. Between the two, sent() takes the
 * program's messages from the queue in place of the recorder.
 */
#include "screens_fixture.h"

#include "base_ctrl.h"
#include "event_dispatch.h"
#include "live_ctrl.h"
#include "main_menu_ctrl.h"
#include "popup_ctrl.h"
#include "screen_helpers.h"
#include "sys_ctrl.h"
#include "sys_info_file.h"
#include "system_msgq.h"

#include "mmsgui.h"

#include <filesystem>
#include <sys/msg.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char* kRc = R"(<?xml version="1.0" encoding="UTF-8"?>
<diskorc>
  <graphics xres="480" yres="272" pixelformat="ARGB" output="headless" device="/dev/fb0"/>
  <input device="/dev/input/event0"/>
  <theme name="default" path="share/themes"/>
  <language code="2" path="share/translations"/>
</diskorc>
)";

void stopTimer(MMSTimer* t)
{
    if (t) t->stop();
}

}  // namespace

void ScreensTest::SetUp()
{
    board.writeFile("/etc/diskorc_arm.xml", kRc);
    fs::create_directories(board.path("/share"));
    // The dialogs are copied: a test may break one.
    fs::copy(std::string(UI_SOURCE) + "/share/script", board.path("/share/script"), fs::copy_options::recursive);
    // Links, unlike the copied dialogs, lead into the source tree: a test that writes through them
    // changes the real files.
    for (const char* d : {"translations", "themes"})
        fs::create_directory_symlink(std::string(UI_SOURCE) + "/share/" + d, board.path("/share/") + d);
    fs::create_directory_symlink(std::string(UI_RES_DIR) + "/share/images", board.path("/share/images"));
    board.standIn("/usr/bin/amixer");
    char arg0[] = "uimain";
    char* argv[] = {arg0, nullptr};
    ASSERT_TRUE(mmsInit(0x33D, 1, argv, "./etc/diskorc_arm.xml"));
    dialogManager = new MMSDialogManager();
    popupDialogManager = new MMSDialogManager();
    dialogTheme = MMSThemeManager::getTheme();
    // The settings and flags are globals that outlive a test, so they are set anew here.
    sysInfo = SYS_INFO_DEFAULTS;
    sysInfo.touchVolume = 1;
    pSystemMsgQ = new SystemMsgQ();
    ASSERT_GE(pSystemMsgQ->openQ(), 0);
    // A System V queue outlives its process, so messages left by an earlier run must go before a
    // test counts its own.
    pSystemMsgQ->flushQ(MBOX_SYSTEM);
    liveLayerState = 0;
    pPopupCtrl = new PopupCtrl(popupDialogManager, dialogTheme);
    recorderRunning = 0;
    accOn = 1;
    liveViewActive = 1;
    recordMode = 1;
}

void ScreensTest::TearDown()
{
    // The controllers live for the run; their timers stop before the
    // framework goes.
    if (pMainMenuCtrl) {
        stopTimer(pMainMenuCtrl->floatTimer);
        stopTimer(pMainMenuCtrl->recordModeTimer);
        stopTimer(pMainMenuCtrl->displayTimer);
        if (SetLiveCtrl* l = pMainMenuCtrl->liveCtrl()) {
            stopTimer(l->refreshTimer);
            stopTimer(l->sysoffTimer);
            stopTimer(l->displayTimer);
        }
    }
    if (pPopupCtrl) {
        stopTimer(pPopupCtrl->loadingTimer);
        stopTimer(pPopupCtrl->closeTimer);
        stopTimer(pPopupCtrl->blinkTimer);
        stopTimer(pPopupCtrl->countDownTimer);
        stopTimer(pPopupCtrl->eventCountTimer);
    }
    stopTimer(lcdTimer);
    // Only the pointers are dropped, so the next test does not meet this one's controllers.
    ctrlList.clear();
    windowStack.clear();
    liveCtrlInstance = mainMenuInstance = nullptr;
    mmsRelease();
    // The queue can be null when SetUp stopped at the mmsInit assertion.
    if (pSystemMsgQ) pSystemMsgQ->removeQ();
    delete pSystemMsgQ;
    pSystemMsgQ = nullptr;
}

std::vector<std::pair<int, int>> ScreensTest::sent(size_t atLeast, int ms)
{
    std::vector<std::pair<int, int>> out;
    // Each pass empties the mailbox, so more than atLeast pairs may return. With atLeast 0 it
    // returns after one pass, whatever ms is.
    for (int waited = 0;; waited++) {
        SysMsg m;
        while (msgrcv(pSystemMsgQ->getQueueId(), &m, SYS_MSG_PAYLOAD, MBOX_SYSTEM, IPC_NOWAIT) >= 0)
            out.push_back({m.cmd, m.value});
        if (out.size() >= atLeast || waited >= ms) break;
        usleep(1000);
    }
    return out;
}
