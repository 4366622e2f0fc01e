// Configuration hand-over and the command loop of the main thread.
#include "system/app.h"

#include "encoder/encoder_manager.h"
#include "encoder/encoder_video.h"
#include "hal/plume/hal_capture.h"
#include "hal/plume/hal_encoder.h"
#include "board.h"
#include "disk/disk_zelt.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "core/msgq.h"
#include "system/system.h"
#include "core/tick.h"
#include "encoder/encoder_snapshot.h"
#include "event/event_gps.h"
#include "event/event_gsensor.h"
#include "event/event_manager.h"
#include "event/event_motion.h"
#include "playback/playback_manager.h"
#include "record/record_manager.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

#define RED "\033[1;31m"
#define GREEN "\033[1;32m"
#define RESET "\33[0m"

static const char kSource[] = "system/system.app.c";

namespace {

SystemConfig* cfg() { return GetSystemConfig(); }

void print_red(const char* text)
{
    printf(RED "%s" RESET "\n", text);
    fflush(stdout);
}

// ------------------------------------------------- shared handlers

// Display mode from the UI's value: 0 -> 0, 1 -> 2, 2 -> 1, 3 -> 3; other
// values keep the stored mode.
void store_display_mode(int32_t value)
{
    static const int32_t kModes[4] = {0, 2, 1, 3};
    if (value >= 0 && value < 4) cfg()->displayMode = kModes[value];
}

// Maps the UI's value in reverse order, 0 to 2, 1 to 1 and 2 to 0, and gives both cameras the same
// result; other values change nothing. The parking resolution of each camera is refreshed along
// with it from GetSupportResolution0, of which only the low byte is kept.
void set_parking_quality(int32_t value, bool log)
{
    static const uint8_t kQuality[3] = {2, 1, 0};
    if (value < 0 || value > 2) return;
    uint8_t q = kQuality[value];
    // Prints the mapped quality, not the value received: a message with 0 logs 2.
    if (log) printf("[%s:%d] >>>>>>>>>>>> %d  received!\n", kSource, __LINE__, q);
    SystemConfig* c = cfg();
    c->camera[0].ParkRecord.nQuality = q;
    c->camera[1].ParkRecord.nQuality = q;
    c->camera[0].ParkRecord.nResol = (uint8_t)(GetSupportResolution0(0) & 0xff);
    c->camera[1].ParkRecord.nResol = (uint8_t)(GetSupportResolution0(1) & 0xff);
}

// Lane-warning settings, the same in both phases.
void store_lane(const SysMsg& m)
{
    // No range check here: both callers are table handlers, reached only after
    // app_message_accepted has compared the value with the row's limits.
    SystemConfig* c = cfg();
    switch (m.cmd) {
    case MSG_LDWS_SET_ENABLE: c->ldwsEnable = m.value; break;
    case MSG_LDWS_SET_TOP_LINE: c->TopHLineYPoint = m.value; break;
    case MSG_LDWS_SET_BOTTOM_LINE: c->BottomHLineYPoint = m.value; break;
    case MSG_LDWS_SET_LEFT_TIRE: c->lTireXPoint = m.value; break;
    case MSG_LDWS_SET_RIGHT_TIRE: c->rTireXPoint = m.value; break;
    // The value is ignored; the flag is only ever set here, and SystemWaitingCfgComplete clears
    // it.
    case MSG_LDWS_SET_DONE: c->ldwsDone = 1; break;
    case MSG_LDWS_SET_LEFT_OFFSET: c->lTireXOffset = m.value; break;
    case MSG_LDWS_SET_RIGHT_OFFSET: c->rTireXOffset = m.value; break;
    default: break;
    }
}

// ------------------------------------------- configuration phase handlers

void cfg_no_autostart(const SysMsg& m) { cfg()->noAutoStart = m.value; }
void cfg_gsensor_debug(const SysMsg&) { cfg()->gsensorDebug = 1; }
void cfg_acc(const SysMsg& m) { cfg()->accState = m.value; }
void cfg_utc(const SysMsg& m) { cfg()->utcOffsetIndex = m.value; }
void cfg_parking_rec(const SysMsg& m) { cfg()->parkingRec = m.value; }
void cfg_memory_ratio(const SysMsg& m) { set_memory_ratio(m.value); }
void cfg_parking_quality(const SysMsg& m) { set_parking_quality(m.value, false); }
void cfg_display_mode(const SysMsg& m) { store_display_mode(m.value); }
// The cast loses nothing because the table admits only 1 and 2. The row belongs to the
// configuration phase alone, so the command loop cannot change the count while capture and the
// writers use it.
void cfg_camera_count(const SysMsg& m) { MAX_CAMERA_CHANNEL = (uint8_t)m.value; }
void cfg_lane(const SysMsg& m) { store_lane(m); }

// ------------------------------------------------- command loop handlers

void loop_power_on(const SysMsg&) { printf("%s ############### MSG_POWER_ON ###############\n", "AppStart"); }
void loop_power_off(const SysMsg&) { system_shutdown(2); }
void loop_power_off_no_reply(const SysMsg&) { system_shutdown_instantly(2); }

// The order matters: the switching flag goes up first so that key presses and parking motion are
// ignored, recording_stop then waits for the files to close while the encoder still runs, and the
// UI gets its confirmation only when both are down. The flag stays up until loop_switch_cfm lowers
// it.
void loop_rec_stop(const SysMsg&)
{
    printf(RED "\n\n %s(%d) MSG_UI_REC_STOP\n" RESET, "AppStart", 544);
    fflush(stdout);
    set_mode_switching(1);
    recording_stop();
    capture_encoder_stop();
    app_send_message(MBOX_UI, MSG_UI_REC_STOP_CFM);
}

// Starts capture and then recording without stopping either, so it relies on an earlier stop such
// as loop_rec_stop. Value 1 selects the full restart with the forced encoder mode change; every
// other value only reloads the encoder parameters.
void loop_rec_restart(const SysMsg& m)
{
    set_mode_switching(1);
    if (m.value == 1)
        capture_restart_full();
    else
        capture_restart();
    // Capture gets a second to run before recording is asked to start. The sleep blocks the
    // command loop, so messages arriving meanwhile wait in the mailbox.
    sleep_msec(1000);
    recording_start();
}

// Stop and full restart in a single command, with no confirmation to the UI in between. The pauses
// separate the encoder reset from its new start, and the new start from the recording.
void loop_rec_stop_restart(const SysMsg&)
{
    set_mode_switching(1);
    recording_stop();
    capture_encoder_stop();
    sleep_msec(1000);
    capture_restart_full();
    sleep_msec(1000);
    recording_start();
}

void loop_motion_sensitivity(const SysMsg& m) { set_motion_sensitivity(m.value); }

// Serves two codes, and the command tells which stored sensitivity is meant. The setter runs only
// when the value differs from the stored one, so a repeated message does not set the sensor again;
// the last line is logged either way.
void loop_gsensor(const SysMsg& m)
{
    bool park = m.cmd == MSG_UI_PARK_GSENSOR_SENSORTIVITY;
    int stored = park ? GetSenseParkGsensor() : GetSenseGsensor();
    if (m.value != stored) {
        if (park)
            set_gsensor_park_sensitivity(m.value);
        else
            set_gsensor_sensitivity(m.value);
        printf("[%s:%d] MSG_UI_GSENSOR_SENSORTIVITY changed : %d \n", kSource, __LINE__, m.value);
    }
    printf("[%s:%d] >>>>>>>>>>>> %d  received!\n", kSource, __LINE__, m.value);
}

void loop_parking_quality(const SysMsg& m) { set_parking_quality(m.value, true); }
void loop_zoom(const SysMsg& m)
{
    if (m.value == 1)
        hal_display_zoom_preset();
    else
        hal_display_zoom_off();
}
void loop_display_mode(const SysMsg& m)
{
    store_display_mode(m.value);
    hal_display_set_layout(0, cfg()->displayMode);
}
void loop_display_onoff(const SysMsg& m) { hal_display_set_onoff(m.value); }
void loop_live_layer(const SysMsg& m)
{
    // The blend level is set before the layer is switched, so a layer turned on does not show with
    // an older level.
    hal_display_alphablend_set_level(160);
    hal_display_alphablend_set_onoff(m.value);
}
void loop_short_key(const SysMsg&)
{
    // A key press during a mode switch is dropped, not kept for later: recording may be stopped at
    // that moment.
    if (get_mode_switching() != 0) return;
    printf("------------- Short KEY ---------------\n");
    send_manual_event();
}
void loop_park_motion(const SysMsg&)
{
    if (get_mode_switching() == 0) set_fcam_motion();
}
void loop_gps_reopen(const SysMsg&) { request_gps_reopen(); }
void loop_color_key(const SysMsg& m)
{
    // Only value 0 sets the colour key; other values are ignored without a message.
    if (m.value == 0) hal_display_alphablend_set_colorkey(APP_COLOR_KEY_R, APP_COLOR_KEY_G, APP_COLOR_KEY_B);
}

void loop_switch_recmode(const SysMsg& m)
{
    print_red("Recording: MSG_UI_SWITCH_RECMODE ...");
    set_mode_switching(1);
    if (m.value != 0) {
        event_change_mode((int)SYSTEM_MODE_PARKING, 1);
        SET_SYSTEM_ACC(1);
    } else {
        event_change_mode((int)SYSTEM_MODE_NORMAL, 1);
        SET_SYSTEM_ACC(0);
    }
}

// First half of the change to driving: stops everything and tells the UI. The second half,
// loop_drive_start, runs on a message of its own, so the flag set here stays up between the two.
void loop_drive_stop(const SysMsg&)
{
    print_red("Driving : Recording Stopping ...");
    SET_SYSTEM_ACC(1);
    set_mode_switching(1);
    recording_stop();
    capture_encoder_stop();
    app_send_message(MBOX_UI, MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM);
}

// Expects loop_drive_stop to have run: nothing is stopped here. The pause lets capture run before
// the recording is requested.
void loop_drive_start(const SysMsg&)
{
    print_red("Driving : Capture Starting ...");
    parking_onechannel_capture_start(0);
    sleep_msec(1000);
    print_red("Driving : Recording Starting ...");
    recording_start();
}

// The change to parking runs in one go, unlike the two-step change to driving. Recording has to be
// stopped before the encoder, and the encoder before it is set up again for parking; the switching
// flag is left up for loop_switch_cfm.
void loop_park_start(const SysMsg&)
{
    print_red("Parking : Recording Stopping ...");
    SET_SYSTEM_ACC(0);
    set_mode_switching(1);
    recording_stop();
    capture_encoder_stop();
    print_red("Parking : Capture Starting ...");
    parking_onechannel_capture_start(1);
    sleep_msec(1000);
    print_red("Parking : Recording Starting ...");
    recording_start();
}

// Ends a mode switch for both directions: the command only selects the text. Until the flag is
// lowered here, loop_short_key and loop_park_motion ignore their messages.
void loop_switch_cfm(const SysMsg& m)
{
    print_red(m.cmd == MSG_UI_SWITCH_PARK_CFM ? "Parking : MSG_UI_SWITCH_PARK_CFM..." : "Driving : MSG_UI_SWITCH_NOR_CFM...");
    set_mode_switching(0);
}

void loop_player_ready(const SysMsg&) { printf("############### Not Yet : MSG_UI_PLAYER_READY ######\n"); }

void loop_player_start(const SysMsg& m)
{
    // The path comes from outside: keep it inside its 64 bytes.
    char path[SYS_MSG_TEXT_LEN];
    memcpy(path, m.text, sizeof path);
    // A text that fills the whole field has no terminator of its own; it loses its last character
    // here so that the printing and the player get a proper string.
    path[SYS_MSG_TEXT_LEN - 1] = '\0';
    printf("Receive Message :  MSG_UI_PLAYER_START %s \n", path);
    playback_play_file(path);
}

void loop_player_switch(const SysMsg&) { playback_switch_channel(); }
void loop_player_quit(const SysMsg&) { playback_stop(); }
// A toggle: state 1 becomes 2, and every other state becomes 1.
void loop_player_pause(const SysMsg&) { set_play_state(get_play_state() == 1 ? 2 : 1); }
void loop_player_pos(const SysMsg&)
{
    int pos = get_play_position();
    // A negative position is reported to the UI as 0.
    MSGQ_POST(MBOX_UI, MSG_UI_PLAYER_POS, pos < 0 ? 0 : pos);
}
void loop_player_seek(const SysMsg& m) { playback_seek(m.value); }
void loop_player_capture(const SysMsg& m)
{
    // Waits up to 100 times 10 ms for play state 2, the one the pause toggle sets. The snapshot is
    // requested even if that state never comes, so the request goes out roughly 250 to 1250 ms
    // after the message, and the command loop is blocked until then.
    for (int i = 0; i < 100 && get_play_state() != 2; ++i) sleep_msec(10);
    sleep_msec(250);
    EncoderSnapshotRequest(0, m.value);
}
void loop_live_snapshot(const SysMsg&) { EncoderSnapshotRequest(1, 0); }
void loop_lane_enable(const SysMsg& m)
{
    printf("----- MSG_LDWS_SET_ENABLE ---------------\n");
    cfg()->ldwsEnable = m.value;
}
void loop_lane(const SysMsg& m) { store_lane(m); }
void loop_lane_calibration(const SysMsg& m) { cfg()->ldwsCalibration = m.value; }
void loop_utc(const SysMsg& m) { cfg()->utcOffsetIndex = m.value; }
void loop_parking_rec(const SysMsg& m) { cfg()->parkingRec = m.value; }

using Handler = void (*)(const SysMsg&);

// Ties a code's acceptance rule to its handlers. Phases and handlers have to agree: a handler for
// a phase missing from rule.phases is never reached, because app_message_accepted refuses the
// message first.
struct AppCode {
    AppCodeRule rule;
    Handler config;  // null: dropped in the configuration phase
    Handler loop;    // null: ignored by the command loop
};

constexpr unsigned C = APP_PHASE_CONFIG, L = APP_PHASE_LOOP;
// Fills the limits of rows whose checked flag is false, where they are not read. In a checked row
// this pair would let only the value 0 through.
constexpr int32_t kAny = 0;

// Every code of MBOX_SYSTEM with its accepted values and its handlers.
// Ranges: the senders' value ranges; LCD y below 273, x below 481.
const AppCode kCodes[] = {
    {{MSG_POWER_ON, L, false, kAny, kAny, "MSG_POWER_ON"}, nullptr, loop_power_on},
    {{MSG_POWER_OFF_ALL_INSTANTLY, L, false, kAny, kAny, "MSG_POWER_OFF_ALL_INSTANTLY"}, nullptr, loop_power_off},
    {{MSG_POWER_OFF_NO_REPLY, L, false, kAny, kAny, "MSG_POWER_OFF_NO_REPLY"}, nullptr, loop_power_off_no_reply},
    {{MSG_UI_REC_NO_AUTOSTART, C, false, kAny, kAny, "MSG_UI_REC_NO_AUTOSTART"}, cfg_no_autostart, nullptr},
    {{MSG_UI_GSENSOR_DEBUG, C, false, kAny, kAny, "MSG_UI_GSENSOR_DEBUG"}, cfg_gsensor_debug, nullptr},
    {{MSG_UI_CONFIG_DONE, C, false, kAny, kAny, "MSG_UI_CONFIG_DONE"}, nullptr, nullptr},
    {{MSG_UI_SET_ACC, C, true, 0, 1, "MSG_UI_SET_ACC"}, cfg_acc, nullptr},
    {{MSG_UI_SET_UTC_OFFSET, C | L, true, 0, 98, "MSG_UI_SET_UTC_OFFSET"}, cfg_utc, loop_utc},
    {{MSG_UI_REC_STOP, L, false, kAny, kAny, "MSG_UI_REC_STOP"}, nullptr, loop_rec_stop},
    {{MSG_UI_REC_RESTART, L, false, kAny, kAny, "MSG_UI_REC_RESTART"}, nullptr, loop_rec_restart},
    {{MSG_UI_REC_STOP_RESTART, L, false, kAny, kAny, "MSG_UI_REC_STOP_RESTART"}, nullptr, loop_rec_stop_restart},
    {{MSG_UI_SET_MOTION_SENSITIVITY, L, true, 0, 1, "MSG_UI_SET_MOTION_SENSITIVITY"}, nullptr, loop_motion_sensitivity},
    {{MSG_UI_GSENSOR_SENSORTIVITY, L, true, 0, 5, "MSG_UI_GSENSOR_SENSORTIVITY"}, nullptr, loop_gsensor},
    {{MSG_UI_PARK_GSENSOR_SENSORTIVITY, L, true, 0, 4, "MSG_UI_PARK_GSENSOR_SENSORTIVITY"}, nullptr, loop_gsensor},
    {{MSG_UI_SET_PARKING_REC, C | L, false, kAny, kAny, "MSG_UI_SET_PARKING_REC"}, cfg_parking_rec, loop_parking_rec},
    {{MSG_UI_SET_MEMORYRATIO, C, true, 0, 3, "MSG_UI_SET_MEMORYRATIO"}, cfg_memory_ratio, nullptr},
    {{MSG_UI_SET_PARKING_QUALITY, C | L, true, 0, 2, "MSG_UI_SET_PARKING_QUALITY"}, cfg_parking_quality,
     loop_parking_quality},
    {{MSG_UI_SET_ZOOM, L, false, kAny, kAny, "MSG_UI_SET_ZOOM"}, nullptr, loop_zoom},
    // Values outside 0..3 keep the stored layout, which the loop re-applies.
    {{MSG_UI_SET_DISPLAY_MODE, C | L, false, kAny, kAny, "MSG_UI_SET_DISPLAY_MODE"}, cfg_display_mode,
     loop_display_mode},
    {{MSG_UI_SET_DISPLAY_ONOFF, L, false, kAny, kAny, "MSG_UI_SET_DISPLAY_ONOFF"}, nullptr, loop_display_onoff},
    {{MSG_UI_SET_LIVE_LAYER, L, true, 0, 1, "MSG_UI_SET_LIVE_LAYER"}, nullptr, loop_live_layer},
    {{MSG_UI_SHORT_KEY, L, false, kAny, kAny, "MSG_UI_SHORT_KEY"}, nullptr, loop_short_key},
    {{MSG_UI_PARK_MOTION, L, false, kAny, kAny, "MSG_UI_PARK_MOTION"}, nullptr, loop_park_motion},
    {{MSG_UI_SET_CAMERA_COUNT, C, true, 1, 2, "MSG_UI_SET_CAMERA_COUNT"}, cfg_camera_count, nullptr},
    {{MSG_UI_GPS_REOPEN, L, false, kAny, kAny, "MSG_UI_GPS_REOPEN"}, nullptr, loop_gps_reopen},
    {{MSG_UI_SET_COLOR_KEY, L, false, kAny, kAny, "MSG_UI_SET_COLOR_KEY"}, nullptr, loop_color_key},
    {{MSG_UI_SWITCH_RECMODE, L, false, kAny, kAny, "MSG_UI_SWITCH_RECMODE"}, nullptr, loop_switch_recmode},
    {{MSG_UI_SWITCH_RECMODE_RRESTART_PRE, L, false, kAny, kAny, "MSG_UI_SWITCH_RECMODE_RRESTART_PRE"}, nullptr,
     loop_drive_stop},
    {{MSG_UI_DRIVE_CAPTURE_START, L, false, kAny, kAny, "MSG_UI_DRIVE_CAPTURE_START"}, nullptr, loop_drive_start},
    {{MSG_UI_PARK_CAPTURE_START, L, false, kAny, kAny, "MSG_UI_PARK_CAPTURE_START"}, nullptr, loop_park_start},
    {{MSG_UI_SWITCH_PARK_CFM, L, false, kAny, kAny, "MSG_UI_SWITCH_PARK_CFM"}, nullptr, loop_switch_cfm},
    {{MSG_UI_SWITCH_NOR_CFM, L, false, kAny, kAny, "MSG_UI_SWITCH_NOR_CFM"}, nullptr, loop_switch_cfm},
    {{MSG_UI_PLAYER_READY, L, false, kAny, kAny, "MSG_UI_PLAYER_READY"}, nullptr, loop_player_ready},
    {{MSG_UI_PLAYER_START, L, false, kAny, kAny, "MSG_UI_PLAYER_START"}, nullptr, loop_player_start},
    {{MSG_UI_PLAYER_SWITCH, L, false, kAny, kAny, "MSG_UI_PLAYER_SWITCH"}, nullptr, loop_player_switch},
    {{MSG_UI_PLAYER_QUIT, L, false, kAny, kAny, "MSG_UI_PLAYER_QUIT"}, nullptr, loop_player_quit},
    {{MSG_UI_PLAYER_PAUSE, L, false, kAny, kAny, "MSG_UI_PLAYER_PAUSE"}, nullptr, loop_player_pause},
    {{MSG_UI_PLAYER_POS, L, false, kAny, kAny, "MSG_UI_PLAYER_POS"}, nullptr, loop_player_pos},
    {{MSG_UI_PLAYER_SEEK, L, true, 0, 100, "MSG_UI_PLAYER_SEEK"}, nullptr, loop_player_seek},
    {{MSG_UI_PLAYER_CAPTURE, L, true, 0, 1, "MSG_UI_PLAYER_CAPTURE"}, nullptr, loop_player_capture},
    {{MSG_UI_LIVE_SNAPSHOT, L, false, kAny, kAny, "MSG_UI_LIVE_SNAPSHOT"}, nullptr, loop_live_snapshot},
    {{MSG_LDWS_SET_ENABLE, C | L, true, 0, 3, "MSG_LDWS_SET_ENABLE"}, cfg_lane, loop_lane_enable},
    {{MSG_LDWS_SET_TOP_LINE, C | L, true, 0, 272, "MSG_LDWS_SET_TOP_LINE"}, cfg_lane, loop_lane},
    {{MSG_LDWS_SET_BOTTOM_LINE, C | L, true, 0, 272, "MSG_LDWS_SET_BOTTOM_LINE"}, cfg_lane, loop_lane},
    {{MSG_LDWS_SET_LEFT_TIRE, C | L, true, 0, 480, "MSG_LDWS_SET_LEFT_TIRE"}, cfg_lane, loop_lane},
    {{MSG_LDWS_SET_RIGHT_TIRE, C | L, true, 0, 480, "MSG_LDWS_SET_RIGHT_TIRE"}, cfg_lane, loop_lane},
    {{MSG_LDWS_SET_DONE, C | L, false, kAny, kAny, "MSG_LDWS_SET_DONE"}, cfg_lane, loop_lane},
    {{MSG_LDWS_SET_CALIBRATION, L, true, 0, 1, "MSG_LDWS_SET_CALIBRATION"}, nullptr, loop_lane_calibration},
    {{MSG_LDWS_SET_LEFT_OFFSET, C | L, true, 0, 10, "MSG_LDWS_SET_LEFT_OFFSET"}, cfg_lane, loop_lane},
    {{MSG_LDWS_SET_RIGHT_OFFSET, C | L, true, 0, 10, "MSG_LDWS_SET_RIGHT_OFFSET"}, cfg_lane, loop_lane},
};

// Linear search in which the first match wins, so a second row with the same code would never be
// used. The result points into the constant table and stays valid for the whole run.
const AppCode* find_code(int code)
{
    for (const AppCode& c : kCodes)
        if (c.rule.code == code) return &c;
    return nullptr;
}

// Blocking receive on MBOX_SYSTEM; interrupted or failed receives retry.
// A record longer than the payload would stay at the head of the mailbox
// and fail every receive: it is taken off and dropped.
void receive_system(SysMsg* m)
{
    for (;;) {
        // Cleared for every attempt, so a record shorter than SysMsg leaves zeros in the remaining
        // fields instead of bytes from an earlier message.
        memset(m, 0, sizeof *m);
        if (msgq_recv(m, MBOX_SYSTEM, 0) > 0) return;
        if (errno == E2BIG) {
            SysMsg cut;
            // MSG_NOERROR cuts the record to the payload size, which removes it from the queue
            // instead of failing again with E2BIG. IPC_NOWAIT keeps this from blocking should the
            // record be gone already.
            if (msgrcv(g_msgq_id, &cut, SYS_MSG_PAYLOAD, MBOX_SYSTEM, MSG_NOERROR | IPC_NOWAIT) > 0)
                printf("[%s:%d] MBOX_SYSTEM: record longer than %d bytes (code %d) dropped\n", kSource, __LINE__,
                       SYS_MSG_PAYLOAD, (int)cut.cmd);
            fflush(stdout);
            continue;
        }
        if (errno != EINTR) sleep_msec(10);  // a lost queue must not spin
    }
}

}  // namespace

