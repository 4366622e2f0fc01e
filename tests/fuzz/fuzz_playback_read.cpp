// The playback readers over any file: the probe and AVI header reader,
// both cameras' video and the audio chunk walk, the key-frame lookup, the
// older stream files and the frame-rate scan. A file is played or refused;
// no read goes past the caller's buffer, and the file is never changed.
// The engine's pacing hooks are replaced (linker-wrapped) by counters: the
// readers are under test, not the engine's sleeps.
#include "fuzz_support.h"
#include "playback/playback_avidec.h"

#include <cstring>

namespace {

constexpr int kMaxReads = 2000;
uint8_t g_buf[PB_FRAME_BUFFER];

void check_read(int n, int size, const char* what)
{
    if (n > size) fuzz::fail(what);
}

void play_avi(pb_reader_state* pb)
{
    for (int cam = 0; cam < 2; ++cam) {
        if (fseeko(pb->file.fpv, AVI_HEADER_BYTES, SEEK_SET) != 0) break;
        pb->key_found[cam] = 0;
        for (int i = 0; i < kMaxReads; ++i) {
            int n = read_avi_video(pb, g_buf, sizeof g_buf, cam);
            check_read(n, (int)sizeof g_buf, "video read longer than the buffer");
            if (n <= 0) break;
        }
    }
    for (int i = 0; i < kMaxReads; ++i) {
        int n = read_avi_audio_chunk(pb, g_buf, 4096);
        check_read(n, 4096, "audio chunk longer than the buffer");
        if (n <= 0) break;
    }
    for (int percent : {0, 1, 50, 99, 100})
        for (int cam = 0; cam < 2; ++cam) find_keyframe_offset(pb, percent, cam);
}

void play_stream(pb_reader_state* pb)
{
    for (int cam = 0; cam < 2; ++cam)
        for (int i = 0; i < kMaxReads; ++i) {
            int n = read_stream_video(pb, g_buf, sizeof g_buf, cam);
            check_read(n, (int)sizeof g_buf, "stream video read longer than the buffer");
            if (n == 0) break;
        }
    for (int i = 0; i < kMaxReads; ++i) {
        int n = read_stream_audio(pb, g_buf, 4096, 1);
        check_read(n, 4096, "stream audio read longer than the buffer");
        if (n == 0) break;
    }
}

}  // namespace

extern "C" void __wrap_pb_keyframe_catchup(pb_reader_state*, int, int) {}
extern "C" void __wrap_pb_video_position_reached(pb_reader_state*, int64_t) {}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    fuzz::root();
    register_input_formats();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = "/mnt/SD0/Driving/play.avi";
    if (!fuzz::put(path, data, size)) return 0;
    pb_reader_state pb;
    memset(&pb, 0, sizeof pb);
    pb.file.fdv = pb.file.fda = -1;
    pb.file_type = size >= 4 && memcmp(data, "RIFF", 4) == 0 ? 1 : 0;
    if (pb_open_file(&pb, path, 0) == 0) {
        if (pb.file_type == 1) play_avi(&pb);
        else play_stream(&pb);
    }
    pb_close_file(&pb);
    int resolution = 0;
    for (int cam = 0; cam < 2; ++cam) __get_fps_of_decoderfile(path, cam, &resolution);
    if (fuzz::get(path) != std::vector<uint8_t>(data, data + size)) fuzz::fail("playing changed the file");
    return 0;
}
