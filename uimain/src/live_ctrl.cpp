/*
 * Runs the live camera screen: a body window for touch input, with a status bar above and a button
 * bar below. Touches, the one-second refresh, recorder events and camera plugging mostly become an
 * action code, which displayTimer hands to runHandleInput a moment later; inputBusy marks the time
 * in between, so that requests do not pile up. Recorder events also set the recording state that
 * the status bar shows, the LEDs and the backlight. Layer, layout and zoom changes leave as
 * messages on the system queue.
 */
#include "live_ctrl.h"

#include "audio_play_ctrl.h"
#include "clock.h"
#include "event_dispatch.h"
#include "logger_ctrl.h"
#include "mmsevent.h"
#include "popup_ctrl.h"
#include "reporter_ctrl.h"
#include "screen_helpers.h"
#include "sys_ctrl.h"
#include "sys_info_file.h"
#include "system_msgq.h"
#include "ui_log.h"

#include <unistd.h>

#include <cstdio>

// 1 after a "drive" event, 2 after "parking". It decides how the end of a recording and an impact
// event are treated.
int32_t recordMode = 1;
int32_t ldwsSetupOpen = 0;
// 1 while another screen has replaced the live view, so the next timeout returns here; 2 on the
// live view, where a timeout acts on the backlight.
int32_t liveTimeoutStage = 2;
// True suppresses the GPS voice and popup. statusRefresh sets it after the notice; parking sets it
// to stay silent.
bool gpsNoticeShown = false;
int32_t displayMode = 0;
int32_t frontZoom = 0;
int32_t defogOn = 0;
int32_t ldwsCalibrated = 0;

namespace {

constexpr const char* kTopFile = "share/script/live_view_top.xml";
constexpr const char* kBodyFile = "share/script/live_view_body.xml";
constexpr const char* kBottomFile = "share/script/live_view_bottom.xml";
constexpr const char* kVoiceOn = "share/images/live/live-voice-top.png";
constexpr const char* kVoiceOff = "share/images/live/voice-off.png";

struct Indicator {
    int state;
    const char* caption;
    const char* ball;
};
// A recording state without a row here leaves the caption and icon as they were.
constexpr Indicator kIndicators[] = {
    {0, "LIVEVIEW_INF_RECORD", "share/images/live/LIVE-red-ball.png"},
    {2, "LIVEVIEW_PARKING_RECORD", "share/images/live/LIVE-blue-ball.png"},
    {4, "LIVEVIEW_EVT_RECORD", "share/images/live/LIVE-yellow-ball.png"},
    {7, "LIVEVIEW_PARKING_RECORD", ""},
};

void send(int code, int value)
{
    // Messages are silently dropped while no system queue exists.
    if (pSystemMsgQ) pSystemMsgQ->sendQ(MBOX_SYSTEM, code, value);
}

void liveLayer(int value)
{
    if (pSystemMsgQ) pSystemMsgQ->sendQChanged(value, &liveLayerState);
}

void showWait(MMSWindow* w)
{
    w->show();
    w->waitUntilShown();
}

void hideWait(MMSWindow* w)
{
    w->hide();
    w->waitUntilHidden();
}

void closePopup(bool hidePopup)
{
    if (pPopupCtrl) pPopupCtrl->showWindow(false, hidePopup);
}

SysInfo& info() { return *getSysInfoPtr(); }

bool gpsConnectedNow() { return pSysCtrl && pSysCtrl->gpsConnected; }

}  // namespace

SetLiveCtrl::SetLiveCtrl()
{
    name = "SetLiveCtrl";
    ctrlList.push_back(this);
    liveCtrlInstance = this;
    enableTimeOutEvent();
    enableRecordEvent();
    liveTimeoutStage = 2;
    sysoffTimer = new MMSTimer(true);
    sysoffTimer->timeOut.connect(sigc::mem_fun(*this, &SetLiveCtrl::sysoffTimeOut));
    // The order matters, because init looks up widgets in the windows that loadDialog creates. A
    // failure is only logged and the object lives on, which is why several methods test the window
    // pointers.
    if (!loadDialog()) UI_LOG(name.c_str(), "%s loadDialog() Error", name.c_str());
    else if (!init()) UI_LOG(name.c_str(), "%s init() Error", name.c_str());
    // The reporter must already exist at this point, or camera plug signals are not connected.
    if (pReporterCtrl) pReporterCtrl->rearCameraLiveSignal.connect(sigc::mem_fun(*this, &SetLiveCtrl::onRearCameraPlug));
    initTimer();
    recState = 0;
    eventBeep = false;
}

