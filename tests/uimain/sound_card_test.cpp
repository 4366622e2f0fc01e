// Sounds played with the real aplay on the simulated board's sound card:
// what reaches the speaker is each file, whole, in request order.
#include "audio_play_ctrl.h"
#include "ui_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

TEST(SoundCard, PromptsReachTheSpeakerInOrder)
{
    if (std::string(TCCSIM_PLUGIN).empty()) GTEST_SKIP() << "no simulated sound card in this build";
    UiBoard board;
    // The configuration redefines the "tcc" device to write into a file on the board, and the
    // wrapper runs the real aplay with it added to the system's ALSA settings.
    std::string conf = board.dir + "/etc/asound.conf";
    board.writeFile("/etc/asound.conf", "pcm_type.tccsim { lib \"" TCCSIM_PLUGIN "\" }\n"
                                        "pcm.!tcc { type tccsim outfile \"" + board.dir + "/var/run/speaker.raw\" }\n");
    board.writeFile("/var/run/.keep", "");
    board.standIn("/usr/bin/aplay", "ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + conf +
                                        " BOARD_SIM_SPEED=20 exec /usr/bin/aplay \"$@\"");
    board.standIn("/usr/bin/amixer");
    // Three prompts of 0.1 s, each a level of its own.
    std::vector<std::string> pcm;
    for (int k = 1; k <= 3; ++k) {
        std::string s;
        // 2,205 samples are 0.1 s at 22,050 Hz. Prompt 1 holds 1000 to 1006, prompt 2 2000 to
        // 2006, prompt 3 3000 to 3006, so none can be found inside another.
        for (int i = 0; i < 2205; ++i) {
            int16_t v = (int16_t)(k * 1000 + (i % 7));
            s.append((const char*)&v, 2);
        }
        pcm.push_back(s);
        board.writeFile("/share/themes/default/sound/00" + std::to_string(k) + ".pcm", s);
    }
    AudioPlayCtrl p;
    ASSERT_TRUE(p.start());
    // All three are requested without waiting in between, so the order rests on the player's
    // queue.
    for (int k = 1; k <= 3; ++k) p.playQueued(("share/themes/default/sound/00" + std::to_string(k) + ".pcm").c_str());
    ASSERT_TRUE(waitFor([&] { return board.journal().size() == 3 && !p.isPlaying(); }, 10000));
    std::string speaker = board.readFile("/var/run/speaker.raw");
    size_t a = speaker.find(pcm[0]), b = speaker.find(pcm[1]), c = speaker.find(pcm[2]);
    // A lost or added sample breaks the match. These checks precede the comparisons because npos,
    // the largest size_t, would pass as "later".
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

}  // namespace
