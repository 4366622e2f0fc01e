// The capture and encoder path on the simulated board with two cameras:
// the recorder's own start-up of the video encoder, the queue and the audio
// thread, ten seconds of simulated time, and independent judges for what
// comes out of the ring: ffprobe/ffmpeg for the H.264 streams, the known
// microphone signal for the audio.
#include "board.h"
#include "dev.h"
#include "encoder/data_queue.h"
#include "encoder/encoder_audio.h"
#include "encoder/encoder_video.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "hal/plume/hal_audio.h"
#include "hal/plume/hal_capture.h"
#include "run.h"
#include "sim_hw.h"
#include "system_config.h"
#include "driving_mode.h"
#include "mux_stub.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <vector>

namespace {

constexpr int FPS[2] = {25, 15};
constexpr int SECONDS = 10;

std::string run_capture(const std::vector<std::string>& argv, int* status)
{
    std::string cmd;
    for (const auto& a : argv) cmd += "'" + a + "' ";
    cmd += "2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

struct Collected {
    std::vector<uint8_t> h264[2];
    std::vector<FSH> headers[2];
    std::vector<std::vector<uint8_t>> first_bytes[2];
    std::vector<int16_t> audio;
};

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = std::make_unique<TempBoardRoot>("media_e2e_");
        dir = root->path();
        board_sim_hw_reset();
        board_sim_set_rear_camera(true);
        const char* sp = getenv("MEDIA_E2E_SPEED");
        double speed = sp && atof(sp) > 0 ? atof(sp) : 2.0;
        board_sim_set_speed(speed);
        setenv("BOARD_SIM_SPEED", std::to_string(speed).c_str(), 1);
        ASSERT_FALSE(board_sim_alsa_setup(dir, SECONDS).empty());
        mux = std::make_unique<MuxStubInstalled>();

        SystemConfig* cfg = GetSystemConfig();
        MAX_CAMERA_CHANNEL = 2;
        for (int i = 0; i < 2; i++) {
            cfg->camera[i].Record.nFPS = (uint8_t)FPS[i];
            cfg->camera[i].Record.nResol = (uint8_t)i;  // 1920x1080, 1280x720
            cfg->camera[i].Record.nQuality = 1;
            cfg->camera[i].Record.bAudio = 1;
            cfg->camera[i + 2].Record.nFPS = 15;
            cfg->camera[i + 2].Record.nResol = 6;
        }
        cfg->System.bPAL = 0;
        cfg->RecMan.bSubStream = 0;
        cfg->micVolume = 5;
    }
    void TearDown() override
    {
        mux.reset();
        root.reset();
    }
    std::unique_ptr<TempBoardRoot> root;
    std::unique_ptr<MuxStubInstalled> mux;
    std::string dir;
};


