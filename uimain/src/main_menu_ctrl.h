// MainMenuCtrl: the root screen of normal mode. It owns the live view,
// and it is the one place where recording is stopped before another screen
// opens and restarted (driving, front-only or front-and-rear parking) when
// the user goes back to the live view.
#pragma once

#include "base_ctrl.h"
#include "mmsbase.h"
#include "mmsgui.h"

#include <atomic>
#include <cstdint>
#include <string>

class SetLiveCtrl;

// The restart a requestRecordStart chose, consumed by recordModeTimeOut.
enum RecordModeRequest : int32_t {
    RECORD_MODE_NONE = 0,
    RECORD_MODE_PARK_FRONT = 2,
    RECORD_MODE_PARK_BOTH = 3,
    RECORD_MODE_NORMAL = 4,
};

class MainMenuCtrl : public BaseCtrl {
public:
    // Loads the menu's two windows, creates the live view and shows the
    // loading window while the recorder starts.
    MainMenuCtrl();

    // ---- BaseCtrl
    void initTimer() override;
    void runHandleInput() override;
    void startHandleInput() override;
    void runMicomEvent() override {}
    void runReservedEvent() override {}
    void runRecordEvent(std::string status, std::string value) override;
    void runTimeOutEvent() override;
    void runGotoLiveEvent() override;
    bool init() override;
    bool loadDialog() override;
    void showWindows(bool show) override;
    // Pushes (true) or pops the menu's windows on the window stack and
    // starts or stops the float movement.
    void showCurrWindows(bool show) override;
    int releaseCurrWindows() override { return 1; }
    bool loadingCurrentWindows() override { return true; }

    // Sends 2004 while the recorder runs; with wait, also switches the rear
    // plug checks off and returns once the loading window has closed (the
    // stop's confirmation or its own 15 s).
    void requestRecordStop(bool wait);
    // Chooses the restart from the parking setting, the ignition and the
    // rear camera; the messages go out 1 ms later from recordModeTimeOut.
    void requestRecordStart(bool loading);
    void recordModeTimeOut();
    void floatTimeOut();

    SetLiveCtrl* liveCtrl() { return live; }
    MMSWindow* menuWindow() { return mainMenuWindow; }
    MMSWindow* bigWindow() { return mainBigWindow; }

    std::atomic<int32_t> recordModeRequest{RECORD_MODE_NONE};
    int32_t pendingAction = 0;
    std::atomic<bool> inputBusy{false};
    bool liveSwitchPending = false;
    MMSTimer* recordModeTimer = nullptr;
    MMSTimer* floatTimer = nullptr;

private:
    void setBigImage(const std::string& path);
    std::string bigImage();

    MMSWindow* mainMenuWindow = nullptr;
    MMSWindow* mainBigWindow = nullptr;
    MMSWidget* itemButtons[4] = {};
    MMSWidget* pageMarks[2] = {};
    MMSWidget* subMenu = nullptr;
    MMSWidget* currentItem = nullptr;
    SetLiveCtrl* live = nullptr;
    bool floatUp = false;
};

// The one main menu (also reached as mainMenuInstance by the dispatch).
extern MainMenuCtrl* pMainMenuCtrl;
