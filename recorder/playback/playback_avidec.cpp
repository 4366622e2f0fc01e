// Playback file readers. The files come from the card and may be cut short
// or damaged: every size read from a file is checked against the buffer
// and the file before it is used, and every walk moves forward.
#include "playback/playback_avidec.h"

#include "board.h"
#include "hal/plume/hal_audio.h"
#include "core/qma_malloc.h"
#include "core/debug.h"
#include "core/msgq.h"
#include "sys_msg.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#define PB_LOG(...) DPRINT(1, __VA_ARGS__)
#define AVIDEC_FILE "playback/playback.avidec"

namespace {

// The top byte is cast before the shift because a value of 0x80 or more, shifted left by 24 as an
// int, would run into the sign bit. The bytes 00 01 00 00 give 256.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

// True only when all n bytes arrived. End of file and a read error look the same to the caller,
// which in both cases must not use the buffer.
bool read_exact(FILE* f, void* buf, size_t n) { return fread(buf, 1, n, f) == n; }
bool read_u32(FILE* f, uint32_t* v)
{
    uint8_t b[4];
    if (!read_exact(f, b, 4)) return false;
    *v = le32(b);
    return true;
}
bool read_u16(FILE* f, uint16_t* v)
{
    uint8_t b[2];
    if (!read_exact(f, b, 2)) return false;
    *v = le16(b);
    return true;
}
// A zero or negative n succeeds without moving. Seeking beyond the end of the file also succeeds
// in stdio, so a skip that overshoots is noticed by the next read_exact, not here.
bool skip(FILE* f, int64_t n) { return n <= 0 || fseeko(f, n, SEEK_CUR) == 0; }
// Gives -1 when fstat fails, so a test for <= 0 rejects an unreadable size together with an empty
// file.
int64_t file_size(FILE* f)
{
    struct stat st;
    return fstat(fileno(f), &st) == 0 ? (int64_t)st.st_size : -1;
}

// Looks at the last two characters of the chunk id, so data chunks match whatever their stream
// number: "04tx" as well as "12tx".
bool is_tx(const uint8_t* id) { return id[2] == 't' && id[3] == 'x'; }
bool id_is(const uint8_t* id, const char* want) { return memcmp(id, want, 4) == 0; }

AVInputFormat g_avi_format = {"avi", "AVI format", (int)sizeof(AVIHeader), avi_probe_signature, avi_read_header,
                              nullptr};
AVInputFormat* g_formats = nullptr;

// Files are named by their logical path ("/mnt/SD0/..."), as the container
// takes them; stdio opens the board's path of it.
FILE* open_logical(const char* path)
{
    std::string host;
    if (!path || !board_resolve(path, &host)) return nullptr;
    return fopen(host.c_str(), "rb");
}

// A file for one reader, or null when it cannot be opened or is empty.
FILE* open_for_reader(const char* path)
{
    FILE* f = open_logical(path);
    if (!f) {
        PB_LOG("error \n");
        return nullptr;
    }
    if (file_size(f) <= 0) {
        fclose(f);
        return nullptr;
    }
    return f;
}

// Builds the four-character chunk id that the readers compare with memcmp: 1 and "dc" give "01dc".
// The number is held to two digits, a negative one becoming 0 and 104 becoming 04. Callers pass 99
// for a stream the file does not have, so that its id is not expected to match a chunk.
void make_id(char out[5], int n, const char* kind)
{
    n = n < 0 ? 0 : n % 100;
    out[0] = (char)('0' + n / 10);
    out[1] = (char)('0' + n % 10);
    out[2] = kind[0];
    out[3] = kind[1];
    out[4] = '\0';
}

}  // namespace