// Gives read access to a code's rule without exposing its handlers; null for a code that is not in
// the table.
const AppCodeRule* app_code_rule(int code)
{
    const AppCode* c = find_code(code);
    return c ? &c->rule : nullptr;
}

// Checks code, phase and value in that order. A null message, an unknown code or the wrong phase
// is refused silently; only a value out of range is logged. Both limits are inclusive:
// MSG_UI_SET_UTC_OFFSET takes 98 and refuses 99.
int app_message_accepted(const SysMsg* msg, unsigned phase)
{
    const AppCode* c = msg ? find_code(msg->cmd) : nullptr;
    if (!c || !(c->rule.phases & phase)) return 0;
    if (c->rule.checked && (msg->value < c->rule.min || msg->value > c->rule.max)) {
        printf("[%s:%d] %s (%d): value %d outside %d..%d, ignored\n", kSource, __LINE__, c->rule.name, c->rule.code,
               (int)msg->value, (int)c->rule.min, (int)c->rule.max);
        fflush(stdout);
        return 0;
    }
    return 1;
}

// The return value tells the caller whether the configuration phase is over, not whether the
// message was applied: it is 1 for MSG_UI_CONFIG_DONE alone, and 0 for applied and refused
// messages alike.
int app_apply_config_message(const SysMsg* msg)
{
    if (!msg) return 0;
    if (msg->cmd == MSG_UI_CONFIG_DONE) return 1;
    if (!app_message_accepted(msg, APP_PHASE_CONFIG)) return 0;
    // Cannot be null here, since an accepted message has a row in the table.
    const AppCode* c = find_code(msg->cmd);
    if (c->config) c->config(*msg);
    return 0;
}

