#include "record/record_writer.h"

#include <cstdio>
#include <cstring>

#include "record/record_event.h"
#include "core/qma_malloc.h"
#include "record/record_io.h"
#include "record/record_manager.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "disk/disk_zelt.h"
#include "encoder/encoder_audio.h"
#include "encoder/encoder_manager.h"

namespace {

const record_io& io() { return *record_io_get(); }

void log_event_kinds(avi_writer* w, const char* src)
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

// The audio stream of a new file (mono PCM at the audio encoder's format).
void declare_audio(avi_handle* h)
{
    // Before the audio encoder has started its getters answer 0; a stream
    // of rate 0 would make the whole file unreadable, so the capture
    // format (22050 Hz, 16 bit) stands in.
    int rate = EncoderAudioGetSampleRate(), bits = EncoderAudioGetBitsPerSample();
    if (rate <= 0) rate = 22050;
    if (bits <= 0) bits = 16;
    io().set_audio(h, 1, rate, bits, 1);
}

void set_stream_params(avi_camera* c, int channel, int fps)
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

// Opens the file of a channel: channel 0 creates it, later channels add
// their video stream, the last one adds audio and the user stream. Resets
// the channel's timing either way.
void open_channel(avi_writer* w, int channel)
{
    const avi_writer_policy* p = w->policy;
    avi_camera* c = &w->cam[channel];
    avi_camera* c0 = &w->cam[0];
    int kind = p->file_kind(w);
    w->file_kind = kind;
    if (channel == 0) {
        char name[128];
        name[0] = 0;
        io().make_name(kind, name, sizeof name);
        snprintf(c0->path, sizeof c0->path, "%s", name);
        if (p->create_tag) printf("%s %s\n", p->create_tag, c0->path);
        c0->avi = c0->path[0] ? io().create(c0->path) : nullptr;
        if (!c0->avi)
            printf("%s:%d:: AVI CREATE FAIL: %s (error %d), retry at the next key frame\n", p->src, __LINE__,
                   c0->path, avi_last_error);
    }
    if (c0->avi) io().set_video(c0->avi, channel, c->width, c->height, (double)c->fps, c->compressor);
    if (c0->avi && channel + 1 == MAX_CAMERA_CHANNEL) {
        declare_audio(c0->avi);
        io().set_user(c0->avi, p->user_stream);
    }
    if (c0->avi) {
        if (io().rewrite_header(c0->avi) != 0) {
            // The container has released the handle.
            printf("%s:%d:: AVI HEADER FAIL: %s\n", p->src, __LINE__, c0->path);
            c0->avi = nullptr;
        } else {
            if (channel == 0) {
                printf("\033[1;32m%s %s\33[0m\n", p->opened_tag, c0->path);
                // Reported only now that the file exists.
                io().file_created(kind);
            }
            // A power cut from here on leaves the file on the card; an
            // event file gets there with its first second of frames.
            if (channel + 1 == MAX_CAMERA_CHANNEL && kind == DISK_NAME_NORMAL) io().make_durable(c0->avi);
        }
    }
    c->started = 0;
    c->seg_start_sec = c->seg_start_usec = 0;
    c->first_ms = c->last_ms = 0;
}

}  // namespace

