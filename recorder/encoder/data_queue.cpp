// The encoded-frame queue. The encoder driver writes the ring; readers
// take entries in place, without a lock, and check everything they take
// from the ring before they trust it.
#include "encoder/data_queue.h"

#include "data_queue_ring_writer.h"

#include "board.h"
#include "clock.h"
#include "dev.h"
#include "encoder/encoder_audio.h"
#include "core/state.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "hal/plume/hal_encoder.h"
#include "core/qma_malloc.h"
#include "run.h"
#include "shm_keys.h"
#include "core/debug.h"
#include "core/tick.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Passes encoded video and audio from a ring in shared memory to several independent readers.
// Writers go through ring_write, where PartAdvance moves vaild_end past entries about to be
// overwritten before the new one is published. Each reader has a slot and its own position;
// data_queue_pop steps it, checks it against push, loop and vaild_end, and returns a pointer into
// the ring. Reader objects are reference counted, so closing can overlap a pop. data_queue_init
// must come first, and data_queue_deinit stops the elapse thread before it unmaps the rings.
struct PopQueue {
    // The slot number, which also selects behaviour: 0 feeds the lag figure and receives markers,
    // 1 gets the pre-event replay, and 0 to 4 are checked for overrun.
    uint8_t session;
    // Nonzero holds back the channel's video until an entry with vop 1 arrives.
    uint8_t want_key[16];  // index = FSH ch
    // One bit per channel. It filters video only; entries with audio pass whatever the mask.
    uint32_t channel_mask;
    uint16_t pop_qid;
    // How many entries behind push the last reset placed the reader. The overrun check runs only
    // while the valid window is larger than this.
    uint16_t pre_buff;
    uint32_t gap;
    std::atomic<uint8_t> reset;  // set by the record manager's thread
    // A closed reader leaves its slot at once; a pop still running on it
    // sees closing and returns, and the last of the two frees the object.
    std::atomic<bool> closing{false};
    std::atomic<int> refs{1};  // the slot's, plus one per call in progress
};

// Per-channel totals over 30 pushed frames. last_ms is 0 until the first 30 are complete, so no
// rate is worked out before then.
struct ChannelStats {
    uint32_t count;
    uint32_t bytes;
    uint32_t last_ms;
    uint16_t fps;
    uint16_t kbps;
};

// One ring: the encoder's mapping or the streaming segment.
struct Ring {
    uint8_t* base;
    uint32_t data_start;  // first byte of the data area
    uint32_t data_end;    // entries must end at or below this
    DataQueueHeader* hdr;
    QUnit* index;
    int wrap_count;  // 0 before the first data wrap, then 1 and 2
    const char* tag;  // "" or "_rtsp" in the loop messages
};

// slot_mutex covers looking up, opening and closing readers, wait_mutex goes with frame_cond and
// g_waiters, and push_mutex keeps ring_write calls apart. Pops read the ring itself without any of
// them.
struct DataQueue {
    Ring ring;
    PopQueue* slots[DQ_MAX_CLIENTS];
    int32_t count;
    pthread_mutex_t slot_mutex;
    pthread_mutex_t wait_mutex;
    pthread_cond_t frame_cond;
    pthread_mutex_t push_mutex;
    ChannelStats stats[16];
};

DataQueue* g_queue = nullptr;
// Stays null unless init ran with network 1 and the segment could be set up.
DataQueue* g_rtsp = nullptr;
int g_network = 0;
int g_enc_fd = -1;
int g_pre_sec = 5;
// Callers now in data_queue_wait_frame, guarded by wait_mutex. Zero means the next caller does the
// driver wait for all.
int g_waiters = 0;
std::atomic<int> g_lag_percent{0};
// Verdict on the latest video entry checked; audio entries follow it, as they carry no rate to
// compare.
std::atomic<int> g_fps_mismatch{0};
uint8_t g_seqnum[16];
// Frames since the last key frame, per channel.
uint8_t g_fc[16];
// Room for two audio periods of up to 4096 bytes each.
uint8_t g_audio_buf[2 * 4096];
int g_audio_fill = 0;
int g_audio_periods = 0;
// Time since the last mode change, advanced in steps of 800 and capped at 50000.
std::atomic<int> g_elapse_ms{0};
std::atomic<bool> g_elapse_run{false};
std::mutex g_elapse_mutex;
std::condition_variable g_elapse_cv;

void set_elapse_run(bool run)
{
    {
        // The flag changes under the mutex so the thread cannot test it, miss the notify and then
        // sleep a full period while deinit waits to join it.
        std::lock_guard<std::mutex> l(g_elapse_mutex);
        g_elapse_run.store(run);
    }
    g_elapse_cv.notify_all();
}
std::atomic<bool> g_elapse_held{false};  // a value set from outside is not advanced
pthread_t g_elapse_thread;
bool g_elapse_started = false;
// Shared by all readers, so the limit of one line in 300 holds for them together.
std::atomic<uint32_t> g_status_reports{0};

long gettid_long() { return (long)syscall(SYS_gettid); }

// Counts the valid entries from vaild_end up to push. A unit with another loop value lies in the
// previous lap, so one index length is added: push 50 and vaild_end 9900 give 50 + 10000 - 9900 =
// 150.
uint16_t window_of(const Ring& r, uint16_t push, uint16_t loop, uint16_t vaild_end)
{
    if ((uint16_t)dq_load_acquire(&r.index[vaild_end].loop) == loop) return (uint16_t)(push - vaild_end);
    return (uint16_t)(push + DQ_INDEX_COUNT - vaild_end);
}

// Same reckoning for a reader's position: how far p lies behind push. Push 50 and p 40 in the same
// loop give 10.
uint16_t gap_of(const Ring& r, uint16_t push, uint16_t loop, uint16_t p)
{
    if ((uint16_t)dq_load_acquire(&r.index[p].loop) == loop) return (uint16_t)(push - p);
    return (uint16_t)(push + DQ_INDEX_COUNT - p);
}

void destroy_reader(PopQueue* pq)
{
    // The object was built with placement new in QMA memory, so it is destroyed by hand and its
    // memory returned separately.
    pq->~PopQueue();
    QMA_FREE(pq);
}

