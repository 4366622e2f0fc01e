// The NMEA sentence parser.
#include "event/event_nmea.h"

#include "event/event_geodesy.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"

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
            if (++digits <= 15) m = m * 10 + (*p - '0');  // more goes to strtod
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
    if (*p == '\0') return v;
    // atoi's reading, but bounded: an out-of-range number is no undefined value.
    long l = strtol(f, nullptr, 10);
    return l > INT32_MAX ? INT32_MAX : l < INT32_MIN ? INT32_MIN : (int)l;
}

bool digits(const char* s, int n)
{
    for (int i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian), and back.
long long days_from_civil(long long y, int m, int d)
{
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153LL * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(long long z, struct tm* t)
{
    z += 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    int d = (int)(doy - (153 * mp + 2) / 5 + 1);
    int m = (int)(mp < 10 ? mp + 3 : mp - 9);
    t->tm_year = (int)(yoe + era * 400 + (m <= 2) - 1900);
    t->tm_mon = m - 1;
    t->tm_mday = d;
}

// The next calendar day; without a date yet there is nothing to advance.
void next_day(struct tm* t)
{
    if (t->tm_year == 0 || t->tm_mday == 0) return;
    civil_from_days(days_from_civil(1900LL + t->tm_year, t->tm_mon + 1, t->tm_mday) + 1, t);
}

// hhmmss.ss; an hour below the stored one means midnight has passed. A
// field out of range (no checksum guards the line) changes nothing.
bool decode_time(const char* f, gps_fix_data* r)
{
    if (!digits(f, 6)) return false;
    const int hour = digit_pair(f), min = digit_pair(f + 2), sec = digit_pair(f + 4);
    if (hour > 23 || min > 59 || sec > 60) return false;  // 60: a leap second
    if (hour < r->tm.tm_hour) next_day(&r->tm);
    r->tm.tm_hour = hour;
    r->tm.tm_min = min;
    r->tm.tm_sec = sec;
    r->frac_seconds = field_number(f + 4) - sec;
    return true;
}

// ddmmyy. Decoded after the time: the sentence's own date is the last word
// on the day, whatever the midnight rule guessed. A day or month out of
// range changes nothing.
void decode_date(const char* f, gps_fix_data* r)
{
    if (!digits(f, 6)) return;
    const int day = digit_pair(f), month = digit_pair(f + 2);
    if (day < 1 || day > 31 || month < 1 || month > 12) return;
    r->tm.tm_mday = day;
    r->tm.tm_mon = month - 1;
    r->tm.tm_year = 100 + digit_pair(f + 4);
}

// The fix time from the broken-down time; the new-time bit when it moved.
int stamp_fix_time(gps_fix_data* r)
{
    r->fix_time = nmea_utc_seconds(&r->tm) + r->frac_seconds;
    int mask = r->fix_time == r->prev_fix_time ? NMEA_TIME_SET : NMEA_NEW_TIME | NMEA_TIME_SET;
    r->prev_fix_time = r->fix_time;
    return mask;
}

// The time field of a sentence without a date: the fix time follows only
// once a date is known.
int decode_time_only(const char* f, gps_fix_data* r)
{
    if (!decode_time(f, r)) return 0;
    return r->tm.tm_year != 0 ? stamp_fix_time(r) : NMEA_TIME_SET;
}

// (d)ddmm.mmmm; a value beyond the coordinate's range (limit degrees) or
// no number at all leaves the position as it was.
void decode_latlon(const char* value, const char* hemi, char negative, double limit, double* out)
{
    if (!value[0]) return;
    double v = field_number(value);
    if (!std::isfinite(v)) return;
    double deg = std::trunc(v / 100);
    double result = deg + (v - 100 * deg) / 60;
    if (!(std::fabs(result) <= limit)) return;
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
    long long days = days_from_civil(y, m + 1, t->tm_mday);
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
        mask |= stamp_fix_time(r);
    }
    decode_latlon(f[3], f[4], 'S', 90, &r->latitude);
    decode_latlon(f[5], f[6], 'W', 180, &r->longitude);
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

int nmea_split(const char* line, char* buf, char* fields[])
{
    // One pass: copy up to the cut, splitting at the commas as it goes; the
    // rest only counts toward the length.
    int count = 0;
    fields[count++] = buf + (line[0] == '$');
    size_t i = 0;
    for (; i <= NMEA_MAX_LINE; i++) {
        const unsigned char c = (unsigned char)line[i];
        if (c == '*' || c < 32) break;
        if (c == ',') {
            if (count == NMEA_MAX_FIELDS) return -1;
            buf[i] = '\0';
            fields[count++] = buf + i + 1;
        } else {
            buf[i] = (char)c;
        }
    }
    if (i > NMEA_MAX_LINE) return -1;
    buf[i] = '\0';
    if (line[i] != '\0' && i + strnlen(line + i, NMEA_MAX_LINE + 1 - i) > NMEA_MAX_LINE) return -1;
    return count;
}

int nmea_parse_sentence(const char* line, gps_fix_data* rec)
{
    if (!line || !rec) return 0;
    char buf[NMEA_MAX_LINE + 1];
    char* fields[NMEA_MAX_FIELDS];
    const int count = nmea_split(line, buf, fields);
    if (count < 0) return 1;
    const size_t address_len = strlen(fields[0]);
    for (const nmea_phrase& ph : kPhrases) {
        if (!tag_matches(ph.tag, fields[0], address_len)) continue;
        if (!ph.decoder || count < ph.min_fields) return 1;
        int mask = ph.decoder(count, fields, rec);
        strncpy(rec->last_tag, ph.tag, sizeof rec->last_tag - 1);
        rec->last_tag[sizeof rec->last_tag - 1] = '\0';
        rec->last_length = (int32_t)strnlen(line, NMEA_MAX_LINE);
        return mask;
    }
    return 0;
}

// $GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47
// time, position, fix quality (0 none, 2 differential), satellites used,
// HDOP, altitude above sea level, geoid separation, age, station.
int nmea_decode_gga(int count, char* f[], gps_fix_data* r)
{
    if (count < 10) return 1;
    int mask = NMEA_ONLINE_SET;
    const int quality = field_int(f[6]);
    const int status = quality == 0 ? 0 : quality == 2 ? 2 : 1;
    if (status != r->status) {
        r->status = status;
        mask |= NMEA_STATUS_SET;
    }
    mask |= decode_time_only(f[1], r);
    if (status == 0) return mask;
    decode_latlon(f[2], f[3], 'S', 90, &r->latitude);
    decode_latlon(f[4], f[5], 'W', 180, &r->longitude);
    mask |= NMEA_LATLON_SET;
    r->satellites_used = field_int(f[7]);
    if (f[8][0]) {
        r->hdop = field_number(f[8]);
        mask |= NMEA_HDOP_SET;
    }
    if (f[9][0]) {
        const double altitude = field_number(f[9]);
        const double clock = r->tm.tm_hour * 3600 + r->tm.tm_min * 60 + r->tm.tm_sec + r->frac_seconds;
        if (r->altitude_known) {
            double dt = clock - r->altitude_clock;
            if (dt < -43200) dt += 86400;  // midnight passed
            if (dt > 0) {
                r->climb = (altitude - r->altitude) / dt;
                mask |= NMEA_CLIMB_SET;
            }
        }
        r->altitude = altitude;
        r->altitude_clock = clock;
        r->altitude_known = 1;
        mask |= NMEA_ALTITUDE_SET;
    }
    r->separation = count > 11 && f[11][0] ? field_number(f[11]) : nmea_geoid_separation(r->latitude, r->longitude);
    return mask;
}

// $GPGLL,4916.45,N,12311.12,W,225444,A,A*5C
// position, time, status A or V, and from NMEA 2.3 on the mode (D differential,
// N not valid).
int nmea_decode_gll(int count, char* f[], gps_fix_data* r)
{
    if (count < 7) return 1;
    if (strcmp(f[6], "A") != 0) return 0;
    if (count > 7 && !strcmp(f[7], "N")) return 0;
    int mask = NMEA_ONLINE_SET | decode_time_only(f[5], r);
    decode_latlon(f[1], f[2], 'S', 90, &r->latitude);
    decode_latlon(f[3], f[4], 'W', 180, &r->longitude);
    mask |= NMEA_LATLON_SET;
    const int status = count > 7 && !strcmp(f[7], "D") ? 2 : 1;
    if (status != r->status) {
        r->status = status;
        mask |= NMEA_STATUS_SET;
    }
    return mask;
}

void nmea_clear_satellites(gps_fix_data* r)
{
    r->satellites_visible = 0;
    memset(r->view_prn, 0, sizeof r->view_prn);
    memset(r->view_elevation, 0, sizeof r->view_elevation);
    memset(r->view_azimuth, 0, sizeof r->view_azimuth);
    memset(r->view_snr, 0, sizeof r->view_snr);
}

// $GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,12,13,06,292,00*74
// parts, this part, satellites in view, then PRN, elevation, azimuth and
// signal strength of up to four satellites (NMEA 4.10 adds a signal id).
int nmea_decode_gsv(int count, char* f[], gps_fix_data* r)
{
    if (count < 4) return 1;
    const int parts = field_int(f[1]), part = field_int(f[2]);
    if (parts < 1 || part < 1 || part > parts) return 0;
    if (part == 1) nmea_clear_satellites(r);
    const int in_view = field_int(f[3]);
    r->satellites_visible = in_view < 0 ? 0 : in_view < NMEA_MAX_SATELLITES ? in_view : NMEA_MAX_SATELLITES;
    const int first = part <= NMEA_MAX_SATELLITES / 4 ? (part - 1) * 4 : NMEA_MAX_SATELLITES;
    for (int i = 4, slot = first; i + 3 < count && slot < NMEA_MAX_SATELLITES; i += 4, slot++) {
        if (!f[i][0]) continue;
        r->view_prn[slot] = field_int(f[i]);
        r->view_elevation[slot] = field_int(f[i + 1]);
        r->view_azimuth[slot] = f[i + 1][0] && f[i + 2][0] ? field_int(f[i + 2]) : -1;
        r->view_snr[slot] = field_int(f[i + 3]);
    }
    return part == parts ? NMEA_ONLINE_SET | NMEA_SATELLITE_SET : NMEA_ONLINE_SET;
}

// $GPZDA,172809.456,12,07,1996,00,00*57
// time, day, month, four-digit year, local zone hours and minutes.
int nmea_decode_zda(int count, char* f[], gps_fix_data* r)
{
    if (count < 5) return 1;
    if (!digits(f[1], 6) || !digits(f[2], 2) || !digits(f[3], 2) || !digits(f[4], 4)) return 0;
    const int day = field_int(f[2]), month = field_int(f[3]), year = field_int(f[4]);
    if (day < 1 || day > 31 || month < 1 || month > 12 || year < 1900) return 0;
    if (!decode_time(f[1], r)) return 0;
    r->tm.tm_mday = day;
    r->tm.tm_mon = month - 1;
    r->tm.tm_year = year - 1900;
    return NMEA_ONLINE_SET | stamp_fix_time(r);
}

int nmea_send(int fd, const char* fmt, ...)
{
    char buf[NMEA_MAX_LINE + 8];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, NMEA_MAX_LINE + 1, fmt, ap);
    va_end(ap);
    if (n < 0 || n > NMEA_MAX_LINE) return -1;
    if (buf[0] == '$') {
        unsigned sum = 0;
        for (int i = 1; i < n; i++) sum ^= (unsigned char)buf[i];
        n += snprintf(buf + n, sizeof buf - n, "*%02X\r\n", sum);
    } else {
        buf[n++] = '\r';
        buf[n++] = '\n';
    }
    for (int done = 0; done < n;) {
        ssize_t w = write(fd, buf + done, (size_t)(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        done += (int)w;
    }
    return n;
}

void nmea_clear_fix(gps_fix_data* r)
{
    const double nan = std::nan("");
    r->fix_time = r->latitude = r->longitude = r->altitude = nan;
    r->course = r->speed = r->climb = nan;
    r->mode = 0;
}

int nmea_valid_fields(const gps_fix_data* r)
{
    int mask = 0;
    if (!std::isnan(r->fix_time)) mask |= NMEA_TIME_SET;
    if (!std::isnan(r->latitude) && !std::isnan(r->longitude)) mask |= NMEA_LATLON_SET;
    if (!std::isnan(r->altitude)) mask |= NMEA_ALTITUDE_SET;
    if (!std::isnan(r->course)) mask |= NMEA_TRACK_SET;
    if (!std::isnan(r->speed)) mask |= NMEA_SPEED_SET;
    if (!std::isnan(r->climb)) mask |= NMEA_CLIMB_SET;
    if (r->mode != 0) mask |= NMEA_MODE_SET;
    return mask;
}

char* nmea_field_names(int mask, char* buf, size_t size)
{
    static const struct {
        int bit;
        const char* name;
    } kNames[] = {
        {NMEA_TIME_SET, "time,"},         {NMEA_LATLON_SET, "latlon,"},   {NMEA_MODE_SET, "mode,"},
        {NMEA_ALTITUDE_SET, "altitude,"}, {NMEA_TRACK_SET, "track,"},     {NMEA_SPEED_SET, "speed,"},
        {NMEA_CLIMB_SET, "climb,"},       {NMEA_TIMERR_SET, "timerr,"},   {NMEA_HERR_SET, "herr,"},
        {NMEA_VERR_SET, "verr,"},         {NMEA_SPEEDERR_SET, "speederr,"}, {NMEA_CLIMBERR_SET, "climberr,"},
    };
    if (!buf || size == 0) return buf;
    buf[0] = '\0';
    for (const auto& n : kNames)
        if (mask & n.bit) nmea_strlcat(buf, n.name, size);
    return buf;
}

void nmea_merge_fix(gps_fix_data* to, const gps_fix_data* from, int mask)
{
    if (mask & NMEA_TIME_SET) {
        to->tm = from->tm;
        to->frac_seconds = from->frac_seconds;
        to->fix_time = from->fix_time;
    }
    if (mask & NMEA_LATLON_SET) {
        to->latitude = from->latitude;
        to->longitude = from->longitude;
    }
    if (mask & NMEA_ALTITUDE_SET) {
        to->altitude = from->altitude;
        to->separation = from->separation;
    }
    if (mask & NMEA_TRACK_SET) to->course = from->course;
    if (mask & NMEA_SPEED_SET) to->speed = from->speed;
    if (mask & NMEA_CLIMB_SET) to->climb = from->climb;
    if (mask & NMEA_MODE_SET) to->mode = from->mode;
    if (mask & NMEA_STATUS_SET) to->status = from->status;
}

double nmea_time_now()
{
    struct timeval tv;
    board_gettimeofday(&tv);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

double nmea_iso8601_to_seconds(const char* text)
{
    const double nan = std::nan("");
    if (!text) return nan;
    int y, mo, d, h, mi, s, used = 0;
    if (sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 || used != 19) return nan;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0) return nan;
    const char* p = text + used;
    double frac = 0;
    if (*p == '.') {
        double scale = 0.1;
        for (p++; *p >= '0' && *p <= '9'; p++, scale /= 10) frac += (*p - '0') * scale;
    }
    if (*p == 'Z') p++;
    if (*p) return nan;
    return (double)((days_from_civil(y, mo, d) * 24 + h) * 3600 + mi * 60 + s) + frac;
}

char* nmea_seconds_to_iso8601(double seconds, char* buf, size_t size)
{
    if (!buf || size == 0) return buf;
    if (!std::isfinite(seconds)) {
        buf[0] = '\0';
        return buf;
    }
    double whole = std::floor(seconds);
    int ms = (int)std::lround((seconds - whole) * 1000);
    if (ms == 1000) {
        whole += 1;
        ms = 0;
    }
    long long t = (long long)whole;
    long long days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    long long rest = t - days * 86400;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    civil_from_days(days, &tm);
    snprintf(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             (int)(rest / 3600), (int)(rest / 60 % 60), (int)(rest % 60), ms);
    return buf;
}

}  // extern "C"

namespace {

constexpr double kGpsEpoch = 315964800;  // 1980-01-06 00:00:00 UTC
constexpr double kWeek = 604800;

// UTC seconds at which GPS time moved one more second ahead of UTC.
constexpr double kLeapSeconds[] = {
    362793600, 394329600, 425865600,  489024000,  567993600,  631152000,  662688000,  709948800,  741484800,
    773020800, 820454400, 867715200, 915148800, 1136073600, 1230768000, 1341100800, 1435708800, 1483228800,
};

}  // namespace

extern "C" {

double nmea_gps_to_utc(int week, double seconds_of_week)
{
    const double gps = kGpsEpoch + week * kWeek + seconds_of_week;
    // The offset at a GPS instant: count the insertions before it, each
    // seen on the GPS scale (UTC moment plus the offset already in force).
    int offset = 0;
    for (double leap : kLeapSeconds)
        if (gps >= leap + offset + 1) offset++;
    return gps - offset;
}

void nmea_utc_to_gps(double utc, int* week, double* seconds_of_week)
{
    int offset = 0;
    for (double leap : kLeapSeconds)
        if (utc >= leap) offset++;
    const double gps = utc + offset - kGpsEpoch;
    const double w = std::floor(gps / kWeek);
    if (week) *week = (int)w;
    if (seconds_of_week) *seconds_of_week = gps - w * kWeek;
}

size_t nmea_strlcat(char* dst, const char* src, size_t size)
{
    const size_t have = strnlen(dst, size);
    const size_t add = strlen(src);
    if (have == size) return size + add;
    const size_t room = size - have - 1;
    const size_t n = add < room ? add : room;
    memcpy(dst + have, src, n);
    dst[have + n] = '\0';
    return have + add;
}

size_t nmea_strnlen(const char* s) { return s ? strnlen(s, NMEA_MAX_TEXT) : 0; }

}  // extern "C"