TEST_F(PipelineTest, TwoCamerasTenSecondsOfRealH264AndExactAudio)
{
    // What the G-sensor and GPS sources hand over reaches every frame header.
    gps_capture_data gps{};
    gps.hour = 8, gps.minute = 9, gps.second = 10, gps.day = 7, gps.month = 3, gps.year = 15;
    gps.lati = 37.5f, gps.dir_lati = 1, gps.longi = 127.25f, gps.dir_long = 1, gps.speed = 42.0f;

    int fd = EncoderVideoInit();
    ASSERT_GT(fd, 0);
    // Capture init opens the devices once per process and the close at the
    // end of a test does not give them back: without streams the pops below
    // would only wait.
    ASSERT_EQ(hal_capture_get_state(0), 1) << "run one test per process";
    ASSERT_EQ(hal_capture_set_gsensor(0.25f, -0.5f, 1.0f), 0);
    ASSERT_EQ(hal_capture_set_gps(&gps), 0);
    ASSERT_EQ(data_queue_init(0, fd, 5), 1);
    ASSERT_EQ(EncoderAudioInit(), 0);
    int id = data_queue_open_client(0x3);
    ASSERT_EQ(id, 0);

    Collected got;
    int64_t audio_bytes_wanted = (int64_t)SECONDS * 22050 * 2;
    for (int guard = 0; guard < 200000; guard++) {
        if ((int)got.headers[0].size() >= FPS[0] * SECONDS && (int)got.headers[1].size() >= FPS[1] * SECONDS &&
            (int64_t)got.audio.size() * 2 >= audio_bytes_wanted)
            break;
        FSH* f = nullptr;
        int size = data_queue_pop(id, &f);
        if (size <= 0) continue;
        const uint8_t* payload = reinterpret_cast<const uint8_t*>(f) + FSH_SIZE;
        uint32_t vl = fsh_vl(f), al = fsh_al(f);
        ASSERT_EQ((uint32_t)size, FSH_SIZE + vl + al);
        ASSERT_EQ(fsh_len(f), (uint32_t)size);
        if (al) {
            const int16_t* s = reinterpret_cast<const int16_t*>(payload + vl);
            got.audio.insert(got.audio.end(), s, s + al / 2);
        }
        if (vl == 0 || (f->state & FSH_AUDIO_ONLY)) continue;
        int ch = (int)fsh_ch(f);
        ASSERT_TRUE(ch == 0 || ch == 1);
        if ((int)got.headers[ch].size() >= FPS[ch] * SECONDS) continue;
        got.headers[ch].push_back(*f);
        got.first_bytes[ch].emplace_back(payload, payload + std::min<uint32_t>(vl, 5));
        got.h264[ch].insert(got.h264[ch].end(), payload, payload + vl);
    }
    data_queue_close_client(id);
    EncoderAudioJoin();
    EncoderVideoStop(0);
    EncoderVideoStop(1);
    EncoderVideoClose();
    data_queue_deinit();
    BoardSimHwStats st = board_sim_hw_stats();
    board_sim_hw_reset();

    const int sizes[2][2] = {{1920, 1080}, {1280, 720}};
    uint32_t handed[2] = {0, 0};  // frames that carry the G-sensor and GPS hand-over
    for (int ch = 0; ch < 2; ch++) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        ASSERT_EQ((int)got.headers[ch].size(), FPS[ch] * SECONDS);
        EXPECT_EQ(st.dropped[ch], 0u);
        // Frame headers: the first frame taken is a key frame; counters run 0..fps-1.
        for (size_t i = 0; i < got.headers[ch].size(); i++) {
            const FSH& h = got.headers[ch][i];
            ASSERT_EQ(fsh_fc(&h), i % FPS[ch]) << i;
            ASSERT_EQ(fsh_vop(&h), i % FPS[ch] == 0 ? 1u : 0u) << i;
            ASSERT_EQ(fsh_fps(&h), (uint32_t)FPS[ch]);
            ASSERT_EQ(fsh_res(&h), (uint32_t)ch);
            ASSERT_EQ(fsh_codectype(&h), 1u);
            ASSERT_LE(fsh_vl(&h), FSH_MAX_VL);
            ASSERT_EQ(h.seqnum, (uint8_t)(got.headers[ch][0].seqnum + i));
            // Capture already ran before the hand-over, so the first frames may
            // carry nothing; once a frame carries it, every later one does.
            if (h.lati == 0 && h.speed == 0) {
                EXPECT_EQ(handed[ch], 0u) << "frame " << i << " lost the hand-over";
            } else {
                handed[ch]++;
                EXPECT_FLOAT_EQ(h.x, 0.25f) << i;
                EXPECT_FLOAT_EQ(h.z, 1.0f) << i;
                EXPECT_FLOAT_EQ(h.lati, 37.5f) << i;
                EXPECT_FLOAT_EQ(h.speed, 42.0f) << i;
                EXPECT_EQ(fsh_dir_long(&h), 1u) << i;
            }
            if (fsh_vop(&h) == 1) {
                const auto& b = got.first_bytes[ch][i];
                ASSERT_EQ(b.size(), 5u);
                EXPECT_EQ(b[0], 0);
                EXPECT_EQ(b[1], 0);
                EXPECT_EQ(b[2], 0);
                EXPECT_EQ(b[3], 1);
                EXPECT_EQ(b[4], 0x67) << "key frame starts with its SPS";
            }
            if (i > 0) {
                const FSH& p = got.headers[ch][i - 1];
                int64_t dt = ((int64_t)h.sec - p.sec) * 1000 + h.msec - p.msec;
                EXPECT_NEAR(dt, 1000 / FPS[ch], 1) << "capture time steps at the stream's rate";
            }
        }
        // Only the frames captured while the test was setting up may miss it.
        EXPECT_GE(handed[ch], got.headers[ch].size() * 3 / 4);
        std::string file = dir + "/ch" + std::to_string(ch) + ".h264";
        FILE* out = fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        fwrite(got.h264[ch].data(), 1, got.h264[ch].size(), out);
        fclose(out);

        int status = 0;
        std::string dims = run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "stream=width,height", "-of", "csv=p=0", file},
                                       &status);
        ASSERT_EQ(status, 0) << dims;
        EXPECT_EQ(dims, std::to_string(sizes[ch][0]) + "," + std::to_string(sizes[ch][1]) + "\n");
        std::string frames = run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "frame=key_frame,pict_type", "-of", "csv=p=0", file},
                                         &status);
        ASSERT_EQ(status, 0);
        int n = 0, keys = 0;
        size_t pos = 0;
        while (pos < frames.size()) {
            size_t eol = frames.find('\n', pos);
            std::string line = frames.substr(pos, eol - pos);
            pos = eol == std::string::npos ? frames.size() : eol + 1;
            if (line.empty()) continue;
            bool key = line[0] == '1';
            EXPECT_EQ(key, n % FPS[ch] == 0) << "frame " << n << ": " << line;
            EXPECT_NE(line.find(key ? 'I' : 'P'), std::string::npos) << line << " (no B-frames)";
            keys += key;
            n++;
        }
        EXPECT_EQ(n, FPS[ch] * SECONDS);
        EXPECT_EQ(keys, SECONDS);
        std::string dec = run_capture({"ffmpeg", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"}, &status);
        EXPECT_EQ(status, 0) << dec;
        EXPECT_TRUE(dec.empty()) << dec;
    }

    // Audio: a contiguous run of the generated microphone signal, bit for bit.
    ASSERT_GE((int64_t)got.audio.size() * 2, audio_bytes_wanted);
    uint64_t start = 0;
    bool found = false;
    for (uint64_t n = 0; n < 22050ull * 60 && !found; n++) {
        bool ok = true;
        for (int k = 0; k < 32 && ok; k++) ok = got.audio[k] == board_sim_audio_sample(n + k);
        if (ok) {
            start = n;
            found = true;
        }
    }
    ASSERT_TRUE(found) << "audio does not come from the microphone signal";
    for (size_t i = 0; i < got.audio.size(); i++)
        ASSERT_EQ(got.audio[i], board_sim_audio_sample(start + i)) << "sample " << i;
    EXPECT_EQ(start % 1024, 0u) << "whole periods";
}

