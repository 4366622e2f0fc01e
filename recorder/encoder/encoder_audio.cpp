// Audio recording thread.
#include "encoder/encoder_audio.h"
#include "encoder/encoder_manager.h"

#include "encoder/data_queue.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "hal/plume/hal_audio.h"
#include "core/qma_malloc.h"
#include "sys_msg.h"
#include "core/msgq.h"
#include "core/tick.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#define AUDIO_FILE "encoder/encoder.audio.c"

namespace {

struct AudioEncoder {
    pthread_t thread;
    int32_t create_result;
    int32_t recording;
    int32_t spare[2];
    int32_t bits_per_sample;
    int32_t sample_rate;
    int32_t spare2;
    uint8_t* frames;  // ten audio frames (not used by the loop)
    int32_t frame_size;
};

// Periods of sound lost to failed capture reads, counted on the clock:
// owed() waits for the next period boundary when none has passed yet, so a
// device that fails at once is paced at the period rate and not spun on.
class LostPeriods {
public:
    // The track is complete up to now (a period was read or none is due).
    void restart()
    {
        base_ = tick_get_ms();
        counted_ = 0;
    }
    // Returns the whole periods since restart() that were not handed out yet. A read that fails
    // right after a restart sleeps 46 + 1 = 47 ms and gets 1. A read that blocked for 200 ms gets
    // 200 / 46.44 = 4 at once, and the remaining 14 ms count towards the next call because base_
    // does not move.
    int owed()
    {
        uint32_t now = tick_get_ms();
        if (tick_elapsed_ms(base_, now) > 10000) {
            base_ = now;  // a stalled thread: start counting afresh
            counted_ = 0;
        }
        double due = (counted_ + 1) * kPeriodMs;
        uint32_t elapsed = tick_elapsed_ms(base_, now);
        if (elapsed < due) {
            // The cast drops the fraction, so one millisecond is added; waking just before the
            // boundary would give 0 periods.
            sleep_msec((uint32_t)(due - elapsed) + 1);
            elapsed = tick_elapsed_ms(base_, tick_get_ms());
        }
        int n = (int)(elapsed / kPeriodMs) - counted_;
        // What the cap cuts off stays owed, since counted_ grows only by n: after 5 seconds 107
        // periods are due, 64 go out now and the rest on the next call.
        if (n > kMaxPeriods) n = kMaxPeriods;
        if (n < 0) n = 0;
        counted_ += n;
        if (counted_ > 1 << 20) restart();
        return n;
    }

private:
    // One period of 1024 frames at 22 050 Hz lasts 46.44 ms.
    static constexpr double kPeriodMs = AUDIO_PERIOD_FRAMES * 1000.0 / AUDIO_RATE;
    static constexpr int kMaxPeriods = 64;
    uint32_t base_ = tick_get_ms();
    int counted_ = 0;
};

AudioEncoder* g_audio = nullptr;
std::atomic<int> g_running{1};
pthread_mutex_t g_audio_mutex = PTHREAD_MUTEX_INITIALIZER;

// Call it only when the thread has ended or was never created, since handle_message reads g_audio
// without a null check.
void release_state()
{
    if (!g_audio) return;
    if (g_audio->frames) QMA_FREE(g_audio->frames);
    QMA_FREE(g_audio);
    g_audio = nullptr;
}

// The recording flag keeps a repeated start or stop from touching the input twice.
// MSG_AUDIO_REC_END clears it and leaves the input's mute state alone. The flag does not gate the
// loop, which goes on pushing periods whatever its value.
void handle_message(const SysMsg& m)
{
    pthread_mutex_lock(&g_audio_mutex);
    switch (m.cmd) {
    case MSG_AUDIO_REC_START:
        if (g_audio->recording == 0) {
            g_audio->recording = 1;
            hal_audio_input_unmute();
            printf("%s::%d >>MSG_AUDIO_REC_START :%d\n", AUDIO_FILE, __LINE__, g_audio->recording);
        }
        break;
    case MSG_AUDIO_REC_STOP:
        if (g_audio->recording) {
            g_audio->recording = 0;
            hal_audio_input_mute();
            printf("%s::%d >>MSG_AUDIO_REC_STOP:%d\n", AUDIO_FILE, __LINE__, g_audio->recording);
        }
        break;
    case MSG_AUDIO_REC_END:
        if (g_audio->recording) {
            g_audio->recording = 0;
            printf("%s::%d >>MSG_AUDIO_REC_STOP:%d\n", AUDIO_FILE, __LINE__, g_audio->recording);
        }
        break;
    default:
        break;
    }
    pthread_mutex_unlock(&g_audio_mutex);
}

void* t_audio_rec_loop(void*)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", AUDIO_FILE, "t_audio_rec_loop",
           (long)syscall(SYS_gettid));
    pthread_setname_np(pthread_self(), "t_audio_rec");
    if (!g_audio) return nullptr;
    hal_audio_input_start();
    uint8_t period[AUDIO_PERIOD_BYTES];
    static const uint8_t silence[AUDIO_PERIOD_BYTES] = {};
    LostPeriods lost;
    while (g_running.load()) {
        SysMsg m;
        memset(&m, 0, sizeof m);
        if (g_msgq_id >= 0 && msgq_recv(&m, MBOX_AUDIO_REC, 1) > 0) handle_message(m);
        bool ok = hal_audio_input_read(period) == 0;
        if (!EncoderVideoIsStreaming()) {
            sleep_msec(10);
            // Time without streaming is not lost sound: without this, the first failed read
            // afterwards would be answered with silence for it.
            lost.restart();
            continue;
        }
        if (ok) {
            if (data_queue_audio_push(period, AUDIO_PERIOD_BYTES) < 0)
                printf("[%s:%d] audio push timeout!\n", AUDIO_FILE, __LINE__);
            // Runs after a failed push too, so that period is not made up with silence later.
            lost.restart();
            continue;
        }
        // A lost read still took its time on the video's clock: the track
        // gets silence for every period that went by, so sound and
        // pictures stay in step.
        for (int i = lost.owed(); i > 0; i--)
            if (data_queue_audio_push(silence, AUDIO_PERIOD_BYTES) < 0)
                printf("[%s:%d] audio push timeout!\n", AUDIO_FILE, __LINE__);
    }
    printf("%s:%d:: t_audio_rec_loop: CLOSE\n", AUDIO_FILE, __LINE__);
    return nullptr;
}

}  // namespace

