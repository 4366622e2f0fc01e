// A recording as the recorder's writers lay it out (two cameras, audio and
// the frame headers), written through the container with real H.264.
#pragma once

#include "fixture.h"
#include "container/aviio.h"

#include <string>
#include <vector>

// Writes a test AVI through the container's own calls and returns how many frames and audio chunks
// went in, so that tests can compare counts. Each step writes sound, then camera 0's frame, then
// its frame header, and camera 1 joins at half the rate.
struct Recording {
    int frames0 = 0, frames1 = 0, audio_chunks = 0;
};

inline Recording write_recording(const std::string& dir, const std::string& path, bool two, int seconds)
{
    // Encoded once, in the first caller's dir, and shared by later calls; longer recordings repeat
    // the frames by index modulo size.
    static std::vector<H264Frame> cam0 = make_h264(dir, 320, 240, 30, 60, 15);
    static std::vector<H264Frame> cam1 = make_h264(dir, 160, 128, 15, 30, 15);
    Recording r;
    avi_handle* h = AVI_create_file(path.c_str());
    if (!h) return r;
    AVI_set_video_stream(h, 0, 320, 240, 30.0, "H264");
    if (two) AVI_set_video_stream(h, 1, 160, 128, 15.0, "H264");
    AVI_set_audio_stream(h, 1, 22050, 16, 1);
    AVI_set_user_stream(h, 0);
    AVI_rewrite_header(h);
    int k1 = 0;
    for (int i = 0; i < seconds * 30; ++i) {
        const H264Frame& f = cam0[(size_t)i % cam0.size()];
        // 22050 samples of 2 bytes over 30 frames are 1470 bytes.
        std::vector<uint8_t> pcm = make_pcm(1470, i);
        AVI_put_audio(h, pcm.data(), (int)pcm.size());
        r.audio_chunks++;
        AVI_put_video(h, 0, f.data.data(), (int)f.data.size(), f.key);
        FSH s = make_fsh(0, i, 1700000000000LL + i * 33, (uint32_t)f.data.size(), 1470, f.key, 30, i % 30);
        AVI_put_user(h, 0, &s, FSH_SIZE);
        r.frames0++;
        // Odd steps only: i = 1, 3, 5 carry k1 = 0, 1, 2.
        if (two && i % 2 == 1) {
            const H264Frame& g = cam1[(size_t)k1 % cam1.size()];
            AVI_put_video(h, 1, g.data.data(), (int)g.data.size(), g.key);
            FSH s2 = make_fsh(1, k1, 1700000000000LL + i * 33 + 5, (uint32_t)g.data.size(), 0, g.key, 15, k1 % 15);
            AVI_put_user(h, 1, &s2, FSH_SIZE);
            r.frames1++;
            k1++;
        }
        if (f.key) AVI_rewrite_header(h);
    }
    AVI_release_file(h);
    return r;
}
