// AVI container: writer, reader and index rebuild ("record/record.aviio.c").
#include "container/aviio.h"

#include "board.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

// Writes, reads and repairs AVI recordings. A writer reserves header space, appends chunks through
// a buffered stream while collecting index entries in memory, and on release puts the index behind
// the movie data and fills in the header. An interrupted file is opened with rebuild set: its
// chunks are walked to make a new index, and releasing the handle then finishes it like a new
// recording. Readers turn the index into frame and audio tables. After a failed write the index is
// cut back to what the kernel accepted and the handle refuses further chunks.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "index entries are stored in host order");

// Kept per thread, so a failure in one thread does not replace the error another is about to read.
thread_local int avi_last_error;

// Buffered access to one file. Writes go to explicit offsets, so the
// position of a rebuilt file or of a cut-back copy is never ambiguous.
// `durable` is the end of the region the kernel has accepted: after a
// failed write everything behind it is treated as never written.
struct avi_stream {
    int fd;
    // Allocated for writers; a stream opened for reading has none.
    uint8_t* buf;
    uint32_t buf_len;
    // File offset of the first buffered byte. The buffer holds one unbroken range of the file.
    int64_t buf_off;
    int64_t durable;
    int err;
    char* real_path;      // the file on the host (removal, its directory)
    int64_t synced;       // end of the region handed to write-back
    int64_t last_sync_ms; // monotonic time of the last write-back (or creation)
    int32_t syncs;        // write-backs started
    int32_t created_durable;
    int64_t held_ms;      // monotonic time the oldest buffered byte came
    int64_t last_key_frame_ms;  // capture time of the last camera 1 key frame (0: none)
};

namespace {

constexpr avi_flush_policy kDefaultPolicy = {100, 1000};
// Installed by each writer as it starts, read by every write.
struct {
    // Atomic because writers on several threads read these while another may be installing a
    // policy. The two values are stored one after the other, not as a pair.
    std::atomic<int> hold_ms{kDefaultPolicy.hold_ms};
    std::atomic<int> sync_interval_ms{kDefaultPolicy.sync_interval_ms};
} g_policy;
void (*g_io_result)(int ok, int err) = nullptr;

// Monotonic time, so setting the clock neither stretches nor shortens the hold and write-back
// intervals.
int64_t mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void report_io(int ok, int err)
{
    if (g_io_result) g_io_result(ok, err);
}

// Saved beside the error code because later system calls may overwrite errno before the text is
// asked for.
thread_local int g_last_errno;
thread_local char g_error_text[64];
std::atomic<uint32_t> g_serial{1};

// The index grows by this many entries at a time, so most appends need no reallocation.
constexpr int kIndexStep = 4096;
constexpr int64_t kMaxHdrl = 65536;  // a header list larger than this is garbage

// Indexed by error code, 0 to 14, so the order must follow the codes. Codes 2 to 6 get the
// system's error text added when they are reported.
const char* const kErrorTexts[] = {
    "aviio - No Error",
    "aviio - AVI file size limit reached",
    "aviio - Error opening AVI file",
    "aviio - Error reading from AVI file",
    "aviio - Error writing to AVI file",
    "aviio - Error writing index (file may still be useable)",
    "aviio - Error closing AVI file",
    "aviio - Operation (read/write) not permitted",
    "aviio - Out of memory (malloc failed)",
    "aviio - Not an AVI file",
    "aviio - AVI file has no header list (corrupted?)",
    "aviio - AVI file has no MOVI list (corrupted?)",
    "aviio - AVI file has no video data",
    "aviio - operation needs an index",
    "aviio - Unkown Error",
};

// Without a system error the earlier g_last_errno stays in place.
void set_error(int n, int sys_errno = 0)
{
    avi_last_error = n;
    if (sys_errno) g_last_errno = sys_errno;
}

void put32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
void put16(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void put4cc(uint8_t* p, const char* s) { memcpy(p, s, 4); }
// The top byte is widened before the shift, so a value of 0x80 or more does not run into the sign
// bit of an int.
uint32_t get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }
uint32_t get16(const uint8_t* p) { return p[0] | (p[1] << 8); }
bool is4cc(const uint8_t* p, const char* s) { return memcmp(p, s, 4) == 0; }

// --- stream --------------------------------------------------------------

bool pwrite_all(int fd, const void* data, size_t len, int64_t off, size_t* done_out)
{
    const uint8_t* p = (const uint8_t*)data;
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(fd, p + done, len - done, off + (int64_t)done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing sets no errno, so one is supplied for the callers that
            // report it.
            if (n == 0) errno = EIO;
            if (done_out) *done_out = done;
            return false;
        }
        done += (size_t)n;
    }
    if (done_out) *done_out = done;
    return true;
}

