// The encoded-frame queue: readers of the encoder's output ring, the
// streaming ring for the external streaming server, and the audio path
// into the encoder.
#pragma once

#include "data_queue_ring.h"
#include "fsh.h"

#include <cstdint>
#include <sys/time.h>

constexpr int DQ_MAX_CLIENTS = 10;
constexpr int DQ_MAX_TRIES = 101;

extern "C" {

int data_queue_init(int network, int enc_fd, int pre_sec);
int data_queue_deinit();
void* data_queue_shm_create(int key, int size);

int data_queue_open_client(uint32_t channel_mask);
int data_queue_close_client(int id);
// Returns the entry's size (FSH plus payload) with *fsh pointing at it in
// the ring, or 0 when nothing was taken.
int data_queue_pop(int id, FSH** fsh);
int data_queue_pop_reset(int id);
int data_queue_get_pop_id(int id);
int data_queue_get_lag_percent();
int data_queue_set_pop_id(int id, int pos);
int data_queue_set_channel_mask(int id, uint32_t mask);
int data_queue_request_key_frame(int id, int all);
int data_queue_wait_frame();
QUnit* data_queue_get_unit(int index);
uint8_t* data_queue_get_data(int offset);
int data_queue_get_write_offset();
int data_queue_check_fps(FSH* fsh, uint32_t mode, int pos);
int __after_changemode_get_elapse_time();

int data_queue_audio_push(const void* pcm, int len);

int data_queue_push_rtsp(const void* data, int len, int ch, int codectype, int vop, int res, int fps,
                         const struct timeval* tv);
int data_queue_push_hls(const void* data, int len, int ch, int codectype, int vop, int res, int fps,
                        const struct timeval* tv);
// The streaming ring's base (null when it was not created).
uint8_t* data_queue_rtsp_base();

void data_queue_build_fsh(FSH* fsh, int ch, int len, int res, int fps, int codectype, int vop,
                          const struct timeval* tv);
void data_queue_build_audio_fsh(FSH* fsh, int len);

// The recorder's own pushes into the encoder ring (the driver fills it
// on the board; kept for completeness).
int data_queue_push_frame(const void* data, int len, int ch, int codectype, int vop, int res, int fps,
                          const struct timeval* tv, int wake);
int data_queue_push_audio_frame(const void* pcm, int len);
int data_queue_push_marker(int ch);
int data_queue_advance(int offset, int size);
int data_queue_advance_rtsp(int offset, int size);

void data_queue_print_info();
void data_queue_print_unit(const QUnit* unit);

// Milliseconds since the last change between driving and parking mode,
// as ThreadProcCheckElapseTime keeps it; settable for tests (a set value
// is held, not advanced, until the next data_queue_init).
void data_queue_set_elapse_ms(int ms);

}  // extern "C"
