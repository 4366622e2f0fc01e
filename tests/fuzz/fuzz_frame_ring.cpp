// The encoded-frame ring's readers over any ring image: the normal and
// the event reader reposition and pop from a header, index entries and a
// data area the input describes. Whatever the driver left in the ring, an
// entry handed out lies whole inside the data area and its FSH lengths
// fit it.
//
// Input: flags (1), DataQueueHeader (24), held elapse seconds (1), entry
// count (1), entries of position (2) + QUnit (20), then the data area's
// first bytes. Unless the raw flag is set, header fields and positions are
// folded into their ranges and entry offsets into the given data, so the
// fuzzer spends its time on the entries rather than on the range checks
// (which the raw inputs still reach).
#include "dev.h"
#include "encoder/data_queue.h"
#include "fuzz_support.h"
#include "record/record_manager.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "system_config.h"

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>

namespace {

constexpr size_t kMaxData = 1 << 20;
constexpr int kMaxEntries = 256;
constexpr int kPops = 80;
enum { kRaw = 1, kEventFirst = 2, kResetBoth = 4, kDataAtWr = 8 };

uint8_t* g_ring = nullptr;

class RingDevice : public BoardDevice {
public:
    long ioctl(unsigned long, void*) override { return 0; }  // waits return at once
    void* mmap(size_t len, int, int, off_t) override { return len <= DQ_ENC_MAP_SIZE ? g_ring : nullptr; }
};

DataQueueHeader* header() { return reinterpret_cast<DataQueueHeader*>(g_ring + DQ_ENC_HEADER_OFFSET); }
QUnit* index_at(int pos) { return reinterpret_cast<QUnit*>(g_ring + DQ_ENC_INDEX_OFFSET) + pos; }

struct Reader {
    uint32_t mask;
    int id = -1;
};
Reader g_readers[2] = {{0x3}, {0x3}};  // session 0 normal, session 1 event

int32_t fold(int32_t v, int32_t n) { return (int32_t)((uint32_t)v % (uint32_t)n); }

void check_entry(const FSH* f, int size)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(f);
    if (p < g_ring || p + size > g_ring + DQ_ENC_DATA_SIZE) fuzz::fail("entry handed out outside the data area");
    if (size < FSH_SIZE) fuzz::fail("entry shorter than its FSH");
    if (f->start_code != FSH_START_CODE) fuzz::fail("entry without a start code");
    if ((int64_t)FSH_SIZE + fsh_vl(f) + fsh_al(f) > size) fuzz::fail("FSH lengths run past the entry");
}

}  // namespace

extern "C" int init_recoding();
extern "C" int reset_system_mode();

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    fuzz::root();
    void* p = mmap(nullptr, DQ_ENC_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) abort();
    g_ring = static_cast<uint8_t*>(p);
    board_dev_register("/dev/vpu_enc", [](int) { return std::make_unique<RingDevice>(); });
    board_dev_register("/dev/vpu_mgr", [](int) { return std::make_unique<RingDevice>(); });
    // Two cameras in driving mode, the recorder's own rates.
    MAX_CAMERA_CHANNEL = 2;
    SystemConfig* cfg = GetSystemConfig();
    cfg->camera[0].Record.nFPS = 30;
    cfg->camera[1].Record.nFPS = 30;
    cfg->camera[0].ParkRecord.nFPS = 5;
    cfg->camera[1].ParkRecord.nFPS = 5;
    cfg->accState = 1;
    init_recoding();
    reset_system_mode();
    *header() = DataQueueHeader{0, 0, 0, 0, (int32_t)(DQ_ENC_DATA_SIZE - 0x100000), 1};
    int fd = board_open("/dev/vpu_enc", O_RDWR);
    if (fd < 0 || data_queue_init(0, fd, 5) != 1) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 27) return 0;
    uint8_t flags = data[0];
    DataQueueHeader h;
    memcpy(&h, data + 1, sizeof h);
    int elapse_s = data[25] % 60;
    int count = data[26];
    size_t at = 27;
    bool raw = flags & kRaw;
    if (!raw) {
        h.push = fold(h.push, DQ_INDEX_COUNT);
        h.vaild_end = fold(h.vaild_end, DQ_INDEX_COUNT);
        h.loop = (h.loop & 1) ? 1 : 2;
        h.wr = fold(h.wr, (int32_t)DQ_ENC_DATA_SIZE);
    }

    // The index entries, behind push as the driver writes them.
    int positions[kMaxEntries];
    int written = 0;
    while (written < count && written < kMaxEntries && at + 22 <= size) {
        uint16_t back;
        memcpy(&back, data + at, 2);
        QUnit u;
        memcpy(&u, data + at + 2, sizeof u);
        at += 22;
        int pos = raw ? back % DQ_INDEX_COUNT : fold(h.push - 1 - (back % 512), DQ_INDEX_COUNT);
        positions[written++] = pos;
        *index_at(pos) = u;
    }
    size_t data_len = size - at < kMaxData ? size - at : kMaxData;
    uint32_t base = 0;
    if (flags & kDataAtWr && !raw && (uint64_t)h.wr + data_len <= DQ_ENC_DATA_SIZE) base = (uint32_t)h.wr;
    memcpy(g_ring + base, data + at, data_len);
    if (!raw)
        for (int i = 0; i < written; ++i) {
            QUnit* u = index_at(positions[i]);
            u->data_offset = (int32_t)base + fold(u->data_offset, (int32_t)data_len + 128);
            u->loop = fold(u->loop, 3);
        }
    *header() = h;

    data_queue_set_elapse_ms(elapse_s * 1000);
    for (Reader& r : g_readers) r.id = data_queue_open_client(r.mask);
    if (flags & kResetBoth)
        for (Reader& r : g_readers) data_queue_pop_reset(r.id);
    // A damaged header costs a reader its retries with a sleep each: one
    // pop shows what it does.
    int pops = raw ? 1 : kPops;
    for (int turn = 0; turn < (raw ? 1 : 2); ++turn) {
        Reader& r = g_readers[(turn + ((flags & kEventFirst) ? 1 : 0)) % 2];
        for (int n = 0; n < pops; ++n) {
            FSH* f = nullptr;
            int got = data_queue_pop(r.id, &f);
            if (got <= 0) break;
            check_entry(f, got);
        }
    }
    for (Reader& r : g_readers) {
        data_queue_close_client(r.id);
        r.id = -1;
    }

    // Leave the ring as it was for the next input.
    memset(g_ring + base, 0, data_len);
    for (int i = 0; i < written; ++i) memset(index_at(positions[i]), 0, sizeof(QUnit));
    memset(header(), 0, sizeof(DataQueueHeader));
    return 0;
}
