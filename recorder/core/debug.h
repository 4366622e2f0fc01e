// Software watchdog sections, debug-print switches, voice prompts and the
// command runner of the recorder.
#pragma once

#include <string>
#include <vector>

enum {
    CRITICAL_SECTION_SYSTEM = 0,
    CRITICAL_SECTION_ENCODER = 1,
    CRITICAL_SECTION_ENCODER_POLL = 2,
    CRITICAL_SECTION_ENCODER_VPUSH = 3,
    CRITICAL_SECTION_ENCODER_APUSH = 4,
    CRITICAL_SECTION_RECORD_NORMAL = 5,
    CRITICAL_SECTION_RECORD_EVENT = 6,
    CRITICAL_SECTION_RECORD_NETWORK = 7,  // printed as CRITICAL_SECTION_UNKNOW
    WDT_SLOTS = 8,
};

int wdt_init();
int wdt_enter_critical_section(int section, int limit);
int wdt_leave_critical_section(int section);
int wdt_check();
const char* wdt_section_name(int section);

// Ten numbered debug-print switches.
constexpr int DEBUG_SWITCHES = 10;
extern int g_debug_switch[DEBUG_SWITCHES];
int set_debug_switch(const char* on, const char* level);
void debug_print(const char* file, int line, int level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void debug_print_level(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
unsigned debug_switch_mask();
#define DPRINT(level, ...) debug_print(__FILE__, __LINE__, (level), __VA_ARGS__)

// Voice prompts: id 1600 + index into the table.
constexpr int VOICE_PROMPT_FIRST = 1600;
constexpr int VOICE_PROMPT_COUNT = 41;
extern const char* const g_voice_prompt_files[VOICE_PROMPT_COUNT];
int play_voice_prompt(int id, int arg);

// Runs a program with its arguments (no shell); the status is not used by callers.
int run_command(const std::vector<std::string>& argv);

int log_open();
void log_write(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
