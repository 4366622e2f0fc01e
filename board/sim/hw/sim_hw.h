// The simulated board's video and audio hardware: synthetic cameras behind
// /dev/video0..3, the H.264 encoder /dev/vpu_enc (libx264) with its
// manager /dev/vpu_mgr, the overlay and composite devices,
// and the ALSA configuration that gives "plug:tcc", "ADC PCM" and "tccvol".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Registers every device with the board seam. Linking the library does
// this at start-up; calling it again is harmless.
void board_sim_hw_register();
void board_sim_hw_unregister();
// Stops the encoder threads and forgets all device state (tests).
void board_sim_hw_reset();

// Speed of the simulated clock: 1 real time, 4 four times faster
// (env BOARD_SIM_SPEED, read at start-up; settable for tests).
double board_sim_speed();
void board_sim_set_speed(double speed);

// The rear camera is plugged in when the board root's rear-camera check
// node (/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check) reads nonzero;
// without that node, the setting given here (plugged in by default).
void board_sim_set_rear_camera(bool present);

// The generated microphone signal: sample n of the test signal.
int16_t board_sim_audio_sample(uint64_t n);

// Writes the ALSA configuration into dir (dir/asound.conf), with the
// capture signal as dir/mic.raw (seconds long) and playback going to
// dir/speaker.raw (or the null device when play_to_file is false); points
// ALSA_CONFIG_PATH at it in this process. Returns the config path or "".
std::string board_sim_alsa_setup(const std::string& dir, int seconds, bool play_to_file = true);

// Counters for tests and benchmarks.
struct BoardSimHwStats {
    uint64_t frames[2];       // video entries written per main stream
    uint64_t dropped[2];      // frames the encoder could not keep up with or fit
    uint64_t audio_blocks;    // audio entries written
    uint64_t late[2];         // frames encoded after their due time
};
BoardSimHwStats board_sim_hw_stats();
