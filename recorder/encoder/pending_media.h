// Functions of other recorder modules that the media pipeline calls and
// that are not built yet. Each has a weak stand-in in pending_media.cpp;
// the owner's definition replaces it when the modules meet.
#pragma once

#include <cstdint>

struct SystemConfig;

extern "C" {

// Configuration accessors.
SystemConfig* GetSystemConfig();
int GetRecordFPS(int ch);
int GetParkRecordFPS(int ch);
int GetRecManPreEventRec();
int GetMicVolume();
int GetRecordAudio(int ch);
int GetSpeakerVolume();
int GetSpeakerEnable();

// Device information.
int GetNetworkEnable();
// The number of cameras the device information enables.
int GetMaxCameraChannel();

// Encoder manager.
struct EncoderResolution {
    uint16_t width;
    uint16_t height;
};
int EncoderGetResolution(EncoderResolution* size, int index, int pal);
int EncoderGetQuantDefaults(int index, int* init_quant, int* min_quant, int* max_quant);
int EncoderIsRunning();
int EncoderVideoIsStreaming();

// Record manager.
uint32_t get_system_mode();

}  // extern "C"

#ifndef MAX_CAMERA_CHANNEL
#define MAX_CAMERA_CHANNEL GetMaxCameraChannel()
#endif
