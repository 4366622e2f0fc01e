// The NMEA sentence parser.
#include "event/event_nmea.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct nmea_phrase {
    const char* tag;
    int min_fields;
    int (*decoder)(int, char*[], gps_fix_data*);
};

constexpr nmea_phrase kPhrases[] = {
    {"RMC", 8, nmea_decode_rmc}, {"GGA", 0, nullptr},   {"GLL", 0, nullptr},   {"GSA", 17, nmea_decode_gsa},
    {"GSV", 0, nullptr},         {"VTG", 0, nullptr},   {"ZDA", 0, nullptr},   {"PGRMC", 0, nullptr},
    {"PGRME", 0, nullptr},       {"PGRMI", 0, nullptr}, {"PGRMO", 0, nullptr},
};

// A three-letter tag matches a talker sentence (two letters of talker, then
// the tag); proprietary sentences ("P...") match only their full names, so
// "PGRMC" is never read as an RMC.
bool tag_matches(const char* tag, const char* address, size_t address_len)
{
    if (tag[3] == '\0')
        return address_len == 5 && address[0] != 'P' && memcmp(address + 2, tag, 4) == 0;
    return strcmp(address, tag) == 0;
}

int digit_pair(const char* s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

// atof for the plain decimals of NMEA fields: the digits as one integer
// divided by a power of ten is exactly what strtod gives for up to 15
// digits; anything else (exponents, long mantissas) goes to strtod.
double field_number(const char* f)
{
    static const double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* p = f;
    bool neg = false;
    if (*p == '-' || *p == '+') neg = *p++ == '-';
    int64_t m = 0;
    int digits = 0, frac = 0;
    bool dot = false;
    for (;; p++) {
        if (*p >= '0' && *p <= '9') {
            m = m * 10 + (*p - '0');
            digits++;
            frac += dot;
        } else if (*p == '.' && !dot) {
            dot = true;
        } else {
            break;
        }
    }
    if (*p != '\0' || digits > 15) return atof(f);
    double v = (double)m / kPow10[frac];
    return neg ? -v : v;
}

int field_int(const char* f)
{
    const char* p = f;
    int v = 0, n = 0;
    for (; *p >= '0' && *p <= '9' && n < 9; p++, n++) v = v * 10 + (*p - '0');
    return *p == '\0' ? v : atoi(f);
}

bool digits(const char* s, int n)
{
    for (int i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// hhmmss.ss; an hour below the stored one means midnight has passed.
void decode_time(const char* f, gps_fix_data* r)
{
    if (!digits(f, 6)) return;
    int hour = digit_pair(f);
    if (hour < r->tm.tm_hour) r->tm.tm_mday++;
    r->tm.tm_hour = hour;
    r->tm.tm_min = digit_pair(f + 2);
    int sec = digit_pair(f + 4);
    r->tm.tm_sec = sec;
    r->frac_seconds = field_number(f + 4) - sec;
}

// ddmmyy. Decoded after the time: the sentence's own date is the last word
// on the day, whatever the midnight rule guessed.
void decode_date(const char* f, gps_fix_data* r)
{
    if (!digits(f, 6)) return;
    r->tm.tm_mday = digit_pair(f);
    r->tm.tm_mon = digit_pair(f + 2) - 1;
    r->tm.tm_year = 100 + digit_pair(f + 4);
}

void decode_latlon(const char* value, const char* hemi, char negative, double* out)
{
    if (!value[0]) return;
    double v = field_number(value);
    double deg = (double)(int)(v / 100);
    double result = deg + (v - 100 * deg) / 60;
    if (hemi[0] == negative) result = -result;
    if (result != *out) *out = result;
}

}  // namespace

extern "C" {

double nmea_utc_seconds(const struct tm* t)
{
    // Days from the civil date (proleptic Gregorian); a month outside 0..11
    // carries into the year.
    long long y = 1900LL + t->tm_year + t->tm_mon / 12;
    int m = t->tm_mon % 12;
    if (m < 0) {
        m += 12;
        y--;
    }
    int mm = m + 1;
    y -= mm <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153LL * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + t->tm_mday - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long long days = era * 146097 + doe - 719468;
    return (double)(((days * 24 + t->tm_hour) * 60 + t->tm_min) * 60 + t->tm_sec);
}

int nmea_decode_rmc(int count, char* f[], gps_fix_data* r)
{
    int mask = 0;
    if (!strcmp(f[2], "V")) {
        if (r->status == 1) {
            r->status = 0;
            mask = NMEA_STATUS_SET;
        }
        if (r->mode < 2) return mask | 0x1;
        r->mode = 1;
        return mask | NMEA_MODE_SET | 0x1;
    }
    if (strcmp(f[2], "A") != 0) return 0;
    if (count >= 10) {
        decode_time(f[1], r);
        decode_date(f[9], r);
        r->fix_time = nmea_utc_seconds(&r->tm) + r->frac_seconds;
        mask |= r->fix_time == r->prev_fix_time ? NMEA_TIME_SET : 0x10000000 | NMEA_TIME_SET;
        r->prev_fix_time = r->fix_time;
    }
    decode_latlon(f[3], f[4], 'S', &r->latitude);
    decode_latlon(f[5], f[6], 'W', &r->longitude);
    r->speed = field_number(f[7]) * 1.852;
    if (count > 8) r->course = field_number(f[8]);
    if (r->status == 1) {
        mask |= NMEA_LATLON_SET | NMEA_SPEED_SET | NMEA_TRACK_SET;
    } else {
        r->status = 1;
        mask |= NMEA_STATUS_SET | NMEA_LATLON_SET | NMEA_SPEED_SET | NMEA_TRACK_SET;
    }
    if (r->mode <= 1) {
        r->mode = 2;
        mask |= NMEA_MODE_SET;
    }
    return mask;
}

int nmea_decode_gsa(int count, char* f[], gps_fix_data* r)
{
    if (count <= 16) return 1;
    r->mode = field_int(f[2]);
    r->pdop = field_number(f[count - 3]);
    r->hdop = field_number(f[count - 2]);
    r->vdop = field_number(f[count - 1]);
    r->satellites_used = 0;
    memset(r->used, 0, sizeof r->used);
    for (int i = 3; i <= count - 4 && r->satellites_used < NMEA_MAX_SATELLITES; i++) {
        int prn = field_int(f[i]);
        if (prn > 0) r->used[r->satellites_used++] = prn;
    }
    int mask = 0x101C00;
    if (r->mode != 0 || f[2][0] != 'E') mask |= NMEA_MODE_SET;
    return mask;
}

int nmea_parse_sentence(const char* line, gps_fix_data* rec)
{
    if (!line || !rec) return 0;
    size_t len = strnlen(line, NMEA_MAX_LINE + 1);
    if (len > NMEA_MAX_LINE) return 1;
    char buf[NMEA_MAX_LINE + 1];
    size_t n = 0;
    for (; n < len; n++) {
        unsigned char c = (unsigned char)line[n];
        if (c == '*' || c < 32) break;
        buf[n] = (char)c;
    }
    buf[n] = '\0';
    char* fields[NMEA_MAX_FIELDS];
    int count = 0;
    char* p = buf[0] == '$' ? buf + 1 : buf;
    for (;;) {
        if (count == NMEA_MAX_FIELDS) return 1;
        fields[count++] = p;
        char* comma = strchr(p, ',');
        if (!comma) break;
        *comma = '\0';
        p = comma + 1;
    }
    const size_t address_len = strlen(fields[0]);
    for (const nmea_phrase& ph : kPhrases) {
        if (!tag_matches(ph.tag, fields[0], address_len)) continue;
        if (!ph.decoder || count < ph.min_fields) return 1;
        int mask = ph.decoder(count, fields, rec);
        strncpy(rec->last_tag, ph.tag, sizeof rec->last_tag - 1);
        rec->last_tag[sizeof rec->last_tag - 1] = '\0';
        rec->last_length = (int32_t)len;
        return mask;
    }
    return 0;
}

}  // extern "C"
