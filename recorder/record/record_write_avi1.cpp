// Normal recording writer ("write_avi"): the shared writer path with the
// one-minute segment cut, the file kept for the other cameras at a cut and
// the ring of handle states for the cut-back at an event.
#include "record/record_write_avi1.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/qma_malloc.h"
#include "record/record_io.h"
#include "record/record_manager.h"
#include "core/tick.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "disk/disk_zelt.h"

static const char kSrc[] = "record/record.write_avi1.c";

namespace {
struct resize_slot {
    avi_handle copy;
    int64_t t_ms;
};

avi_writer* write_avi = nullptr;
resize_slot* resize_ring = nullptr;  // AVI_RESIZE_SLOTS
int64_t resize_times[AVI_RESIZE_SLOTS];
int resize_next = 0;
std::atomic<int64_t> event_start_ms{0};
std::atomic<int> cut_requested{0};  // end the file at the next group end

// The file before a cut, kept open for the other cameras: each goes on in
// it until its own next key frame, so no frame falls between two files.
struct tail_file {
    bool open;
    avi_camera cam[AVI_WRITER_CHANNELS];  // cam[0] holds its handle and path
    int front_frames;                     // channel 0 frames of the new file since the cut
};
tail_file tail;

const record_io& io() { return *record_io_get(); }

void resize_clear()
{
    memset(resize_times, 0, sizeof resize_times);
    resize_next = 0;
    event_start_ms.store(0);
}

double measured_fps(int frames, uint64_t first_ms, uint64_t last_ms)
{
    if (frames <= 0 || last_ms <= first_ms) return 0.0;
    return (double)frames / (double)(last_ms - first_ms) * 1000.0;
}

// Keeps the handle as it is after a camera 1 frame, for the cut-back.
void keep_state(avi_writer* w, avi_handle* h, int64_t t_ms)
{
    if (!resize_ring || !h) return;
    resize_slot* s = &resize_ring[resize_next];
    s->copy = *h;
    s->t_ms = t_ms;
    const avi_camera* c = w->cam;
    for (int k = 0; k < AVI_MAX_VIDEO; k++) {
        const avi_video& v = h->video[k];
        if (k && !v.frames) continue;
        double fps = measured_fps(v.frames, c[k].first_ms, c[k].last_ms);
        s->copy.video[k].fps = fps == 0.0 ? v.fps : fps;
    }
    resize_times[resize_next] = t_ms;
    resize_next = (resize_next + 1) % AVI_RESIZE_SLOTS;
}

// Copy of the handle as it was after the last channel 0 frame before the
// event's first frame; false when none. Also reports that start time.
int find_resize_state(avi_handle* out, int64_t* event_start)
{
    for (int i = 0; i < 1000 && event_start_ms.load() == 0; i++) sleep_msec(1);
    int64_t start = event_start_ms.exchange(0);
    if (event_start) *event_start = start;
    int newest = (resize_next + AVI_RESIZE_SLOTS - 1) % AVI_RESIZE_SLOTS;
    printf("[%3d][%3d](%lld)(%lld)\n", newest, resize_next, (long long)resize_times[newest], (long long)start);
    if (start == 0 || !resize_ring) return 0;
    int slot = record_resize_find(resize_times, AVI_RESIZE_SLOTS, newest, start);
    if (slot < 0) return 0;
    printf("\033[1;32m[%3d][%3d](%lld)(%lld)(%d)\33[0m\n", slot, resize_next, (long long)resize_times[slot],
           (long long)start, (int)(resize_times[newest] - resize_times[slot]));
    *out = resize_ring[slot].copy;
    return 1;
}

// While an event is recorded the event file holds the frames from its
// start on; they are kept only there. Nothing is cut unless the event file
// has its first frame.
int cut_back(avi_writer* w, avi_handle* h, const char* done, int discard)
{
    if (!is_event_recording()) return discard;
    avi_handle copy;
    int64_t ev_start = 0;
    if (find_resize_state(&copy, &ev_start)) {
        printf("\033[1;32mResize File : %s(%ld)(%ld)\33[0m\n", done, (long)(h->write_pos / 1024),
               (long)(copy.write_pos / 1024));
        // A copy of an earlier file: this one lies wholly inside the
        // event's pre-event time.
        return io().restore_state(h, &copy) == 0 ? 0 : 1;
    }
    if (record_file_inside_event((int64_t)w->cam[0].first_ms, ev_start)) return 1;
    return ev_start ? 0 : discard;
}

// Closes the kept file; its channel blocks stand in for the writer's
// while it is closed. Under the writer's mutex.
void close_tail(avi_writer* w)
{
    if (!tail.open || !w) return;
    tail.open = false;
    avi_camera now[AVI_WRITER_CHANNELS];
    memcpy(now, w->cam, sizeof now);
    memcpy(w->cam, tail.cam, sizeof now);
    avi_writer_close_file(w, 0);
    memcpy(w->cam, now, sizeof now);
}

// A segment cut: with more than one camera the old file stays open for the
// other cameras until their key frames (no cut-back is pending then).
void cut_to_next_file(avi_writer* w)
{
    close_tail(w);
    if (MAX_CAMERA_CHANNEL > 1 && w->cam[0].avi && !is_event_recording()) {
        memcpy(tail.cam, w->cam, sizeof tail.cam);
        tail.open = true;
        tail.front_frames = 0;
        w->cam[0].avi = nullptr;
        w->cam[0].path[0] = 0;
    } else {
        avi_writer_close_file(w, 1);
    }
    avi_writer_open_files(w);
}

// A frame of another camera that has no key frame in the new file yet goes
// on in the kept file; true when it was taken there.
int write_to_tail(avi_writer* w, const FSH* f, const uint8_t* e, uint32_t ch)
{
    if (tail.open && ch != 0 && !w->cam[ch].started) {
        if (fsh_vop(f) == 1 && w->first_key_written) {
            // The camera moves to the new file; the kept one ends with the
            // last camera that moves.
            bool others_waiting = false;
            for (int k = 1; k < MAX_CAMERA_CHANNEL && k < AVI_WRITER_CHANNELS; k++)
                if (k != (int)ch && !w->cam[k].started) others_waiting = true;
            if (!others_waiting) close_tail(w);
            return 0;
        }
        avi_handle* h = tail.cam[0].avi;
        if (!h || fsh_codectype(f) != 1 || !tail.cam[ch].started) return h != nullptr;
        int64_t t = record_frame_ms(f);
        tail.cam[ch].last_ms = (uint64_t)t;
        io().put_frame(h, (int)ch, e + FSH_SIZE, (int)fsh_vl(f), fsh_vop(f) == 1, f, FSH_SIZE, t);
        return 1;
    }
    // A camera whose key frame never comes does not hold the kept file.
    avi_camera* c = w->cam;
    if (tail.open && ch == 0 && ++tail.front_frames > 2 * (c[0].fps > 0 ? c[0].fps : 30)) close_tail(w);
    return 0;
}

int file_kind(avi_writer*) { return DISK_NAME_NORMAL; }
int channel_fps(int ch) { return GetRecordFPS(ch); }
void opening(avi_writer*)
{
    resize_clear();
    cut_requested.store(0);
}
int limit_due(avi_writer*, avi_handle* h, const FSH* f) { return io().space_left(h) < avi_frame_room(f); }
int clock_jumped(avi_writer* w)
{
    avi_writer_renew(w);
    return 0;
}
int segment_due(avi_writer* w, const FSH* f, uint32_t ch, avi_handle* h)
{
    avi_camera* c = &w->cam[ch];
    int set_start = 0;
    int due = record_segment_due(f->sec, c->seg_start_sec, w->segment_sec, &set_start);
    if (set_start) {
        c->seg_start_sec = f->sec;
        c->seg_start_usec = f->msec * 1000;
    }
    if (!due && ch == 0 && io().space_left(h) < AVI_ROLLOVER_MARGIN) due = 1;
    if (!due && cut_requested.load()) due = 1;
    return due;
}
void cut(avi_writer* w)
{
    cut_to_next_file(w);
    w->first_key_written = 0;
}
void closed(avi_writer* w) { w->first_key_written = 0; }

const avi_writer_policy kNormal = {
    .src = kSrc, .create_tag = "[AVI OPEN]", .opened_tag = "[NOR FILE  OPEN]",
    .close_lead = ">>>>>>>>>>>>>>A1>> ", .close_tail = "", .limit_text = "next file",
    .open_msg = "MSG_OPEN_AVI1", .close_msg = "MSG_CLOSE_AVI", .front_first = 1,
    .file_kind = file_kind, .channel_fps = channel_fps, .opening = opening, .limit_due = limit_due,
    .ending = close_tail, .route = write_to_tail, .front_written = keep_state, .clock_jumped = clock_jumped,
    .segment_due = segment_due, .cut = cut, .cut_back = cut_back, .discard_short = 1,
};

}  // namespace

