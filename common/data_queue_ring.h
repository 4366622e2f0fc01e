// Layout of the encoded-frame rings: the encoder's output ring mapped from
// /dev/vpu_enc and the streaming ring in StreamQueueShm. Both the encoder
// driver (writer) and the recorder (readers) use these records, so they are
// fixed-width, little-endian and checked here.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int DQ_INDEX_COUNT = 10000;  // QUnit entries, positions 0..9999

// Encoder ring (mmap of /dev/vpu_enc at offset 0).
constexpr uint32_t DQ_ENC_MAP_SIZE = 0x2D00000;
constexpr uint32_t DQ_ENC_DATA_SIZE = 0x2C00000;
constexpr uint32_t DQ_ENC_HEADER_OFFSET = 0x2C00000;
constexpr uint32_t DQ_ENC_INDEX_OFFSET = 0x2C00018;

// Streaming ring (System V segment 1234).
constexpr uint32_t DQ_RTSP_MAP_SIZE = 21171544;
constexpr uint32_t DQ_RTSP_DATA_START = 0x500000;
constexpr uint32_t DQ_RTSP_END_OFFSET = 0x1300000;
constexpr uint32_t DQ_RTSP_SLACK_END = 0x1400000;  // tail of the last frame before a wrap
constexpr uint32_t DQ_RTSP_HEADER_OFFSET = 0x1400000;
constexpr uint32_t DQ_RTSP_INDEX_OFFSET = 0x1400018;

#pragma pack(push, 1)
struct DataQueueHeader {
    int32_t wr;          // write offset of the next entry in the data area
    int32_t push;        // index position of the next QUnit to be written
    int32_t reserved;
    int32_t vaild_end;   // index position of the oldest valid entry
    int32_t end_offset;  // an entry is started only below this offset
    int32_t loop;        // 1 or 2, toggles when push wraps to 0
};

struct QUnit {
    int32_t vop;
    int32_t gop;
    int32_t loop;         // header loop when written; 0 = never written
    int32_t data_offset;  // offset of the entry's FSH in the data area
    int32_t data_size;    // FSH plus payload
};
#pragma pack(pop)

static_assert(sizeof(DataQueueHeader) == 24, "DataQueueHeader is 24 bytes");
static_assert(offsetof(DataQueueHeader, vaild_end) == 12 && offsetof(DataQueueHeader, loop) == 20,
              "DataQueueHeader fields");
static_assert(sizeof(QUnit) == 20, "QUnit is 20 bytes");
static_assert(offsetof(QUnit, data_offset) == 12 && offsetof(QUnit, data_size) == 16, "QUnit fields");
static_assert(DQ_ENC_INDEX_OFFSET + DQ_INDEX_COUNT * sizeof(QUnit) <= DQ_ENC_MAP_SIZE, "encoder index fits");
static_assert(DQ_RTSP_INDEX_OFFSET + DQ_INDEX_COUNT * sizeof(QUnit) == DQ_RTSP_MAP_SIZE, "stream index fits");

// The publishing words (DataQueueHeader push and loop, QUnit loop) sit at
// 4-byte boundaries of the ring although the records are packed: they are
// read and written as aligned atomics. Through a packed member clang would
// call libatomic instead, whose accesses ThreadSanitizer cannot pair.
inline int32_t dq_load_acquire(const void* word)
{
    return __atomic_load_n(static_cast<const int32_t*>(__builtin_assume_aligned(word, 4)), __ATOMIC_ACQUIRE);
}
inline void dq_store_release(void* word, int32_t value)
{
    __atomic_store_n(static_cast<int32_t*>(__builtin_assume_aligned(word, 4)), value, __ATOMIC_RELEASE);
}
