/*
 * Keeps the board's wall clock. In a simulated build a read is the host time plus an offset in
 * whole seconds, and setting the time stores a new offset in a node and in an atomic; otherwise
 * both go straight to the system clock. board_time reads through board_gettimeofday, so it follows
 * the same offset.
 */
#include "clock.h"

#include "board.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#ifdef BOARD_SIM
namespace {

constexpr const char* kOffsetNode = "/var/lib/board/clock_offset";

std::atomic<long long> g_offset{0};
std::atomic<long long> g_next_refresh_ms{0};

long long mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Other processes of the board may set the clock; re-read at most once a second.
long long offset_s()
{
    long long now = mono_ms();
    if (now >= g_next_refresh_ms.load(std::memory_order_relaxed)) {
        std::string t;
        // A failed read keeps the last known offset instead of jumping back to host time.
        if (board_read_node(kOffsetNode, &t, 64)) g_offset = atoll(t.c_str());
        g_next_refresh_ms = now + 1000;
    }
    return g_offset.load();
}

}  // namespace

int board_gettimeofday(struct timeval* tv)
{
    int r = gettimeofday(tv, nullptr);
    tv->tv_sec += (time_t)offset_s();
    return r;
}

int board_settime(time_t t)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // With the host at 1000 and t = 4600 the offset is 3600, or negative for a time in the past.
    long long off = (long long)t - (long long)tv.tv_sec;
    char buf[32];
    snprintf(buf, sizeof buf, "%lld\n", off);
    if (!board_write_node(kOffsetNode, buf)) return -1;
    g_offset = off;
    g_next_refresh_ms = mono_ms() + 1000;
    return 0;
}
#else
int board_gettimeofday(struct timeval* tv) { return gettimeofday(tv, nullptr); }

int board_settime(time_t t)
{
    struct timeval tv = {t, 0};
    return settimeofday(&tv, nullptr);
}
#endif

time_t board_time(time_t* out)
{
    struct timeval tv;
    board_gettimeofday(&tv);
    if (out) *out = tv.tv_sec;
    return tv.tv_sec;
}
