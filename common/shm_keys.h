// System V shared-memory segments shared between the programs.
#pragma once

#include <cstdint>

constexpr int OVERLAY_TEXT_SHM_KEY = 1577;
constexpr int LANE_STATE_SHM_KEY = 1588;
constexpr int CAPTURE_FRAME_SHM_KEY = 2580;
constexpr int STREAM_QUEUE_SHM_KEY = 1234;

constexpr uint32_t CAPTURE_FRAME_SHM_SIZE = 4147200;   // 1920x1080, 2 bytes a pixel
constexpr uint32_t STREAM_QUEUE_SHM_SIZE = 21171544;

// Overlay text written by uimain, printed by the recorder after its banner.
struct OverlayTextShm {
    int32_t reserved;
    char text[32];  // NUL-terminated, at most 31 characters
};
static_assert(sizeof(OverlayTextShm) == 36, "overlay text segment is 36 bytes");

// Recorder mode flags.
constexpr uint32_t SYSTEM_MODE_NORMAL = 0x10000000;
constexpr uint32_t SYSTEM_MODE_PARKING = 0x20000000;

// Event-type bits.
constexpr int QM_EVENT_TYPE_GSENSOR = 1;
constexpr int QM_EVENT_TYPE_MOTION = 2;
constexpr int QM_EVENT_TYPE_MANUAL = 4;
