// gps_capture_data: the GPS receiver's record handed to the capture side
// (28 bytes, little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct gps_capture_data {
    uint8_t hour, minute, second, reserved3;  // fix time, UTC
    float lati;                               // 4: degrees, south negative
    uint8_t dir_lati;                         // 8: 1 when lati >= 0
    uint8_t pad9[3];
    float longi;                              // 12: degrees, west negative
    uint8_t dir_long;                         // 16: 1 when longi >= 0
    uint8_t pad17[3];
    float speed;                              // 20: km/h
    uint8_t day, month, year;                 // 24: 1..31, 1..12, year - 2000
    uint8_t reserved27;
};
#pragma pack(pop)

static_assert(sizeof(gps_capture_data) == 28, "gps_capture_data is 28 bytes");
static_assert(offsetof(gps_capture_data, lati) == 4 && offsetof(gps_capture_data, longi) == 12, "gps fields");
static_assert(offsetof(gps_capture_data, speed) == 20 && offsetof(gps_capture_data, day) == 24, "gps fields");
