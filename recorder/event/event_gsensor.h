// G-sensor event source: samples the acceleration sensor every 50 ms, hands
// the readings to the capture side and raises G-sensor events on shocks.
#pragma once

#include <cstdint>

#include "event/event_manager.h"

#define GSENSOR_DIR "/sys/devices/virtual/input/input0"

constexpr int GSENSOR_WINDOW = 10;

extern "C" {

event_info* create_gsensor_check_thread();
int stop_gsensor_check_thread();
int gsensor_device_init();
int gsensor_set_mode(int mode);
int set_gsensor_sensitivity(int level);
int set_gsensor_park_sensitivity(int level);
int gsensor_event_retrigger(int time);
int gsensor_store_values(float x, float y, float z);
int gsensor_get_values(float* x, float* y, float* z);
int gsensor_reset_trigger();
// Thresholds in raw counts; 0xffff (off) for level 0 and levels outside the tables.
int gsensor_driving_threshold(int level);
int gsensor_parking_threshold(int level);

// The samplers (one sample each; the result is the next warm-up counter),
// the trigger state and the amplitudes, for tests.
int gsensor_sample_normal(uint8_t slot, uint8_t n);
int gsensor_sample_parking(uint8_t slot, uint8_t n);
int gsensor_triggered();
// One turn of gsensor_thread (without its 50 ms sleep).
void gsensor_turn();
void gsensor_amplitudes(int* x, int* y, int* z);
void gsensor_reset_for_test();

}  // extern "C"
