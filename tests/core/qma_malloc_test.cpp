// The tracked allocator: rounding, zeroing, alignment, guards, and the report.
#include "core/qma_malloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Calling this changes the allocator: the report also releases the blocks that are still live, so
// take pointers and expected lines before it.
std::string report()
{
    testing::internal::CaptureStdout();
    qma_malloc_report();
    return testing::internal::GetCapturedStdout();
}

// With nothing ever allocated even the statistics lines are left out, so the text is empty and not
// a table of zeros.
TEST(QmaMalloc, NoAllocationPrintsNoReport) { EXPECT_EQ(report(), ""); }

TEST(QmaMalloc, RoundsZeroesAndKeepsSixteenByteAlignment)
{
    for (size_t n : {1u, 5u, 8u, 13u, 100u, 4096u}) {
        unsigned char* p = (unsigned char*)QMA_ALLOC(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % 16, 0u) << n;
        // Rounds up to a multiple of 4: 1 gives 4, 5 gives 8, 13 gives 16, while 8, 100 and 4096
        // stay as they are.
        size_t rounded = (n + 3) & ~(size_t)3;
        for (size_t i = 0; i < rounded; ++i) ASSERT_EQ(p[i], 0) << n;
        memset(p, 0x5A, rounded);  // the whole rounded size is the caller's
        QMA_FREE(p);
    }
    // No errors after the fills and frees shows that the guard words lie outside the rounded size.
    qma_malloc_stats s = qma_malloc_get_stats();
    EXPECT_EQ(s.errors, 0);
    EXPECT_EQ(s.live, 0);
}

TEST(QmaMalloc, DoubleFreeIsReportedAndCountedOnce)
{
    void* p = QMA_ALLOC(16);
    QMA_FREE(p);
    testing::internal::CaptureStdout();
    // Called directly, not through the macro, so that the file and line in the message are known.
    // They name the place of the failing free, not that of the allocation.
    qma_malloc_free(p, "record/x.c", 42);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("FREE -> [record/x.c:42] "), std::string::npos) << out;
    EXPECT_NE(out.find(" is not valid pointer : (SIGSEG)\n"), std::string::npos);
    // The exact count holds only if the error counter was zero when the test began.
    EXPECT_EQ(qma_malloc_get_stats().errors, 1);
}

TEST(QmaMalloc, OverrunPastTheRoundedSizeIsCaughtAndTheBlockKept)
{
    unsigned char* p = (unsigned char*)QMA_ALLOC(5);  // 8 usable bytes
    uint32_t junk = 0x11223344;
    // The request for 5 was rounded to 8, so p + 8 is the first byte after the caller's part. A
    // write at p + 5 would still be inside it and go unnoticed.
    memcpy(p + 8, &junk, sizeof junk);  // one word past the end
    testing::internal::CaptureStdout();
    QMA_FREE(p);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR. Not equal with allocated pointer and footer pointer value.\n"), std::string::npos);
    EXPECT_NE(out.find("is not valid pointer"), std::string::npos);
    qma_malloc_stats s = qma_malloc_get_stats();
    EXPECT_EQ(s.errors, 1);
    EXPECT_EQ(s.live, 1);  // never released
}

TEST(QmaMalloc, UnderrunOfTheHeaderIsCaught)
{
    unsigned char* p = (unsigned char*)QMA_ALLOC(32);
    // Flipping all eight bits changes the byte whatever it held, so the header check cannot match
    // by chance.
    p[-1] ^= 0xFF;
    testing::internal::CaptureStdout();
    QMA_FREE(p);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error. Invalid malloc header value = "), std::string::npos) << out;
    EXPECT_EQ(qma_malloc_get_stats().live, 1);
}

TEST(QmaMalloc, ReportListsLeaksNewestFirstWithStatistics)
{
    // Fixed file names and line numbers make the report lines below predictable.
    void* a = qma_malloc_alloc(5, "system/first.c", 10);
    void* b = qma_malloc_alloc(20, "record/second.c", 20);
    void* c = qma_malloc_alloc(3, "disk/third.c", 30);
    qma_malloc_free(c, "disk/third.c", 31);
    std::string out = report();
    char la[128], lb[128];
    // The report shows the rounded size, 8 for the request of 5, while 20 is already a multiple of
    // 4.
    snprintf(la, sizeof la, "QMA_MALLOC : Unfreed %p(    8 Bytes) allocated at system/first.c:10\n", a);
    snprintf(lb, sizeof lb, "QMA_MALLOC : Unfreed %p(   20 Bytes) allocated at record/second.c:20\n", b);
    EXPECT_NE(out.find("MALLOC : 2 allocation is not freed...\n"), std::string::npos) << out;
    size_t pa = out.find(la), pb = out.find(lb);
    ASSERT_NE(pa, std::string::npos) << out;
    ASSERT_NE(pb, std::string::npos) << out;
    EXPECT_LT(pb, pa);  // newest first
    // The free count stays at 1 although the report also releases two blocks. The two errors equal
    // the two leaks, as nothing else went wrong here.
    EXPECT_NE(out.find(" Allocation : [    3 Success /     3 Try]\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" Free       : [    1 Success /     1 Try]\n"), std::string::npos);
    EXPECT_NE(out.find(" Errors     : [                  2 Times]\n"), std::string::npos);
    EXPECT_EQ(qma_malloc_get_stats().live, 0);  // the report releases what was left
}

}  // namespace
