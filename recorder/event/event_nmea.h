// NMEA 0183 sentence parser: RMC and GSA update the GPS record, the other
// known sentences are recognised and ignored.
#pragma once

#include <cstdint>
#include <ctime>

constexpr int NMEA_MAX_LINE = 164;     // longer lines are refused
constexpr int NMEA_MAX_FIELDS = 64;    // a sentence with more fields is refused
constexpr int NMEA_MAX_SATELLITES = 20;

// The GPS record, owned by the receiver thread.
struct gps_fix_data {
    struct tm tm;          // fix time, broken-down UTC
    double frac_seconds;   // the time field's part after the whole seconds
    double fix_time;       // seconds since the epoch, with the fraction
    int32_t mode;          // 0 unset, 1 no fix, 2 2D, 3 3D
    double latitude;       // degrees, south negative
    double longitude;      // degrees, west negative
    double course;         // degrees
    double speed;          // km/h
    int32_t status;        // 0 no fix, 1 fix
    int32_t satellites_used;
    int32_t used[NMEA_MAX_SATELLITES];
    double pdop, hdop, vdop;
    int32_t satellites_visible;
    char last_tag[8];
    int32_t last_length;
    double prev_fix_time;
};

// Change-mask bits of the decoders.
constexpr int NMEA_TIME_SET = 0x2;
constexpr int NMEA_LATLON_SET = 0x8;
constexpr int NMEA_SPEED_SET = 0x20;
constexpr int NMEA_TRACK_SET = 0x40;
constexpr int NMEA_STATUS_SET = 0x100;
constexpr int NMEA_MODE_SET = 0x200;

extern "C" {

// The change mask; 1 for a known tag without decoder, too few or too many
// fields, or a line over NMEA_MAX_LINE; 0 for a tag not in the table.
int nmea_parse_sentence(const char* line, gps_fix_data* rec);
int nmea_decode_rmc(int count, char* fields[], gps_fix_data* rec);
int nmea_decode_gsa(int count, char* fields[], gps_fix_data* rec);
// Seconds since the epoch of a broken-down UTC time, without a time-zone lookup.
double nmea_utc_seconds(const struct tm* t);

}  // extern "C"
