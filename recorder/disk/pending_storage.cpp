// Weak stand-ins for functions other modules own (see pending_storage.h).
// Declared here on their own, so an owner's header never meets them.

#include <atomic>
#include <cstdio>

namespace {

void not_built(std::atomic<bool>& once, const char* name)
{
    if (!once.exchange(true)) printf("%s: not built yet\n", name);
}

}  // namespace

extern "C" {

__attribute__((weak)) int read_camera_check(void)
{
    static std::atomic<bool> once;
    not_built(once, "read_camera_check");
    return 0;
}

__attribute__((weak)) int data_queue_get_lag_percent(void)
{
    static std::atomic<bool> once;
    not_built(once, "data_queue_get_lag_percent");
    return -1;
}

__attribute__((weak)) int EncoderStopAll(void)
{
    static std::atomic<bool> once;
    not_built(once, "EncoderStopAll");
    return 1;
}

}  // extern "C"
