// Functions of other recorder modules that the storage code calls. The
// owners' headers are taken as soon as they are in the tree; until then
// the declarations below stand, with weak stand-ins in
// pending_storage.cpp that the owners' definitions replace at link time.
#pragma once

#include "system/config.h"
#include "system/devinfo.h"
#include "system_config.h"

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