// The open reader of a slot, held until release_reader.
PopQueue* acquire_reader(int id)
{
    if (!g_queue || id < 0 || id >= DQ_MAX_CLIENTS) return nullptr;
    pthread_mutex_lock(&g_queue->slot_mutex);
    PopQueue* pq = g_queue->slots[id];
    // The count goes up while slot_mutex is held; otherwise a close could free the object between
    // reading the slot and taking the reference.
    if (pq) pq->refs.fetch_add(1);
    pthread_mutex_unlock(&g_queue->slot_mutex);
    return pq;
}

void release_reader(PopQueue* pq)
{
    // fetch_sub returns the value before the decrement, so 1 means this was the last holder.
    if (pq && pq->refs.fetch_sub(1) == 1) destroy_reader(pq);
}

// Holds a reader for one call.
struct ReaderRef {
    PopQueue* pq;
    explicit ReaderRef(int id) : pq(acquire_reader(id)) {}
    ~ReaderRef() { release_reader(pq); }
    // A copy would release the same reference twice.
    ReaderRef(const ReaderRef&) = delete;
    ReaderRef& operator=(const ReaderRef&) = delete;
};

bool init_queue_object(DataQueue* q, uint8_t* base, uint32_t data_start, uint32_t data_end, uint32_t hdr_off,
                       uint32_t idx_off, const char* tag)
{
    // Clears the slots, the statistics and wrap_count, and must run before the mutexes are set up.
    // The ring memory that base points to is left as it is.
    memset((void*)q, 0, sizeof *q);
    q->ring.base = base;
    q->ring.data_start = data_start;
    q->ring.data_end = data_end;
    q->ring.hdr = reinterpret_cast<DataQueueHeader*>(base + hdr_off);
    q->ring.index = reinterpret_cast<QUnit*>(base + idx_off);
    q->ring.tag = tag;
    pthread_mutex_init(&q->slot_mutex, nullptr);
    pthread_mutex_init(&q->wait_mutex, nullptr);
    pthread_cond_init(&q->frame_cond, nullptr);
    pthread_mutex_init(&q->push_mutex, nullptr);
    return true;
}

// Counts time by its own steps rather than by a clock, so the figure is approximate: five quiet
// rounds after a change give 4000 ms.
void* ThreadProcCheckElapseTime(void*)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", "encoder/data_queue", "ThreadProcCheckElapseTime",
           gettid_long());
    pthread_setname_np(pthread_self(), "t_check_elapse");
    // Starting from normal mode means that a start in parking mode is handled as a change.
    int parking = 0;
    while (g_elapse_run.load()) {
        int now = (system_mode_now() & SYSTEM_MODE_PARKING) ? 1 : 0;
        if (now == parking) {
            // A held value is not advanced, but a mode change below still sets it to zero.
            if (!g_elapse_held.load()) {
                int e = g_elapse_ms.load() + 800;
                g_elapse_ms.store(e > 50000 ? 50000 : e);
            }
        } else {
            g_elapse_ms.store(0);
            parking = now;
            if (now)
                printf("[%s:%s] NOW, SYSTEM_MODE_PARKING, changed:%d, elapse:%d\n", "encoder/data_queue",
                       "ThreadProcCheckElapseTime", 1, 0);
            else
                printf("[%s:%s] NOW, SYSTEM_MODE_NORMAL, changed:%d, elapse:%d\n", "encoder/data_queue",
                       "ThreadProcCheckElapseTime", 1, 0);
        }
        std::unique_lock<std::mutex> l(g_elapse_mutex);
        // Wakes early when set_elapse_run(false) is called, so stopping does not cost a full
        // period.
        g_elapse_cv.wait_for(l, std::chrono::milliseconds(800), [] { return !g_elapse_run.load(); });
    }
    return nullptr;
}

void status_line(const char* label, int pct, int id, uint16_t push, uint16_t loop, uint16_t p, uint16_t qloop,
                 uint16_t gap, uint16_t pre_buff, uint16_t window)
{
    // The first call prints, then every 300th; a reader that keeps resetting would otherwise flood
    // the log.
    if (g_status_reports.fetch_add(1) % 300 != 0) return;
    printf("  ##%s:%3d%%, id:%2d, push:[%4d/%d], pop:[%4d/%d], gap:%4d, pre_buff:%4d, gap_push_vaild:%3d\n", label, pct,
           id, push, loop, p, qloop, gap, pre_buff, window);
}

