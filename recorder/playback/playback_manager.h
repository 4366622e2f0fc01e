// Playback engine: plays one recording for the player screen of uimain.
// The command loop calls these on the player codes; a supervisor thread and
// two readers (video into the decoder, audio to the speaker) do the work.
#pragma once

enum { PLAY_STATE_STOP = 0, PLAY_STATE_PLAY = 1, PLAY_STATE_PAUSE = 2 };

extern "C" {

int init_playback();
int playback_play_file(const char* path);
int playback_start(const char* path);
int playback_change_file(const char* path);
int playback_stop();
int playback_switch_channel();
int get_play_state();
int set_play_state(int state);
int get_play_position();
int playback_seek(int percent);
void playback_flush_decoder(int ms);

// Where a player path may point: a file inside the card's recording folders.
int playback_path_allowed(const char* path);

}  // extern "C"
