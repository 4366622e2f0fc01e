// The warning-tone player: plays the built-in tones on request from
// MBOX_AUDIO_PLAY through the audio output.
#pragma once

#include <cstdint>

constexpr int TONE1_BYTES = 65084;
constexpr int TONE2_BYTES = 69212;

extern "C" {

// Starts t_play_audio_manager: 1, or the thread-creation error.
int init_play_audio_manager();
// Asks the player to end (MSG_AUDIO_PLAY_CLOSE): 1.
int close_play_audio_manager();
// Waits for the player to end (after close_play_audio_manager).
int play_audio_manager_join();
// Ends the player after its tone (bounded): 1 when it ended.
int play_audio_manager_stop();
// The samples of tone 1 or 2 (16-bit mono at the output rate) and their size.
const int16_t* play_audio_tone(int tone, int* bytes);

}  // extern "C"
