// Audio in and out through ALSA.
#include "hal/plume/hal_audio.h"

#include "core/config.h"
#include "core/devinfo.h"

#include <alsa/asoundlib.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

// Moves 16-bit PCM through one ALSA capture stream and one playback stream, and sets levels on the
// sound card's mixer. Each stream is opened, then shaped by set_params; capture is started by its
// own call and read one period at a time, while playback starts from the write. The two stream
// handles double as open flags: null means closed, and a failed open puts null back. A mutex keeps
// concurrent writers from mixing their samples. The mute state, output enable and speaker gain are
// remembered values that the read and write paths do not consult.
#define AUDIO_DEV "plug:tcc"
#define MIXER_CARD "default"

// From index 1 on the gain is 13 + 2 * index, so index 5 gives 23; index 0 stands apart as gain 0.
const int g_audio_gain_table[10] = {0, 15, 17, 19, 21, 23, 25, 27, 29, 31};

namespace {

snd_pcm_t* g_capture = nullptr;
snd_pcm_t* g_playback = nullptr;
pthread_mutex_t g_play_mutex = PTHREAD_MUTEX_INITIALIZER;
// -1 until the first mute or unmute, then 0 for muted and 1 for live. Being atomic, it can be read
// without a lock.
std::atomic<int> g_capture_state{-1};
std::atomic<int> g_output_state{-1};
int g_mic_gain = 0;
int g_speaker_gain = 0;
snd_pcm_uframes_t g_play_period = 2048;

// Hardware and software parameters shared by both directions.
int set_params(snd_pcm_t* pcm, bool input, snd_pcm_uframes_t* period_out, snd_pcm_uframes_t* buffer_out)
{
    snd_pcm_hw_params_t* hw;
    snd_pcm_sw_params_t* sw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_sw_params_alloca(&sw);
    const char* dir = input ? "input" : "output";
    // Starts from everything the device can do; each call below narrows that space, so a later
    // request gets the nearest value the earlier ones still allow. The first refusal returns 0,
    // and the caller closes the stream.
    if (snd_pcm_hw_params_any(pcm, hw) < 0) {
        printf("%s no configurations available\n", dir);
        return 0;
    }
    // The mmap access type is what snd_pcm_mmap_readi and snd_pcm_mmap_writei need; the two must
    // change together.
    if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED) < 0) {
        printf("Access type not available for %s\n", dir);
        return 0;
    }
    if (snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) < 0) {
        printf("Sample format not available for %s\n", dir);
        return 0;
    }
    if (snd_pcm_hw_params_set_channels(pcm, hw, AUDIO_CHANNELS) < 0) {
        printf("Channels count not available for %s\n", dir);
        return 0;
    }
    unsigned rate = AUDIO_RATE;
    if (snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr) < 0) {
        printf("Rate not available for %s\n", dir);
        return 0;
    }
    // Microseconds: 64 ms periods in a 256 ms buffer, four periods deep. At 16000 frames a second,
    // for example, that would be 1024 and 4096 frames.
    unsigned period_time = 64000, buffer_time = 256000;
    if (snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_time, nullptr) < 0) {
        printf("Period size not available for %s\n", dir);
        return 0;
    }
    if (snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_time, nullptr) < 0) {
        printf("Buffer size not available for %s\n", dir);
        return 0;
    }
    if (snd_pcm_hw_params(pcm, hw) < 0) {
        printf("Unable to install input hw params for %s\n", dir);
        return 0;
    }
    // The time requests were only "near", so the sizes really granted are read back, in frames.
    // The fallbacks keep the same one-to-four ratio.
    snd_pcm_uframes_t period = 0, buffer = 0;
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    if (period == 0) period = 2048;
    if (buffer == 0) buffer = 8192;
    if (period_out) *period_out = period;
    if (buffer_out) *buffer_out = buffer;
    snd_pcm_sw_params_current(pcm, sw);
    if (input) {
        // snd_pcm_wait in the reader should wake once a whole read's worth of frames is there.
        snd_pcm_sw_params_set_avail_min(pcm, sw, AUDIO_PERIOD_FRAMES);
        // With a threshold of one frame a read starts a prepared stream by itself, which is why
        // the reader needs no explicit start after recovering.
        if (snd_pcm_sw_params_set_start_threshold(pcm, sw, 1) < 0) {
            printf("Start input threshold not available\n");
            return 0;
        }
        // Far more frames than a 256 ms buffer holds (12288 at 48000 a second), so a reader that
        // is late by one buffer loses old samples instead of having the stream stopped.
        if (snd_pcm_sw_params_set_stop_threshold(pcm, sw, 256000) < 0) {
            printf("Stop input threshold not available\n");
            return 0;
        }
    } else {
        // Playback wakes a waiting writer when one period is free, starts by itself only on a full
        // buffer, and stops as an underrun once the buffer has run empty.
        snd_pcm_sw_params_set_avail_min(pcm, sw, period);
        snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer);
        snd_pcm_sw_params_set_stop_threshold(pcm, sw, buffer);
    }
    if (snd_pcm_sw_params(pcm, sw) < 0) {
        printf("unable to install %s sw params\n", dir);
        return 0;
    }
    return 1;
}

}  // namespace

