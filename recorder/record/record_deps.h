// What the recording modules use of the other recorder modules.
#pragma once

#include "disk/disk_zelt.h"              // names, closed files
#include "encoder/data_queue.h"          // readers of the encoded-frame queue
#include "encoder/encoder_audio.h"       // audio format of the files
#include "encoder/encoder_manager.h"     // resolution table, front status
#include "encoder/encoder_video.h"       // mode change of the encoder
#include "record/aviio.h"                // the container
#include "event/event_gsensor.h"         // event sources
#include "event/event_motion.h"
#include "system/config.h"               // configuration accessors
#include "system/devinfo.h"              // MAX_CAMERA_CHANNEL, network enable
#include "system/system.h"               // SystemIsRunning
