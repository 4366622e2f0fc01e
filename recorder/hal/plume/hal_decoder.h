// Device layer over the platform's H.264 decoder (/dev/vpu_dec, clock on
// /dev/vpu_mgr). Playback opens and starts it, pushes one access unit at a
// time into its mapped stream buffer, flushes and stops it; the decoder
// hands its pictures to the multiplexer, so nothing comes back here.
#pragma once

#include "vpu_codec.h"

extern "C" {

int hal_decoder_open();
int _set_decoder_parameter(int channel, void** map, int* size);
int tkl_playback_start(int fd, int channel, const VpuDecStart* start);
int hal_decoder_push_stream(const void* data, int length);
int hal_decoder_flush();
int hal_decoder_stop();
int hal_decoder_set_debug(int on);
int hal_decoder_destroy();
int hal_decoder_is_open();

}  // extern "C"
