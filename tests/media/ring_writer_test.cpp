// The encoded-frame ring's writer with the encoder driver's retirement rule,
// on a small data area: where entries land, which ones retire, and what is
// refused. Positions and offsets worked out by hand.
#include "data_queue_ring_writer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct SmallRing {
    static constexpr uint32_t kData = 1000, kEnd = 800;  // entries start below 800
    explicit SmallRing(uint32_t size = kData, uint32_t end = kEnd) : data(size, 0), hdr{0, 0, 0, 0, (int32_t)end, 1}
    {
    }
    std::vector<uint8_t> data;
    DataQueueHeader hdr;
    std::vector<QUnit> index = std::vector<QUnit>(DQ_INDEX_COUNT, QUnit{});
    DqRetireOverwritten rule;
    DqRingView view() { return DqRingView{data.data(), 0, (uint32_t)data.size(), &hdr, index.data()}; }
    // An entry of FSH plus payload bytes, payload filled with tag.
    bool put(size_t payload, uint8_t tag, bool key = false)
    {
        FSH f;
        fsh_clear(&f);
        fsh_set_vop_fps(&f, key ? 1 : 0, 30);
        std::vector<uint8_t> p(payload, tag);
        return dq_ring_put(view(), rule, f, p.data(), p.size(), nullptr, 0, 30);
    }
};

TEST(RingWriter, EntriesWrapAtTheEndOffsetAndRetireWhatTheyOverwrite)
{
    SmallRing r;
    // Four entries of 72 + 128 = 200 bytes at 0, 200, 400, 600; the last
    // ends at 800 = end_offset, so the area wraps behind it.
    for (int i = 0; i < 4; i++) ASSERT_TRUE(r.put(128, (uint8_t)(i + 1), i == 0));
    EXPECT_EQ(r.hdr.wr, 0);
    EXPECT_EQ(r.hdr.push, 4);
    EXPECT_EQ(r.hdr.vaild_end, 0);
    EXPECT_EQ(r.index[3].data_offset, 600);
    EXPECT_EQ(r.index[3].data_size, 200);
    EXPECT_EQ(r.index[3].loop, 1);
    EXPECT_EQ(r.index[0].vop, 1);
    EXPECT_EQ(r.index[0].gop, 30);
    EXPECT_EQ(r.data[600 + 72], 4);
    // 300 bytes at 0 overlap entries 0 (0-200) and 1 (200-400): both go.
    ASSERT_TRUE(r.put(228, 5));
    EXPECT_EQ(r.hdr.vaild_end, 2);
    EXPECT_EQ(r.hdr.wr, 300);
    // An entry started below end_offset may run past it, up to the area's end.
    ASSERT_TRUE(r.put(428, 6));  // 300..800
    EXPECT_EQ(r.hdr.vaild_end, 4);  // entries 2 (400-600) and 3 (600-800) overwritten
    EXPECT_EQ(r.hdr.wr, 0);
    ASSERT_TRUE(r.put(628, 7));  // 0..700: overwrites 4 and 5
    EXPECT_EQ(r.hdr.vaild_end, 6);
    EXPECT_EQ(r.hdr.wr, 700);
    ASSERT_TRUE(r.put(228, 8));  // 700..1000: the area's last byte, then the wrap
    EXPECT_EQ(r.hdr.wr, 0);
    EXPECT_EQ(r.hdr.vaild_end, 6);
    ASSERT_TRUE(r.put(128, 9));  // 0..200, retires entry 6 (0-700)
    EXPECT_EQ(r.hdr.vaild_end, 7);
    // One byte more than the area holds from wr: refused, nothing moves.
    int32_t push = r.hdr.push, wr = r.hdr.wr;
    EXPECT_FALSE(r.put(SmallRing::kData - 200 - 72 + 1, 10));
    EXPECT_EQ(r.hdr.push, push);
    EXPECT_EQ(r.hdr.wr, wr);
    EXPECT_EQ(r.hdr.vaild_end, 7);
}

TEST(RingWriter, OneIndexUnitStaysFreeAndLoopTogglesWhenPushWraps)
{
    SmallRing r(800000, 790000);  // room for every unit's header-only entry: data never overlaps
    for (int i = 0; i < DQ_INDEX_COUNT - 1; i++) ASSERT_TRUE(r.put(0, 0));
    EXPECT_EQ(r.hdr.push, DQ_INDEX_COUNT - 1);
    EXPECT_EQ(r.hdr.vaild_end, 0);
    EXPECT_EQ(r.hdr.loop, 1);
    ASSERT_TRUE(r.put(0, 0));  // the 10000th entry: the oldest goes first
    EXPECT_EQ(r.hdr.push, 0);
    EXPECT_EQ(r.hdr.loop, 2);
    EXPECT_EQ(r.hdr.vaild_end, 1);
    EXPECT_EQ(r.index[DQ_INDEX_COUNT - 1].loop, 1);
    ASSERT_TRUE(r.put(0, 0));
    EXPECT_EQ(r.index[0].loop, 2);
    EXPECT_EQ(r.hdr.vaild_end, 2);
}

}  // namespace