// Returns fewer bytes than asked at the end of the file and -1 on an error, so callers compare the
// result with the full length.
ssize_t pread_all(int fd, void* data, size_t len, int64_t off)
{
    uint8_t* p = (uint8_t*)data;
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, p + done, len - done, off + (int64_t)done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

void stream_note_written(avi_stream* s, int64_t off, size_t len)
{
    // The region grows only when the write touches or overlaps its end. With durable at 2048, 100
    // bytes at 2048 move it to 2148, while a write at 3000 leaves it alone because of the gap.
    if (off <= s->durable && off + (int64_t)len > s->durable) s->durable = off + (int64_t)len;
}

// Empties the buffer into the file; an empty buffer is a success.
int stream_flush(avi_stream* s)
{
    if (!s->buf_len) return 0;
    size_t done = 0;
    bool ok = pwrite_all(s->fd, s->buf, s->buf_len, s->buf_off, &done);
    stream_note_written(s, s->buf_off, done);
    // The buffer is given up even on failure. What the kernel took is already noted, and
    // fail_write drops the index entries of the rest.
    s->buf_len = 0;
    if (!ok) {
        s->err = errno;
        return -1;
    }
    return 0;
}

// Writes the parts at offset pos through the buffer.
int stream_write_at(avi_stream* s, int64_t pos, const struct iovec* parts, int n)
{
    size_t total = 0;
    for (int i = 0; i < n; ++i) total += parts[i].iov_len;
    // The buffer can describe one continuous range, so a write to any other place sends the old
    // content out first.
    if (s->buf_len && pos != s->buf_off + s->buf_len && stream_flush(s) != 0) return -1;
    if (!s->buf_len) s->buf_off = pos;
    // Parts that do not fit behind the buffered bytes start a fresh buffer at pos.
    if (s->buf_len + total > (size_t)AVI_STREAM_BUFFER) {
        if (stream_flush(s) != 0) return -1;
        s->buf_off = pos;
    }
    if (total > (size_t)AVI_STREAM_BUFFER) {
        // Large chunk: straight from the caller's memory.
        int64_t off = pos;
        // The buffer is empty at this point, because a total above its size has forced the flush
        // above. That keeps the file in order.
        for (int i = 0; i < n; ++i) {
            size_t done = 0;
            bool ok = pwrite_all(s->fd, parts[i].iov_base, parts[i].iov_len, off, &done);
            stream_note_written(s, off, done);
            if (!ok) {
                s->err = errno;
                return -1;
            }
            off += (int64_t)parts[i].iov_len;
        }
        return 0;
    }
    // The clock starts with the first byte put into an empty buffer; avi_append_chunk uses it to
    // limit how long sound is held back.
    if (!s->buf_len) s->held_ms = mono_ms();
    for (int i = 0; i < n; ++i) {
        memcpy(s->buf + s->buf_len, parts[i].iov_base, parts[i].iov_len);
        s->buf_len += (uint32_t)parts[i].iov_len;
    }
    return 0;
}

// Writes the buffer, then the parts at pos right behind it, in one call
// where the kernel takes it whole.
int stream_write_through(avi_stream* s, int64_t pos, const struct iovec* parts, int n)
{
    // One slot for the buffer and seven for parts; further parts would not be written, so callers
    // must stay within that.
    struct iovec v[8];
    int k = 0;
    int64_t off = pos;
    // Buffered bytes that end exactly at pos go out in the same call. Otherwise they are flushed
    // separately first.
    if (s->buf_len && s->buf_off + s->buf_len == pos) {
        v[k++] = {s->buf, s->buf_len};
        off = s->buf_off;
    } else if (s->buf_len && stream_flush(s) != 0) {
        return -1;
    }
    for (int i = 0; i < n && k < 8; ++i)
        if (parts[i].iov_len) v[k++] = parts[i];
    size_t total = 0;
    for (int i = 0; i < k; ++i) total += v[i].iov_len;
    size_t done = 0;
    int first = 0;
    while (done < total) {
        ssize_t w = pwritev(s->fd, v + first, k - first, off + (int64_t)done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            s->err = errno;
            stream_note_written(s, off, done);
            // Bytes the kernel refused are discarded together with the buffer; `durable` marks how
            // far the file can be relied on.
            s->buf_len = 0;
            return -1;
        }
        done += (size_t)w;
        // Move past what the kernel took (a short write).
        size_t skip = (size_t)w;
        while (first < k && skip >= v[first].iov_len) skip -= v[first++].iov_len;
        if (first < k && skip) {
            v[first].iov_base = (uint8_t*)v[first].iov_base + skip;
            v[first].iov_len -= skip;
        }
    }
    stream_note_written(s, off, done);
    s->buf_len = 0;
    return 0;
}

// Resolves the path and opens it. On failure null is returned with errno set, which the callers
// turn into their own error codes.
avi_stream* stream_open(const char* path, int flags, bool writer)
{
    std::string real;
    if (!board_resolve(path ? path : "", &real)) {
        errno = EACCES;
        return nullptr;
    }
    int fd = open(real.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    avi_stream* s = (avi_stream*)calloc(1, sizeof *s);
    // Only a writer gets a buffer; reads go straight to the file.
    if (s && writer) s->buf = (uint8_t*)malloc(AVI_STREAM_BUFFER);
    if (!s || (writer && !s->buf)) {
        free(s);
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    s->fd = fd;
    s->real_path = strdup(real.c_str());
    // The first write-back interval is measured from the moment of opening.
    s->last_sync_ms = mono_ms();
    return s;
}

// Does not flush, so a writer has to do that before. Null is accepted.
void stream_close(avi_stream* s)
{
    if (!s) return;
    close(s->fd);
    free(s->buf);
    free(s->real_path);
    free(s);
}

// Removes a file that holds nothing worth keeping (no chunk yet).
void stream_close_and_remove(avi_stream* s, const char* why)
{
    if (!s) return;
    // The name is removed while the descriptor is still open, which Linux allows; the space is
    // given back at the close below.
    if (s->real_path && unlink(s->real_path) == 0)
        fprintf(stderr, "aviio: %s: %s; the empty file is removed\n", s->real_path, why);
    stream_close(s);
}

// A new file's name is an entry in its directory and needs its own sync to survive a power cut.
int fsync_dir_of(const char* path)
{
    const char* slash = path ? strrchr(path, '/') : nullptr;
    // A path without a slash means the current directory; for "/x" the part before the slash is
    // empty, and the root is opened instead.
    std::string dir = slash ? std::string(path, (size_t)(slash - path)) : ".";
    int dfd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return -1;
    int r = fsync(dfd);
    close(dfd);
    return r;
}

int64_t stream_size(avi_stream* s)
{
    struct stat st;
    if (fstat(s->fd, &st) != 0) return -1;
    return st.st_size;
}

// --- index and counts ----------------------------------------------------

int tag_number(const char* id)
{
    if (id[0] < '0' || id[0] > '9' || id[1] < '0' || id[1] > '9') return -1;
    return (id[0] - '0') * 10 + (id[1] - '0');
}

bool tag_is(const char* id, const char* kind) { return id[2] == kind[0] && id[3] == kind[1]; }

// First byte behind a chunk: 8 bytes of header, the payload and a pad byte after an odd length.
// Offset 2048 with length 5 ends at 2062.
int64_t entry_end(const avi_index_entry& e) { return (int64_t)e.offset + 8 + e.length + (e.length & 1); }

// Formatted in a larger buffer because snprintf adds a terminating zero, while the id itself is
// exactly four bytes.
void make_tag(char* out, int n, const char* kind)
{
    char t[8];
    snprintf(t, sizeof t, "%02d%s", n % 100, kind);
    memcpy(out, t, 4);
}

// Counts, positions and last chunk from the index alone.
void recount(avi_handle* h)
{
    h->video[0].frames = h->video[1].frames = h->user_frames = 0;
    h->audio_bytes = h->audio_chunks = 0;
    h->last_chunk_pos = h->last_chunk_len = 0;
    // Without any chunks the write position is the start of the movie data.
    int64_t end = h->movi_offset > 0 ? h->movi_offset : AVI_HEADER_BYTES;
    for (int i = 0; i < h->index_count; ++i) {
        const avi_index_entry& e = h->index[i];
        int n = tag_number(e.id);
        // A repeat entry points at an older chunk: it counts as a frame but occupies no new bytes,
        // so it must not move the end.
        if (tag_is(e.id, "db")) {
            h->video[0].frames++;
            continue;
        }
        if (entry_end(e) > end) end = entry_end(e);
        if (tag_is(e.id, "dc")) {
            if (n == h->video[0].strn) h->video[0].frames++;
            else if (h->video[1].strn && n == h->video[1].strn) h->video[1].frames++;
            // Remembered as the target of a later avi_repeat_last_chunk; sound chunks do not count
            // for that.
            h->last_chunk_pos = (int32_t)e.offset;
            h->last_chunk_len = (int32_t)e.length;
        } else if (tag_is(e.id, "wb")) {
            h->audio_bytes += (int32_t)e.length;
            h->audio_chunks++;
        } else if (tag_is(e.id, "tx")) {
            if (n == h->user_strn) h->user_frames++;
            h->last_chunk_pos = (int32_t)e.offset;
            h->last_chunk_len = (int32_t)e.length;
        }
    }
    // New data continues right behind the last chunk the index knows.
    h->write_pos = (int32_t)end;
}

// Drops every chunk the card did not take and ends the file.
void fail_write(avi_handle* h, const char* what)
{
    avi_stream* s = h->file;
    // The log line and the listener's report come with the first failure; later calls just cut the
    // index again.
    if (!h->failed) {
        fprintf(stderr, "aviio: %s failed (%s); file ends at %lld\n", what, strerror(s->err ? s->err : EIO),
                (long long)s->durable);
        report_io(0, s->err ? s->err : EIO);
    }
    h->failed = 1;
    int keep = 0;
    for (int i = 0; i < h->index_count; ++i) {
        const avi_index_entry& e = h->index[i];
        // Chunks lie in file order, so the first one reaching past the accepted region ends the
        // index. Repeat entries are exempt because their data was stored earlier.
        if (!tag_is(e.id, "db") && entry_end(e) > s->durable) break;
        keep = i + 1;
    }
    h->index_count = keep;
    // Frame counts and write position must match the shortened index, since the header is built
    // from them.
    recount(h);
    set_error(AVI_ERR_WRITE, s->err ? s->err : EIO);
}

// Makes room for more entries, rounding the capacity up in steps. If memory runs out the old index
// remains intact.
int ensure_index_room(avi_handle* h, int more)
{
    if (h->index_count + more <= h->index_capacity) return 0;
    int cap = h->index_capacity;
    while (cap < h->index_count + more) cap += kIndexStep;
    void* p = realloc(h->index, (size_t)cap * sizeof(avi_index_entry));
    if (!p) {
        set_error(AVI_ERR_NO_MEM, ENOMEM);
        return -1;
    }
    h->index = (avi_index_entry*)p;
    h->index_capacity = cap;
    return 0;
}

// The gate in front of each append: the handle must be open, in writing mode (0, which a rebuild
// also has) and without an earlier write failure.
bool writable(avi_handle* h)
{
    if (!h || !h->file) {
        set_error(AVI_ERR_NOT_PERM);
        return false;
    }
    if (h->mode != 0) {
        set_error(AVI_ERR_NOT_PERM);
        return false;
    }
    if (h->failed) {
        set_error(AVI_ERR_WRITE);
        return false;
    }
    return true;
}

// A stream's microseconds per frame, never below the frame period its
// H.264 stream declares.
uint32_t clamp_to_declared(uint32_t upf, double vui_fps)
{
    // Example: a stream declaring 25 frames per second has a floor of 40000, so 39900 is raised to
    // 40000 while 40080 stays. A declared rate of 0 means unknown and changes nothing.
    if (vui_fps <= 0.0) return upf;
    double floor_upf = ceil(1000000.0 / vui_fps);
    return floor_upf < 4294967295.0 && upf < (uint32_t)floor_upf ? (uint32_t)floor_upf : upf;
}
// Camera 1's width sets the rate adjustment of both streams.
uint32_t stream_scale(const avi_handle* h, int cam)
{
    const avi_video& v = h->video[cam];
    // A scale taken from an existing header wins over one computed from the rate, so a rebuilt
    // file keeps its timing.
    return clamp_to_declared(v.scale ? v.scale : avi_usec_per_frame(v.fps, h->video[0].width), v.vui_fps);
}

// --- H.264 sequence parameter set, as far as the VUI timing ---------------

struct BitReader {
    std::vector<uint8_t> rbsp;  // emulation prevention removed
    size_t bit = 0;
    bool bad = false;
    uint32_t u(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (bit >= rbsp.size() * 8) {
                bad = true;
                return 0;
            }
            v = (v << 1) | ((rbsp[bit / 8] >> (7 - bit % 8)) & 1);
            ++bit;
        }
        return v;
    }
    // Unsigned Exp-Golomb code: count the zeros before the first 1, then read that many bits. The
    // bits 00101 give two zeros, so 3 + 1 = 4.
    uint32_t ue()
    {
        int zeros = 0;
        while (!bad && u(1) == 0)
            if (++zeros > 31) bad = true;
        if (bad) return 0;
        return zeros ? ((1u << zeros) - 1) + u(zeros) : 0;
    }
    // Signed form of the same code: 1, 2, 3, 4 stand for 1, -1, 2, -2.
    int32_t se()
    {
        uint32_t k = ue();
        return (k & 1) ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
    }
};

// Steps through the fields up to the timing information, most of them just to find where the next
// one begins. It returns 0 if the data ends early or declares no timing.
double sps_declared_fps(const uint8_t* p, size_t n)
{
    BitReader r;
    for (size_t i = 0; i < n; ++i) {
        // A 3 after two zero bytes was inserted by the encoder to avoid a false start code and is
        // not part of the fields.
        if (i >= 2 && p[i] == 3 && p[i - 1] == 0 && p[i - 2] == 0) continue;
        r.rbsp.push_back(p[i]);
    }
    uint32_t profile = r.u(8);
    r.u(16);  // constraint flags, level
    r.ue();   // seq_parameter_set_id
    static const uint32_t kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    bool high = false;
    for (uint32_t k : kHigh) high = high || profile == k;
    // These profiles carry extra fields here; reading them for another profile, or skipping them
    // for one of these, would shift everything that follows.
    if (high) {
        uint32_t chroma = r.ue();
        if (chroma == 3) r.u(1);
        r.ue();
        r.ue();
        r.u(1);
        if (r.u(1)) {  // scaling matrices
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && !r.bad; ++i) {
                if (!r.u(1)) continue;
                int size = i < 6 ? 16 : 64, last = 8, next = 8;
                for (int j = 0; j < size && !r.bad; ++j) {
                    // Once next becomes 0 the rest of this list has no bits in the stream, so
                    // reading stops while the loop runs out.
                    if (next) next = (last + r.se() + 256) % 256;
                    if (next) last = next;
                }
            }
        }
    }
    r.ue();  // log2_max_frame_num_minus4
    uint32_t poc = r.ue();
    if (poc == 0) {
        r.ue();
    } else if (poc == 1) {
        r.u(1);
        r.se();
        r.se();
        uint32_t cycle = r.ue();
        // The limits keep damaged data from causing a very long loop.
        for (uint32_t i = 0; i < cycle && i < 256 && !r.bad; ++i) r.se();
    }
    r.ue();  // max_num_ref_frames
    r.u(1);
    r.ue();
    r.ue();
    if (!r.u(1)) r.u(1);  // frame_mbs_only, else mb_adaptive_frame_field
    r.u(1);
    if (r.u(1)) {  // cropping
        r.ue();
        r.ue();
        r.ue();
        r.ue();
    }
    if (r.bad || !r.u(1)) return 0.0;  // no VUI
    if (r.u(1) && r.u(8) == 255) r.u(32);  // aspect ratio, extended SAR
    if (r.u(1)) r.u(1);                     // overscan
    if (r.u(1)) {                           // video signal type
        r.u(4);
        if (r.u(1)) r.u(24);
    }
    if (r.u(1)) {  // chroma location
        r.ue();
        r.ue();
    }
    if (r.bad || !r.u(1)) return 0.0;  // no timing
    uint32_t units = r.u(32), scale = r.u(32);
    if (r.bad || !units || !scale) return 0.0;
    // The time scale counts two ticks per frame: a scale of 50 with 1 unit gives 25 frames per
    // second.
    return (double)scale / (2.0 * units);
}

// Rate adjustment of camera 1's width, used for a stream's start; 0 = none.
double width_adjust(int width1)
{
    if (width1 == 1280) return 0.05;
    if (width1 == 1920) return 0.1;
    return 0.0;
}

// Start of a camera that joins late, counted in its own frame periods. With camera 1 at width
// 1280, both rates 25 and 26 frames already stored, the two periods are equal and the result is
// 25. It is 0 for widths without a rate adjustment or rates too low for one.
int stream_start(const avi_handle* h, double other_fps, int other_frames, double own_fps)
{
    double adj = width_adjust(h->video[0].width);
    if (adj == 0.0 || other_fps - adj <= 0.0 || own_fps - adj <= 0.0) return 0;
    double other_upf = 1000000.0 / (other_fps - adj);
    double own_upf = 1000000.0 / (own_fps - adj);
    double v = other_upf * (other_frames - 1) / own_upf;
    return v > 0 && v < 2147483647.0 ? (int)v : 0;
}

// A stream list with its 64-byte stream header: type, handler and the
// header fields after them zero.
void begin_stream_list(uint8_t* p, uint32_t list_len, const char* type, const char* handler)
{
    // The caller must have zeroed the buffer, since fields not set here are expected to be zero.
    put4cc(p + 0, "LIST");
    put32(p + 4, list_len);
    put4cc(p + 8, "strl");
    put4cc(p + 12, "strh");
    put32(p + 16, 64);
    put4cc(p + 20, type);
    memcpy(p + 24, handler, 4);
}

void build_video_list(uint8_t* p, const avi_video& v, uint32_t scale)
{
    // 124 bytes follow the length field: 4 for the type, 72 for the stream header and 48 for the
    // format, so the whole list takes 132 bytes.
    begin_stream_list(p, 124, "vids", v.compressor);
    // Rate divided by scale is the frame rate. With the rate fixed at 1000000 the scale is the
    // microseconds per frame: 40000 means 25 frames per second.
    put32(p + 40, scale);
    put32(p + 44, 1000000);
    put32(p + 48, (uint32_t)v.start);
    put32(p + 52, (uint32_t)v.frames);
    put32(p + 60, 0xFFFFFFFF);
    put4cc(p + 84, "strf");
    put32(p + 88, 40);
    put32(p + 92, 40);
    put32(p + 96, (uint32_t)v.width);
    put32(p + 100, (uint32_t)v.height);
    put16(p + 104, 1);
    put16(p + 106, 24);
    memcpy(p + 108, v.compressor, 4);
    put32(p + 112, (uint32_t)v.width * (uint32_t)v.height);
}

// Builds the whole header block and writes it at the start of the file, past the stream's buffer.
// Callers flush first so the counts in it are backed by data.
int write_header(avi_handle* h, int with_index)
{
    uint8_t hdr[AVI_HEADER_BYTES];
    AVI_close_output_file(h, hdr, with_index);
    size_t done = 0;
    if (!pwrite_all(h->file->fd, hdr, sizeof hdr, 0, &done)) {
        set_error(AVI_ERR_WRITE, errno);
        return -1;
    }
    return 0;
}

// A rebuilt file declares only the streams that hold chunks: a camera 2
// or audio stream without any is removed, and the chunks of the streams
// behind it take their new numbers (their ids are rewritten in place).
int drop_empty_streams(avi_handle* h)
{
    bool drop_v2 = h->video[1].strn && h->video[1].frames == 0;
    bool drop_a = h->audio_strn && h->audio_chunks == 0;
    // Camera 2 frame headers without its frames (a damaged file): the
    // stream stays, since its chunks would stay in the movie list under
    // a number the new header no longer declares.
    for (int i = 0; drop_v2 && i < h->index_count; ++i)
        if (h->user_strn && tag_is(h->index[i].id, "tx") && tag_number(h->index[i].id) == h->user_strn + 1)
            drop_v2 = false;
    if (!drop_v2 && !drop_a) return 0;
    // Camera 2's frame headers use the number after the data stream's, so they go together with
    // camera 2.
    auto dropped = [&](int n) {
        return (drop_v2 && (n == h->video[1].strn || (h->user_strn && n == h->user_strn + 1))) ||
               (drop_a && n == h->audio_strn);
    };
    // A stream moves down by the number of removed streams in front of it. With camera 1, camera
    // 2, sound and data as 0 to 3, removing camera 2 turns sound into 1 and data into 2.
    auto renumber = [&](int n) {
        int below = 0;
        if (drop_v2 && h->video[1].strn < n) below++;
        if (drop_a && h->audio_strn < n) below++;
        return n - below;
    };
    int keep = 0;
    for (int i = 0; i < h->index_count; ++i) {
        avi_index_entry e = h->index[i];
        int n = tag_number(e.id);
        if (n >= 0 && dropped(n)) continue;
        if (n >= 0 && renumber(n) != n) {
            char id[4];
            make_tag(id, renumber(n), e.id + 2);
            // Only the two digits change in the file; the kind letters and the length behind them
            // stay.
            if (!pwrite_all(h->file->fd, id, 2, e.offset, nullptr)) return -1;
            memcpy(e.id, id, 4);
        }
        h->index[keep++] = e;
    }
    h->index_count = keep;
    // Worked out before anything is cleared below, because renumber reads the old stream numbers
    // from the handle.
    int user = h->user_strn ? renumber(h->user_strn) : 0;
    int audio = h->audio_strn && !drop_a ? renumber(h->audio_strn) : 0;
    if (drop_v2) {
        h->video[1].strn = 0;
        h->video[1].width = h->video[1].height = 0;
        h->video[1].fps = h->video[1].vui_fps = 0.0;
        h->video[1].scale = 0;
        h->video[1].start = h->video[1].frames = 0;
    }
    if (drop_a) h->a_chans = 0;
    h->audio_strn = audio;
    h->user_strn = user;
    h->strnum = 1 + (h->video[1].strn != 0) + (h->audio_strn != 0) + (h->user_strn != 0);
    fprintf(stderr, "aviio: rebuilt file without%s%s chunks: stream%s removed\n", drop_v2 ? " camera 2" : "",
            drop_a ? " audio" : "", drop_v2 && drop_a ? "s" : "");
    // Camera and sound counts follow the new numbers from here on.
    recount(h);
    return 0;
}

}  // namespace

