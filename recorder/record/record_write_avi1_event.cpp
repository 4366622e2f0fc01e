// Event recording writer.
#include "record/record_write_avi1_event.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "record/record_event.h"
#include "clock.h"
#include "core/qma_malloc.h"
#include "record/record_manager.h"
#include "record/record_write_common.h"
#include "sys_msg.h"
#include "core/msgq.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "disk/disk_zelt.h"

static const char kSrc[] = "record/record.write_avi1_event.c";

namespace {
avi_writer* event_avi = nullptr;
std::atomic<int> event_first_frame{0};
int64_t frame_room(const FSH* f) { return (int64_t)fsh_vl(f) + fsh_al(f) + FSH_SIZE + 3 * (8 + 1 + 16) + 64; }
// Roll over this far ahead of the container's limit, at a key frame.
constexpr int64_t ROLLOVER_MARGIN = 64ll << 20;
}  // namespace

extern "C" {

int init_avi1_event()
{
    if (event_avi) return 1;
    auto* w = (avi_writer*)QMA_ALLOC(sizeof(avi_writer));
    if (!w) {
        printf("%s:%d:: ERROR. qma_malloc() : init_avi1_event()\n", kSrc, __LINE__);
        return 0;
    }
    memset(w, 0, sizeof *w);
    pthread_mutex_init(&w->mutex, nullptr);
    w->segment_sec = 59;
    snprintf(w->folder, sizeof w->folder, "%s/%s", "/mnt/SD0", "Event");
    event_first_frame = 0;
    event_avi = w;
    return 1;
}

int deinit_avi1_event()
{
    if (!event_avi) return 0;
    avi1_event_close();
    pthread_mutex_destroy(&event_avi->mutex);
    QMA_FREE(event_avi);
    event_avi = nullptr;
    return 1;
}

int open_avi1_event_file(int channel)
{
    static const avi_open_kind how = {kSrc, nullptr, "[EVT FILE  OPEN]", 1};
    avi_writer* w = event_avi;
    int type = get_event_type();
    w->event_kind = record_event_kind(type);
    if (!(type & (QM_EVENT_TYPE_GSENSOR | QM_EVENT_TYPE_MOTION | QM_EVENT_TYPE_MANUAL)))
        printf("\033[1;31m%s:%d : Known Event Type\33[0m\n", "open_avi1_event_file", __LINE__);
    avi_open_channel(w, channel, w->event_kind == 2 ? DISK_NAME_MOTION : DISK_NAME_EVENT, &how);
    return 0;
}

int avi1_event_open_all()
{
    avi_writer* w = event_avi;
    if (!w) return 0;
    int parking = get_system_mode() == SYSTEM_MODE_PARKING;
    for (int ch = 0; ch < MAX_CAMERA_CHANNEL && ch < AVI_WRITER_CHANNELS; ch++) {
        int fps = parking ? GetParkRecordFPS(ch) : GetRecordFPS(ch);
        if (parking)
            printf("[%s:%d] Parking mode: FPS:%d\n", kSrc, __LINE__, fps);
        else
            printf("[%s:%d] Normal  mode: FPS:%d\n", kSrc, __LINE__, fps);
        avi_set_stream_params(&w->cam[ch], ch, fps);
        open_avi1_event_file(ch);
    }
    return 1;
}

int close_avi1_event_file(int channel, const char* path)
{
    avi_writer* w = event_avi;
    if (!w) return 0;
    avi_camera* c = w->cam;
    avi_handle* h = c[0].avi;
    char done[AVI_PATH_LEN];
    snprintf(done, sizeof done, "%s", path ? path : c[0].path);
    int kind = w->event_kind;
    w->event_kind = 0;
    if (!h) {
        c[0].path[0] = 0;
        return 0;
    }
    avi_close_measure(w, kSrc, "\033[1;31m>>>>>>>>>>>>>>>>>> ", "\33[0m");
    AVI_release_file(h);
    c[0].avi = nullptr;
    c[0].path[0] = 0;
    if (kind == 2)
        vx_file_created_motion(done);
    else
        vx_file_created_event(done);
    return 0;
}

int avi1_event_close_file()
{
    if (!event_avi) return 0;
    close_avi1_event_file(0, event_avi->cam[0].path);
    event_first_frame = 0;
    return 1;
}

int avi1_event_open()
{
    avi_writer* w = event_avi;
    if (!w) return 0;
    pthread_mutex_lock(&w->mutex);
    int r = 0;
    if (!w->is_open) {
        event_first_frame = 0;
        r = avi1_event_open_all();
        w->is_open = 1;
    }
    pthread_mutex_unlock(&w->mutex);
    return r;
}

int avi1_event_close()
{
    avi_writer* w = event_avi;
    if (!w) return 0;
    pthread_mutex_lock(&w->mutex);
    printf("%s::%d %X>>MSG_CLOSE_AVI_EV\n", kSrc, __LINE__, w->is_open);
    int r = 0;
    if (w->is_open) {
        w->is_open = 0;
        avi1_event_close_file();
        r = 1;
    }
    pthread_mutex_unlock(&w->mutex);
    return r;
}

int avi1_event_write_frame(FSH* f, const uint8_t* e)
{
    avi_writer* w = event_avi;
    if (!w || !f || !e) return 0;
    pthread_mutex_lock(&w->mutex);
    int r = 0;
    const uint32_t ch = fsh_ch(f), vl = fsh_vl(f), al = fsh_al(f), vop = fsh_vop(f);
    avi_camera* c = w->cam;
    int retrigger = 0;
    int64_t t = 0;

    if (w->is_open && !c[0].avi && ch == 0 && vl && vop == 1 && fsh_codectype(f) == 1) avi1_event_open_all();
    avi_handle* h = c[0].avi;
    if (!w->is_open || !h) goto out;
    if (ch < AVI_WRITER_CHANNELS && !c[ch].started && vop != 1) goto out;

    if (AVI_space_left(h) < frame_room(f) ||
        (ch == 0 && vop == 1 && c[0].started && AVI_space_left(h) < ROLLOVER_MARGIN)) {
        // An event longer than the container allows goes on in a new file,
        // at a key frame while there is room, so no group is cut short.
        printf("%s:%d:: AVI size limit, next event file: %s\n", kSrc, __LINE__, c[0].path);
        close_avi1_event_file(0, c[0].path);
        avi1_event_open_all();
        h = c[0].avi;
        if (!h || vop != 1) {
            r = 1;
            goto out;
        }
    }

    if (al && (c[0].started || c[1].started)) AVI_put_audio(h, e + FSH_SIZE + vl, (int)al);
    if (!vl) goto out;
    if (ch >= AVI_WRITER_CHANNELS || ch >= (uint32_t)MAX_CAMERA_CHANNEL) goto out;
    if (!c[ch].started && vop != 1) goto out;
    c[ch].started = 1;

    if (fsh_codectype(f) == 1) {
        t = record_frame_ms(f);
        if (record_clock_jumped((int64_t)c[ch].last_ms, t)) {
            printf("%s:%d:: System time has been changed! timediff:%lld, old:%lld, new:%lld\n", kSrc, __LINE__,
                   (long long)(t - (int64_t)c[ch].last_ms), (long long)c[ch].last_ms, (long long)t);
            w->is_open = 0;
            avi1_event_close_file();
            retrigger = 1;
            r = 1;
            goto out;
        }
        c[ch].last_ms = (uint64_t)t;
        if (c[ch].first_ms == 0) c[ch].first_ms = (uint64_t)t;
        if (ch == 0) {
            AVI_put_video(h, e + FSH_SIZE, (int)vl, vop == 1);
            AVI_put_user(h, f, FSH_SIZE);
            if (!event_first_frame) {
                avi1_set_event_start(t);
                event_first_frame = 1;
            }
        } else {
            AVI_put_video2(h, e + FSH_SIZE, (int)vl, vop == 1);
            AVI_put_user2(h, f, FSH_SIZE);
        }
    }
    if (c[ch].seg_start_sec == 0) {
        c[ch].seg_start_sec = f->sec;
        c[ch].seg_start_usec = f->msec * 1000;
    }
    avi_log_event_kinds(w, kSrc);
    if (ch == 0 && vop == 1 && AVI_rewrite_header(h) != 0) {
        printf("%s:%d:: AVI HEADER FAIL: %s\n", kSrc, __LINE__, c[0].path);
        c[0].avi = nullptr;
        int kind = w->event_kind;
        if (kind == 2)
            vx_file_created_motion(c[0].path);
        else
            vx_file_created_event(c[0].path);
    }
    r = 1;
out:
    pthread_mutex_unlock(&w->mutex);
    if (retrigger) {
        // Outside the writer's lock: the stop goes through the record
        // manager, the restart through the event sources.
        int type = get_event_type();
        send_record_event_stop(0);
        struct timeval now;
        board_gettimeofday(&now);
        record_event_retrigger(type, (int)now.tv_sec);
    }
    return r;
}

// Read from the pop threads while the manager's thread opens and closes.
int avi1_event_is_open()
{
    avi_writer* w = event_avi;
    if (!w) return 0;
    pthread_mutex_lock(&w->mutex);
    int open = w->is_open;
    pthread_mutex_unlock(&w->mutex);
    return open;
}
int avi1_event_segment_sec() { return event_avi ? event_avi->segment_sec : 0; }
int avi1_event_kind() { return event_avi ? event_avi->event_kind : 0; }
int avi1_event_has_first_frame() { return event_first_frame.load(); }

int avi1_event_send_message(int mailbox, int code)
{
    SysMsg m;
    memset(&m, 0, sizeof m);
    m.mtype = mailbox;
    m.cmd = code;
    if (msgq_send(&m) == -1) fprintf(stderr, "%s:%d::msgsnd error : \n", kSrc, __LINE__);
    return 1;
}

}  // extern "C"
