/*
 * Forwards event window queries and restart requests to two registered callbacks, held in atomic
 * pointers so they can be set while other threads call.
 */
#include "record/record_event.h"

#include <atomic>

namespace {
std::atomic<record_event_window_reader> g_reader{nullptr};
std::atomic<record_event_retrigger_fn> g_retrigger{nullptr};

void read_window(int32_t* type, int32_t* end_t)
{
    // Loaded once, so the null test and the call use the same pointer even if it is replaced in
    // between.
    record_event_window_reader reader = g_reader.load();
    if (reader) reader(type, end_t);
}
}  // namespace

void record_set_event_window_reader(record_event_window_reader reader) { g_reader = reader; }

int get_event_type()
{
    int32_t type = 0;
    read_window(&type, nullptr);
    return type;
}

int get_event_end_time()
{
    int32_t end = 0;
    read_window(nullptr, &end);
    return end;
}

void record_set_event_retrigger(record_event_retrigger_fn retrigger) { g_retrigger = retrigger; }

int record_event_retrigger(int type, int time)
{
    record_event_retrigger_fn retrigger = g_retrigger.load();
    return retrigger ? retrigger(type, time) : 0;
}
