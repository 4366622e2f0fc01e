// Encoder manager: start-up and power-off of the encoders, the resolution
// and quantiser tables shared by every module, and the encoder status flags.
#pragma once

#include <cstdint>

struct EncoderResolution {
    uint16_t width;
    uint16_t height;
};

constexpr int ENCODER_RESOLUTION_COUNT = 7;
constexpr int ENCODER_PRE_EVENT_SEC = 5;

extern "C" {

// Starts the video encoder and the encoded-frame queue; ends the process
// (status 0) when the queue cannot be set up. Returns 1.
int EncoderInit(void);
// Stops every channel's encoder, closes capture and the encoder; returns 1.
int EncoderStopAll(void);
// Size of resolution index (a camera block's Record.nResol); 1, or 0 for an
// index outside the table (the record is left unchanged).
int EncoderGetResolution(EncoderResolution* size, int index, int pal);
int EncoderGetQuantDefaults(int index, int* init_quant, int* min_quant, int* max_quant);
int EncoderIsRunning(void);
void EncoderVideoSetFrontStatus(int value);
int EncoderVideoGetFrontStatus(void);
int EncoderVideoIsStreaming(void);

}  // extern "C"
