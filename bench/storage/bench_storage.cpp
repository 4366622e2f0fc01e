// Benchmark: one minute of two-camera recording (1080p25 + 720p15 H.264,
// 22 050 Hz PCM, one FSH per frame) written with the recorder's AVI
// writer and, on the same streams, with ffmpeg's AVI muxer (-c copy),
// side by side, and dd copying the same bytes (the limit: the finished file
// is fsynced, so dd is too); then the index rebuild of that file after a
// power loss.
//
//   bench_storage [work dir] [repetitions]
#include "board.h"
#include "fixture.h"
#include "container/aviio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Seconds on the steady clock, which clock adjustments do not move. The start point is arbitrary,
// so only differences mean something.
double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long file_size(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// Sorts its own copy, so the caller keeps the order of the runs. The vector must not be empty;
// with an even count the upper middle value is returned, v[2] of four.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The same input for both writers. pcm must hold kAudioPerFrame bytes for every frame of cam1,
// because write_ours steps through it by the cam1 index: 1500 frames need 2646000 bytes.
struct Streams {
    std::vector<H264Frame> cam1, cam2;  // one minute each
    std::vector<uint8_t> pcm;           // one minute
};

// At 25 fps one camera 1 frame spans 22050 / 25 = 882 samples, of two bytes each.
constexpr int kFps1 = 25, kFps2 = 15, kSeconds = 60, kAudioPerFrame = 882 * 2;

// Writes the minute the way the recording writers do.
bool write_ours(const Streams& s, const std::string& logical)
{
    avi_handle* h = AVI_create_file(logical.c_str());
    if (!h) return false;
    AVI_set_video_stream(h, 0, 1920, 1080, kFps1, "H264");
    AVI_set_video_stream(h, 1, 1280, 720, kFps2, "H264");
    AVI_set_audio_stream(h, 1, 22050, 16, 1);
    AVI_set_user_stream(h, 0);
    AVI_rewrite_header(h);
    size_t j = 0;
    int64_t t0 = 1700000000000LL;
    // Camera 1 sets the pace: each of its frames brings its share of the sound, its own FSH and
    // then the camera 2 frames that have come due.
    for (size_t i = 0; i < s.cam1.size(); ++i) {
        int64_t t = t0 + (int64_t)i * 1000 / kFps1;
        const H264Frame& f = s.cam1[i];
        AVI_put_audio(h, s.pcm.data() + i * kAudioPerFrame, kAudioPerFrame);
        FSH fsh = make_fsh(0, (int)i, t, (uint32_t)f.data.size(), kAudioPerFrame, f.key, kFps1, (int)(i % kFps1));
        AVI_put_frame(h, 0, f.data.data(), (int)f.data.size(), f.key, &fsh, FSH_SIZE, t);
        // A camera 2 frame is written once its time is not later than that of the current camera 1
        // frame. Frame 1 is due at 66 ms, so it waits past camera 1's 40 ms frame and goes in
        // after the 80 ms one. The last one, at 59933 ms, still comes before camera 1's last frame
        // at 59960 ms, so none is left over.
        while (j < s.cam2.size() && (int64_t)j * 1000 / kFps2 <= (int64_t)i * 1000 / kFps1) {
            const H264Frame& g = s.cam2[j];
            // It carries the time of the camera 1 frame it follows, and an audio size of 0 because
            // the sound is accounted for with camera 1.
            FSH f2 = make_fsh(1, (int)j, t, (uint32_t)g.data.size(), 0, g.key, kFps2, (int)(j % kFps2));
            AVI_put_frame(h, 1, g.data.data(), (int)g.data.size(), g.key, &f2, FSH_SIZE, t);
            ++j;
        }
        // Keeps the header on disk current up to the latest key frame; this is the header that the
        // power-loss part below relies on.
        if (f.key && AVI_rewrite_header(h) != 0) return false;
    }
    // Closing is part of the job, so a failure here fails the whole write.
    return AVI_release_file(h) == 0;
}

// Repeats src until there are n frames: with 250 source frames, frame 250 is src[0] again. An
// empty src gives an empty result, and the check also keeps the modulo from dividing by zero.
std::vector<H264Frame> loop_to(const std::vector<H264Frame>& src, size_t n)
{
    std::vector<H264Frame> out;
    for (size_t i = 0; i < n && !src.empty(); ++i) out.push_back(src[i % src.size()]);
    return out;
}

// Joins the frames into one raw H.264 stream without timing, which is why ffmpeg is given a
// -framerate for each camera.
void save_stream(const std::vector<H264Frame>& frames, const std::string& path)
{
    std::vector<uint8_t> all;
    for (const auto& f : frames) all.insert(all.end(), f.data.begin(), f.data.end());
    write_file(path, all);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string work = argc > 1 ? argv[1] : "/tmp";
    int reps = argc > 2 ? atoi(argv[2]) : 5;
    // The process id keeps runs in the same work folder apart.
    std::string dir = work + "/bench_storage_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    board_set_root(dir);

    printf("encoding fixtures (10 s of 1080p25 and 720p15, looped to one minute)...\n");
    std::vector<H264Frame> c1 = make_h264(dir, 1920, 1080, kFps1, 10 * kFps1, kFps1, 8000);
    std::vector<H264Frame> c2 = make_h264(dir, 1280, 720, kFps2, 10 * kFps2, kFps2, 4000);
    if (c1.empty() || c2.empty()) {
        fprintf(stderr, "fixture encoding failed (ffmpeg with libx264 needed)\n");
        return 1;
    }
    Streams s;
    s.cam1 = loop_to(c1, kSeconds * kFps1);
    s.cam2 = loop_to(c2, kSeconds * kFps2);
    s.pcm = make_pcm(kSeconds * kFps1 * kAudioPerFrame, 7);
    save_stream(s.cam1, dir + "/cam1.h264");
    save_stream(s.cam2, dir + "/cam2.h264");
    write_file(dir + "/audio.pcm", s.pcm);

    std::vector<double> ours, theirs, their_loop, rebuilds, dd;
    long our_size = 0, their_size = 0;
    for (int r = 0; r < reps; ++r) {
        // A logical path, resolved under the board root; file_size, dd and remove need the host
        // path, dir + a.
        std::string a = "/ours_" + std::to_string(r) + ".avi";
        double t = now_s();
        if (!write_ours(s, a)) {
            fprintf(stderr, "write failed: %s\n", AVI_error_text());
            return 1;
        }
        // Includes closing the file, as ffmpeg's time does below.
        ours.push_back(now_s() - t);
        our_size = file_size(dir + a);

        std::string b = dir + "/ffmpeg_" + std::to_string(r) + ".avi";
        t = now_s();
        std::string log;
        // The streams are copied and not encoded again, so the comparison is between containers.
        // The info log level lets the line that -benchmark prints reach the log.
        int rc = run_capture({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "info", "-benchmark", "-y",
                              "-framerate", std::to_string(kFps1), "-f", "h264", "-i",
                              dir + "/cam1.h264", "-framerate", std::to_string(kFps2), "-f", "h264", "-i",
                              dir + "/cam2.h264", "-f", "s16le", "-ar", "22050", "-ac", "1", "-i", dir + "/audio.pcm",
                              "-map", "0", "-map", "1", "-map", "2", "-c", "copy", b},
                             &log, true);
        // Wall time of the whole process, start-up included; the rtime value read next is ffmpeg's
        // own measure.
        theirs.push_back(now_s() - t);
        size_t at = log.find("rtime=");
        // Skips the six characters of "rtime="; atof stops at the unit behind the number. If no
        // run prints the line, the vector stays empty and its table row is left out.
        if (at != std::string::npos) their_loop.push_back(atof(log.c_str() + at + 6));
        if (rc != 0) {
            fprintf(stderr, "ffmpeg failed\n");
            return 1;
        }
        their_size = file_size(b);
        remove(b.c_str());

        std::string c = dir + "/dd_" + std::to_string(r) + ".avi";
        t = now_s();
        if (run_capture({"dd", "if=" + dir + a, "of=" + c, "bs=1M", "conv=fsync", "status=none"}, &log, true) != 0) {
            fprintf(stderr, "dd failed\n");
            return 1;
        }
        dd.push_back(now_s() - t);
        remove(c.c_str());
        // The file of run 0 stays for the rebuild test; the others go, to limit disk use.
        if (r) remove((dir + a).c_str());
    }

    // Power loss: the index is gone, the header is the last rewrite's.
    std::vector<uint8_t> whole = read_file(dir + "/ours_0.avi");
    // The four bytes at 2040 are a little-endian length that counts from 2044, so the sum is the
    // end of the movie data. Bytes 00 10 00 00 mean 4096 and an end at 6140. The top byte is
    // widened before the shift, since a value of 0x80 or more would not fit a signed int.
    size_t movie_end = 2044 + (whole[2040] | (whole[2041] << 8) | (whole[2042] << 16) | ((size_t)whole[2043] << 24));
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + (long)movie_end);
    int frames = 0;
    for (int r = 0; r < reps; ++r) {
        // Puts the cut file back before each round, so every rebuild starts from the same bytes;
        // the clock starts only after this write.
        write_file(dir + "/ours_0.avi", cut);
        double t = now_s();
        avi_handle* h = AVI_open_for_reading("/ours_0.avi", 1, 1);
        if (!h) {
            fprintf(stderr, "rebuild failed: %s\n", AVI_error_text());
            return 1;
        }
        // Read before the release, which ends the use of the handle.
        frames = h->video[0].frames + h->video[1].frames;
        AVI_release_file(h);
        rebuilds.push_back(now_s() - t);
    }

    double mo = median(ours), mt = median(theirs);
    printf("\none minute, two cameras: %zu + %zu frames, %.1f MB of streams\n", s.cam1.size(), s.cam2.size(),
           our_size / 1e6);
    printf("%-34s %10s %10s %12s\n", "", "median s", "best s", "MB/s");
    // MB/s is the file size over the median time: 60 MB in 0.2 s gives 300.
    printf("%-34s %10.3f %10.3f %12.1f\n", "recorder AVI writer (with FSH)", mo,
           *std::min_element(ours.begin(), ours.end()), our_size / 1e6 / mo);
    printf("%-34s %10.3f %10.3f %12.1f\n", "ffmpeg -c copy (AVI muxer)", mt,
           *std::min_element(theirs.begin(), theirs.end()), their_size / 1e6 / mt);
    if (!their_loop.empty()) {
        double ml = median(their_loop);
        printf("%-34s %10.3f %10.3f %12.1f\n", "ffmpeg, its own loop (-benchmark)", ml,
               *std::min_element(their_loop.begin(), their_loop.end()), their_size / 1e6 / ml);
        // Above 1 means that the recorder's writer was faster: 0.30 s against 0.20 s gives 1.50.
        printf("speed ratio, ffmpeg loop time / ours: %.2f\n", ml / mo);
    }
    printf("speed ratio, ffmpeg process time / ours: %.2f\n", mt / mo);
    double md = median(dd);
    // dd copies the recorder's own file, so our_size is the right size for its rate too.
    printf("%-34s %10.3f %10.3f %12.1f\n", "dd bs=1M conv=fsync (same bytes)", md,
           *std::min_element(dd.begin(), dd.end()), our_size / 1e6 / md);
    // Near 1 means that writing the container took about as long as a plain copy of the same
    // bytes.
    printf("speed ratio, dd time / ours: %.2f\n", md / mo);
    printf("index rebuild, %d video frames: median %.1f ms, best %.1f ms\n", frames, median(rebuilds) * 1e3,
           *std::min_element(rebuilds.begin(), rebuilds.end()) * 1e3);
    remove_tree(dir);
    return 0;
}