extern "C" {

// Looks for a sequence parameter set between the start codes and returns the frame rate it
// declares, or 0 if there is none.
double avi_h264_declared_fps(const void* data, int length)
{
    const uint8_t* p = (const uint8_t*)data;
    if (!p || length <= 4) return 0.0;
    size_t n = (size_t)length;
    for (size_t i = 0; i + 3 < n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
        size_t start = i + 3;
        // The low five bits give the unit's type and 7 is a sequence parameter set: 0x67 & 0x1F =
        // 7.
        if ((p[start] & 0x1F) != 7) continue;
        size_t end = start + 1;
        while (end + 2 < n && !(p[end] == 0 && p[end + 1] == 0 && (p[end + 2] == 1 || p[end + 2] == 0))) ++end;
        // With no further start code the unit runs to the end of the data.
        if (end + 2 >= n) end = n;
        // The byte with the unit type is left out, since the parser expects the profile first.
        return sps_declared_fps(p + start + 1, end - start - 1);
    }
    return 0.0;
}

int avi_frame_time_jumped(int64_t last_ms, int64_t t)
{
    // 0 stands for no earlier frame, so there is nothing to compare with.
    if (last_ms == 0) return 0;
    int64_t d = t - last_ms;
    return d > AVI_FRAME_AHEAD_MS || d < -AVI_FRAME_BACK_MS;
}

// Frame period in microseconds. At 25 frames per second, width 704 gives 40000, width 1280 gives
// 1000000 / 24.95 = 40080 and width 1920 gives 1000000 / 24.9 = 40160.
uint32_t avi_usec_per_frame(double f, int width1)
{
    // Written as a negated comparison so that a value that is not a number also ends here.
    if (!(f >= 0.001)) return 0;
    double d = f - width_adjust(width1);
    double v;
    if (width1 == 1280 || width1 == 1920) {
        if (d < 0.001) d = f;  // a rate this low has no adjustment to make
        v = 1000000.0 / d;
    } else {
        v = 1000000.0 / f + 0.5;
    }
    // A period too long for 32 bits is limited to the largest value, since converting it would be
    // undefined.
    return v < 4294967295.0 ? (uint32_t)v : 0xFFFFFFFFu;
}

// Creates the file and reserves the header space with zeros. The caller then declares the streams
// and appends chunks; the real header is written by AVI_rewrite_header or at the end.
avi_handle* AVI_create_file(const char* path)
{
    avi_handle* h = (avi_handle*)calloc(1, sizeof *h);
    if (!h) {
        set_error(AVI_ERR_NO_MEM, ENOMEM);
        return nullptr;
    }
    // Exclusive: an existing recording is never truncated.
    h->file = stream_open(path, O_RDWR | O_CREAT | O_EXCL, true);
    if (!h->file) {
        int e = errno;
        set_error(e == ENOMEM ? AVI_ERR_NO_MEM : AVI_ERR_OPEN, e);
        // A name that exists or a lack of memory says nothing about the storage, so the listener
        // is not told.
        if (e != ENOMEM && e != EEXIST) report_io(0, e);
        free(h);
        return nullptr;
    }
    uint8_t zero[AVI_HEADER_BYTES] = {};
    size_t done = 0;
    if (!pwrite_all(h->file->fd, zero, sizeof zero, 0, &done)) {
        int e = errno;
        set_error(AVI_ERR_WRITE, e);
        // Removed because a file without even its header space is of no use and would block the
        // name for the next attempt.
        stream_close_and_remove(h->file, "header space not written");
        report_io(0, e);
        free(h);
        return nullptr;
    }
    // The zeros count as accepted data, so the first chunk joins the region directly.
    h->file->durable = AVI_HEADER_BYTES;
    h->write_pos = AVI_HEADER_BYTES;
    h->movi_offset = AVI_HEADER_BYTES;
    h->mode = 0;
    // Identifies this handle, so that avi_restore_state can refuse a copy taken from another one.
    h->serial = g_serial.fetch_add(1);
    return h;
}

// Streams are numbered in the order of these calls. Declare camera 1, camera 2, sound and then
// data: the header lists them in that order, and a rebuild refuses a file numbered otherwise.
int AVI_set_video_stream(avi_handle* h, int cam, int width, int height, double fps, const char* compressor)
{
    if (!h || h->mode != 0 || cam < 0 || cam >= AVI_MAX_VIDEO) return 0;
    avi_video& v = h->video[cam];
    v.width = width;
    v.height = height;
    v.fps = fps;
    memset(v.compressor, 0, sizeof v.compressor);
    if (compressor) strncpy(v.compressor, compressor, 4);
    // Camera 1 must get number 0, since 0 in camera 2's entry means that there is no second
    // camera.
    v.strn = h->strnum++;
    return 0;
}

int AVI_set_audio_stream(avi_handle* h, int channels, int rate, int bits, int format)
{
    if (!h || h->mode != 0) return 0;
    h->a_chans = channels;
    h->a_rate = rate;
    h->a_bits = bits;
    h->a_fmt = format;
    h->audio_strn = h->strnum++;
    return 0;
}

int AVI_set_user_stream(avi_handle* h, int type)
{
    if (!h || h->mode != 0) return 0;
    h->user_type = type;
    h->user_strn = h->strnum++;
    return 0;
}

// Adds one entry whose offset is that of the chunk's header, counted from the start of the file.
int avi_push_index_entry(avi_handle* h, const char* id, uint32_t flags, uint32_t offset, uint32_t length)
{
    if (ensure_index_room(h, 1) != 0) return -1;
    avi_index_entry& e = h->index[h->index_count++];
    memcpy(e.id, id, 4);
    e.flags = flags;
    e.offset = offset;
    e.length = length;
    return 0;
}

// Writes header, payload and pad byte at the current end without touching the index, which is left
// to the caller.
int avi_put_chunk(avi_handle* h, const char* id, const void* data, int length)
{
    if (!writable(h)) return -1;
    uint8_t head[8];
    memcpy(head, id, 4);
    put32(head + 4, (uint32_t)length);
    static const uint8_t pad = 0;
    // The third part is 1 byte long after an odd payload and 0 after an even one, which keeps
    // chunks on even offsets.
    struct iovec parts[3] = {{head, 8}, {const_cast<void*>(data), (size_t)length}, {(void*)&pad, (size_t)(length & 1)}};
    if (stream_write_at(h->file, h->write_pos, parts, 3) != 0) {
        fail_write(h, "chunk write");
        return -1;
    }
    // Moved only after success; on failure fail_write has set the position from the index.
    h->write_pos += 8 + length + (length & 1);
    return 0;
}

// Common path for single chunks: check, reserve an entry, write, index, and flush unless it is
// sound that may still wait. The frame counts are left to the caller.
int avi_append_chunk(avi_handle* h, const void* data, int length, int kind, int cam, int key)
{
    if (!writable(h)) return -1;
    if (length < 0 || (!data && length > 0) || cam < 0 || cam >= AVI_MAX_VIDEO) return -1;
    char id[4];
    uint32_t flags = 0;
    switch (kind) {
    case AVI_KIND_VIDEO:
        make_tag(id, h->video[cam].strn, "dc");
        flags = key ? AVI_IF_KEY : 0;
        break;
    case AVI_KIND_AUDIO:
        make_tag(id, h->audio_strn, "wb");
        flags = AVI_IF_KEY;
        break;
    case AVI_KIND_USER:
        // Camera 2's frame headers follow camera 1's data stream number.
        make_tag(id, h->user_strn + cam, "tx");
        break;
    default:
        return -1;
    }
    // The index is written behind the movie at the end, so its 16 bytes per entry count against
    // the size limit now. Otherwise a full file could not be finished.
    if ((int64_t)h->write_pos + 16 * (int64_t)h->index_count + length + 32 > AVI_MAX_LEN) {
        set_error(AVI_ERR_SIZELIM);
        return -1;
    }
    // Room first, so a chunk on the card always has its entry and a
    // failed write leaves none.
    if (ensure_index_room(h, 1) != 0) return -1;
    // Taken before the write, which moves write_pos on to the next chunk.
    uint32_t offset = (uint32_t)h->write_pos;
    if (avi_put_chunk(h, id, data, length) != 0) return -1;
    avi_push_index_entry(h, id, flags, offset, (uint32_t)length);
    // Sound waits for the next frame's write, never longer than the hold;
    // any other chunk goes at once.
    if ((kind != AVI_KIND_AUDIO || mono_ms() - h->file->held_ms >= g_policy.hold_ms) && stream_flush(h->file) != 0) {
        fail_write(h, "flush");
        return -1;
    }
    return 0;
}

// Write-back policy, at every camera 1 frame. What a power cut loses is
// what came after the last write-back, so the next one may not come more
// than the interval after it: at a key frame the file is written back when
// waiting for the next key frame (a group later, by the frames' own times,
// which a catching-up reader does not squeeze) would pass the interval;
// with key frames a second apart that is each key frame, once a second. A
// file whose creation is not yet durable (an event file, which starts with
// a burst of pre-event frames) is made durable at the first frame once its
// first second has passed, key frame or not, so a cut after that second
// keeps the pre-event video; the key frame after it then sets the pace.
static void sync_on_frame(avi_handle* h, int key, int64_t frame_ms)
{
    avi_stream* s = h->file;
    const int interval = g_policy.sync_interval_ms;
    // An interval of 0 or less switches the periodic write-back off.
    if (interval <= 0 || h->failed) return;
    int64_t now = mono_ms();
    int64_t group = interval;
    if (key) {
        int64_t d = frame_ms - s->last_key_frame_ms;
        // A group length is believed if time moved forward by at most ten intervals; otherwise one
        // interval is assumed, which makes a write-back at this key frame more likely.
        if (frame_ms && s->last_key_frame_ms && d > 0 && d <= 10LL * interval) group = d;
        s->last_key_frame_ms = frame_ms;
    }
    if (!s->created_durable) {
        if (now - s->last_sync_ms >= interval) AVI_make_durable(h);
        return;
    }
    // Example with an interval of 1000 and key frames 400 ms apart: at 400 the sum is 800 and
    // nothing happens, at 800 it is 1200 and the file is written back.
    if (!key || now - s->last_sync_ms + group <= interval) return;
    if (stream_flush(s) != 0) {
        fail_write(h, "flush");
        return;
    }
    // Set before the sync, so the time the sync takes counts towards the next interval.
    s->last_sync_ms = now;
    s->syncs++;
    int64_t end = s->durable;
    // The chunks since the last time and the header (rewritten at key
    // frames), with what the file system needs to find them (size,
    // allocation): write-back of the range alone leaves those to the
    // file system's own schedule, seconds later.
    int r = fdatasync(s->fd);
    if (r != 0) {
        // Data the kernel had accepted may not have reached the card, so the handle is marked
        // failed and takes no more chunks.
        s->err = errno;
        fail_write(h, "write-back");
        return;
    }
    s->synced = end;
    report_io(1, 0);
}

// Stores a video chunk without a frame header. AVI_put_frame is the counterpart that writes both
// at once.
int AVI_put_video(avi_handle* h, int cam, const void* data, int length, int key)
{
    if (!writable(h) || cam < 0 || cam >= AVI_MAX_VIDEO) return -1;
    avi_video& v = h->video[cam];
    const avi_video& other = h->video[1 - cam];
    // A camera whose first key frame comes after the other has begun gets a start offset, so both
    // play in step.
    if (v.frames == 0 && key && other.frames > 0) v.start = stream_start(h, other.fps, other.frames, v.fps);
    // Looked for in key frames until found, and only in their first 512 bytes, since the parameter
    // set stands at the front.
    if (key && v.vui_fps == 0.0) v.vui_fps = avi_h264_declared_fps(data, length < 512 ? length : 512);
    if (avi_append_chunk(h, data, length, AVI_KIND_VIDEO, cam, key) != 0) return -1;
    // The chunk just added is the target for a repeat.
    h->last_chunk_pos = (int32_t)h->index[h->index_count - 1].offset;
    h->last_chunk_len = length;
    v.frames++;
    // The frame's own time is not known here; 0 makes the policy assume a full interval between
    // key frames.
    if (cam == 0) sync_on_frame(h, key, 0);
    return 0;
}

// Stores a frame and its header as two neighbouring chunks with a single gathered write, which
// also carries any sound still in the buffer.
int AVI_put_frame(avi_handle* h, int cam, const void* data, int length, int key, const void* fsh, int fsh_length,
                  int64_t frame_ms)
{
    if (!writable(h) || cam < 0 || cam >= AVI_MAX_VIDEO) return -1;
    if (length < 0 || fsh_length < 0 || (!data && length > 0) || (!fsh && fsh_length > 0)) return -1;
    avi_video& v = h->video[cam];
    const avi_video& other = h->video[1 - cam];
    if (v.frames == 0 && key && other.frames > 0) v.start = stream_start(h, other.fps, other.frames, v.fps);
    if (key && v.vui_fps == 0.0) v.vui_fps = avi_h264_declared_fps(data, length < 512 ? length : 512);
    // Both positions are fixed before writing: a 5-byte frame at 2048 ends at 2062 with its header
    // and pad byte, and the frame header chunk begins there.
    const int64_t voff = h->write_pos, uoff = voff + 8 + length + (length & 1);
    // Both chunks must fit, so a frame is not stored without its header when the limit is reached.
    if (voff + 16 * (int64_t)h->index_count + length + 32 > AVI_MAX_LEN ||
        uoff + 16 * ((int64_t)h->index_count + 1) + fsh_length + 32 > AVI_MAX_LEN) {
        set_error(AVI_ERR_SIZELIM);
        return -1;
    }
    // Reserved for both at once, so the two pushes below find room and need no check.
    if (ensure_index_room(h, 2) != 0) return -1;
    char vid[4], uid[4];
    make_tag(vid, v.strn, "dc");
    // Camera 2's frame headers follow camera 1's data stream number.
    make_tag(uid, h->user_strn + cam, "tx");
    uint8_t vhead[8], uhead[8];
    memcpy(vhead, vid, 4);
    put32(vhead + 4, (uint32_t)length);
    memcpy(uhead, uid, 4);
    put32(uhead + 4, (uint32_t)fsh_length);
    static const uint8_t pad = 0;
    const struct iovec parts[6] = {{vhead, 8},
                                   {const_cast<void*>(data), (size_t)length},
                                   {(void*)&pad, (size_t)(length & 1)},
                                   {uhead, 8},
                                   {const_cast<void*>(fsh), (size_t)fsh_length},
                                   {(void*)&pad, (size_t)(fsh_length & 1)}};
    // The entries first, so a failed write leaves only those of what the
    // kernel took.
    avi_push_index_entry(h, vid, key ? AVI_IF_KEY : 0, (uint32_t)voff, (uint32_t)length);
    avi_push_index_entry(h, uid, 0, (uint32_t)uoff, (uint32_t)fsh_length);
    // On failure fail_write compares the new entries with what was accepted: the frame's entry can
    // survive while that of its header is dropped.
    if (stream_write_through(h->file, voff, parts, 6) != 0) {
        fail_write(h, "frame write");
        return -1;
    }
    h->write_pos = (int32_t)(uoff + 8 + fsh_length + (fsh_length & 1));
    v.frames++;
    // Only camera 1's headers are counted, because the data stream in the file header stands for
    // that camera.
    if (cam == 0) h->user_frames++;
    // A repeat after this call points at the frame header chunk, the last one written.
    h->last_chunk_pos = (int32_t)uoff;
    h->last_chunk_len = fsh_length;
    if (cam == 0) sync_on_frame(h, key, frame_ms);
    return 0;
}

int AVI_put_audio(avi_handle* h, const void* data, int length)
{
    // Sound is marked as a key chunk and may stay in the buffer until the next frame or the end of
    // the hold time.
    if (avi_append_chunk(h, data, length, AVI_KIND_AUDIO, 0, 1) != 0) return -1;
    h->audio_bytes += length;
    h->audio_chunks++;
    return 0;
}

// Stores a frame header on its own, for frames written with AVI_put_video.
int AVI_put_user(avi_handle* h, int cam, const void* fsh, int length)
{
    if (avi_append_chunk(h, fsh, length, AVI_KIND_USER, cam, 0) != 0) return -1;
    h->last_chunk_pos = (int32_t)h->index[h->index_count - 1].offset;
    h->last_chunk_len = length;
    if (cam == 0) h->user_frames++;
    return 0;
}

// Repeats the last chunk as a frame of camera 1 by adding an index entry; no data is written, so
// it costs 16 bytes of index.
int avi_repeat_last_chunk(avi_handle* h)
{
    if (!writable(h)) return -1;
    if (avi_push_index_entry(h, "00db", AVI_IF_KEY, (uint32_t)h->last_chunk_pos, (uint32_t)h->last_chunk_len) != 0)
        return -1;
    h->video[0].frames++;
    // Such a frame exists in the index alone, so the finished header must say that the index is
    // needed for playing.
    h->index_required = 1;
    return 0;
}

// Despite its name this only fills hdr, which must hold AVI_HEADER_BYTES; nothing is written or
// closed. with_index states whether write_pos already includes the index.
int AVI_close_output_file(avi_handle* h, uint8_t* hdr, int with_index)
{
    memset(hdr, 0, AVI_HEADER_BYTES);
    uint32_t upf1 = stream_scale(h, 0);
    bool cam2 = h->video[1].strn != 0;
    bool audio = h->a_chans != 0 && h->audio_strn != 0;
    bool user = h->user_strn != 0;
    int streams = 1 + cam2 + audio + user;

    uint32_t flags = 0x00010000;
    // 0x10 announces an index; 0x30 adds that players must follow it.
    if (with_index) flags |= h->index_required ? 0x30 : 0x10;

    put4cc(hdr + 0, "RIFF");
    // The RIFF length leaves out the first 8 bytes, the tag and the length itself.
    put32(hdr + 4, (uint32_t)(h->write_pos - 8));
    put4cc(hdr + 8, "AVI ");
    put4cc(hdr + 12, "LIST");
    put4cc(hdr + 20, "hdrl");
    put4cc(hdr + 24, "avih");
    put32(hdr + 28, 56);
    put32(hdr + 32, upf1);
    put32(hdr + 36, 10000000);
    put32(hdr + 44, flags);
    put32(hdr + 48, (uint32_t)h->video[0].frames);
    put32(hdr + 56, (uint32_t)streams);
    put32(hdr + 64, (uint32_t)h->video[0].width);
    put32(hdr + 68, (uint32_t)h->video[0].height);

    build_video_list(hdr + 88, h->video[0], upf1);
    // Running end of the stream lists: the first video list covers 88 to 220 and a second one ends
    // at 352.
    int e = 220;
    if (cam2) {
        build_video_list(hdr + 220, h->video[1], stream_scale(h, 1));
        e = 352;
    }
    if (audio) {
        uint8_t* p = hdr + e;
        // Bytes for one sample of all channels: 2 channels of 16 bits give 4. It is at least 1
        // because it is a divisor below.
        uint32_t s = (uint32_t)(h->a_chans * ((h->a_bits + 7) / 8));
        if (s < 1) s = 1;
        begin_stream_list(p, 100, "auds", "WAV2");
        put32(p + 40, s);
        put32(p + 44, s * (uint32_t)h->a_rate);
        put32(p + 52, (uint32_t)h->audio_bytes / s);
        put32(p + 56, (uint32_t)h->a_rate);
        put32(p + 60, 0xFFFFFFFF);
        put32(p + 64, s);
        put4cc(p + 84, "strf");
        put32(p + 88, 16);
        put16(p + 92, (uint32_t)h->a_fmt);
        put16(p + 94, (uint32_t)h->a_chans);
        put32(p + 96, (uint32_t)h->a_rate);
        put32(p + 100, s * (uint32_t)h->a_rate);
        put16(p + 104, s);
        put16(p + 106, (uint32_t)h->a_bits);
        // 8 bytes of list header plus the 100 declared above.
        e += 108;
    }
    if (user) {
        uint8_t* p = hdr + e;
        begin_stream_list(p, 148, "dats", "USER");
        // A data stream read from an existing file keeps its own scale; a new one runs at camera
        // 1's rate.
        put32(p + 40, h->user_scale ? h->user_scale : upf1);
        put32(p + 44, 1000000);
        put32(p + 52, (uint32_t)h->user_frames);
        put32(p + 60, 0xFFFFFFFF);
        put4cc(p + 84, "strf");
        put32(p + 88, 64);
        put32(p + 92, 100);
        put32(p + 96, (uint32_t)h->user_type);
        e += 156;
    }
    // The filler chunk takes what is left up to 2036, so the movie list sits at the same place
    // whatever streams are declared and its chunks begin at 2048.
    int j = e;
    if (2028 - j <= 0) {
        fprintf(stderr, "AVI_close_output_file: # of header bytes too small\n");
        exit(1);
    }
    // The list's content begins at 20, so that is taken off its end.
    put32(hdr + 16, (uint32_t)(j - 20));
    put4cc(hdr + j, "JUNK");
    put32(hdr + j + 4, (uint32_t)(2028 - j));
    put4cc(hdr + 2036, "LIST");
    // The length runs from the "movi" tag at 2044 to the last chunk. With an index, its 8-byte
    // header and 16 bytes per entry come off too: 2044 + 8 = 2052.
    uint32_t movi = with_index ? (uint32_t)(h->write_pos - 16 * h->index_count - 2052) : (uint32_t)(h->write_pos - 2044);
    put32(hdr + 2040, movi);
    put4cc(hdr + 2044, "movi");
    return 0;
}

// Brings the header up to date while recording goes on, still without an index. If flushing or
// writing fails, the handle is closed and freed here, so the caller must drop its pointer; a
// refusal for lack of permission leaves it alone.
int AVI_rewrite_header(avi_handle* h)
{
    if (!h || !h->file || h->mode != 0) {
        set_error(AVI_ERR_NOT_PERM);
        return -1;
    }
    // Chunks first, so the header never claims frames the card lacks.
    if (!h->failed && stream_flush(h->file) != 0) fail_write(h, "flush");
    if (h->failed || write_header(h, 0) != 0) {
        int err = h->failed ? AVI_ERR_WRITE : avi_last_error;
        if (!h->failed) report_io(0, g_last_errno ? g_last_errno : EIO);
        // A rebuilt file is kept even with an empty index, since it was not created by this
        // handle.
        if (h->index_count == 0 && !h->rebuilt) {
            // Nothing recorded yet: no leftover under a temporary name.
            stream_close_and_remove(h->file, "header not written");
            free(h->index);
            free(h->frame_table);
            free(h->audio_table);
            free(h);
        } else {
            // Finishes the file with what was accepted, so the chunks before the failure stay
            // playable.
            AVI_release_file(h);
        }
        // Set again because closing the file may have stored an error of its own.
        set_error(err);
        return -1;
    }
    return 0;
}

// Makes the data and the file's name survive a power cut. A failed sync is reported but does not
// mark the handle as failed, so recording can go on.
int AVI_make_durable(avi_handle* h)
{
    if (!h || !h->file || h->mode != 0 || h->failed) {
        set_error(AVI_ERR_NOT_PERM);
        return -1;
    }
    avi_stream* s = h->file;
    if (stream_flush(s) != 0) {
        fail_write(h, "flush");
        return -1;
    }
    // The file first, then its directory, which holds the new name.
    if (fsync(s->fd) != 0 || fsync_dir_of(s->real_path) != 0) {
        int e = errno;
        fprintf(stderr, "aviio: %s: fsync failed (%s)\n", s->real_path, strerror(e));
        set_error(AVI_ERR_WRITE, e);
        report_io(0, e);
        return -1;
    }
    // From now on sync_on_frame follows the key frames instead of waiting for the first interval
    // to pass.
    s->created_durable = 1;
    s->synced = s->durable;
    s->last_sync_ms = mono_ms();
    s->syncs++;
    report_io(1, 0);
    return 0;
}

int avi_get_sync_count(const avi_handle* h) { return h && h->file ? h->file->syncs : 0; }

// Null brings back the defaults. The values are shared by all writers in the process.
void avi_set_flush_policy(const avi_flush_policy* policy)
{
    const avi_flush_policy& p = policy ? *policy : kDefaultPolicy;
    g_policy.hold_ms.store(p.hold_ms);
    g_policy.sync_interval_ms.store(p.sync_interval_ms);
}

void avi_set_io_listener(void (*io_result)(int ok, int err)) { g_io_result = io_result; }

// Writes the index and the final header and trims the file, but leaves the handle open;
// AVI_release_file calls it and then frees everything.
int AVI_finish_file(avi_handle* h)
{
    if (!h || !h->file || h->mode != 0) {
        set_error(AVI_ERR_NOT_PERM);
        return -1;
    }
    if (!h->failed && stream_flush(h->file) != 0) fail_write(h, "flush");
    // Done before the index is written, as it may remove entries and renumber the rest.
    if (h->rebuilt && drop_empty_streams(h) != 0) {
        set_error(AVI_ERR_CLOSE, errno);
        return -1;
    }
    int result = 0;
    int with_index = 0;
    size_t bytes = 8 + 16 * (size_t)h->index_count;
    uint8_t* idx = (uint8_t*)malloc(bytes);
    if (idx) {
        put4cc(idx, "idx1");
        put32(idx + 4, (uint32_t)(16 * h->index_count));
        // Entries are copied as they lie in memory, so their layout must stay 16 bytes in the
        // file's order.
        if (h->index_count) memcpy(idx + 8, h->index, 16 * (size_t)h->index_count);
        if (pwrite_all(h->file->fd, idx, bytes, h->write_pos, nullptr)) {
            // Moves only if the index is complete. Otherwise the header is written without one and
            // the chunks can still be played or rebuilt.
            h->write_pos += (int32_t)bytes;
            with_index = 1;
        } else {
            set_error(AVI_ERR_WRITE_INDEX, errno);
            result = -1;
        }
        free(idx);
    } else {
        set_error(AVI_ERR_WRITE_INDEX, ENOMEM);
        result = -1;
    }
    // The truncation removes whatever lies behind the valid end, such as part of an index or the
    // stale tail of a rebuilt file.
    if (write_header(h, with_index) != 0 || ftruncate(h->file->fd, h->write_pos) != 0) {
        set_error(AVI_ERR_CLOSE, errno);
        return -1;
    }
    // The finished file reaches the card before the file manager renames
    // it: a power cut never leaves a final name on a file without index.
    // A recovery pass flushes the card once before its renames instead.
    if (!h->defer_sync && fsync(h->file->fd) != 0) {
        set_error(AVI_ERR_CLOSE, errno);
        report_io(0, errno);
        return -1;
    }
    // -1 here means that the index is missing while the header and chunks were written.
    return result;
}

// Ends the life of the handle whatever the result; a writer's file is finished first. The return
// value tells whether that worked.
int AVI_release_file(avi_handle* h)
{
    if (!h) return -1;
    int r = 0;
    if (h->mode == 0 && h->file) r = AVI_finish_file(h);
    stream_close(h->file);
    free(h->index);
    free(h->frame_table);
    free(h->audio_table);
    free(h);
    return r;
}

// The index still to be written is subtracted along with the data: 1000 entries take 16000 bytes.
int64_t AVI_space_left(avi_handle* h)
{
    if (!h || h->mode != 0) return 0;
    return 1999999992LL - 16LL * h->index_count - h->write_pos;
}

// Takes a writer back to an earlier copy of its handle, dropping the chunks appended since then.
// The copy has to come from the same open handle and lie behind its present state.
int avi_restore_state(avi_handle* h, const avi_handle* copy)
{
    if (!h || !copy || copy->serial != h->serial || copy->file != h->file) return -1;
    if (copy->index_count > h->index_count || copy->write_pos > h->write_pos) return -1;
    if (copy->write_pos > h->file->durable + (int64_t)h->file->buf_len) return -1;
    // Everything written so far goes to the kernel first; from here on the
    // card holds whole chunks only up to the copy's end.
    bool flushed = h->failed || stream_flush(h->file) == 0;
    avi_handle keep = *h;
    *h = *copy;
    // These pointers may have changed since the copy was made, as the index moves when it grows.
    // Taking the old ones would use freed memory.
    h->file = keep.file;
    h->index = keep.index;
    h->index_capacity = keep.index_capacity;
    h->frame_table = keep.frame_table;
    h->audio_table = keep.audio_table;
    // A write failure is not undone by going back.
    h->failed = keep.failed;
    // Bytes behind the cut no longer count as accepted, because new chunks will replace them.
    if (h->file->durable > h->write_pos) h->file->durable = h->write_pos;
    // After a refused write, never claim more than the card holds.
    if (!flushed || h->failed) fail_write(h, "flush");
    return 0;
}

int avi_get_video_frames(const avi_handle* h) { return h ? h->video[0].frames : 0; }
double avi_get_frame_rate(const avi_handle* h) { return h ? h->video[0].fps : 0.0; }
int avi_get_width(const avi_handle* h) { return h ? h->video[0].width : 0; }
int avi_get_height(const avi_handle* h) { return h ? h->video[0].height : 0; }
const char* avi_get_compressor(const avi_handle* h) { return h ? h->video[0].compressor : ""; }
int avi_get_audio_channels(const avi_handle* h) { return h ? h->a_chans : 0; }
int avi_get_audio_bits(const avi_handle* h) { return h ? h->a_bits : 0; }
int avi_get_audio_format(const avi_handle* h) { return h ? h->a_fmt : 0; }
int avi_get_audio_rate(const avi_handle* h) { return h ? h->a_rate : 0; }
int avi_get_audio_bytes(const avi_handle* h) { return h ? h->audio_bytes : 0; }
// Never 0, so callers can divide by it.
int avi_get_sample_size(const avi_handle* h)
{
    if (!h) return 1;
    int s = h->a_chans * ((h->a_bits + 7) / 8);
    return s ? s : 1;
}
int avi_write_failed(const avi_handle* h) { return h ? h->failed : 1; }

// The text lives in a buffer per thread and holds until that thread's next call.
const char* AVI_error_text(void)
{
    int n = avi_last_error;
    // Codes outside the table use the text for an unknown error.
    if (n < 0 || n > 14) n = 14;
    if (n >= 2 && n <= 6)
        snprintf(g_error_text, sizeof g_error_text, "%s - %s", kErrorTexts[n], strerror(g_last_errno));
    else
        snprintf(g_error_text, sizeof g_error_text, "%s", kErrorTexts[n]);
    return g_error_text;
}

void AVI_report_error(const char* prefix)
{
    int n = avi_last_error;
    if (n < 0 || n > 14) n = 14;
    fprintf(stderr, "%s: %s\n", prefix ? prefix : "", kErrorTexts[n]);
    if (n >= 2 && n <= 6) {
        // perror prints the text for errno, so the saved value is put back first.
        errno = g_last_errno;
        perror("REASON");
    }
}

}  // extern "C"

