/*
 * Runs the root menu screen and turns its events into requests to the recorder. Leaving the live
 * view goes through requestRecordStop, which can block until the loading window closes. Going back
 * goes through requestRecordStart, which only picks a mode and arms a timer; recordModeTimeOut
 * then sends the messages. The live view appears when runRecordEvent hears that recording is up,
 * or directly from runGotoLiveEvent if the recorder already runs. These paths share the
 * recorderRunning and liveViewActive globals with code outside this class.
 */
#include "main_menu_ctrl.h"

#include "board.h"
#include "event_dispatch.h"
#include "live_ctrl.h"
#include "popup_ctrl.h"
#include "run.h"
#include "screen_helpers.h"
#include "sys_ctrl.h"
#include "sys_helpers.h"
#include "sys_info_file.h"
#include "system_msgq.h"
#include "ui_log.h"

#include <signal.h>
#include <unistd.h>

MainMenuCtrl* pMainMenuCtrl = nullptr;

namespace {

constexpr const char* kMenuFile = "share/script/main_menu.xml";
constexpr const char* kBigFile = "share/script/main_big.xml";
constexpr const char* kBigLive = "share/images/main_menu/main-2/main-live-b.png";
constexpr const char* kBigLivePressed = "share/images/main_menu/main-2/main-live-b2.png";
constexpr const char* kRearDisable = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/disable";
constexpr const char* kRearEnable = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/enable";
// The loading window closes itself after 15 s; a stop waits a little longer.
constexpr int kStopLoadingSeconds = 15;
constexpr uint64_t kStopWaitMs = (kStopLoadingSeconds + 2) * 1000u;

// The two arrays are parallel: entry i gives the image word and the widget name of the same
// button, so they must be reordered together.
const char* const kPage0[4] = {"live", "camera", "voice", "memory"};
const char* const kItemNames[4] = {"live_system", "camera_player", "voice_info", "memory_driving"};

// Without a message queue the request is dropped silently.
void send(int code, int value)
{
    if (pSystemMsgQ) pSystemMsgQ->sendQ(MBOX_SYSTEM, code, value);
}

// For example, "live" with highlighted true gives share/images/main_menu/main-live-p.png.
std::string smallImage(const char* word, bool highlighted)
{
    return std::string("share/images/main_menu/main-") + word + (highlighted ? "-p.png" : "-n.png");
}

}  // namespace

MainMenuCtrl::MainMenuCtrl()
{
    name = "MainMenuCtrl";
    ctrlList.push_back(this);
    mainMenuInstance = this;
    pMainMenuCtrl = this;
    enableTimeOutEvent();
    enableRecordEvent();
    recordModeRequest = RECORD_MODE_NONE;
    pendingAction = 0;
    inputBusy = false;
    if (!loadDialog()) UI_LOG(name.c_str(), "%s loadDialog() Error", name.c_str());
    else if (!init()) UI_LOG(name.c_str(), "%s init() Error", name.c_str());
    floatTimer = new MMSTimer(false);
    floatTimer->timeOut.connect(sigc::mem_fun(*this, &MainMenuCtrl::floatTimeOut));
    live = new SetLiveCtrl();
    live->stopRecordSignal.connect(sigc::mem_fun(*this, &MainMenuCtrl::requestRecordStop));
    live->startRecordSignal.connect(sigc::mem_fun(*this, &MainMenuCtrl::requestRecordStart));
    if (pPopupCtrl) {
        // An earlier popup is taken down before the start-up loading window goes up, here with a
        // limit of 120 s.
        if (pPopupCtrl->waitShown()) pPopupCtrl->showWindow(false, true);
        pPopupCtrl->showloadingWindow(120);
    }
    playVoice("sound/001.pcm");
}

bool MainMenuCtrl::loadDialog()
{
    mainMenuWindow = loadDialogFile(kMenuFile);
    if (!mainMenuWindow) return false;
    mainBigWindow = loadDialogFile(kBigFile);
    return mainBigWindow != nullptr;
}

