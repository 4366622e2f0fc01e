// The microcontroller's serial protocol on /dev/ttyTCC2: 4-byte command
// frames out, 7-byte status frames in, the readings they carry and the
// battery calibration table that turns a measured supply into the shown one.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t M3_CMD_MARK = 0x32;
constexpr uint8_t M3_FRAME_ID = 0x43;
constexpr size_t M3_CMD_SIZE = 4;
constexpr size_t M3_FRAME_SIZE = 7;

enum : uint8_t {
    M3_CMD_POLL = 1,
    M3_CMD_REBOOT = 2,
    M3_CMD_POWER_OFF = 3,
    M3_CMD_HEAT_POWER_OFF = 5,
};

enum : uint8_t {
    M3_FLAG_VERSION = 0x04,
    M3_FLAG_SHORT_KEY = 0x08,
    M3_FLAG_POWER_KEY = 0x10,
    M3_FLAG_MAIN_POWER = 0x40,
    M3_FLAG_ACC = 0x80,
    M3_STATUS_ERROR = 0xFF,
};

constexpr int BATTERY_TABLE_ROWS = 201;
constexpr double MEASURED_VOLT_MIN = 10.1;
constexpr double MEASURED_VOLT_MAX = 30.0;

void buildM3Command(uint8_t cmd, uint8_t arg, uint8_t out[M3_CMD_SIZE]);
uint8_t m3Checksum(const uint8_t* bytes, size_t n);

// Temperature in degrees C from bytes 2 and 3 of a status frame.
double m3Temperature(uint8_t hi, uint8_t lo);
// Supply voltage as measured, from bytes 4 and 5.
double m3MeasuredVolt(uint8_t hi, uint8_t lo);
// The calibration table's columns; rows outside 0..200 give 0.
double getCalibratedVolt(int row);
double getMeasuredVolt(int row);
// The shown voltage for a measured one inside MEASURED_VOLT_MIN..MAX.
double shownVolt(double measured);

// Collects the bytes that the non-blocking port hands over in pieces into
// whole 7-byte frames.
class M3FrameAssembler {
public:
    // Takes up to the bytes one frame still needs from data; returns how
    // many it took. complete() is then true when a frame is whole.
    size_t feed(const uint8_t* data, size_t n);
    bool complete() const { return len == M3_FRAME_SIZE; }
    size_t pending() const { return len; }
    const uint8_t* frame() const { return buf; }
    void clear() { len = 0; }

private:
    uint8_t buf[M3_FRAME_SIZE] = {};
    size_t len = 0;
};
