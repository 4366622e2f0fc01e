// Configuration hand-over and the command loop on MBOX_SYSTEM: the codes
// uimain sends, their accepted values and what the recorder does for each.
#pragma once

#include <cstdint>

#include "shm_keys.h"
#include "sys_msg.h"


// GUI colour key set by code 2024.
constexpr int APP_COLOR_KEY_R = 75, APP_COLOR_KEY_G = 81, APP_COLOR_KEY_B = 97;

// Longest wait of recording_stop for the record manager to close.
constexpr uint32_t APP_RECORD_STOP_LIMIT_MS = 10000;

enum AppPhase : unsigned { APP_PHASE_CONFIG = 1u, APP_PHASE_LOOP = 2u };

// One code of MBOX_SYSTEM: the phases that apply it and the values it
// accepts (checked before the value is used; a value outside is logged and
// the message dropped).
struct AppCodeRule {
    int code;
    unsigned phases;
    bool checked;
    int32_t min, max;
    const char* name;
};

extern "C" {

void SystemWaitingCfgComplete(void);
void AppStart(void) __attribute__((noreturn));

// Applies one message as the configuration phase does; returns 1 when it
// ends the phase (code 2000).
int app_apply_config_message(const SysMsg* msg);
// Handles one message as the command loop does.
void app_handle_command(const SysMsg* msg);
// The rule of a code, or null for a code the recorder does not know.
const AppCodeRule* app_code_rule(int code);
// 1 when msg may be applied in the phase (known code, value accepted).
int app_message_accepted(const SysMsg* msg, unsigned phase);

int recording_stop(void);
int recording_start(void);
void capture_encoder_stop(void);
void capture_restart_full(void);
void capture_restart(void);
void parking_onechannel_capture_start(int parking);
void SET_SYSTEM_ACC(int on);

}  // extern "C"
