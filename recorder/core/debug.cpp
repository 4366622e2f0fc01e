/*
 * Provides the recorder's diagnostics: a software watchdog, numbered debug-print switches, a log
 * file and a thin command runner. Code that enters a critical section arms that section's slot,
 * and leaving it disarms the slot. Each wdt_check call is one tick that ages the armed slots and
 * reports an overrun on stderr, so limits are counted in calls, not in seconds. wdt_init sets up
 * the slot mutexes and has to run before the other watchdog calls. The switches are plain shared
 * integers without a lock, and log_write needs log_open first to have somewhere to write.
 */
#include "core/debug.h"

#include "board.h"
#include "clock.h"
#include "run.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

namespace {

// One slot per section number. count is the number of wdt_check ticks since the section was last
// entered, and limit is the highest count still accepted; lock guards the other three fields.
struct WdtSlot {
    int active;
    int limit;
    int count;
    pthread_mutex_t lock;
};

WdtSlot g_wdt[WDT_SLOTS];

// Indexed by the CRITICAL_SECTION_ values, so the order has to follow the enum.
const char* const kSectionNames[] = {
    "CRITICAL_SECTION_SYSTEM",        "CRITICAL_SECTION_ENCODER",      "CRITICAL_SECTION_ENCODER_POLL",
    "CRITICAL_SECTION_ENCODER_VPUSH", "CRITICAL_SECTION_ENCODER_APUSH", "CRITICAL_SECTION_RECORD_NORMAL",
    "CRITICAL_SECTION_RECORD_EVENT",
};

// Null until log_open has run; after that either the log file or stderr.
FILE* g_logfile;

}  // namespace

const char* wdt_section_name(int section)
{
    // The bound is the size of the name table, not WDT_SLOTS, so slot 7 gets the fallback text
    // instead of an index past the table.
    if (section >= 0 && section < (int)(sizeof kSectionNames / sizeof *kSectionNames)) return kSectionNames[section];
    return "CRITICAL_SECTION_UNKNOW";
}

int wdt_init()
{
    for (auto& s : g_wdt) {
        pthread_mutex_init(&s.lock, nullptr);
        s.active = s.limit = s.count = 0;
    }
    return 0;
}

static void wdt_set(int section, int active, int limit)
{
    if (section < 0 || section >= WDT_SLOTS) return;
    WdtSlot& s = g_wdt[section];
    pthread_mutex_lock(&s.lock);
    s.active = active;
    s.limit = limit;
    // Entering a section again restarts its count, so a long-running loop can re-enter to keep its
    // slot from expiring.
    s.count = 0;
    pthread_mutex_unlock(&s.lock);
}

int wdt_enter_critical_section(int section, int limit)
{
    wdt_set(section, 1, limit);
    return 0;
}

int wdt_leave_critical_section(int section)
{
    wdt_set(section, 0, 0);
    return 0;
}

// With limit 3, ticks 1 to 3 bring count to 3 and stay quiet; the fourth makes it 4 and prints the
// warning. The scan ends at the first overrun, and the result is 1 either way.
int wdt_check()
{
    for (int i = 0; i < WDT_SLOTS; ++i) {
        WdtSlot& s = g_wdt[i];
        pthread_mutex_lock(&s.lock);
        bool overrun = false;
        int count = 0;
        if (s.active) {
            // The count is copied under the lock so that the slow printing can happen after the
            // unlock.
            count = ++s.count;
            overrun = s.count > s.limit;
        }
        pthread_mutex_unlock(&s.lock);
        if (overrun) {
            fprintf(stderr, "\n################# WATCHDOG : ");
            fprintf(stderr, "%s [%d] #################\n\n", wdt_section_name(i), count);
            break;
        }
    }
    return 1;
}

// Switches 1 and 3 are on from the start.
int g_debug_switch[DEBUG_SWITCHES] = {0, 1, 0, 1, 0, 0, 0, 0, 0, 0};

// Both arguments are decimal text. Level "0", or text that is not a number, sets all ten switches;
// "3" sets switch 3 alone; "12" changes nothing.
int set_debug_switch(const char* on, const char* level)
{
    int v = atoi(on) ? 1 : 0;
    int l = atoi(level);
    if (l == 0) {
        for (int& s : g_debug_switch) s = v;
    } else if (l >= 1 && l <= 9) {
        g_debug_switch[l] = v;
    }
    return 1;
}

