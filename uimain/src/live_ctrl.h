// SetLiveCtrl: the screen over the live camera picture. It follows the
// recorder: the recording indicator and LEDs track the kind of file being
// written, it answers the recorder's mode reports, and it runs the
// two-stage display time-out (back to the live view, then the LCD off).
#pragma once

#include "base_ctrl.h"
#include "mmsbase.h"
#include "mmsgui.h"

#include <sigc++/sigc++.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

// ---- process-wide screen state
extern int32_t recordMode;        // 1 driving, 2 parking, as last reported
extern int32_t ldwsSetupOpen;     // the lane-warning set-up screen is open
extern int32_t liveTimeoutStage;  // 1 the live view was left, 2 it is up
extern bool gpsNoticeShown;
extern int32_t displayMode;       // live layout; 2 front camera only
extern int32_t frontZoom;
extern int32_t defogOn;
extern int32_t ldwsCalibrated;

// Deferred actions of the live view.
enum LiveAction : int32_t {
    LIVE_ACTION_NONE = 0,
    LIVE_ACTION_REFRESH = 1,
    LIVE_ACTION_TOGGLE_BARS = 2,
    LIVE_ACTION_SHOW_BARS = 3,
    LIVE_ACTION_LAYOUT = 4,
};

class SetLiveCtrl : public BaseCtrl {
public:
    SetLiveCtrl();

    // ---- BaseCtrl
    void initTimer() override;
    void runHandleInput() override;
    void startHandleInput() override;
    void runMicomEvent() override {}
    void runReservedEvent() override {}
    void runRecordEvent(std::string status, std::string value) override;
    void runTimeOutEvent() override;
    bool init() override;
    bool loadDialog() override;
    void getSysInfo() override;
    // Shows or hides the three windows directly, above the window stack.
    void showWindows(bool show) override;
    // Enters (true) or leaves the live view.
    void showCurrWindows(bool show) override;
    int releaseCurrWindows() override { return 1; }
    bool loadingCurrentWindows() override { return true; }

    // Runs in the hardware report reader's thread.
    void onRearCameraPlug(bool plugged);
    // Recording indicator and LEDs for a recorder file event, 0..7.
    void setRecordStatus(int status);
    void refreshTimeOut();
    // Parking with the system-off setting: the shutdown after seconds (0 stops).
    void sysoffTimerDuration(int seconds);
    void sysoffTimeOut();

    sigc::signal<void, bool> startRecordSignal;
    sigc::signal<void, bool> stopRecordSignal;

    MMSWindow* top() { return topWindow; }
    MMSWindow* body() { return bodyWindow; }
    MMSWindow* bottom() { return bottomWindow; }
    // Waits (1 ms steps, bounded) for the deferred-action slot; true when
    // it came free.
    bool waitInputFree(int maxMs);

    std::atomic<int32_t> action{LIVE_ACTION_NONE};
    std::atomic<bool> inputBusy{false};
    std::atomic<int32_t> recState{0};
    bool eventBeep = false;
    time_t parkingStart = 0;

private:
    bool onBodyInput(MMSWindow* w, MMSInputEvent* e);
    void statusRefresh();
    void bars(bool toggle);
    void layoutSetup();

    MMSWindow* topWindow = nullptr;
    MMSWindow* bodyWindow = nullptr;
    MMSWindow* bottomWindow = nullptr;
    MMSWidget* stateLabel = nullptr;
    MMSWidget* clockLabel = nullptr;
    MMSWidget* voltageLabel = nullptr;
    MMSWidget* recIcon = nullptr;
    MMSWidget* voiceIcon = nullptr;
    MMSWidget* gpsIcon = nullptr;
    MMSWidget* ldwsIcon = nullptr;
    MMSWidget* warnLeft = nullptr;
    MMSWidget* warnRight = nullptr;

public:
    MMSTimer* refreshTimer = nullptr;
    MMSTimer* sysoffTimer = nullptr;
};
