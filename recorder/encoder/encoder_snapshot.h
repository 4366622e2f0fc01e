// Snapshot copy for the player screen: the multiplexer copies the frame on
// display into its snapshot buffer, and the recorder copies that into the
// shared segment CaptureFrameShm (key 2580), then answers 2045.
#pragma once

#include "shm_keys.h"

#include <pthread.h>

constexpr int SNAPSHOT_FRONT_BYTES = 1920 * 1080 * 2;
constexpr int SNAPSHOT_REAR_BYTES = 1280 * 720 * 2;
constexpr int JPEG_STORE_SLOTS = 15;
constexpr int JPEG_STORE_SLOT_BYTES = 40960;

// Shared with the capture layer's other users of the snapshot buffer.
extern pthread_mutex_t g_snapshot_mutex;

extern "C" {

int EncoderSnapshotRequest(int live, int value);
int EncoderSnapshotCapture(int live, int value);
int EncoderSnapshotInit(int mode);
int EncoderSnapshotDeinit();
int EncoderSnapshotTrigger();
// JPEG store: two sets of 15 slots; returns the slot used, -1 when refused.
int EncoderSnapshotStoreJpeg(int ch, const void* data, int len);
int EncoderSnapshotCopyJpeg(const void* data, int len);

}  // extern "C"