// --- reading -------------------------------------------------------------

namespace {

struct Chunk {
    uint8_t id[4];
    uint32_t len;
};

bool read_chunk_header(avi_stream* s, int64_t pos, Chunk* c)
{
    uint8_t b[8];
    if (pread_all(s->fd, b, 8, pos) != 8) return false;
    memcpy(c->id, b, 4);
    c->len = get32(b + 4);
    return true;
}

// Reads of the movie walk through one window of the file: a chunk's header
// and the first bytes of its payload usually share a read with the chunks
// before it, and a payload beyond the window is skipped, not read. The
// walk costs about one read per run of small chunks, not two per chunk.
struct movie_window {
    avi_stream* s;
    int64_t size;
    int64_t start = 0;
    // Empty at first, so the first read fills the window.
    int64_t len = 0;
    uint8_t buf[4096];
};

// Copies n bytes at pos; false when the file ends before them or a read fails.
bool window_read(movie_window* w, void* out, size_t n, int64_t pos)
{
    // Requests larger than the window or reaching past the known file size are refused without a
    // read.
    if (n > sizeof w->buf || pos < 0 || pos + (int64_t)n > w->size) return false;
    // On a miss the window restarts exactly at pos and takes in up to 4096 bytes or the rest of
    // the file, so walking forward reuses what is there.
    if (pos < w->start || pos + (int64_t)n > w->start + w->len) {
        int64_t want = w->size - pos < (int64_t)sizeof w->buf ? w->size - pos : (int64_t)sizeof w->buf;
        ssize_t got = pread_all(w->s->fd, w->buf, (size_t)want, pos);
        w->start = pos;
        w->len = got > 0 ? got : 0;
        if (got < (ssize_t)n) return false;
    }
    memcpy(out, w->buf + (pos - w->start), n);
    return true;
}

bool window_chunk_header(movie_window* w, int64_t pos, Chunk* c)
{
    uint8_t b[8];
    if (!window_read(w, b, 8, pos)) return false;
    memcpy(c->id, b, 4);
    c->len = get32(b + 4);
    return true;
}

// Parses the header list into the handle.
int parse_hdrl(avi_handle* h, const uint8_t* p, int64_t n)
{
    int64_t i = 0;
    int stream = -1;
    int last_kind = 0;  // 1 video 1, 2 video 2, 3 audio, 4 data
    bool have_vids = false, have_vfmt = false, have_auds = false, have_dats = false;
    while (i + 8 <= n) {
        const uint8_t* c = p + i;
        uint32_t len = get32(c + 4);
        if (is4cc(c, "LIST")) {
            // Skips just the list's own 12-byte header, so the stream lists inside are walked as
            // one flat sequence of chunks.
            i += 12;
            continue;
        }
        if ((int64_t)len > n - i - 8) break;  // runs past the list
        const uint8_t* d = c + 8;
        if (is4cc(c, "strh") && len >= 36) {
            // Each stream header takes the next number, including streams of no interest, because
            // chunk ids count them too.
            ++stream;
            last_kind = 0;
            uint32_t scale = get32(d + 20), rate = get32(d + 24);
            if (is4cc(d, "vids")) {
                // Camera 1 first, then camera 2; further video streams are not ours.
                int cam = !have_vids ? 0 : !h->video[1].strn ? 1 : -1;
                if (cam >= 0) {
                    have_vids = true;
                    last_kind = 1 + cam;
                    avi_video& v = h->video[cam];
                    v.strn = stream;
                    memset(v.compressor, 0, sizeof v.compressor);
                    memcpy(v.compressor, d + 4, 4);
                    // The reverse of what the writer stores: 1000000 / 40000 gives 25.
                    if (scale) v.fps = (double)rate / scale;
                    v.scale = scale;
                    v.start = (int32_t)get32(d + 28);
                    // Counts from the header are provisional and are replaced wherever an index is
                    // read or built.
                    v.frames = (int32_t)get32(d + 32);
                }
            } else if (is4cc(d, "auds") && !have_auds) {
                have_auds = true;
                last_kind = 3;
                h->audio_strn = stream;
                h->audio_bytes = (int32_t)get32(d + 32);
            } else if (is4cc(d, "dats") && !have_dats) {
                have_dats = true;
                last_kind = 4;
                h->user_strn = stream;
                h->user_frames = (int32_t)get32(d + 32);
                h->user_scale = scale;
                // Camera 1's rate comes from the data stream if there is one, replacing the value
                // its own scale gave.
                if (scale) h->video[0].fps = (double)rate / scale;
            }
        } else if (is4cc(c, "strf")) {
            if ((last_kind == 1 || last_kind == 2) && len >= 12) {
                // A format belongs to the stream header before it, which last_kind remembers.
                h->video[last_kind - 1].width = (int32_t)get32(d + 4);
                h->video[last_kind - 1].height = (int32_t)get32(d + 8);
                if (last_kind == 1) have_vfmt = true;
            } else if (last_kind == 3 && len >= 16) {
                h->a_fmt = (int32_t)get16(d);
                h->a_chans = (int32_t)get16(d + 2);
                h->a_rate = (int32_t)get32(d + 4);
                h->a_bits = (int32_t)get16(d + 14);
            } else if (last_kind == 4 && len >= 8) {
                h->user_type = (int32_t)get32(d + 4);
            }
        }
        i += 8 + len + (len & 1);
    }
    h->strnum = stream + 1;
    // Camera 1 must be the first stream and have a format, or the file is refused.
    if (!have_vids || h->video[0].strn != 0 || !have_vfmt) return -1;
    return 0;
}

// Walks the movie list from movi_offset and builds a new index. The walk
// ends at the first chunk that is not a complete chunk of a declared
// stream. A frame header whose time leaves the writers' bounds (more than
// 2 s ahead, more than 1 s back) is data of another (deleted) file: the
// index ends after the last good frame header.
int walk_movie(avi_handle* h)
{
    avi_stream* s = h->file;
    int64_t size = stream_size(s);
    if (size < 0) {
        set_error(AVI_ERR_READ, errno);
        return -1;
    }
    h->index_count = 0;
    std::unique_ptr<movie_window> win(new (std::nothrow) movie_window);
    if (!win) {
        set_error(AVI_ERR_NO_MEM, ENOMEM);
        return -1;
    }
    win->s = s;
    win->size = size;
    int64_t pos = h->movi_offset;
    // Last time seen for each camera, -1 for none yet. last_any serves as the reference for a
    // camera's first header.
    int64_t last_t[2] = {-1, -1};
    int64_t last_any = -1;
    // Index length just after the last accepted frame header.
    int good_count = 0;
    bool have_start = false;
    bool stale = false;
    while (pos + 8 <= size) {
        Chunk c;
        if (!window_chunk_header(win.get(), pos, &c)) break;
        char* id = (char*)c.id;
        if (is4cc(c.id, "LIST")) {
            // Enters a nested list by skipping only its header.
            pos += 12;
            continue;
        }
        if (pos + 8 + (int64_t)c.len > size) break;  // cut short
        // The writer's own limit: no chunk we wrote lies beyond it, and the
        // index and header offsets of the rebuilt file must fit 32 bits.
        if (pos + 16 * (int64_t)h->index_count + (int64_t)c.len + 32 > AVI_MAX_LEN) break;
        int n = tag_number(id);
        if (n < 0) break;
        uint32_t flags = 0;
        if (tag_is(id, "dc")) {
            if (!(n == h->video[0].strn || (h->video[1].strn && n == h->video[1].strn))) break;
            uint8_t b[8] = {};
            // A short frame is legal, so no more than its length is read; the rest of b stays
            // zero.
            size_t want = c.len < 8 ? c.len : 8;
            if (!window_read(win.get(), b, want, pos + 8)) break;
            // After a four-byte start code the fifth byte is the first unit's type, and 0x67 is
            // the parameter set that opens a key frame.
            if (c.len >= 5 && b[4] == 0x67) flags = AVI_IF_KEY;
            double* vui = n == h->video[0].strn ? &h->video[0].vui_fps : &h->video[1].vui_fps;
            if (flags && *vui == 0.0) {
                uint8_t sps[512];
                size_t take = c.len < sizeof sps ? c.len : sizeof sps;
                if (window_read(win.get(), sps, take, pos + 8)) *vui = avi_h264_declared_fps(sps, (int)take);
            }
        } else if (tag_is(id, "wb")) {
            if (!h->audio_strn || n != h->audio_strn) break;
            flags = AVI_IF_KEY;
        } else if (tag_is(id, "tx")) {
            if (!h->user_strn || !(n == h->user_strn || (h->video[1].strn && n == h->user_strn + 1))) break;
            uint8_t b[28];
            if (c.len < 28 || !window_read(win.get(), b, 28, pos + 8)) break;
            uint32_t word = get32(b);
            if (word != 0x000001FF) {
                printf("PREMBLE ERROR:%#lx, %#x\n", (unsigned long)word, 0x1FF);
                break;
            }
            int32_t sec = (int32_t)get32(b + 12);
            int msec = (int)get16(b + 26);
            // 12 seconds and 345 milliseconds become 12345.
            int64_t t = (int64_t)sec * 1000 + msec;
            int k = n == h->user_strn ? 0 : 1;
            int64_t ref = last_t[k] >= 0 ? last_t[k] : last_any;
            // The writers' own tolerance: what they kept in one file is one recording.
            if (ref >= 0 && avi_frame_time_jumped(ref, t)) {
                fprintf(stderr, "aviio: frame header at %lld jumps from %lld to %lld ms; index ends before it\n",
                        (long long)pos, (long long)ref, (long long)t);
                stale = true;
                break;
            }
            last_t[k] = t;
            last_any = t;
            if (!have_start) {
                // The first and last frame header give the recording its start and end time.
                h->start_sec = sec;
                h->start_msec = msec;
                have_start = true;
            }
            h->end_sec = sec;
            h->end_msec = msec;
        } else {
            break;
        }
        if (avi_push_index_entry(h, id, flags, (uint32_t)pos, c.len) != 0) return -1;
        if (tag_is(id, "tx")) good_count = h->index_count;
        pos += 8 + (int64_t)c.len + (c.len & 1);
    }
    // Also drops chunks accepted after the last good header: with frame, header, frame and then a
    // header that jumps, the index ends at 2 entries.
    if (stale) h->index_count = good_count;
    // Sets the counts and the write position, where a rebuilt file will get its new index.
    recount(h);
    return 0;
}

// Sorts the index into one table for camera 1 and one for sound. delta turns an entry's offset
// into that of the payload, so readers need not know which kind of offset the file uses.
int build_tables(avi_handle* h, int64_t delta)
{
    int nv = 0, na = 0;
    for (int i = 0; i < h->index_count; ++i) {
        const avi_index_entry& e = h->index[i];
        // Repeat entries count as frames and point at the data they repeat.
        if (tag_number(e.id) == h->video[0].strn && (tag_is(e.id, "dc") || tag_is(e.id, "db"))) nv++;
        else if (memcmp(e.id, h->audio_tag, 4) == 0) na++;
    }
    free(h->frame_table);
    free(h->audio_table);
    // One spare entry, so an empty table is still a valid allocation and null always means a lack
    // of memory.
    h->frame_table = (avi_frame_entry*)calloc((size_t)nv + 1, sizeof(avi_frame_entry));
    h->audio_table = (avi_audio_entry*)calloc((size_t)na + 1, sizeof(avi_audio_entry));
    if (!h->frame_table || !h->audio_table) {
        set_error(AVI_ERR_NO_MEM, ENOMEM);
        return -1;
    }
    int iv = 0, ia = 0;
    uint32_t bytes = 0;
    for (int i = 0; i < h->index_count; ++i) {
        const avi_index_entry& e = h->index[i];
        uint32_t off = (uint32_t)((int64_t)e.offset + delta);
        if (tag_number(e.id) == h->video[0].strn && (tag_is(e.id, "dc") || tag_is(e.id, "db"))) {
            h->frame_table[iv++] = {off, e.length};
        } else if (memcmp(e.id, h->audio_tag, 4) == 0) {
            // Keeps the number of sound bytes in front of each chunk, which AVI_set_audio_position
            // searches.
            h->audio_table[ia++] = {off, e.length, bytes};
            bytes += e.length;
        }
    }
    h->video[0].frames = iv;
    h->audio_chunks = ia;
    h->audio_bytes = (int32_t)bytes;
    h->video[0].pos = 0;
    h->audio_posc = h->audio_posb = 0;
    return 0;
}

// Frees a handle that was not fully opened and records the error. The handle must not be used
// afterwards.
void fail_open(avi_handle* h, int err, int sys_errno = 0)
{
    stream_close(h->file);
    free(h->index);
    free(h->frame_table);
    free(h->audio_table);
    free(h);
    set_error(err, sys_errno);
}

}  // namespace