// Repositions a reader behind push by one second of entries (the
// pre-event time for the event reader), clamped to the valid window.
void __data_queue_pop_reset(PopQueue* pq)
{
    if (!g_queue) {
        printf("%s:%d\n", __FILE__, __LINE__);
        return;
    }
    const Ring& r = g_queue->ring;
    bool parking = system_mode_now() & SYSTEM_MODE_PARKING;
    int cams = MAX_CAMERA_CHANNEL;
    uint16_t c = 0;
    // c becomes the number of entries expected per second, starting with the frame rates of all
    // cameras in the current mode.
    for (int i = 0; i < cams; i++) c += (uint16_t)(parking ? GetParkRecordFPS(i) : GetRecordFPS(i));
    // Adds audio entries per second, halved because data_queue_audio_push joins two periods. 16
    // bits at 16000 Hz with a frame size of 1024 gives 32000 / 1024 = 31, then 15. The test also
    // avoids a division by zero.
    if (EncoderAudioGetFrameSize() != 0)
        c += (uint16_t)(EncoderAudioGetBitsPerSample() / 8 * EncoderAudioGetSampleRate() / EncoderAudioGetFrameSize() /
                        2);
    if (pq->session == 1) {
        int t = __after_changemode_get_elapse_time();
        // The event reader may go back the full pre-event time only if the mode has lasted longer
        // than that; entries from before the change were made at other rates.
        if (t > g_pre_sec + 1) {
            uint16_t fps0 = (uint16_t)(parking ? GetParkRecordFPS(0) : GetRecordFPS(0));
            // One extra second and half a second of camera 0 are added as margin: with c 60, 5
            // seconds and 30 fps this is 60 * 6 + 15 = 375 entries.
            pq->pre_buff = (uint16_t)(c * (g_pre_sec + 1) + fps0 / 2);
        } else {
            // Stays a second clear of the mode change: 3 seconds at 60 entries give 120. Zero is
            // handled apart because t - 1 would be negative and wrap in 16 bits.
            pq->pre_buff = t == 0 ? 0 : (uint16_t)(c * (t - 1));
        }
        printf("########## [%s:%s] event=> pre buffer second:%d\n", "encoder/data_queue", "__data_queue_pop_reset",
               g_pre_sec);
    } else {
        pq->pre_buff = c;
    }
    uint16_t loop = (uint16_t)dq_load_acquire(&r.hdr->loop);
    int32_t push32 = dq_load_acquire(&r.hdr->push);
    int32_t ve32 = dq_load_acquire(&r.hdr->vaild_end);
    // The header sits in shared memory and these values become array subscripts, so they are
    // checked before use.
    if (push32 < 0 || push32 >= DQ_INDEX_COUNT || ve32 < 0 || ve32 >= DQ_INDEX_COUNT) {
        printf("%s:%d >> damaged ring header: push %d, vaild_end %d\n", __FILE__, __LINE__, push32, ve32);
        return;
    }
    uint16_t push = (uint16_t)push32;
    uint16_t window = window_of(r, push, loop, (uint16_t)ve32);
    // Going back further than vaild_end would land on entries already given up to the writer.
    if (window < pq->pre_buff) {
        printf("%s:%d >> Pop Reset :: Adjust pre_buff to gap_push_vaild :: %d => %d\n", __FILE__, __LINE__,
               pq->pre_buff, window);
        pq->pre_buff = window;
    }
    // pop_qid names the last entry taken: stand one before the first entry
    // wanted, so the entry at push - pre_buff (at push itself when nothing
    // is to be replayed) is not skipped.
    int pos = (int)push - (int)pq->pre_buff - 1;
    while (pos < 0) pos += DQ_INDEX_COUNT;
    // Push 10 with pre_buff 60 gives -51, wrapped to 9949, so the next pop takes 9950.
    pq->pop_qid = (uint16_t)pos;
    printf("=== RE-INIT POP QUEUE[%d] :push:%d/loop:%d, pop:%d, pre_buff:%d(%s) ===\n", pq->session, push, loop,
           pq->pop_qid, pq->pre_buff, GetRecManPreEventRec() ? "ON" : "OFF");
}

// Checks an index entry against the ring before anything is read from it.
bool unit_sane(const Ring& r, const QUnit& u, int id, int p)
{
    // 64-bit arithmetic keeps offset plus size from overflowing on damaged values. Only the extent
    // is judged here; data_queue_pop checks the frame header afterwards.
    int64_t off = u.data_offset;
    int64_t size = u.data_size;
    if (off < (int64_t)r.data_start || size < FSH_SIZE || off + size > (int64_t)r.data_end) {
        printf("[%s:%d] POP damaged entry: client:%d, pop id:%d, offset:%lld, size:%lld\n", __FILE__, __LINE__, id, p,
               (long long)off, (long long)size);
        return false;
    }
    return true;
}

// The recorder's index advance (both rings): before the data area first
// wraps, units the index has come round to go; afterwards, entries starting
// where the new one lies. At the wrap vaild_end moves one more entry. In
// either pass the oldest entry also goes when the index would fill, so push
// never comes round onto vaild_end (one unit stays free): small entries
// fill the index before the data area.
struct PartAdvance {
    static constexpr bool kUnitKind = false;
    // A reference, because the rule object lives for one push while wrap_count must last as long
    // as the ring.
    Ring& ring;

    // Returns false and leaves vaild_end alone when the header is damaged; otherwise stores the
    // new vaild_end, even if it did not move.
    bool retire(const DqRingView& v, int32_t push, int32_t offset, int32_t size)
    {
        DataQueueHeader* h = v.hdr;
        int32_t loop = h->loop;
        int32_t ve = h->vaild_end;
        if (push < 0 || push >= DQ_INDEX_COUNT || ve < 0 || ve >= DQ_INDEX_COUNT) {
            printf("%s:%d >> damaged ring header: push %d, vaild_end %d\n", __FILE__, __LINE__, push, ve);
            return false;
        }
        int moves = 0;
        if (ring.wrap_count == 0) {
            // Loop 0 marks a unit never written, and a unit of the current loop is still new, so
            // only units from an earlier lap are given up.
            while (v.index[ve].loop != 0 && v.index[ve].loop != loop) {
                ve = (ve + 1) % DQ_INDEX_COUNT;
                // This pass stops after 102 moves, and stores what it reached before printing so
                // that the report shows it.
                if (++moves >= 102) {
                    printf("\n>> buff_loop_cnt%s:%d, vaild_end :%d/%d, offset:%d, push:%d/%d, wr:%d\n", ring.tag, moves,
                           ve, v.index[ve].loop, offset, push, loop, h->wr);
                    printf(">>>>>>>> BREAK[%d] vaild_end:%d, offset:%d/end_offset:%d\n", moves, ve, offset,
                           h->end_offset);
                    dq_store_release(&h->vaild_end, ve);
                    data_queue_print_info();
                    break;
                }
                int32_t o = v.index[ve].data_offset;
                // Goes on only while the next entry starts inside the new one: for offset 1000 and
                // size 500 an entry at 1200 goes too, one at 1500 ends the walk.
                if (!(o > offset && o < offset + size)) break;
            }
        } else {
            int32_t wr = h->wr;
            // Drops entries that start between wr and the end of the new one. Stopping at push
            // keeps the walk from running past the newest entry.
            while (v.index[ve].data_offset >= wr && v.index[ve].data_offset < wr + size && ve != push) {
                // After the first move, an entry at the start of the data area ends the walk, so
                // it cannot run on into another pass over the area.
                if (v.index[ve].data_offset == (int32_t)v.data_start && moves > 0) break;
                ve = (ve + 1) % DQ_INDEX_COUNT;
                sched_yield();
                // Every entry the new one lies on must go, however many:
                // a cut-off walk would leave overwritten entries valid.
                if (++moves == 102) data_queue_print_info();
            }
        }
        // With push 5 and vaild_end 6 the distance is 9999, the limit, so vaild_end moves to 7 and
        // a unit stays free once push becomes 6.
        if ((push - ve + DQ_INDEX_COUNT) % DQ_INDEX_COUNT >= DQ_INDEX_COUNT - 1) ve = (ve + 1) % DQ_INDEX_COUNT;
        // The release store pairs with the acquire loads of vaild_end in the pop and reset code.
        dq_store_release(&h->vaild_end, ve);
        return true;
    }
    void published(const DqRingView&, int32_t) {}
    void wrapped(const DqRingView& v, int32_t push, int32_t, int32_t)
    {
        // Runs 0, 1, 2, 1, 2 and so on. It never returns to 0, so retire keeps to the second walk
        // after the first wrap.
        ring.wrap_count = ring.wrap_count == 1 ? 2 : 1;
        // Never past the entry just written: vaild_end on push reads as a full index.
        if (v.hdr->vaild_end != push) dq_store_release(&v.hdr->vaild_end, (v.hdr->vaild_end + 1) % DQ_INDEX_COUNT);
    }
};

