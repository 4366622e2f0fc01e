/*
 * Keeps the serial link to the microcontroller and turns its status frames into power decisions,
 * recorder messages, shutdowns and reboots. The link thread polls, readPort collects a frame, and
 * m3Scenario checks it and applies the ACC, voltage and temperature rules in that same thread.
 * Recorder and camera events arrive from elsewhere; the longer ones are noted in pendingInput and
 * worked off by runHandleInput on a timer. These paths share accOn, recorderRunning, recorderPid
 * and shutdownRequested. The message queue has to exist before startLink, and requestShutDown and
 * requestDirectReboot do not return, so nothing placed after them runs.
 */
#include "sys_ctrl.h"

#include "audio_play_ctrl.h"
#include "board.h"
#include "clock.h"
#include "dev.h"
#include "card.h"
#include "live_ctrl.h"
#include "main_menu_ctrl.h"
#include "popup_ctrl.h"
#include "logger_ctrl.h"
#include "reporter_ctrl.h"
#include "run.h"
#include "shm_keys.h"
#include "sys_helpers.h"
#include "sys_info_file.h"
#include "system_msgq.h"
#include "ui_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Starts as on. It follows each powered status frame directly until recorderPid is set; from then
// on checkAccChange moves it after a debounced change.
int32_t accOn = 1;
int32_t accChangePending = 0;
int32_t is24V = 0;
int32_t overTempLcdOff = 0;
time_t highTempStart = 0;
int32_t parkRecAccepted = 0;
int32_t recorderRunning = 0;
int32_t rearCameraPresent = 1;
int32_t backlightOn = 1;
double supplyVoltage = 0;
double mcuTemperature = 0;
int32_t mainPowerOut = 0;
int32_t shortKeyToggle = 0;
pid_t recorderPid = 0;
int32_t powerDown = 0;
int32_t debugTemperature = 0;
int32_t debugNoDelete = 0;
int32_t debugHighTempNoCheck = 0;
int32_t debugTempCheckTimeSet = 250;
int32_t debugVersionDebug = 0;
int32_t debugGensor = 0;
int32_t debugTwoMinute = 0;
SysCtrl* pSysCtrl = nullptr;

namespace {

constexpr const char* kPort = "/dev/ttyTCC2";
constexpr const char* kRearDisable = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/disable";
constexpr const char* kShutdownImage = "share/images/popup/full/off-icon.png";
constexpr const char* kHeatImage = "share/images/popup/full/high temperature off-icon.png";
// Indexed by the parkingRecTime setting, 0 to 5, so index 3 is 24 hours. The setting 6 lies
// outside the table and leaves parking without a time limit.
constexpr int kParkingHours[] = {3, 5, 10, 24, 48, 72};
// Cut-off thresholds as the firmware's single-precision constants.
const double kCutVolt[2][4] = {{11.5, (double)11.8f, (double)12.1f, (double)12.4f},
                               {23.0, (double)23.6f, (double)24.2f, (double)24.8f}};
constexpr int kPowerOffSendTries = 5;

// Link statics: one set per program.
unsigned lastRxMs = 0;
int32_t noResponseCount = 0;
unsigned lastAccReadMs = 0;
int32_t lowVoltCount = 0;
int32_t highTempActive = 0;
// A version report kept until the settings are loaded.
int pendingMicomMajor = -1, pendingMicomMinor = -1;

void powerLog(const char* tag, const char* text)
{
    if (pLoggerCtrl) pLoggerCtrl->writeLog(tag, "%s", text);
}

}  // namespace

// The environment is read once, at the first call. A missing, empty, non-numeric, zero or negative
// value gives 1, so the divisions by this factor cannot meet a zero.
double sysSpeedFactor()
{
    static const double f = [] {
        const char* s = getenv("BOARD_SIM_SPEED");
        double v = s && *s ? atof(s) : 1.0;
        return v > 0 ? v : 1.0;
    }();
    return f;
}

// At a factor of 10, 1000 ms becomes 100 ms, while 5 ms would become 0.5 and is raised to 1, so a
// wait does not shrink to nothing and turn its loop into a busy one.
unsigned sysScaledMs(double ms)
{
    double v = ms / sysSpeedFactor();
    return v < 1 ? 1u : (unsigned)v;
}

void sysSleepMs(double ms) { usleep((useconds_t)sysScaledMs(ms) * 1000u); }

// ---------------------------------------------------------------------------
// construction

unsigned mcuPollIntervalMs() { return debugTemperature ? (unsigned)debugTempCheckTimeSet : 1000u; }
// The count is chosen to span about five seconds of debug polling: an interval of 250 ms gives
// 5000 / 250 = 20 readings. Outside debug mode three readings are enough. debugTempCheckTimeSet
// must not be 0.
int accDebounceReadings() { return debugTemperature ? 5000 / debugTempCheckTimeSet : 3; }
int lowVoltageLimit() { return debugTemperature ? 5000 / debugTempCheckTimeSet : 60; }

// The dispatch reaches the popup layer through the controller's hooks, which
// the boot connects once the layer exists.
DispatchHooks SysCtrl::dispatchHooks()
{
    // The dispatcher is built in the constructor's initialiser list, before boot fills in the
    // hooks. Each wrapper therefore looks at the hook when it is called, and does nothing while it
    // is empty.
    return DispatchHooks{[this] { return hooks.popupShown && hooks.popupShown(); },
                         [this] {
                             if (hooks.showWindow) hooks.showWindow(false, false);
                         },
                         [this](int seconds) {
                             if (hooks.showImage) hooks.showImage(seconds);
                         },
                         [this] { requestShutDown(); }};
}

