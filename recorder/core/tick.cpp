/*
 * Supplies a wrapping millisecond tick, a sleep, and conversions between time_t, struct tm and
 * fixed-position text. The tick comes from the monotonic clock, while current dates come from the
 * board clock functions. An order selector decides where year, month and day stand; in the struct
 * tm conversions an unknown selector leaves the date fields or the output buffer as they were. The
 * _utc functions break a time down with gmtime_r, whereas time_from_text and time_from_columns go
 * through mktime, which takes the fields as local time.
 */
#include "core/tick.h"

#include "clock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/select.h>
#include <sys/time.h>

uint32_t tick_get_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Reducing the seconds modulo 1000 gives the wrap: 1234.567 s becomes 234 * 1000 + 567 =
    // 234567, and the largest value is 999999.
    uint64_t ms = (uint64_t)(ts.tv_sec % 1000) * 1000 + (uint64_t)ts.tv_nsec / 1000000;
    return (uint32_t)(ms % TICK_WRAP_MS);
}

uint32_t tick_elapsed_ms(uint32_t start, uint32_t now)
{
    // Across a wrap, start 999900 and now 50 give 50 + 1000000 - 999900 = 150. An interval of a
    // full wrap or more loses its whole wraps.
    return now >= start ? now - start : now + TICK_WRAP_MS - start;
}

int sleep_msec(uint32_t ms)
{
    struct timeval tv;
    // Split because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000 us.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
    return 0;
}

static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int time_month_from_name(const char* text)
{
    // The match is exact, including case: "Mar" gives 3, "mar" gives -1.
    for (int i = 0; i < 12; ++i)
        if (strcmp(text, kMonths[i]) == 0) return i + 1;
    return -1;
}

void time_now(time_pair* out)
{
    struct timeval tv;
    board_gettimeofday(&tv);
    out->sec = (int32_t)tv.tv_sec;
    out->usec = (int32_t)tv.tv_usec;
}

time_t time_now_seconds()
{
    struct timeval tv;
    board_gettimeofday(&tv);
    return tv.tv_sec;
}

time_t time_now_seconds2() { return board_time(); }

// The sum is formed in 64 bits but stored in 32, so it holds differences up to about 2.147 seconds
// either way.
void time_diff_ns(int32_t s1, int32_t ns1, int32_t s2, int32_t ns2, int32_t* out)
{
    *out = (int32_t)((int64_t)(s2 - s1) * 1000000000LL + ns2 - ns1);
}

int32_t time_diff_ms(int32_t s1, int32_t us1, int32_t s2, int32_t us2)
{
    // The microsecond part may be negative: from 1 s 999500 us to 2 s 500 us gives 1000 - 999 = 1.
    // The 32-bit result covers about 24 days.
    return (s2 - s1) * 1000 + (us2 - us1) / 1000;
}

int32_t time_diff_us(int32_t s1, int32_t us1, int32_t s2, int32_t us2)
{
    // In 32 bits this covers intervals of up to about 35 minutes.
    return (s2 - s1) * 1000000 + us2 - us1;
}

int time_parse_field(const char* text, int len)
{
    // Copies at most four characters into a terminated buffer, so a field can be read from the
    // middle of a longer text. A field without leading digits reads as 0.
    char buf[5] = {0};
    if (len > 4) len = 4;
    if (len < 0) len = 0;
    strncpy(buf, text, (size_t)len);
    return atoi(buf);
}

// Positions of year, month and day (and their widths) for a selector.
struct DateLayout {
    int year, month, day;
};
// Gives offsets into text with single-character separators: for TIME_ORDER_DMY, "31/12/2024" has
// its day at 0, month at 3 and year at 6. On false, l is not filled in.
static bool date_layout(int8_t order, DateLayout* l)
{
    switch (order) {
    case TIME_ORDER_YMD: *l = {0, 5, 8}; return true;
    case TIME_ORDER_DMY: *l = {6, 3, 0}; return true;
    case TIME_ORDER_MDY: *l = {6, 0, 3}; return true;
    default: return false;
    }
}