extern "C" {

// Opens a file in one of three ways: header only, with tables for reading, or for a rebuild, where
// the handle becomes a writer's and releasing it finishes the file.
avi_handle* AVI_open_for_reading(const char* path, int get_index, int rebuild)
{
    avi_handle* h = (avi_handle*)calloc(1, sizeof *h);
    if (!h) {
        set_error(AVI_ERR_NO_MEM, ENOMEM);
        return nullptr;
    }
    // A rebuild writes ids, index and header into the same file, so it needs write access and a
    // buffer.
    h->file = stream_open(path, rebuild ? O_RDWR : O_RDONLY, rebuild != 0);
    if (!h->file) {
        int e = errno;
        free(h);
        set_error(e == ENOMEM ? AVI_ERR_NO_MEM : AVI_ERR_OPEN, e);
        return nullptr;
    }
    h->mode = rebuild ? 0 : 1;
    h->serial = g_serial.fetch_add(1);
    avi_stream* s = h->file;
    int64_t size = stream_size(s);
    uint8_t head[12];
    if (size < 0 || pread_all(s->fd, head, 12, 0) != 12) {
        fail_open(h, AVI_ERR_READ, errno);
        return nullptr;
    }
    // Compared without regard to case, so files with lower-case tags open too.
    if (strncasecmp((const char*)head, "RIFF", 4) != 0 || strncasecmp((const char*)head + 8, "AVI ", 4) != 0) {
        fail_open(h, AVI_ERR_NO_AVI);
        return nullptr;
    }

    uint8_t* hdrl = nullptr;
    int64_t hdrl_len = 0;
    bool have_idx1 = false;
    int64_t pos = 12;
    while (pos + 8 <= size) {
        Chunk c;
        if (!read_chunk_header(s, pos, &c)) break;
        int64_t next = pos + 8 + (int64_t)c.len + (c.len & 1);
        if (is4cc(c.id, "LIST")) {
            uint8_t type[4];
            if (pread_all(s->fd, type, 4, pos + 8) != 4) break;
            if (is4cc(type, "hdrl") && !hdrl) {
                hdrl_len = (int64_t)c.len - 4;
                // A length that is negative, too large or past the end stops the walk, and the
                // file is then refused for lack of a header list.
                if (hdrl_len < 0 || hdrl_len > kMaxHdrl || pos + 12 + hdrl_len > size) break;
                hdrl = (uint8_t*)malloc((size_t)hdrl_len + 1);
                if (!hdrl) {
                    fail_open(h, AVI_ERR_NO_MEM, ENOMEM);
                    return nullptr;
                }
                if (pread_all(s->fd, hdrl, (size_t)hdrl_len, pos + 12) != hdrl_len) {
                    free(hdrl);
                    fail_open(h, AVI_ERR_READ, errno);
                    return nullptr;
                }
            } else if (is4cc(type, "movi") && !h->movi_offset) {
                h->movi_offset = (int32_t)(pos + 12);
                // An interrupted file's movie list length is stale: the
                // list runs to the end of what was written.
                if (rebuild) break;
            }
        } else if (is4cc(c.id, "idx1") && !rebuild && !have_idx1 && h->movi_offset) {
            int n = (int)(c.len / 16);
            // An index that is cut off by the end of the file is not used; the movie is walked
            // instead.
            if (pos + 8 + (int64_t)n * 16 <= size && ensure_index_room(h, n) == 0) {
                if (pread_all(s->fd, h->index, (size_t)n * 16, pos + 8) == (ssize_t)n * 16) {
                    h->index_count = n;
                    have_idx1 = true;
                }
            }
        }
        pos = next;
    }
    if (!hdrl) {
        fail_open(h, AVI_ERR_NO_HDRL);
        return nullptr;
    }
    if (!h->movi_offset) {
        free(hdrl);
        fail_open(h, AVI_ERR_NO_MOVI);
        return nullptr;
    }
    // The rebuild writes its fixed 2048-byte header over the file's own:
    // only a file laid out that way survives it.
    if (rebuild && h->movi_offset != AVI_HEADER_BYTES) {
        fprintf(stderr, "aviio: %s: movie list at %d, not %d: not rebuilt\n", path, h->movi_offset,
                AVI_HEADER_BYTES);
        free(hdrl);
        fail_open(h, AVI_ERR_NO_MOVI);
        return nullptr;
    }
    int pr = parse_hdrl(h, hdrl, hdrl_len);
    free(hdrl);
    // ... and its streams numbered as the recorder numbers them, since the
    // new header does (camera 1, camera 2, audio, data).
    if (rebuild && pr == 0) {
        int next = 1;
        // An audio stream without channels is one the new header cannot declare.
        bool own = (!h->video[1].strn || h->video[1].strn == next++) &&
                   (!h->audio_strn || (h->a_chans > 0 && h->audio_strn == next++)) &&
                   (!h->user_strn || h->user_strn == next++) && h->strnum == next;
        if (!own) {
            fprintf(stderr, "aviio: %s: streams not in the recorder's order: not rebuilt\n", path);
            fail_open(h, AVI_ERR_NO_HDRL);
            return nullptr;
        }
    }
    // A rebuild counts the frames itself: a header written before the
    // first key frame still leads to a usable file.
    bool header_counts = !rebuild && (!get_index || have_idx1);
    if (pr != 0 || (header_counts && h->video[0].frames <= 0)) {
        fail_open(h, AVI_ERR_NO_VIDS);
        return nullptr;
    }
    make_tag(h->video[0].tag, h->video[0].strn, "dc");
    make_tag(h->video[1].tag, h->video[1].strn, "dc");
    // Without sound the tag becomes "99wb", a number no declared stream here is given, so no chunk
    // is taken for sound.
    make_tag(h->audio_tag, h->a_chans ? h->audio_strn : 99, "wb");
    make_tag(h->user_tag, h->user_strn, "tx");
    // Without tables the calls by frame or position are refused, while AVI_read_data still works
    // as it walks the chunks itself.
    if (!get_index && !rebuild) return h;

    if (have_idx1 && !rebuild) {
        int first = -1;
        // The first entry of camera 1 is the sample that decides how the offsets are counted.
        for (int i = 0; i < h->index_count; ++i)
            if (memcmp(h->index[i].id, h->video[0].tag, 4) == 0) {
                first = i;
                break;
            }
        if (first < 0) {
            fail_open(h, AVI_ERR_NO_VIDS);
            return nullptr;
        }
        const avi_index_entry& e = h->index[first];
        Chunk c;
        int64_t delta = -1;
        // Offsets may count from the start of the file or from the "movi" tag. Whichever finds a
        // header with the same id and length is taken, and delta includes the 8 bytes up to the
        // payload.
        if (read_chunk_header(s, e.offset, &c) && memcmp(c.id, e.id, 4) == 0 && c.len == e.length) delta = 8;
        else if (read_chunk_header(s, (int64_t)h->movi_offset - 4 + e.offset, &c) && memcmp(c.id, e.id, 4) == 0 &&
                 c.len == e.length)
            delta = h->movi_offset + 4;
        if (delta < 0) {
            fail_open(h, AVI_ERR_NO_VIDS);
            return nullptr;
        }
        // A damaged index may name chunks beyond the file: it ends before
        // the first of them, so no size or offset from outside the file is
        // handed out.
        for (int i = 0; i < h->index_count; ++i)
            if ((int64_t)h->index[i].offset + delta + h->index[i].length > size) {
                h->index_count = i;
                break;
            }
        if (build_tables(h, delta) != 0) {
            fail_open(h, avi_last_error);
            return nullptr;
        }
        if (h->video[0].frames <= 0) {
            fail_open(h, AVI_ERR_NO_VIDS);
            return nullptr;
        }
        return h;
    }

    // No usable index, or a rebuild: the chunks themselves are the source.
    if (walk_movie(h) != 0) {
        fail_open(h, avi_last_error);
        return nullptr;
    }
    if (h->video[0].frames <= 0) {
        fail_open(h, AVI_ERR_NO_VIDS);
        return nullptr;
    }
    // What the walk accepted is already in the file, so a later write failure must not cut it
    // away.
    h->file->durable = h->write_pos;
    h->rebuilt = rebuild ? 1 : 0;
    if (rebuild) return h;
    // The walk stores offsets from the start of the file, so the payload lies 8 bytes on.
    if (build_tables(h, 8) != 0) {
        fail_open(h, avi_last_error);
        return nullptr;
    }
    return h;
}

// Returns the index entries of key frames, for all cameras, without opening a full reader. The
// caller releases the array with free(); count is 0 whenever null is returned.
avi_index_entry* AVI_load_keyframe_index(const char* path, int* count)
{
    if (count) *count = 0;
    avi_stream* s = stream_open(path, O_RDONLY, false);
    if (!s) {
        set_error(AVI_ERR_OPEN, errno);
        return nullptr;
    }
    avi_index_entry* out = nullptr;
    int64_t size = stream_size(s);
    uint8_t head[12];
    bool hdrl = false, movi = false;
    int64_t idx_pos = -1;
    uint32_t idx_len = 0;
    if (size < 12 || pread_all(s->fd, head, 12, 0) != 12 || strncasecmp((const char*)head, "RIFF", 4) != 0 ||
        strncasecmp((const char*)head + 8, "AVI ", 4) != 0) {
        set_error(AVI_ERR_NO_AVI);
        stream_close(s);
        return nullptr;
    }
    int64_t pos = 12;
    while (pos + 8 <= size) {
        Chunk c;
        if (!read_chunk_header(s, pos, &c)) break;
        if (is4cc(c.id, "LIST")) {
            uint8_t type[4];
            if (pread_all(s->fd, type, 4, pos + 8) != 4) break;
            if (is4cc(type, "hdrl")) hdrl = true;
            if (is4cc(type, "movi")) movi = true;
        } else if (is4cc(c.id, "idx1")) {
            // Remembered and read after the walk, once it is certain that the file has its header
            // and movie lists.
            idx_pos = pos + 8;
            idx_len = c.len;
        }
        pos += 8 + (int64_t)c.len + (c.len & 1);
    }
    if (!hdrl || !movi) {
        set_error(hdrl ? AVI_ERR_NO_MOVI : AVI_ERR_NO_HDRL);
        stream_close(s);
        return nullptr;
    }
    int n = (int)(idx_len / 16);
    // An index that is missing, empty or longer than the file allows is an error here; no walk
    // replaces it.
    if (idx_pos < 0 || n <= 0 || idx_pos + (int64_t)n * 16 > size) {
        set_error(AVI_ERR_NO_IDX);
        stream_close(s);
        return nullptr;
    }
    avi_index_entry* all = (avi_index_entry*)malloc((size_t)n * 16);
    if (!all) {
        printf("[%s:%d] AVI ERROOOOOOOOOOOOOR\n", "record/record.aviio.c", __LINE__);
        set_error(AVI_ERR_NO_MEM, ENOMEM);
        stream_close(s);
        return nullptr;
    }
    if (pread_all(s->fd, all, (size_t)n * 16, idx_pos) == (ssize_t)n * 16) {
        int k = 0;
        // Compacts the array in place. k never gets ahead of i, so no entry is overwritten before
        // it has been looked at.
        for (int i = 0; i < n; ++i)
            if (tag_is(all[i].id, "dc") && all[i].flags) all[k++] = all[i];
        if (k > 0) {
            out = all;
            // Ownership passes to out, and the free below then has nothing to release.
            all = nullptr;
            if (count) *count = k;
        }
    } else {
        set_error(AVI_ERR_READ, errno);
    }
    free(all);
    stream_close(s);
    return out;
}

// The table calls need a reader's handle with tables. One opened for the header alone has none and
// is refused.
static bool reader_ready(avi_handle* h)
{
    if (!h || !h->file) return false;
    if (h->mode != 1) {
        set_error(AVI_ERR_NOT_PERM);
        return false;
    }
    if (!h->frame_table) {
        set_error(AVI_ERR_NO_IDX);
        return false;
    }
    return true;
}

// 0 for a frame number out of range, -1 for a handle that cannot read frames.
int AVI_frame_size(avi_handle* h, int frame)
{
    if (!reader_ready(h)) return -1;
    if (frame < 0 || frame >= h->video[0].frames) return 0;
    return (int)h->frame_table[frame].length;
}

// A position behind the last frame is accepted and answered with 0; the next AVI_read_frame then
// fails.
int AVI_set_video_position(avi_handle* h, int frame)
{
    if (!reader_ready(h)) return -1;
    if (frame < 0) frame = 0;
    h->video[0].pos = frame;
    return frame < h->video[0].frames ? (int)h->frame_table[frame].length : 0;
}

// Finds the chunk holding a sound byte by binary search. With chunks of 100 bytes, byte 250 leads
// to chunk 2 and offset 50 within it.
int AVI_set_audio_position(avi_handle* h, int byte)
{
    if (!reader_ready(h)) return -1;
    if (byte < 0) byte = 0;
    int lo = 0, hi = h->audio_chunks;
    while (lo < hi) {  // first chunk whose start is beyond byte
        int mid = (lo + hi) / 2;
        if ((int64_t)h->audio_table[mid].bytes_before <= byte) lo = mid + 1;
        else hi = mid;
    }
    int c = lo > 0 ? lo - 1 : 0;
    h->audio_posc = c;
    h->audio_posb = c < h->audio_chunks ? byte - (int)h->audio_table[c].bytes_before : 0;
    // A position behind all sound is set to the end, so the next read returns 0 bytes.
    if (c < h->audio_chunks && h->audio_posb > (int)h->audio_table[c].length) {
        h->audio_posc = h->audio_chunks;
        h->audio_posb = 0;
    }
    return 0;
}

int AVI_set_audio_position_index(avi_handle* h, int chunk)
{
    if (!reader_ready(h)) return -1;
    if (chunk < 0) chunk = 0;
    if (chunk > h->audio_chunks) chunk = h->audio_chunks;
    h->audio_posc = chunk;
    h->audio_posb = 0;
    return 0;
}

int AVI_read_frame(avi_handle* h, void* buffer, int size)
{
    if (!reader_ready(h)) return -1;
    if (h->video[0].pos < 0 || h->video[0].pos >= h->video[0].frames) return -1;
    const avi_frame_entry& f = h->frame_table[h->video[0].pos];
    // The position stays put when the buffer is too small, so the caller can retry with a larger
    // one.
    if ((int64_t)f.length > size) return -1;
    if (pread_all(h->file->fd, buffer, f.length, f.offset) != (ssize_t)f.length) {
        set_error(AVI_ERR_READ, errno);
        return -1;
    }
    h->video[0].pos++;
    return (int)f.length;
}

// Fills the buffer across chunk borders and returns fewer bytes when the sound ends. A failed read
// gives -1, while the position keeps what was consumed before it.
int AVI_read_audio(avi_handle* h, void* buffer, int bytes)
{
    if (!reader_ready(h)) return -1;
    uint8_t* out = (uint8_t*)buffer;
    int done = 0;
    while (done < bytes && h->audio_posc < h->audio_chunks) {
        const avi_audio_entry& a = h->audio_table[h->audio_posc];
        int left = (int)a.length - h->audio_posb;
        // Moves on from a chunk that is used up, and past empty ones.
        if (left <= 0) {
            h->audio_posc++;
            h->audio_posb = 0;
            continue;
        }
        int n = bytes - done < left ? bytes - done : left;
        if (pread_all(h->file->fd, out + done, (size_t)n, (int64_t)a.offset + h->audio_posb) != n) {
            set_error(AVI_ERR_READ, errno);
            return -1;
        }
        done += n;
        h->audio_posb += n;
    }
    return done;
}

// Rewinds both ways of reading: the frame and sound positions, and the walk of AVI_read_data.
int AVI_seek_start(avi_handle* h)
{
    if (!h || !h->file) return -1;
    h->video[0].pos = 0;
    h->audio_posc = h->audio_posb = 0;
    h->user_pos = h->movi_offset;
    return 0;
}

// Hands out the chunks in file order, without tables: 1 for video, 2 for sound, 0 at the end, -1
// or -2 if the video or sound buffer is too small and -3 for an error.
int AVI_read_data(avi_handle* h, void* vbuf, int vmax, void* abuf, int amax, int* length)
{
    if (!h || !h->file) return -3;
    if (h->mode != 1) {
        set_error(AVI_ERR_NOT_PERM);
        return -3;
    }
    // Covers a handle on which AVI_seek_start was not called: the walk begins at the first chunk.
    if (h->user_pos < h->movi_offset) h->user_pos = h->movi_offset;
    int64_t size = stream_size(h->file);
    for (;;) {
        Chunk c;
        int64_t pos = h->user_pos;
        if (pos + 8 > size || !read_chunk_header(h->file, pos, &c)) return 0;
        if (is4cc(c.id, "LIST")) {
            h->user_pos = (int32_t)(pos + 12);
            continue;
        }
        // Set before the buffer sizes are compared, so after -1 or -2 the caller knows how much is
        // needed and can call again for the same chunk.
        if (length) *length = (int)c.len;
        if (pos + 8 + (int64_t)c.len > size) return 0;
        bool video = memcmp(c.id, h->video[0].tag, 4) == 0;
        bool audio = memcmp(c.id, h->audio_tag, 4) == 0;
        if (video && (int64_t)c.len > vmax) return -1;
        if (audio && (int64_t)c.len > amax) return -2;
        // Moved before the payload is read, so a chunk that cannot be read is passed over by the
        // next call.
        h->user_pos = (int32_t)(pos + 8 + c.len + (c.len & 1));
        if (!video && !audio) {
            // A chunk without a stream number, such as the index, ends the movie data; camera 2
            // and data chunks are skipped.
            if (tag_number((char*)c.id) < 0) return 0;
            continue;
        }
        if (pread_all(h->file->fd, video ? vbuf : abuf, c.len, pos + 8) != (ssize_t)c.len) {
            set_error(AVI_ERR_READ, errno);
            return -3;
        }
        return video ? 1 : 2;
    }
}

}  // extern "C"
