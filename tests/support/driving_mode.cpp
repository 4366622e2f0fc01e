/*
 * Sets accState before starting the recorder; the destructor does not itself restore it.
 */
#include "driving_mode.h"

#include "record/record_manager.h"
#include "core/config.h"

DrivingMode::DrivingMode()
{
    GetSystemConfig()->accState = 1;
    init_recoding();
    reset_system_mode();
}

DrivingMode::~DrivingMode() { deinit_recoding(); }
