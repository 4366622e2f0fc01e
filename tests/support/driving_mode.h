// The record manager up with the ignition on, so the system mode is driving:
// the frame queue then keeps frames at the driving rates and drops the
// parking mode's. Down again when the object goes.
#pragma once

struct DrivingMode {
    DrivingMode();
    ~DrivingMode();
    DrivingMode(const DrivingMode&) = delete;
    DrivingMode& operator=(const DrivingMode&) = delete;
};
