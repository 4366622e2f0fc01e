// Index rebuild of an interrupted (or any) file, and its round trip: a
// file the rebuild accepts reopens with the frames the rebuild found, each
// with the bytes it had, its header counts them, and a second rebuild
// finds the same frames. A file the rebuild refuses is left as it was.
#include "fuzz_support.h"
#include "container/aviio.h"

#include <cstring>

namespace {

struct Frame {
    uint32_t data;  // offset of the frame's bytes in the input
    uint32_t length;
};

std::vector<Frame> camera1_frames(const avi_handle* h)
{
    std::vector<Frame> out;
    for (int i = 0; i < h->index_count; ++i)
        if (memcmp(h->index[i].id, h->video[0].tag, 4) == 0) out.push_back({h->index[i].offset + 8, h->index[i].length});
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    fuzz::root();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = "/rebuild.avi";
    if (!fuzz::put(path, data, size)) return 0;
    avi_handle* h = AVI_open_for_reading(path, 1, 1);
    if (!h) {
        if (fuzz::get(path) != std::vector<uint8_t>(data, data + size)) fuzz::fail("a refused rebuild changed the file");
        return 0;
    }
    // The rebuilt file gets the recorder's fixed 2048-byte header, which
    // numbers the streams in its own order: a file laid out otherwise (its
    // movie list elsewhere, other streams) is not one the rebuild can
    // write back.
    bool foreign = h->movi_offset != AVI_HEADER_BYTES;
    int streams = h->strnum;
    std::vector<Frame> frames = camera1_frames(h);
    if ((int)frames.size() != avi_get_video_frames(h)) fuzz::fail("rebuild counts other frames than it indexed");
    for (const Frame& f : frames)
        if ((uint64_t)f.data + f.length > size) fuzz::fail("rebuild indexed a frame beyond the file");
    if (AVI_release_file(h) != 0) fuzz::fail("rebuild could not write its index on a healthy card");
    if (avi_handle* w = AVI_open_for_reading(path, 0, 0)) {
        foreign = foreign || w->strnum != streams;
        AVI_release_file(w);
    }
    if (foreign && fuzz::known("foreign_header")) return 0;

    avi_handle* r = AVI_open_for_reading(path, 1, 0);
    if (!r) fuzz::fail("rebuilt file does not reopen");
    if (avi_get_video_frames(r) != (int)frames.size()) fuzz::fail("rebuilt file reopens with another frame count");
    std::vector<uint8_t> buf;
    for (size_t i = 0; i < frames.size(); ++i) {
        buf.resize(frames[i].length + 1);
        AVI_set_video_position(r, (int)i);
        if (AVI_read_frame(r, buf.data(), (int)buf.size()) != (int)frames[i].length)
            fuzz::fail("rebuilt file reads a frame with another length");
        if (memcmp(buf.data(), data + frames[i].data, frames[i].length) != 0)
            fuzz::fail("rebuilt file holds other bytes for a frame");
    }
    AVI_release_file(r);

    avi_handle* hdr = AVI_open_for_reading(path, 0, 0);
    if (!hdr) fuzz::fail("rebuilt file's header does not open");
    if (avi_get_video_frames(hdr) != (int)frames.size()) fuzz::fail("rebuilt header counts other frames");
    AVI_release_file(hdr);

    avi_handle* again = AVI_open_for_reading(path, 1, 1);
    if (!again) fuzz::fail("rebuilt file does not rebuild again");
    if (camera1_frames(again).size() != frames.size()) fuzz::fail("second rebuild finds other frames");
    AVI_release_file(again);
    return 0;
}
