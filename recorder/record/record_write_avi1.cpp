// Normal recording writer ("write_avi").
#include "record/record_write_avi1.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "record/record_event.h"
#include "core/qma_malloc.h"
#include "record/record_manager.h"
#include "record/record_write_common.h"
#include "sys_msg.h"
#include "core/msgq.h"
#include "core/tick.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "disk/disk_zelt.h"
#include "encoder/encoder_audio.h"
#include "encoder/encoder_manager.h"

static const char kSrc[] = "record/record.write_avi1.c";

namespace {
struct resize_slot {
    avi_handle copy;
    int64_t t_ms;
};

avi_writer* write_avi = nullptr;
int first_key_written = 0;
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

// Room a frame needs in the file: its chunks, their pads and index entries.
int64_t frame_room(const FSH* f) { return (int64_t)fsh_vl(f) + fsh_al(f) + FSH_SIZE + 3 * (8 + 1 + 16) + 64; }
// Roll over this far ahead of the container's limit, at a group end.
constexpr int64_t ROLLOVER_MARGIN = 64ll << 20;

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
}  // namespace

extern "C" {

void avi1_set_event_start(int64_t t_ms) { event_start_ms.store(t_ms); }
int64_t avi1_get_event_start() { return event_start_ms.load(); }

void avi_set_stream_params(avi_camera* c, int channel, int fps)
{
    c->resol = (uint8_t)GetRecordResol(channel);
    c->fps = fps;
    EncoderResolution size = {0, 0};
    EncoderGetResolution(&size, c->resol, GetSystemPAL());
    c->width = size.width;
    c->height = size.height;
    memcpy(c->compressor, "H264", 5);
    c->channel = (uint8_t)channel;
}

void avi_declare_audio(avi_handle* h)
{
    // Before the audio encoder has started its getters answer 0; a stream
    // of rate 0 would make the whole file unreadable, so the capture
    // format (22050 Hz, 16 bit) stands in.
    int rate = EncoderAudioGetSampleRate(), bits = EncoderAudioGetBitsPerSample();
    if (rate <= 0) rate = 22050;
    if (bits <= 0) bits = 16;
    AVI_set_audio_stream(h, 1, rate, bits, 1);
}

void avi_log_event_kinds(avi_writer* w, const char* src)
{
    static const struct {
        int bit;
        const char* name;
    } kinds[] = {{QM_EVENT_TYPE_MANUAL, "MANUAL"}, {QM_EVENT_TYPE_GSENSOR, "GSENSOR"}, {QM_EVENT_TYPE_MOTION, "MOTION"}};
    int now = get_event_type();
    for (const auto& k : kinds) {
        int was = w->event_kinds & k.bit, is = now & k.bit;
        if (was == is) continue;
        printf("%s:%d::%s QM_EVENT_TYPE_%s : \n", src, __LINE__, is ? "NEW" : "END", k.name);
        w->event_kinds = (w->event_kinds & ~k.bit) | is;
    }
}

int init_avi1()
{
    if (write_avi) return 1;
    auto* w = (avi_writer*)QMA_ALLOC(sizeof(avi_writer));
    auto* ring = (resize_slot*)QMA_ALLOC(sizeof(resize_slot) * AVI_RESIZE_SLOTS);
    if (!w || !ring) {
        if (w) QMA_FREE(w);
        if (ring) QMA_FREE(ring);
        printf("%s:%d:: ERROR. qma_malloc() : init_avi1()\n", kSrc, __LINE__);
        return 0;
    }
    memset(w, 0, sizeof *w);
    memset(ring, 0, sizeof(resize_slot) * AVI_RESIZE_SLOTS);
    pthread_mutex_init(&w->mutex, nullptr);
    w->segment_sec = 59;
    snprintf(w->folder, sizeof w->folder, "%s/%s", "/mnt/SD0", "Driving");
    resize_ring = ring;
    resize_clear();
    first_key_written = 0;
    write_avi = w;
    return 1;
}

int deinit_avi1()
{
    if (!write_avi) return 0;
    avi1_close();
    pthread_mutex_destroy(&write_avi->mutex);
    QMA_FREE(write_avi);
    QMA_FREE(resize_ring);
    write_avi = nullptr;
    resize_ring = nullptr;
    return 1;
}

int open_avi1_file(int channel)
{
    static const avi_open_kind how = {kSrc, "[AVI OPEN]", "[NOR FILE  OPEN]", 0};
    avi_open_channel(write_avi, channel, DISK_NAME_NORMAL, &how);
    return 0;
}

int avi1_open_all()
{
    avi_writer* w = write_avi;
    if (!w) return 0;
    resize_clear();
    cut_requested.store(0);
    for (int ch = 0; ch < MAX_CAMERA_CHANNEL && ch < AVI_WRITER_CHANNELS; ch++) {
        avi_set_stream_params(&w->cam[ch], ch, GetRecordFPS(ch));
        open_avi1_file(ch);
    }
    first_key_written = 0;
    return 1;
}

void avi1_keep_state(const avi_handle* h, int64_t t_ms)
{
    if (!resize_ring || !h) return;
    resize_slot* s = &resize_ring[resize_next];
    s->copy = *h;
    s->t_ms = t_ms;
    const avi_camera* c = write_avi->cam;
    s->copy.fps = measured_fps(h->video_frames, c[0].first_ms, c[0].last_ms);
    if (h->ch2_video_frames) s->copy.ch2_fps = measured_fps(h->ch2_video_frames, c[1].first_ms, c[1].last_ms);
    if (s->copy.fps == 0.0) s->copy.fps = h->fps;
    if (h->ch2_video_frames && s->copy.ch2_fps == 0.0) s->copy.ch2_fps = h->ch2_fps;
    resize_times[resize_next] = t_ms;
    resize_next = (resize_next + 1) % AVI_RESIZE_SLOTS;
}

int avi1_find_resize_state(avi_handle* out, int64_t* event_start)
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

// Puts the kept state back so the file ends where it was taken; false
// when the copy is of another file.
static int avi1_restore(avi_handle* h, const avi_handle* copy)
{
#if __has_include("container/aviio.h")
    return avi_restore_state(h, copy) == 0;
#else
    if (copy->file != h->file) return 0;
    void* index = h->index;
    int32_t cap = h->index_capacity;
    void* ft = h->frame_table;
    void* at = h->audio_table;
    *h = *copy;
    h->index = index;
    h->index_capacity = cap;
    h->frame_table = ft;
    h->audio_table = at;
    return 1;
#endif
}

// Closes the kept file; its channel blocks stand in for the writer's
// while it is measured. Under the writer's mutex.
void close_tail()
{
    avi_writer* w = write_avi;
    if (!tail.open || !w) return;
    tail.open = false;
    avi_camera now[AVI_WRITER_CHANNELS];
    memcpy(now, w->cam, sizeof now);
    memcpy(w->cam, tail.cam, sizeof now);
    avi_handle* h = w->cam[0].avi;
    char done[AVI_PATH_LEN];
    snprintf(done, sizeof done, "%s", w->cam[0].path);
    if (h) {
        int min_frames = w->cam[0].fps > 0 ? w->cam[0].fps : (int)h->fps;
        int discard = h->video_frames < min_frames;
        avi_close_measure(w, kSrc, ">>>>>>>>>>>>>>A1>> ", "");
        AVI_release_file(h);
        vx_file_created_normal(done, discard);
    }
    memcpy(w->cam, now, sizeof now);
}

// A segment cut: with more than one camera the old file stays open for the
// other cameras until their key frames (no cut-back is pending then).
void cut_to_next_file()
{
    avi_writer* w = write_avi;
    close_tail();
    if (MAX_CAMERA_CHANNEL > 1 && w->cam[0].avi && !is_event_recording()) {
        memcpy(tail.cam, w->cam, sizeof tail.cam);
        tail.open = true;
        tail.front_frames = 0;
        w->cam[0].avi = nullptr;
        w->cam[0].path[0] = 0;
    } else {
        close_avi1_file(0, w->cam[0].path);
    }
    avi1_open_all();
}

// A frame of another camera that has no key frame in the new file yet goes
// on in the kept file; true when it was taken there.
bool write_to_tail(const FSH* f, const uint8_t* e, uint32_t ch)
{
    avi_writer* w = write_avi;
    if (!tail.open || ch == 0 || w->cam[ch].started) return false;
    if (fsh_vop(f) == 1 && first_key_written) {
        // The camera moves to the new file; the kept one ends with the last
        // camera that moves.
        bool others_waiting = false;
        for (int k = 1; k < MAX_CAMERA_CHANNEL && k < AVI_WRITER_CHANNELS; k++)
            if (k != (int)ch && !w->cam[k].started) others_waiting = true;
        if (!others_waiting) close_tail();
        return false;
    }
    avi_handle* h = tail.cam[0].avi;
    if (!h || fsh_codectype(f) != 1 || !tail.cam[ch].started) return h != nullptr;
    int64_t t = record_frame_ms(f);
    tail.cam[ch].last_ms = (uint64_t)t;
    AVI_put_video2(h, e + FSH_SIZE, (int)fsh_vl(f), fsh_vop(f) == 1);
    AVI_put_user2(h, f, FSH_SIZE);
    return true;
}

int close_avi1_file(int channel, const char* path)
{
    avi_writer* w = write_avi;
    if (!w) return 0;
    avi_camera* c = w->cam;
    avi_handle* h = c[0].avi;
    char done[AVI_PATH_LEN];
    snprintf(done, sizeof done, "%s", path ? path : c[0].path);
    if (!h) {
        // Nothing was created, or the container already ended the file.
        c[0].path[0] = 0;
        return 0;
    }
    int min_frames = c[0].fps > 0 ? c[0].fps : (int)h->fps;
    int discard = h->video_frames < min_frames;
    avi_close_measure(w, kSrc, ">>>>>>>>>>>>>>A1>> ", "");

    if (is_event_recording()) {
        // The event file holds the frames from its start on; keep them only
        // there. Nothing is cut unless the event file has its first frame.
        avi_handle copy;
        int64_t ev_start = 0;
        int found = avi1_find_resize_state(&copy, &ev_start);
        if (found) {
            printf("\033[1;32mResize File : %s(%ld)(%ld)\33[0m\n", done, (long)(h->write_pos / 1024),
                   (long)(copy.write_pos / 1024));
            if (avi1_restore(h, &copy)) {
                discard = 0;
            } else {
                // The copy is of an earlier file: this one lies wholly
                // inside the event's pre-event time.
                discard = 1;
            }
        } else if (record_file_inside_event((int64_t)c[0].first_ms, ev_start)) {
            discard = 1;
        } else if (ev_start) {
            discard = 0;
        }
    }
    AVI_release_file(h);
    c[0].avi = nullptr;
    c[0].path[0] = 0;
    vx_file_created_normal(done, discard);
    return 0;
}

int avi1_close_file()
{
    if (!write_avi) return 0;
    close_tail();
    close_avi1_file(0, write_avi->cam[0].path);
    first_key_written = 0;
    return 1;
}

int avi1_open()
{
    avi_writer* w = write_avi;
    if (!w) return 0;
    pthread_mutex_lock(&w->mutex);
    printf("%s::%d >>MSG_OPEN_AVI1\n", kSrc, __LINE__);
    int r = 0;
    if (!w->is_open) {
        r = avi1_open_all();
        w->is_open = 1;
    }
    pthread_mutex_unlock(&w->mutex);
    return r;
}

int avi1_close()
{
    avi_writer* w = write_avi;
    if (!w) return 0;
    pthread_mutex_lock(&w->mutex);
    printf("%s::%d >>MSG_CLOSE_AVI\n", kSrc, __LINE__);
    int r = 0;
    if (w->is_open) {
        w->is_open = 0;
        avi1_close_file();
        r = 1;
    }
    pthread_mutex_unlock(&w->mutex);
    return r;
}

int avi1_write_frame(FSH* f, const uint8_t* e)
{
    avi_writer* w = write_avi;
    if (!w || !f || !e) return 0;
    pthread_mutex_lock(&w->mutex);
    int r = 0;
    const uint32_t ch = fsh_ch(f), vl = fsh_vl(f), al = fsh_al(f), vop = fsh_vop(f);
    avi_camera* c = w->cam;

    // A file that could not be created is tried again at the next key frame.
    if (w->is_open && !c[0].avi && ch == 0 && vl && vop == 1 && fsh_codectype(f) == 1) avi1_open_all();
    avi_handle* h = c[0].avi;
    if (!w->is_open || !h) goto out;

    // Near the container's size limit: a new file, starting at a key frame.
    if (AVI_space_left(h) < frame_room(f)) {
        printf("%s:%d:: AVI size limit, next file: %s\n", kSrc, __LINE__, c[0].path);
        close_tail();
        close_avi1_file(0, c[0].path);
        avi1_open_all();
        h = c[0].avi;
        if (!h || !(ch == 0 && vop == 1)) {
            r = 1;
            goto out;
        }
    }

    if (al && (c[0].started || c[1].started)) AVI_put_audio(h, e + FSH_SIZE + vl, (int)al);
    if (!vl) goto out;
    if (ch >= (uint32_t)MAX_CAMERA_CHANNEL || ch >= AVI_WRITER_CHANNELS) goto out;
    if (write_to_tail(f, e, ch)) {
        r = 1;
        goto out;
    }
    // A camera whose key frame never comes does not hold the kept file.
    if (tail.open && ch == 0 && ++tail.front_frames > 2 * (c[0].fps > 0 ? c[0].fps : 30)) close_tail();
    if (!c[ch].started && vop != 1) goto out;
    if (ch != 0 && !first_key_written) goto out;
    first_key_written = 1;
    c[ch].started = 1;

    if (fsh_codectype(f) == 1) {
        int64_t t = record_frame_ms(f);
        if (record_clock_jumped((int64_t)c[ch].last_ms, t)) {
            printf("%s:%d:: System time has been changed! timediff:%lld, old:%lld, new:%lld\n", kSrc, __LINE__,
                   (long long)(t - (int64_t)c[ch].last_ms), (long long)c[ch].last_ms, (long long)t);
            close_tail();
            close_avi1_file(0, c[0].path);
            avi1_open_all();
            r = 1;
            goto out;
        }
        c[ch].last_ms = (uint64_t)t;
        if (c[ch].first_ms == 0) c[ch].first_ms = (uint64_t)t;
        if (ch == 0) {
            if (AVI_put_video(h, e + FSH_SIZE, (int)vl, vop == 1) != 0)
                printf("%s:%d:: AVI WRITE FRAME FAIL!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n", kSrc, __LINE__);
            AVI_put_user(h, f, FSH_SIZE);
            avi1_keep_state(h, t);
        } else {
            AVI_put_video2(h, e + FSH_SIZE, (int)vl, vop == 1);
            AVI_put_user2(h, f, FSH_SIZE);
        }
    }
    {
        int set_start = 0;
        int due = record_segment_due(f->sec, c[ch].seg_start_sec, w->segment_sec, &set_start);
        if (set_start) {
            c[ch].seg_start_sec = f->sec;
            c[ch].seg_start_usec = f->msec * 1000;
        }
        if (!due && ch == 0 && AVI_space_left(h) < ROLLOVER_MARGIN) due = 1;
        if (!due && cut_requested.load()) due = 1;
        avi_log_event_kinds(w, kSrc);
        if (due && record_is_cut_frame(f)) {
            cut_to_next_file();
            first_key_written = 0;
        } else if (ch == 0 && vop == 1 && AVI_rewrite_header(h) != 0) {
            // The container closed the file; hand it over and start again
            // at the next key frame.
            printf("%s:%d:: AVI HEADER FAIL: %s\n", kSrc, __LINE__, c[0].path);
            c[0].avi = nullptr;
            vx_file_created_normal(c[0].path, 0);
        }
    }
    r = 1;
out:
    pthread_mutex_unlock(&w->mutex);
    return r;
}

// Read from the pop threads while the manager's thread opens and closes.
int avi1_is_open()
{
    avi_writer* w = write_avi;
    if (!w) return 0;
    pthread_mutex_lock(&w->mutex);
    int open = w->is_open;
    pthread_mutex_unlock(&w->mutex);
    return open;
}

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

int avi1_send_message(int mailbox, int code)
{
    SysMsg m;
    memset(&m, 0, sizeof m);
    m.mtype = mailbox;
    m.cmd = code;
    if (msgq_send(&m) == -1) fprintf(stderr, "%s:%d::msgsnd error : \n", kSrc, __LINE__);
    return 1;
}

int seq_prev(int n) { return n <= 0 ? 9999 : n - 1; }
int seq_next(int n) { return n >= 9999 ? 0 : n + 1; }

}  // extern "C"