void debug_print(const char* file, int line, int level, const char* fmt, ...)
{
    // Level 0 is rejected here, so switch 0 never enables printing. The range test also has to
    // come before the array access.
    if (level < 1 || level > 9 || g_debug_switch[level] != 1) return;
    printf("[%s:%d] ", file, line);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void debug_print_level(int level, const char* fmt, ...)
{
    if (level < 1 || level > 9 || g_debug_switch[level] != 1) return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

unsigned debug_switch_mask()
{
    // Bit i stands for switch i; the starting state with 1 and 3 on gives 2 + 8 = 10.
    unsigned m = 0;
    for (int i = 0; i < DEBUG_SWITCHES; ++i)
        if (g_debug_switch[i]) m |= 1u << i;
    return m;
}

// The position in this table fixes the prompt id, so inserting or reordering entries renumbers
// prompts: start_manual_recording.raw at index 5 is id 1605.
const char* const g_voice_prompt_files[VOICE_PROMPT_COUNT] = {
    "/nand1/audio_data/welcome.raw",
    "/nand1/audio_data/no_memory_card.raw",
    "/nand1/audio_data/check_sdcard.raw",
    "/nand1/audio_data/start_recording.raw",
    "/nand1/audio_data/stop_recording.raw",
    "/nand1/audio_data/start_manual_recording.raw",
    "/nand1/audio_data/parking_record_mode.raw",
    "/nand1/audio_data/normal_record_mode.raw",
    "/nand1/audio_data/over_speed.raw",
    "/nand1/audio_data/ringing_tone.raw",
    "/nand1/audio_data/stop_manual_recording.raw",
    "/nand1/audio_data/voice_recording_on.raw",
    "/nand1/audio_data/voice_recording_off.raw",
    "/nand1/audio_data/muteoff.raw",
    "/nand1/audio_data/muteon.raw",
    "/nand1/audio_data/firmware_upgrade_start.raw",
    "/nand1/audio_data/memory_format.raw",
    "/nand1/audio_data/request_memory_format.raw",
    "/nand1/audio_data/out_of_battery.raw",
    "/nand1/audio_data/dc_power_off.raw",
    "/nand1/audio_data/please_wait.raw",
    "/nand1/audio_data/process_done.raw",
    "/nand1/audio_data/byebye.raw",
    "/nand1/audio_data/snapshot.raw",
    "/nand1/audio_data/button.raw",
    "/nand1/audio_data/playback_normal.raw",
    "/nand1/audio_data/playback_event.raw",
    "/nand1/audio_data/playback_parking.raw",
    "/nand1/audio_data/playback_manual.raw",
    "/nand1/audio_data/changed_config.raw",
    "/nand1/audio_data/changing_config_value.raw",
    "/nand1/audio_data/enter_lcd_protect_mode.raw",
    "/nand1/audio_data/error_memory_card.raw",
    "/nand1/audio_data/find_new_firmware.raw",
    "/nand1/audio_data/inserted_rear_camera.raw",
    "/nand1/audio_data/isolation_high_temp.raw",
    "/nand1/audio_data/notused_front_camera.raw",
    "/nand1/audio_data/reboot_system.raw",
    "/nand1/audio_data/removed_rear_camera.raw",
    "/nand1/audio_data/running_lcd_protect_mode.raw",
    "/nand1/audio_data/start_battery_protect_mode.raw",
};

// Prompts are requested but the recorder plays none of them.
int play_voice_prompt(int id, int arg) { return 1; }

int run_command(const std::vector<std::string>& argv)
{
    // The outcome of board_run is dropped, so the 0 returned here does not mean that the program
    // succeeded.
    board_run(argv);
    return 0;
}

int log_open()
{
    time_t t = board_time();
    struct tm tm;
    localtime_r(&t, &tm);
    char name[96];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions: 5 March 2024, 14:07:09
    // gives rec_20240305_140709.log.
    snprintf(name, sizeof name, "/mnt/SD0/log/rec_%04d%02d%02d_%02d%02d%02d.log", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    printf("%s\n", name);
    std::string path = board_path(name);
    g_logfile = path.empty() ? nullptr : fopen(path.c_str(), "w");
    if (!g_logfile) {
        printf("Can't open logfile [%s]\n", strerror(errno));
        // Falling back to stderr keeps later log_write calls working when the file cannot be
        // opened.
        g_logfile = stderr;
    }
    return 1;
}

void log_write(const char* fmt, ...)
{
    if (!g_logfile) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(g_logfile, fmt, ap);
    va_end(ap);
    // Flushing after each message keeps it from being lost in the stdio buffer if the process
    // dies.
    fflush(g_logfile);
}
