// What every screen and the system controller share: the backlight, the
// LEDs, the rear picture and its report switches, the GPS power, the
// microphone, prompts and sounds, the language, the display time-out and
// the card format.
#pragma once

#include "mmsbase.h"

#include <cstdint>
#include <string>

extern int32_t lcdNeverOff;  // the screen time-out is "never"
extern MMSTimer* lcdTimer;   // the display time-out; runs postTimeOutEvent

// Backlight index 0..3 (80, 130, 170, 210); any other index switches it off.
void setBacklight(int index);
void setFrontLed(int value);
void setFrontLedTwinkle(int level);
void setRearLed(int value);
void setRearLedTwinkle(int level);
void setRearMirror(bool on);
void setGpsPower(bool on);
void setRearCameraPlugOutCheck(bool on);
void setRearCameraPlugInCheck(bool on);
void setMicrophone(int mode);

const char* getThemeDir(int code);
void playVoice(const std::string& file);
void playVoiceIfIdle(const std::string& file);
void playVoiceLast(const std::string& file);
void playSound(const std::string& file);
void playldwsSound(const std::string& file);

void setLanguage(int code);
int tinyStorageToLanguage();

void displayTimerStart();
void displayTimerStop();
void postTimeOutEvent();
void postGotoLiveEvent();

// The format reminder: true when the card is due for its format.
bool checkReserveFormat();
int isBusyLine(const std::string& line);
// Both format the card and then reboot; neither returns once started.
[[noreturn]] void runDiskFormat();
[[noreturn]] void runDiskFormatBootSys(int mode);

// What a format run did, for its callers and tests; the reboot loop follows.
struct FormatResult {
    bool exfat = false;
    std::string device;
    int tries = 0;  // tool runs
    bool formatted = false;
};
// The format steps without the reboot: boot true for the start-up variant.
FormatResult formatCard(bool boot, int mode);
// Tool runs before a format counts as failed.
constexpr int FORMAT_TOOL_TRIES = 3;
