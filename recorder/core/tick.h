// Millisecond tick, millisecond sleep and the date/time formats.
#pragma once

#include <cstdint>
#include <ctime>

constexpr uint32_t TICK_WRAP_MS = 1000000;

// Milliseconds on a clock that wraps every 1,000,000 ms. Monotonic, so a
// clock step (first GPS fix, clock screen) never makes an interval jump.
uint32_t tick_get_ms();
// now - start, across at most one wrap.
uint32_t tick_elapsed_ms(uint32_t start, uint32_t now);
// select()-based sleep; a signal ends it early. Returns 0.
int sleep_msec(uint32_t ms);

// Date order selectors of the conversion family.
enum : int8_t { TIME_ORDER_MDY = 0, TIME_ORDER_YMD = 1, TIME_ORDER_DMY = 2 };

struct time_pair {
    int32_t sec;
    int32_t usec;
};
struct time_record {  // six-value record: date parts in selector order, then h, m, s
    int32_t d1, d2, d3, hour, min, sec;
};

int time_month_from_name(const char* text);
void time_now(time_pair* out);
time_t time_now_seconds();
time_t time_now_seconds2();
void time_diff_ns(int32_t s1, int32_t ns1, int32_t s2, int32_t ns2, int32_t* out);
int32_t time_diff_ms(int32_t s1, int32_t us1, int32_t s2, int32_t us2);
int32_t time_diff_us(int32_t s1, int32_t us1, int32_t s2, int32_t us2);
int time_parse_field(const char* text, int len);
void time_parse_text(const char* text, struct tm* tm, int8_t order);
time_t time_from_text(const char* text, time_t* out, int8_t order);
void time_format_datetime(const struct tm* tm, char* buf, int8_t order);
void time_format_compact(const struct tm* tm, char* buf);
void time_format_date(const struct tm* tm, char* buf, int8_t order);
void time_format_datetime_utc(time_t t, char* buf, int8_t order);
void time_format_date_utc(time_t t, char* buf, int8_t order);
void time_parse_columns(const char* text, struct tm* tm, int8_t order);
time_t time_from_columns(const char* text, time_t* out, int8_t order);
void time_format_columns(const struct tm* tm, char* buf, int8_t order);
void time_format_columns_utc(time_t t, char* buf, int8_t order);
void time_parse_record(const char* text, time_record* rec, int8_t order);
void time_format_record(const time_record* rec, char* buf, int8_t order);
void time_print_tm(const struct tm* tm, const char* label);
void time_print_utc(time_t t, const char* label);
void time_print_list(const time_t* list, int n);
void time_print_label(time_t t, const char* label);