extern "C" {

// Returns pthread_create's error code when that call fails and 0 otherwise, failed allocations
// included. g_audio must be filled in before the thread starts, because the thread returns at once
// when it is null.
int EncoderAudioCreateThread()
{
    g_audio = static_cast<AudioEncoder*>(QMA_ALLOC(sizeof(AudioEncoder)));
    if (!g_audio) return 0;
    memset(g_audio, 0, sizeof *g_audio);
    g_audio->bits_per_sample = 16;
    g_audio->sample_rate = AUDIO_RATE;
    g_audio->frame_size = AUDIO_PERIOD_BYTES;
    printf(">>>>> app[%s:%d] 16bit, 22.05kh, 1ch\n", AUDIO_FILE, __LINE__);
    g_audio->frames = static_cast<uint8_t*>(QMA_ALLOC(10 * AUDIO_PERIOD_BYTES));
    if (!g_audio->frames) {
        release_state();
        return 0;
    }
    // Set again here because Stop and Join leave it 0, and the new loop would end before its first
    // pass.
    g_running.store(1);
    g_audio->create_result = pthread_create(&g_audio->thread, nullptr, t_audio_rec_loop, nullptr);
    if (g_audio->create_result != 0) {
        printf("%s:%d:: ERROR. t_audio_rec_loop Loop : TH_CREATE\n", AUDIO_FILE, __LINE__);
        int r = g_audio->create_result;
        release_state();
        return r;
    }
    return 0;
}

// Gain and mute are set before the thread starts, so its first period is already captured with the
// configured settings.
int EncoderAudioInit()
{
    hal_audio_input_open();
    int vol = GetMicVolume();
    int on = GetRecordAudio(0);
    hal_audio_input_set_gain(hal_audio_gain_for_index(vol));
    if (on == 1)
        hal_audio_input_unmute();
    else
        hal_audio_input_mute();
    printf(">>>>> [%s:%d] audio Input status : mute:%s, volume:%d <<<<<\n", AUDIO_FILE, 405, on == 1 ? "OFF" : "ON",
           vol);
    return EncoderAudioCreateThread();
}

int EncoderAudioGetBitsPerSample() { return g_audio ? g_audio->bits_per_sample : 0; }
int EncoderAudioGetSampleRate() { return g_audio ? g_audio->sample_rate : 0; }
int EncoderAudioGetFrameSize() { return g_audio ? g_audio->frame_size : 0; }
int EncoderAudioGetSpare() { return 0; }

// Asks the loop to end and gives it a fixed two seconds, without checking that it did. Thread and
// state stay, so EncoderAudioJoin can still follow and free them.
int EncoderAudioStop()
{
    if (!g_audio) return 0;
    g_running.store(0);
    sleep_msec(2000);
    return 1;
}

int EncoderAudioJoin()
{
    if (!g_audio) return 0;
    // Cleared before the join, or the wait would not end. The loop looks at the flag once per
    // pass, so the join lasts until the current read and pushes are done.
    g_running.store(0);
    pthread_join(g_audio->thread, nullptr);
    release_state();
    return 1;
}

}  // extern "C"
