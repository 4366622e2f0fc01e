/*
 * Replaces entries in the recorder's function table with in-memory versions and installs that
 * table during static initialisation, so linking this code in is enough. Producer or a test
 * appends entries to one shared list, and up to ten reader sessions walk it, each from its own
 * position. Container calls turn into chunks of a File found through its handle; release ends the
 * writing, and the file manager part then marks the file as handed over. Queue and container each
 * have their own mutex, and the sleeps of a slow card happen outside it, so one slow file does not
 * hold up the other writer.
 */
#include "fake_pipeline.h"

#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "record/record_io.h"
#include "record/record_manager.h"
#include "sys_msg.h"
#include "core/msgq.h"
#include "disk/disk_zelt.h"

namespace fake {

int64_t wall_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// The length field covers the header and both payloads. Time is split into seconds and
// milliseconds: 1767225600033 gives sec 1767225600 and msec 33.
std::unique_ptr<Entry> make_entry(int ch, int64_t t_ms, int vop, int fps, int fc, int vl, int al)
{
    auto e = std::make_unique<Entry>();
    e->bytes.assign(FSH_SIZE + vl + al, 0);
    FSH f;
    fsh_clear(&f);
    fsh_set_ch_res_len(&f, ch, 0, FSH_SIZE + vl + al);
    f.sec = (int32_t)(t_ms / 1000);
    f.msec = (uint16_t)(t_ms % 1000);
    fsh_set_codectype(&f, vl ? 1 : 0);
    fsh_set_vl_al(&f, vl, al);
    fsh_set_vop_fps(&f, vop, fps);
    fsh_set_fc(&f, fc);
    memcpy(e->bytes.data(), &f, sizeof f);
    // Five bytes hold a start code and one NAL header: 0x67 is an SPS, which opens a key frame,
    // 0x41 a slice of a non-key picture. A shorter payload stays all zero.
    if (vl >= 5) {
        static const uint8_t sps[] = {0, 0, 0, 1, 0x67}, slice[] = {0, 0, 0, 1, 0x41};
        memcpy(e->bytes.data() + FSH_SIZE, vop == 1 ? sps : slice, 5);
    }
    return e;
}

Queue& queue()
{
    static Queue q;
    return q;
}

void Queue::push(std::unique_ptr<Entry> e)
{
    {
        std::lock_guard<std::mutex> l(m);
        entries.push_back(std::move(e));
    }
    cv.notify_all();
}

// Frees the entries, so no pointer from an earlier pop may still be in use. Sessions are closed
// and must be opened again; back_entries and pop_wait_rounds keep their values.
void Queue::clear()
{
    std::lock_guard<std::mutex> l(m);
    entries.clear();
    for (auto& c : clients) c = Client{};
    pops = 0;
}

void Producer::start()
{
    run = true;
    th = std::thread([this] {
        const int64_t period_us = (int64_t)(1000000 / fps / speed);
        // Deadlines are absolute, so the time spent pushing does not add up as drift. At 30 fps
        // and speed 1 they lie 33333 us apart.
        auto next = std::chrono::steady_clock::now();
        int fc = 0;
        int64_t sim_ms = wall_ms();
        while (run) {
            next += std::chrono::microseconds(period_us);
            std::this_thread::sleep_until(next);
            // The deadline has already moved on, so a pause is not followed by a burst of late
            // frames.
            if (paused) continue;
            // At any other speed the frame times advance by the nominal step, 33 ms at 30 fps,
            // however fast the frames really come.
            sim_ms = speed == 1.0 ? wall_ms() : sim_ms + 1000 / fps;
            int64_t t = sim_ms + offset_ms.load();
            for (int ch = 0; ch < channels; ch++) {
                if (units.empty()) {
                    queue().push(make_entry(ch, t, fc == 0 ? 1 : 0, fps, fc, vl, ch == 0 ? al : 0));
                    continue;
                }
                const auto& u = units[(size_t)frames % units.size()];
                // Counts within the loop of units, so the first unit is a key frame again after
                // each wrap.
                int key = ((size_t)frames % units.size()) % fps == 0;
                auto e = make_entry(ch, t, key, fps, fc, (int)u.size(), ch == 0 ? al : 0);
                memcpy(e->bytes.data() + FSH_SIZE, u.data(), u.size());
                queue().push(std::move(e));
            }
            last_ms = t;
            fc = (fc + 1) % fps;
            frames++;
        }
    });
}

// The thread notices the flag after its current sleep, at most about one frame period; after the
// join nothing more is pushed.
void Producer::stop()
{
    run = false;
    if (th.joinable()) th.join();
}

std::vector<int64_t> File::times(int ch) const
{
    std::vector<int64_t> t;
    for (auto& c : chunks)
        if (c.kind == (ch == 0 ? 'u' : 'U')) t.push_back(c.t_ms);
    return t;
}

Avi& avi()
{
    static Avi a;
    return a;
}

void Avi::clear()
{
    std::lock_guard<std::mutex> l(m);
    files.clear();
    fail_creates = 0;
    limit = 2000000000;
    slow_folder.clear();
    chunk_delay_ms = release_delay_ms = 0;
    ui_codes.clear();
}

std::vector<File> Avi::handed(const std::string& folder)
{
    std::lock_guard<std::mutex> l(m);
    std::vector<File> out;
    for (auto& f : files)
        if (f.handed && f.path.find("/" + folder + "/") != std::string::npos) out.push_back(f);
    return out;
}

}  // namespace fake