// Runs one command to its end on the calling thread, so a handler that sleeps or waits holds up
// all later messages. Refused messages have no effect, and the flush brings out what the handler
// printed.
void app_handle_command(const SysMsg* msg)
{
    if (!msg || !app_message_accepted(msg, APP_PHASE_LOOP)) return;
    const AppCode* c = find_code(msg->cmd);
    if (c->loop) c->loop(*msg);
    fflush(stdout);
}

// Sets the defaults, announces that the recorder is waiting, then applies messages until the
// configuration is declared done. There is no time limit: without MSG_UI_CONFIG_DONE it does not
// return.
void SystemWaitingCfgComplete(void)
{
    printf(GREEN "\n\nRunning %s(%d) ...\n\n" RESET, "SystemWaitingCfgComplete", 504);
    fflush(stdout);
    SystemConfig* c = cfg();
    // Clears the 20 bytes at offsets 91 to 110, both included. The offsets depend on the layout of
    // SystemConfig, so moving its fields changes what is wiped. It has to come before the
    // assignments below, which would be lost otherwise.
    memset((uint8_t*)c + 91, 0, 110 - 91 + 1);
    // Starts with ACC on, the state for which capture_restart_full takes the driving settings.
    c->accState = 1;
    c->noAutoStart = 0;
    c->gsensorDebug = 0;
    c->parkingRec = 0;
    c->ldwsEnable = 0;
    c->ldwsDone = 0;
    c->ldwsCalibration = 0;
    c->TopHLineYPoint = 0;
    // The defaults lie within the ranges the table accepts: 272 is the lowest line allowed, 30 and
    // 450 are each 30 away from the ends of 0 to 480, and the offsets of 5 are the middle of 0 to
    // 10.
    c->BottomHLineYPoint = 272;
    c->lTireXPoint = 30;
    c->rTireXPoint = 450;
    c->ldwsWarningSide = 0;
    c->ldwsIndicator = 0;
    c->lTireXOffset = 5;
    c->rTireXOffset = 5;
    c->ldwsDepartureState = 0;

    // Sent only after the defaults are in place, so that settings the UI sends in answer replace
    // them and not the other way round.
    app_send_message(MBOX_UI, MSG_UI_RECORDER_WAITING);
    SysMsg m;
    do {
        receive_system(&m);
    } while (!app_apply_config_message(&m));
}