// Only borrows the ring's pointers, so changes made through the view reach the ring itself.
DqRingView view_of(const Ring& r) { return DqRingView{r.base, r.data_start, r.data_end, r.hdr, r.index}; }

// Moves the index for bytes already placed in the ring. Unlike ring_write it takes no push_mutex,
// so the caller must keep other writers of the same queue away.
int ring_advance(DataQueue* q, int offset, int size)
{
    if (!q || size == 0) return 0;
    PartAdvance rule{q->ring};
    return dq_ring_advance(view_of(q->ring), rule, offset, size) ? 1 : 0;
}

// Writes one entry (header and payload) at wr; the index is published after the bytes.
int ring_write(DataQueue* q, const FSH* fsh, const void* payload, int len, int section)
{
    Ring& r = q->ring;
    int size = len + FSH_SIZE;
    pthread_mutex_lock(&q->push_mutex);
    // Read under push_mutex, since another writer may move wr up to that point.
    int32_t wr = r.hdr->wr;
    // wr comes from shared memory, so both ends are checked, with a 64-bit sum. An entry that does
    // not fit is refused whole.
    if (wr < (int32_t)r.data_start || (int64_t)wr + size > (int64_t)r.data_end) {
        printf("%s:%d >> entry of %d bytes does not fit at %d\n", __FILE__, __LINE__, size, wr);
        pthread_mutex_unlock(&q->push_mutex);
        return 0;
    }
    PartAdvance rule{r};
    // The section must be left again on every path, so no return may be placed between here and
    // the matching leave call.
    wdt_enter_critical_section(section, 2);
    bool ok = dq_ring_put(view_of(r), rule, *fsh, payload, len > 0 ? (size_t)len : 0, nullptr, 0);
    wdt_leave_critical_section(section);
    pthread_mutex_unlock(&q->push_mutex);
    return ok ? 1 : 0;
}

}  // namespace

