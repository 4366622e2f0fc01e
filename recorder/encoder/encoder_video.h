// Video encoder control: parameter tables from the configuration, the
// encoder and capture start-up, driving/parking rate changes, stop.
#pragma once

#include "hal/plume/hal_encoder.h"

#include <cstdint>

constexpr int ENC_RESOLUTIONS = 7;
constexpr int ENC_QUALITIES = 3;
extern const int32_t g_bitrate_driving[ENC_RESOLUTIONS * ENC_QUALITIES];
extern const int32_t g_bitrate_parking[ENC_RESOLUTIONS * ENC_QUALITIES];

extern "C" {

int EncoderVideoInit();
int EncoderVideoChangeMode(int normal);
int EncoderVideoStop(int ch);
int EncoderVideoClose();
void EncoderVideoSetRearStatus(int rear, int status);
int EncoderVideoStart(int ch);
int EncoderVideoSetClock(int mode);
int EncoderVideoSetQuant(int q);
void EncoderVideoLoadParameter();
// The application parameter table (four stream records, entry order).
const EncoderStreamParam* EncoderVideoGetParamTable();
const VpuEncChange* EncoderVideoGetLastChange();
int EncoderVideoGetRearStatus();

}  // extern "C"
