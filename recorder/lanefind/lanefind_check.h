// The lane-warning thread: waits for the multiplexer and the lane
// settings, runs one detection pass on every lane picture the multiplexer
// hands over, publishes LaneStateShm and keeps the speed gate.
#pragma once

extern "C" {

// Starts t_lanefind_check: 0, or -1 when the thread cannot be created.
int create_lanefind_check_thread();
// Stops and joins the thread (orderly shutdown and tests).
int lanefind_check_stop();
// Passes run so far (tests and the benchmark).
unsigned lanefind_check_passes();

}  // extern "C"