extern "C" {

void avi1_set_event_start(int64_t t_ms) { event_start_ms.store(t_ms); }
int64_t avi1_get_event_start() { return event_start_ms.load(); }

int init_avi1()
{
    if (write_avi) return 1;
    avi_writer* w = avi_writer_create(&kNormal, "Driving");
    auto* ring = (resize_slot*)QMA_ALLOC(sizeof(resize_slot) * AVI_RESIZE_SLOTS);
    if (!w || !ring) {
        avi_writer_destroy(w, nullptr);
        if (ring) QMA_FREE(ring);
        printf("%s:%d:: ERROR. qma_malloc() : init_avi1()\n", kSrc, __LINE__);
        return 0;
    }
    memset(ring, 0, sizeof(resize_slot) * AVI_RESIZE_SLOTS);
    resize_ring = ring;
    resize_clear();
    memset(&tail, 0, sizeof tail);
    write_avi = w;
    return 1;
}

int deinit_avi1()
{
    if (!write_avi) return 0;
    avi_writer_destroy(write_avi, closed);
    write_avi = nullptr;
    QMA_FREE(resize_ring);
    resize_ring = nullptr;
    return 1;
}

int avi1_open() { return avi_writer_open(write_avi, nullptr); }
int avi1_close() { return avi_writer_close(write_avi, closed); }
int avi1_write_frame(FSH* f, const uint8_t* e) { return avi_writer_put_frame(write_avi, f, e); }
// Read from the pop threads while the manager's thread opens and closes.
int avi1_is_open() { return avi_writer_is_open(write_avi); }

int avi1_request_cut()
{
    avi_writer* w = write_avi;
    if (!w) return 0;
    pthread_mutex_lock(&w->mutex);
    int open = w->is_open && w->cam[0].avi;
    if (open) cut_requested.store(1);
    pthread_mutex_unlock(&w->mutex);
    return open;
}

int avi1_current_path(char* out, int len)
{
    if (!out || len <= 0) return 0;
    out[0] = 0;
    if (!write_avi) return 0;
    pthread_mutex_lock(&write_avi->mutex);
    if (write_avi->cam[0].avi) snprintf(out, (size_t)len, "%s", write_avi->cam[0].path);
    pthread_mutex_unlock(&write_avi->mutex);
    return out[0] != 0;
}

}  // extern "C"
