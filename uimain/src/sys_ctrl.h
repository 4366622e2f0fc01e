// SysCtrl: the system controller of uimain. Its thread owns the
// microcontroller link; its rules turn the microcontroller's status into
// the recorder's driving and parking modes and into the board's power-off
// or reboot, which never return.
#pragma once

#include "base_ctrl.h"
#include "event_dispatch.h"
#include "mcu_frame.h"
#include "mmsbase.h"
#include "mmsevent.h"
#include "screen_helpers.h"

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

struct OverlayTextShm;
class MainMenuCtrl;

// ---- process-wide state shared with the screens
extern int32_t accOn;             // debounced ignition, 1 on
extern int32_t accChangePending;  // a drive/park switch waits for the recorder
extern int32_t is24V;
extern int32_t overTempLcdOff;
extern time_t highTempStart;
extern int32_t parkRecAccepted;
extern int32_t recorderRunning;   // 1 after "drive" or "parking", 0 after "stopcfm"
extern int32_t rearCameraPresent;
extern int32_t backlightOn;
extern double supplyVoltage;
extern double mcuTemperature;
extern int32_t mainPowerOut;
extern int32_t shortKeyToggle;
extern pid_t recorderPid;
extern int32_t powerDown;

// ---- debug switches of /mnt/SD0/Configs/debug.xml
constexpr const char* DEBUG_CONFIG_PATH = "/mnt/SD0/Configs/debug.xml";
extern int32_t debugTemperature;       // "temperature": fast check mode
extern int32_t debugNoDelete;          // "nodelete"
extern int32_t debugHighTempNoCheck;   // "highTempNoCheck": no temperature rules
extern int32_t debugTempCheckTimeSet;  // "tempCheckTimeSet" (ms, at least 250)
extern int32_t debugVersionDebug;      // "versionDebug"
extern int32_t debugGensor;            // "debugGensor": 607 in the start configuration
extern int32_t debugTwoMinute;         // "twoMinute"

// The program's own version, shown in the overlay text.
constexpr int UI_VERSION_MAJOR = 2;
constexpr int UI_VERSION_MINOR = 42;

// Simulated seconds per real second (env BOARD_SIM_SPEED; 1 on the board):
// every wait and timer of the controller is divided by it.
double sysSpeedFactor();
unsigned sysScaledMs(double ms);
void sysSleepMs(double ms);

// What the controller asks of the popup layer and the screens' helpers;
// each hook may be left empty.
struct SysCtrlHooks {
    std::function<bool()> popupShown;
    std::function<void(bool, bool)> showWindow;
    // A notice: its text key, its picture and seconds on screen.
    std::function<void(const char*, const char*, int)> showNotice;
    std::function<void(int)> showLoading;
    // The picture popup for so many seconds (the way back to the live view).
    std::function<void(int)> showImage;
};


class SysCtrl : public BaseCtrl, public MMSThread {
public:
    // The normal boot of the user interface: returns once it has finished
    // (never when it ends in a shutdown, a reboot or a card format).
    SysCtrl();
    // The controller's parts only (timers, segment, link state), without
    // the boot: for programs and tests that drive the steps themselves.
    struct PartsOnly {};
    explicit SysCtrl(PartsOnly);
    ~SysCtrl() override;

    // ---- BaseCtrl
    void initTimer() override;
    void runHandleInput() override;
    void startHandleInput() override;
    void runMicomEvent() override {}
    void runReservedEvent() override {}
    void runRecordEvent(std::string status, std::string value) override;
    void runTimeOutEvent() override {}
    void runShutDownEvent() override;
    bool init() override;
    bool loadDialog() override { return true; }
    void showCurrWindows(bool) override {}
    int releaseCurrWindows() override { return 1; }
    bool loadingCurrentWindows() override { return true; }

    // Starts the link thread and waits until it runs.
    void startLink();
    void threadMain() override;

    // ---- microcontroller link
    void sendM3Command(unsigned char cmd, unsigned char arg);
    int serial_open(const char* path, termios* saved, int speed);
    void configSerial(int fd, int speed);
    void serial_close(int fd, const termios* saved);
    void serial_reopen();
    void setSerialError() { serialError = 1; }
    void resetSerialState()
    {
        serialFd = 0;
        serialError = 0;
    }
    void flushSerial();
    void m3Scenario();
    void logVoltage();
    // A version report that came before the settings were loaded reaches
    // the settings file here, once they are.
    void applyMicomVersion();

