// Record manager: the recording status and system mode, the recording
// commands on MBOX_RECORD, and the three pop threads that feed the normal
// and event AVI writers and the streaming ring from the encoded-frame queue.
#pragma once

#include <cstdint>

#include "fsh.h"
#include "record/record_rules.h"

extern "C" {

// Builds the record manager and starts its threads; 1 on success.
int init_recoding();
// Stops and joins the threads and frees the manager.
int deinit_recoding();

int get_record_status();   // recording bits without the mode
int get_system_mode();     // SYSTEM_MODE_NORMAL / SYSTEM_MODE_PARKING
int get_record_active();   // 1 when the status is nonzero
int record_manager_exists();
int get_record_rec_mode();
int get_voice_record();
int is_normal_recording();
int is_event_recording();
int is_event_flushing();

// Waits up to ms while the system mode is still mode (woken by every status
// change); returns the mode it ends with.
int record_wait_mode_change(int mode, int ms);

int get_mode_switching();
// Number of MSG_RECORD_CLOSE commands handled to their end (files and
// readers closed, status 0); the command loop's stop waits for it to move.
uint32_t record_close_count();
int set_mode_switching(int on);
int reset_system_mode();
int reset_record_status();

int send_record_ready();
int send_record_event_start();
int send_record_event_stop(int now);
int send_record_change_mode(int mode);
int send_record_close();

int send_voice_record(int on);
int toggle_voice_record();

void print_fsh(const FSH* fsh, const char* label);
void print_fsh_gps(const FSH* fsh, const char* label);
void print_fsh_gsensor(const FSH* fsh, const char* label);
void print_sps_pps(const FSH* fsh, const uint8_t* payload, const char* label);
void check_frame_gap(const FSH* fsh);

// Pops of the three reader threads (one turn each; exposed for tests).
int recording_normal_pop();
int recording_normal_pop_parking();
int recording_event_pop();
int recording_net_pop();

// Milliseconds beyond the post-event time that a flush may take before
// the manager ends the event file itself.
int record_flush_margin_ms();

}  // extern "C"
