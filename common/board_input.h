// The input event record of the board's 32-bit platform, as its input
// devices deliver it (the report device /dev/input/event1): 16 bytes,
// little-endian. The host's struct input_event differs in size on 64-bit
// machines, so the board's record is defined here and never taken from
// <linux/input.h>.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct BoardInputEvent {
    uint32_t sec;    // time stamp, seconds
    uint32_t usec;   // and microseconds
    uint16_t type;   // EV_MSC 4 for a report
    uint16_t code;   // MSC_RAW 3 for a report
    int32_t value;   // the report bits in the low 8 bits
};
#pragma pack(pop)
static_assert(sizeof(BoardInputEvent) == 16);
static_assert(offsetof(BoardInputEvent, sec) == 0);
static_assert(offsetof(BoardInputEvent, usec) == 4);
static_assert(offsetof(BoardInputEvent, type) == 8);
static_assert(offsetof(BoardInputEvent, code) == 10);
static_assert(offsetof(BoardInputEvent, value) == 12);

constexpr uint16_t BOARD_EV_SYN = 0, BOARD_EV_MSC = 4, BOARD_MSC_RAW = 3;

// Report bits of the board's report driver.
constexpr uint8_t REPORT_NOCAPTURE = 0x01;
constexpr uint8_t REPORT_RCAMINSERT = 0x02;
constexpr uint8_t REPORT_RCAMREMOVE = 0x04;
constexpr uint8_t REPORT_BIT3 = 0x08;
constexpr uint8_t REPORT_MMCREMOVED = 0x10;
constexpr uint8_t REPORT_GPSCONN = 0x20;
constexpr uint8_t REPORT_GPSDISCONN = 0x40;
constexpr uint8_t REPORT_UARTOE = 0x80;