void time_parse_text(const char* text, struct tm* tm, int8_t order)
{
    DateLayout l;
    if (date_layout(order, &l)) {
        tm->tm_year = time_parse_field(text + l.year, 4) - 1900;
        tm->tm_mon = time_parse_field(text + l.month, 2) - 1;
        tm->tm_mday = time_parse_field(text + l.day, 2);
    }
    // The date takes ten characters in each of the three orders, so the time of day starts at 11
    // whatever the selector.
    tm->tm_hour = time_parse_field(text + 11, 2);
    tm->tm_min = time_parse_field(text + 14, 2);
    tm->tm_sec = time_parse_field(text + 17, 2);
}

time_t time_from_text(const char* text, time_t* out, int8_t order)
{
    struct tm tm = {};
    // -1 lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    time_parse_text(text, &tm, order);
    *out = mktime(&tm);
    return *out;
}

void time_format_datetime(const struct tm* tm, char* buf, int8_t order)
{
    // struct tm counts years from 1900 and months from 0. With a four-digit year the text needs 20
    // bytes in buf, terminator included.
    int y = tm->tm_year + 1900, m = tm->tm_mon + 1, d = tm->tm_mday;
    switch (order) {
    case TIME_ORDER_YMD:
        sprintf(buf, "%04d/%02d/%02d %02d:%02d:%02d", y, m, d, tm->tm_hour, tm->tm_min, tm->tm_sec);
        break;
    case TIME_ORDER_DMY:
        sprintf(buf, "%02d/%02d/%04d %02d:%02d:%02d", d, m, y, tm->tm_hour, tm->tm_min, tm->tm_sec);
        break;
    case TIME_ORDER_MDY:
        sprintf(buf, "%02d/%02d/%04d %02d:%02d:%02d", m, d, y, tm->tm_hour, tm->tm_min, tm->tm_sec);
        break;
    default: break;
    }
}

void time_format_compact(const struct tm* tm, char* buf)
{
    // Fourteen digits without separators, such as 20240131235959; buf needs 15 bytes for a
    // four-digit year.
    sprintf(buf, "%04d%02d%02d%02d%02d%02d", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
            tm->tm_hour, tm->tm_min, tm->tm_sec);
}

void time_format_date(const struct tm* tm, char* buf, int8_t order)
{
    int y = tm->tm_year + 1900, m = tm->tm_mon + 1, d = tm->tm_mday;
    switch (order) {
    case TIME_ORDER_YMD: sprintf(buf, "%04d/%02d/%02d", y, m, d); break;
    case TIME_ORDER_DMY: sprintf(buf, "%02d/%02d/%04d", d, m, y); break;
    case TIME_ORDER_MDY: sprintf(buf, "%02d/%02d/%04d", m, d, y); break;
    default: break;
    }
}

void time_format_datetime_utc(time_t t, char* buf, int8_t order)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    time_format_datetime(&tm, buf, order);
}

void time_format_date_utc(time_t t, char* buf, int8_t order)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    time_format_date(&tm, buf, order);
}

// Column layout: five characters a part; date parts in selector order.
static bool column_order(int8_t order, int idx[3])  // idx[i]: column of year, month, day
{
    switch (order) {
    case TIME_ORDER_YMD: idx[0] = 0, idx[1] = 1, idx[2] = 2; return true;
    case TIME_ORDER_DMY: idx[0] = 2, idx[1] = 1, idx[2] = 0; return true;
    case TIME_ORDER_MDY: idx[0] = 2, idx[1] = 0, idx[2] = 1; return true;
    default: return false;
    }
}

