// Audio capture and playback through the simulated board's real ALSA
// configuration: "plug:tcc", the "ADC PCM" element and "tccvol".
#include "board.h"
#include "dev.h"
#include "encoder/data_queue.h"
#include "encoder/encoder_audio.h"
#include "encoder/encoder_video.h"
#include "hal/plume/hal_audio.h"
#include "hal/plume/hal_capture.h"
#include "sim_hw.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "mux_stub.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <thread>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// These tests run audio capture, playback and the encoder's audio thread against a simulated sound
// card whose files live in one temporary directory. The suite setup creates that directory and the
// card configuration before a test opens a device. Capture is checked against the generated
// signal, sample by sample, and playback by the size of the speaker file. The last tests start the
// audio thread itself: one counts the bytes it puts in the data queue beside the video, the other
// measures its CPU time.
class AudioTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir("media_audio_");
        board_sim_set_speed(8.0);
        setenv("BOARD_SIM_SPEED", "8", 1);
        ASSERT_FALSE(board_sim_alsa_setup(dir_->path(), 10).empty());
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // Shared by the whole suite: gtest builds a new fixture object for each test, so a non-static
    // member would not outlive one test.
    static TempDir* dir_;
};
TempDir* AudioTest::dir_ = nullptr;

TEST_F(AudioTest, CaptureDeliversTheGeneratedSignalAndMuteSilencesIt)
{
    ASSERT_EQ(hal_audio_input_open(), 1);
    ASSERT_EQ(hal_audio_input_unmute(), 1);
    ASSERT_EQ(hal_audio_input_start(), 1);
    std::vector<int16_t> period(AUDIO_PERIOD_FRAMES);
    // Position in the generated signal, carried across periods, so one lost or repeated sample
    // shifts the comparisons after it.
    uint64_t n = 0;
    for (int p = 0; p < 6; p++) {
        ASSERT_EQ(hal_audio_input_read(period.data()), 0);
        for (int i = 0; i < AUDIO_PERIOD_FRAMES; i++, n++)
            ASSERT_EQ(period[i], board_sim_audio_sample(n)) << "sample " << n;
    }
    // Muted capture keeps the stream going, with silence.
    ASSERT_EQ(hal_audio_input_mute(), 1);
    EXPECT_EQ(hal_audio_input_get_state(), 0);
    ASSERT_EQ(hal_audio_input_read(period.data()), 0);
    for (int16_t s : period) ASSERT_EQ(s, 0);
    hal_audio_input_unmute();
    ASSERT_EQ(hal_audio_input_read(period.data()), 0);
    // The muted read used up a period of the signal too. After six periods n is 6 *
    // AUDIO_PERIOD_FRAMES, the silent one was the seventh, and the next sample heard is at 7 *
    // AUDIO_PERIOD_FRAMES.
    n += AUDIO_PERIOD_FRAMES;
    EXPECT_EQ(period[0], board_sim_audio_sample(n));
    hal_audio_input_close();
}

