/*
 * Keeps one anonymous memory block laid out as the encoder's queue, with payload area, header and
 * index reached through a single view. A write puts its entry and raises a sequence number under
 * the mutex, then wakes the waiters, who sleep until that number changes. If the mapping fails,
 * base_ stays null and writes return false.
 */
#include "enc_ring.h"

#include <cstring>
#include <sys/mman.h>

namespace simhw {

EncRing::EncRing()
{
    void* p = ::mmap(nullptr, DQ_ENC_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    reset();
}

EncRing::~EncRing()
{
    if (base_) ::munmap(base_, DQ_ENC_MAP_SIZE);
}

DqRingView EncRing::view() const
{
    return DqRingView{base_, 0, DQ_ENC_DATA_SIZE, reinterpret_cast<DataQueueHeader*>(base_ + DQ_ENC_HEADER_OFFSET),
                      reinterpret_cast<QUnit*>(base_ + DQ_ENC_INDEX_OFFSET)};
}

void EncRing::reset()
{
    std::lock_guard<std::mutex> l(m_);
    if (!base_) return;
    // Payload bytes stay as they were; clearing the index is enough to forget the entries.
    memset(base_ + DQ_ENC_HEADER_OFFSET, 0, sizeof(DataQueueHeader) + DQ_INDEX_COUNT * sizeof(QUnit));
    DataQueueHeader* h = view().hdr;
    h->wr = 0;
    h->push = 0;
    h->vaild_end = 0;
    h->end_offset = (int32_t)kEndOffset;
    h->loop = 1;
    rule_ = DqRetireOverwritten{};
    seq_ = 0;
}

bool EncRing::write(const FSH& fsh, const uint8_t* a, size_t alen, const uint8_t* b, size_t blen, int gop)
{
    if (!base_ || FSH_SIZE + alen + blen > kMaxEntry) return false;
    {
        std::lock_guard<std::mutex> l(m_);
        if (!dq_ring_put(view(), rule_, fsh, a, alen, b, blen, gop)) return false;
        seq_++;
    }
    // Notified after unlocking, so a woken waiter does not block on m_ at once.
    cv_.notify_all();
    return true;
}

void EncRing::wait(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> l(m_);
    // Taken on entry, so an entry written before the call does not end the wait.
    uint64_t s = seq_;
    cv_.wait_for(l, timeout, [&] { return seq_ != s; });
}

}  // namespace simhw
