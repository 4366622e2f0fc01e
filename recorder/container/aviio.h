// AVI container of the recordings: one RIFF "AVI " file with up to two
// H.264 video streams, one PCM audio stream and one data stream carrying
// the 72-byte FSH of every video frame. The header is always 2048 bytes,
// so frame data starts at offset 2048 and an interrupted file keeps the
// header of its last rewrite. All numbers in the file are little-endian.
//
// Writing: AVI_create_file, declare streams, AVI_put_* per chunk,
// AVI_rewrite_header now and then, AVI_release_file at the end.
// Reading: AVI_open_for_reading (with rebuild=1 it walks the movie list,
// builds a fresh index, and AVI_release_file writes it).
//
// Errors: -1 (or null) with avi_last_error set to one of AVI_ERR_*.
// A write error of the card (ENOSPC, EIO, ...) ends the file: the handle
// is cut back to the chunks the kernel accepted, later chunk writes are
// refused, and AVI_release_file still writes a clean index and header.
#pragma once

#include <cstdint>

struct avi_stream;  // buffered writer/reader of one open file (aviio.cpp)

// One idx1 entry exactly as stored in the file (16 bytes).
struct avi_index_entry {
    char id[4];
    uint32_t flags;   // AVI_IF_KEY for key frames and audio, else 0
    uint32_t offset;  // absolute file offset of the chunk header
    uint32_t length;  // data length without padding
};
static_assert(sizeof(avi_index_entry) == 16, "idx1 entry is 16 bytes");

struct avi_frame_entry {  // reader: one camera 1 frame
    uint32_t offset;      // file offset of the data
    uint32_t length;
};
struct avi_audio_entry {  // reader: one audio chunk
    uint32_t offset;
    uint32_t length;
    uint32_t bytes_before;  // audio bytes of all earlier chunks
};

constexpr int AVI_MAX_VIDEO = 2;

// One video stream of a file.
struct avi_video {
    int32_t width, height;
    double fps;
    char compressor[8];
    int32_t strn;  // stream number
    int32_t start, frames;
    char tag[4];
    int32_t pos;  // reader: next frame
    // Stream header scale as read from a file (0 on a new file: the scale
    // then follows fps). A rebuilt file keeps it, so repeated rebuilds
    // never drift the frame rate.
    uint32_t scale;
    // Frame rate the H.264 stream declares in its sequence parameter set
    // (VUI timing), 0 when unknown. The header never claims a faster rate:
    // a reader on the stream's clock would see two frames at one tick.
    double vui_fps;
};

struct avi_handle {
    avi_stream* file;  // the open file
    int32_t mode;      // 0 written (or being rebuilt), 1 read only
    int32_t strnum;
    int32_t start_sec, start_msec;  // first data chunk found by the rebuild walk
    int32_t end_sec, end_msec;      // last data chunk found by the rebuild walk

    avi_video video[AVI_MAX_VIDEO];  // camera 1, camera 2 (strn 0: no camera 2 stream)

    int32_t a_fmt, a_chans, a_rate, a_bits;
    int32_t audio_strn;  // 0 = no audio stream
    int32_t audio_bytes;
    int32_t audio_chunks;
    char audio_tag[4];
    int32_t audio_posc, audio_posb;

    int32_t user_strn;  // 0 = no data stream
    int32_t user_type;  // 0 normal recordings, 1 event recordings
    int32_t user_frames;
    char user_tag[4];
    int32_t user_pos;

    int32_t write_pos;  // where the next chunk goes
    int32_t index_count, index_capacity;
    avi_index_entry* index;
    avi_frame_entry* frame_table;
    avi_audio_entry* audio_table;
    int32_t last_chunk_pos, last_chunk_len;
    int32_t index_required;
    int32_t movi_offset;

    uint32_t user_scale;  // the data stream's, as read from a file
    int32_t rebuilt;  // 1 for a handle of the index rebuild
    int32_t defer_sync;  // 1: the finish leaves the flush to the card's sync that precedes the rename
    int32_t failed;   // 1 once a card write failed: the file is ended
    uint32_t serial;  // unique per opened file (tells copies of different files apart)
};

// What the writer hands the container (module-wide; installed once at
// start-up, before any file is written). What a kill or a power cut loses
// is bounded in time, not bytes.
struct avi_flush_policy {
    // Small chunks (sound) wait in the file's buffer to go with the next
    // frame's write, at most this many milliseconds; a frame itself goes
    // to the kernel in one write, straight from the caller's memory.
    int hold_ms;
    // What a file holds is written back to the card (data and the file
    // system's record of it) at camera 1 key frames so that no more than
    // this many milliseconds pass between write-backs; a file whose
    // creation is not yet durable is made durable this long after it was
    // created, at any frame (0: never).
    int sync_interval_ms;
};

enum {
    AVI_ERR_NONE = 0,
    AVI_ERR_SIZELIM = 1,
    AVI_ERR_OPEN = 2,
    AVI_ERR_READ = 3,
    AVI_ERR_WRITE = 4,
    AVI_ERR_WRITE_INDEX = 5,
    AVI_ERR_CLOSE = 6,
    AVI_ERR_NOT_PERM = 7,
    AVI_ERR_NO_MEM = 8,
    AVI_ERR_NO_AVI = 9,
    AVI_ERR_NO_HDRL = 10,
    AVI_ERR_NO_MOVI = 11,
    AVI_ERR_NO_VIDS = 12,
    AVI_ERR_NO_IDX = 13,
    AVI_ERR_UNKNOWN = 14,
};

constexpr int AVI_HEADER_BYTES = 2048;
constexpr uint32_t AVI_IF_KEY = 16;
constexpr int64_t AVI_MAX_LEN = 2000000000;
constexpr int AVI_STREAM_BUFFER = 262144;

