// t_play_audio_manager: one tone at a time, each played to its end before
// the next request is read.
#include "lanefind/audio.h"

#include "hal/plume/hal_audio.h"
#include "sys_msg.h"
#include "core/msgq.h"
#include "core/tick.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#define AUDIO_PLAY_FILE "lanefind/audio.c"

namespace {

int16_t g_tone1[TONE1_BYTES / 2];
int16_t g_tone2[TONE2_BYTES / 2];
pthread_once_t g_tones_once = PTHREAD_ONCE_INIT;
pthread_t g_thread;
bool g_running = false;

// Beeps of a sine with short fades so no click is heard: tone 1 three
// high beeps (the departure warning), tone 2 a falling two-note chime.
void make_beeps(int16_t* out, int n, const double* freq, int beeps, double on_s, double off_s)
{
    const double rate = AUDIO_RATE, pi = 3.14159265358979;
    int on = (int)(on_s * rate), off = (int)(off_s * rate), fade = (int)(0.005 * rate);
    memset(out, 0, (size_t)n * sizeof *out);
    for (int b = 0, at = 0; b < beeps && at < n; b++, at += on + off) {
        for (int i = 0; i < on && at + i < n; i++) {
            double env = 1.0;
            if (i < fade) env = (double)i / fade;
            if (on - i < fade) env = (double)(on - i) / fade;
            out[at + i] = (int16_t)(12000 * env * std::sin(2 * pi * freq[b] * i / rate));
        }
    }
}

void make_tones()
{
    const double warn[3] = {1760, 1760, 1760};
    make_beeps(g_tone1, TONE1_BYTES / 2, warn, 3, 0.35, 0.14);
    const double chime[2] = {1318.5, 987.8};
    make_beeps(g_tone2, TONE2_BYTES / 2, chime, 2, 0.7, 0.08);
}

void* t_play_audio_manager(void*)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", AUDIO_PLAY_FILE, "t_play_audio_manager",
           (long)syscall(SYS_gettid));
    pthread_setname_np(pthread_self(), "t_play_audio");
    for (;;) {
        SysMsg m;
        memset(&m, 0, sizeof m);
        if (msgq_recv(&m, MBOX_AUDIO_PLAY, 0) < 0) {
            // A queue that keeps failing is polled, not spun on.
            if (errno != EINTR) sleep_msec(100);
            continue;
        }
        if (m.cmd == MSG_AUDIO_PLAY_TONE1)
            hal_audio_output_play(g_tone1, TONE1_BYTES);
        else if (m.cmd == MSG_AUDIO_PLAY_TONE2)
            hal_audio_output_play(g_tone2, TONE2_BYTES);
        else if (m.cmd == MSG_AUDIO_PLAY_CLOSE)
            break;
    }
    return nullptr;
}

bool join_within(int ms)
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_nsec += (long)(ms % 1000) * 1000000;
    t.tv_sec += ms / 1000 + t.tv_nsec / 1000000000;
    t.tv_nsec %= 1000000000;
    if (pthread_timedjoin_np(g_thread, nullptr, &t) != 0) return false;
    g_running = false;
    return true;
}

// exit() runs while a tone may still play: the player ends first.
void stop_at_exit() { play_audio_manager_stop(); }

}  // namespace

extern "C" {

const int16_t* play_audio_tone(int tone, int* bytes)
{
    pthread_once(&g_tones_once, make_tones);
    if (bytes) *bytes = tone == 2 ? TONE2_BYTES : TONE1_BYTES;
    return tone == 2 ? g_tone2 : g_tone1;
}

int init_play_audio_manager()
{
    pthread_once(&g_tones_once, make_tones);
    // The queue outlives the process: a close or tone left by an earlier
    // run must not end or start anything in this one.
    msgq_flush(MBOX_AUDIO_PLAY);
    static bool hooked = false;
    if (!hooked) hooked = atexit(stop_at_exit) == 0;
    int r = pthread_create(&g_thread, nullptr, t_play_audio_manager, nullptr);
    if (r != 0) {
        printf("%s:%d:: ERROR. t_play_audio_manager Loop : TH_CREATE\n", AUDIO_PLAY_FILE, __LINE__);
        return r;
    }
    g_running = true;
    return 1;
}

int close_play_audio_manager()
{
    SysMsg m;
    memset(&m, 0, sizeof m);
    m.mtype = MBOX_AUDIO_PLAY;
    m.cmd = MSG_AUDIO_PLAY_CLOSE;
    if (msgq_send(&m) < 0) printf("%s:%d::msgsnd error : \n", AUDIO_PLAY_FILE, __LINE__);
    return 1;
}

int play_audio_manager_stop()
{
    // The shutdown has asked it to end; the instant power-off has not.
    if (!g_running || join_within(200)) return 1;
    close_play_audio_manager();
    return join_within(2000) ? 1 : 0;
}

int play_audio_manager_join()
{
    if (!g_running) return 0;
    pthread_join(g_thread, nullptr);
    g_running = false;
    return 1;
}

}  // extern "C"