extern "C" {

int64_t avi_frame_room(const FSH* f) { return (int64_t)fsh_vl(f) + fsh_al(f) + FSH_SIZE + 3 * (8 + 1 + 16) + 64; }

avi_writer* avi_writer_create(const avi_writer_policy* policy, const char* folder)
{
    // What a kill may lose is what waits in a file's buffer: sound for at
    // most 100 ms (frames go at once); a power cut what is not written
    // back: a second at the most.
    static const avi_flush_policy kFlush = {100, 1000};
    avi_set_flush_policy(&kFlush);
    auto* w = (avi_writer*)QMA_ALLOC(sizeof(avi_writer));
    if (!w) return nullptr;
    memset(w, 0, sizeof *w);
    pthread_mutex_init(&w->mutex, nullptr);
    w->policy = policy;
    w->segment_sec = 59;
    snprintf(w->folder, sizeof w->folder, "%s/%s", "/mnt/SD0", folder);
    return w;
}

void avi_writer_destroy(avi_writer* w, void (*after_close)(avi_writer*))
{
    if (!w) return;
    avi_writer_close(w, after_close);
    pthread_mutex_destroy(&w->mutex);
    QMA_FREE(w);
}

void avi_close_measure(avi_writer* w, const char* src, const char* lead, const char* tail)
{
    avi_camera* c = w->cam;
    avi_handle* h = c[0].avi;
    for (int k = 0; k < MAX_CAMERA_CHANNEL && k < AVI_MAX_VIDEO; k++) {
        avi_video& v = h->video[k];
        int64_t d = (int64_t)(c[k].last_ms - c[k].first_ms);
        if (!v.frames || d <= 0) continue;
        v.fps = (double)v.frames / (double)d * 1000.0;
        printf("%sCH%d Duration:%d, vframe:%ld, fps:%f%s\n", lead, k + 1, (int)d, (long)v.frames, v.fps, tail);
    }
    if (EncoderVideoGetFrontStatus() == 0) printf("[%s:%d] Front camera have problem!\n", src, __LINE__);
}

void avi_writer_open_files(avi_writer* w)
{
    if (w->policy->opening) w->policy->opening(w);
    for (int ch = 0; ch < MAX_CAMERA_CHANNEL && ch < AVI_WRITER_CHANNELS; ch++) {
        set_stream_params(&w->cam[ch], ch, w->policy->channel_fps(ch));
        open_channel(w, ch);
    }
    w->first_key_written = 0;
}

void avi_writer_close_file(avi_writer* w, int with_cut_back)
{
    const avi_writer_policy* p = w->policy;
    avi_camera* c = w->cam;
    avi_handle* h = c[0].avi;
    char done[AVI_PATH_LEN];
    snprintf(done, sizeof done, "%s", c[0].path);
    int kind = w->file_kind;
    w->event_kind = 0;
    if (!h) {
        // Nothing was created, or the container already ended the file.
        c[0].path[0] = 0;
        return;
    }
    int min_frames = c[0].fps > 0 ? c[0].fps : (int)h->video[0].fps;
    int discard = p->discard_short && h->video[0].frames < min_frames;
    avi_close_measure(w, p->src, p->close_lead, p->close_tail);
    if (with_cut_back && p->cut_back) discard = p->cut_back(w, h, done, discard);
    io().release(h);
    c[0].avi = nullptr;
    c[0].path[0] = 0;
    io().file_closed(kind, done, discard);
}

void avi_writer_renew(avi_writer* w)
{
    if (w->policy->ending) w->policy->ending(w);
    avi_writer_close_file(w, 1);
    avi_writer_open_files(w);
}

int avi_writer_open(avi_writer* w, void (*before)(avi_writer*))
{
    if (!w) return 0;
    if (w->policy->open_msg) printf("%s::%d >>%s\n", w->policy->src, __LINE__, w->policy->open_msg);
    pthread_mutex_lock(&w->mutex);
    int r = 0;
    if (!w->is_open) {
        if (before) before(w);
        avi_writer_open_files(w);
        r = 1;
        w->is_open = 1;
    }
    pthread_mutex_unlock(&w->mutex);
    return r;
}

int avi_writer_close(avi_writer* w, void (*after_close)(avi_writer*))
{
    if (!w) return 0;
    printf("%s::%d >>%s\n", w->policy->src, __LINE__, w->policy->close_msg);
    pthread_mutex_lock(&w->mutex);
    int r = 0;
    if (w->is_open) {
        w->is_open = 0;
        if (w->policy->ending) w->policy->ending(w);
        avi_writer_close_file(w, 1);
        if (after_close) after_close(w);
        r = 1;
    }
    pthread_mutex_unlock(&w->mutex);
    return r;
}

int avi_writer_put_frame(avi_writer* w, FSH* f, const uint8_t* e)
{
    if (!w || !f || !e) return 0;
    const avi_writer_policy* p = w->policy;
    pthread_mutex_lock(&w->mutex);
    int r = 0, retrigger = 0;
    const uint32_t ch = fsh_ch(f), vl = fsh_vl(f), al = fsh_al(f), vop = fsh_vop(f);
    avi_camera* c = w->cam;

    // A file that could not be created is tried again at the next key frame.
    if (w->is_open && !c[0].avi && ch == 0 && vl && vop == 1 && fsh_codectype(f) == 1) avi_writer_open_files(w);
    avi_handle* h = c[0].avi;
    if (!w->is_open || !h) goto out;
    if (!p->front_first && ch < AVI_WRITER_CHANNELS && !c[ch].started && vop != 1) goto out;

    if (p->limit_due(w, h, f)) {
        // Near the container's size limit: a new file, starting at a key
        // frame, so no group is cut short.
        printf("%s:%d:: AVI size limit, %s: %s\n", p->src, __LINE__, p->limit_text, c[0].path);
        avi_writer_renew(w);
        h = c[0].avi;
        if (!h || vop != 1 || (p->front_first && ch != 0)) {
            r = 1;
            goto out;
        }
    }

    if (al && (c[0].started || c[1].started)) io().put_audio(h, e + FSH_SIZE + vl, (int)al);
    if (!vl) goto out;
    if (ch >= (uint32_t)MAX_CAMERA_CHANNEL || ch >= AVI_WRITER_CHANNELS) goto out;
    if (p->route && p->route(w, f, e, ch)) {
        r = 1;
        goto out;
    }
    if (!c[ch].started && vop != 1) goto out;
    if (p->front_first) {
        if (ch != 0 && !w->first_key_written) goto out;
        w->first_key_written = 1;
    }
    c[ch].started = 1;

    if (fsh_codectype(f) == 1) {
        int64_t t = record_frame_ms(f);
        if (record_clock_jumped((int64_t)c[ch].last_ms, t)) {
            printf("%s:%d:: System time has been changed! timediff:%lld, old:%lld, new:%lld\n", p->src, __LINE__,
                   (long long)(t - (int64_t)c[ch].last_ms), (long long)c[ch].last_ms, (long long)t);
            retrigger = p->clock_jumped(w);
            r = 1;
            goto out;
        }
        c[ch].last_ms = (uint64_t)t;
        if (c[ch].first_ms == 0) c[ch].first_ms = (uint64_t)t;
        if (io().put_frame(h, (int)ch, e + FSH_SIZE, (int)vl, vop == 1, f, FSH_SIZE, t) != 0 && ch == 0)
            printf("%s:%d:: AVI WRITE FRAME FAIL!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n", p->src, __LINE__);
        if (ch == 0 && p->front_written) p->front_written(w, h, t);
    }
    {
        int due = p->segment_due(w, f, ch, h);
        log_event_kinds(w, p->src);
        if (due && record_is_cut_frame(f)) {
            p->cut(w);
        } else if (ch == 0 && vop == 1 && io().rewrite_header(h) != 0) {
            // The container closed the file; hand it over and start again
            // at the next key frame.
            printf("%s:%d:: AVI HEADER FAIL: %s\n", p->src, __LINE__, c[0].path);
            c[0].avi = nullptr;
            io().file_closed(w->file_kind, c[0].path, 0);
        }
    }
    r = 1;
out:
    pthread_mutex_unlock(&w->mutex);
    // Outside the writer's lock: the stop goes through the record manager,
    // the restart through the event sources.
    if (retrigger && p->retrigger) p->retrigger(w);
    return r;
}

int avi_writer_is_open(avi_writer* w)
{
    if (!w) return 0;
    pthread_mutex_lock(&w->mutex);
    int open = w->is_open;
    pthread_mutex_unlock(&w->mutex);
    return open;
}

}  // extern "C"
