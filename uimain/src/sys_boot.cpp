// The system controller's boot: the checks before the first screen (clock,
// card, image processor, debug switches), the user's settings, and the
// recorder's start and configuration.
#include "sys_ctrl.h"

#include "audio_play_ctrl.h"
#include "board.h"
#include "card.h"
#include "clock.h"
#include "lane_state.h"
#include "live_ctrl.h"
#include "logger_ctrl.h"
#include "nand_records.h"
#include "popup_ctrl.h"
#include "reporter_ctrl.h"
#include "run.h"
#include "screen_helpers.h"
#include "shm_keys.h"
#include "sys_helpers.h"
#include "sys_info_file.h"
#include "system_msgq.h"
#include "ui_log.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr const char* kIspSddrNode = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/sddr";
constexpr const char* kIspEsdNode = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/esd";
constexpr const char* kRearEnableNode = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/enable";
// Ten rounds of five seconds make up the 50 seconds that both card notices are given, so a change
// here also concerns the notice times.
constexpr int kCardProbeTries = 10;
// Compared with the size in MiB that probeSdCard reports. A card sold as 8 GB holds about 7629 MiB
// and passes; a 4 GB card, at about 3814 MiB, is refused.
constexpr uint32_t kCardMinMiB = 7168;
// A popup that never reports its end is given up this long after its own
// time-out.
constexpr int kPopupGraceSeconds = 5;

bool boardFileExists(const char* logical)
{
    std::string p;
    struct stat st;
    return board_resolve(logical, &p) && stat(p.c_str(), &st) == 0;
}

// The start configuration: one row per message, in the order sent.
struct CfgRow {
    int code;
    // A plain function pointer, so the captureless lambdas of the table convert to it. Each value
    // is worked out when its row is sent, not when the table is built.
    int32_t (*value)(const SysInfo&, int cameras);
};

// Keeps the index within 0 to 98 whatever the stored settings hold. A stored 9 is passed on as 9,
// while -1 or 120 becomes 81, the index that boot also stores for language choice 0.
int32_t utcIndex()
{
    int tz = tinyCfg.utcOffset;
    return tz >= 0 && tz <= 98 ? tz : 81;
}

// Row order is the sending order: the six LDWS geometry values come before MSG_LDWS_SET_DONE and
// the enable switch follows it, so a new geometry row belongs above the DONE row.
constexpr CfgRow kStartConfig[] = {
    {MSG_UI_SET_UTC_OFFSET, [](const SysInfo&, int) { return utcIndex(); }},
    {MSG_UI_GSENSOR_DEBUG, [](const SysInfo&, int) { return 0; }},
    {MSG_UI_SET_PARKING_REC, [](const SysInfo& s, int) { return s.parkRecSet; }},
    {MSG_UI_SET_MEMORYRATIO, [](const SysInfo& s, int) { return s.memDiskRatio; }},
    {MSG_UI_SET_PARKING_QUALITY, [](const SysInfo& s, int) { return s.parkingRecQuality; }},
    {MSG_UI_SET_CAMERA_COUNT, [](const SysInfo&, int cameras) { return cameras; }},
    {MSG_UI_SET_ACC, [](const SysInfo&, int) { return accOn; }},
    {MSG_LDWS_SET_TOP_LINE, [](const SysInfo& s, int) { return s.TopHLineYPoint; }},
    {MSG_LDWS_SET_BOTTOM_LINE, [](const SysInfo& s, int) { return s.BottomHLineYPoint; }},
    {MSG_LDWS_SET_LEFT_TIRE, [](const SysInfo& s, int) { return s.lTireXPoint; }},
    {MSG_LDWS_SET_RIGHT_TIRE, [](const SysInfo& s, int) { return s.rTireXPoint; }},
    {MSG_LDWS_SET_LEFT_OFFSET, [](const SysInfo& s, int) { return s.lTireXOffset; }},
    {MSG_LDWS_SET_RIGHT_OFFSET, [](const SysInfo& s, int) { return s.rTireXOffset; }},
    {MSG_LDWS_SET_DONE, [](const SysInfo&, int) { return 0; }},
    {MSG_LDWS_SET_ENABLE, [](const SysInfo& s, int) { return s.ldwsOnSwitch; }},
};

