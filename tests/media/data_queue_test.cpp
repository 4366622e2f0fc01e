// The encoded-frame queue's readers on ring images built by hand: a fake
// encoder device hands the recorder a ring that the test fills the way the
// board's driver does, entry by entry.
#include "encoder/data_queue.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "hal/plume/hal_encoder.h"
#include "board.h"
#include "dev.h"
#include "shm_keys.h"
#include "system_config.h"
#include "vpu_codec.h"
#include "driving_mode.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <vector>
#include <thread>
#include <chrono>
#include <algorithm>
#include <unistd.h>

namespace {

constexpr int FPS0 = 25, FPS1 = 15, UNITS = FPS0 + FPS1;  // entries a second, no audio state

uint8_t* g_ring = nullptr;
std::atomic<int> g_audio_pushes{0};
std::atomic<int> g_audio_busy{0};  // answer "busy" this many times first
std::atomic<int> g_wait_ms{0};     // the wait request blocks this long (no new frame)

class FakeEncoder : public BoardDevice {
public:
    long ioctl(unsigned long req, void*) override
    {
        if (req == VPU_ENC_PUSH_AUDIO) {
            if (g_audio_busy > 0) {
                g_audio_busy--;
                return -1;
            }
            g_audio_pushes++;
        }
        if (req == VPU_ENC_WAIT_STREAM && g_wait_ms > 0) usleep(g_wait_ms * 1000);
        return 0;  // the wait request returns at once: the ring is complete
    }
    void* mmap(size_t len, int, int, off_t) override { return len <= DQ_ENC_MAP_SIZE ? g_ring : nullptr; }
};

// Writes the ring the way the encoder driver does.
struct RingWriter {
    DataQueueHeader* hdr() { return reinterpret_cast<DataQueueHeader*>(g_ring + DQ_ENC_HEADER_OFFSET); }
    QUnit* index() { return reinterpret_cast<QUnit*>(g_ring + DQ_ENC_INDEX_OFFSET); }
    int valid = 0;

    void reset(int32_t end_offset = (int32_t)(DQ_ENC_DATA_SIZE - 0x100000))
    {
        memset(g_ring + DQ_ENC_HEADER_OFFSET, 0, sizeof(DataQueueHeader) + DQ_INDEX_COUNT * sizeof(QUnit));
        *hdr() = DataQueueHeader{0, 0, 0, 0, end_offset, 1};
        valid = 0;
    }

