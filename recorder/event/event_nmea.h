// NMEA 0183 sentence parser: RMC and GSA update the GPS record, the other
// known sentences are recognised and ignored. The GGA, GLL, GSV and ZDA
// decoders and the sentence writer stand beside the table for callers that
// want them; the receiver thread does not.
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
    int32_t status;        // 0 no fix, 1 fix, 2 differential fix
    int32_t satellites_used;
    int32_t used[NMEA_MAX_SATELLITES];
    double pdop, hdop, vdop;
    int32_t satellites_visible;
    char last_tag[8];
    int32_t last_length;
    double prev_fix_time;
    // Filled only by the decoders beside the table.
    double altitude;        // metres above mean sea level
    double separation;      // geoid above the WGS-84 ellipsoid, metres
    double climb;           // m/s, from the altitude change
    int32_t altitude_known;
    double altitude_clock;  // second of the day of the last altitude
    double tdop, gdop;
    // Satellites in view, by GSV part; an azimuth of -1 marks an unknown
    // position in the sky.
    int32_t view_prn[NMEA_MAX_SATELLITES];
    int32_t view_elevation[NMEA_MAX_SATELLITES];
    int32_t view_azimuth[NMEA_MAX_SATELLITES];
    int32_t view_snr[NMEA_MAX_SATELLITES];
};

// Change-mask bits of the decoders.
constexpr int NMEA_ONLINE_SET = 0x1;  // a sentence was taken
constexpr int NMEA_TIME_SET = 0x2;
constexpr int NMEA_TIMERR_SET = 0x4;
constexpr int NMEA_LATLON_SET = 0x8;
constexpr int NMEA_ALTITUDE_SET = 0x10;
constexpr int NMEA_SPEED_SET = 0x20;
constexpr int NMEA_TRACK_SET = 0x40;
constexpr int NMEA_CLIMB_SET = 0x80;
constexpr int NMEA_STATUS_SET = 0x100;
constexpr int NMEA_MODE_SET = 0x200;
constexpr int NMEA_HDOP_SET = 0x400;
constexpr int NMEA_VDOP_SET = 0x800;
constexpr int NMEA_PDOP_SET = 0x1000;
constexpr int NMEA_TDOP_SET = 0x2000;
constexpr int NMEA_GDOP_SET = 0x4000;
constexpr int NMEA_DOP_SET = NMEA_HDOP_SET | NMEA_VDOP_SET | NMEA_PDOP_SET | NMEA_TDOP_SET | NMEA_GDOP_SET;
constexpr int NMEA_SATELLITE_SET = 0x8000;  // the in-view list is complete
constexpr int NMEA_HERR_SET = 0x10000;
constexpr int NMEA_VERR_SET = 0x20000;
constexpr int NMEA_SPEEDERR_SET = 0x40000;
constexpr int NMEA_CLIMBERR_SET = 0x80000;
constexpr int NMEA_USED_SET = 0x100000;
constexpr int NMEA_NEW_TIME = 0x10000000;

extern "C" {

// The change mask; 1 for a known tag without decoder, too few or too many
// fields, or a line over NMEA_MAX_LINE; 0 for a tag not in the table.
int nmea_parse_sentence(const char* line, gps_fix_data* rec);
int nmea_decode_rmc(int count, char* fields[], gps_fix_data* rec);
int nmea_decode_gsa(int count, char* fields[], gps_fix_data* rec);
int nmea_decode_gga(int count, char* fields[], gps_fix_data* rec);
int nmea_decode_gll(int count, char* fields[], gps_fix_data* rec);
int nmea_decode_gsv(int count, char* fields[], gps_fix_data* rec);
int nmea_decode_zda(int count, char* fields[], gps_fix_data* rec);
// Empties the satellites-in-view lists and count.
void nmea_clear_satellites(gps_fix_data* rec);
// Copies a line as the parser reads it (at most NMEA_MAX_LINE characters,
// cut at "*" or a control character) into buf (NMEA_MAX_LINE + 1 bytes) and
// splits it at the commas, the address without "$" first. The field count,
// or -1 for a line too long or with more than NMEA_MAX_FIELDS fields.
int nmea_split(const char* line, char* buf, char* fields[NMEA_MAX_FIELDS]);
// Formats a sentence and writes it to fd: a text starting with "$" gets "*",
// the checksum (XOR of the characters after "$") as two hex digits and CR LF,
// anything else CR LF. The bytes written, or -1 (a text longer than
// NMEA_MAX_LINE is not sent).
int nmea_send(int fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A fix with nothing known: time, position, altitude, course, speed and
// climb NaN, mode unset.
void nmea_clear_fix(gps_fix_data* rec);
// The mask of the fields that hold numbers (time, latlon, altitude, track,
// speed, climb; mode once set).
int nmea_valid_fields(const gps_fix_data* rec);
// The names of a mask's fields ("time,latlon,..."), bounded by size;
// returns buf.
char* nmea_field_names(int mask, char* buf, size_t size);
// Copies the fields of mask (time, latlon, altitude, track, speed, climb,
// mode, status) from one fix into another.
void nmea_merge_fix(gps_fix_data* to, const gps_fix_data* from, int mask);

// Seconds since the epoch on the board clock.
double nmea_time_now();
// "%Y-%m-%dT%H:%M:%S" with an optional fraction and "Z", UTC: seconds, or
// NaN for text that is not such a time.
double nmea_iso8601_to_seconds(const char* text);
// Seconds as "%Y-%m-%dT%H:%M:%S.mmmZ" (UTC) into buf; returns buf.
char* nmea_seconds_to_iso8601(double seconds, char* buf, size_t size);
// GPS week and seconds of the week to UTC seconds since the epoch, and back;
// the GPS-UTC offset follows the leap seconds inserted since 1980.
double nmea_gps_to_utc(int week, double seconds_of_week);
void nmea_utc_to_gps(double utc, int* week, double* seconds_of_week);

// strlcat: appends within size bytes, always terminated; the length it
// tried to make.
size_t nmea_strlcat(char* dst, const char* src, size_t size);
// strlen bounded at NMEA_MAX_TEXT.
constexpr size_t NMEA_MAX_TEXT = 1000;
size_t nmea_strnlen(const char* s);
// Seconds since the epoch of a broken-down UTC time, without a time-zone lookup.
double nmea_utc_seconds(const struct tm* t);

}  // extern "C"