// Debug switches: a boolean is set exactly by the text "true".
struct DebugSwitch {
    const char* key;
    int32_t* value;
    bool number;
};
const DebugSwitch kDebugSwitches[] = {
    {"temperature", &debugTemperature, false},     {"nodelete", &debugNoDelete, false},
    {"highTempNoCheck", &debugHighTempNoCheck, false}, {"tempCheckTimeSet", &debugTempCheckTimeSet, true},
    {"versionDebug", &debugVersionDebug, false},   {"debugGensor", &debugGensor, false},
    {"twoMinute", &debugTwoMinute, false},
};

}  // namespace

void* pLaneStateShm = nullptr;

// ---------------------------------------------------------------------------
// the boot

void SysCtrl::waitPopup(int seconds)
{
    if (!pPopupCtrl) return;
    // waitShown sleeps 10 ms a round.
    long rounds = (long)(seconds + kPopupGraceSeconds) * 100;
    // Ends as soon as the popup is gone. A 30-second popup gets (30 + 5) * 100 = 3500 rounds of 10
    // ms, so the boot goes on after about 35 seconds even if the popup never reports its end.
    while (rounds-- > 0 && pPopupCtrl->waitShown()) {
    }
}

namespace {

// Without a popup layer this and popupNo are both false. Callers build on that: formatting needs
// an explicit yes, while the parking shutdown in boot goes ahead unless there is an explicit no.
bool popupYes() { return pPopupCtrl && pPopupCtrl->isYes(); }
bool popupNo() { return pPopupCtrl && pPopupCtrl->isNo(); }
void popupHide(bool hidePopup)
{
    if (pPopupCtrl) pPopupCtrl->showWindow(false, hidePopup);
}

}  // namespace

