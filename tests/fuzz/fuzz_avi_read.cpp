// The AVI reader over any file: header only, with the file's own index,
// the chunk walk, the cursors and the key-frame index. A reader may refuse
// a file; it must never read outside its buffers or hand out a frame it
// did not read whole.
#include "fuzz_support.h"
#include "container/aviio.h"

#include <cstring>

namespace {

// Stores each input as a file and reads it in two passes, first opened without the index and then
// with it, and loads the key-frame index on its own at the end. The passes share two static
// buffers, which are overwritten by each read and whose sizes are the limits that the returned
// lengths are checked against.
constexpr int kVideoMax = 1 << 20;
constexpr int kAudioMax = 16384;
uint8_t g_video[kVideoMax];
uint8_t g_audio[kAudioMax];

void read_indexed(avi_handle* h)
{
    int frames = avi_get_video_frames(h);
    for (int i = 0; i < frames; ++i) {
        int len = AVI_frame_size(h, i);
        if (len < 0) fuzz::fail("frame size of an indexed frame is negative");
        if (AVI_set_video_position(h, i) != len) fuzz::fail("position and frame size disagree");
        // A negative result is an accepted refusal; any other must equal the indexed length.
        int got = AVI_read_frame(h, g_video, kVideoMax);
        if (got >= 0 && got != len) fuzz::fail("frame read with another length than its index entry");
    }
    // Positions on both sides of the valid range are tried. After the second one the read has to
    // return -1.
    AVI_set_video_position(h, -5);
    AVI_set_video_position(h, frames + 3);
    if (AVI_read_frame(h, g_video, kVideoMax) != -1) fuzz::fail("read past the last frame");

    int bytes = avi_get_audio_bytes(h);
    // With no audio the list becomes 0, 1, 0, -1, 0 and 100, so it still has positions before the
    // start and past the end.
    for (int at : {0, 1, bytes / 2, bytes - 1, bytes, bytes + 100}) {
        AVI_set_audio_position(h, at);
        int got = AVI_read_audio(h, g_audio, kAudioMax);
        if (got < -1 || got > kAudioMax) fuzz::fail("audio read outside its buffer");
    }
    AVI_set_audio_position_index(h, 0);
    for (int n = 0; n < 64; ++n)
        if (AVI_read_audio(h, g_audio, 1000) <= 0) break;
}

void walk_chunks(avi_handle* h)
{
    // The indexed pass has already moved the cursors, so the walk goes back to the start.
    AVI_seek_start(h);
    // The cap bounds the time spent on one input, however many chunks it claims to have.
    for (int n = 0; n < 4096; ++n) {
        // Starting at -1 exposes a chunk that is reported without its length being set.
        int len = -1;
        int r = AVI_read_data(h, g_video, kVideoMax, g_audio, kAudioMax, &len);
        if (r == 1 && (len < 0 || len > kVideoMax)) fuzz::fail("video chunk outside its buffer");
        if (r == 2 && (len < 0 || len > kAudioMax)) fuzz::fail("audio chunk outside its buffer");
        if (r <= 0) break;
    }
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
    const char* path = "/in.avi";
    if (!fuzz::put(path, data, size)) return 0;
    if (avi_handle* h = AVI_open_for_reading(path, 0, 0)) {
        walk_chunks(h);
        AVI_release_file(h);
    }
    if (avi_handle* h = AVI_open_for_reading(path, 1, 0)) {
        read_indexed(h);
        walk_chunks(h);
        AVI_release_file(h);
    }
    int count = -1;
    // Since count starts at -1, a loader that returns no entries has to set it to 0 itself.
    avi_index_entry* keys = AVI_load_keyframe_index(path, &count);
    if (keys) {
        for (int i = 0; i < count; ++i)
            if (!keys[i].flags || keys[i].id[2] != 'd' || keys[i].id[3] != 'c') fuzz::fail("key-frame index entry");
    } else if (count != 0) {
        fuzz::fail("no key-frame index but a count");
    }
    // The caller owns the entries; free accepts null when there are none.
    free(keys);
    if (fuzz::get(path) != std::vector<uint8_t>(data, data + size)) fuzz::fail("reading changed the file");
    return 0;
}
