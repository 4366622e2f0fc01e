// Weak stand-ins for functions owned by modules not merged yet. Each says
// once that it is missing; the owner's strong definition replaces it.
#include "record/pending_recording.h"

#include <atomic>
#include <cstring>

#define WEAK __attribute__((weak))
#define NOT_BUILT()                                          \
    do {                                                     \
        static std::atomic<bool> said{false};                \
        if (!said.exchange(true))                            \
            printf("%s: not built yet\n", __func__);         \
    } while (0)

extern "C" {

WEAK uint8_t MAX_CAMERA_CHANNEL = 1;
WEAK int avi_last_error = 0;

WEAK int data_queue_open_client(uint32_t) { NOT_BUILT(); return -1; }
WEAK int data_queue_close_client(int) { NOT_BUILT(); return 1; }
WEAK int data_queue_pop(int, FSH** fsh) { NOT_BUILT(); if (fsh) *fsh = nullptr; return 0; }
WEAK int data_queue_pop_reset(int) { NOT_BUILT(); return 0; }
WEAK int data_queue_get_pop_id(int) { NOT_BUILT(); return 0; }
WEAK int data_queue_push_rtsp(const void*, int, int, int, int, int, int, const struct timeval*) { NOT_BUILT(); return 0; }
WEAK int data_queue_push_hls(const void*, int, int, int, int, int, int, const struct timeval*) { NOT_BUILT(); return 0; }

WEAK avi_handle* AVI_create_file(const char*) { NOT_BUILT(); return nullptr; }
WEAK int AVI_set_video_stream(avi_handle*, int, int, double, const char*) { NOT_BUILT(); return -1; }
WEAK int AVI_set_video_stream2(avi_handle*, int, int, double, const char*) { NOT_BUILT(); return -1; }
WEAK int AVI_set_audio_stream(avi_handle*, int, int, int, int) { NOT_BUILT(); return -1; }
WEAK int AVI_set_user_stream(avi_handle*, int) { NOT_BUILT(); return -1; }
WEAK int AVI_put_video(avi_handle*, const void*, int, int) { NOT_BUILT(); return -1; }
WEAK int AVI_put_video2(avi_handle*, const void*, int, int) { NOT_BUILT(); return -1; }
WEAK int AVI_put_audio(avi_handle*, const void*, int) { NOT_BUILT(); return -1; }
WEAK int AVI_put_user(avi_handle*, const void*, int) { NOT_BUILT(); return -1; }
WEAK int AVI_put_user2(avi_handle*, const void*, int) { NOT_BUILT(); return -1; }
WEAK int AVI_rewrite_header(avi_handle*) { NOT_BUILT(); return -1; }
WEAK int AVI_release_file(avi_handle*) { NOT_BUILT(); return -1; }
WEAK int64_t AVI_space_left(avi_handle*) { NOT_BUILT(); return 0; }

WEAK int disk_make_record_name(int, char* b, int size) { NOT_BUILT(); if (b && size > 0) b[0] = 0; return 0; }
WEAK int disk_send_file_created(int) { NOT_BUILT(); return 0; }
WEAK int vx_file_created_normal(const char*, int) { NOT_BUILT(); return 0; }
WEAK int vx_file_created_event(const char*) { NOT_BUILT(); return 0; }
WEAK int vx_file_created_motion(const char*) { NOT_BUILT(); return 0; }

// The accessors read the record, so a test that fills GetSystemConfig()
// behaves the same before and after the real accessors arrive.
WEAK SystemConfig* GetSystemConfig()
{
    NOT_BUILT();
    static SystemConfig cfg;
    return &cfg;
}
static bool cam_ok(int ch) { return ch >= 0 && ch < CAMERA_CONFIG_COUNT && ch <= MAX_CAMERA_CHANNEL + 2; }
WEAK int GetRecordFPS(int ch) { NOT_BUILT(); return cam_ok(ch) ? GetSystemConfig()->camera[ch].Record.nFPS : 0; }
WEAK int GetParkRecordFPS(int ch) { NOT_BUILT(); return cam_ok(ch) ? GetSystemConfig()->camera[ch].ParkRecord.nFPS : 0; }
WEAK int GetRecordResol(int ch) { NOT_BUILT(); return cam_ok(ch) ? GetSystemConfig()->camera[ch].Record.nResol : 255; }
WEAK int GetRecordAudio(int ch) { NOT_BUILT(); return cam_ok(ch) ? GetSystemConfig()->camera[ch].Record.bAudio : 0; }
WEAK int SetRecordAudio(int ch, int on)
{
    NOT_BUILT();
    if (cam_ok(ch)) GetSystemConfig()->camera[ch].Record.bAudio = (uint8_t)on;
    return on;
}
WEAK int GetSystemPAL() { NOT_BUILT(); return GetSystemConfig()->System.bPAL; }
WEAK int GetRecManSubStream() { NOT_BUILT(); return GetSystemConfig()->RecMan.bSubStream; }
WEAK int GetRecManAVI() { NOT_BUILT(); return GetSystemConfig()->RecMan.bAVI; }
WEAK int GetSensorPostEventRecTime() { NOT_BUILT(); return GetSystemConfig()->Sensor.nPostEventRecTime; }
WEAK int GetMotionPostEventRecTime(int ch) { NOT_BUILT(); return cam_ok(ch) ? GetSystemConfig()->camera[ch].Motion.nPostEventRecTime : 0; }
WEAK int GetNetworkEnable() { NOT_BUILT(); return 0; }
WEAK int SystemIsRunning() { NOT_BUILT(); return 1; }

WEAK int EncoderGetResolution(EncoderResolution*, int, int) { NOT_BUILT(); return 0; }
WEAK int EncoderVideoGetFrontStatus() { NOT_BUILT(); return 1; }
WEAK int EncoderVideoChangeMode(int) { NOT_BUILT(); return 0; }
WEAK int EncoderAudioGetSampleRate() { NOT_BUILT(); return 22050; }
WEAK int EncoderAudioGetBitsPerSample() { NOT_BUILT(); return 16; }

WEAK int gsensor_event_retrigger(int) { NOT_BUILT(); return 0; }
WEAK int motion_event_retrigger(int) { NOT_BUILT(); return 0; }
WEAK int gsensor_set_mode(int mode) { NOT_BUILT(); return mode; }
WEAK int gsensor_reset_trigger() { NOT_BUILT(); return 0; }
WEAK int set_parking_motiondetect(int) { NOT_BUILT(); return 0; }
WEAK int clear_fcam_motion() { NOT_BUILT(); return 0; }
WEAK int motion_reset() { NOT_BUILT(); return 1; }

}  // extern "C"