// Brings the parts up in the order they depend on each other: the popup hooks before the first
// notice, the message queue in init before the link thread that queues into it, and the link
// before the card check, whose power-off goes out over it. The main settings are loaded after the
// card check, so status frames that arrive earlier are judged with default values.
void SysCtrl::boot()
{
    setGpsPower(false);
    if (!pLoggerCtrl) {
        pLoggerCtrl = new LoggerCtrl();
        pLoggerCtrl->start();
        while (!pLoggerCtrl->isStarted()) usleep(1000);
    }
    if (!pAudioPlayCtrl) {
        pAudioPlayCtrl = new AudioPlayCtrl();
        pAudioPlayCtrl->start();
    }
    if (!lcdTimer) {
        lcdTimer = new MMSTimer(false);
        lcdTimer->timeOut.connect(sigc::ptr_fun(&postTimeOutEvent));
    }
    if (!pPopupCtrl && popupDialogManager) {
        pPopupCtrl = new PopupCtrl(popupDialogManager, dialogTheme);
        pPopupCtrl->touched.connect(sigc::mem_fun(*this, &SysCtrl::onDisplayCallback));
    }
    if (pPopupCtrl) {
        // The power paths show their notices through the same layer.
        hooks.popupShown = [] { return pPopupCtrl->isShown(); };
        hooks.showWindow = [](bool show, bool hidePopup) { pPopupCtrl->showWindow(show, hidePopup); };
        hooks.showNotice = [](const char* text, const char* image, int seconds) {
            pPopupCtrl->show_full_l_Window(seconds, text, image);
        };
        hooks.showLoading = [](int seconds) { pPopupCtrl->showloadingWindow(seconds); };
        hooks.showImage = [](int seconds) { pPopupCtrl->show_img_Window(seconds); };
        pPopupCtrl->show_booting_img_Window(5);
    }
    resetDateTime();
    if (!loadDialog()) UI_LOG(name.c_str(), "%s loadDialog() Error", name.c_str());
    if (!init()) UI_LOG(name.c_str(), "%s init() Error", name.c_str());
    resetSerialState();
    shutdownRequested = 0;
    mcuWatchActive = 1;
    startLink();

    loadTinyStorage();
    tinyStorageToLanguage();

    checkMemoryCardBootSys();

    // Makes up to five attempts. The first readable value ends the loop; each failure drives the
    // reset false for a second and then true again. After the fifth failure the boot goes on
    // regardless.
    for (int i = 0; i < 5; i++) {
        if (readIspSddr() >= 0) break;
        setIspReset(false);
        sysSleepMs(1000);
        setIspReset(true);
    }

    if (loadSysenv() == 0) {
        UI_LOG(name.c_str(), "showLangOptionWindow");
        int choice = tinyCfg.language;
        if (pPopupCtrl) {
            if (pPopupCtrl->waitShown()) popupHide(true);
            pPopupCtrl->setLanguageChoice(choice);
            // Waits until chosen or closed (10 s); bounded here as well.
            pPopupCtrl->showLangOptionWindow();
            waitPopup(10);
            popupHide(true);
            choice = pPopupCtrl->getLanguageChoice();
        }
        tinyCfg.language = choice;
        int tz = 9;
        // The popup's choice is turned into another numbering: 0 gives language 1 with UTC index
        // 81, 2 gives language 3 with index 83, and any other choice gives language 2 and keeps
        // the preset index 9.
        if (choice == 0) setLanguage(1), tz = 81;
        else if (choice == 2) setLanguage(3), tz = 83;
        else setLanguage(2);
        tinyCfg.utcOffset = tz;
        saveTinyStorage();
        tinyStorageToSysConfig();
    }
    SysInfo* s = getSysInfoPtr();
    UI_LOG(name.c_str(), "acc:%d, parkRecSet:%d", accOn, s->parkRecSet);

    // Starting with ACC off while parkRecSet is 2 ends in a shutdown unless the user declines;
    // without a popup layer nobody can decline. parkRecAccepted is set so that manualACCChange
    // does not shut the unit down later, after the user has chosen to go on.
    if (accOn == 0 && s->parkRecSet == 2) {
        parkRecAccepted = 1;
        if (pPopupCtrl)
            pPopupCtrl->show_park_rec_Window(10, "PARKING_RECORD_SET", "share/images/popup/full/file-damage.png");
        waitPopup(10);
        if (popupNo()) popupHide(true);
        else requestShutDown();
    }

    DumpSysinfo();
    setBacklight(s->lcdBright);
    setSpeakerVolume((unsigned)s->speakerVolume);
    setFrontLedTwinkle(0);
    setRearLedTwinkle(0);
    if (pAudioPlayCtrl) {
        pAudioPlayCtrl->setLdwsVolume(s->ldwsAlarm);
        pAudioPlayCtrl->setVolume(s->speakerVolume);
    }

    UI_LOG(name.c_str(), "version: %d.%02d", s->versionMajor, s->versionMinor);
    s->versionMajor = UI_VERSION_MAJOR;
    s->versionMinor = UI_VERSION_MINOR;
    UI_LOG(name.c_str(), "MICOM : version [%02X.%02X]", s->micomVersionMajor, s->micomVersionMinor);
    // A version report that came during the boot is kept until now.
    applyMicomVersion();

    loadTinyStorage();
    s->ispReserved = tinyCfg.ispReserved;
    s->ispMajorVersion = tinyCfg.ispMajorVersion;
    s->ispMinorVersion = tinyCfg.ispMinorVersion;
    UI_LOG(name.c_str(), "ISP version: %d.%03d", s->ispMajorVersion, s->ispMinorVersion);
    ldwsCalibrated = s->SetCalibration;
    writeSysenv(SYSENV_PATH, s);

    loadDebugConfig();
    if (s->lcdOff == 4) lcdNeverOff = 1;

    if (checkReserveFormat()) {
        const char* first = s->memFormatWeek == 0   ? "POPUP_RESERVE_FORMAT_START_STR_0"
                            : s->memFormatWeek == 1 ? "POPUP_RESERVE_FORMAT_START_STR_1"
                                                    : nullptr;
        if (first && pPopupCtrl) {
            pPopupCtrl->show_L2_Window(30, first, "POPUP_RESERVE_FORMAT_START_STR_2",
                                       "share/images/popup/popup-L/format.png");
            waitPopup(30);
        }
        popupHide(true);
        // The start text is tested again because without it no question was put, and the answer to
        // an earlier popup must not start a format. With memFormatWeek other than 0 or 1 nothing
        // is formatted.
        if (first && popupYes()) runDiskFormat();
    }
    UI_LOG(name.c_str(), "Creator ... Complete");
    pLaneStateShm = get_shm(LANE_STATE_SHM_KEY, LANE_STATE_SIZE);
}

