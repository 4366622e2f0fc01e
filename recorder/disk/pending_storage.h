// Functions of other recorder modules that the storage code calls. The
// owners' headers are taken as soon as they are in the tree; until then
// the declarations below stand, with weak stand-ins in
// pending_storage.cpp that the owners' definitions replace at link time.
#pragma once

#include "system_config.h"

#if __has_include("system/config.h")
#include "system/config.h"
#else
extern "C" {
SystemConfig* GetSystemConfig(void);
int SaveConfigToStorage(const SystemConfig* config, const char* dir);
}
#endif

#if __has_include("system/devinfo.h")
#include "system/devinfo.h"
#else
extern "C" {
// 1 when the camera (0 front, 1 rear) is enabled in the device information.
int GetCameraEnable(int camera);
}
#endif

#if __has_include("system/app.h")
#include "system/app.h"
#else
extern "C" {
// Rear-camera link state: nonzero when the rear camera is connected.
int read_camera_check(void);
}
#endif

#if __has_include("record/record_manager.h")
#include "record/record_manager.h"
#else
extern "C" {
// Record manager: the mode bits of its status (SYSTEM_MODE_PARKING 0x20000000).
int get_system_mode(void);
}
#endif

#if __has_include("encoder/data_queue.h")
#include "encoder/data_queue.h"
#else
extern "C" {
// Lag of the normal recording's queue reader in percent, -1 without a queue.
int data_queue_get_lag_percent(void);
}
#endif

#if __has_include("encoder/encoder_manager.h")
#include "encoder/encoder_manager.h"
#else
extern "C" {
int EncoderStopAll(void);
}
#endif
