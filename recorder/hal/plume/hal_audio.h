// ALSA capture and playback through "plug:tcc", the capture volume of the
// mixer element "ADC PCM" and the output gain control "tccvol".
#pragma once

#include <cstdint>

constexpr int AUDIO_RATE = 22050;
constexpr int AUDIO_CHANNELS = 1;
constexpr int AUDIO_PERIOD_FRAMES = 1024;
constexpr int AUDIO_PERIOD_BYTES = AUDIO_PERIOD_FRAMES * AUDIO_CHANNELS * 2;
extern const int g_audio_gain_table[10];

extern "C" {

int hal_audio_input_open();
int hal_audio_input_start();
// Reads one period (1024 frames) into buffer: 0 when complete, -1 otherwise.
int hal_audio_input_read(void* buffer);
int hal_audio_input_close();
int SetAlsaADCPCMVolume(long volume);
int hal_audio_input_unmute();
int hal_audio_input_mute();
int hal_audio_input_get_state();
int hal_audio_gain_for_index(int index);
void hal_audio_input_set_gain(int gain);

int hal_audio_output_open();
int hal_audio_output_write(const void* samples, int frames);
int hal_audio_output_play(const void* samples, int bytes);
int hal_audio_output_drain();
int hal_audio_output_drop();
int hal_audio_output_close();
int hal_audio_output_set_enable(int on);
int hal_audio_output_get_enable();
int hal_audio_output_set_gain(int gain);
int hal_audio_output_get_gain();
int hal_audio_output_find_tccvol();
int hal_audio_output_apply_gain(int gain);

// Speaker start-up: opens playback, records the speaker setting and gain.
int speaker_init();

}  // extern "C"