extern "C" {

// Attaches to an existing segment with this key or creates one, so old contents may still be
// there. The caller clears it if needed and detaches with shmdt.
void* data_queue_shm_create(int key, int size)
{
    int id = shmget(board_ipc_key(key), (size_t)size, IPC_CREAT | 0666);
    if (id < 0) {
        perror(">> shmget failed : ");
        return nullptr;
    }
    void* p = shmat(id, nullptr, 0);
    // shmat signals failure with -1, not null; it is turned into null so callers need a single
    // test.
    if (p == (void*)-1) {
        perror(">> shmat failed : ");
        return nullptr;
    }
    printf("%s:%d: >>>>>>>>>>>>>>>>>>>>>>>>>>> Shared Memory Alloc OK: key:%d, size:%d\n", __FILE__, __LINE__, key,
           size);
    return p;
}

// Returns 0 only when the recorder's ring cannot be set up. If the streaming part fails, the
// result is still 1 and g_rtsp stays null.
int data_queue_init(int network, int enc_fd, int pre_sec)
{
    g_network = network;
    g_pre_sec = pre_sec;
    g_enc_fd = enc_fd;
    DataQueue* q = static_cast<DataQueue*>(QMA_ALLOC(sizeof(DataQueue)));
    if (!q) {
        printf("%s:%d: DATA QUEUE Memory Allocation FAIL! size:%d!\n", __FILE__, __LINE__, (int)sizeof(DataQueue));
        return 0;
    }
    void* base = board_mmap(nullptr, DQ_ENC_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, enc_fd, 0);
    if (base == MAP_FAILED || !base) {
        printf("%s:%d: ERROR __init_repository()!\n", __FILE__, __LINE__);
        QMA_FREE(q);
        return 0;
    }
    printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> MMAP ENC QUEUE OK :%d\n ", (int)DQ_ENC_MAP_SIZE);
    // The header and index come with the driver's mapping and are not reset here, unlike those of
    // the streaming ring below.
    init_queue_object(q, static_cast<uint8_t*>(base), 0, DQ_ENC_DATA_SIZE, DQ_ENC_HEADER_OFFSET, DQ_ENC_INDEX_OFFSET,
                      "");
    g_queue = q;
    printf("\n>>>>>> DATA QUEUE INIT <<<<<<\n\n");
    g_elapse_ms.store(0);
    g_elapse_held.store(false);
    // Must be set before the thread starts, or its loop would end at the first test.
    set_elapse_run(true);
    // Remembers whether the thread exists, so deinit joins only one that was really started.
    g_elapse_started = pthread_create(&g_elapse_thread, nullptr, ThreadProcCheckElapseTime, nullptr) == 0;

    if (network != 1) return 1;
    BoardRunOptions bg;
    bg.background = true;
    board_run({"/nand1/rtsp_server_plume"}, bg);
    sleep_msec(1000);
    DataQueue* s = static_cast<DataQueue*>(QMA_ALLOC(sizeof(DataQueue)));
    if (!s) {
        printf("%s:%d: rtsp:DATA QUEUE Memory Allocation FAIL! size:%d!\n", __FILE__, __LINE__, (int)sizeof(DataQueue));
        return 1;
    }
    uint8_t* seg = static_cast<uint8_t*>(data_queue_shm_create(STREAM_QUEUE_SHM_KEY, DQ_RTSP_MAP_SIZE));
    if (!seg) {
        printf("%s:%d: rtsp:ERROR __init_repository_rtsp()!\n", __FILE__, __LINE__);
        QMA_FREE(s);
        return 1;
    }
    // The segment may have outlived an earlier run; stale units with a loop value would look like
    // valid entries.
    memset(seg, 0, DQ_RTSP_MAP_SIZE);
    // The data area includes the slack, so an entry that starts before end_offset may run past it.
    init_queue_object(s, seg, DQ_RTSP_DATA_START, DQ_RTSP_SLACK_END, DQ_RTSP_HEADER_OFFSET, DQ_RTSP_INDEX_OFFSET,
                      "_rtsp");
    s->ring.hdr->wr = (int32_t)DQ_RTSP_DATA_START;
    s->ring.hdr->push = 0;
    s->ring.hdr->vaild_end = 0;
    s->ring.hdr->end_offset = (int32_t)DQ_RTSP_END_OFFSET;
    // Starts at 1 because loop 0 in a unit means never written.
    s->ring.hdr->loop = 1;
    g_rtsp = s;
    printf("\n>>>>>> rtsp:DATA QUEUE INIT <<<<<<\n\n");
    return 1;
}

// Pops and pushes must have ended before this: the mappings go away even if a call still holds its
// reader. The thread is joined first, then readers, ring and queue objects are released.
int data_queue_deinit()
{
    if (g_elapse_started) {
        set_elapse_run(false);
        pthread_join(g_elapse_thread, nullptr);
        g_elapse_started = false;
    }
    if (g_queue) {
        for (auto*& pq : g_queue->slots) {
            if (pq) {
                // Drops the slot's own reference, which frees the reader when no call holds it.
                release_reader(pq);
                pq = nullptr;
            }
        }
        board_munmap(g_queue->ring.base, DQ_ENC_MAP_SIZE);
        QMA_FREE(g_queue);
        g_queue = nullptr;
    }
    if (g_rtsp) {
        // Only detaches; the segment itself stays in the system under its key.
        shmdt(g_rtsp->ring.base);
        QMA_FREE(g_rtsp);
        g_rtsp = nullptr;
    }
    g_waiters = 0;
    // Numbering starts again from zero after the next init.
    memset(g_seqnum, 0, sizeof g_seqnum);
    memset(g_fc, 0, sizeof g_fc);
    g_audio_fill = g_audio_periods = 0;
    g_fps_mismatch.store(0);
    printf("\n>>>>>> DATA QUEUE CLOSEED <<<<<<\n\n");
    return 1;
}

// Takes the lowest free slot and returns its number, or -1. Since that number decides how pop
// treats the reader, the order of opening matters: the first gets 0, the second 1, the event
// reader.
int data_queue_open_client(uint32_t channel_mask)
{
    if (!g_queue) return -1;
    void* mem = QMA_ALLOC(sizeof(PopQueue));
    if (!mem) {
        printf("Error Memory Allocation!\n");
        return -1;
    }
    // The empty parentheses zero the plain fields, while refs starts at 1 for the slot.
    PopQueue* pq = new (mem) PopQueue();
    int id = -1;
    pthread_mutex_lock(&g_queue->slot_mutex);
    for (int i = 0; i < DQ_MAX_CLIENTS; i++) {
        if (!g_queue->slots[i]) {
            g_queue->slots[i] = pq;
            g_queue->count++;
            id = i;
            break;
        }
    }
    if (id >= 0) {
        pq->session = (uint8_t)id;
        pq->channel_mask = channel_mask;
        int32_t push = dq_load_acquire(&g_queue->ring.hdr->push);
        pq->pop_qid = (uint16_t)((push >= 0 && push < DQ_INDEX_COUNT) ? push : 0);
        int cams = MAX_CAMERA_CHANNEL;
        for (int c = 0; c < cams && c < 16; c++) pq->want_key[c] = 1;
        // Makes the first pop place the reader with __data_queue_pop_reset; the position above
        // only serves until then.
        pq->reset.store(1);
    }
    pthread_mutex_unlock(&g_queue->slot_mutex);
    if (id < 0) {
        destroy_reader(pq);
        return -1;
    }
    printf(">>>>>> [%s:%d]Create New Pop queue: id:%d, channel :%#x <<<<<<\n", __FILE__, __LINE__, id, channel_mask);
    return id;
}

// Returns 1 for an unknown id or an empty slot too, so closing twice does no harm.
int data_queue_close_client(int id)
{
    if (!g_queue || id < 0 || id >= DQ_MAX_CLIENTS) return 1;
    pthread_mutex_lock(&g_queue->slot_mutex);
    PopQueue* pq = g_queue->slots[id];
    if (pq) {
        g_queue->slots[id] = nullptr;
        g_queue->count--;
        // Set before the wake-up below, so that a woken pop finds it and returns.
        pq->closing.store(true);
    }
    pthread_mutex_unlock(&g_queue->slot_mutex);
    // Wake pops parked on the frame condition; the one in the driver wait
    // sees closing when the wait returns.
    pthread_mutex_lock(&g_queue->wait_mutex);
    pthread_cond_broadcast(&g_queue->frame_cond);
    pthread_mutex_unlock(&g_queue->wait_mutex);
    // If a pop is still running, its ReaderRef holds the other reference and frees the object at
    // the end of that call.
    release_reader(pq);
    printf(">>>>>> [%s:%d] Close Pop queue: id:%d <<<<<<\n", __FILE__, __LINE__, id);
    return 1;
}

// One caller waits in the driver and wakes the rest, who park on the condition. The result is 0 in
// each case, even after a timeout, so callers must look at the ring again.
int data_queue_wait_frame()
{
    DataQueue* q = g_queue;
    if (!q) return 0;
    pthread_mutex_lock(&q->wait_mutex);
    if (g_waiters++ == 0) {
        // Unlocked during the driver wait, so other readers can count themselves and park
        // meanwhile.
        pthread_mutex_unlock(&q->wait_mutex);
        hal_encoder_wait_stream();
        pthread_mutex_lock(&q->wait_mutex);
        pthread_cond_broadcast(&q->frame_cond);
        // Reset to zero, so the next caller takes over the driver wait.
        g_waiters = 0;
    } else {
        struct timespec ts;
        // A condition variable with default attributes measures its deadline on the realtime
        // clock, so the deadline must use the same one. The two seconds bound the wait if no
        // broadcast comes.
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_sec += 2;
        pthread_cond_timedwait(&q->frame_cond, &q->wait_mutex, &ts);
    }
    pthread_mutex_unlock(&q->wait_mutex);
    return 0;
}

// Returns -1 for entries whose rate differs from the setting of the current mode, such as those
// encoded before a mode change. A 15 fps frame where 30 is set gives -1, and so does audio after
// it until a matching frame comes.
int data_queue_check_fps(FSH* fsh, uint32_t mode, int pos)
{
    int want;
    if (mode & SYSTEM_MODE_NORMAL)
        want = GetRecordFPS((int)fsh_ch(fsh));
    else if (mode & SYSTEM_MODE_PARKING)
        want = GetParkRecordFPS((int)fsh_ch(fsh));
    else
        return 0;
    if (fsh_al(fsh) == 0) {
        if ((int)fsh_fps(fsh) != want) {
            g_fps_mismatch.store(1);
            return -1;
        }
        g_fps_mismatch.store(0);
        return 0;
    }
    return g_fps_mismatch.load() ? -1 : 0;
}

// Returns the entry's size and points out at its header inside the ring, or returns 0 and leaves
// out alone. Nothing is copied: the bytes last only until the writer comes round to them.
int data_queue_pop(int id, FSH** out)
{
    // Keeps the reader object alive for the whole call, even if it is closed meanwhile.
    ReaderRef ref(id);
    PopQueue* pq = ref.pq;
    if (!pq || !g_queue) return 0;
    Ring& r = g_queue->ring;
    int tries = 1;
    for (;;) {
        if (pq->closing.load()) return 0;
        // Step 2: reposition when asked to.
        uint8_t rf = pq->reset.load();
        if (rf == 1) {
            // Waits for a frame first, so the new position is reckoned from a fresh push.
            data_queue_wait_frame();
            if (pq->closing.load()) return 0;
            __data_queue_pop_reset(pq);
            // After a jump the next frame may depend on skipped ones, so each channel waits for a
            // key frame again.
            for (auto& k : pq->want_key) k = 1;
            pq->reset.store(0);
        } else if (rf != 0) {
            return 0;
        }

        uint16_t prev = pq->pop_qid;
        uint16_t p = (uint16_t)(prev + 1 >= DQ_INDEX_COUNT ? 0 : prev + 1);
        // The step is made before the checks. It is taken back where the entry has not arrived or
        // the header is damaged; a rejected entry stays skipped.
        pq->pop_qid = p;

        int32_t push32 = dq_load_acquire(&r.hdr->push);
        int32_t loop32 = dq_load_acquire(&r.hdr->loop);
        int32_t ve32 = dq_load_acquire(&r.hdr->vaild_end);
        bool retry = false;
        if (push32 < 0 || push32 >= DQ_INDEX_COUNT || ve32 < 0 || ve32 >= DQ_INDEX_COUNT) {
            printf("[%s:%d] POP damaged ring header: push:%d, vaild_end:%d\n", __FILE__, __LINE__, push32, ve32);
            pq->pop_qid = prev;
            sleep_msec(1);
            retry = true;
        }
        uint16_t push = (uint16_t)push32, loop = (uint16_t)loop32;
        const QUnit* u = retry ? nullptr : &r.index[p];
        if (u) {
            uint16_t qloop = (uint16_t)dq_load_acquire(&u->loop);
            // With push 50 in loop 3, unit 40 of loop 3 is ready, and so is unit 9990 of loop 2,
            // left from the lap before. Unit 50 still carries loop 2 and is not ready, as push is
            // the next to be written.
            bool avail = qloop != 0 && (qloop == loop ? p < push : p > push);
            if (!avail) {
                data_queue_wait_frame();
                // Steps back so the same entry is tried again after the wait.
                pq->pop_qid = prev;
                retry = true;
            }
        }
        if (!retry) {
            uint16_t window = window_of(r, push, loop, (uint16_t)ve32);
            uint16_t gap = gap_of(r, push, loop, p);
            // window is above pre_buff and therefore not zero, which the division below relies on.
            if (pq->session <= 4 && window > pq->pre_buff) {
                pq->gap = gap;
                // A gap larger than the window puts the reader behind vaild_end: 210 against 200
                // gives 105 percent. The reset is done on the next round of this loop.
                if (gap > window) {
                    int pct = gap * 100 / window;
                    if (pct > 90) {
                        // The entry has been overwritten: never hand it out.
                        pq->reset.store(1);
                        status_line(" ##Reset", pct, id, push, loop, p, (uint16_t)dq_load_acquire(&u->loop), gap, pq->pre_buff, window);
                        retry = true;
                    }
                }
            }
            // Reader 0 alone sets the published lag: 50 entries behind in a window of 200 is 25
            // percent. An empty window counts as 1 to avoid dividing by zero.
            if (pq->session == 0) g_lag_percent.store(gap * 100 / (window ? window : 1));
        }
        if (!retry) {
            // Works on a copy, so the values checked are the ones used even if the writer changes
            // the unit.
            QUnit unit = *u;
            if (unit.data_size == 0) {
                printf(">>>>> POP error: [client:%d, pop id:%d, raw size:%ld\n", id, p, (long)unit.data_size);
                retry = true;
            } else if (!unit_sane(r, unit, id, p)) {
                retry = true;
            } else {
                FSH* fsh = reinterpret_cast<FSH*>(r.base + unit.data_offset);
                uint32_t vl = fsh_vl(fsh), al = fsh_al(fsh);
                if (fsh->start_code != FSH_START_CODE) {
                    printf("startcode, id:%d, pop:%d, push:%d\n", id, p, push);
                    retry = true;
                } else if ((int64_t)FSH_SIZE + vl + al > unit.data_size) {
                    printf("[%s:%d] POP damaged entry: client:%d, pop id:%d, vl:%u al:%u size:%d\n", __FILE__,
                           __LINE__, id, p, vl, al, unit.data_size);
                    retry = true;
                } else if (!(pq->channel_mask & (1u << fsh_ch(fsh))) && al == 0) {
                    // Video of a channel outside the mask is passed over; an entry with audio is
                    // not.
                    retry = true;
                } else if (fsh_is_marker(fsh) && al == 0 && pq->session != 0) {
                    // Markers without audio are meant for reader 0 only.
                    printf("%s:%d >>>\n", __FILE__, __LINE__);
                    retry = true;
                } else {
                    // Video entries of 11 bytes or less, which include markers, skip the rate
                    // check.
                    if (vl > 11 || al != 0) {
                        // continue bypasses the count of tries, so a run of frames at the old rate
                        // does not use up the limit. Once none are left, the availability test
                        // counts tries again.
                        if (data_queue_check_fps(fsh, system_mode_now(), p) == -1) continue;
                    }
                    uint32_t ch = fsh_ch(fsh);
                    if (!pq->want_key[ch]) {
                        *out = fsh;
                        return unit.data_size;
                    }
                    // The awaited key frame puts the channel back in step; later frames go
                    // straight out.
                    if (fsh_vop(fsh) == 1) {
                        pq->want_key[ch] = 0;
                        *out = fsh;
                        return unit.data_size;
                    }
                    if (al != 0) {
                        // Audio is not held back while the key frame is awaited, but it is marked.
                        // The mark is written into the ring entry itself.
                        fsh->state |= FSH_AUDIO_ONLY;
                        *out = fsh;
                        return unit.data_size;
                    }
                    retry = true;
                }
            }
        }
        // Rejected entries and fruitless waits count alike, so a call ends even if nothing usable
        // arrives.
        if (tries >= DQ_MAX_TRIES) return 0;
        tries++;
    }
}

// Only leaves a request; the move is made inside the next pop, which owns the position.
int data_queue_pop_reset(int id)
{
    ReaderRef ref(id);
    PopQueue* pq = ref.pq;
    if (!pq) return 0;
    printf("%s:%d >> data_queue_pop_reset :%d\n", __FILE__, __LINE__, id);
    pq->reset.store(1);
    return 1;
}

int data_queue_get_pop_id(int id)
{
    ReaderRef ref(id);
    PopQueue* pq = ref.pq;
    return pq ? pq->pop_qid : 0;
}

int data_queue_get_lag_percent() { return g_lag_percent.load(); }

// Sets the last entry taken, so the next pop returns the one after it. Negative values count from
// the end of the index: -1 becomes 9999.
int data_queue_set_pop_id(int id, int pos)
{
    ReaderRef ref(id);
    PopQueue* pq = ref.pq;
    if (!pq) return 0;
    if (pos < 0) pos += DQ_INDEX_COUNT;
    if (pos < 0 || pos >= DQ_INDEX_COUNT) return 0;
    pq->pop_qid = (uint16_t)pos;
    return 1;
}

int data_queue_set_channel_mask(int id, uint32_t mask)
{
    ReaderRef ref(id);
    PopQueue* pq = ref.pq;
    if (!pq) return 0;
    pq->channel_mask = mask;
    return 1;
}

// With all at 0 only channel 0 waits for a key frame. The encoder is not asked for one; the reader
// just skips ahead to it.
int data_queue_request_key_frame(int id, int all)
{
    ReaderRef ref(id);
    PopQueue* pq = ref.pq;
    if (!pq) return 0;
    if (!all) {
        pq->want_key[0] = 1;
    } else {
        int cams = MAX_CAMERA_CHANNEL;
        for (int c = 0; c < cams && c < 16; c++) pq->want_key[c] = 1;
    }
    return 1;
}

QUnit* data_queue_get_unit(int index)
{
    // Positions run 0..9999; 10000 would name the bytes behind the index.
    if (!g_queue || index < 0 || index >= DQ_INDEX_COUNT) return nullptr;
    return &g_queue->ring.index[index];
}

uint8_t* data_queue_get_data(int offset)
{
    // Checks only the start offset; the caller must make sure the length it reads stays inside the
    // data area.
    if (!g_queue || offset < 0 || (uint32_t)offset >= g_queue->ring.data_end) return nullptr;
    return g_queue->ring.base + offset;
}

int data_queue_get_write_offset() { return g_queue ? g_queue->ring.hdr->wr : 0; }

int __after_changemode_get_elapse_time()
{
    int ms = g_elapse_ms.load();
    printf("[%s:%s] #################### after mode was changed, get elapse time : %d(%d) sec\n", "encoder/data_queue",
           "__after_changemode_get_elapse_time", ms / 1000, ms);
    // Rounds down to whole seconds: 4800 ms gives 4.
    return ms / 1000;
}

void data_queue_set_elapse_ms(int ms)
{
    // Held first, so the thread's next step does not add to the new value. It stays held until the
    // next init.
    g_elapse_held.store(true);
    g_elapse_ms.store(ms);
}

// Joins two periods of equal length into one push. The first returns 1 as soon as it is stored;
// the second sends both and returns -1 if the driver keeps refusing.
int data_queue_audio_push(const void* pcm, int len)
{
    if (!pcm || len <= 0 || len > (int)sizeof g_audio_buf / 2) return -1;
    if (g_audio_fill != 0 && g_audio_fill != len) g_audio_fill = g_audio_periods = 0;  // period size changed
    memcpy(g_audio_buf + g_audio_fill, pcm, len);
    g_audio_fill += len;
    if (++g_audio_periods < 2) return 1;
    // Cleared before sending, so after a failure both periods are dropped and the next call starts
    // a new pair.
    g_audio_fill = g_audio_periods = 0;
    // Up to 100 attempts with 2 ms pauses, which holds the caller for roughly 200 ms at worst.
    for (int i = 0; i < 100; i++) {
        if (hal_encoder_push_audio(g_audio_buf) >= 0) return 1;
        sleep_msec(2);
    }
    return -1;
}

void data_queue_build_fsh(FSH* fsh, int ch, int len, int res, int fps, int codectype, int vop,
                          const struct timeval* tv)
{
    int c = ch & 0xF;
    // Reset before the counter is used below, so a key frame carries 0 and the frames after it 1,
    // 2 and so on.
    if (vop) g_fc[c] = 0;
    fsh_clear(fsh);
    // One counter per channel serves both rings, so a channel pushed to both sees gaps in each. It
    // wraps from 255 to 0.
    fsh->seqnum = g_seqnum[c]++;
    fsh_set_ch_res_len(fsh, (uint32_t)c, (uint32_t)res, (uint32_t)(len + FSH_SIZE));
    fsh->sec = tv ? (int32_t)tv->tv_sec : 0;
    fsh->msec = tv ? (uint16_t)(tv->tv_usec / 1000) : 0;
    fsh_set_codectype(fsh, (uint32_t)codectype);
    fsh_set_vl_al(fsh, (uint32_t)len, 0);
    fsh_set_vop_fps(fsh, (uint32_t)vop, (uint32_t)fps);
    fsh_set_fc(fsh, g_fc[c]++);
    fsh->state |= 0x02;
}

void data_queue_build_audio_fsh(FSH* fsh, int len)
{
    struct timeval tv;
    board_gettimeofday(&tv);
    fsh_clear(fsh);
    fsh_set_ch_res_len(fsh, 0, 0, (uint32_t)(len + FSH_SIZE));
    // A video length of 0 and a nonzero audio length are what the pop code recognises as audio.
    fsh_set_vl_al(fsh, 0, (uint32_t)len);
    fsh->sec = (int32_t)tv.tv_sec;
    fsh->msec = (uint16_t)(tv.tv_usec / 1000);
}

uint8_t* data_queue_rtsp_base() { return g_rtsp ? g_rtsp->ring.base : nullptr; }

int data_queue_advance(int offset, int size) { return ring_advance(g_queue, offset, size); }
int data_queue_advance_rtsp(int offset, int size) { return ring_advance(g_rtsp, offset, size); }

int data_queue_push_rtsp(const void* data, int len, int ch, int codectype, int vop, int res, int fps,
                         const struct timeval* tv)
{
    if (!data || !g_rtsp || len <= 0) return 0;
    // A frame must fit the slack behind end_offset and the 19-bit length.
    if (len > (int)FSH_MAX_VL || len + FSH_SIZE > (int)(DQ_RTSP_SLACK_END - DQ_RTSP_END_OFFSET)) {
        printf("[%s:%d] rtsp: frame of %d bytes too large for the stream ring, dropped\n", __FILE__, __LINE__, len);
        return 0;
    }
    FSH fsh;
    data_queue_build_fsh(&fsh, ch, len, res, fps, codectype, vop, tv);
    ring_write(g_rtsp, &fsh, data, len, CRITICAL_SECTION_ENCODER_VPUSH);
    return 1;
}

int data_queue_push_hls(const void*, int, int, int, int, int, int, const struct timeval*) { return 0; }

int data_queue_push_frame(const void* data, int len, int ch, int codectype, int vop, int res, int fps,
                          const struct timeval* tv, int wake)
{
    if (!g_queue || !data || len <= 0 || len > (int)FSH_MAX_VL) return 0;
    FSH fsh;
    data_queue_build_fsh(&fsh, ch, len, res, fps, codectype, vop, tv);
    int ok = ring_write(g_queue, &fsh, data, len, CRITICAL_SECTION_ENCODER_VPUSH);
    if (ok && wake) {
        // Taking wait_mutex orders the broadcast against readers about to park. It reaches only
        // parked readers, not the one waiting in the driver.
        pthread_mutex_lock(&g_queue->wait_mutex);
        pthread_cond_broadcast(&g_queue->frame_cond);
        pthread_mutex_unlock(&g_queue->wait_mutex);
    }
    ChannelStats& s = g_queue->stats[ch & 0xF];
    s.bytes += (uint32_t)len;
    // Thirty frames make one measurement: 250000 bytes in 1 second give 30 fps and 250000 * 8 /
    // 1024 = 1953 Kbps.
    if (++s.count >= 30) {
        uint32_t now = tick_get_ms();
        double secs = tick_elapsed_ms(s.last_ms, now) / 1000.0;
        // The first round has no start time and only sets last_ms.
        if (secs > 0 && s.last_ms) {
            s.fps = (uint16_t)(30 / secs);
            s.kbps = (uint16_t)(s.bytes / secs * 8 / 1024);
            char label[32];
            snprintf(label, sizeof label, ">>ch:%d :: Push:", ch);
            printf("%s: %f fps, duration : %f ms, %f Kbps\n", label, 30 / secs, secs * 1000, s.bytes / secs * 8 / 1024);
        }
        s.last_ms = now;
        s.count = 0;
        s.bytes = 0;
    }
    return ok;
}

// Wakes nobody, so parked readers notice the entry at the next video wake-up or timeout.
int data_queue_push_audio_frame(const void* pcm, int len)
{
    if (!g_queue || !pcm || len <= 0 || len > (int)FSH_MAX_AL) return 0;
    FSH fsh;
    data_queue_build_audio_fsh(&fsh, len);
    return ring_write(g_queue, &fsh, pcm, len, CRITICAL_SECTION_ENCODER_APUSH);
}

// Writes a header without payload, which travels in order with the frames.
int data_queue_push_marker(int ch)
{
    if (!g_queue) return 0;
    FSH fsh;
    fsh_clear(&fsh);
    fsh_set_ch_res_len(&fsh, (uint32_t)ch, 0, FSH_SIZE);
    fsh.counters |= FSH_MARKER;
    return ring_write(g_queue, &fsh, nullptr, 0, CRITICAL_SECTION_ENCODER_VPUSH);
}

void data_queue_print_info()
{
    if (!g_queue) return;
    const DataQueueHeader* h = g_queue->ring.hdr;
    printf("  >>  Encoder Data Queue Information \n");
    printf("     buff size : %d\n     write idx : %d\n     loop : %d\n     push id : %d\n     vaild end : %d\n",
           (int)g_queue->ring.data_end, h->wr, h->loop, h->push, h->vaild_end);
    // Takes slot_mutex, so it must not be called with that lock held. The index advance calls it
    // under push_mutex, so it must not take that one either.
    pthread_mutex_lock(&g_queue->slot_mutex);
    for (auto* pq : g_queue->slots) {
        if (!pq) continue;
        printf("     session:%d, channel_mask:%#x, reset:%d, pre_buff:%d, pop_qid:%d, gap:%u\n", pq->session,
               pq->channel_mask, pq->reset.load(), pq->pre_buff, pq->pop_qid, pq->gap);
    }
    pthread_mutex_unlock(&g_queue->slot_mutex);
}

void data_queue_print_unit(const QUnit* unit)
{
    if (!unit) return;
    printf("[%s:%d] Q-Unit.  vop=%d, gop=%d, loop=%d, data_offset=%#x, data_size=%d\n", __FILE__, __LINE__, unit->vop,
           unit->gop, unit->loop, unit->data_offset, unit->data_size);
}

}  // extern "C"
