// The encoder's output ring (/dev/vpu_enc, mapped by the recorder): driver
// memory laid out as data_queue_ring.h says, written with the driver's
// retirement rule.
#pragma once

#include "data_queue_ring_writer.h"
#include "fsh.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace simhw {

class EncRing {
public:
    // An entry never exceeds 1 MiB, so one started below end_offset fits.
    static constexpr uint32_t kMaxEntry = 0x100000;
    static constexpr uint32_t kEndOffset = DQ_ENC_DATA_SIZE - kMaxEntry;

    EncRing();
    ~EncRing();
    EncRing(const EncRing&) = delete;
    EncRing& operator=(const EncRing&) = delete;

    uint8_t* base() const { return base_; }
    void reset();
    // One entry: the header, then the parts of its payload.
    bool write(const FSH& fsh, const uint8_t* a, size_t alen, const uint8_t* b, size_t blen, int gop);
    // Blocks until the next entry has been written (at most timeout).
    void wait(std::chrono::milliseconds timeout);

private:
    DqRingView view() const;
    uint8_t* base_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    DqRetireOverwritten rule_;
    uint64_t seq_ = 0;
};

}  // namespace simhw
