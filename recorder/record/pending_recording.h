// Functions of modules that are being built beside recording (encoded-frame
// queue, AVI container, file manager, configuration accessors, encoder
// control, event sources). Each has a weak stand-in in
// pending_recording.cpp; the owner's definition replaces it at link time.
// Delete a declaration here as soon as the owner's header is on main.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/time.h>

#include "fsh.h"
#include "system_config.h"

// The owners' headers are taken as soon as they are in the tree.
#if __has_include("encoder/data_queue.h")
#include "encoder/data_queue.h"
#else
extern "C" {
// ---- encoded-frame queue (encoder/) ----
int data_queue_open_client(uint32_t channel_mask);
int data_queue_close_client(int id);
int data_queue_pop(int id, FSH** fsh);
int data_queue_pop_reset(int id);
int data_queue_get_pop_id(int id);
int data_queue_push_rtsp(const void* data, int len, int ch, int codectype, int vop, int res, int fps,
                         const struct timeval* tv);
int data_queue_push_hls(const void* data, int len, int ch, int codectype, int vop, int res, int fps,
                        const struct timeval* tv);

}  // extern "C"
#endif

#if __has_include("record/aviio.h")
#include "record/aviio.h"
#else
extern "C" {
// ---- AVI container (record/avi*) ----
struct avi_handle {
    FILE* file;
    int32_t mode;
    int32_t strnum;
    int32_t start_sec, start_msec;
    int32_t end_sec, end_msec;
    int32_t width, height;
    double fps;
    char compressor[8];
    int32_t video_strn;
    int32_t video_start;
    int32_t video_frames;
    char video_tag[4];
    int32_t video_pos;
    int32_t ch2_width, ch2_height;
    double ch2_fps;
    char ch2_compressor[8];
    int32_t ch2_video_strn;
    int32_t ch2_video_start, ch2_video_frames;
    char ch2_video_tag[4];
    int32_t ch2_video_pos;
    int32_t a_fmt, a_chans, a_rate, a_bits;
    int32_t audio_strn;
    int32_t audio_bytes;
    int32_t audio_chunks;
    char audio_tag[4];
    int32_t audio_posc, audio_posb;
    int32_t user_strn;
    int32_t user_type;
    int32_t user_frames;
    char user_tag[4];
    int32_t user_pos;
    int32_t write_pos;
    int32_t index_count, index_capacity;
    void* index;
    void* frame_table;
    void* audio_table;
    int32_t last_chunk_pos, last_chunk_len;
    int32_t index_required;
    int32_t movi_offset;
};
extern int avi_last_error;
avi_handle* AVI_create_file(const char* path);
int AVI_set_video_stream(avi_handle* h, int width, int height, double fps, const char* compressor);
int AVI_set_video_stream2(avi_handle* h, int width, int height, double fps, const char* compressor);
int AVI_set_audio_stream(avi_handle* h, int channels, int rate, int bits, int format);
int AVI_set_user_stream(avi_handle* h, int type);
int AVI_put_video(avi_handle* h, const void* data, int length, int key);
int AVI_put_video2(avi_handle* h, const void* data, int length, int key);
int AVI_put_audio(avi_handle* h, const void* data, int length);
int AVI_put_user(avi_handle* h, const void* fsh, int length);
int AVI_put_user2(avi_handle* h, const void* fsh, int length);
int AVI_rewrite_header(avi_handle* h);
int AVI_release_file(avi_handle* h);
int64_t AVI_space_left(avi_handle* h);

}  // extern "C"
#endif

#if __has_include("disk/disk_zelt.h")
#include "disk/disk_zelt.h"
#else
extern "C" {
// ---- card and file manager (disk/) ----
enum { DISK_NAME_NORMAL = 0, DISK_NAME_EVENT = 1, DISK_NAME_MOTION = 2, DISK_NAME_IMAGE = 3 };
// The next name without the file-created code; the writer sends the code
// with disk_send_file_created once the file exists.
int disk_make_record_name(int kind, char* buffer, int size);
int disk_send_file_created(int kind);
int vx_file_created_normal(const char* path, int discard);
int vx_file_created_event(const char* path);
int vx_file_created_motion(const char* path);
}  // extern "C"
#endif

#if __has_include("system/config.h")
#include "system/config.h"
#else
extern "C" {
// ---- configuration (system/config) ----
SystemConfig* GetSystemConfig();
int GetRecordFPS(int ch);
int GetParkRecordFPS(int ch);
int GetRecordResol(int ch);
int GetRecordAudio(int ch);
int SetRecordAudio(int ch, int on);
int GetSystemPAL();
int GetRecManSubStream();
int GetRecManAVI();
int GetSensorPostEventRecTime();
int GetMotionPostEventRecTime(int ch);
}  // extern "C"
#endif

#if __has_include("system/devinfo.h")
#include "system/devinfo.h"
#else
extern "C" {
// ---- device information (system/devinfo) ----
// Camera channels in use (device information / camera detection).
extern uint8_t MAX_CAMERA_CHANNEL;
int GetNetworkEnable();
}  // extern "C"
#endif

#if __has_include("system/system.h")
#include "system/system.h"
#else
extern "C" {
int SystemIsRunning();
}  // extern "C"
#endif

#if __has_include("encoder/encoder_manager.h")
#include "encoder/encoder_manager.h"
#else
struct EncoderResolution {
    uint16_t width;
    uint16_t height;
};
extern "C" {
// ---- encoder manager (encoder/encoder_manager) ----
int EncoderGetResolution(EncoderResolution* size, int index, int pal);
int EncoderVideoGetFrontStatus();
}  // extern "C"
#endif

#if __has_include("encoder/encoder_video.h")
#include "encoder/encoder_video.h"
#else
extern "C" {
int EncoderVideoChangeMode(int normal);
}  // extern "C"
#endif

#if __has_include("encoder/encoder_audio.h")
#include "encoder/encoder_audio.h"
#else
extern "C" {
int EncoderAudioGetSampleRate();
int EncoderAudioGetBitsPerSample();
}  // extern "C"
#endif

extern "C" {
// ---- event sources (event/, G-sensor and motion; their own issue) ----
int gsensor_event_retrigger(int time);
int motion_event_retrigger(int time);
int gsensor_set_mode(int mode);
int gsensor_reset_trigger();
int set_parking_motiondetect(int on);
int clear_fcam_motion();
int motion_reset();
}  // extern "C"