bool SetLiveCtrl::loadDialog()
{
    topWindow = loadDialogFile(kTopFile);
    if (!topWindow) return false;
    bodyWindow = loadDialogFile(kBodyFile);
    if (!bodyWindow) return false;
    bottomWindow = loadDialogFile(kBottomFile);
    return bottomWindow != nullptr;
}

bool SetLiveCtrl::init()
{
    // The two arrays are matched by index: inserting a widget in one needs a name at the same
    // place in the other.
    MMSWidget** top[] = {&stateLabel, &clockLabel, &voltageLabel, &recIcon, &voiceIcon, &gpsIcon, &ldwsIcon};
    const char* topNames[] = {"live_view_state_1", "live_view_state_2", "voltage", "rec_icon",
                              "live-voice-top", "live-gps-top", "live-ldws-top"};
    for (size_t i = 0; i < sizeof top / sizeof top[0]; i++) {
        *top[i] = topWindow->findWidget(topNames[i]);
        if (!*top[i]) return false;
    }
    bodyWindow->onBeforeHandleInput->connect(sigc::mem_fun(*this, &SetLiveCtrl::onBodyInput));
    warnLeft = bodyWindow->findWidget("ldws_warn_left");
    warnRight = bodyWindow->findWidget("ldws_warn_right");
    if (!warnLeft || !warnRight) return false;
    setButtonsConn(bottomWindow, "live-home", 1);
    setButtonsConn(bottomWindow, "live-defog", 2);
    setButtonsConn(bottomWindow, "live-ldws", 4);
    setButtonsConn(bottomWindow, "live-pip", 4);
    setButtonsConn(bottomWindow, "live-park-rec", 3);
    if (!bottomWindow->findWidget("live-pip") || !bottomWindow->findWidget("live-ldws") ||
        !bottomWindow->findWidget("live-park-rec"))
        return false;
    refreshTimer = new MMSTimer(false);
    refreshTimer->timeOut.connect(sigc::mem_fun(*this, &SetLiveCtrl::refreshTimeOut));
    refreshTimer->start(1000);
    action = LIVE_ACTION_NONE;
    // Comes after the buttons are connected, since it sets their positions from the stored
    // settings.
    getSysInfo();
    return true;
}

void SetLiveCtrl::initTimer()
{
    displayTimer = new MMSTimer(true);
    displayTimer->timeOut.connect(sigc::mem_fun(*this, &SetLiveCtrl::runHandleInput));
}

// Callers set inputBusy and action first, because the timer can fire 1 ms later on. If a run is
// still pending, the request is dropped: clearing the action leaves that run nothing to do, and
// clearing the flag keeps input from locking up.
void SetLiveCtrl::startHandleInput()
{
    if (displayTimer->isRunning()) {
        inputBusy = false;
        pressedWidget = nullptr;
        action = LIVE_ACTION_NONE;
        return;
    }
    displayTimer->start(1);
}

// Only waits; it does not claim the flag, so the caller still has to set inputBusy itself.
bool SetLiveCtrl::waitInputFree(int maxMs)
{
    for (int i = 0; i < maxMs; i++) {
        if (!inputBusy) return true;
        usleep(1000);
    }
    return !inputBusy;
}

void SetLiveCtrl::getSysInfo()
{
    SysInfo& s = info();
    setButtonsConnItemPos("live-defog", defogOn);
    setButtonsConnItemPos("live-ldws", s.ldwsOnSwitch);
    setButtonsConnItemPos("live-pip", displayMode);
    setButtonsConnItemPos("live-park-rec", s.parkRecSet);
    if (voiceIcon) {
        if (s.micToggle == 0) voiceIcon->setImagePath(kVoiceOn);
        else if (s.micToggle == 1) voiceIcon->setImagePath(kVoiceOff);
    }
    setMicrophone(s.micToggle);
    // Copied here for statusRefresh, which shows the lane warning icon only when the value is not
    // zero.
    ldwsCalibrated = s.SetCalibration;
    send(MSG_LDWS_SET_ENABLE, s.ldwsOnSwitch);
}

