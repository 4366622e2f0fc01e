// The writer of an encoded-frame ring (layout in data_queue_ring.h), shared
// by the encoder driver's ring and the recorder's own pushes. Readers take
// entries without a lock, so the order is fixed: retire what the entry will
// overwrite, write its bytes, publish its index unit (loop last), then move
// push. Which entries retire is the ring owner's rule, handed in as Rule:
//
//   bool retire(const DqRingView&, int32_t push, int32_t offset, int32_t size)
//       make room for size bytes at offset; false refuses the entry
//   void published(const DqRingView&, int32_t push)
//       the unit at push is visible
//   void wrapped(const DqRingView&, int32_t push, int32_t offset, int32_t size)
//       the entry at offset ended the pass; wr is about to return to the start
//   static constexpr bool kUnitKind
//       the writer fills the unit's vop and gop
//
// One writer at a time: the caller holds the ring's lock.
#pragma once

#include "data_queue_ring.h"
#include "fsh.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

struct DqRingView {
    uint8_t* base;
    uint32_t data_start;  // first byte of the data area
    uint32_t data_end;    // every entry ends at or below this
    DataQueueHeader* hdr;
    QUnit* index;
};

// Publishes the entry at wr after its room was made.
template <class Rule>
void dq_ring_publish(const DqRingView& r, Rule& rule, int32_t push, int32_t size, int32_t vop, int32_t gop)
{
    DataQueueHeader* h = r.hdr;
    int32_t loop = h->loop;
    int32_t wr = h->wr;
    QUnit& u = r.index[push];
    if (Rule::kUnitKind) {
        u.vop = vop;
        u.gop = gop;
    }
    u.data_offset = wr;
    u.data_size = size;
    dq_store_release(&u.loop, loop);
    rule.published(r, push);
    if ((int64_t)wr + size < h->end_offset) {
        h->wr = wr + size;
    } else {
        rule.wrapped(r, push, wr, size);
        h->wr = (int32_t)r.data_start;
    }
    if (++push >= DQ_INDEX_COUNT) {
        push = 0;
        dq_store_release(&h->loop, loop == 1 ? 2 : 1);
    }
    dq_store_release(&h->push, push);
}

// Index advance for an entry whose size bytes already lie at the header's
// wr (offset is where the caller wrote them, for the rule).
template <class Rule>
bool dq_ring_advance(const DqRingView& r, Rule& rule, int32_t offset, int32_t size, int32_t vop = 0,
                     int32_t gop = 0)
{
    int32_t push = r.hdr->push;
    if (!rule.retire(r, push, offset, size) || push < 0 || push >= DQ_INDEX_COUNT) return false;
    dq_ring_publish(r, rule, push, size, vop, gop);
    return true;
}

// One entry: the FSH, then the payload parts a and b, at wr. Refused when it
// would not end inside the data area.
template <class Rule>
bool dq_ring_put(const DqRingView& r, Rule& rule, const FSH& fsh, const void* a, size_t alen, const void* b,
                 size_t blen, int32_t gop = 0)
{
    int64_t size = (int64_t)FSH_SIZE + (int64_t)alen + (int64_t)blen;
    int32_t wr = r.hdr->wr;
    if (!r.base || wr < (int32_t)r.data_start || wr + size > (int64_t)r.data_end) return false;
    int32_t push = r.hdr->push;
    if (!rule.retire(r, push, wr, (int32_t)size) || push < 0 || push >= DQ_INDEX_COUNT) return false;
    memcpy(r.base + wr, &fsh, FSH_SIZE);
    if (alen) memcpy(r.base + wr + FSH_SIZE, a, alen);
    if (blen) memcpy(r.base + wr + FSH_SIZE + alen, b, blen);
    dq_ring_publish(r, rule, push, (int32_t)size, (int32_t)fsh_vop(&fsh), gop);
    return true;
}

// The encoder driver's rule: the oldest entries go as soon as the next entry
// would overlap them or the index would fill (one unit always stays free);
// at the end of a pass, entries behind the last one go too, being older
// than everything the next pass writes first.
struct DqRetireOverwritten {
    static constexpr bool kUnitKind = true;
    int valid = 0;  // entries from vaild_end up to push

    bool retire(const DqRingView& r, int32_t, int32_t wr, int32_t size)
    {
        DataQueueHeader* h = r.hdr;
        while (valid > 0) {
            const QUnit& o = r.index[h->vaild_end];
            bool overlap = o.data_offset < wr + (int64_t)size && o.data_offset + (int64_t)o.data_size > wr;
            if (!overlap && valid < DQ_INDEX_COUNT - 1) break;
            step(h);
        }
        return true;
    }
    void published(const DqRingView&, int32_t) { valid++; }
    void wrapped(const DqRingView& r, int32_t push, int32_t offset, int32_t)
    {
        DataQueueHeader* h = r.hdr;
        while (valid > 0 && r.index[h->vaild_end].data_offset >= offset && h->vaild_end != push) step(h);
    }

private:
    void step(DataQueueHeader* h)
    {
        dq_store_release(&h->vaild_end, (h->vaild_end + 1) % DQ_INDEX_COUNT);
        valid--;
    }
};
