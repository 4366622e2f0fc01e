// Event recording writer: the shared writer path with the event's kinds,
// the mark of its first frame (the normal file is cut back to just before
// it) and the retrigger after a clock jump.
#include "record/record_write_avi1_event.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>

#include "clock.h"
#include "record/record_event.h"
#include "record/record_io.h"
#include "record/record_manager.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "disk/disk_zelt.h"

static const char kSrc[] = "record/record.write_avi1_event.c";

namespace {
avi_writer* event_avi = nullptr;
std::atomic<int> event_first_frame{0};

int file_kind(avi_writer* w)
{
    int type = get_event_type();
    w->event_kind = record_event_kind(type);
    if (!(type & (QM_EVENT_TYPE_GSENSOR | QM_EVENT_TYPE_MOTION | QM_EVENT_TYPE_MANUAL)))
        printf("\033[1;31m%s:%d : Known Event Type\33[0m\n", "open_avi1_event_file", __LINE__);
    return w->event_kind == 2 ? DISK_NAME_MOTION : DISK_NAME_EVENT;
}

int channel_fps(int ch)
{
    int parking = get_system_mode() == SYSTEM_MODE_PARKING;
    int fps = parking ? GetParkRecordFPS(ch) : GetRecordFPS(ch);
    printf("[%s:%d] %s mode: FPS:%d\n", kSrc, __LINE__, parking ? "Parking" : "Normal ", fps);
    return fps;
}

// An event longer than the container allows goes on in a new file, at a
// key frame while there is room.
int limit_due(avi_writer* w, avi_handle* h, const FSH* f)
{
    int64_t left = record_io_get()->space_left(h);
    return left < avi_frame_room(f) ||
           (fsh_ch(f) == 0 && fsh_vop(f) == 1 && w->cam[0].started && left < AVI_ROLLOVER_MARGIN);
}

void mark_first_frame(avi_writer*, avi_handle*, int64_t t)
{
    if (!event_first_frame) {
        avi1_set_event_start(t);
        event_first_frame = 1;
    }
}

void closed(avi_writer*) { event_first_frame = 0; }

int clock_jumped(avi_writer* w)
{
    w->is_open = 0;
    avi_writer_close_file(w, 1);
    closed(w);
    return 1;
}

void retrigger(avi_writer*)
{
    int type = get_event_type();
    send_record_event_stop(0);
    struct timeval now;
    board_gettimeofday(&now);
    record_event_retrigger(type, (int)now.tv_sec);
}

// An event file has no segments: only each camera's start is noted.
int segment_due(avi_writer* w, const FSH* f, uint32_t ch, avi_handle*)
{
    avi_camera* c = &w->cam[ch];
    if (c->seg_start_sec == 0) {
        c->seg_start_sec = f->sec;
        c->seg_start_usec = f->msec * 1000;
    }
    return 0;
}

const avi_writer_policy kEvent = {
    .src = kSrc, .opened_tag = "[EVT FILE  OPEN]",
    .close_lead = "\033[1;31m>>>>>>>>>>>>>>>>>> ", .close_tail = "\33[0m",
    .limit_text = "next event file", .close_msg = "MSG_CLOSE_AVI_EV", .user_stream = 1,
    .file_kind = file_kind, .channel_fps = channel_fps, .limit_due = limit_due,
    .front_written = mark_first_frame, .clock_jumped = clock_jumped, .retrigger = retrigger, .segment_due = segment_due,
};

void reset_first_frame(avi_writer*) { event_first_frame = 0; }

}  // namespace

extern "C" {

int init_avi1_event()
{
    if (event_avi) return 1;
    event_avi = avi_writer_create(&kEvent, "Event");
    if (!event_avi) {
        printf("%s:%d:: ERROR. qma_malloc() : init_avi1_event()\n", kSrc, __LINE__);
        return 0;
    }
    event_first_frame = 0;
    return 1;
}

int avi1_event_open() { return avi_writer_open(event_avi, reset_first_frame); }
int avi1_event_close() { return avi_writer_close(event_avi, closed); }
int avi1_event_write_frame(FSH* f, const uint8_t* e) { return avi_writer_put_frame(event_avi, f, e); }
int avi1_event_is_open() { return avi_writer_is_open(event_avi); }
int avi1_event_kind() { return event_avi ? event_avi->event_kind : 0; }
int avi1_event_has_first_frame() { return event_first_frame.load(); }

int deinit_avi1_event()
{
    if (!event_avi) return 0;
    avi_writer_destroy(event_avi, closed);
    event_avi = nullptr;
    return 1;
}

}  // extern "C"