void SetLiveCtrl::showWindows(bool show)
{
    // Sent before the window check, so it goes out even when the dialogs failed to load.
    send(MSG_UI_SET_COLOR_KEY, 0);
    if (!topWindow || !bodyWindow || !bottomWindow) return;
    if (show) {
        if (!bodyWindow->isShown()) {
            showWait(bodyWindow);
            showWait(topWindow);
            showWait(bottomWindow);
            // Raised in this order the status bar ends on top and the body, which takes the
            // touches, at the bottom.
            bodyWindow->raiseToTop();
            bottomWindow->raiseToTop();
            topWindow->raiseToTop();
        }
        warnLeft->setVisible(false);
        warnRight->setVisible(false);
        if (voiceIcon) voiceIcon->setImagePath(info().micToggle == 1 ? kVoiceOff : kVoiceOn);
        setButtonsConnItemPos("live-park-rec", info().parkRecSet);
        // Zoom and lane warning are sent again at each show, even if the windows were already
        // visible.
        send(MSG_UI_SET_ZOOM, frontZoom);
        setButtonsConnItemPos("live-ldws", info().ldwsOnSwitch);
        send(MSG_LDWS_SET_ENABLE, info().ldwsOnSwitch);
    } else if (bodyWindow->isShown()) {
        // All three are told to hide before any wait, so they disappear together rather than one
        // after another.
        topWindow->hide();
        bottomWindow->hide();
        bodyWindow->hide();
        topWindow->waitUntilHidden();
        bottomWindow->waitUntilHidden();
        bodyWindow->waitUntilHidden();
    }
}

void SetLiveCtrl::showCurrWindows(bool show)
{
    if (show) {
        if (recorderRunning == 1) liveLayer(1);
        showWindows(true);
        // Fills the status bar straight away instead of leaving old values until the next
        // one-second tick.
        action = LIVE_ACTION_REFRESH;
        inputBusy = true;
        startHandleInput();
        if (pPopupCtrl && pPopupCtrl->isShown()) closePopup(false);
        return;
    }
    liveLayer(0);
    usleep(1000);
    reshowWindows();
    showWindows(false);
    // Tells runTimeOutEvent that the next timeout means coming back to the live view, not
    // switching the screen off.
    liveTimeoutStage = 1;
}

void SetLiveCtrl::runHandleInput()
{
    switch (action.load()) {
    case LIVE_ACTION_REFRESH: statusRefresh(); break;
    case LIVE_ACTION_TOGGLE_BARS: bars(true); break;
    case LIVE_ACTION_SHOW_BARS: bars(false); break;
    case LIVE_ACTION_LAYOUT: layoutSetup(); break;
    default: break;
    }
    // The action is cleared before the flag. The other way round, a request made as soon as the
    // flag drops could have its new action wiped.
    action = LIVE_ACTION_NONE;
    inputBusy = false;
}

void SetLiveCtrl::statusRefresh()
{
    // With the status bar hidden there is nothing to draw, except that a first GPS connection
    // still has to be announced.
    if (!topWindow->isShown() && !(gpsConnectedNow() && !gpsNoticeShown)) return;
    char buf[32];
    if (mainPowerOut) snprintf(buf, sizeof buf, "%s", "out");
    else snprintf(buf, sizeof buf, "%2.1fV", supplyVoltage);
    setWidgetText(voltageLabel, buf);
    // Read once, so that caption and icon belong to the same state even if an event changes it
    // meanwhile.
    int st = recState;
    for (const Indicator& i : kIndicators)
        if (i.state == st) {
            setWidgetText(stateLabel, i.caption);
            recIcon->setImagePath(i.ball);
        }
    time_t now = board_time();
    struct tm tm;
    localtime_r(&now, &tm);
    char clock[32];
    strftime(clock, sizeof clock, "%Y/%m/%d %02H:%M", &tm);
    setWidgetText(clockLabel, clock);
    ldwsIcon->setVisible(ldwsCalibrated != 0);
    // Flipping the visibility on each refresh makes the icon blink: one second on, one second off.
    recIcon->setVisible(!recIcon->isVisible());
    bool gps = gpsConnectedNow();
    gpsIcon->setVisible(gps);
    if (gps && !gpsNoticeShown) {
        // Marked before the voice and popup start, so that the announcement is made once.
        gpsNoticeShown = true;
        playVoice("sound/006.pcm");
        if (pPopupCtrl) {
            if (pPopupCtrl->answerPending) closePopup(true);
            pPopupCtrl->popup_gps_check(3, "POPUP_GPS_ON_STR");
        }
    }
}