    // One entry; id goes into the FSH's sec field so tests can tell entries apart.
    int put(int id, int ch, bool key, int fps, int vl = 16, int al = 0, bool marker = false)
    {
        DataQueueHeader* h = hdr();
        int size = 72 + vl + al;
        uint8_t* e = g_ring + h->wr;
        memset(e, 0, 72);
        const uint8_t start[8] = {0xFF, 0x01, 0x00, 0x00, 0x0A, 0x26, 0x03, 0x00};
        memcpy(e, start, 8);
        uint32_t w8 = (uint32_t)ch | ((uint32_t)size << 12);
        memcpy(e + 8, &w8, 4);
        memcpy(e + 12, &id, 4);
        e[18] = al && !vl ? 0 : (1 << 5);
        uint32_t w20 = (uint32_t)vl | ((uint32_t)al << 19);
        memcpy(e + 20, &w20, 4);
        e[28] = (uint8_t)((key ? 1 : 0) | (fps << 2));
        e[29] = marker ? 1 : 0;
        memset(e + 72, 0x5A, vl + al);
        while (valid > 0) {
            const QUnit& o = index()[h->vaild_end];
            bool overlap = o.data_offset < h->wr + size && o.data_offset + o.data_size > h->wr;
            if (!overlap && valid < DQ_INDEX_COUNT - 1) break;
            h->vaild_end = (h->vaild_end + 1) % DQ_INDEX_COUNT;
            valid--;
        }
        int pos = h->push;
        index()[pos] = QUnit{key ? 1 : 0, fps, h->loop, h->wr, size};
        valid++;
        h->wr += size;
        if (h->wr >= h->end_offset) {
            while (valid > 0 && index()[h->vaild_end].data_offset >= h->wr - size && h->vaild_end != pos) {
                h->vaild_end = (h->vaild_end + 1) % DQ_INDEX_COUNT;
                valid--;
            }
            h->wr = 0;
        }
        if (++h->push == DQ_INDEX_COUNT) {
            h->push = 0;
            h->loop = h->loop == 1 ? 2 : 1;
        }
        return pos;
    }
    // n key-frame entries of camera 0 with ids first..first+n-1.
    void fill(int first, int n)
    {
        for (int i = 0; i < n; i++) put(first + i, 0, true, FPS0);
    }
};

int id_of(const FSH* f) { return f->sec; }

void install_fake_encoder()
{
    if (!g_ring) {
        void* p = mmap(nullptr, DQ_ENC_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        g_ring = static_cast<uint8_t*>(p);
    }
    board_dev_register("/dev/vpu_enc", [](int) { return std::make_unique<FakeEncoder>(); });
    board_dev_register("/dev/vpu_mgr", [](int) { return std::make_unique<FakeEncoder>(); });
}

// The queue drops frames encoded at another mode's rate: cases that pop
// run with the record manager in driving mode (DrivingMode).

class DataQueueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        install_fake_encoder();
        SystemConfig* cfg = GetSystemConfig();
        MAX_CAMERA_CHANNEL = 2;
        cfg->camera[0].Record.nFPS = FPS0;
        cfg->camera[1].Record.nFPS = FPS1;
        cfg->camera[0].ParkRecord.nFPS = 5;
        cfg->camera[1].ParkRecord.nFPS = 5;
    }
    void SetUp() override
    {
        ring.reset();
        fd = board_open("/dev/vpu_enc", O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(data_queue_init(0, fd, 5), 1);
    }
    void TearDown() override
    {
        data_queue_deinit();
        board_close(fd);
    }
    RingWriter ring;
    int fd = -1;
};

TEST_F(DataQueueTest, FirstPopRepositionsOneSecondBehindPush)
{
    ring.fill(0, 100);
    int id = data_queue_open_client(0x3);
    ASSERT_EQ(id, 0);
    FSH* f = nullptr;
    ASSERT_GT(data_queue_pop(id, &f), 0);
    EXPECT_EQ(id_of(f), 100 - UNITS);  // one second of entries: 40 back from push
    ASSERT_GT(data_queue_pop(id, &f), 0);
    EXPECT_EQ(id_of(f), 100 - UNITS + 1);
    EXPECT_EQ(data_queue_get_pop_id(id), 100 - UNITS + 1);
    // Caught up: nothing new after the retries.
    for (int i = 0; i < UNITS - 2; i++) ASSERT_GT(data_queue_pop(id, &f), 0);
    EXPECT_EQ(id_of(f), 99);
    EXPECT_EQ(data_queue_pop(id, &f), 0);
    ring.fill(100, 1);
    ASSERT_GT(data_queue_pop(id, &f), 0);
    EXPECT_EQ(id_of(f), 100);
}

TEST_F(DataQueueTest, RepositionIsClampedToTheValidWindow)
{
    ring.fill(0, 10);
    int id = data_queue_open_client(0x1);
    FSH* f = nullptr;
    ASSERT_GT(data_queue_pop(id, &f), 0);
    EXPECT_EQ(id_of(f), 0);  // window 10 < 40: start at the oldest entry
}

TEST_F(DataQueueTest, EventReaderGoesBackByThePreEventTime)
{
    struct Case {
        int elapse_ms;
        int back;  // entries behind push
    } cases[] = {
        {0, 0},
        {1000, 0},
        {3000, UNITS * 2},                 // 3 s after a mode change: 2 s
        {10000, UNITS * 6 + FPS0 / 2},     // long after: pre_sec + 1 s and half a second of camera 0
    };
    int normal = data_queue_open_client(0x3);
    int event = data_queue_open_client(0x3);
    ASSERT_EQ(normal, 0);
    ASSERT_EQ(event, 1);
    for (const Case& c : cases) {
        ring.reset();
        ring.fill(0, 400);
        data_queue_set_elapse_ms(c.elapse_ms);
        ASSERT_EQ(data_queue_pop_reset(event), 1);
        FSH* f = nullptr;
        if (c.back == 0) {
            // Nothing to replay: the first entry taken is the next one written.
            EXPECT_EQ(data_queue_pop(event, &f), 0) << c.elapse_ms;
            ring.fill(400, 1);
            ASSERT_GT(data_queue_pop(event, &f), 0) << c.elapse_ms;
            EXPECT_EQ(id_of(f), 400) << c.elapse_ms;
            continue;
        }
        ASSERT_GT(data_queue_pop(event, &f), 0) << c.elapse_ms;
        EXPECT_EQ(id_of(f), 400 - c.back) << c.elapse_ms;
    }
    EXPECT_EQ(data_queue_pop_reset(7), 0);
}

TEST_F(DataQueueTest, ResetWrapsBelowIndexZero)
{
    ring.fill(0, DQ_INDEX_COUNT + 10);  // push wraps to 10, loop 2
    ASSERT_EQ(ring.hdr()->push, 10);
    ASSERT_EQ(ring.hdr()->loop, 2);
    int id = data_queue_open_client(0x1);
    FSH* f = nullptr;
    ASSERT_GT(data_queue_pop(id, &f), 0);
    EXPECT_EQ(data_queue_get_pop_id(id), 10 - UNITS + DQ_INDEX_COUNT);
    EXPECT_EQ(id_of(f), DQ_INDEX_COUNT + 10 - UNITS);
    // Reads on across the index wrap.
    for (int i = 1; i < UNITS; i++) {
        ASSERT_GT(data_queue_pop(id, &f), 0);
        EXPECT_EQ(id_of(f), DQ_INDEX_COUNT + 10 - UNITS + i);
    }
}

TEST_F(DataQueueTest, OverrunReaderIsResetAndRestartsAtKeyFrames)
{
    ring.reset(64 * 1024);  // small data area: it wraps every ~740 entries
    for (int i = 0; i < 100; i++) ring.put(i, 0, i % FPS0 == 0, FPS0);
    int id = data_queue_open_client(0x1);
    FSH* f = nullptr;
    ASSERT_GT(data_queue_pop(id, &f), 0);
    int first = id_of(f);
    EXPECT_EQ(first % FPS0, 0);  // key frame after the reposition
    // The writer laps the reader: its next entry is long overwritten.
    for (int i = 100; i < 2000; i++) ring.put(i, 0, i % FPS0 == 0, FPS0);
    ASSERT_GT(data_queue_pop(id, &f), 0);
    int id2 = id_of(f);
    EXPECT_GT(id2, 2000 - UNITS - 1);  // repositioned near push, never the stale entry
    EXPECT_EQ(id2 % FPS0, 0);
    EXPECT_EQ(fsh_vop(f), 1u);
}

TEST_F(DataQueueTest, ReadsOnAcrossTheDataWrap)
{
    ring.reset(8 * 1024);  // 88-byte entries: wraps about every 93 entries
    ring.fill(0, 50);
    int id = data_queue_open_client(0x1);
    FSH* f = nullptr;
    ASSERT_GT(data_queue_pop(id, &f), 0);
    int expect = id_of(f) + 1;
    for (int round = 0; round < 10; round++) {
        ring.fill(50 + round * 30, 30);
        for (int i = 0; i < 30; i++) {
            ASSERT_GT(data_queue_pop(id, &f), 0);
            ASSERT_EQ(id_of(f), expect++);
            ASSERT_EQ(f->start_code, FSH_START_CODE);
        }
    }
    EXPECT_GT(ring.hdr()->wr, 0);
}

TEST_F(DataQueueTest, KeyFrameWaitSkipsVideoAndMarksAudio)
{
    ring.fill(0, 50);
    int id = data_queue_open_client(0x3);
    FSH* f = nullptr;
    ASSERT_GT(data_queue_pop(id, &f), 0);  // first reposition
    while (data_queue_pop(id, &f) > 0) {
    }
    data_queue_pop_reset(id);
    // One second of entries before the next key frame: the reset reads from here.
    for (int i = 0; i < UNITS; i++) ring.put(1000 + i, 0, false, FPS0);
    ring.put(2000, 0, false, FPS0, 16, 2048);  // video with audio, not a key frame
    ring.put(3000, 0, true, FPS0);
    ring.put(3001, 1, false, FPS1);  // camera 1 still waits for its key frame
    ring.put(3002, 1, true, FPS1);
    ASSERT_GT(data_queue_pop(id, &f), 0);
    EXPECT_EQ(id_of(f), 2000);
    EXPECT_TRUE(f->state & FSH_AUDIO_ONLY);
    ASSERT_GT(data_queue_pop(id, &f), 0);
    EXPECT_EQ(id_of(f), 3000);
    EXPECT_FALSE(f->state & FSH_AUDIO_ONLY);
    ASSERT_GT(data_queue_pop(id, &f), 0);
    EXPECT_EQ(id_of(f), 3002);
}

TEST_F(DataQueueTest, ChannelMaskSkipsOtherCamerasButKeepsTheirAudio)
{
    ring.fill(0, 50);
    int id = data_queue_open_client(0x1);
    FSH* f = nullptr;
    ASSERT_GT(data_queue_pop(id, &f), 0);
    while (data_queue_pop(id, &f) > 0) {
    }
    ring.put(1, 1, true, FPS1);
    ring.put(2, 1, true, FPS1, 16, 2048);
    ring.put(3, 0, true, FPS0, 0, 0, true);  // marker: kept for session 0
    ASSERT_GT(data_queue_pop(id, &f), 0);
    EXPECT_EQ(id_of(f), 2);
    ASSERT_GT(data_queue_pop(id, &f), 0);
    EXPECT_EQ(id_of(f), 3);
}

TEST_F(DataQueueTest, FrameRateCheckDropsTheOldModesFrames)
{
    struct Case {
        uint32_t mode;
        int ch, fps, al;
        int mismatch_before;
        int want;
    } cases[] = {
        {SYSTEM_MODE_NORMAL, 0, FPS0, 0, 1, 0},   // rate matches: clears the flag
        {SYSTEM_MODE_NORMAL, 0, 5, 0, 0, -1},     // parking rate still in the ring
        {SYSTEM_MODE_NORMAL, 1, FPS1, 0, 1, 0},
        {SYSTEM_MODE_PARKING, 0, FPS0, 0, 0, -1}, // after a change to parking
        {SYSTEM_MODE_PARKING, 0, 5, 0, 1, 0},
        {SYSTEM_MODE_NORMAL, 0, 0, 2048, 1, -1},  // audio between stale frames
        {SYSTEM_MODE_NORMAL, 0, 0, 2048, 0, 0},
        {0, 0, 3, 0, 1, 0},                       // neither mode bit
    };
    for (const Case& c : cases) {
        // Put the module's flag where the case wants it.
        FSH probe;
        fsh_clear(&probe);
        fsh_set_ch_res_len(&probe, 0, 0, 72);
        fsh_set_vop_fps(&probe, 1, c.mismatch_before ? 1 : FPS0);
        data_queue_check_fps(&probe, SYSTEM_MODE_NORMAL, 0);
        FSH f;
        fsh_clear(&f);
        fsh_set_ch_res_len(&f, (uint32_t)c.ch, 0, (uint32_t)(72 + c.al));
        fsh_set_vl_al(&f, c.al ? 0 : 16, (uint32_t)c.al);
        fsh_set_vop_fps(&f, 0, (uint32_t)c.fps);
        EXPECT_EQ(data_queue_check_fps(&f, c.mode, 0), c.want) << "mode " << c.mode << " fps " << c.fps;
    }
}

TEST_F(DataQueueTest, PopDropsFramesAtTheWrongRateWithoutUsingUpTries)
{
    DrivingMode driving;
    ring.fill(0, 50);
    int id = data_queue_open_client(0x1);
    FSH* f = nullptr;
    ASSERT_GT(data_queue_pop(id, &f), 0);
    while (data_queue_pop(id, &f) > 0) {
    }
    for (int i = 0; i < 150; i++) ring.put(500 + i, 0, true, 5);  // more than 101 stale frames
    ring.put(900, 0, true, FPS0);
    ASSERT_GT(data_queue_pop(id, &f), 0);
    EXPECT_EQ(id_of(f), 900);
}

TEST_F(DataQueueTest, DamagedEntriesAreSkippedNotTrusted)
{
    ring.fill(0, 50);
    int id = data_queue_open_client(0x1);
    FSH* f = nullptr;
    ASSERT_GT(data_queue_pop(id, &f), 0);
    while (data_queue_pop(id, &f) > 0) {
    }
    struct Damage {
        const char* what;
        void (*apply)(QUnit& u, uint8_t* entry);
    } damages[] = {
        {"size 0", [](QUnit& u, uint8_t*) { u.data_size = 0; }},
        {"size below a header", [](QUnit& u, uint8_t*) { u.data_size = 10; }},
        {"offset outside the data area", [](QUnit& u, uint8_t*) { u.data_offset = (int32_t)DQ_ENC_DATA_SIZE + 64; }},
        {"negative offset", [](QUnit& u, uint8_t*) { u.data_offset = -72; }},
        {"entry runs past the data area", [](QUnit& u, uint8_t*) { u.data_size = 0x7FFFFFF0; }},
        {"wrong start code", [](QUnit&, uint8_t* e) { e[0] = 0; }},
        {"payload longer than the entry", [](QUnit&, uint8_t* e) { e[22] = 0x07; }},
    };
    int next = 100;
    for (const Damage& d : damages) {
        int pos = ring.put(next, 0, true, FPS0);
        QUnit& u = ring.index()[pos];
        d.apply(u, g_ring + (u.data_offset >= 0 && u.data_offset < (int32_t)DQ_ENC_DATA_SIZE ? u.data_offset : 0));
        ring.put(next + 1, 0, true, FPS0);
        ASSERT_GT(data_queue_pop(id, &f), 0) << d.what;
        EXPECT_EQ(id_of(f), next + 1) << d.what;
        next += 2;
    }
    // A header with push beyond the index gives nothing, and no crash.
    ring.hdr()->push = 12000;
    EXPECT_EQ(data_queue_pop(id, &f), 0);
    // Positions run 0..9999: the one past the last names no entry.
    EXPECT_EQ(data_queue_get_unit(DQ_INDEX_COUNT), nullptr);
    EXPECT_EQ(data_queue_get_unit(10001), nullptr);
    EXPECT_EQ(data_queue_get_unit(-1), nullptr);
    EXPECT_NE(data_queue_get_unit(DQ_INDEX_COUNT - 1), nullptr);
    EXPECT_NE(data_queue_get_unit(0), nullptr);
}

TEST_F(DataQueueTest, TenReadersAtMost)
{
    std::vector<int> ids;
    for (int i = 0; i < DQ_MAX_CLIENTS; i++) ids.push_back(data_queue_open_client(0x1));
    for (int i = 0; i < DQ_MAX_CLIENTS; i++) EXPECT_EQ(ids[i], i);
    EXPECT_EQ(data_queue_open_client(0x1), -1);
    data_queue_close_client(4);
    EXPECT_EQ(data_queue_open_client(0x1), 4);
    EXPECT_EQ(data_queue_pop(12, nullptr), 0);
}

// A reader closed while its pop waits for a frame that never comes (the
// encoder stopped): the pop returns soon, the slot is free at once, and the
// reader's memory stays valid until the pop has left it.
TEST_F(DataQueueTest, ClosingAReaderEndsItsWaitingPop)
{
    ring.fill(1, 2 * UNITS);
    g_wait_ms = 100;
    std::vector<int> ids;
    for (int i = 0; i < 3; i++) ids.push_back(data_queue_open_client(0x1));
    std::vector<std::thread> pops;
    std::vector<std::chrono::steady_clock::time_point> ended(ids.size());
    for (size_t i = 0; i < ids.size(); i++) {
        pops.emplace_back([&, i] {
            FSH* f = nullptr;
            // The reset lands at push: nothing new arrives.
            while (data_queue_pop(ids[i], &f) > 0) {
            }
            ended[i] = std::chrono::steady_clock::now();
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto closed = std::chrono::steady_clock::now();
    for (int id : ids) data_queue_close_client(id);
    // Every slot is free again while the pops may still be finishing.
    std::vector<int> again;
    for (int i = 0; i < DQ_MAX_CLIENTS; i++) again.push_back(data_queue_open_client(0x1));
    EXPECT_EQ(std::count(again.begin(), again.end(), -1), 0);
    for (auto& t : pops) t.join();
    g_wait_ms = 0;
    for (auto& e : ended) EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(e - closed).count(), 1000);
    for (int id : again) data_queue_close_client(id);
}

TEST_F(DataQueueTest, TwoAudioPeriodsMakeOnePushAndBusyIsRetried)
{
    uint8_t period[2048] = {};
    ASSERT_EQ(hal_encoder_open(), 1);  // open since start-up
    g_audio_pushes = 0;
    EXPECT_EQ(data_queue_audio_push(period, 2048), 1);
    EXPECT_EQ(g_audio_pushes.load(), 0);
    g_audio_busy = 5;
    EXPECT_EQ(data_queue_audio_push(period, 2048), 1);
    EXPECT_EQ(g_audio_pushes.load(), 1);
    g_audio_busy = 1000;  // never free: 100 tries, then -1
    data_queue_audio_push(period, 2048);
    EXPECT_EQ(data_queue_audio_push(period, 2048), -1);
    g_audio_busy = 0;
    EXPECT_EQ(data_queue_audio_push(period, 99999), -1);
}

class StreamRingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_fake_encoder();
        fd = board_open("/dev/vpu_enc", O_RDWR);
        ASSERT_EQ(data_queue_init(1, fd, 5), 1);
        base = data_queue_rtsp_base();
        ASSERT_NE(base, nullptr);
    }
    void TearDown() override
    {
        data_queue_deinit();
        board_close(fd);
        int shm = shmget(board_ipc_key(STREAM_QUEUE_SHM_KEY), 0, 0);
        if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
    }
    DataQueueHeader* hdr() { return reinterpret_cast<DataQueueHeader*>(base + DQ_RTSP_HEADER_OFFSET); }
    QUnit* index() { return reinterpret_cast<QUnit*>(base + DQ_RTSP_INDEX_OFFSET); }
    TempBoardRoot root{"media_rtsp_"};
    int fd = -1;
    uint8_t* base = nullptr;
};

TEST_F(StreamRingTest, FrameReachingTheEndIsWrittenWholeThenTheRingWraps)
{
    EXPECT_EQ(hdr()->wr, (int32_t)DQ_RTSP_DATA_START);
    EXPECT_EQ(hdr()->end_offset, (int32_t)DQ_RTSP_END_OFFSET);
    EXPECT_EQ(hdr()->loop, 1);
    std::vector<uint8_t> frame(300000, 0xAB);
    struct timeval tv {1700000000, 250000};
    int n = 0;
    while (hdr()->wr != (int32_t)DQ_RTSP_DATA_START || n == 0) {
        ASSERT_EQ(data_queue_push_rtsp(frame.data(), (int)frame.size(), 0, 1, n % 25 == 0, 0, 25, &tv), 1);
        n++;
        ASSERT_LT(n, 100);
    }
    const QUnit& last = index()[n - 1];
    EXPECT_LT(last.data_offset, (int32_t)DQ_RTSP_END_OFFSET);
    EXPECT_GE(last.data_offset + last.data_size, (int32_t)DQ_RTSP_END_OFFSET);
    EXPECT_LE(last.data_offset + last.data_size, (int32_t)DQ_RTSP_SLACK_END);
    const FSH* f = reinterpret_cast<const FSH*>(base + last.data_offset);
    EXPECT_EQ(f->start_code, FSH_START_CODE);
    EXPECT_EQ(fsh_vl(f), 300000u);
    EXPECT_EQ(f->sec, 1700000000);
    EXPECT_EQ(f->msec, 250);
    EXPECT_EQ(base[last.data_offset + last.data_size - 1], 0xAB);
    ASSERT_EQ(data_queue_push_rtsp(frame.data(), 100, 0, 1, 0, 0, 25, &tv), 1);
    EXPECT_EQ(index()[n].data_offset, (int32_t)DQ_RTSP_DATA_START);
    // Too large for the slack behind the end: refused, nothing written.
    std::vector<uint8_t> huge(0x100000, 1);
    int push = hdr()->push;
    EXPECT_EQ(data_queue_push_rtsp(huge.data(), (int)huge.size(), 0, 1, 0, 0, 25, &tv), 0);
    EXPECT_EQ(hdr()->push, push);
    EXPECT_EQ(data_queue_push_rtsp(nullptr, 10, 0, 1, 0, 0, 25, &tv), 0);
    EXPECT_EQ(data_queue_push_hls(frame.data(), 10, 0, 1, 0, 0, 25, &tv), 0);
}

// Many small entries fill the index before the data area, and later runs of
// larger ones fill the data area first: across all, the entries from
// vaild_end up to push must stay exactly the latest pushes, each one whole,
// with one unit kept free for the next push, and an entry retires only when
// the new one overwrites it, the index needs its unit or the data wraps.
TEST_F(StreamRingTest, ValidWindowHoldsOnlyWholeLatestEntriesAcrossWraps)
{
    struct Phase {
        int len;        // payload bytes of each entry
        int data_wraps; // passes of the data area to write
    };
    const Phase phases[] = {{100, 2}, {3000, 2}, {40, 1}, {200000, 1}};
    std::vector<int64_t> seq_at(DQ_INDEX_COUNT, -1);
    std::vector<int> len_at(DQ_INDEX_COUNT, 0);
    std::vector<uint8_t> frame;
    struct timeval tv {1700000000, 0};
    int64_t pushed = 0;
    auto byte_of = [](int64_t seq, int i) { return (uint8_t)(seq * 7 + i); };
    // The entry at pos is the push seq, unchanged.
    auto whole = [&](int pos, int64_t seq) {
        const QUnit& u = index()[pos];
        int len = len_at[pos];
        if (seq_at[pos] != seq || u.data_size != len + FSH_SIZE) return false;
        const uint8_t* e = base + u.data_offset;
        const FSH* f = reinterpret_cast<const FSH*>(e);
        if (f->start_code != FSH_START_CODE || fsh_vl(f) != (uint32_t)len) return false;
        int64_t got;
        memcpy(&got, e + FSH_SIZE, sizeof got);
        if (got != seq) return false;
        for (int i = len - 8; i < len; i++)
            if (e[FSH_SIZE + i] != byte_of(seq, i)) return false;
        return true;
    };
    for (const Phase& ph : phases) {
        frame.resize(ph.len);
        int wraps = 0;
        while (wraps < ph.data_wraps) {
            for (int i = 0; i < ph.len; i++) frame[i] = byte_of(pushed, i);
            memcpy(frame.data(), &pushed, sizeof pushed);
            int pos = hdr()->push;
            int32_t wr = hdr()->wr;
            auto window_now = [&] {
                int push = hdr()->push, ve = hdr()->vaild_end;
                return index()[ve].loop == hdr()->loop ? push - ve : push + DQ_INDEX_COUNT - ve;
            };
            int before = pushed == 0 ? 0 : window_now();
            int overwritten = 0;  // oldest entries the new one lies on
            for (int k = 0; k < before; k++) {
                const QUnit& o = index()[(hdr()->vaild_end + k) % DQ_INDEX_COUNT];
                if (o.data_offset >= wr + ph.len + FSH_SIZE || o.data_offset + o.data_size <= wr) break;
                overwritten++;
            }
            ASSERT_EQ(data_queue_push_rtsp(frame.data(), ph.len, 0, 1, pushed % 25 == 0, 0, 25, &tv), 1);
            bool wrapped = hdr()->wr < wr;
            if (wrapped) wraps++;
            seq_at[pos] = pushed;
            len_at[pos] = ph.len;
            pushed++;

            int push = hdr()->push, ve = hdr()->vaild_end;
            ASSERT_GE(ve, 0);
            ASSERT_LT(ve, DQ_INDEX_COUNT);
            int window = window_now();
            ASSERT_GE(window, 1) << "push " << pushed;
            ASSERT_LT(window, DQ_INDEX_COUNT) << "no unit free, push " << pushed;
            int least = std::min(before, DQ_INDEX_COUNT - 2) + 1 - overwritten - (wrapped ? 1 : 0);
            ASSERT_GE(window, least) << "entries retired early, push " << pushed << " window before " << before;
            ASSERT_TRUE(whole(ve, pushed - window)) << "oldest valid entry, push " << pushed << " window " << window;
            if (pushed % 4999 == 0) {
                for (int k = 0; k < window; k++) {
                    int p = (ve + k) % DQ_INDEX_COUNT;
                    ASSERT_TRUE(whole(p, pushed - window + k)) << "entry " << p << ", push " << pushed;
                }
            }
        }
    }
}

TEST(DataQueueFsh, VideoBuilderCountsPerChannelAndRestartsAtKeyFrames)
{
    struct timeval tv {1234, 567890};
    FSH f;
    data_queue_build_fsh(&f, 1, 1000, 1, 15, 1, 1, &tv);
    uint8_t seq = f.seqnum;
    EXPECT_EQ(f.start_code, FSH_START_CODE);
    EXPECT_EQ(f.constant[0], 0x0A);
    EXPECT_EQ(fsh_ch(&f), 1u);
    EXPECT_EQ(fsh_res(&f), 1u);
    EXPECT_EQ(fsh_len(&f), 1072u);
    EXPECT_EQ(fsh_vl(&f), 1000u);
    EXPECT_EQ(fsh_al(&f), 0u);
    EXPECT_EQ(fsh_fps(&f), 15u);
    EXPECT_EQ(fsh_vop(&f), 1u);
    EXPECT_EQ(fsh_fc(&f), 0u);
    EXPECT_EQ(fsh_codectype(&f), 1u);
    EXPECT_EQ(f.msec, 567);
    EXPECT_TRUE(f.state & 0x02);
    data_queue_build_fsh(&f, 1, 10, 1, 15, 1, 0, &tv);
    EXPECT_EQ(fsh_fc(&f), 1u);
    EXPECT_EQ(f.seqnum, (uint8_t)(seq + 1));
    data_queue_build_fsh(&f, 1, 10, 1, 15, 1, 1, &tv);
    EXPECT_EQ(fsh_fc(&f), 0u);
    data_queue_build_audio_fsh(&f, 4096);
    EXPECT_EQ(fsh_al(&f), 4096u);
    EXPECT_EQ(fsh_vl(&f), 0u);
    EXPECT_EQ(fsh_len(&f), 4168u);
}

}  // namespace
