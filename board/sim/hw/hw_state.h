// State shared by the simulated board's video devices: the capture
// settings of /dev/video0..3, the encoder's parameters and pacing, the
// encoder's output ring and the counters. One record, as a driver keeps
// its device; each device lives in its own file and reaches it by hw().
#pragma once

#include "enc_ring.h"
#include "plume_video.h"
#include "vpu_codec.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace simhw {

using Clock = std::chrono::steady_clock;

constexpr int kSensorW[4] = {1920, 1280, 1920, 1280};
constexpr int kSensorH[4] = {1080, 720, 1080, 720};

// An overlay picture as the driver holds it: its own copy of the luma
// plane, taken at the request (a driver cannot keep the caller's address;
// the caller redraws or frees its buffer afterwards). Shared so that the
// encoder loop's per-frame copy of the slots copies no pixels.
struct OsdSlot {
    bool on = false;
    int x = 0, y = 0, w = 0, h = 0;
    std::shared_ptr<const std::vector<uint8_t>> luma;
};
constexpr int kOsdMaxW = 1920, kOsdMaxH = 1080;

struct CaptureState {
    bool streaming = false;
    bool fmt_set = false;
    int width = 0, height = 0;
    CameraFrameRecord window{};
    CaptureGpsRecord gps{};
    CaptureGsensorRecord gsensor{};
    OsdSlot osd[4];
    int debug = 0;
};

struct Hw {
    std::mutex m;
    CaptureState cap[4];
    bool rear_fallback = true;  // rear camera when the board root has no check node
    bool rear_cached = true;
    Clock::time_point rear_next{};  // when the check node is read again
    EncRing ring;
    VpuEncParam param{};
    bool param_set = false;
    bool started = false;
    int video_mode = 0;
    int audio_frame_size = 4096;
    int debug = 0;
    VpuClock clock{};
    std::atomic<double> speed{1.0};
    // Audio pacing: block k is due at audio_start + k * block duration.
    bool audio_started = false;
    Clock::time_point audio_start;
    uint64_t audio_blocks = 0;
    int32_t audio_t0_sec = 0, audio_t0_usec = 0;
    int64_t audio_clock_off = 0;
    std::atomic<uint64_t> frames[2]{}, dropped[2]{}, late[2]{};
    std::atomic<uint64_t> audio_count{0};
};

Hw& hw();

// Whether the rear camera sends pictures; fresh reads its node now.
// Called with hw().m held.
bool rear_present_locked(Hw& h, bool fresh);

// The board clock's offset from the host's, in whole seconds.
int64_t board_clock_offset();

}  // namespace simhw
