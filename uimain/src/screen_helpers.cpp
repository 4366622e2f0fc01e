/*
 * Holds the services the screens share: outputs written to board nodes, prompts passed to the
 * audio player, the language, the display time-out and the card format. Settings are read from the
 * one SysInfo record at the moment of each call, so a changed setting counts from the next call
 * on. The format is the long path: it sets powerDown, stops the log, on a running system saves the
 * settings folder and asks the recorder to end, then unmounts the card and runs the tool. The two
 * wrappers at the end follow it with a reboot loop and do not return.
 */
#include "screen_helpers.h"

#include "audio_play_ctrl.h"
#include "board.h"
#include "card.h"
#include "clock.h"
#include "logger_ctrl.h"
#include "mmsevent.h"
#include "mmsgui.h"
#include "nand_records.h"
#include "popup_ctrl.h"
#include "run.h"
#include "sys_ctrl.h"
#include "sys_helpers.h"
#include "sys_info_file.h"
#include "system_msgq.h"
#include "ui_log.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

int32_t lcdNeverOff = 0;
MMSTimer* lcdTimer = nullptr;

namespace {

constexpr const char* kTag = "BaseCtrl";
constexpr const char* kBacklight = "/sys/devices/platform/zelt-gpio/backlight";
constexpr const char* kFrontLed = "/sys/devices/platform/zelt-gpio/mode";
constexpr const char* kGpsEnable = "/sys/devices/platform/zelt-gpio/gpsenable";
constexpr const char* kRearLed = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/mode";
constexpr const char* kRearMirror = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/mirror";
constexpr const char* kReportClear = "/sys/devices/platform/report/clear";
constexpr const char* kReportOut = "/sys/devices/platform/report/r_out_enable";
constexpr const char* kReportIn = "/sys/devices/platform/report/r_in_enable";
constexpr int kBacklightLevels[4] = {80, 130, 170, 210};
constexpr unsigned kLcdOffSeconds[4] = {30, 60, 120, 180};
// Cards above this size (32 GiB + 1 MiB - 1) get exFAT.
constexpr uint64_t kExfatAboveBytes = 34360786943ull;
constexpr const char* kCardLabel = "VANTORIX";

void writeNode(const char* node, int value) { board_write_node(node, std::to_string(value)); }

SysInfo& info() { return *getSysInfoPtr(); }

}  // namespace

// ---------------------------------------------------------------------------
// board outputs

void setBacklight(int index)
{
    // The cast turns a negative index into a huge number, so -1 takes the off branch just as 4
    // does.
    if ((unsigned)index < 4) {
        writeNode(kBacklight, kBacklightLevels[index]);
        backlightOn = 1;
    } else {
        writeNode(kBacklight, 0);
        backlightOn = 0;
    }
}

void setFrontLed(int value)
{
    if (value == 0 || value == 1) writeNode(kFrontLed, value);
}

// Levels 1..4 are written as 2..5, because 0 and 1 are the plain values that setFrontLed writes.
// Any other level writes 0.
void setFrontLedTwinkle(int level) { writeNode(kFrontLed, level >= 1 && level <= 4 ? level + 1 : 0); }

void setRearLed(int value)
{
    if (value == 0) {
        writeNode(kRearLed, 0);
    } else if (value == 1) {
        // The node goes to 0 before 1, as it does before a twinkle mode. Values other than 0 and 1
        // leave the LED as it is.
        writeNode(kRearLed, 0);
        writeNode(kRearLed, 1);
    }
}

void setRearLedTwinkle(int level)
{
    // Level 1 writes 0 and then 2, level 2 writes 0 and then 3; any other level stops at 0.
    writeNode(kRearLed, 0);
    if (level == 1 || level == 2) writeNode(kRearLed, level + 1);
}

void setRearMirror(bool on) { writeNode(kRearMirror, on ? 1 : 0); }
void setGpsPower(bool on) { writeNode(kGpsEnable, on ? 1 : 0); }

