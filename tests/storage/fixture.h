// Test fixtures for the storage tests: H.264 from ffmpeg/libx264, PCM and
// FSH records built by hand, and a runner for the independent readers.
#pragma once

#include "fsh.h"
#include "temp_root.h"

#include <cstdint>
#include <string>
#include <vector>

struct H264Frame {
    std::vector<uint8_t> data;
    bool key;
};

// Runs argv (no shell); returns the exit status and captures stdout.
int run_capture(const std::vector<std::string>& argv, std::string* out = nullptr, bool with_stderr = false);
// Encodes a test picture with libx264 (one slice per frame, no B-frames,
// a key frame every `gop` frames) and splits it into access units.
// kbps > 0: a noisy picture at that constant bit rate (realistic sizes).
std::vector<H264Frame> make_h264(const std::string& dir, int w, int h, int fps, int frames, int gop, int kbps = 0);
// Removes dir and all it holds, staying on dir's file system.
void remove_tree(const std::string& dir);
std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& data);
// 16-bit mono PCM, a deterministic pattern.
std::vector<uint8_t> make_pcm(int bytes, int seed);
// FSH of a video frame, built field by field.
FSH make_fsh(int ch, int seq, int64_t ms, uint32_t vl, uint32_t al, bool key, int fps, int fc);

struct ProbeStream {
    int index;
    std::string type;
    std::string codec;
    long nb_frames;
    long nb_read_packets;
};
// ffprobe -count_packets; empty when ffprobe fails to read the file.
std::vector<ProbeStream> probe(const std::string& path);