// Never returns. It needs the configuration to be complete, because noAutoStart decides whether
// the record manager is told to start at once; otherwise recording waits for a command that calls
// recording_start.
void AppStart(void)
{
    if (cfg()->noAutoStart == 0) app_send_message(MBOX_RECORD, MSG_RECORD_READY);
    SysMsg m;
    for (;;) {
        receive_system(&m);
        app_handle_command(&m);
    }
}

// ------------------------------------------------ recording and capture

static bool parking_mode() { return ((uint32_t)get_system_mode() & SYSTEM_MODE_PARKING) != 0; }

// Asks the record manager to end the event and normal recordings and waits until it has done so or
// the time limit passes. The result is 0 in both cases, so callers cannot tell a timeout from a
// finished close.
int recording_stop(void)
{
    if (parking_mode()) {
        printf("------------- (%s) : SYSTEM_MODE_PARKING ---------------\n", "recording_stop");
        // Motion detection goes off before the recordings are ended, so that it does not raise a
        // new parking event during the stop; recording_start turns it on again.
        set_parking_motiondetect(0);
    } else {
        printf("------------- (%s) : SYSTEM_MODE_NORMAL ---------------\n", "recording_stop");
    }
    // Has to be read before the close is posted. Read afterwards, it could already include a quick
    // close, and the loop below would then wait for another one until the limit.
    const uint32_t closes = record_close_count();
    MSGQ_POST(MBOX_RECORD, MSG_RECORD_EVENT_STOP, 1);
    MSGQ_POST(MBOX_RECORD, MSG_RECORD_CLOSE, 0);
    // Waits for the end of this close, not only for the recording bits: the
    // close clears the whole status last, and the mode set next must come
    // after it. Bounded: a record manager that never closes must not stop
    // the loop.
    uint32_t start = tick_get_ms();
    // Goes on while the close count is unchanged or a recording is still active, so both must
    // settle. Without a record manager there is nobody to answer, and the wait ends at once.
    while (record_manager_exists() && (record_close_count() == closes || get_record_active())) {
        if (tick_elapsed_ms(start, tick_get_ms()) >= APP_RECORD_STOP_LIMIT_MS) {
            printf("[%s:%d] recording_stop: record manager still busy (%#x) after %u ms, going on\n", kSource,
                   __LINE__, (unsigned)get_record_status(), (unsigned)APP_RECORD_STOP_LIMIT_MS);
            break;
        }
        usleep(100);
    }
    fflush(stdout);
    return 0;
}