void setRearCameraPlugOutCheck(bool on)
{
    // With parkRecSet at 0 and accOn not 1, the report output is switched off whatever the caller
    // asked for.
    if (info().parkRecSet == 0 && accOn != 1) {
        writeNode(kReportOut, 0);
        return;
    }
    if (on) {
        UI_LOG(kTag, "Mux Rear Camera Out Clear");
        writeNode(kReportClear, 1);
        UI_LOG(kTag, "Mux Rear Camera Report Enable");
        writeNode(kReportOut, 1);
    } else {
        writeNode(kReportOut, 0);
    }
}

void setRearCameraPlugInCheck(bool on)
{
    if (info().parkRecSet == 0 && accOn != 1) {
        writeNode(kReportOut, 0);
        return;
    }
    // The front-end's check node is left alone: it is what the camera's
    // presence is read from, and a write would change that reading.
    writeNode(kReportIn, on ? 1 : 0);
}

void setMicrophone(int mode)
{
    if (mode != 0 && mode != 1) return;
    // The control values are the reverse of the mode: mode 0 sets both controls to 1, mode 1 sets
    // both to 0.
    const char* v = mode == 0 ? "1" : "0";
    board_run({"/usr/bin/amixer", "cset", "numid=59", v});
    board_run({"/usr/bin/amixer", "cset", "numid=66", v});
}

// ---------------------------------------------------------------------------
// sounds

const char* getThemeDir(int code)
{
    // These codes match the ones in setLanguage. A new language needs a case in both places, or
    // its voice files are taken from default/.
    switch (code) {
    case 1: return "Korea/";
    case 3: return "Japan/";
    case 12: return "China/";
    case 16: return "Russia/";
    default: return "default/";
    }
}

namespace {
std::string themed(const std::string& file)
{
    // With language code 1, "sound/008.pcm" becomes share/themes/Korea/sound/008.pcm.
    return std::string("share/themes/") + getThemeDir(MMSTranslator::getTargetLang()) + file;
}
// Voice prompts are still played at volume 0 while overTempLcdOff is 1.
bool voiceOn() { return info().speakerVolume != 0 || overTempLcdOff == 1; }
}  // namespace

void playVoice(const std::string& file)
{
    if (voiceOn() && pAudioPlayCtrl) pAudioPlayCtrl->playQueued(themed(file).c_str());
}

void playVoiceIfIdle(const std::string& file)
{
    if (voiceOn() && pAudioPlayCtrl) pAudioPlayCtrl->playIfIdle(themed(file).c_str());
}

void playVoiceLast(const std::string& file)
{
    if (!pAudioPlayCtrl) return;
    // The player's quit() is called even when voices are off; only the new prompt depends on the
    // volume.
    pAudioPlayCtrl->quit();
    if (voiceOn()) pAudioPlayCtrl->playAlways(themed(file).c_str());
}

void playSound(const std::string& file)
{
    // Plain sounds come from share/ and do not vary with the language. Unlike voices, they stay
    // silent at volume 0 in every case.
    if (info().speakerVolume != 0 && pAudioPlayCtrl) pAudioPlayCtrl->playIfIdle(("share/" + file).c_str());
}

void playldwsSound(const std::string& file)
{
    // This sound is governed by ldwsAlarm and not by the speaker volume.
    if (info().ldwsAlarm == 0 || !pAudioPlayCtrl) return;
    UI_LOG(kTag, "volume:%d", info().ldwsAlarm);
    pAudioPlayCtrl->playIfIdle(("share/" + file).c_str());
}

// ---------------------------------------------------------------------------
// language