using fake::avi;
using fake::queue;

namespace {
// Holds indexes, not pointers, because a new file may move the whole vector.
std::map<avi_handle*, size_t> g_handles;  // under avi().m

fake::File* file_of(avi_handle* h)
{
    auto it = g_handles.find(h);
    return it == g_handles.end() ? nullptr : &avi().files[it->second];
}

// The delay of a slow card for this file (0 for the others).
int slow_ms(const fake::File* f, int ms)
{
    // The empty case is tested first, since find would match an empty string in every path.
    return !avi().slow_folder.empty() && f->path.find(avi().slow_folder) != std::string::npos ? ms : 0;
}

int chunk(avi_handle* h, char kind, int len, int64_t t, int key)
{
    int delay = 0;
    {
        std::lock_guard<std::mutex> l(avi().m);
        if (fake::File* f = file_of(h)) delay = slow_ms(f, avi().chunk_delay_ms);
    }
    if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard<std::mutex> l(avi().m);
    // Looked up again, as another create may have moved the files during the sleep.
    fake::File* f = file_of(h);
    if (!f) return -1;
    // Counts 16 index bytes for each chunk so far plus 32 for this one. With limit 10000,
    // write_pos 2048 and 10 chunks, a len of 7760 just fits and 7761 is refused, leaving the file
    // unchanged.
    if (h->write_pos + 16LL * h->index_count + len + 32 > avi().limit) return -1;
    // Chunks past the index count were cut off by a restored state.
    f->chunks.resize(h->index_count);
    f->chunks.push_back({kind, t, key});
    h->index_count++;
    // An 8-byte chunk header and the payload padded to an even length: len 201 advances by 210.
    h->write_pos += 8 + len + (len & 1);
    return 0;
}

// One counter serves all kinds, so numbers rise in order of creation across folders. The first
// normal file outside parking mode is /mnt/SD0/Driving/20260101-000001_NNN_D1.avi; hand_over later
// swaps the three-letter tag.
int next_name(char* buf, int size, int kind)
{
    static const char* folders[] = {"Driving", "Event", "Parking", "Images"};
    static const char* tags[] = {"NNN", "EEE", "MMM", "IMG"};
    static int seq = 0;
    if (kind < 0 || kind > 2) return 0;
    const char mode = (get_system_mode() & SYSTEM_MODE_PARKING) ? 'P' : 'D';
    snprintf(buf, (size_t)size, "/mnt/SD0/%s/20260101-%06d_%s_%c1.avi", folders[kind], ++seq, tags[kind], mode);
    return 1;
}

// Only final_path gets the new tag, as in _EEE_ to _EVT_; path keeps the name the file was created
// with. The code is recorded and posted even when no file matches.
int hand_over(const char* path, int discard, int code, const char* from, const char* to)
{
    {
        std::lock_guard<std::mutex> l(avi().m);
        for (auto& f : avi().files) {
            if (f.path == path && !f.handed) {
                f.handed = true;
                f.discarded = discard;
                f.final_path = f.path;
                auto p = f.final_path.find(from);
                if (p != std::string::npos) f.final_path.replace(p, 3, to);
            }
        }
        avi().ui_codes.push_back(code);
    }
    MSGQ_POST(MBOX_UI, code, 0);
    return 1;
}

// Takes the lowest free slot, so the order of opening decides which back_entries value a session
// gets. The reset flag makes its first pop step back by that many entries.
int fake_queue_open(uint32_t mask)
{
    auto& q = queue();
    std::lock_guard<std::mutex> l(q.m);
    for (int i = 0; i < 10; i++) {
        if (!q.clients[i].open) {
            q.clients[i] = {true, mask, q.entries.size(), true, true};
            return i;
        }
    }
    return -1;
}

int fake_queue_close(int id)
{
    auto& q = queue();
    std::lock_guard<std::mutex> l(q.m);
    if (id >= 0 && id < 10) q.clients[id].open = false;
    q.cv.notify_all();
    return 1;
}

// Only sets a flag; the position moves in the session's next pop, or in one already waiting.
int fake_queue_pop_reset(int id)
{
    auto& q = queue();
    std::lock_guard<std::mutex> l(q.m);
    if (id < 0 || id >= 10 || !q.clients[id].open) return 0;
    q.clients[id].reset = true;
    return 1;
}

// Returns the entry's size and a pointer into the queue's own memory, valid until the queue is
// cleared, or 0 and null.
int fake_queue_pop(int id, FSH** out)
{
    auto& q = queue();
    std::unique_lock<std::mutex> l(q.m);
    *out = nullptr;
    if (id < 0 || id >= 10 || !q.clients[id].open) return 0;
    auto& c = q.clients[id];
    // Like the real reader, a pop waits for the encoder for a long time
    // when no frame comes; closing its reader ends the wait.
    for (int round = 0; round < q.pop_wait_rounds && c.open; round++) {
        if (c.reset) {
            // Counts entries of all channels: with 100 queued and 30 back, reading resumes at 70;
            // with 20 queued, at 0. Entries are then skipped up to the next key frame.
            size_t back = (size_t)q.back_entries[id];
            c.pos = q.entries.size() > back ? q.entries.size() - back : 0;
            c.reset = false;
            c.want_key = true;
        }
        while (c.pos < q.entries.size()) {
            const fake::Entry& e = *q.entries[c.pos++];
            const FSH* f = e.fsh();
            uint32_t ch = fsh_ch(f);
            // An entry of an unselected channel is still delivered when it carries sound.
            if (!((c.mask >> ch) & 1) && !fsh_al(f)) continue;
            if (c.want_key) {
                if (fsh_vop(f) != 1) continue;
                c.want_key = false;
            }
            q.pops++;
            *out = const_cast<FSH*>(f);
            return (int)e.bytes.size();
        }
        // Any wake-up uses a round, so 100 rounds last about 5 s at most, less when pushed entries
        // are all filtered out.
        q.cv.wait_for(l, std::chrono::milliseconds(50));
    }
    if (!c.open) *out = nullptr;
    return 0;
}

avi_handle* fake_create(const char* path)
{
    std::lock_guard<std::mutex> l(avi().m);
    if (avi().fail_creates > 0) {
        avi().fail_creates--;
        return nullptr;
    }
    auto* h = new avi_handle();
    memset(h, 0, sizeof *h);
    avi().files.push_back({});
    avi().files.back().path = path;
    // The file's number, counted from 1, serves as a non-null identity that fake_restore_state
    // compares; it is not a real stream.
    h->file = reinterpret_cast<decltype(h->file)>((uintptr_t)avi().files.size());
    h->write_pos = 2048;
    g_handles[h] = avi().files.size() - 1;
    return h;
}

int fake_set_video(avi_handle* h, int cam, int w, int hh, double fps, const char*)
{
    h->video[cam].width = w;
    h->video[cam].height = hh;
    h->video[cam].fps = fps;
    h->video[cam].strn = cam;
    return 0;
}
int fake_set_audio(avi_handle* h, int ch, int rate, int bits, int fmt)
{
    h->a_chans = ch;
    h->a_rate = rate;
    h->a_bits = bits;
    h->a_fmt = fmt;
    return 0;
}
int fake_set_user(avi_handle* h, int type)
{
    h->user_type = type;
    std::lock_guard<std::mutex> l(avi().m);
    if (auto* f = file_of(h)) f->user_type = type;
    return 0;
}
int fake_put_audio(avi_handle* h, const void*, int len)
{
    if (chunk(h, 'a', len, 0, 1)) return -1;
    h->audio_bytes += len;
    return 0;
}
// Writes two chunks, the picture and then its FSH, and only the second carries the frame time. If
// the second is refused, the first stays counted until an earlier state is restored.
int fake_put_frame(avi_handle* h, int cam, const void*, int len, int key, const void* fsh, int fsh_len, int64_t)
{
    if (chunk(h, cam ? '2' : 'v', len, 0, key)) return -1;
    h->video[cam].frames++;
    const FSH* f = (const FSH*)fsh;
    if (chunk(h, cam ? 'U' : 'u', fsh_len, (int64_t)f->sec * 1000 + f->msec, 0)) return -1;
    if (cam == 0) h->user_frames++;
    return 0;
}
int fake_rewrite_header(avi_handle*) { return 0; }
int fake_make_durable(avi_handle*) { return 0; }
// Rejects a copy taken from another file or from a later point. Dropped chunks leave the File only
// at the next chunk or at release, which cut it to index_count.
int fake_restore_state(avi_handle* h, const avi_handle* copy)
{
    if (copy->file != h->file || copy->index_count > h->index_count) return -1;
    auto index = h->index;
    auto cap = h->index_capacity;
    auto ft = h->frame_table;
    auto at = h->audio_table;
    *h = *copy;
    // The handle keeps its own table pointers, since those in the copy may date from before a
    // table grew.
    h->index = index;
    h->index_capacity = cap;
    h->frame_table = ft;
    h->audio_table = at;
    return 0;
}
// In step with the check in chunk(): a payload fits when len + 24 is at most this value. The
// example there gives 7784, hence 7760.
int64_t fake_space_left(avi_handle* h) { return avi().limit - 8 - 16LL * h->index_count - h->write_pos; }
int fake_release(avi_handle* h)
{
    int delay = 0;
    {
        std::lock_guard<std::mutex> l(avi().m);
        if (fake::File* f = file_of(h)) delay = slow_ms(f, avi().release_delay_ms);
    }
    if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // Read after the delay, so it shows the status at the end of a slow close, and before taking
    // the lock.
    const int status = get_record_status();
    std::lock_guard<std::mutex> l(avi().m);
    if (auto* f = file_of(h)) {
        f->status_at_release = status;
        f->chunks.resize(h->index_count);
        f->released = true;
        f->fps = h->video[0].fps;
    }
    g_handles.erase(h);
    delete h;
    return 0;
}

int fake_make_name(int kind, char* b, int size) { return next_name(b, size, kind); }
int fake_file_created(int kind)
{
    static const int codes[] = {MSG_UI_REC_NOR, MSG_UI_REC_EVT, MSG_UI_REC_MOT};
    if (kind < 0 || kind > 2) return 0;
    MSGQ_POST(MBOX_UI, codes[kind], 0);
    std::lock_guard<std::mutex> l(avi().m);
    avi().ui_codes.push_back(codes[kind]);
    return 1;
}
// The discard flag counts only for normal files; motion and event files are handed over with 0.
int fake_file_closed(int kind, const char* p, int discard)
{
    if (kind == DISK_NAME_MOTION) return hand_over(p, 0, MSG_UI_REC_MOTEND, "MMM", "MOT");
    if (kind == DISK_NAME_EVENT) return hand_over(p, 0, MSG_UI_REC_EVTEND, "EEE", "EVT");
    return hand_over(p, discard, MSG_UI_REC_NOREND, "NNN", "NOR");
}

// The fake queue in the real one's place; with FAKE_CONTAINER also the
// fake container and file manager.
record_io make_table()
{
    // Starts from the table in place, so functions not replaced below stay real.
    record_io io = *record_io_get();
    io.queue_open = fake_queue_open;
    io.queue_close = fake_queue_close;
    io.queue_pop = fake_queue_pop;
    io.queue_pop_reset = fake_queue_pop_reset;
#if FAKE_CONTAINER
    io.create = fake_create;
    io.set_video = fake_set_video;
    io.set_audio = fake_set_audio;
    io.set_user = fake_set_user;
    io.put_audio = fake_put_audio;
    io.put_frame = fake_put_frame;
    io.rewrite_header = fake_rewrite_header;
    io.make_durable = fake_make_durable;
    io.release = fake_release;
    io.space_left = fake_space_left;
    io.restore_state = fake_restore_state;
    io.make_name = fake_make_name;
    io.file_created = fake_file_created;
    io.file_closed = fake_file_closed;
#endif
    return io;
}
// Must stand before g_installed: initialisation follows the order of definition here, and the
// table has to be filled before its address is passed on.
const record_io g_fake_io = make_table();
[[maybe_unused]] const bool g_installed = (record_io_set(&g_fake_io), true);

}  // namespace