// With toggle set, visible bars are hidden; without it the bars can only appear. Only the bottom
// window is tested, so the top one must be shown and hidden together with it.
void SetLiveCtrl::bars(bool toggle)
{
    if (toggle && bottomWindow->isShown()) {
        hideWait(topWindow);
        hideWait(bottomWindow);
        return;
    }
    if (!bottomWindow->isShown()) {
        showWait(topWindow);
        showWait(bottomWindow);
        topWindow->raiseToTop();
        bottomWindow->raiseToTop();
        bodyWindow->refresh();
    }
    usleep(5000);
}

// The layout the recorder shows once it is ready: both cameras or the
// front alone.
void SetLiveCtrl::layoutSetup() { send(MSG_UI_SET_DISPLAY_MODE, displayMode); }

bool SetLiveCtrl::onBodyInput(MMSWindow*, MMSInputEvent* e)
{
    if (!e || e->type != MMSINPUTEVENTTYPE_BUTTONPRESS) return false;
    // On a lit screen a press toggles the bars. On a dark one it only wakes the screen, and when
    // the display is off for overheating it stays dark and a voice message plays instead.
    if (backlightOn) {
        if (inputBusy) return false;
        inputBusy = true;
        playClick(true);
        action = LIVE_ACTION_TOGGLE_BARS;
        startHandleInput();
    } else if (overTempLcdOff) {
        UI_LOG(name.c_str(), "MMSINPUTEVENTTYPE_BUTTONPRESS");
        playVoiceIfIdle("sound/011.pcm");
    } else {
        playClick(true);
        setBacklight(info().lcdBright);
    }
    return false;
}

void SetLiveCtrl::refreshTimeOut()
{
    // Repeats the beep on each tick for as long as eventBeep is set, whether or not the live view
    // is showing.
    if (eventBeep) playSound("sound/event.pcm");
    if (!topWindow) return;
    if (!bodyWindow->isShown()) {
        if (!backlightOn) setBacklight(info().lcdBright);
        return;
    }
    // Skipping a tick loses little, as the next comes a second later, and it leaves a running
    // action or an open question undisturbed.
    if ((pPopupCtrl && pPopupCtrl->answerPending) || inputBusy) return;
    inputBusy = true;
    action = LIVE_ACTION_REFRESH;
    startHandleInput();
}

// Codes 2 and 4 start motion and event recording and blink the LEDs; 3 and 5 end them. Codes 1 and
// 6 have no case and change nothing.
void SetLiveCtrl::setRecordStatus(int status)
{
    SysInfo& s = info();
    auto steady = [&] {
        setFrontLed(s.frontLedTwinkle != 0 ? 1 : 0);
        setRearLed(s.rearLedTwinkle != 0 ? 1 : 0);
    };
    auto blinking = [&] {
        setFrontLedTwinkle(s.frontLedTwinkle);
        setRearLedTwinkle(0);
        setRearLedTwinkle(s.rearLedTwinkle);
    };
    switch (status) {
    case 0:
        recState = 0;
        steady();
        break;
    case 2:
        recState = 2;
        blinking();
        if (pLoggerCtrl) pLoggerCtrl->writeLog("REC", "REC_MOT\n");
        break;
    case 3:
        // Only parking mode falls back to the parking state here. While driving, the motion state
        // stays on display until a "nor" event sets 0.
        if (recordMode == 2) recState = 7;
        steady();
        if (pLoggerCtrl) pLoggerCtrl->writeLog("REC", "REC_MOTEND\n");
        break;
    case 4:
        recState = 4;
        blinking();
        // While driving, an event lights the screen, unless it is off for overheating, and plays a
        // sound. In parking mode the car stays dark and quiet.
        if (recordMode == 1) {
            if (!backlightOn && !overTempLcdOff) {
                setBacklight(s.lcdBright);
                displayTimerStart();
            }
            playSound("sound/event.pcm");
        }
        break;
    case 5:
        if (recordMode == 2) recState = 7;
        steady();
        break;
    case 7:
        recState = 7;
        steady();
        break;
    default: break;
    }
}