void setLanguage(int code)
{
    const char* theme = "default";
    switch (code) {
    case 1: theme = "Korea"; break;
    case 2: break;
    case 3: theme = "Japan"; break;
    case 12: theme = "China"; break;
    case 16: theme = "Russia"; break;
    // An unknown code is rewritten as 2, so the translator never receives a code without a case
    // here: 7 loads the default theme and sets language 2.
    default: code = 2; break;
    }
    MMSThemeManager::loadTheme(theme);
    MMSTranslator::setTargetLang(code);
}

int tinyStorageToLanguage()
{
    UI_LOG(kTag, "language = %d", tinyCfg.language);
    static const int kCodes[3] = {1, 2, 3};
    int l = tinyCfg.language;
    // The stored index 0, 1 or 2 becomes code 1, 2 or 3. An index out of range falls back to 1,
    // not to the 2 that setLanguage uses for unknown codes.
    setLanguage(l >= 0 && l < 3 ? kCodes[l] : 1);
    return 1;
}

// ---------------------------------------------------------------------------
// display time-out

void displayTimerStart()
{
    if (!lcdTimer) return;
    // Even with the time-out set to "never" the timer is armed, for 30 s, and the lcdOff setting
    // is not looked at.
    if (lcdNeverOff == 1) {
        lcdTimer->start(30000);
        return;
    }
    int i = info().lcdOff;
    // A value outside the table (or "never" without the flag) keeps the
    // longest time-out rather than none.
    unsigned s = i >= 0 && i < 4 ? kLcdOffSeconds[i] : kLcdOffSeconds[3];
    lcdTimer->stop();
    lcdTimer->start(s * 1000u);
}

void displayTimerStop()
{
    UI_LOG(kTag, "Stop");
    if (lcdTimer) lcdTimer->stop();
}

void postTimeOutEvent()
{
    displayTimerStop();
    MMSEvent ev("ZELTINPUTEVENT.TIMEOUT");
    ev.setData("TIMEOUT", "DISPLAY");
    ev.send();
}

void postGotoLiveEvent()
{
    // The data is the same as in the time-out event; only the event name tells the two apart.
    displayTimerStop();
    MMSEvent ev("ZELTINPUTEVENT.GOTOLIVE");
    ev.setData("TIMEOUT", "DISPLAY");
    ev.send();
}

// ---------------------------------------------------------------------------
// card format

bool checkReserveFormat()
{
    SysInfo& s = info();
    time_t now = board_time();
    // With no format on record the period starts now and is saved, so the first reminder comes a
    // full period later and not at once.
    if (s.lastFormatTime == 0) {
        s.lastFormatTime = (int32_t)now;
        writeSysenv(SYSENV_PATH, &s);
        return false;
    }
    int days;
    // Setting 0 means 8 days and 1 means 15; any other value turns the reminder off.
    if (s.memFormatWeek == 0) days = 8;
    else if (s.memFormatWeek == 1) days = 15;
    else return false;
    time_t last = s.lastFormatTime;
    struct tm begin, end, cur;
    localtime_r(&last, &begin);
    end = begin;
    // The day may run past the end of the month, which mktime puts right: 28 March plus 8 gives
    // day 36, which becomes 5 April.
    end.tm_mday += days;
    localtime_r(&now, &cur);
    time_t tb = mktime(&begin), te = mktime(&end), tc = mktime(&cur);
    char b1[32], b2[32], b3[32];
    printf("\nbegin:     %scurrent:   %s", ctime_r(&tb, b1), ctime_r(&tc, b3));
    printf("end:       %s\n", ctime_r(&te, b2));
    return tc > te;
}

int isBusyLine(const std::string& line)
{
    // A line that starts with "busy" gives 0, so callers must test for >= 0 and not for a non-zero
    // result.
    size_t p = line.find("busy");
    return p == std::string::npos ? -1 : (int)p;
}