// The mode is reset first because the parking_mode test below reads it. Motion detection is turned
// on for parking only, and the result is that of reset_event_manager.
int recording_start(void)
{
    reset_system_mode();
    app_send_message(MBOX_RECORD, MSG_RECORD_READY);
    if (parking_mode()) {
        printf("------------- (%s) : SYSTEM_MODE_PARKING ---------------\n", "recording_start");
        set_parking_motiondetect(1);
    } else {
        printf("------------- (%s) : SYSTEM_MODE_NORMAL ---------------\n", "recording_start");
    }
    fflush(stdout);
    return reset_event_manager();
}

// Capture stops before the encoder, so no new pictures arrive at an encoder that is going down.
// Callers run recording_stop first, while frames can still reach the files. The display is left
// off; capture_restart_full and capture_restart turn it on again.
void capture_encoder_stop(void)
{
    hal_display_set_onoff(0);
    hal_capture_stop_all();
    hal_encoder_stop();
    hal_encoder_reset();
}

// The reverse order of capture_encoder_stop: the encoder runs before capture delivers anything,
// with 50 ms for each step to settle. All four capture devices are started whatever the camera
// count; the count only goes into hal_capture_init.
static void start_encoder_and_capture(void)
{
    hal_encoder_start();
    sleep_msec(50);
    hal_capture_init(MAX_CAMERA_CHANNEL, EncoderVideoGetParamTable());
    sleep_msec(50);
    for (int dev = 0; dev < 4; ++dev) hal_capture_start(dev);
}