SysCtrl::SysCtrl()
    : MMSThread("MMSThread"),
      dispatch(dispatchHooks())
{
    construct();
    boot();
}

// Builds the timers and shared memory but leaves out the boot: no link thread is started, and the
// hooks stay empty, so notices have no effect.
SysCtrl::SysCtrl(PartsOnly)
    : MMSThread("MMSThread"),
      dispatch(dispatchHooks())
{
    construct();
}

void SysCtrl::construct()
{
    name = "SysCtrl";
    initTimer();
    recordEvent = 3;
    shutDownEvent = 7;
    pendingInput = 0;
    voiceDelayMs = 3000;
    lastJackPresent = 0;
    accChangeCount = 0;
    parkingTimer = new MMSTimer(false);
    parkingTimer->timeOut.connect(sigc::mem_fun(*this, &SysCtrl::batteryCutTimeTimeOut));
    // Starting from present makes the first frame without main power count as a loss, which starts
    // the jack timer in m3JackCallback.
    lastJackPresent = 1;
    jackTimer = new MMSTimer(false);
    jackTimer->timeOut.connect(sigc::mem_fun(*this, &SysCtrl::jackTimeOut));
    overlayText = (OverlayTextShm*)get_shm(OVERLAY_TEXT_SHM_KEY, sizeof(OverlayTextShm));
    resetSerialState();
    shutdownRequested = 0;
    mcuWatchActive = 1;
    pSysCtrl = this;
}

SysCtrl::~SysCtrl()
{
    delete parkingTimer;
    delete jackTimer;
    delete displayTimer;
    delete signup;
}

void SysCtrl::initTimer()
{
    displayTimer = new MMSTimer(true);
    displayTimer->timeOut.connect(sigc::mem_fun(*this, &SysCtrl::runHandleInput));
}

bool SysCtrl::init()
{
    if (!pSystemMsgQ) {
        pSystemMsgQ = new SystemMsgQ();
        pSystemMsgQ->openQ();
    }
    if (!pReporterCtrl) {
        pReporterCtrl = new ReporterCtrl();
        pReporterCtrl->rearCameraSignal.connect(sigc::mem_fun(*this, &SysCtrl::onRearCamCallback));
        pReporterCtrl->mmcRemovedSignal.connect(sigc::mem_fun(*this, &SysCtrl::onMmcRemovedCallback));
        pReporterCtrl->reportBit3Signal.connect(sigc::mem_fun(*this, &SysCtrl::onReportBit3Callback));
        pReporterCtrl->gpsLinkSignal.connect(sigc::mem_fun(*this, &SysCtrl::onGpsConnCallback));
        pReporterCtrl->uartOverrunSignal.connect(sigc::mem_fun(*this, &SysCtrl::onUartOeCallback));
        // Started after the signals are connected, so an early report finds its handler.
        pReporterCtrl->start();
    }
    ctrlList.push_back(this);
    signup = new MMSEventSignup("ZELTINPUTEVENT");
    signup->getSignal()->connect(sigc::mem_fun(dispatch, &EventDispatch::onEvent));
    signup->executeSignup();
    return true;
}

void SysCtrl::startLink()
{
    start();
    while (!isRunning()) usleep(1000);
}

// ---------------------------------------------------------------------------
// microcontroller link

void SysCtrl::sendM3Command(unsigned char cmd, unsigned char arg)
{
    // Dropped without a log line or a result when the port is closed or waiting to be reopened.
    // Callers that depend on delivery have to repeat the command, as powerOffLoop does.
    if (serialFd <= 0 || serialError) return;
    // Callers come from several threads and share txFrame; the lock keeps the bytes of two
    // commands from mixing on the line.
    serialMutex.lock();
    buildM3Command(cmd, arg, txFrame);
    for (size_t i = 0; i < M3_CMD_SIZE; i++) {
        if (write(serialFd, &txFrame[i], 1) != 1) UI_LOG(name.c_str(), "command %d not written", cmd);
        usleep(1);
    }
    serialMutex.unlock();
}

