/*
 * Opens an AVI file one channel at a time and, before it is released, replaces the nominal frame
 * rates with measured ones. Channel 0 creates the container and the handle is kept in cam[0].avi
 * alone; later channels attach to that handle, so channels must be opened in ascending order. The
 * last channel completes the stream list with audio and the user stream. After a failed creation
 * or header write cam[0].avi is null, and the remaining channels only reset their timing.
 */
#include "record/record_write_common.h"

#include <cstdio>

#include "record/record_manager.h"
#include "core/devinfo.h"
#include "disk/disk_zelt.h"
#include "encoder/encoder_manager.h"

extern "C" {

void avi_open_channel(avi_writer* w, int channel, int kind, const avi_open_kind* how)
{
    avi_camera* c = &w->cam[channel];
    avi_camera* c0 = &w->cam[0];
    if (channel == 0) {
        char name[128];
        name[0] = 0;
        disk_make_record_name(kind, name, sizeof name);
        snprintf(c0->path, sizeof c0->path, "%s", name);
        if (how->create_tag) printf("%s %s\n", how->create_tag, c0->path);
        // An empty name skips the creation and takes the same failure path as a create error.
        c0->avi = c0->path[0] ? AVI_create_file(c0->path) : nullptr;
        if (!c0->avi) {
            printf("%s:%d:: AVI CREATE FAIL: %s (error %d), retry at the next key frame\n", how->src, __LINE__,
                   c0->path, avi_last_error);
        } else {
            AVI_set_video_stream(c0->avi, c->width, c->height, (double)c->fps, c->compressor);
        }
    } else if (c0->avi) {
        AVI_set_video_stream2(c0->avi, c->width, c->height, (double)c->fps, c->compressor);
    }
    if (c0->avi && channel + 1 == MAX_CAMERA_CHANNEL) {
        avi_declare_audio(c0->avi);
        AVI_set_user_stream(c0->avi, how->user_stream);
    }
    if (c0->avi) {
        if (AVI_rewrite_header(c0->avi) != 0) {
            // The container has released the handle.
            printf("%s:%d:: AVI HEADER FAIL: %s\n", how->src, __LINE__, c0->path);
            c0->avi = nullptr;
        } else {
            if (channel == 0) {
                printf("\033[1;32m%s %s\33[0m\n", how->opened_tag, c0->path);
                // Reported only now that the file exists.
                disk_send_file_created(kind);
            }
            // A power cut from here on leaves the file on the card; an
            // event file gets there with its first second of frames.
            if (channel + 1 == MAX_CAMERA_CHANNEL && kind == DISK_NAME_NORMAL) AVI_make_durable(c0->avi);
        }
    }
    // Zero means "not set yet" for the segment start and first_ms; the frame path fills them from
    // the first frames.
    c->started = 0;
    c->seg_start_sec = c->seg_start_usec = 0;
    c->first_ms = c->last_ms = 0;
}

void avi_close_measure(avi_writer* w, const char* src, const char* lead, const char* tail)
{
    avi_camera* c = w->cam;
    avi_handle* h = c[0].avi;
    int64_t d0 = (int64_t)(c[0].last_ms - c[0].first_ms);
    int64_t d1 = MAX_CAMERA_CHANNEL > 1 ? (int64_t)(c[1].last_ms - c[1].first_ms) : 0;
    // Frames over milliseconds times 1000: 1770 frames in 59000 ms give 30 fps. Without frames or
    // with no positive span the nominal rate stays, which also avoids a division by zero.
    if (h->video_frames && d0 > 0) {
        h->fps = (double)h->video_frames / (double)d0 * 1000.0;
        printf("%sCH1 Duration:%d, vframe:%ld, fps:%f%s\n", lead, (int)d0, (long)h->video_frames, h->fps, tail);
    }
    if (h->ch2_video_frames && d1 > 0) {
        h->ch2_fps = (double)h->ch2_video_frames / (double)d1 * 1000.0;
        printf("%sCH2 Duration:%d, vframe:%ld, fps:%f%s\n", lead, (int)d1, (long)h->ch2_video_frames, h->ch2_fps,
               tail);
    }
    if (EncoderVideoGetFrontStatus() == 0) printf("[%s:%d] Front camera have problem!\n", src, __LINE__);
}

}  // extern "C"