extern "C" {

// An index outside 0..9 is not clamped to the nearest end: both -1 and 10 give entry 0, a gain of
// 0.
int hal_audio_gain_for_index(int index)
{
    if (index < 0 || index > 9) index = 0;
    return g_audio_gain_table[index];
}

int hal_audio_input_open()
{
    // Opening twice is harmless: the existing stream and its settings are kept.
    if (g_capture) return 1;
    if (snd_pcm_open(&g_capture, AUDIO_DEV, SND_PCM_STREAM_CAPTURE, 0) < 0) {
        printf("input audio open error\n");
        g_capture = nullptr;
        return 0;
    }
    if (!set_params(g_capture, true, nullptr, nullptr)) {
        snd_pcm_close(g_capture);
        g_capture = nullptr;
        return 0;
    }
    return 1;
}

int hal_audio_input_start()
{
    if (!g_capture) return 0;
    // ALSA starts a stream only from the prepared state, so this must come first.
    snd_pcm_prepare(g_capture);
    snd_pcm_start(g_capture);
    return 1;
}

// The buffer must hold AUDIO_PERIOD_FRAMES frames of two bytes per channel. 0 means it was filled
// completely; on -1 it may hold the beginning of a period.
int hal_audio_input_read(void* buffer)
{
    if (!g_capture) return -1;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    snd_pcm_uframes_t left = AUDIO_PERIOD_FRAMES;
    bool waited = false;
    // Counts both read errors and failed prepares, so a stream that prepares well but fails on
    // every read also ends the loop.
    int recoveries = 0;
    while (left > 0) {
        snd_pcm_sframes_t r = snd_pcm_mmap_readi(g_capture, p, left);
        if (r == -EAGAIN || (r >= 0 && (snd_pcm_uframes_t)r < left)) {
            if (r > 0) {
                // Keep what arrived; the rest of the period is still owed.
                p += r * 2 * AUDIO_CHANNELS;
                left -= (snd_pcm_uframes_t)r;
            }
            // One wait per call. If 1024 frames are wanted and 600 arrive, the call waits up to a
            // second for the other 424; a second short read gives up with -1.
            if (waited) return -1;
            waited = true;
            snd_pcm_wait(g_capture, 1000);
            continue;
        }
        if (r < 0) {
            printf("[%s:%d]read error: %s. cnt=%d\n", "hal/plume/audio/hal_audio_input.c", __LINE__,
                   snd_strerror((int)r), (int)(AUDIO_PERIOD_FRAMES - left));
            if ((r == -EBADFD || r == -EPIPE) && recoveries++ < 1000) {
                // A device that never comes back ends the read after a second.
                while (snd_pcm_prepare(g_capture) < 0) {
                    if (recoveries++ >= 1000) return -1;
                    usleep(1000);
                }
                // What was read before the error stays in place, so the period is completed with
                // sound from after the gap.
                continue;
            }
            return -1;
        }
        p += r * 2 * AUDIO_CHANNELS;
        left -= (snd_pcm_uframes_t)r;
    }
    return 0;
}

int hal_audio_input_close()
{
    if (g_capture) {
        snd_pcm_close(g_capture);
        g_capture = nullptr;
    }
    return 1;
}

// Volume is in the control's own raw units; the range is fetched just for the log line. Returns 1
// once the control was found, otherwise 0.
int SetAlsaADCPCMVolume(long volume)
{
    snd_mixer_t* mixer = nullptr;
    if (snd_mixer_open(&mixer, 0) < 0) return 0;
    int ok = 0;
    // The order is fixed: attach the card, register the simple element class, then load. The
    // lookup below finds nothing until the elements are loaded.
    if (snd_mixer_attach(mixer, MIXER_CARD) >= 0 && snd_mixer_selem_register(mixer, nullptr, nullptr) >= 0 &&
        snd_mixer_load(mixer) >= 0) {
        snd_mixer_selem_id_t* sid;
        snd_mixer_selem_id_alloca(&sid);
        snd_mixer_selem_id_set_index(sid, 0);
        snd_mixer_selem_id_set_name(sid, "ADC PCM");
        snd_mixer_elem_t* elem = snd_mixer_find_selem(mixer, sid);
        if (!elem) {
            printf(" snd_mixer_find_selem Fail : %s\n", "ADC PCM");
        } else {
            long mn = 0, mx = 0;
            snd_mixer_selem_get_capture_volume_range(elem, &mn, &mx);
            snd_mixer_selem_set_capture_volume(elem, SND_MIXER_SCHN_FRONT_LEFT, volume);
            printf(">>>>> [%s:%d] devname:%s, SetAlsaADCPCMVolume(%ld), min:%ld, max:%ld\n",
                   "hal/plume/audio/hal_audio_input.c", 131, MIXER_CARD, volume, mn, mx);
            ok = 1;
        }
    }
    // Also frees the elements, so elem must not be used past this point.
    snd_mixer_close(mixer);
    return ok;
}

int hal_audio_input_unmute()
{
    SetAlsaADCPCMVolume(127);
    g_capture_state.store(1);
    return 1;
}

// Muting lowers the capture level and leaves the stream running, so a reader keeps receiving
// periods at its usual pace.
int hal_audio_input_mute()
{
    SetAlsaADCPCMVolume(0);
    g_capture_state.store(0);
    return 1;
}

int hal_audio_input_get_state() { return g_capture_state.load(); }

int hal_audio_output_open()
{
    if (g_playback) return 1;
    if (snd_pcm_open(&g_playback, AUDIO_DEV, SND_PCM_STREAM_PLAYBACK, 0) < 0) {
        g_playback = nullptr;
        return 0;
    }
    snd_pcm_uframes_t period = 0, buffer = 0;
    if (!set_params(g_playback, false, &period, &buffer)) {
        snd_pcm_close(g_playback);
        g_playback = nullptr;
        return 0;
    }
    g_play_period = period;
    // Leaves the stream in the setup state, from which the first write prepares it.
    snd_pcm_drop(g_playback);
    return 1;
}

// Takes frames, not bytes, and may block while the device makes room, holding the mutex meanwhile.
// The result is 0 in every case.
int hal_audio_output_write(const void* samples, int frames)
{
    pthread_mutex_lock(&g_play_mutex);
    if (!g_playback || !samples || frames <= 0) {
        pthread_mutex_unlock(&g_play_mutex);
        return 0;
    }
    // An underrun after the last tone leaves the stream stopped: prepare
    // it here, or the first period of the next tone would be refused.
    snd_pcm_state_t st = snd_pcm_state(g_playback);
    if (st == SND_PCM_STATE_SETUP || st == SND_PCM_STATE_XRUN) snd_pcm_prepare(g_playback);
    const uint8_t* p = static_cast<const uint8_t*>(samples);
    snd_pcm_uframes_t left = (snd_pcm_uframes_t)frames;
    // Each allowance is good for one use per call: one wait after a short write and one recovery
    // from an underrun. If 700 of 1024 frames are taken, the other 324 get one more try, and what
    // is then left is dropped.
    bool waited = false, recovered = false;
    while (left > 0) {
        snd_pcm_sframes_t r = snd_pcm_mmap_writei(g_playback, p, left);
        if (r >= 0 && (snd_pcm_uframes_t)r == left) {
            left = 0;
            break;
        }
        if (r == -EAGAIN || (r >= 0 && (snd_pcm_uframes_t)r < left)) {
            if (r > 0) {
                // What was written is gone to the device: do not play it twice.
                p += r * 2 * AUDIO_CHANNELS;
                left -= (snd_pcm_uframes_t)r;
            }
            if (waited) break;
            waited = true;
            snd_pcm_wait(g_playback, 1000);
            continue;
        }
        if (r == -EPIPE) {
            // An underrun in the middle of a tone: the rest is still played.
            if (snd_pcm_prepare(g_playback) < 0 || recovered) break;
            recovered = true;
            continue;
        }
        // The device was suspended. Resume is retried for up to 5 seconds (50 sleeps of 100 ms),
        // and prepare is the fallback where resuming fails. Either way the rest of this call's
        // samples is dropped.
        if (r == -ESTRPIPE) {
            int e;
            int n = 0;
            while ((e = snd_pcm_resume(g_playback)) == -EAGAIN && n++ < 50) usleep(100000);
            if (e < 0 && snd_pcm_prepare(g_playback) < 0)
                printf("write error: drop...  why:%s ........................................\n", snd_strerror(e));
            break;
        }
        printf("write error: drop...  why:%s ........................................\n", snd_strerror((int)r));
        break;
    }
    // The start threshold is the whole buffer: a tone shorter than that
    // would wait in the buffer for ever unless the stream is started.
    if (snd_pcm_state(g_playback) == SND_PCM_STATE_PREPARED && left < (snd_pcm_uframes_t)frames)
        snd_pcm_start(g_playback);
    pthread_mutex_unlock(&g_play_mutex);
    return 0;
}

// Plays whole periods: with 4096-byte periods, 10000 bytes give two writes and the last 1808 bytes
// are left out. The mutex is taken per period, so another writer can get in between two of them.
int hal_audio_output_play(const void* samples, int bytes)
{
    const uint8_t* p = static_cast<const uint8_t*>(samples);
    for (int i = 0; i < bytes / AUDIO_PERIOD_BYTES; i++)
        hal_audio_output_write(p + i * AUDIO_PERIOD_BYTES, AUDIO_PERIOD_FRAMES);
    return 0;
}

// Blocks until the queued samples have been played. The stream then rests in the setup state, and
// the next write prepares it again.
int hal_audio_output_drain()
{
    if (g_playback) snd_pcm_drain(g_playback);
    return 0;
}

// Discards what is still queued, where drain would play it out.
int hal_audio_output_drop()
{
    if (g_playback) snd_pcm_drop(g_playback);
    return 0;
}

int hal_audio_output_close()
{
    if (g_playback) {
        snd_pcm_close(g_playback);
        g_playback = nullptr;
    }
    return 0;
}

int hal_audio_output_set_enable(int on)
{
    g_output_state.store(on);
    return 0;
}
int hal_audio_output_get_enable() { return g_output_state.load(); }
// Remembers the value for the getter; the mixer is changed by hal_audio_output_apply_gain.
int hal_audio_output_set_gain(int gain)
{
    g_speaker_gain = gain;
    return 0;
}
int hal_audio_output_get_gain() { return g_speaker_gain; }

// Walks the card's controls for the one named "tccvol" and returns its numeric id; a negative
// result is an ALSA error or, when no control has that name, -1.
int hal_audio_output_find_tccvol()
{
    snd_hctl_t* hctl = nullptr;
    int err = snd_hctl_open(&hctl, MIXER_CARD, 0);
    if (err < 0) {
        printf("Control %s open error: %s\n", MIXER_CARD, snd_strerror(err));
        return err;
    }
    if ((err = snd_hctl_load(hctl)) < 0) {
        printf("Control %s local error: %s\n", MIXER_CARD, snd_strerror(err));
        snd_hctl_close(hctl);
        return err;
    }
    int numid = -1;
    for (snd_hctl_elem_t* e = snd_hctl_first_elem(hctl); e; e = snd_hctl_elem_next(e)) {
        snd_ctl_elem_info_t* info;
        snd_ctl_elem_info_alloca(&info);
        if ((err = snd_hctl_elem_info(e, info)) < 0) {
            printf("Control %s snd_hctl_elem_info error: %s\n", MIXER_CARD, snd_strerror(err));
            snd_hctl_close(hctl);
            return err;
        }
        if (strcmp(snd_ctl_elem_info_get_name(info), "tccvol") == 0) {
            numid = (int)snd_ctl_elem_info_get_numid(info);
            break;
        }
    }
    snd_hctl_close(hctl);
    if (numid < 0) {
        printf("tccvol control parameter numid search error!!\n");
        return -1;
    }
    printf("tccvol control numid = %d\n", numid);
    return numid;
}

// The gain is clamped to 0..100, so 130 becomes 100, and is written unscaled to each channel of
// the control. The remembered speaker gain stays as it was.
int hal_audio_output_apply_gain(int gain)
{
    if (gain < 0) gain = 0;
    if (gain > 100) gain = 100;
    printf("volume gain : %d\n", gain);
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, MIXER_CARD, 0) < 0) return -1;
    snd_ctl_elem_id_t* id;
    snd_ctl_elem_info_t* info;
    snd_ctl_elem_value_t* val;
    snd_ctl_elem_id_alloca(&id);
    snd_ctl_elem_info_alloca(&info);
    snd_ctl_elem_value_alloca(&val);
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, "tccvol");
    snd_ctl_elem_info_set_id(info, id);
    int r = -1;
    // Reading the info first confirms that the control exists and tells how many channels it has.
    if (snd_ctl_elem_info(ctl, info) >= 0) {
        unsigned n = snd_ctl_elem_info_get_count(info);
        // An ALSA control value has room for 128 integers.
        if (n > 128) n = 128;
        snd_ctl_elem_value_set_id(val, id);
        for (unsigned i = 0; i < n; i++) snd_ctl_elem_value_set_integer(val, i, gain);
        r = snd_ctl_elem_write(ctl, val) < 0 ? -1 : 0;
    }
    snd_ctl_close(ctl);
    return r;
}

int speaker_init()
{
    hal_audio_output_open();
    int vol = GetSpeakerVolume();
    int on = GetSpeakerEnable();
    hal_audio_output_set_enable(on);
    // The stored volume is a table index, so 5 becomes a gain of 23. It is remembered here, not
    // sent to the mixer.
    g_speaker_gain = hal_audio_gain_for_index(vol);
    // The log shows mute, the opposite of enable: an enabled speaker prints "OFF".
    printf(">>>>> [%s:%d] audio Output status : mute:%s, volume:%d <<<<<\n", "system/system.io.speaker.c", 122,
           on == 1 ? "OFF" : "ON", vol);
    return 0;
}

}  // extern "C"

// The microphone gain looked up at audio start (kept beside the output's).
extern "C" void hal_audio_input_set_gain(int gain) { g_mic_gain = gain; }