// The overlay picture handed to a capture driver is taken at the request,
// as a driver copies it from the caller: a caller that reuses or frees its
// buffer afterwards does not change (or crash) the frames encoded later.
TEST_F(PipelineTest, OverlayPictureIsTakenAtTheRequest)
{
    int fd = EncoderVideoInit();
    ASSERT_GT(fd, 0);
    // Capture init opens the devices once per process and the close at the
    // end of a test does not give them back: without streams the pops below
    // would only wait.
    ASSERT_EQ(hal_capture_get_state(0), 1) << "run one test per process";
    ASSERT_EQ(data_queue_init(0, fd, 5), 1);
    constexpr int X = 96, Y = 64, W = 64, H = 32;
    auto* pic = new std::vector<uint8_t>((size_t)W * H * 3 / 2, 128);
    std::fill(pic->begin(), pic->begin() + W * H, 250);  // a bright block
    ASSERT_EQ(hal_capture_set_osd_front(1, 1, X, Y, W, H, pic->data()), 0);
    // Frames written so far, plus the one in the encoder now, may predate the
    // request; the front stream's seqnum counts its frames from 0 here.
    uint64_t before = board_sim_hw_stats().frames[0] + 1;
    ASSERT_LT(before + FPS[0], 256u);
    std::fill(pic->begin(), pic->end(), 16);  // the caller draws its next picture...
    delete pic;                               // ...or lets it go
    int id = data_queue_open_client(0x1);
    std::vector<uint8_t> key;
    for (int guard = 0; guard < 100000 && key.empty(); guard++) {
        FSH* f = nullptr;
        if (data_queue_pop(id, &f) <= 0 || !fsh_vl(f) || fsh_ch(f) != 0 || fsh_vop(f) != 1) continue;
        if (f->seqnum < before) continue;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(f) + FSH_SIZE;
        key.assign(p, p + fsh_vl(f));
    }
    data_queue_close_client(id);
    EncoderVideoStop(0);
    EncoderVideoStop(1);
    EncoderVideoClose();
    data_queue_deinit();
    board_sim_hw_reset();
    ASSERT_FALSE(key.empty());
    std::string in = dir + "/key.h264", out = dir + "/key.gray";
    FILE* fp = fopen(in.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    fwrite(key.data(), 1, key.size(), fp);
    fclose(fp);
    int status = 0;
    std::string log = run_capture({"ffmpeg", "-v", "error", "-i", in, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                                   "gray", "-y", out},
                                  &status);
    ASSERT_EQ(status, 0) << log;
    std::vector<uint8_t> luma(1920 * 1080);
    fp = fopen(out.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fread(luma.data(), 1, luma.size(), fp), luma.size());
    fclose(fp);
    long sum = 0;
    for (int r = Y + 4; r < Y + H - 4; r++)
        for (int c = X + 4; c < X + W - 4; c++) sum += luma[(size_t)r * 1920 + c];
    EXPECT_GT(sum / ((H - 8) * (W - 8)), 230) << "the overlay block is not the picture handed over";
}

// A new frame rate (the command loop changes Record.nFPS around a mode
// change): the encoder restarts its groups at the new rate and the reader
// drops what was still encoded at the old one.
TEST_F(PipelineTest, RateChangeRestartsTheGroupsAtTheNewRate)
{
    DrivingMode driving;
    int fd = EncoderVideoInit();
    ASSERT_GT(fd, 0);
    // Capture init opens the devices once per process and the close at the
    // end of a test does not give them back: without streams the pops below
    // would only wait.
    ASSERT_EQ(hal_capture_get_state(0), 1) << "run one test per process";
    ASSERT_EQ(data_queue_init(0, fd, 5), 1);
    int id = data_queue_open_client(0x1);
    int before = 0;
    for (int guard = 0; guard < 100000 && before < 10; guard++) {
        FSH* f = nullptr;
        if (data_queue_pop(id, &f) > 0 && fsh_vl(f) && fsh_ch(f) == 0) before++;
    }
    ASSERT_EQ(before, 10);
    GetSystemConfig()->camera[0].Record.nFPS = 10;
    EncoderVideoChangeMode(1);
    std::vector<FSH> after;
    for (int guard = 0; guard < 100000 && after.size() < 25; guard++) {
        FSH* f = nullptr;
        if (data_queue_pop(id, &f) <= 0 || !fsh_vl(f) || fsh_ch(f) != 0) continue;
        ASSERT_EQ(fsh_fps(f), 10u) << "a frame at the old rate reached the reader";
        after.push_back(*f);
    }
    data_queue_close_client(id);
    EncoderVideoStop(0);
    EncoderVideoStop(1);
    EncoderVideoClose();
    data_queue_deinit();
    board_sim_hw_reset();
    ASSERT_EQ(after.size(), 25u);
    EXPECT_EQ(fsh_vop(&after[0]), 1u);
    for (size_t i = 0; i < after.size(); i++) {
        EXPECT_EQ(fsh_fc(&after[i]), i % 10) << i;
        if (i > 0) {
            int64_t dt = ((int64_t)after[i].sec - after[i - 1].sec) * 1000 + after[i].msec - after[i - 1].msec;
            EXPECT_NEAR(dt, 100, 1) << i;
        }
    }
}

}  // namespace