void SetLiveCtrl::runRecordEvent(std::string status, std::string value)
{
    if (status == "ready") {
        liveLayer(1);
        // Waits at most about 16 ms; if an action is still running, the layout message is skipped.
        if (waitInputFree(16)) {
            inputBusy = true;
            action = LIVE_ACTION_LAYOUT;
            startHandleInput();
        }
    } else if (status == "stopcfm") {
        // The layer stays up while the rear camera popup is showing.
        if (!(pPopupCtrl && pPopupCtrl->isRearCamShown())) liveLayer(0);
    } else if (status == "drive") {
        // Cancels a pending parking shutdown, which must not fire once the car is driven.
        sysoffTimerDuration(0);
        liveViewActive = 1;
        recordMode = 1;
        if (accOn == 1) {
            if (!backlightOn && !overTempLcdOff) {
                setBacklight(info().lcdBright);
                displayTimerStart();
            }
            playVoiceIfIdle("sound/004.pcm");
        }
        send(MSG_UI_SWITCH_NOR_CFM, 0);
        closePopup(false);
        usleep(10 * 1000);
        // The GPS notice is armed again only after a real change of the ignition state, so a
        // repeated "drive" does not announce it twice.
        if (accChangePending == 1) gpsNoticeShown = false;
        accChangePending = 0;
        setGpsPower(true);
        setRecordStatus(6);
    } else if (status == "parking") {
        if (pLoggerCtrl) pLoggerCtrl->writeLog("MODE", "parking\n");
        recordMode = 2;
        if (accOn == 0) {
            displayTimerStop();
            liveTimeoutStage = 2;
            setBacklight(255);
            playVoiceIfIdle("sound/005.pcm");
        }
        send(MSG_UI_SWITCH_PARK_CFM, 0);
        closePopup(false);
        if (accChangePending == 1) {
            // GPS is about to lose power, so the notice is marked as given and stays quiet during
            // parking.
            gpsNoticeShown = true;
            accChangePending = 0;
            parkingStart = board_time();
            setGpsPower(false);
        }
        setRecordStatus(7);
    } else if (status == "rec") {
        if (value == "nor") setRecordStatus(0);
        else if (value == "norend") setRecordStatus(1);
        else if (value == "mot") setRecordStatus(2);
        else if (value == "motend") setRecordStatus(3);
        else if (value == "evt") setRecordStatus(4);
        else if (value == "evtend") setRecordStatus(5);
        else if (value == "capend" && pPopupCtrl && pPopupCtrl->isShown()) closePopup(false);
    } else if (status == "ldenable") {
        warnLeft->setVisible(false);
        warnRight->setVisible(false);
    }
}

void SetLiveCtrl::runTimeOutEvent()
{
    // Two timeouts in a row take the user from another screen to the live view and then to a dark
    // display: the first sets stage 2 and starts the display timer, the second dims and stops it.
    if (liveTimeoutStage == 1) {
        UI_LOG(name.c_str(), "TIMEOUT_STAGE_ONE");
        if (recorderRunning == 1) liveLayer(1);
        liveViewActive = 1;
        liveTimeoutStage = 2;
        displayTimerStart();
    } else if (liveTimeoutStage == 2) {
        UI_LOG(name.c_str(), "TIMEOUT_STAGE_TWO : Stopping LCD-OFF Timer");
        // The setting that keeps the screen on counts only with the ignition on; in parking the
        // display still goes off.
        if (!(lcdNeverOff == 1 && accOn == 1)) setBacklight(255);
        displayTimerStop();
    }
}

void SetLiveCtrl::onRearCameraPlug(bool plugged)
{
    liveLayer(0);
    // The result is ignored: after about 51 ms the camera change goes ahead even if an action is
    // still running.
    waitInputFree(51);
    // 0 shows both cameras, 2 the front alone. The value is only stored here; layoutSetup sends it
    // when the recorder next reports "ready".
    displayMode = plugged ? 0 : 2;
    inputBusy = true;
    action = LIVE_ACTION_SHOW_BARS;
    startHandleInput();
}

void SetLiveCtrl::sysoffTimerDuration(int seconds)
{
    // Stopping first makes a repeated call restart the countdown. Zero or a negative number just
    // cancels it.
    sysoffTimer->stop();
    if (seconds > 0) sysoffTimer->start(sysScaledMs(seconds * 1000.0));
}

void SetLiveCtrl::sysoffTimeOut()
{
    // Goes through the event dispatcher, which writes the log entry and requests the shutdown, so
    // the power path stays in one place.
    MMSEvent ev("ZELTINPUTEVENT.PARKSHUTDOWN");
    ev.send();
}
