// What the storage code takes from the other recorder modules.
#pragma once

#include "encoder/data_queue.h"
#include "encoder/encoder_manager.h"
#include "record/record_manager.h"
#include "system/app.h"
#include "system/config.h"
#include "system/devinfo.h"
#include "system_config.h"
