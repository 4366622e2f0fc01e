/*
 * Holds the table of queue, container and file functions in one atomic pointer, which starts at
 * the real modules and can be swapped at run time.
 */
#include "record/record_io.h"
#include "disk/disk_zelt.h"
#include "encoder/data_queue.h"

#include <atomic>


namespace {

// Only the normal kind passes discard on; any unknown kind is also treated as normal.
int file_closed(int kind, const char* path, int discard)
{
    if (kind == DISK_NAME_MOTION) return vx_file_created_motion(path);
    if (kind == DISK_NAME_EVENT) return vx_file_created_event(path);
    return vx_file_created_normal(path, discard);
}

// Filled by position, so the order must match the members of record_io.
const record_io kReal = {
    data_queue_open_client, data_queue_close_client, data_queue_pop,     data_queue_pop_reset,
    AVI_create_file,        AVI_set_video_stream,    AVI_set_audio_stream, AVI_set_user_stream,
    AVI_put_audio,          AVI_put_frame,           AVI_rewrite_header,
    AVI_make_durable,       AVI_release_file,        AVI_space_left,     avi_restore_state,
    disk_make_record_name,  disk_send_file_created,  file_closed,
};

std::atomic<const record_io*> g_io{&kReal};

}  // namespace

extern "C" {

const record_io* record_io_get() { return g_io.load(std::memory_order_acquire); }
// The table is not copied, so it must outlive its use.
void record_io_set(const record_io* io) { g_io.store(io ? io : &kReal, std::memory_order_release); }

}  // extern "C"
