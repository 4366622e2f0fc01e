// A few real power cuts: plain recording, an event with its pre-event
// video, and a segment change. RECORD_POWERCUT_SEED picks other moments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "powercut.h"

namespace {

// Never the host's queue, also when the binary is run by hand.
const int kOffsetSet = setenv("BOARD_IPC_KEY_OFFSET", "940000", 0);

TEST(PowerCut, CardImageCopiedAtTheCutIsRecoveredWithLittleLoss)
{
    (void)kOffsetSet;
    std::string why = powercut::prepare();
    if (!why.empty()) {
        printf("power cuts skipped: %s\n", why.c_str());
        GTEST_SKIP() << why;
    }
    char tmpl[] = "/tmp/powercut_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string work = tmpl;
    unsigned seed = getenv("RECORD_POWERCUT_SEED") ? (unsigned)atoi(getenv("RECORD_POWERCUT_SEED")) : 20261226u;
    for (powercut::Kind k : {powercut::NORMAL, powercut::EVENT, powercut::SEGMENT_CUT}) {
        powercut::Result r = powercut::cut(k, seed + (unsigned)k, work + "/" + std::to_string((int)k));
        printf("%s cut: %d files, lost %lld ms%s\n", powercut::kind_name(k), r.files, (long long)r.lost_ms,
               r.event_file ? (", event file from " + std::to_string(r.pre_event_ms) + " ms before its key").c_str()
                            : "");
        for (const auto& p : r.problems) ADD_FAILURE() << powercut::kind_name(k) << ": " << p;
        // Write-back starts once a second at a key frame: what a cut takes
        // is that second and the frames still in the queue.
        EXPECT_LE(r.lost_ms, 1500) << powercut::kind_name(k);
    }
    if (!getenv("POWERCUT_KEEP")) std::system(("rm -rf " + work).c_str());
}

}  // namespace