void SysCtrl::onDisplayCallback(bool touched)
{
    if (touched) displayTimerStart();
}

void SysCtrl::DumpSysinfo()
{
    const SysInfo* s = getSysInfoPtr();
    UI_LOG(name.c_str(), "\n============ LDWS PARAMETER =======================");
    UI_LOG(name.c_str(), "pSysInfo->ldwsOnSwitch      = %3d", s->ldwsOnSwitch);
    UI_LOG(name.c_str(), "pSysInfo->TopHLineYPoint    = %3d", s->TopHLineYPoint);
    UI_LOG(name.c_str(), "pSysInfo->BottomHLineYPoint = %3d", s->BottomHLineYPoint);
    UI_LOG(name.c_str(), "pSysInfo->lTireXPoint       = %3d", s->lTireXPoint);
    UI_LOG(name.c_str(), "pSysInfo->rTireXPoint       = %3d", s->rTireXPoint);
}

// ---------------------------------------------------------------------------
// boot checks

int SysCtrl::resetDateTime()
{
    time_t now = board_time();
    struct tm lt;
    localtime_r(&now, &lt);
    int year = lt.tm_year + 1900;
    // tm_mon counts from 0, so 6 is July: 30 June 2013 has month 5 and is reset, while 1 July 2013
    // is kept.
    if (year > 2013 || (year == 2013 && lt.tm_mon >= 6)) return 0;
    struct tm t{};
    t.tm_year = 2013 - 1900;
    t.tm_mon = 6;
    t.tm_mday = 1;
    t.tm_isdst = -1;
    time_t set = mktime(&t);
    if (set == (time_t)-1) return -1;
    // The board clock: on the simulated board an offset, never the host's.
    board_settime(set);
    board_run({"/sbin/hwclock", "-uw"});
    sysSleepMs(1000);
    printf("Date & Time Reset to July 1, 2013, 00:00:00AM \n");
    fflush(stdout);
    return 0;
}

// Every power-off ends in command 3 sent every second; the card checks
// end here too instead of going on with the boot on a card that cannot
// hold recordings.
void SysCtrl::cardPowerOff()
{
    powerDown = 1;
    for (;;) {
        UI_LOG(name.c_str(), "Send M3 Power Off");
        // sendM3Command drops a command while the port is not open or is in error, so the endless
        // repeat also covers a link that comes up late. There is no way out of this loop.
        sendM3Command(M3_CMD_POWER_OFF, 0);
        sysSleepMs(1000);
    }
}

void SysCtrl::checkMemoryCardBootSys()
{
    if (isSdMounted() || getSdFsType() == 2) {
        checkMemoryCardFormat();
        return;
    }
    if (pPopupCtrl && pPopupCtrl->waitShown()) popupHide(true);
    notice("POPUP_MMC_EMPTY_STR", "share/images/popup/full/popup-memory-x.png", 50);
    for (int i = 0; i < kCardProbeTries; i++) {
        // A card that turns up during the wait is not taken into use here: the unit reboots, and
        // the next boot checks the card from the start.
        if (isSdMounted()) run_reboot_cmd();
        if (getSdFsType() == 2) {
            UI_LOG(name.c_str(), "reboot check sd.");
            run_reboot_cmd();
        }
        playVoice("sound/009.pcm");
        sysSleepMs(5000);
    }
    waitPopup(50);
    popupHide(false);
    notice("POPUP_SYSTEM_SHUTDOWN_STR", "share/images/popup/full/off-icon.png", 3);
    waitPopup(3);
    popupHide(false);
    cardPowerOff();
}