// Restarts with two encoder mode changes: one with substitute resolutions, one with the real ones.
// The ACC state selects whether the driving or the parking settings are used.
void capture_restart_full(void)
{
    system_set_channel_fps(0, 0);
    printf("MAX_CAMERA_CHANNEL = %d\n", MAX_CAMERA_CHANNEL);
    SystemConfig* c = cfg();
    bool acc = c->accState == 1;
    // Forces the encoder to re-program even when the real values are the same.
    if (acc) {
        // The real resolutions are kept aside while the substitutes are in the shared
        // configuration. They must be back before the second mode change, or the encoder would be
        // set up with the substitutes and the user's setting would be lost.
        uint8_t r0 = c->camera[0].Record.nResol, r1 = c->camera[1].Record.nResol;
        c->camera[0].Record.nResol = 2;
        c->camera[1].Record.nResol = 2;
        EncoderVideoChangeMode(1);
        c->camera[0].Record.nResol = r0;
        c->camera[1].Record.nResol = r1;
    } else {
        uint8_t r0 = c->camera[0].ParkRecord.nResol, r1 = c->camera[1].ParkRecord.nResol;
        c->camera[0].ParkRecord.nResol = 3;
        c->camera[1].ParkRecord.nResol = 3;
        EncoderVideoChangeMode(0);
        c->camera[0].ParkRecord.nResol = r0;
        c->camera[1].ParkRecord.nResol = r1;
    }
    sleep_msec(250);
    // The same mode again, now with the real resolutions restored; this is the setup that capture
    // then runs with.
    EncoderVideoChangeMode(acc ? 1 : 0);
    sleep_msec(250);
    start_encoder_and_capture();
    hal_display_set_source(0);
    hal_display_set_output(0);
    hal_display_set_onoff(1);
}

