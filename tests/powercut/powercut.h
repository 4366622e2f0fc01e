// Real power cuts: the card is an ext4 image on a loop device in a private
// mount namespace; a recorder process (record manager, both writers, the
// real container and file manager, a hand-fed encoded-frame queue) records
// onto it, and at the moment of the cut the recorder is frozen and the
// image copied: the copy is what the card holds when the power goes. Each
// copy is checked by e2fsck, recovered by the recorder's start-up path on
// a fresh board root, and judged by ffprobe and ffmpeg; the loss is the
// newest frame header on the recovered card against the newest frame made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace powercut {

enum Kind {
    NORMAL,      // plain driving recording, cut at a random moment
    EVENT,       // an event key; cut after the event file's first second
    SEGMENT_CUT  // cut just after the writer changed to its next file
};

struct Result {
    bool ok = false;
    std::vector<std::string> problems;  // what failed, one line each
    int64_t lost_ms = 0;                // recorder time lost before the cut
    int files = 0;
    bool event_file = false;            // an event file was recovered
    int64_t pre_event_ms = 0;           // its first frame before the key
    double syncs_per_s = 0;             // write-backs per second of the open file
};

// "" when power cuts can be made here, else the reason (not root, no loop
// devices, no mount namespace, tools missing). Call once, first: it moves
// the calling process into a private mount namespace.
std::string prepare();

// One cut. seed picks the moments; work is a scratch folder.
Result cut(Kind kind, unsigned seed, const std::string& work);

const char* kind_name(Kind k);

}  // namespace powercut