    // ---- power, ignition, parking, battery, temperature
    int checkAccChange(int acc);
    int manualACCChange();
    void chkBatteryTimerStart();
    void stopParkingTimer();
    void batteryCutTimeTimeOut();
    int checkLowVoltage(int acc);
    int TemperatureSequence();
    bool checkHighTempTime();
    void m3JackCallback(bool present);
    void jackTimeOut();
    void m3PowerKeyCallback();
    void m3ShortKeyCallback();

    // ---- shutdown and reboot (neither returns)
    [[noreturn]] void requestShutDown();
    [[noreturn]] void requestDirectReboot();
    void onMmcRemovedCallback();

    // ---- recorder control
    void waitRecorderState(int state);
    void onGpsConnCallback(bool connected) { gpsConnected = connected ? 1 : 0; }
    // Rear camera plugged in (true) or pulled out, from the report reader.
    void onRearCamCallback(bool inserted);
    void onReportBit3Callback();
    void onUartOeCallback();
    void setMainMenuCtrl(MainMenuCtrl* m) { mainMenuCtrl = m; }

    // ---- start-up (the recorder's start and configuration, boot checks)
    int setRecorderSystemCfg();
    void applyRearCameraSettings();
    int resetDateTime();
    void checkMemoryCardBootSys();
    void checkMemoryCardFormat();
    void loadDebugConfig();
    void setDebugConfig(const char* name, const char* enable);
    void checkFrontSensor();
    char* getTimeStamp(char* buffer, int length);
    void DumpSysinfo();
    void onDisplayCallback(bool touched);
    // The power-off for a card that cannot be used: command 3 every second.
    [[noreturn]] void cardPowerOff();
    DispatchHooks dispatchHooks();

    SysCtrlHooks hooks;
    int32_t gpsConnected = 0;

    int32_t altQueueId = 0;
    MainMenuCtrl* mainMenuCtrl = nullptr;
    EventDispatch dispatch;
    int32_t pendingInput = 0;
    MMSMutex serialMutex{true};
    std::atomic<uint8_t> mcuWatchActive{1};
    std::atomic<uint8_t> shutdownRequested{0};
    int32_t voiceDelayMs = 3000;
    unsigned shutdownStartMs = 0;
    OverlayTextShm* overlayText = nullptr;
    int32_t accChangeCount = 0;
    MMSTimer* parkingTimer = nullptr;
    uint8_t lastJackPresent = 0;
    MMSTimer* jackTimer = nullptr;
    MMSTimer* firmUpdateTimer = nullptr;
    int32_t serialFd = 0;
    termios savedTermios{};
    std::atomic<uint8_t> serialError{0};
    uint8_t rxFrame[M3_FRAME_SIZE] = {};
    uint8_t txFrame[M3_CMD_SIZE] = {};

private:
    void construct();
    void boot();
    // Waits (bounded) until the popup has been answered or has closed.
    void waitPopup(int seconds);
    void readPort();
    void heatPowerOff(const char* logText);
    void queue(int code, int value);
    void queueLiveLayerOff();
    void queuePowerOff();
    void powerOffLoop();
    void stopRecorder();
    void waitSoundIdle();
    void rearFrontEndDisable();
    void rearFrontEndReenable();
    void showRearCamPopup(const char* text, const char* image);
    void notice(const char* text, const char* image, int seconds);

    M3FrameAssembler assembler;
    MMSEventSignup* signup = nullptr;
    unsigned lastBit3Ms = 0;
};

extern SysCtrl* pSysCtrl;
// The lane-detection segment (key 1588), attached at the end of the boot.
extern void* pLaneStateShm;

// Start-up helpers of the same unit.
void initIspRegisters();
int readIspSddr();
int decToHex(int n);
// The poll interval and the debounce and cut-off limits with the debug
// switches applied.
unsigned mcuPollIntervalMs();
int accDebounceReadings();
int lowVoltageLimit();