// The lighter restart: it reloads the encoder parameters and skips the forced mode changes, but
// starts the encoder, capture and display in the same way as capture_restart_full.
void capture_restart(void)
{
    system_set_channel_fps(0, 0);
    EncoderVideoLoadParameter();
    sleep_msec(250);
    start_encoder_and_capture();
    hal_display_set_source(0);
    hal_display_set_output(0);
    hal_display_set_onoff(1);
}

// Only the value 1 means parking; anything else sets up driving. EncoderVideoChangeMode takes the
// opposite sense, 0 for parking and 1 for driving. The encoder and capture must be stopped
// beforehand, and recording is left to the caller.
void parking_onechannel_capture_start(int parking)
{
    if (parking == 1) {
        system_set_channel_fps(0, 1);
        EncoderVideoChangeMode(0);
    } else {
        system_set_channel_fps(0, 0);
        EncoderVideoChangeMode(1);
    }
    sleep_msec(1000);
    printf(RED "\n\n %s(%d) MAX_CAMERA_CHANNEL = %d\n" RESET, "parking_onechannel_capture_start", 720,
           MAX_CAMERA_CHANNEL);
    start_encoder_and_capture();
    hal_display_set_source(0);
    hal_display_set_output(0);
}

// Only stores the state and logs it; nothing restarts here. Pass exactly 1 for on: the log shows
// HI for any non-zero value, while capture_restart_full compares with 1.
void SET_SYSTEM_ACC(int on)
{
    cfg()->accState = on;
    printf(RED "%s :ACC = %s\n" RESET, "SET_SYSTEM_ACC", on ? "HI" : "LO");
    fflush(stdout);
}