void SysCtrl::checkMemoryCardFormat()
{
    bool fat32 = false;
    uint16_t sectorSize = 0;
    uint32_t mib = 0;
    int r = probeSdCard(&fat32, &sectorSize, &mib);
    if (r == 1 && mib >= kCardMinMiB) return;
    if (pPopupCtrl)
        pPopupCtrl->show_L2_Window(30, "POPUP_MMC_UNSUPPORTED_STR", "SET_FORMAT_START_STR",
                                   "share/images/popup/full/popup-memory-unsupported.png");
    playVoice("sound/024.pcm");
    waitPopup(30);
    popupHide(true);
    // No path leads back to the boot from here: a refusal, and also a format call that returns,
    // runs on into the error notice and the power-off.
    if (popupYes()) runDiskFormatBootSys(r);
    notice("POPUP_MMC_ERROR_STR", "share/images/popup/full/popup-memory-error.png", 50);
    for (int i = 0; i < kCardProbeTries; i++) {
        playVoice("sound/010.pcm");
        sysSleepMs(5000);
    }
    waitPopup(50);
    popupHide(false);
    notice("POPUP_SYSTEM_SHUTDOWN_STR", "share/images/popup/full/off-icon.png", 3);
    waitPopup(3);
    popupHide(false);
    cardPowerOff();
}

int readIspSddr()
{
    char buf[16] = {};
    if (readSysfs(kIspSddrNode, buf, sizeof buf) < 0) return -1;
    char* end = nullptr;
    long v = strtol(buf, &end, 16);
    // When no hex digit was read, strtol returns 0, which would pass for a real value; the unmoved
    // end pointer tells the two apart. The text 7f gives 127.
    if (end == buf) return -1;
    printf("sddr = 0x%X\n", (unsigned)v);
    return (int)v;
}

// Rewrites each decimal digit as a hex digit: 80 becomes 8 * 16 + 0 = 128, which is 0x80. The sign
// is dropped, and up to seven digits fit in an int.
int decToHex(int n)
{
    int out = 0, scale = 1;
    for (int v = n < 0 ? -n : n; v > 0; v /= 10, scale *= 16) out += (v % 10) * scale;
    return out;
}

void SysCtrl::checkFrontSensor()
{
    for (int i = 0; i < 5; i++) {
        char buf[15] = {};
        if (readSysfs(kIspEsdNode, buf, sizeof buf) < 0) continue;
        int n = atoi(buf);
        int hex = decToHex(n);
        printf("sensor_alive = %d, %d\n", n, hex);
        // The digits of the node are taken as hex although atoi read them as decimal, so the bit
        // is tested on the converted value. The text 80 becomes 0x80 and passes; the text 7
        // becomes 0x07 and uses up one of the five tries, as a failed read does.
        if (hex & 0x80) {
            printf("sensor_alive = %X\n", hex);
            return;
        }
    }
    UI_LOG(name.c_str(), "Front Sensor Die");
    for (;;) {
        sendM3Command(M3_CMD_REBOOT, 0);
        board_run({"/sbin/reboot"});
        sysSleepMs(1000);
    }
}

