// GPS receiver: reads NMEA sentences from the receiver's serial port and
// publishes speed, fix and position (configuration record, capture side,
// the board's report node); sets the clock once from the first fix.
#pragma once

#include <cstdint>

#include "event/event_nmea.h"
#include "gps_capture.h"

#define GPS_PORT "/dev/ttyTCC1"
#define GPS_REPORT_NODE "/sys/devices/platform/report/gps"

extern "C" {

int create_gps_check_thread();
int stop_gps_check_thread();
int request_gps_reopen();
int gps_open(const char* path);
// Opens a serial port raw 8N1 at baud (no controlling terminal, non-blocking),
// flushed and drained: the descriptor, or -1 (a speed with no termios
// constant, a path that is no terminal, a failed setting).
int gps_serial_open(const char* path, int baud);
int gps_close();
int gps_read_sentence();
int gps_set_system_time();
// Seconds east of UTC for a time-zone index; 0 for an index outside 0..98.
int gps_zone_offset(int index);
// The receiver's records, for the event manager's frame headers and tests.
const gps_fix_data* gps_get_fix();
const gps_capture_data* gps_get_capture();
// A copy of the last capture record, safe from any thread.
void gps_get_snapshot(gps_capture_data* out);
// Test hooks: one turn of the thread loop (wait up to timeout_ms for
// input), and the reset of the once-per-run clock setting.
void gps_thread_turn(int timeout_ms);
void gps_reset_for_test();

}  // extern "C"