bool MainMenuCtrl::init()
{
    // The display timer is created before the window check, so it exists even when init fails.
    initTimer();
    if (!mainMenuWindow || !mainBigWindow) return false;
    for (int i = 0; i < 4; i++) {
        itemButtons[i] = mainMenuWindow->findWidget(kItemNames[i]);
        if (!itemButtons[i]) return false;
    }
    pageMarks[0] = mainMenuWindow->findWidget("set_pos0");
    pageMarks[1] = mainMenuWindow->findWidget("set_pos1");
    subMenu = mainMenuWindow->findWidget("sub_menu");
    if (!mainMenuWindow->findWidget("left") || !mainMenuWindow->findWidget("right") || !pageMarks[0] ||
        !pageMarks[1] || !subMenu)
        return false;
    for (int i = 0; i < 4; i++) {
        auto* b = static_cast<MMSButtonWidget*>(itemButtons[i]);
        b->setImage(smallImage(kPage0[i], false), false);
        b->setSelectedImage(smallImage(kPage0[i], true), false);
        b->setSelected(i == 0, false);
    }
    pageMarks[0]->setSelected(true, false);
    pageMarks[1]->setSelected(false, false);
    currentItem = itemButtons[0];
    setBigImage(kBigLive);
    setWidgetText(subMenu, "SET_SUB_MENU_RECORDE");
    recordModeTimer = new MMSTimer(true);
    recordModeTimer->timeOut.connect(sigc::mem_fun(*this, &MainMenuCtrl::recordModeTimeOut));
    liveSwitchPending = false;
    return true;
}

void MainMenuCtrl::initTimer()
{
    displayTimer = new MMSTimer(true);
    displayTimer->timeOut.connect(sigc::mem_fun(*this, &MainMenuCtrl::runHandleInput));
}

// Either way the input state ends up cleared: at once if the timer is already running, otherwise 1
// ms later in runHandleInput.
void MainMenuCtrl::startHandleInput()
{
    if (displayTimer->isRunning()) {
        inputBusy = false;
        pressedWidget = nullptr;
        pendingAction = 0;
        return;
    }
    displayTimer->start(1);
}

void MainMenuCtrl::runHandleInput()
{
    pendingAction = 0;
    inputBusy = false;
}

void MainMenuCtrl::setBigImage(const std::string& path)
{
    if (mainBigWindow) mainBigWindow->setBgImagePath(path);
}

std::string MainMenuCtrl::bigImage() { return mainBigWindow ? mainBigWindow->getBgImagePath() : ""; }

void MainMenuCtrl::showWindows(bool show)
{
    if (!mainMenuWindow || !mainBigWindow) return;
    if (show) {
        if (!mainBigWindow->isShown()) mainBigWindow->show();
        if (!mainMenuWindow->isShown()) mainMenuWindow->show();
        // The waits come after both windows have been told to change, so the call returns only
        // when the pair has finished.
        mainBigWindow->waitUntilShown();
        mainMenuWindow->waitUntilShown();
    } else {
        if (mainBigWindow->isShown()) mainBigWindow->hide();
        if (mainMenuWindow->isShown()) mainMenuWindow->hide();
        mainBigWindow->waitUntilHidden();
        mainMenuWindow->waitUntilHidden();
    }
}

void MainMenuCtrl::showCurrWindows(bool show)
{
    if (show) {
        pushWindows(mainMenuWindow, mainBigWindow, nullptr, nullptr, nullptr, true, true, false, false, false);
        floatTimer->start(250);
    } else {
        popWindows(true);
        floatTimer->stop();
    }
}

void MainMenuCtrl::runRecordEvent(std::string status, std::string)
{
    // Other status words leave the menu as it is. For these three the live view is brought up
    // before the menu windows are hidden, and the display time-out is stopped during the change.
    if (status != "ready" && status != "drive" && status != "parking") return;
    displayTimerStop();
    live->showCurrWindows(true);
    showWindows(false);
    if (bigImage() == kBigLivePressed) setBigImage(kBigLive);
    displayTimerStart();
}

// Does not open the live view itself; that follows from runRecordEvent once the recorder reports
// its mode.
void MainMenuCtrl::runTimeOutEvent()
{
    showWindows(false);
    requestRecordStart(true);
}

void MainMenuCtrl::runGotoLiveEvent()
{
    // The old popup has to go first, because requestRecordStart may put up its own loading window.
    if (pPopupCtrl && pPopupCtrl->isShown()) pPopupCtrl->showWindow(false, true);
    requestRecordStart(true);
    // requestRecordStart does nothing while the recorder runs, so in that case the switch is made
    // here. With the recorder stopped, the switch waits for its record event.
    if (recorderRunning == 1) {
        liveViewActive = 1;
        if (mainMenuWindow) mainMenuWindow->hide();
        live->showCurrWindows(true);
        showWindows(false);
        setBigImage(kBigLive);
    }
    liveSwitchPending = false;
}

