// Audio capture and playback through the simulated board's real ALSA
// configuration: "plug:tcc", the "ADC PCM" element and "tccvol".
#include "hal/plume/hal_audio.h"
#include "sim_hw.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

class AudioTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/media_audio_XXXXXX";
        dir_ = mkdtemp(tmpl);
        board_sim_set_speed(8.0);
        setenv("BOARD_SIM_SPEED", "8", 1);
        ASSERT_FALSE(board_sim_alsa_setup(dir_, 10).empty());
    }
    static std::string dir_;
};
std::string AudioTest::dir_;

TEST_F(AudioTest, CaptureDeliversTheGeneratedSignalAndMuteSilencesIt)
{
    ASSERT_EQ(hal_audio_input_open(), 1);
    ASSERT_EQ(hal_audio_input_unmute(), 1);
    ASSERT_EQ(hal_audio_input_start(), 1);
    std::vector<int16_t> period(AUDIO_PERIOD_FRAMES);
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
    n += AUDIO_PERIOD_FRAMES;
    EXPECT_EQ(period[0], board_sim_audio_sample(n));
    hal_audio_input_close();
}

TEST_F(AudioTest, PlaybackWritesWholePeriodsAndDropsTheRemainder)
{
    ASSERT_EQ(hal_audio_output_open(), 1);
    std::vector<int16_t> tone(65084 / 2);
    for (size_t i = 0; i < tone.size(); i++) tone[i] = (int16_t)(i * 13);
    hal_audio_output_play(tone.data(), 65084);
    hal_audio_output_drain();
    hal_audio_output_close();
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/speaker.raw").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 31 * 2048);
}

TEST_F(AudioTest, OutputGainControlIsFound)
{
    EXPECT_GT(hal_audio_output_find_tccvol(), 0);
    EXPECT_EQ(hal_audio_output_apply_gain(150), 0);
}

}  // namespace