int SysCtrl::serial_open(const char* path, termios* saved, int speed)
{
    int fd = board_open(path, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fd;
    tcgetattr(fd, saved);
    configSerial(fd, speed);
    UI_LOG(name.c_str(), "Handle = %d", fd);
    return fd;
}

void SysCtrl::configSerial(int fd, int speed) { mcuConfigSerial(fd, speed); }

void SysCtrl::serial_close(int fd, const termios* saved)
{
    tcsetattr(fd, TCSANOW, saved);
    UI_LOG(name.c_str(), "Handle = %d", fd);
    if (board_close(fd) != 0) {
        UI_LOG(name.c_str(), "Error Closing M3 Serial : %s\n", strerror(errno));
        return;
    }
    UI_LOG(name.c_str(), "Close Success");
    serialFd = 0;
}

void SysCtrl::serial_reopen()
{
    if (serialFd > 0) serial_close(serialFd, &savedTermios);
    // Drops a half-received frame; its bytes would otherwise be joined to the first ones from the
    // reopened port.
    assembler.clear();
    for (;;) {
        int fd = serial_open(kPort, &savedTermios, B19200);
        UI_LOG(name.c_str(), "Try ReOpen Serial (%s) Port = %d", kPort, fd);
        if (fd > 0) {
            serialFd = fd;
            break;
        }
        sysSleepMs(500);
    }
    // Cleared last: until then sendM3Command refuses to write, so no command goes out while the
    // descriptor is being replaced.
    serialError = 0;
}

void SysCtrl::flushSerial()
{
    if (serialFd <= 0) return;
    tcflush(serialFd, TCIFLUSH);
    tcflush(serialFd, TCIOFLUSH);
}

void SysCtrl::threadMain()
{
    for (;;) {
        int fd = serial_open(kPort, &savedTermios, B19200);
        UI_LOG(name.c_str(), "Open Serial (%s) Port = %d", kPort, fd);
        if (fd > 0) {
            serialFd = fd;
            break;
        }
        sysSleepMs(500);
    }
    sendM3Command(M3_CMD_POLL, 0);
    lastRxMs = getMTimeStamp();
    for (;;) {
        if (serialError) {
            serial_reopen();
            sendM3Command(M3_CMD_POLL, 0);
            lastRxMs = getMTimeStamp();
        }
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(serialFd, &rd);
        unsigned waitMs = sysScaledMs(1000);
        timeval tv{(time_t)(waitMs / 1000), (suseconds_t)(waitMs % 1000) * 1000};
        int r = select(serialFd + 1, &rd, nullptr, nullptr, &tv);
        // A signal that interrupts select is no port error; the round goes on as if the wait had
        // run out.
        if (r < 0 && errno != EINTR) {
            UI_LOG(name.c_str(), "SERIAL SELECT ERROR =========================>>>>>");
            setSerialError();
        } else if (r > 0) {
            readPort();
        }
        // While main power is away, m3JackCallback clears this flag and sends the polls itself, so
        // silence is neither measured nor punished here.
        if (!mcuWatchActive) continue;
        unsigned interval = sysScaledMs(mcuPollIntervalMs());
        unsigned now = getMTimeStamp();
        // The time stamp has gone backwards. Counting starts again from now, so that the jump is
        // not taken for a long silence.
        if (lastRxMs > now) {
            sendM3Command(M3_CMD_POLL, 0);
            lastRxMs = now;
            UI_LOG(name.c_str(), "M3 Communication Reversed Time");
        }
        unsigned elapsed = getMDiff(lastRxMs, now);
        // Ten seconds of silence reopen the port, which also restarts the measurement. Eleven such
        // rounds raise the counter to 11, and the twelfth finds it above 10 and reboots, so a dead
        // link lasts about two minutes at normal speed before the unit restarts.
        if (elapsed > sysScaledMs(10000)) {
            if (noResponseCount > 10) {
                powerLog("M3", "RESP_TIMEOUT\n");
                requestDirectReboot();
            }
            ++noResponseCount;
            UI_LOG(name.c_str(), "noResoponse:%d", noResponseCount);
            setSerialError();
        } else if (elapsed > interval) {
            // A poll does not move lastRxMs, so an unanswered one is followed by another in the
            // next round, until a frame arrives or the ten seconds are over.
            sendM3Command(M3_CMD_POLL, 0);
        }
    }
}

// One read of the port: the bytes go into the frame being assembled, so a
// frame that the port hands over in pieces is decoded once it is whole.
void SysCtrl::readPort()
{
    uint8_t buf[M3_FRAME_SIZE];
    serialMutex.lock();
    // Asks for no more than the current frame still lacks: with three bytes pending it reads at
    // most three fewer than a full frame. Bytes of the next frame stay in the port.
    ssize_t n = read(serialFd, buf, M3_FRAME_SIZE - assembler.pending());
    // Saved at once, because the unlock and the logging below may change errno before it is
    // tested.
    int err = errno;
    bool whole = false;
    if (n > 0) {
        assembler.feed(buf, (size_t)n);
        if (assembler.complete()) {
            memcpy(rxFrame, assembler.frame(), M3_FRAME_SIZE);
            assembler.clear();
            whole = true;
        }
    }
    serialMutex.unlock();
    if (n < 0) {
        // Nothing there after all: back to waiting.
        if (err == EAGAIN || err == EINTR) return;
        UI_LOG(name.c_str(), "%s:%d : read error\n", __FILE__, __LINE__);
        setSerialError();
        return;
    }
    // Select reported the port readable, yet there is no data: the other end is gone, and the port
    // is reopened.
    if (n == 0) {
        UI_LOG(name.c_str(), "Read Size Error:%d.", 0);
        setSerialError();
        return;
    }
    // During a shutdown the frames are still taken from the port but no longer acted on, so the
    // power rules cannot start a second sequence.
    if (!whole || shutdownRequested) return;
    // Called after the unlock because the rules answer through sendM3Command, which takes the same
    // mutex. The time stamp below comes afterwards, so time spent in the rules does not count as
    // silence.
    m3Scenario();
    noResponseCount = 0;
    lastRxMs = getMTimeStamp();
}

static void dumpFrame(const char* who, const uint8_t* f)
{
    UI_LOG(who, "[0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X]", f[0], f[1], f[2], f[3], f[4],
           f[5], f[6]);
}

void SysCtrl::m3Scenario()
{
    const uint8_t* f = rxFrame;
    uint8_t sum = m3Checksum(f, 6);
    if (sum != f[6]) {
        UI_LOG(name.c_str(), "MICOM : Checksum Error (%02X:%02X)", sum, f[6]);
        dumpFrame(name.c_str(), f);
        UI_LOG(name.c_str(), "M3 CHECKSUM ERROR =========================>>>>>");
        setSerialError();
        return;
    }
    if (f[0] != M3_FRAME_ID) {
        UI_LOG(name.c_str(), "MICOM : ID Error (%02X:%02X)", M3_FRAME_ID, f[0]);
        dumpFrame(name.c_str(), f);
        UI_LOG(name.c_str(), "M3 ID ERROR =========================>>>>>");
        setSerialError();
        return;
    }
    // Tested before the single bits, since an error status must not be read as a set of flags.
    if (f[1] == M3_STATUS_ERROR) {
        dumpFrame(name.c_str(), f);
        UI_LOG(name.c_str(), "M3 STATUS_FF ERROR =========================>>>>>");
        setSerialError();
        return;
    }
    // A version report carries the version in bytes 2 and 3, where other frames carry the
    // temperature, so it must not reach the decoding below.
    if (f[1] & M3_FLAG_VERSION) {
        pendingMicomMajor = f[2];
        pendingMicomMinor = f[3];
        UI_LOG(name.c_str(), "MICOM : version [%02X.%02X]", f[2], f[3]);
        applyMicomVersion();
        return;
    }
    int acc = (f[1] & M3_FLAG_ACC) ? 1 : 0;
    // ACC on counts as main power as long as the unit is already in the ACC-on state, even if the
    // power bit is missing. With accOn at 0, the same frame is treated as a loss of power.
    bool mainPower = (f[1] & M3_FLAG_MAIN_POWER) || (acc && accOn == 1);
    if (!mainPower) {
        accChangeCount = 0;
        m3JackCallback(false);
        return;
    }
    m3JackCallback(true);
    if (f[1] & M3_FLAG_POWER_KEY) {
        m3PowerKeyCallback();
        return;
    }
    if (f[1] & M3_FLAG_SHORT_KEY) m3ShortKeyCallback();
    mcuTemperature = m3Temperature(f[2], f[3]);
    if (checkHighTempTime()) heatPowerOff("TEMP-TIMEOUT\n");
    double v = m3MeasuredVolt(f[4], f[5]);
    // A reading outside the plausible range leaves supplyVoltage at its last good value, so the
    // overlay and the low-voltage rule go on with that one instead of the bad reading.
    if (v < MEASURED_VOLT_MIN || v > MEASURED_VOLT_MAX) {
        mainPowerOut = 1;
    } else {
        mainPowerOut = 0;
        supplyVoltage = shownVolt(v);
    }
    char version[16];
    snprintf(version, sizeof version, "%d.%02d", UI_VERSION_MAJOR, UI_VERSION_MINOR);
    writeOverlayText(overlayText, version, supplyVoltage);
    if (!debugHighTempNoCheck) TemperatureSequence();
    checkAccChange(acc);
    checkLowVoltage(acc);
    if (pLoggerCtrl) pLoggerCtrl->setVoltage(supplyVoltage, mcuTemperature);
}

// Called by the frame decoder and by boot. Whichever comes after both the report and the settings
// are there does the work; the reset to -1 keeps the other from writing the file again.
void SysCtrl::applyMicomVersion()
{
    // Before the settings are loaded the record holds the defaults: saving
    // it would replace the user's file, and loading would drop the version.
    if (pendingMicomMajor < 0 || !sysenvLoaded()) return;
    SysInfo* s = getSysInfoPtr();
    s->micomVersionMajor = pendingMicomMajor;
    s->micomVersionMinor = pendingMicomMinor;
    pendingMicomMajor = pendingMicomMinor = -1;
    writeSysenv(SYSENV_PATH, s);
}

void SysCtrl::logVoltage()
{
    if (pLoggerCtrl)
        pLoggerCtrl->writeLog("POWER", "V:%2.1f [%d]\n", m3MeasuredVolt(rxFrame[4], rxFrame[5]),
                              (rxFrame[1] & M3_FLAG_ACC) ? 1 : 0);
}

// ---------------------------------------------------------------------------
// power rules

void SysCtrl::queue(int code, int value)
{
    if (pSystemMsgQ) pSystemMsgQ->sendQ(MBOX_SYSTEM, code, value);
}

void SysCtrl::queueLiveLayerOff()
{
    if (pSystemMsgQ) pSystemMsgQ->sendQChanged(0, &liveLayerState);
}

void SysCtrl::rearFrontEndDisable() { board_write_node(kRearDisable, "0"); }

void SysCtrl::notice(const char* text, const char* image, int seconds)
{
    if (hooks.showNotice) hooks.showNotice(text, image, seconds);
}

int SysCtrl::checkAccChange(int acc)
{
    // Before the recorder runs there is no recording mode to switch, so the reading is taken over
    // without debouncing.
    if (recorderPid == 0) accOn = acc;
    if (pendingInput == 3) return 0;
    if (recorderRunning == 0) {
        accChangeCount = 0;
        return 0;
    }
    int needed = accDebounceReadings();
    if (accChangePending == 1) {
        accChangeCount = 0;
        return 1;
    }
    unsigned now = getMTimeStamp();
    // Counts at most one reading per 950 ms, so frames in quick succession do not shorten the
    // debounce. With accOn at 1 and three readings needed, the readings 0, 0, 1, 0, 0, 0 count 1,
    // 2, 0, 1, 2, 3: one contrary reading starts the count again.
    if (getMDiff(lastAccReadMs, now) > sysScaledMs(950)) {
        accChangeCount = acc == accOn ? 0 : accChangeCount + 1;
        lastAccReadMs = now;
    }
    if (accChangeCount < needed) return 1;
    if (recorderRunning == 0 || liveViewActive == 0) {
        accChangeCount = 0;
        return 0;
    }
    setSpeakerVolume((unsigned)getSysInfoPtr()->speakerVolume);
    accChangeCount = 0;
    accOn = acc;
    if (hooks.showLoading) hooks.showLoading(30);
    // Makes later frames return early above, so one change of ACC does not queue a second mode
    // switch.
    accChangePending = 1;
    int parkRecSet = getSysInfoPtr()->parkRecSet;
    if (acc) {
        powerLog("MODE", "ENTER DRIVE\n");
        if (parkRecSet != 0) {
            queue(MSG_UI_SWITCH_RECMODE, 1);
        } else {
            queueLiveLayerOff();
            queue(MSG_UI_SWITCH_RECMODE_RRESTART_PRE, 0);
        }
        stopParkingTimer();
        return 1;
    }
    powerLog("MODE", "ENTER PARK\n");
    if (parkRecSet == 2) {
        powerLog("POWER", "PARK-OFF\n");
        // Does not return, so with parkRecSet at 2 none of the parking messages below are queued.
        requestShutDown();
    }
    if (parkRecSet == 0 && rearCameraPresent == 1) {
        queue(MSG_UI_SET_DISPLAY_MODE, 2);
        queueLiveLayerOff();
        sysSleepMs(150);
        // Both plug checks are switched off before the front-end is disabled, so that its
        // disappearance is not reported as a pulled camera. The wait before this gives the queued
        // display messages time to take effect.
        setRearCameraPlugInCheck(false);
        setRearCameraPlugOutCheck(false);
        rearFrontEndDisable();
        queue(MSG_UI_PARK_CAPTURE_START, 0);
    } else {
        queue(MSG_UI_SWITCH_RECMODE, 0);
    }
    chkBatteryTimerStart();
    return 1;
}

int SysCtrl::manualACCChange()
{
    if (hooks.showLoading) hooks.showLoading(30);
    if (accOn == 1) return 1;
    powerLog("MODE", "ENTER PARK\n");
    bool rear = isRearCameraConnected();
    int parkRecSet = getSysInfoPtr()->parkRecSet;
    if (parkRecSet == 0 && rear) {
        UI_LOG(name.c_str(), "MANUAL Change ACC");
        queue(MSG_UI_SET_DISPLAY_MODE, 2);
        queueLiveLayerOff();
        sysSleepMs(150);
        setRearCameraPlugInCheck(false);
        setRearCameraPlugOutCheck(false);
        rearFrontEndDisable();
        queue(MSG_UI_REC_STOP_RESTART, 0);
    } else if (parkRecSet == 2 && parkRecAccepted == 0) {
        powerLog("POWER", "PARK-OFF\n");
        requestShutDown();
    } else {
        queue(MSG_UI_SWITCH_RECMODE, 0);
    }
    chkBatteryTimerStart();
    return 1;
}

void SysCtrl::chkBatteryTimerStart()
{
    int t = getSysInfoPtr()->parkingRecTime;
    parkingTimer->stop();
    // Values outside 0 to 5 leave the timer stopped. Index 3 gives 24 hours or 86,400,000 ms, and
    // the longest entry, 72 hours, gives 259,200,000 ms, which still fits in 32 bits.
    if (t < 0 || t >= 6) return;
    unsigned hourMs = 3600u * 1000u;
    UI_LOG(name.c_str(), "duration: %u", kParkingHours[t] * hourMs);
    parkingTimer->start(sysScaledMs((double)kParkingHours[t] * hourMs));
}

void SysCtrl::stopParkingTimer() { parkingTimer->stop(); }

void SysCtrl::batteryCutTimeTimeOut()
{
    UI_LOG(name.c_str(), "Parking TimeOut");
    powerLog("POWER", "BATT-TIMEOUT\n");
    requestShutDown();
}

int SysCtrl::checkLowVoltage(int acc)
{
    int cut = getSysInfoPtr()->cutVoltage;
    if (cut < 0 || cut >= 4) return 0;
    const int limit = lowVoltageLimit();
    // Picks the threshold row from the voltage itself: 12.6 V uses the first row, 25 V the second.
    is24V = supplyVoltage > 19.0 ? 1 : 0;
    if (acc == 1) {
        lowVoltCount = 0;
        return 0;
    }
    // Readings have to be low without a break. With cutVoltage at 1 on a 12 V supply, 11.7 V adds
    // one and 12.0 V clears the count. At the normal limit of 60, the 61st low reading in a row
    // shuts the unit down.
    lowVoltCount = supplyVoltage < kCutVolt[is24V][cut] ? lowVoltCount + 1 : 0;
    if (lowVoltCount > limit) {
        powerLog("POWER", "VOLT-OFF\n");
        requestShutDown();
    }
    return 0;
}

void SysCtrl::heatPowerOff(const char* logText)
{
    playVoice("sound/012.pcm");
    notice("POPUP_PROTECT_SHUTDOWN_STR", kHeatImage, 3);
    // Sent before requestShutDown, which does not come back and later sends the ordinary power-off
    // command.
    sendM3Command(M3_CMD_HEAT_POWER_OFF, 0);
    powerLog("POWER", logText);
    requestShutDown();
}

// Works in bands. At 86 degrees the warning is given once and overTempLcdOff is set; at 82 the
// flag stays, and it is cleared below 80, so a value swinging around 85 does not repeat the
// warning. From 95 up to 100 the high-temperature clock runs, and at 100 the power goes off at
// once. Falling below 95 resets the clock, so its two hours must be unbroken.
int SysCtrl::TemperatureSequence()
{
    double t = mcuTemperature;
    if (t < 85) {
        if (highTempActive) {
            highTempStart = 0;
            highTempActive = 0;
        }
        if (overTempLcdOff == 1 && t < 80) overTempLcdOff = 0;
    } else if (t < 95) {
        if (highTempActive) {
            highTempStart = 0;
            highTempActive = 0;
        }
        if (overTempLcdOff == 1) return 0;
        playVoice("sound/014.pcm");
        notice("POPUP_LCDOFF_STR", kHeatImage, 3);
        overTempLcdOff = 1;
        if (pAudioPlayCtrl) pAudioPlayCtrl->setVolume(getSysInfoPtr()->speakerVolume);
        setBacklight(255);
    } else if (t < 100) {
        powerLog("TEMP", "OVER TEMP POWER-OFF\n");
        if (!highTempActive) {
            highTempStart = board_time();
            highTempActive = 1;
        }
    } else if (t >= 100) {
        printf("temp_poweroff_now\n");
        heatPowerOff("TEMP-POWEROFF\n");
    } else {
        // Reached when each comparison above is false, as happens with a temperature that is not a
        // number.
        printf("[%s:%d] .\n", "TemperatureSequence", __LINE__);
    }
    return 0;
}

bool SysCtrl::checkHighTempTime()
{
    // Zero means that no high-temperature period is running. At a speed factor of 60 the limit
    // becomes 7200 / 60 = 120 seconds.
    if (!highTempStart) return false;
    // Two hours of board time, shortened with the board's speed.
    double limit = 2 * 3600.0 / sysSpeedFactor();
    return difftime(board_time(), highTempStart) > limit;
}

void SysCtrl::m3JackCallback(bool present)
{
    if (present) {
        mcuWatchActive = 1;
        if (!lastJackPresent) {
            UI_LOG(name.c_str(), "Timer Stop");
            jackTimer->stop();
        }
    } else {
        mcuWatchActive = 0;
        // The timer starts on the change from present to absent, so further frames without power
        // do not push the end back. Power that returns within 1.8 seconds stops it; otherwise
        // jackTimeOut shuts the unit down.
        if (lastJackPresent) {
            UI_LOG(name.c_str(), "Timer Start");
            jackTimer->stop();
            jackTimer->start(sysScaledMs(1800));
        }
        // The link thread does not poll while mcuWatchActive is 0. This poll asks for the next
        // frame, which is how a return of power is noticed.
        sendM3Command(M3_CMD_POLL, 0);
    }
    lastJackPresent = present ? 1 : 0;
}

void SysCtrl::jackTimeOut()
{
    jackTimer->stop();
    UI_LOG(name.c_str(), "jackTimeOut.");
    powerLog("POWER", "JACK-TIMEOUT\n");
    queueLiveLayerOff();
    powerDown = 1;
    // The 201 goes out from requestShutDown, after its first log line: the
    // recorder's closed report stops the log writer, which could otherwise
    // come before "PREREQ-SHUTDOWN" is written.
    board_write_node("/sys/devices/platform/zelt-gpio/mode", "0");
    board_write_node("/sys/devices/platform/zelt-gpio/gpsenable", "0");
    board_write_node("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/mode", "0");
    board_write_node("/sys/devices/virtual/input/input0/enable", "0");
    setBacklight(0);
    requestShutDown();
}

void SysCtrl::m3PowerKeyCallback()
{
    UI_LOG(name.c_str(), "m3PowerKeyCallback");
    powerLog("POWER", "KEY-POWER\n");
    requestShutDown();
}

void SysCtrl::m3ShortKeyCallback()
{
    UI_LOG(name.c_str(), "m3ShortKeyCallback");
    shortKeyToggle = !shortKeyToggle;
    printf("shortKeyToggle = %d \n", shortKeyToggle);
    queue(MSG_UI_SHORT_KEY, 0);
}

// ---------------------------------------------------------------------------
// shutdown and reboot

// 201 is sent without waiting, so a full queue drops it: try again a few
// times before the power-off goes on without the recorder's answer.
void SysCtrl::queuePowerOff()
{
    if (!pSystemMsgQ) return;
    SysMsg m;
    memset(&m, 0, sizeof m);
    m.mtype = MBOX_SYSTEM;
    m.cmd = MSG_POWER_OFF_ALL_INSTANTLY;
    for (int i = 0; i < kPowerOffSendTries; i++) {
        if (pSystemMsgQ->sendMsg(&m) == 0) return;
        UI_LOG(name.c_str(), "201 not queued (%s), try %d", strerror(errno), i + 1);
        sysSleepMs(200);
    }
}

// Runs in whichever thread asked for it and keeps that thread for good. From the link thread this
// also ends the reading and polling. A second caller is first held for ten seconds, which gives
// the sequence already running time to finish.
void SysCtrl::requestShutDown()
{
    if (shutdownRequested.exchange(1)) sysSleepMs(10000);
    UI_LOG(name.c_str(), "requestShutDown");
    powerLog("POWER", "PREREQ-SHUTDOWN\n");
    queueLiveLayerOff();
    if (hooks.popupShown && hooks.popupShown() && hooks.showWindow) hooks.showWindow(false, false);
    setRearCameraPlugInCheck(false);
    setRearCameraPlugOutCheck(false);
    setBacklight(getSysInfoPtr()->lcdBright);
    if (hooks.showWindow) hooks.showWindow(false, true);
    notice("POPUP_SYSTEM_SHUTDOWN_STR", kShutdownImage, 120);
    playVoice("sound/003.pcm");
    shutdownStartMs = getMTimeStamp();
    if (pAudioPlayCtrl) pAudioPlayCtrl->quit();
    // The recorder is asked to close its files and given ten seconds; without a recorder this wait
    // is left out.
    if (recorderPid > 0) {
        queuePowerOff();
        sysSleepMs(10000);
    }
    runShutDownEvent();
    for (;;) pause();
}

// A recorder that has not ended by now would keep the card busy: stop it
// and reap it. Only a real child pid is signalled (never 0 or -1).
void SysCtrl::stopRecorder()
{
    pid_t pid = recorderPid;
    if (pid <= 0) return;
    // Signal 0 sends nothing and merely tests whether the process exists. An ended child that has
    // not been reaped still exists, so it passes and is collected by the first waitpid below.
    if (kill(pid, 0) != 0) return;
    UI_LOG(name.c_str(), "recorder %d still running: stopping it", (int)pid);
    kill(pid, SIGTERM);
    // Allows about one second after SIGTERM. SIGKILL then cannot be ignored, so the waitpid
    // without WNOHANG below comes to an end.
    for (int i = 0; i < 20; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            recorderPid = 0;
            return;
        }
        usleep(50 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    recorderPid = 0;
}

void SysCtrl::waitSoundIdle()
{
    for (int i = 0; i < 1000 && pAudioPlayCtrl && pAudioPlayCtrl->isPlaying(); i++) usleep(1000);
}

void SysCtrl::powerOffLoop()
{
    for (;;) {
        UI_LOG(name.c_str(), "Send M3 Power Off");
        sendM3Command(M3_CMD_POWER_OFF, 0);
        sysSleepMs(1000);
    }
}

void SysCtrl::runShutDownEvent()
{
    UI_LOG(name.c_str(), "Post System Shutdown");
    powerLog("POWER", "POSTREQ-SHUTDOWN\n");
    if (pLoggerCtrl) pLoggerCtrl->stopLogging();
    setIspReset(false);
    rearFrontEndDisable();
    // The voice message gets three seconds counted from its start, not from here. After 1200 ms a
    // further 1800 ms are slept at normal speed; after the ten-second wait for the recorder
    // nothing is added.
    unsigned spent = getMDiff(shutdownStartMs, getMTimeStamp());
    unsigned delay = sysScaledMs(voiceDelayMs);
    if (spent < delay) usleep((delay - spent) * 1000u);
    UI_LOG(name.c_str(), "Get Die Trakul Application");
    stopRecorder();
    setBacklight(255);
    // Cached data is written out first and the card unmounted next. Both follow stopRecorder,
    // because a process with open files on the card would make the unmount fail.
    board_run({"/bin/sync"});
    board_run({"/bin/umount", "/mnt/SD0"});
    board_run({"/sbin/hwclock", "-wu"});
    UI_LOG(name.c_str(), "Set System Time To H/W Time");
    board_run({"/bin/df"});
    waitSoundIdle();
    powerOffLoop();
}

// Differs from requestShutDown in giving the recorder no ten seconds of its own: it has the time
// the voice message takes, three seconds at normal speed, before stopRecorder ends it. Like
// requestShutDown, it does not return.
void SysCtrl::requestDirectReboot()
{
    if (shutdownRequested.exchange(1)) sysSleepMs(10000);
    UI_LOG(name.c_str(), "requestDirectReboot");
    powerLog("POWER", "DIRECT-RBOOT\n");
    if (recorderPid > 0) {
        shutDownEvent = 0;
        queuePowerOff();
    }
    setRearCameraPlugInCheck(false);
    setRearCameraPlugOutCheck(false);
    if (pLoggerCtrl) pLoggerCtrl->stopLogging();
    setBacklight(0);
    if (hooks.showWindow) hooks.showWindow(false, false);
    notice("POPUP_SYSTEM_SHUTDOWN_STR", kShutdownImage, 120);
    playVoice("sound/003.pcm");
    shutdownStartMs = getMTimeStamp();
    sysSleepMs(voiceDelayMs);
    setBacklight(255);
    stopRecorder();
    board_run({"/bin/sync"});
    board_run({"/bin/umount", "/mnt/SD0"});
    board_run({"/sbin/hwclock", "-wu"});
    UI_LOG(name.c_str(), "Set System Time To H/W Time");
    waitSoundIdle();
    // Asks both the microcontroller and the system for the restart, and repeats both every five
    // seconds in case neither took effect.
    for (;;) {
        sendM3Command(M3_CMD_REBOOT, 0);
        sysSleepMs(50);
        board_run({"/sbin/reboot"});
        sysSleepMs(5000);
    }
}

void SysCtrl::onMmcRemovedCallback()
{
    powerLog("POWER", "MMC REMOVED\n");
    queueLiveLayerOff();
    requestDirectReboot();
}

// ---------------------------------------------------------------------------
// recorder control

void SysCtrl::runRecordEvent(std::string status, std::string value)
{
    (void)value;
    if (status == "readonly") {
        notice("POPUP_MMC_ERROR_STR", "share/images/popup/full/popup-memory-error.png", 30);
    } else if (status == "accnotequal") {
        manualACCChange();
    } else if (status == "ready") {
        // Parked with parkRecSet at 0, the rear camera counts as absent and neither plug check is
        // switched on.
        if (getSysInfoPtr()->parkRecSet == 0 && accOn == 0) {
            rearCameraPresent = 0;
            return;
        }
        // One check is switched on to match the present state: removal for a connected camera,
        // insertion for a missing one.
        rearCameraPresent = isRearCameraConnected() ? 1 : 0;
        if (rearCameraPresent) {
            UI_LOG(name.c_str(), "Enable PlugOut Check");
            setRearCameraPlugOutCheck(true);
        } else {
            UI_LOG(name.c_str(), "Enable PlugIn Check");
            setRearCameraPlugInCheck(true);
        }
    } else if (status == "drive") {
        recorderRunning = 1;
    } else if (status == "parking") {
        recorderRunning = 1;
        if (getSysInfoPtr()->parkingRecTime == 6) stopParkingTimer();
    } else if (status == "stopcfm") {
        if (!(pPopupCtrl && pPopupCtrl->isRearCamShown())) {
            UI_LOG(name.c_str(), "-----------stop cofirm");
            setFrontLedTwinkle(0);
            setRearLedTwinkle(0);
            playVoiceIfIdle("sound/007.pcm");
            if (pPopupCtrl) pPopupCtrl->showWindow(false, false);
            else if (hooks.showWindow) hooks.showWindow(false, false);
            displayTimerStart();
        }
        recorderRunning = 0;
    } else if (status == "rrestartcfm") {
        // While this value stands, checkAccChange starts no mode switch; runHandleInput clears it
        // when its work is done.
        pendingInput = 3;
        startHandleInput();
    }
}

void SysCtrl::startHandleInput()
{
    if (!displayTimer->isRunning()) displayTimer->start(1);
    else pendingInput = 0;
}

void SysCtrl::waitRecorderState(int state)
{
    // Gives up after 16 rounds without telling the caller, which then goes on as if the state had
    // been reached.
    for (int i = 0; i < 16; i++) {
        if (recorderRunning == state) return;
        sysSleepMs(1000);
    }
}

void SysCtrl::onRearCamCallback(bool inserted)
{
    if (ldwsSetupOpen == 1 && lcdTimer) {
        lcdTimer->stop();
        lcdTimer->start(1);
    }
    // During an ACC mode change the camera report is dropped, so no second stop and restart of the
    // recorder is queued.
    if (accChangePending) return;
    pendingInput = inserted ? 1 : 2;
    startHandleInput();
}

// The rear front-end is re-enabled while the recorder is held still (it
// reads the capture devices that the re-enable resets).
void SysCtrl::rearFrontEndReenable()
{
    UI_LOG(name.c_str(), "\n\n===== rear enable ==============");
    // The test for a positive pid matters: kill with pid 0 would stop this program's own process
    // group.
    if (recorderPid > 0) kill(recorderPid, SIGSTOP);
    onRearCameraEnable(false);
    std::string text;
    board_read_node("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/enable", &text);
    onRearCameraEnable(true);
    if (recorderPid > 0) kill(recorderPid, SIGCONT);
    UI_LOG(name.c_str(), "===================================");
}

void SysCtrl::showRearCamPopup(const char* text, const char* image)
{
    if (pPopupCtrl) pPopupCtrl->show_rear_cam_Window(20, text, image);
    else notice(text, image, 20);
}

// One rear-camera action at a time, in the input timer's thread; each
// waits for the recorder's stop and restart (16 s at most each).
void SysCtrl::runHandleInput()
{
    if (backlightOn == 0 && overTempLcdOff == 0) setBacklight(getSysInfoPtr()->lcdBright);
    switch (pendingInput) {
    case 2:
        queueLiveLayerOff();
        displayTimerStop();
        UI_LOG(name.c_str(), "SYS_RCAMOUT");
        // Both checks stay off during the change; runRecordEvent switches the fitting one on again
        // when the recorder reports ready.
        setRearCameraPlugInCheck(false);
        setRearCameraPlugOutCheck(false);
        board_write_node("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/alive", "0");
        showRearCamPopup("REARCAM_REMOVE", "share/images/popup/backcamera/back-separate.png");
        queue(MSG_UI_REC_STOP, 0);
        waitRecorderState(0);
        queue(MSG_UI_REC_RESTART, 1);
        break;
    case 1:
        queueLiveLayerOff();
        displayTimerStop();
        UI_LOG(name.c_str(), "SYS_RCAMIN");
        rearFrontEndDisable();
        setRearCameraPlugInCheck(false);
        setRearCameraPlugOutCheck(false);
        showRearCamPopup("REARCAM_INSERT", "share/images/popup/backcamera/back-connection.png");
        if (mainMenuCtrl) mainMenuCtrl->requestRecordStop(false);
        else if (recorderRunning == 1) queue(MSG_UI_REC_STOP, 0);
        // The front-end is touched after this wait because the recorder reads the capture devices
        // that the reset disturbs.
        waitRecorderState(0);
        {
            std::string cfg;
            struct stat st;
            if (board_resolve(QT207_CFG, &cfg) && stat(cfg.c_str(), &st) == 0) tunning_qt207();
            else rearFrontEndReenable();
        }
        queue(MSG_UI_REC_RESTART, 1);
        waitRecorderState(1);
        break;
    case 3:
        displayTimerStop();
        UI_LOG(name.c_str(), "SYS_RCAMINIT");
        rearFrontEndReenable();
        queue(MSG_UI_DRIVE_CAPTURE_START, 0);
        break;
    default: break;
    }
    pendingInput = 0;
}

void SysCtrl::onReportBit3Callback()
{
    if (recordMode != 2) return;
    unsigned now = getMTimeStamp();
    // Passes on at most one motion message per 3.5 seconds: after one at 0 ms, a report at 2000 ms
    // is dropped and one at 3600 ms is sent.
    if (getMDiff(lastBit3Ms, now) > sysScaledMs(3500)) {
        queue(MSG_UI_PARK_MOTION, 0);
        lastBit3Ms = now;
    }
}

void SysCtrl::onUartOeCallback()
{
    UI_LOG(name.c_str(), "DISABLE");
    queue(MSG_UI_GPS_REOPEN, 0);
    // Makes the link thread close and reopen the microcontroller port in its next round, alongside
    // the GPS reopening asked for above.
    setSerialError();
}