TEST_F(AudioTest, PlaybackWritesWholePeriodsAndDropsTheRemainder)
{
    ASSERT_EQ(hal_audio_output_open(), 1);
    // 65084 bytes are 31 periods of 2048 (63488 bytes) and 1596 bytes over; that remainder must
    // not reach the file.
    std::vector<int16_t> tone(65084 / 2);
    for (size_t i = 0; i < tone.size(); i++) tone[i] = (int16_t)(i * 13);
    hal_audio_output_play(tone.data(), 65084);
    hal_audio_output_drain();
    hal_audio_output_close();
    struct stat st;
    ASSERT_EQ(stat((dir_->path() + "/speaker.raw").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 31 * 2048);
}

long file_size(const std::string& path)
{
    struct stat st;
    // A missing file counts as empty, so growth can be measured before the card has written
    // anything.
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : 0;
}

// A tone shorter than the output buffer, written without a drain as the
// tone player writes it: the card plays it (the stream is started).
TEST_F(AudioTest, ToneShorterThanTheBufferIsPlayedWithoutADrain)
{
    std::string out = dir_->path() + "/speaker.raw";
    ASSERT_EQ(hal_audio_output_open(), 1);
    // Only growth from here on counts, whatever earlier playback left in the file.
    long before = file_size(out);
    std::vector<int16_t> tone(2 * AUDIO_PERIOD_FRAMES, 1234);
    hal_audio_output_play(tone.data(), (int)tone.size() * 2);
    for (int i = 0; i < 200 && file_size(out) - before < 2 * AUDIO_PERIOD_BYTES; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Measured before the close, so the close cannot be what pushes the tone out. The loop above
    // waits about two seconds at most.
    EXPECT_EQ(file_size(out) - before, 2 * AUDIO_PERIOD_BYTES);
    hal_audio_output_close();
}

// Video streams while every capture read fails (no capture device): the
// audio track still grows with the pictures, as silence.
TEST_F(AudioTest, FailedCaptureReadsBecomeSilenceInStepWithTheVideo)
{
    TempBoardRoot root("media_audio_root_");
    board_sim_hw_reset();
    board_sim_set_speed(1.0);
    MuxStubInstalled mux;
    SystemConfig* cfg = GetSystemConfig();
    MAX_CAMERA_CHANNEL = 1;
    cfg->camera[0].Record.nFPS = 25;
    cfg->camera[0].Record.nResol = 5;
    cfg->camera[0].Record.nQuality = 1;
    cfg->camera[2].Record.nFPS = 15;
    cfg->camera[2].Record.nResol = 6;
    cfg->System.bPAL = 0;
    cfg->RecMan.bSubStream = 0;
    int fd = EncoderVideoInit();
    ASSERT_GT(fd, 0);
    ASSERT_EQ(hal_capture_get_state(0), 1) << "run one test per process";
    ASSERT_EQ(data_queue_init(0, fd, 5), 1);
    hal_audio_input_close();
    ASSERT_EQ(EncoderAudioCreateThread(), 0);
    int id = data_queue_open_client(0x1);
    ASSERT_GE(id, 0);
    size_t video = 0, audio_bytes = 0, loud = 0;
    while (video < 75) {  // three seconds of pictures
        FSH* f = nullptr;
        int size = data_queue_pop(id, &f);
        if (size <= 0) continue;
        uint32_t vl = fsh_vl(f), al = fsh_al(f);
        // The audio follows the video bytes in the same packet; vl is 0 when there is no picture.
        if (al) {
            // Samples sit at any byte offset of the ring.
            const uint8_t* s = reinterpret_cast<const uint8_t*>(f) + FSH_SIZE + vl;
            // A sample is non-zero when either of its bytes is, so no unaligned 16-bit read is
            // needed.
            for (uint32_t i = 0; i + 1 < al; i += 2) loud += (s[i] | s[i + 1]) != 0;
            audio_bytes += al;
        }
        // Audio-only packets and other channels do not count as pictures, though their audio was
        // added above.
        if (vl && !(f->state & FSH_AUDIO_ONLY) && fsh_ch(f) == 0) video++;
    }
    data_queue_close_client(id);
    // The audio thread and the video end before the queue that carries their packets is torn down.
    EncoderAudioJoin();
    EncoderVideoStop(0);
    EncoderVideoClose();
    data_queue_deinit();
    board_sim_hw_reset();
    // Two bytes a sample, and 25 pictures a second as set in nFPS: 75 pictures make 3.0 s, so 2.5
    // to 3.5 s of audio pass.
    double audio_s = audio_bytes / (2.0 * AUDIO_RATE), video_s = video / 25.0;
    EXPECT_NEAR(audio_s, video_s, 0.5) << "audio " << audio_s << " s against " << video_s << " s of video";
    EXPECT_EQ(loud, 0u);
}

TEST_F(AudioTest, OutputGainControlIsFound)
{
    EXPECT_GT(hal_audio_output_find_tccvol(), 0);
    EXPECT_EQ(hal_audio_output_apply_gain(150), 0);
}

// CPU seconds used so far by the threads named name.
double thread_cpu(const char* name)
{
    double total = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string stat = std::string("/proc/self/task/") + e->d_name + "/stat";
        FILE* f = fopen(stat.c_str(), "r");
        if (!f) continue;
        char buf[1024];
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        char* open = strchr(buf, '(');
        // The last parenthesis, because a thread name may contain one itself. Linux keeps 15
        // characters of a name, so a longer one would never match here.
        char* close = strrchr(buf, ')');
        if (!open || !close || std::string(open + 1, close) != name) continue;
        char* p = close + 2;
        // Two characters past the parenthesis is field 3, the state. Eleven steps lead to field
        // 14, the user time, with the system time after it, both in clock ticks.
        for (int field = 3; field < 14 && p; field++) p = strchr(p, ' ') ? strchr(p, ' ') + 1 : nullptr;
        unsigned long ut = 0, st = 0;
        if (p && sscanf(p, "%lu %lu", &ut, &st) == 2) total += (double)(ut + st) / sysconf(_SC_CLK_TCK);
    }
    closedir(d);
    return total;
}

// The audio thread with capture stopped, then with no capture device at
// all: nothing enters the encoder, and the loop polls instead of spinning.
TEST_F(AudioTest, AudioLoopIdlesWhileCaptureIsStoppedOrTheDeviceIsGone)
{
    // The order matters: the first pass opens the input without starting it, and its close at the
    // end leaves the second pass without a device.
    for (bool with_device : {true, false}) {
        SCOPED_TRACE(with_device ? "capture stopped" : "no capture device");
        if (with_device) {
            ASSERT_EQ(hal_audio_input_open(), 1);
        }
        ASSERT_EQ(EncoderAudioCreateThread(), 0);
        // Lets the thread settle, so its start-up cost stays out of the measurement.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        double before = thread_cpu("t_audio_rec");
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        double used = thread_cpu("t_audio_rec") - before;
        // Joined before the close, so the thread is no longer reading when the input goes away.
        EncoderAudioJoin();
        hal_audio_input_close();
        EXPECT_EQ(board_sim_hw_stats().audio_blocks, 0u);
        EXPECT_LT(used, 0.3) << "the audio loop spins";
    }
}

}  // namespace
