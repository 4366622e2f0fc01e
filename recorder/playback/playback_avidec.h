// Playback file readers: an input-format registry with the AVI probe and
// header reader, the AVI video, audio and key-frame readers over the
// recorder's own files, the older stream files (a 16-byte header, then
// FSH frames), and the frame rate of a file. Every read is bounded by the
// caller's buffer; files are opened read-only.
#pragma once

#include "fsh.h"
#include "container/aviio.h"

#include <cstdint>
#include <cstdio>

constexpr int PB_FRAME_BUFFER = 0x80008;  // each reader's buffer: FSH + payload
constexpr int PB_MAX_STREAMS = 20;        // stream records of the header object

// Input format and context (the registry is a singly linked list).
struct AVProbeData {
    const uint8_t* buf;
    int buf_size;
};
struct AVFormatContext;
struct AVInputFormat {
    const char* name;
    const char* long_name;
    int priv_data_size;
    int (*read_probe)(const AVProbeData* p);
    int (*read_header)(AVFormatContext* s);
    AVInputFormat* next;
};
struct AVFormatContext {
    AVInputFormat* iformat;
    FILE* fpv;
    void* priv_data;  // the header object the header operation attaches
};

// The AVI header object: a 96-byte general part and 20 stream records.
struct AVIStreamRecord {
    char fcc_type[4];
    char fcc_handler[4];
    uint32_t flags;
    uint16_t priority;
    uint16_t language;
    uint32_t initial_frames;
    uint32_t scale;
    uint32_t rate;
    uint32_t start;
    uint32_t length;
    uint32_t suggested_buffer;
    uint32_t quality;
    uint32_t sample_size;
    int16_t frame[4];
    uint32_t start_copy;
    uint32_t zero;
    int32_t codec_type;  // 0 vids, 1 auds, 2 dats, 3 txts
    int32_t bmp_width, bmp_height, bmp_bit_count;
    uint8_t reserved[16];
};
struct AVIHeader {
    int32_t nb_streams;
    int32_t reserved4;
    int64_t riff_size;
    int64_t movi_start;  // offset of the "movi" type word
    int64_t movi_end;
    uint32_t avih[10];  // usec/frame, max bytes/s, padding, flags, total frames, initial, streams, buffer, w, h
    uint8_t reserved72[24];
    AVIStreamRecord st[PB_MAX_STREAMS];
};
static_assert(sizeof(AVIStreamRecord) == 96, "stream record is 96 bytes");
static_assert(sizeof(AVIHeader) == 2016, "AVI header object is 2016 bytes");

enum { AVIH_USEC_PER_FRAME = 0, AVIH_TOTAL_FRAMES = 4, AVIH_STREAMS = 6 };

// The 16-byte header of a stream file.
#pragma pack(push, 1)
struct StreamFileHeader {
    uint16_t word0;
    uint16_t word1;
    uint8_t flags;  // bit 0 d, bit 1 r, bit 2 f
    uint8_t reserved[3];
    int64_t size;   // data size, this header included
};
#pragma pack(pop)
static_assert(sizeof(StreamFileHeader) == 16, "stream file header is 16 bytes");

// One opened file, for both readers.
struct play_file {
    FILE* fpv;
    FILE* fpa;
    char video_id[2][5];
    char audio_id[5];
    char data_id[5];
    char fixed_data_id[5];
    int fdv, fda;
    int64_t data_end;
    StreamFileHeader sfh;
};

// What the readers need of the engine (playback_manager.cpp).
struct pb_reader_state {
    int file_type;  // 1 AVI, otherwise stream file
    int selected;
    int stream_count;
    int key_found[2];
    int width[2], height[2];
    avi_handle* avi;
    avi_index_entry* keyframes;
    int keyframe_count;
    float frame_msec[2];
    float video_start[2];
    int resolution_flag;
    int total_frames;
    play_file file;
};

extern "C" {

int av_register_input_format(AVInputFormat* format);
int register_input_formats();
int av_probe_input_format(AVFormatContext* s);
int avi_probe_signature(const AVProbeData* p);
int avi_read_header(AVFormatContext* s);

int open_avi_video(pb_reader_state* pb, const char* path, int slot);
int open_avi_audio(pb_reader_state* pb, const char* path, int slot);
int open_stream_file(const char* path);
int pb_open_file(pb_reader_state* pb, const char* path, int slot);
void pb_close_file(pb_reader_state* pb);

int read_avi_video(pb_reader_state* pb, uint8_t* buf, int size, int camera);
int read_avi_audio_chunk(pb_reader_state* pb, uint8_t* buf, int size);
int read_stream_video(pb_reader_state* pb, uint8_t* buf, int size, int camera);
int read_stream_audio(pb_reader_state* pb, uint8_t* buf, int size, int playing);

int64_t find_keyframe_offset(const pb_reader_state* pb, int percent, int camera);
int __get_fps_of_decoderfile(const char* path, int camera, int* resolution);

// Hooks the readers call back into the engine: the catch-up delay after
// skipped frames and the hand-over to a paused audio reader.
void pb_keyframe_catchup(pb_reader_state* pb, int camera, int skipped);
void pb_video_position_reached(pb_reader_state* pb, int64_t offset);

}  // extern "C"