extern "C" {

// Appends to the end of the list, so formats are probed in the order they were registered. The
// duplicate test matters because open_avi_video registers on every open: appending the last node a
// second time would make it its own successor, and a probe that finds no match would then loop for
// ever.
int av_register_input_format(AVInputFormat* format)
{
    PB_LOG("av_register_input_format \r");
    AVInputFormat** p = &g_formats;
    while (*p) {
        if (*p == format) return 0;  // already listed
        p = &(*p)->next;
    }
    format->next = nullptr;
    *p = format;
    return 0;
}

int register_input_formats() { return av_register_input_format(&g_avi_format); }

// Needs 12 bytes: the four of the outer id, four of size, which are ignored here, and four of the
// form type at offset 8. A shorter buffer scores 0, which av_probe_input_format takes as no match.
int avi_probe_signature(const AVProbeData* p)
{
    if (!p || !p->buf || p->buf_size < 12) return 0;
    const uint8_t* b = p->buf;
    if (memcmp(b, "RIFF", 4) == 0) {
        if (memcmp(b + 8, "AVI ", 4) == 0 || memcmp(b + 8, "AVIX", 4) == 0 || memcmp(b + 8, "AMV ", 4) == 0) return 1;
        if (memcmp(b + 8, "AVI", 3) == 0 && b[11] == 0x19) return 1;
    }
    if (memcmp(b, "ON2 ", 4) == 0 && memcmp(b + 8, "ON2f", 4) == 0) return 1;
    return 0;
}

// Reads the start of the file and hands it to each registered probe; the first positive score wins
// and is stored in s->iformat. At least one format has to be registered before the call. The
// result is 0 on a match, else -1 with iformat unchanged.
int av_probe_input_format(AVFormatContext* s)
{
    if (!s || !s->fpv) return -1;
    // Static storage keeps 32 KB off the stack of the calling thread, and thread_local gives each
    // thread its own copy, so two files can be probed at once without mixing their bytes.
    static thread_local uint8_t probe[32768];
    if (fseeko(s->fpv, 0, SEEK_SET) != 0) goto fail;
    {
        size_t n = fread(probe, 1, sizeof probe, s->fpv);
        // A short read is fine, since n is passed on as the buffer size, but an empty one is a
        // failure. The rewind leaves the file at its start for whoever reads it next.
        if (n == 0 || fseeko(s->fpv, 0, SEEK_SET) != 0) goto fail;
        PB_LOG("av_probe_input_format \r");
        if (!g_formats) PB_LOG("NULL is RRRRRRRRRRRRRR \r");
        AVProbeData pd = {probe, (int)n};
        for (AVInputFormat* f = g_formats; f; f = f->next) {
            if (f->read_probe && f->read_probe(&pd) > 0) {
                s->iformat = f;
                PB_LOG("find \r");
                return 0;
            }
        }
    }
fail:
    PB_LOG("[%s:%d] ERROR\n", AVIDEC_FILE, __LINE__);
    return -1;
}

// Walks the chunks from the start of the file up to the "movi" list and collects the main header
// and the stream headers in a new AVIHeader. On success s->priv_data owns it and the caller
// releases it with QMA_FREE; on failure it is freed here and priv_data stays as it was.
int avi_read_header(AVFormatContext* s)
{
    PB_LOG("avi_read_header \r");
    if (!s) {
        PB_LOG("[%s:%d] NULL\n", AVIDEC_FILE, __LINE__);
        return -1;
    }
    if (!s->fpv) {
        PB_LOG("[%s:%d] s->fpv : %p\n", AVIDEC_FILE, __LINE__, (void*)s->fpv);
        return -1;
    }
    FILE* f = s->fpv;
    auto* h = static_cast<AVIHeader*>(QMA_ALLOC(sizeof(AVIHeader)));
    if (!h) return -1;
    memset(h, 0, sizeof *h);
    int64_t fsize = file_size(f);
    int headers = 0;            // stream headers read
    bool last_has_strh = false;  // strf belongs to the stream of the latest strh
    int64_t list_end = fsize;
    uint8_t id[4];
    uint32_t size = 0;
    if (fseeko(f, 0, SEEK_SET) != 0 || !read_exact(f, id, 4) || !read_u32(f, &size)) goto fail;
    if (size == 0) {
        printf("invaild AVI File Size \r");
        printf("[%s:%d] AVI File Size : %lld\n", AVIDEC_FILE, __LINE__, (long long)size);
        goto fail;
    }
    h->riff_size = size;
    if (!read_exact(f, id, 4)) goto fail;
    for (;;) {
        int64_t at = ftello(f);
        // One limit is kept, not a stack of them: once an inner list has been passed, the limit
        // becomes the end of the file until the next LIST sets a new one.
        if (at >= list_end) list_end = fsize;  // past the inner list: back in the outer one
        if (!read_exact(f, id, 4) || !read_u32(f, &size)) break;  // end of file
        int64_t body = ftello(f);
        // RIFF chunks start on even offsets, so an odd size is followed by one pad byte that the
        // size does not count: 5 bytes of data take up 6.
        int64_t padded = (int64_t)size + (size & 1);
        if (id_is(id, "LIST")) {
            uint8_t type[4];
            if (!read_exact(f, type, 4)) break;
            if (id_is(type, "movi")) {
                // movi_start points at the "movi" type word itself, because body was taken before
                // the type was read. The first chunk of the list is therefore at movi_start + 4,
                // which is where open_avi_video seeks.
                h->movi_start = body;
                // A list size of 0 falls back on the outer RIFF size. That size does not count the
                // RIFF id and its own field, hence the 8: a riff_size of 1000 ends at offset 1008.
                h->movi_end = size ? body + size : h->riff_size + 8;
                break;
            }
            list_end = std::min<int64_t>(fsize, body + padded);
            continue;  // the list's contents are the following chunks
        }
        if (id_is(id, "avih")) {
            for (int i = 0; i < 10; i++)
                if (!read_u32(f, &h->avih[i])) goto fail;
        } else if (id_is(id, "strh")) {
            uint8_t type[4], handler[4];
            if (size < 8 || !read_exact(f, type, 4) || !read_exact(f, handler, 4)) goto fail;
            if (!id_is(type, "pads")) {
                // Checked before st is formed, since headers is the index of the slot about to be
                // filled and PB_MAX_STREAMS is one past the last valid one.
                if (headers >= PB_MAX_STREAMS) {
                    printf("[%s:%d] more than %d stream headers\n", AVIDEC_FILE, __LINE__, PB_MAX_STREAMS);
                    goto fail;
                }
                AVIStreamRecord* st = &h->st[headers];
                memcpy(st->fcc_type, type, 4);
                memcpy(st->fcc_handler, handler, 4);
                uint32_t v[8];
                uint16_t pr, lang;
                // The fixed part takes 48 bytes: type and handler 8, flags 4, priority and
                // language 4, then eight 32-bit values. The frame rectangle below adds four 16-bit
                // values, which is why it needs a size of 56.
                if (size < 48 || !read_u32(f, &st->flags) || !read_u16(f, &pr) || !read_u16(f, &lang)) goto fail;
                for (uint32_t& x : v)
                    if (!read_u32(f, &x)) goto fail;
                st->priority = pr, st->language = lang;
                st->initial_frames = v[0], st->scale = v[1], st->rate = v[2], st->start = v[3];
                st->length = v[4], st->suggested_buffer = v[5], st->quality = v[6], st->sample_size = v[7];
                if (size >= 56) {
                    for (int i = 0; i < 4; i++) {
                        uint16_t x;
                        if (!read_u16(f, &x)) goto fail;
                        st->frame[i] = (int16_t)x;
                    }
                }
                // scale / rate is the length of one unit in seconds, and open_avi_video divides by
                // rate, so neither may stay 0. The first substitute is the main header's
                // microseconds per frame: 40000 over 1000000 is 40 ms. Without that either, 1 over
                // 25 gives the same 40 ms.
                if (st->scale == 0 || st->rate == 0) {
                    st->scale = h->avih[AVIH_USEC_PER_FRAME];
                    st->rate = 1000000;
                    if (st->scale == 0) st->scale = 1, st->rate = 25;
                }
                // Has to come before the codec test below, which sets sample_size to 0 for video:
                // the start is scaled with the value found in the file, and a sample size of 0
                // counts as 1.
                st->start *= st->sample_size ? st->sample_size : 1;
                st->start_copy = st->start;
                if (id_is(type, "vids")) st->codec_type = 0, st->sample_size = 0;
                else if (id_is(type, "auds")) st->codec_type = 1;
                else if (id_is(type, "dats")) st->codec_type = 2;
                else if (id_is(type, "txts")) st->codec_type = 3;
                else goto fail;
                headers++;
                last_has_strh = true;
            }
        } else if (id_is(id, "strf")) {
            if (!last_has_strh) {
                printf("[%s:%d] strf before strh\n", AVIDEC_FILE, __LINE__);
                goto fail;
            }
            AVIStreamRecord* st = &h->st[headers - 1];
            // The 16 bytes needed are the leading fields of a BITMAPINFOHEADER: its size, width,
            // height, planes and bit count. The rest of the chunk is passed over by the seek at
            // the end of the loop.
            if (st->codec_type == 0 && size >= 16) {
                uint32_t bsize, w, hh;
                if (!read_u32(f, &bsize) || !read_u32(f, &w) || !read_u32(f, &hh)) goto fail;
                uint16_t planes, bits;
                if (!read_u16(f, &planes) || !read_u16(f, &bits)) goto fail;
                st->bmp_width = (int32_t)w, st->bmp_height = (int32_t)hh, st->bmp_bit_count = bits;
            }
        } else if (!id_is(id, "dmlh") && size > 1000000) {
            break;  // an unknown large chunk ends the header
        }
        // Next chunk: from the body start, clamped to the current list.
        int64_t next = std::min<int64_t>(body + padded, list_end);
        // next must lie beyond the start of this chunk, or a damaged size could keep the walk on
        // the same spot. Leaving the loop here is not yet a failure: the checks below decide
        // whether enough was read.
        if (next <= at || fseeko(f, next, SEEK_SET) != 0) break;  // no forward progress
    }
    h->nb_streams = headers;
    // The header is accepted with at least one stream, a movi list, and a stream count that agrees
    // with the main header. A count of 0 in the main header is taken as not given and is not
    // compared.
    if (headers == 0 || (h->avih[AVIH_STREAMS] && (int)h->avih[AVIH_STREAMS] != headers) || h->movi_start == 0)
        goto fail;
    PB_LOG("END_OF_HEADER \r");
    s->priv_data = h;
    return 0;
fail:
    QMA_FREE(h);
    return -1;
}

}  // extern "C"

