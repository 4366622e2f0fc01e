// Functions of other recorder modules that the storage code calls and
// that are not on main yet. Each has a weak stand-in in
// pending_storage.cpp; the owner's definition replaces it at link time.
#pragma once

#include "system_config.h"

extern "C" {

// Configuration record and its file (system/config).
SystemConfig* GetSystemConfig(void);
int SaveConfigToStorage(SystemConfig* record, const char* directory);
// Device information (system/device): 1 when the camera (0 front, 1 rear) is enabled.
int GetCameraEnable(int camera);
// Rear-camera link state (system/app): nonzero when the rear camera is connected.
int read_camera_check(void);
// Record manager: rec_status & 0x30000000.
int get_system_mode(void);
// Encoded-frame queue: lag of the normal recording's reader in percent, -1 without a queue.
int data_queue_get_lag_percent(void);
// Encoder manager: stops every camera.
int EncoderStopAll(void);

}  // extern "C"