void MainMenuCtrl::requestRecordStop(bool wait)
{
    // The display time-out is stopped even when there is no recording to end.
    displayTimerStop();
    if (recorderRunning != 1) return;
    if (wait) liveViewActive = 0;
    send(MSG_UI_REC_STOP, 0);
    if (pSystemMsgQ) pSystemMsgQ->setState(0);
    // Without wait the message is sent and the caller goes on; liveViewActive and the rear plug
    // checks stay untouched.
    if (!wait) return;
    setRearCameraPlugInCheck(false);
    setRearCameraPlugOutCheck(false);
    if (!pPopupCtrl) return;
    pPopupCtrl->showloadingWindow(kStopLoadingSeconds);
    uint64_t start = mmsMonotonicMs();
    // Normally ends when the loading window closes. If it is still up after 17000 ms, it is closed
    // here, so a missing confirmation cannot hold the caller forever.
    while (pPopupCtrl->waitShown()) {
        if (mmsMonotonicMs() - start > kStopWaitMs) {
            UI_LOG(name.c_str(), "no stop confirmation: going on");
            pPopupCtrl->showWindow(false, false);
            break;
        }
    }
}

void MainMenuCtrl::requestRecordStart(bool loading)
{
    // Only a stopped recorder is started; in any other state the call changes nothing.
    if (recorderRunning != 0) return;
    liveViewActive = 1;
    int park = getSysInfoPtr()->parkRecSet;
    int32_t mode = RECORD_MODE_NORMAL;
    // With the ignition off, parkRecSet 0 and a rear camera present give front-only parking, and
    // parkRecSet 1 gives parking with both cameras. Everything else is normal, such as ignition
    // on, or parkRecSet 0 without a rear camera.
    if (park == 0 && rearCameraPresent == 1 && accOn == 0) mode = RECORD_MODE_PARK_FRONT;
    else if (park == 1 && accOn == 0) mode = RECORD_MODE_PARK_BOTH;
    // Stored before the timer starts, because recordModeTimeOut reads it. If a tick is already
    // pending, that tick picks up the newer mode.
    recordModeRequest = mode;
    if (!recordModeTimer->isRunning()) recordModeTimer->start(1);
    if (loading && pPopupCtrl) pPopupCtrl->showloadingWindow(15);
}

void MainMenuCtrl::recordModeTimeOut()
{
    switch (recordModeRequest.load()) {
    case RECORD_MODE_PARK_FRONT:
        // Display mode 2 is the front-only layout. The order matters: the layout changes first,
        // the plug checks go off before the rear camera node is written, and capture starts last.
        send(MSG_UI_SET_DISPLAY_MODE, 2);
        if (pSystemMsgQ) pSystemMsgQ->sendQChanged(0, &liveLayerState);
        sysSleepMs(150);
        setRearCameraPlugInCheck(false);
        setRearCameraPlugOutCheck(false);
        board_write_node(kRearDisable, "0");
        send(MSG_UI_PARK_CAPTURE_START, 0);
        break;
    case RECORD_MODE_PARK_BOTH:
        if (pPopupCtrl) pPopupCtrl->showloadingWindow(30);
        if (!isRearCameraConnected()) {
            // The recorder process is frozen while the rear camera is switched off and on, and
            // must get SIGCONT afterwards or it stays frozen. The pid test matters because kill
            // with 0 would signal this process's whole group.
            if (recorderPid > 0) kill(recorderPid, SIGSTOP);
            onRearCameraEnable(false);
            std::string text;
            board_read_node(kRearEnable, &text);
            onRearCameraEnable(true);
            if (recorderPid > 0) kill(recorderPid, SIGCONT);
        }
        send(MSG_UI_REC_RESTART, 1);
        break;
    case RECORD_MODE_NORMAL: send(MSG_UI_REC_RESTART, 0); break;
    default: break;
    }
    // The request is used up, so a further tick without a new one falls into the default case and
    // sends nothing.
    recordModeRequest = RECORD_MODE_NONE;
}

// Moves the big window 2 pixels per tick, and holds still while a popup is up. The direction flips
// on the step that leaves 21 to 30, and that step is still made: going down from 30 the window
// reaches 32, then returns through 30 and 28 to 20 before turning again.
void MainMenuCtrl::floatTimeOut()
{
    if ((pPopupCtrl && pPopupCtrl->isShown()) || !mainBigWindow || !mainBigWindow->isShown()) return;
    MMSFBRectangle g = mainBigWindow->getGeometry();
    int y = floatUp ? g.y - 2 : g.y + 2;
    if (y < 21 || y > 30) floatUp = !floatUp;
    if (!inputBusy) mainBigWindow->moveTo(g.x, y);
}