char* SysCtrl::getTimeStamp(char* buffer, int length)
{
    // The text takes 15 characters, as in 20130701-000000, so 16 bytes with the terminator is the
    // smallest buffer accepted. A null or shorter buffer gives null and is left untouched.
    if (!buffer || length < 16) return nullptr;
    memset(buffer, 0, (size_t)length);
    time_t now = board_time();
    struct tm t;
    localtime_r(&now, &t);
    snprintf(buffer, (size_t)length, "%4d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
    return buffer;
}

// ---------------------------------------------------------------------------
// debug switches

void SysCtrl::setDebugConfig(const char* key, const char* enable)
{
    for (const DebugSwitch& d : kDebugSwitches) {
        if (strcmp(d.key, key) != 0) continue;
        if (d.number) {
            // The lower bound also catches text that atoi turns into 0, which accDebounceReadings
            // and lowVoltageLimit would later divide by. A setting of 100 becomes 250, and 5000 /
            // 250 then gives 20 readings.
            int v = atoi(enable);
            *d.value = v < 250 ? 250 : v;
        } else {
            *d.value = strcmp(enable, "true") == 0 ? 1 : 0;
        }
        return;
    }
}

void SysCtrl::loadDebugConfig()
{
    std::string path;
    struct stat st;
    if (!board_resolve(DEBUG_CONFIG_PATH, &path) || stat(path.c_str(), &st) != 0) return;
    xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        UI_LOG(name.c_str(), "Could not parse file: %s", DEBUG_CONFIG_PATH);
        return;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root || xmlStrcmp(root->name, BAD_CAST "debug") != 0)
        UI_LOG(name.c_str(), "invalid mapfile %s", DEBUG_CONFIG_PATH);
    // Walks two levels: function elements whose name attribute is active, and inside them func
    // elements that carry both a name and an enable attribute. The type test skips the text nodes
    // between elements.
    for (xmlNodePtr f = root ? root->children : nullptr; f; f = f->next) {
        if (f->type != XML_ELEMENT_NODE || xmlStrcmp(f->name, BAD_CAST "function") != 0) continue;
        xmlChar* fname = xmlGetProp(f, BAD_CAST "name");
        bool active = fname && xmlStrcmp(fname, BAD_CAST "active") == 0;
        // xmlGetProp hands out a copy that the caller owns, so it is freed before the continue;
        // otherwise each element passed over would leak one.
        xmlFree(fname);
        if (!active) continue;
        for (xmlNodePtr e = f->children; e; e = e->next) {
            if (e->type != XML_ELEMENT_NODE || xmlStrcmp(e->name, BAD_CAST "func") != 0) continue;
            xmlChar* key = xmlGetProp(e, BAD_CAST "name");
            xmlChar* enable = xmlGetProp(e, BAD_CAST "enable");
            if (key && enable) setDebugConfig((const char*)key, (const char*)enable);
            xmlFree(key);
            xmlFree(enable);
        }
    }
    xmlFreeDoc(doc);
}

// ---------------------------------------------------------------------------
// the recorder's start and configuration

void initIspRegisters()
{
    qs3101_write_confirm(ISP_WRITE_NODE, 0xE1C6, 1);
    qs3101_write_confirm(ISP_WRITE_NODE, 0xE180, 0);
    qs3101_write_confirm(ISP_WRITE_NODE, 0xE020, 0);
}

void SysCtrl::applyRearCameraSettings()
{
    if (boardFileExists(QT207_CFG)) {
        tunning_qt207();
        return;
    }
    const SysInfo* s = getSysInfoPtr();
    setNightBrightness((unsigned)s->frontBright);
    setTint((unsigned)s->backTint);
    setRearMirror(s->backReversal != 0);
    onRearCameraEnable(false);
    // Reading the node re-enables the front-end (the board's "/bin/cat").
    std::string text;
    board_read_node(kRearEnableNode, &text);
    onRearCameraEnable(true);
}

int SysCtrl::setRecorderSystemCfg()
{
    initIspRegisters();
    applyRearCameraSettings();
    int cameras = isRearCameraConnected() ? 2 : 1;
    pid_t pid = 0;
    // Once recorderPid is set, checkAccChange no longer copies each ACC reading straight into
    // accOn but waits for several equal readings.
    if (executeCmd("./bin/trakul", &pid) && pid > 0) recorderPid = pid;
    mcuWatchActive = 0;
    // The mailbox is emptied before pSystemMsgQ is started below, so a message left from earlier
    // is not taken for one from the new recorder. The silence check of the link thread is off
    // meanwhile.
    if (pSystemMsgQ) pSystemMsgQ->flushQ(MBOX_UI);
    mcuWatchActive = 1;
    UI_LOG(name.c_str(), "UTC: %d", tinyCfg.utcOffset);
    const SysInfo& s = *getSysInfoPtr();
    for (const CfgRow& r : kStartConfig) {
        if (r.code == MSG_UI_GSENSOR_DEBUG && !debugGensor) continue;
        queue(r.code, r.value(s, cameras));
    }
    if (pSystemMsgQ) pSystemMsgQ->start();
    // Closes the configuration, so a further setting has to be queued before this message.
    queue(MSG_UI_CONFIG_DONE, 0);
    return 0;
}
