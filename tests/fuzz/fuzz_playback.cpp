// The playback readers over any file, as the player's path may name one:
// the probe and header, both cameras' chunk walk, the audio walk, the
// key-frame lookup and the stream-file readers. A reader may refuse a file;
// it must never read outside its buffer, return more than it read, or
// change the file.
#include "fuzz_support.h"
#include "playback/playback_avidec.h"

#include <cstring>

namespace {

uint8_t g_buf[PB_FRAME_BUFFER];

void reset(pb_reader_state* pb, int type)
{
    memset(pb, 0, sizeof *pb);
    pb->file.fdv = pb->file.fda = -1;
    pb->file_type = type;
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
    static pb_reader_state pb;
    reset(&pb, 1);
    if (pb_open_file(&pb, path, 0) == 0) {
        for (int cam = 0; cam < 2; cam++) {
            pb.key_found[cam] = 0;
            fseeko(pb.file.fpv, AVI_HEADER_BYTES, SEEK_SET);
            for (int n = 0, r; n < 4096 && (r = read_avi_video(&pb, g_buf, (int)sizeof g_buf, cam)) > 0; n++)
                if (r > (int)sizeof g_buf) fuzz::fail("video chunk larger than the buffer");
        }
        for (int n = 0, r; n < 4096 && (r = read_avi_audio_chunk(&pb, g_buf, (int)sizeof g_buf)) > 0; n++) {
            const FSH* h = reinterpret_cast<const FSH*>(g_buf);
            if (r + FSH_SIZE > (int)sizeof g_buf || (int)fsh_al(h) > r) fuzz::fail("audio chunk beyond what was read");
        }
        for (int p : {0, 2, 50, 98, 99, 100})
            if (find_keyframe_offset(&pb, p, 0) > (int64_t)size) fuzz::fail("key frame beyond the file");
    }
    pb_close_file(&pb);
    int res = 0;
    __get_fps_of_decoderfile(path, 0, &res);
    reset(&pb, 0);
    if (pb_open_file(&pb, path, 0) == 0) {
        for (int n = 0, r; n < 4096 && (r = read_stream_video(&pb, g_buf, (int)sizeof g_buf, 0)) != 0; n++)
            if (r > (int)sizeof g_buf) fuzz::fail("stream frame larger than the buffer");
        for (int n = 0, r; n < 4096 && (r = read_stream_audio(&pb, g_buf, (int)sizeof g_buf, 1)) != 0; n++)
            if (r > (int)sizeof g_buf) fuzz::fail("stream audio larger than the buffer");
    }
    pb_close_file(&pb);
    if (fuzz::get(path) != std::vector<uint8_t>(data, data + size)) fuzz::fail("reading changed the file");
    return 0;
}
