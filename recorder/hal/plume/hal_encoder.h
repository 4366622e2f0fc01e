// Device layer over the platform's encoder (/dev/vpu_enc) and its clock
// and resource manager (/dev/vpu_mgr).
#pragma once

#include "vpu_codec.h"

#include <cstdint>

// One stream of the application parameter table (64 bytes, the layout
// the capture layer reads: width at 32, height at 34).
struct EncoderStreamParam {
    int32_t fps;
    int32_t resol;
    int32_t reserved8;
    int32_t pal;         // 12
    int32_t substream;   // 16
    int32_t bitrate;     // 20
    int32_t reserved24[2];
    uint16_t width;      // 32
    uint16_t height;     // 34
    int32_t init_quant;  // 36
    int32_t min_quant;   // 40
    int32_t max_quant;   // 44
    int32_t reserved48[4];
};
static_assert(sizeof(EncoderStreamParam) == 64, "stream record is 64 bytes");

extern "C" {

int hal_encoder_open();
// Frees the parameter block at the end of the process (the encoder stopped).
void hal_encoder_release();
int hal_encoder_configure(int count, const EncoderStreamParam* params);
int set_encoder_parameter();
int get_default_encoder_parameter(VpuEncEntry* entry, int stream, int enable, const EncoderStreamParam* p);
int hal_encoder_start();
int hal_encoder_stop();
int hal_encoder_reset();
int hal_encoder_wait_stream();
int hal_encoder_md_set_param(void* param);
int hal_encoder_md_start();
int hal_encoder_md_stop();
int hal_encoder_change_param(VpuEncChange* record);
int hal_encoder_set_debug(int on);
int hal_encoder_push_audio(void* buffer);
int hal_encoder_set_video_mode(int mode);
int hal_encoder_set_audio_frame_size(int bytes);
int hal_encoder_set_clock(int low);
int hal_encoder_get_fd();
const VpuEncParam* hal_encoder_get_param();

}  // extern "C"