namespace {

void stopLog()
{
    if (pLoggerCtrl) pLoggerCtrl->stopLogging();
}

unsigned elapsedSince(unsigned start) { return getMDiff(start, getMTimeStamp()); }

// Time already spent since start counts, so work that took longer than the span adds no further
// wait.
void waitUntilElapsed(unsigned start, unsigned ms)
{
    unsigned target = sysScaledMs(ms);
    while (elapsedSince(start) < target) usleep(10 * 1000);
}

// Card size from its boot sector; 0 when it cannot be read.
uint64_t cardBytes()
{
    bool fat32 = false;
    uint16_t sector = 0;
    uint32_t mib = 0;
    if (probeSdCard(&fat32, &sector, &mib) == 0 && mib == 0) return 0;
    // The cast must come before the multiplication: in 32 bits the product would overflow from
    // 4096 MiB on.
    return (uint64_t)mib * 1024u * 1024u;
}

// One run of the format tool, argv-style; its output line by line.
bool runTool(const std::vector<std::string>& argv, const char* who)
{
    std::string out;
    BoardRunOptions o;
    o.output = &out;
    int rc = board_run(argv, o);
    if (rc < 0) {
        printf("Failed to run command\n");
        return false;
    }
    bool busy = false;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > 254) line.resize(254);
        printf("%s\n", line.c_str());
        if (isBusyLine(line) >= 0) busy = true;
    }
    if (!busy && rc == 0) UI_LOG(who, "Format Ending...");
    if (rc != 0) UI_LOG(who, "format tool ended with %d", rc);
    // The exit code alone decides. A "busy" line only holds back the ending message in the log.
    return rc == 0;
}

// The settings folder kept across the format (a few small files).
void copyTree(const char* from, const char* to)
{
    std::string src = board_path(from), dst = board_path(to);
    std::error_code ec;
    // A missing source folder ends the copy without a message. The error_code overloads report
    // through ec, so a failed copy is logged and the format goes on.
    if (src.empty() || dst.empty() || !std::filesystem::is_directory(src, ec)) return;
    std::filesystem::create_directories(dst, ec);
    std::filesystem::copy(src, dst,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
                          ec);
    if (ec) UI_LOG(kTag, "cannot copy %s to %s: %s", from, to, ec.message().c_str());
}

// The card after its format: a few tries, never a wait for ever.
bool mountBounded()
{
    for (int i = 0; i < 5; i++) {
        // Testing first avoids mounting a card that is already mounted. Without a card device
        // there is nothing to wait for, so the function gives up at once.
        if (isSdMounted()) return true;
        std::string dev = sdCardDevice();
        if (dev.empty()) return false;
        board_run({"/bin/mount", board_path(dev), board_path(SD_MOUNT_DIR)});
        if (isSdMounted()) return true;
        sysSleepMs(1000);
    }
    return isSdMounted();
}

[[noreturn]] void rebootLoop()
{
    if (pPopupCtrl) {
        pPopupCtrl->showWindow(false, false);
        pPopupCtrl->show_full_l_Window(120, "POPUP_SYSTEM_SHUTDOWN_STR", "share/images/popup/full/off-icon.png");
    }
    // The command is repeated every 5 s, so a reboot that did not take effect is asked for again.
    for (;;) {
        board_run({"/sbin/reboot"});
        sysSleepMs(5000);
    }
}

}  // namespace

