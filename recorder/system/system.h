// Start-up and shutdown of the recorder: the start-up sequence, camera
// detection and the channel layout, the system-running flag, the power-off
// paths and the fatal-signal path.
#pragma once

#include <cstdint>

struct DeviceInfo;
struct SystemConfig;

// Printed by the start-up banner and the firmware-version text.
#define APP_VERSION_TEXT "2.3.3/140313"

// Longest waits for the record manager to close (1 ms x 6000, 100 ms x 60).
constexpr int SYSTEM_CLOSE_POLLS = 6000;
constexpr int SYSTEM_CLOSE_POLLS_INSTANT = 60;
// Longest wait at exit for the worker threads to end before memory is freed.
constexpr int SYSTEM_RELEASE_LIMIT_MS = 3000;

extern "C" {

// The start-up up to the configuration hand-over, await_config (the
// command loop's configuration phase), then the devices and cameras.
int system_init(void (*await_config)(void));
void system_print_banner(void);
int system_detect_camera(DeviceInfo* info, SystemConfig* config);
void system_set_channel_fps(int startup, int parking);
int system_tune_vm(void);
// The first kernel tuning of main, before anything else runs.
void system_tune_vm_early(void);
void system_shutdown(int mode) __attribute__((noreturn));
void system_shutdown_instantly(int mode) __attribute__((noreturn));
void system_on_signal(void) __attribute__((noreturn));

// The handler only prints its fixed texts and wakes the signal thread,
// which runs the registered callback outside signal context.
int install_signal_handlers(void);
int register_signal_callback(void (*callback)(void));
void reset_signal_handlers(void);

}  // extern "C"
