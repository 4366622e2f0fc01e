/*
 * Answers timing, filter and cut questions from the arguments alone, so callers keep the state and
 * act on the result. Segment cuts compare whole seconds, while the cut-back search compares
 * milliseconds. Zero marks a time not set.
 */
#include "record/record_rules.h"

#include "container/aviio.h"

extern "C" {

int64_t record_frame_ms(const FSH* f) { return (int64_t)f->sec * 1000 + f->msec; }

int record_clock_jumped(int64_t last_ms, int64_t t) { return avi_frame_time_jumped(last_ms, t); }

int record_segment_due(int32_t sec, int32_t seg_start_sec, int32_t segment_sec, int* set_start)
{
    *set_start = 0;
    int64_t elapsed = (int64_t)sec - seg_start_sec;
    // A clock that went back counts as no time passed, so it cannot end a segment.
    if (elapsed <= 0) elapsed = 0;
    // With segment_sec 60, a frame 60 s after the start stays and one at 61 s cuts.
    if (elapsed <= segment_sec) return 0;
    if (seg_start_sec == 0) {
        *set_start = 1;
        return 0;
    }
    return 1;
}

int record_is_cut_frame(const FSH* f)
{
    return fsh_ch(f) == 0 && fsh_fps(f) > 0 && fsh_fc(f) == fsh_fps(f) - 1;
}

int record_normal_channel_pass(int sub_stream, int ch, int has_audio, int max_ch, int* out_ch)
{
    *out_ch = ch;
    if (sub_stream == 1) {
        // With max_ch 2, channels 2 and 3 are written as 0 and 1; lower ones pass only with audio.
        if (ch >= max_ch) {
            *out_ch = ch - 2;
            return 1;
        }
        return has_audio ? 1 : 0;
    }
    if (ch >= max_ch) return has_audio ? 1 : 0;
    return 1;
}

int record_event_channel_pass(int sub_stream, int ch, int has_audio, int max_ch)
{
    return sub_stream == 2 || ch < max_ch || has_audio;
}

int record_event_kind(int type_bits)
{
    // Test order sets priority when several bits are set.
    if (type_bits & QM_EVENT_TYPE_GSENSOR) return 1;
    if (type_bits & QM_EVENT_TYPE_MOTION) return 2;
    if (type_bits & QM_EVENT_TYPE_MANUAL) return 4;
    return 2;
}

int record_resize_find(const int64_t* times, int n, int newest, int64_t start_ms)
{
    if (n <= 0 || newest < 0 || newest >= n) return -1;
    for (int k = 0; k < n; k++) {
        // Adding n keeps the index from going negative: n 5, newest 1, k 3 gives 3.
        int i = (newest - k + n) % n;
        if (times[i] != 0 && times[i] < start_ms) return i;
    }
    return -1;
}

int record_file_inside_event(int64_t first_ms, int64_t event_start_ms)
{
    return event_start_ms != 0 && first_ms != 0 && first_ms >= event_start_ms;
}

int64_t record_flush_wait_ms(int64_t event_end_sec, int64_t wall_now_sec, int post_max_sec, int margin_ms)
{
    int64_t left = event_end_sec - wall_now_sec;
    if (left < 0) left = 0;
    if (post_max_sec < 0) post_max_sec = 0;
    // With 10 s left, post_max_sec 5 and margin 500, the result is 5500 ms.
    if (left > post_max_sec) left = post_max_sec;
    return left * 1000 + margin_ms;
}

}  // extern "C"