// Chunk kinds of avi_append_chunk.
enum { AVI_KIND_VIDEO = 0, AVI_KIND_AUDIO = 1, AVI_KIND_USER = 2 };

extern "C" {

// Per thread: each writer and reader sees the error of its own last call.
extern thread_local int avi_last_error;

void avi_set_flush_policy(const avi_flush_policy* policy);
// Told what the card did (the owner of the card listens): ok 1 when written
// data reached the kernel's write-back, ok 0 (errno in err) when a file
// could not be created or a write failed. Null: nobody listens.
void avi_set_io_listener(void (*io_result)(int ok, int err));

// Writing.
// A file whose first bytes or header cannot be written holds nothing and
// is removed at once (and reported through io_result).
avi_handle* AVI_create_file(const char* path);
// Makes the file's creation durable: header, data so far and the
// directory entry reach the card. 0, or -1 (the file stays usable).
int AVI_make_durable(avi_handle* h);
// Write-backs started on this file (durable creation included).
int avi_get_sync_count(const avi_handle* h);
// Streams are declared in the file's order: camera 1, camera 2, audio, data.
int AVI_set_video_stream(avi_handle* h, int cam, int width, int height, double fps, const char* compressor);
int AVI_set_audio_stream(avi_handle* h, int channels, int rate, int bits, int format);
int AVI_set_user_stream(avi_handle* h, int type);
int AVI_put_video(avi_handle* h, int cam, const void* data, int length, int key);
int AVI_put_audio(avi_handle* h, const void* data, int length);
// A camera's frame and its frame header in one write (with whatever small
// chunks wait in the buffer ahead of it), straight from the caller's memory.
// frame_ms: the frame's capture time in ms (0 unknown), which paces the
// write-backs by the groups' own length.
int AVI_put_frame(avi_handle* h, int cam, const void* data, int length, int key, const void* fsh, int fsh_length,
                  int64_t frame_ms);
// The frame header of a camera's frame (its own data chunk id).
int AVI_put_user(avi_handle* h, int cam, const void* fsh, int length);
int avi_repeat_last_chunk(avi_handle* h);
int avi_append_chunk(avi_handle* h, const void* data, int length, int kind, int cam, int key);
int avi_push_index_entry(avi_handle* h, const char* id, uint32_t flags, uint32_t offset, uint32_t length);
int avi_put_chunk(avi_handle* h, const char* id, const void* data, int length);
// On failure the file is ended (index and header written as far as the
// card allows) and the handle released: the caller must drop it.
int AVI_rewrite_header(avi_handle* h);
int AVI_finish_file(avi_handle* h);
int AVI_release_file(avi_handle* h);
// Builds the 2048-byte header image into hdr.
int AVI_close_output_file(avi_handle* h, uint8_t* hdr, int with_index);
int64_t AVI_space_left(avi_handle* h);

// Puts a copy of this file's handle (taken earlier with a plain struct
// copy) back in place, keeping the live buffers, so the file ends where
// the copy was taken. Returns 0, or -1 when the copy belongs to another
// file or lies beyond what the card accepted.
int avi_restore_state(avi_handle* h, const avi_handle* copy);

int avi_get_video_frames(const avi_handle* h);
double avi_get_frame_rate(const avi_handle* h);
int avi_get_width(const avi_handle* h);
int avi_get_height(const avi_handle* h);
const char* avi_get_compressor(const avi_handle* h);
int avi_get_audio_channels(const avi_handle* h);
int avi_get_audio_bits(const avi_handle* h);
int avi_get_audio_format(const avi_handle* h);
int avi_get_audio_rate(const avi_handle* h);
int avi_get_audio_bytes(const avi_handle* h);
int avi_get_sample_size(const avi_handle* h);
int avi_write_failed(const avi_handle* h);

// Frame rate declared by the VUI timing of the first sequence parameter
// set in an H.264 byte stream (time_scale / 2 num_units_in_tick); 0 when
// there is none in the first `length` bytes or it cannot be parsed.
double avi_h264_declared_fps(const void* data, int length);

// Microseconds per frame of frame rate f with camera 1's width.
uint32_t avi_usec_per_frame(double f, int width1);

// Frame times of one recording: the next frame may follow the last by up
// to 2 s or step back by up to 1 s (clock corrections). Anything further
// is a clock jump for the writers and foreign data for the index rebuild.
constexpr int64_t AVI_FRAME_AHEAD_MS = 2000;
constexpr int64_t AVI_FRAME_BACK_MS = 1000;
// 1 when t does not follow last_ms within those bounds (last_ms 0: none yet).
int avi_frame_time_jumped(int64_t last_ms, int64_t t);

const char* AVI_error_text(void);
void AVI_report_error(const char* prefix);

// Reading.
avi_handle* AVI_open_for_reading(const char* path, int get_index, int rebuild);
// Key-frame entries of a finished file (caller frees with free()); null
// on any error or when there is none.
avi_index_entry* AVI_load_keyframe_index(const char* path, int* count);

// Reader cursors (handle opened with an index).
int AVI_frame_size(avi_handle* h, int frame);
int AVI_set_video_position(avi_handle* h, int frame);
int AVI_set_audio_position(avi_handle* h, int byte);
int AVI_set_audio_position_index(avi_handle* h, int chunk);
int AVI_read_frame(avi_handle* h, void* buffer, int size);
int AVI_read_audio(avi_handle* h, void* buffer, int bytes);
int AVI_seek_start(avi_handle* h);
// Next chunk of either kind: 1 video, 2 audio, 0 end, -1/-2 buffer too
// small for video/audio, -3 read error. *length gets the chunk length.
int AVI_read_data(avi_handle* h, void* vbuf, int vmax, void* abuf, int amax, int* length);

}  // extern "C"