void time_parse_columns(const char* text, struct tm* tm, int8_t order)
{
    int idx[3];
    if (column_order(order, idx)) {
        // Column i starts at byte i * 5, and atoi stops at the padding or terminator, so "07"
        // followed by spaces reads as 7. Hour, minute and second are columns 3 to 5 in each order,
        // hence bytes 15, 20 and 25.
        tm->tm_year = atoi(text + idx[0] * 5) - 1900;
        tm->tm_mon = atoi(text + idx[1] * 5) - 1;
        tm->tm_mday = atoi(text + idx[2] * 5);
    }
    tm->tm_hour = atoi(text + 15);
    tm->tm_min = atoi(text + 20);
    tm->tm_sec = atoi(text + 25);
}

time_t time_from_columns(const char* text, time_t* out, int8_t order)
{
    struct tm tm = {};
    tm.tm_isdst = -1;
    time_parse_columns(text, &tm, order);
    *out = mktime(&tm);
    return *out;
}

void time_format_columns(const struct tm* tm, char* buf, int8_t order)
{
    int idx[3];
    if (!column_order(order, idx)) return;
    int part[6];
    part[idx[0]] = tm->tm_year + 1900;
    part[idx[1]] = tm->tm_mon + 1;
    part[idx[2]] = tm->tm_mday;
    part[3] = tm->tm_hour;
    part[4] = tm->tm_min;
    part[5] = tm->tm_sec;
    // buf must hold 30 bytes, six columns of five. The spaces pad the two-digit parts.
    memset(buf, ' ', 30);
    for (int i = 0; i < 6; ++i) {
        char cell[8];
        int n = snprintf(cell, sizeof cell, i == idx[0] ? "%04d" : "%02d", part[i]);
        // July becomes '0', '7', two spaces and a terminator. The cap of four characters keeps the
        // fifth byte free for that terminator.
        memcpy(buf + i * 5, cell, (size_t)(n > 4 ? 4 : n));
        buf[i * 5 + 4] = '\0';  // each column ends in its terminator
    }
}

void time_format_columns_utc(time_t t, char* buf, int8_t order)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    time_format_columns(&tm, buf, order);
}

void time_parse_record(const char* text, time_record* rec, int8_t order)
{
    // The parts stay in text order, so the year is d1 for TIME_ORDER_YMD and d3 otherwise.
    // Day-first and month-first records can therefore share one branch here and one format in
    // time_format_record.
    if (order == TIME_ORDER_YMD) {
        rec->d1 = time_parse_field(text, 4);
        rec->d2 = time_parse_field(text + 5, 2);
        rec->d3 = time_parse_field(text + 8, 2);
    } else {
        rec->d1 = time_parse_field(text, 2);
        rec->d2 = time_parse_field(text + 3, 2);
        rec->d3 = time_parse_field(text + 6, 4);
    }
    rec->hour = time_parse_field(text + 11, 2);
    rec->min = time_parse_field(text + 14, 2);
    rec->sec = time_parse_field(text + 17, 2);
}

void time_format_record(const time_record* r, char* buf, int8_t order)
{
    sprintf(buf, order == TIME_ORDER_YMD ? "%04d/%02d/%02d %02d:%02d:%02d" : "%02d/%02d/%04d %02d:%02d:%02d",
            r->d1, r->d2, r->d3, r->hour, r->min, r->sec);
}

void time_print_tm(const struct tm* tm, const char* label)
{
    if (label)
        printf("[%s] %04d/%02d/%02d %02d/%02d/%02d\n", label, tm->tm_year + 1900, tm->tm_mon + 1,
               tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
    else
        printf("%04d/%02d/%02d %02d/%02d/%02d\n", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
               tm->tm_hour, tm->tm_min, tm->tm_sec);
}

void time_print_utc(time_t t, const char* label)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    time_print_tm(&tm, label);
}

void time_print_list(const time_t* list, int n)
{
    for (int i = 0; i < n; ++i) time_print_utc(list[i], nullptr);
}

void time_print_label(time_t t, const char* label)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[128];
    // A very long label cuts the line at the end of buf instead of overrunning it.
    snprintf(buf, sizeof buf, "[%s] %04d/%02d/%02d %02d/%02d/%02d", label ? label : " ",
             tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    printf("%s\n", buf);
}
