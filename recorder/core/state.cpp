/*
 * Keeps both words in atomics, so threads share them without a lock; the reader is loaded once,
 * then tested and called.
 */
#include "core/state.h"

#include <atomic>

namespace {
std::atomic<int> g_system_running{1};
std::atomic<int (*)(void)> g_mode_reader{nullptr};
}  // namespace

void SystemSetRunning(int flag) { g_system_running = flag; }
int SystemIsRunning(void) { return g_system_running; }

void system_mode_set_reader(int (*reader)(void)) { g_mode_reader = reader; }
int system_mode_now(void)
{
    int (*reader)(void) = g_mode_reader.load();
    return reader ? reader() : 0;
}