// With boot set, the settings copy, the recorder's shutdown and the restore are left out, and mode
// 2 forces exFAT whatever the card size. Without it, mode is not used. powerDown stays set on
// return, since the wrappers go on to reboot.
FormatResult formatCard(bool boot, int mode)
{
    const char* who = boot ? "runDiskFormatBootSys" : "runDiskFormat";
    FormatResult r;
    powerDown = 1;
    stopLog();
    if (!boot) {
        usleep(100 * 1000);
        // The format erases the card, so the folder waits in /tmp until the new file system is
        // mounted.
        copyTree("/mnt/SD0/Configs", "/tmp/Configs");
        board_run({"/bin/sync"});
        if (recorderPid > 0) {
            if (pSystemMsgQ) pSystemMsgQ->sendQ(MBOX_SYSTEM, MSG_POWER_OFF_NO_REPLY, 0);
            // The recorder gets up to ten rounds of 1 s to end. If it is still alive after that,
            // the format goes ahead.
            for (int i = 0; i < 10; i++) {
                UI_LOG(who, "pid = %d", (int)recorderPid);
                // An ended child remains a zombie until it is reaped and could still look alive to
                // the check below.
                while (waitpid(recorderPid, nullptr, WNOHANG) > 0) {
                }
                if (!isProcessAlive(recorderPid)) break;
                sysSleepMs(1000);
            }
        }
        stopLog();
    }
    if (pPopupCtrl)
        pPopupCtrl->popup_notify_win("SET_FORMAT_START_STR1", "SET_FORMAT_START_STR2",
                                     "share/images/popup/popup-L/format.png");
    playVoice("sound/008.pcm");
    // The minimum display time is counted from here, so the 3 s pause and the tool runs are part
    // of it.
    unsigned start = getMTimeStamp();
    if (pPopupCtrl) pPopupCtrl->showloadingWindow(120);
    sysSleepMs(3000);

    uint64_t bytes = cardBytes();
    // Sizes are whole MiB: a card of 32768 MiB stays FAT32, while 32769 MiB is 34360786944 bytes,
    // one above the limit, and gets exFAT. An unreadable size is 0 and so gives FAT32, unless mode
    // 2 applies at boot.
    r.exfat = bytes > kExfatAboveBytes || (boot && mode == 2);
    if (boot) r.device = sdCardDevice();
    else r.device = r.exfat ? "/dev/mmcblk0" : "/dev/mmcblk0p1";
    std::vector<std::string> argv;
    // The device goes to the tool as the board's resolved path.
    std::string dev = r.device.empty() ? "" : board_path(r.device);
    if (r.exfat) argv = {"/nand1/mkexfatfs", "-n", kCardLabel, "-s", "256", dev};
    else argv = {"/nand1/mkdosfs", "-v", "-I", "-n", kCardLabel, "-s128", dev};

    // A tool that does not start or fails is tried again a few times; the
    // board reboots either way, so it is never left waiting with no card.
    for (r.tries = 1; r.tries <= FORMAT_TOOL_TRIES; r.tries++) {
        // This is repeated before every run, as the tool must not write to a mounted file system.
        // Its result is ignored because the card may not be mounted at all.
        board_run({"/bin/umount", "/mnt/SD0"});
        sysSleepMs(500);
        if (runTool(argv, who)) {
            r.formatted = true;
            break;
        }
        sysSleepMs(1000);
    }
    // Three failed runs leave the loop counter at 4, so it is set back to the 3 runs really made.
    // A success on the second run leaves 2.
    if (r.tries > FORMAT_TOOL_TRIES) r.tries = FORMAT_TOOL_TRIES;
    if (boot) {
        waitUntilElapsed(start, 12000);
    } else {
        // The format time is renewed only when the card was formatted and mounted again. After a
        // failure the old time stays, and so does a reminder that was due.
        if (r.formatted && mountBounded()) {
            copyTree("/tmp/Configs", "/mnt/SD0/Configs");
            info().lastFormatTime = (int32_t)board_time();
            writeSysenv(SYSENV_PATH, &info());
            // The sync and the unmount get the restored settings onto the card before the reboot
            // that follows.
            board_run({"/bin/sync"});
            board_run({"/bin/umount", "/mnt/SD0"});
            sysSleepMs(1000);
        }
        waitUntilElapsed(start, 10000);
    }
    if (!r.formatted) UI_LOG(who, "card not formatted after %d tries: rebooting", r.tries);
    return r;
}

void runDiskFormat()
{
    formatCard(false, 0);
    rebootLoop();
}

void runDiskFormatBootSys(int mode)
{
    formatCard(true, mode);
    rebootLoop();
}