// ---- opening ----------------------------------------------------------------

extern "C" {

void playback_flush_decoder(int ms);

// Probes the file, reads its header, loads the key-frame index, opens the recorder's own view
// through AVI_open_for_reading and derives the chunk ids the readers look for. Gives 0, or -2 with
// f closed. pb->file.fpv is set only at the end, so the failure paths leave the reader's file
// pointer untouched.
int open_avi_video(pb_reader_state* pb, const char* path, int slot)
{
    PB_LOG(" try. open video streamfile : %s\n", path);
    FILE* f = open_for_reader(path);
    if (!f) return -2;
    AVFormatContext ctx = {nullptr, f, nullptr};
    register_input_formats();
    if (av_probe_input_format(&ctx) < 0) {
        PB_LOG("can't detect file format \n");
        fclose(f);
        return -2;
    }
    PB_LOG("find file format \n");
    if (!ctx.iformat->read_header || ctx.iformat->read_header(&ctx) < 0) {
        printf("incorrect header format\n");
        fclose(f);
        return -2;
    }
    auto* hdr = static_cast<AVIHeader*>(ctx.priv_data);

    free(pb->keyframes);
    pb->keyframes = AVI_load_keyframe_index(path, &pb->keyframe_count);
    // The filter loop below runs on the count alone, so it must be 0 when there is no index to
    // look into.
    if (!pb->keyframes) pb->keyframe_count = 0;
    // A seek goes only to chunks that lie whole inside this file.
    int64_t fsize = file_size(f);
    int kept = 0;
    for (int i = 0; i < pb->keyframe_count; i++) {
        const avi_index_entry& e = pb->keyframes[i];
        // The 8 is the chunk's id and size field. In a file of 1000 bytes an entry at offset 900
        // with length 92 ends exactly at 1000 and stays; length 93 is dropped. Entries are moved
        // down within the same array, which works because kept never runs ahead of i.
        if ((int64_t)e.offset + 8 + e.length <= fsize) pb->keyframes[kept++] = e;
    }
    if (kept < pb->keyframe_count)
        printf("[%s:%d] %d key-frame entries outside the file dropped\n", AVIDEC_FILE, __LINE__,
               pb->keyframe_count - kept);
    pb->keyframe_count = kept;
    if (pb->avi) AVI_release_file(pb->avi);
    pb->avi = AVI_open_for_reading(path, 0, 0);
    play_file& pf = pb->file;
    if (pb->avi) {
        avi_handle* a = pb->avi;
        int w0 = a->video[0].width, h0 = a->video[0].height, w1 = a->video[1].width, h1 = a->video[1].height;
        bool differs = (w0 != pb->width[0] && h0 != pb->height[0]) || (w0 != pb->width[1] && h0 != pb->height[1]);
        // This has to run before the assignments below, while pb->width and pb->height still hold
        // the values from the previous open. A width[0] of 0 means there is no earlier picture
        // size to compare with, so nothing is flushed.
        if (pb->width[0] && differs) {
            PB_LOG("change Resolution .....\n");
            playback_flush_decoder(1500);
        }
        pb->width[0] = w0, pb->height[0] = h0;
        // A stream number of 0 for the second camera means it is absent. Its size is then forced
        // to 0, which keeps it out of stream_count.
        pb->width[1] = a->video[1].strn ? w1 : 0, pb->height[1] = a->video[1].strn ? h1 : 0;
        pb->stream_count = 0;
        for (int c = 0; c < 2; c++)
            if (pb->width[c] > 0 && pb->height[c] > 0) pb->stream_count++;
        if (pb->stream_count == 1) pb->selected = 0;
        PB_LOG("0 ch [%d:%d], 1 ch [%d:%d], stream count=%d\n", pb->width[0], pb->height[0], pb->width[1],
               pb->height[1], pb->stream_count);
        make_id(pf.video_id[0], a->video[0].strn, "dc");
        // Number 0 stands for an absent stream here and in the next two lines, so it is turned
        // into 99. The first camera is taken as it is, since 0 is a valid number for it.
        make_id(pf.video_id[1], a->video[1].strn ? a->video[1].strn : 99, "dc");
        make_id(pf.audio_id, a->audio_strn ? a->audio_strn : 99, "wb");
        make_id(pf.data_id, a->user_strn ? a->user_strn : 99, "tx");
        make_id(pf.fixed_data_id, 4, "tx");
    } else {
        // Without the recorder's own view of the file, take camera 0 of the header.
        pb->stream_count = 1;
        pb->selected = 0;
        make_id(pf.video_id[0], 0, "dc");
        make_id(pf.video_id[1], 99, "dc");
        make_id(pf.audio_id, 99, "wb");
        make_id(pf.data_id, 99, "tx");
        make_id(pf.fixed_data_id, 4, "tx");
    }
    pb->total_frames = (int)hdr->avih[AVIH_TOTAL_FRAMES];
    MSGQ_POST(MBOX_UI, MSG_UI_PLAYER_FRAMES, pb->total_frames);
    // Bounded by both counts, because stream_count comes from the recorder's view and nb_streams
    // from the parsed header, and the two may differ. Camera c is paired with header stream c. A
    // scale of 1 and a rate of 25 give a frame_msec of 40.
    for (int c = 0; c < pb->stream_count && c < hdr->nb_streams; c++) {
        const AVIStreamRecord& st = hdr->st[c];
        pb->video_start[c] = (float)st.start;
        pb->frame_msec[c] = (float)st.scale / (float)st.rate * 1000.0f;
        PB_LOG("channel : %d, g_video_start : %f, g_scale : %f, g_rate : %f, g_frame_msec : %f, totalframe : %ld\n",
               c, pb->video_start[c], (double)st.scale, (double)st.rate, pb->frame_msec[c], (long)st.length);
    }
    // Steps over the "movi" type word so that the first read finds a chunk header. open_avi_audio
    // copies this position for its own file.
    if (fseeko(f, hdr->movi_start + 4, SEEK_SET) != 0) PB_LOG("+++++++++++++++++++++++++++++\n");
    QMA_FREE(hdr);
    pf.fpv = f;
    // Makes read_avi_video hold back each camera's chunks until it meets a key frame in the new
    // file.
    pb->key_found[0] = pb->key_found[1] = 0;
    (void)slot;
    return 0;
}

// Opens the same file a second time, so that audio and video each keep their own position. It must
// follow open_avi_video, whose position at the first chunk is taken over here; without it the
// audio file would start at offset 0, on the RIFF header.
int open_avi_audio(pb_reader_state* pb, const char* path, int slot)
{
    PB_LOG("try. open audio streamfile : %s\n", path);
    FILE* f = open_for_reader(path);
    if (!f) return -2;
    int64_t at = pb->file.fpv ? ftello(pb->file.fpv) : 0;
    if (at > 0) fseeko(f, at, SEEK_SET);
    pb->file.fpa = f;
    (void)slot;
    return 0;
}

// Gives a descriptor placed on the first frame header, -2 for an empty file, or -1 when the file
// cannot be opened or does not start with the expected headers. The caller owns the descriptor.
int open_stream_file(const char* path)
{
    PB_LOG(" try. open streamfile : %s\n", path);
    std::string host;
    int fd = board_resolve(path ? path : "", &host) ? open(host.c_str(), O_RDONLY | O_LARGEFILE) : -1;
    if (fd < 0) {
        PB_LOG(" ERROR. open streamfile!!!\n");
        perror("open streamfile : ");
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size == 0) {
        close(fd);
        return -2;
    }
    PB_LOG(" file size is %d byte : %s\n", (int)st.st_size, path);
    StreamFileHeader sfh;
    FSH fsh;
    if (pread(fd, &sfh, sizeof sfh, 0) != (ssize_t)sizeof sfh) {
        PB_LOG(" ERROR. read sfh. read_size=%d. offset=%lld. file size=%d\n", 0, 0LL, (int)st.st_size);
        close(fd);
        return -1;
    }
    if (pread(fd, &fsh, sizeof fsh, sizeof sfh) != (ssize_t)sizeof fsh) PB_LOG(" ERROR. Read FSH\n");
    if (fsh.start_code != FSH_START_CODE) {
        PB_LOG(" ERROR. Invalid PREAMBLE\n");
        close(fd);
        return -1;
    }
    // The checks above use pread, which does not move the descriptor, so it still stands at 0 and
    // has to be put behind the file header for stream_header.
    lseek(fd, sizeof sfh, SEEK_SET);
    PB_LOG(" ok. open streamfile : %s, offset=%lld\n", path, (long long)sizeof sfh);
    return fd;
}

// A file_type of 1 selects the AVI path with two FILE pointers; other values select the stream
// path with two descriptors. Handles already held in pb->file are overwritten, not closed, so
// pb_close_file has to come before the next open. Gives 0, -1 for a null argument, or -2 when an
// open fails.
int pb_open_file(pb_reader_state* pb, const char* path, int slot)
{
    if (!path || !pb) return -1;
    play_file& pf = pb->file;
    if (pb->file_type == 1) {
        int r = open_avi_video(pb, path, slot);
        if (r == -1) {
            printf("pb_open_stream_file FAIL!!! : %s\n", path);
            return -2;
        }
        if (r < 0) {
            printf("VIDEO file size is zero. retry open to prev file\n");
            return -2;
        }
        PB_LOG(" Success. Open AVI Video Stream File : %s, ret=%d\n", path, r);
        PB_LOG(" AVI OPEN : AUDIO ***************************\n");
        r = open_avi_audio(pb, path, slot);
        if (r < 0) {
            printf("AUDIO file size is zero. retry open to prev file\n");
            return -2;
        }
        PB_LOG(" Success. Open AVI Audio Stream File : %s, ret=%d\n", path, r);
        return 0;
    }
    int fdv = open_stream_file(path);
    if (fdv < 0) {
        printf("pb_open_stream_file FAIL!!! : %s\n", path);
        return -2;
    }
    int fda = open_stream_file(path);
    if (fda < 0) {
        close(fdv);
        printf("pb_open_stream_file FAIL!!! : %s\n", path);
        return -2;
    }
    if (pread(fdv, &pf.sfh, sizeof pf.sfh, 0) != (ssize_t)sizeof pf.sfh) memset(&pf.sfh, 0, sizeof pf.sfh);
    PB_LOG("[%s]0x%x::0x%x::d_%d::r_%d::f_%d::%lld\n", path, pf.sfh.word0, pf.sfh.word1, pf.sfh.flags & 1,
           (pf.sfh.flags >> 1) & 1, (pf.sfh.flags >> 2) & 1, (long long)pf.sfh.size);
    pf.fdv = fdv, pf.fda = fda;
    struct stat st;
    // If fstat fails, real is 0 and so is data_end, and the stream readers then report the end at
    // once. With a file of 4000 bytes, a header size of 3000 gives 3000, while 5000 or 0 gives
    // 4000.
    int64_t real = fstat(fdv, &st) == 0 ? (int64_t)st.st_size : 0;
    // The header's size is trusted only as far as the file goes.
    pf.data_end = pf.sfh.size > 0 && pf.sfh.size < real ? pf.sfh.size : real;
    pb->stream_count = 2;
    return 0;
}

// The handles are reset after closing, so a second call does nothing. The descriptors need -1 as
// their idle value, because 0 is a valid descriptor and would be closed.
void pb_close_file(pb_reader_state* pb)
{
    play_file& pf = pb->file;
    if (pf.fpv) fclose(pf.fpv);
    if (pf.fpa) fclose(pf.fpa);
    if (pf.fdv >= 0) close(pf.fdv);
    if (pf.fda >= 0) close(pf.fda);
    pf.fpv = pf.fpa = nullptr;
    pf.fdv = pf.fda = -1;
    if (pb->avi) AVI_release_file(pb->avi);
    pb->avi = nullptr;
    free(pb->keyframes);
    pb->keyframes = nullptr;
    pb->keyframe_count = 0;
}

// ---- AVI chunks -------------------------------------------------------------

int read_avi_video(pb_reader_state* pb, uint8_t* buf, int size, int camera)
{
    play_file& pf = pb->file;
    if (!pf.fpv) {
        PB_LOG(" AVI playfile fpv is NULL\n");
        return -1;
    }
    if (!buf || camera < 0 || camera > 1) {
        PB_LOG(" null pointer. %#x : %#x : %#x\n", 0u, 0u, 0u);
        return -1;
    }
    FILE* f = pf.fpv;
    int64_t fsize = file_size(f);
    int skipped = 0;
    uint8_t fsh[FSH_SIZE];
    for (;;) {
        uint8_t head[8];
        if (!read_exact(f, head, 8)) {
            PB_LOG(" VIDEO end of file : %#x\n", (unsigned)ftello(f));
            pb_video_position_reached(pb, ftello(f));
            return -1;
        }
        uint32_t len = le32(head + 4);
        int64_t body = ftello(f);
        // Summed in 64 bits: a damaged length close to 4 GB would wrap around in 32 bits and pass
        // the test.
        if (body + (int64_t)len > fsize) {  // cut short: the rest is not a chunk
            PB_LOG(" VIDEO end of file : %#x\n", (unsigned)body);
            pb_video_position_reached(pb, body);
            return -1;
        }
        int64_t padded = (int64_t)len + (len & 1);
        if (is_tx(head)) {
            size_t n = std::min<size_t>(len, sizeof fsh);
            if (!read_exact(f, fsh, n)) PB_LOG("fsh read error\n");
            // Up to n bytes of the data chunk have been consumed, so only the remainder, pad byte
            // included, is left to skip.
            if (!skip(f, padded - (int64_t)n)) return -1;
            continue;
        }
        if (!id_is(head, pf.video_id[camera]) || len == 0) {
            if (!skip(f, padded)) return -1;
            continue;
        }
        if ((int64_t)len > size) {
            printf("[%s:%d] video chunk of %u bytes exceeds the buffer, skipped\n", AVIDEC_FILE, __LINE__, len);
            if (!skip(f, padded)) return -1;
            continue;
        }
        size_t n = fread(buf, 1, len, f);
        if (n < len) PB_LOG(" ERROR. read data size. %d : %d\n", (int)n, (int)len);
        // Consumes the pad byte of an odd chunk; otherwise the next header would be read one byte
        // too early.
        if (len & 1) skip(f, 1);
        static const uint8_t kSps[5] = {0, 0, 0, 1, 0x67};
        // A chunk counts as a key frame when it opens with an H.264 start code and a sequence
        // parameter set: 0x67 carries NAL type 7 in its low five bits. A decoder needs that set
        // before it can decode pictures.
        bool key = n >= 5 && memcmp(buf, kSps, 5) == 0;
        if (pb->key_found[camera]) {
            if (skipped && pb->stream_count > 1) pb_keyframe_catchup(pb, camera, skipped);
            return (int)len;
        }
        if (key) {
            pb->key_found[camera] = 1;
            pb_video_position_reached(pb, ftello(f));
            if (skipped && pb->stream_count > 1) pb_keyframe_catchup(pb, camera, skipped);
            return (int)len;
        }
        // The chunk was read into buf but is dropped, and the next one overwrites it. The count of
        // dropped chunks goes to pb_keyframe_catchup when the file has two streams.
        skipped++;
    }
}

// Puts a frame header built here in front of the PCM, so buf has the header-then-payload layout
// that read_stream_audio also delivers. The return value is the chunk's length without that
// header; -1 means the end or an error.
int read_avi_audio_chunk(pb_reader_state* pb, uint8_t* buf, int size)
{
    play_file& pf = pb->file;
    if (!pf.fpa) {
        PB_LOG(" AVI playfile fpa is NULL\n");
        return -1;
    }
    FILE* f = pf.fpa;
    int64_t fsize = file_size(f);
    for (;;) {
        uint8_t head[8];
        if (!read_exact(f, head, 8)) {
            PB_LOG(" AUDIO end of play_file. ftell=%ld\n", (long)ftello(f));
            return -1;
        }
        uint32_t len = le32(head + 4);
        int64_t body = ftello(f);
        int64_t padded = (int64_t)len + (len & 1);
        if (body + (int64_t)len > fsize) {
            PB_LOG(" AUDIO end of play_file. ftell=%ld\n", (long)body);
            return -1;
        }
        if (!id_is(head, pf.audio_id)) {
            if (!skip(f, padded)) return -1;
            continue;
        }
        if ((int32_t)len <= 0) {
            PB_LOG(" ERROR. invalide audio size. %#x\n", len);
            continue;
        }
        // The built header shares the buffer with the samples, so its size counts towards the
        // limit.
        if ((int64_t)len + FSH_SIZE > size) {
            printf("[%s:%d] audio chunk of %u bytes exceeds the buffer, skipped\n", AVIDEC_FILE, __LINE__, len);
            if (!skip(f, padded)) return -1;
            continue;
        }
        FSH h{};
        h.start_code = FSH_START_CODE;
        size_t n = fread(buf + FSH_SIZE, 1, len, f);
        if (n < len) PB_LOG(" ERROR. read data size. %d : %d\n", (int)n, (int)len);
        if (len & 1) skip(f, 1);
        // The PCM that follows is what was read, never more: a short or
        // small chunk must not play stale bytes of the buffer.
        uint32_t al = (uint32_t)std::min<size_t>(n, FSH_MAX_AL);
        fsh_set_vl_al(&h, 0, al);
        fsh_set_ch_res_len(&h, 0, 0, al + FSH_SIZE);
        memcpy(buf, &h, sizeof h);
        return (int)len;
    }
}

// The percentage is applied to the index entries, not to time or bytes: 50 of 120 entries starts
// the search at entry 60. From there it goes forward to the first flagged entry of the camera. 100
// percent lands on the count itself and gives -1, as does an empty index.
int64_t find_keyframe_offset(const pb_reader_state* pb, int percent, int camera)
{
    if (!pb || !pb->keyframes || camera < 0 || camera > 1) return -1;
    int64_t count = pb->keyframe_count;
    int64_t start = (int64_t)percent * count / 100;
    if (start < 0 || start >= count) return -1;
    for (int64_t i = start; i < count; i++) {
        const avi_index_entry& e = pb->keyframes[i];
        if (memcmp(e.id, pb->file.video_id[camera], 4) == 0 && e.flags) return e.offset;
    }
    return -1;
}

// ---- stream files -------------------------------------------------------------

namespace {

// One frame header at the descriptor's position; 1 read, 0 end, -1 error.
int stream_header(int fd, int64_t end, FSH* h, const char* who)
{
    int64_t at = lseek(fd, 0, SEEK_CUR);
    // end is the reader's data_end, which can lie before the real end of the file when the file
    // header states a smaller size.
    if (at >= end) {
        PB_LOG(" reached file end\n");
        return 0;
    }
    ssize_t n = read(fd, h, sizeof *h);
    if (n != (ssize_t)sizeof *h) {
        PB_LOG(" %s :: %d\n", who, (int)n);
        return -1;
    }
    if (h->start_code != FSH_START_CODE) {
        PB_LOG(" ERROR. Invalid PREAMBLE. %#x, %lld\n", h->start_code, (long long)at);
        // The call still reports -1, so the search for the next start code advances one byte for
        // each call the reader's caller makes.
        lseek(fd, at + 1, SEEK_SET);  // resynchronise one byte further on
        return -1;
    }
    return 1;
}

}  // namespace

// Each frame is a header, vl bytes of video, then al bytes of audio. The loop passes over frames
// of the other camera, frames without video and frames too big for buf. Gives the header size plus
// vl, 0 at the end of the data, or -1 on an error.
int read_stream_video(pb_reader_state* pb, uint8_t* buf, int size, int camera)
{
    play_file& pf = pb->file;
    if (pf.fdv < 0) {
        PB_LOG(" Invalid file descripter : %d\n", pf.fdv);
        return -1;
    }
    for (;;) {
        FSH h;
        int r = stream_header(pf.fdv, pf.data_end, &h, "nReadSize");
        if (r <= 0) return r;
        int64_t after = lseek(pf.fdv, 0, SEEK_CUR);
        uint32_t vl = fsh_vl(&h), al = fsh_al(&h);
        // Start of the next frame header. With after at 1000, vl 5000 and al 800 it is 6800, and
        // the audio lies at 6000.
        int64_t next = after + (int64_t)vl + al;
        bool mine = vl > 0 && (int)fsh_ch(&h) == camera;
        if (mine && !pb->key_found[camera]) {
            // Until the camera has had its first frame with a non-zero vop field, its other frames
            // are passed over.
            if (fsh_vop(&h) == 0) mine = false;
            else pb->key_found[camera] = 1;
        }
        if (mine && (int64_t)vl + FSH_SIZE > size) {
            printf("[%s:%d] stream frame of %u bytes exceeds the buffer, skipped\n", AVIDEC_FILE, __LINE__, vl);
            mine = false;
        }
        if (!mine) {
            if (lseek(pf.fdv, next, SEEK_SET) < 0) return -1;
            continue;
        }
        memcpy(buf, &h, sizeof h);
        ssize_t n = read(pf.fdv, buf + FSH_SIZE, vl);
        if (n != (ssize_t)vl) PB_LOG(" ERROR. Read Video Data:%d / %d\n", (int)n, (int)vl);
        // Steps over the audio part, and also puts the descriptor right if the read above came up
        // short.
        lseek(pf.fdv, next, SEEK_SET);
        return FSH_SIZE + (int)vl;
    }
}

// Uses its own descriptor, so it can run ahead of or behind the video. It takes the audio of
// whichever frame carries some, without looking at the camera number. When playing is 0 it gives 0
// and leaves the position alone, the same value as at the end of the data.
int read_stream_audio(pb_reader_state* pb, uint8_t* buf, int size, int playing)
{
    play_file& pf = pb->file;
    if (!playing) return 0;
    if (pf.fda < 0) {
        PB_LOG(" audio : Invalid file descripter : %d\n", pf.fda);
        return -1;
    }
    for (;;) {
        FSH h;
        int r = stream_header(pf.fda, pf.data_end, &h, "Error. readsize");
        if (r <= 0) return r;
        int64_t after = lseek(pf.fda, 0, SEEK_CUR);
        uint32_t vl = fsh_vl(&h), al = fsh_al(&h);
        int64_t next = after + (int64_t)vl + al;
        if (al == 0 || (int64_t)al + FSH_SIZE > size) {
            if (lseek(pf.fda, next, SEEK_SET) < 0) return -1;
            continue;
        }
        memcpy(buf, &h, sizeof h);
        // pread fetches the samples from behind the video part without a seek over it first.
        ssize_t n = pread(pf.fda, buf + FSH_SIZE, al, after + vl);
        if (n != (ssize_t)al) PB_LOG(" ERROR. Read Audio Data:%d / %d\n", (int)n, (int)al);
        lseek(pf.fda, next, SEEK_SET);
        return FSH_SIZE + (int)al;
    }
}

// ---- frame rate -----------------------------------------------------------------

int __get_fps_of_decoderfile(const char* path, int camera, int* resolution)
{
    FILE* f = open_logical(path);
    if (!f) {
        PB_LOG(">>>>> [%s][%d] file open error:%p!\n", AVIDEC_FILE, __LINE__, (void*)f);
        return -1;
    }
    uint8_t sig[12];
    // A file shorter than 12 bytes fails the read and is handled as a stream file, where the first
    // header read then fails and gives 0.
    bool avi = read_exact(f, sig, 12) && memcmp(sig, "RIFF", 4) == 0;
    int64_t fsize = file_size(f);
    if (avi) {
        if (fseeko(f, AVI_HEADER_BYTES, SEEK_SET) != 0) goto avi_end;
        for (;;) {
            uint8_t head[8];
            if (!read_exact(f, head, 8)) break;
            uint32_t len = le32(head + 4);
            int64_t body = ftello(f);
            if (body + (int64_t)len > fsize) break;
            int64_t padded = (int64_t)len + (len & 1);
            // In an AVI the frame header is looked for at the start of the "tx" data chunks; one
            // too short to hold it is skipped like any other chunk.
            if (is_tx(head) && len >= (uint32_t)FSH_SIZE) {
                FSH h;
                if (!read_exact(f, &h, sizeof h)) break;
                if ((int)fsh_ch(&h) == camera) {
                    if (resolution) *resolution = (int)fsh_res(&h);
                    fclose(f);
                    return (int)fsh_fps(&h);
                }
                // The header just read is part of the chunk, so it is taken off the distance still
                // to skip.
                padded -= FSH_SIZE;
            }
            if (!skip(f, padded)) break;
        }
    avi_end:
        PB_LOG("[%s:%d] video:: end of play_file. ftell=%ld\n", AVIDEC_FILE, __LINE__, (long)ftello(f));
        fclose(f);
        return -1;
    }
    // The signature test consumed 12 bytes, so the position is set anew to the first frame header.
    if (fseeko(f, sizeof(StreamFileHeader), SEEK_SET) != 0) {
        fclose(f);
        return -1;
    }
    for (;;) {
        FSH h;
        if (!read_exact(f, &h, sizeof h) || h.start_code != FSH_START_CODE) {
            PB_LOG(">>>>> [%s:%d] read FSH failed:%d\n", AVIDEC_FILE, __LINE__, 0);
            fclose(f);
            return 0;
        }
        if (fsh_vl(&h) > 0 && (int)fsh_ch(&h) == camera) {
            if (resolution) *resolution = (int)fsh_res(&h);
            fclose(f);
            return (int)fsh_fps(&h);
        }
        if (!skip(f, (int64_t)fsh_vl(&h) + fsh_al(&h))) break;
    }
    fclose(f);
    return 0;
}

}  // extern "C"
