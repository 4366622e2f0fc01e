// The ALSA configuration of the simulated board.
#include "sim_hw.h"

#include "tccsim_signal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef TCCSIM_PLUGIN_PATH
#define TCCSIM_PLUGIN_PATH ""
#endif

int16_t board_sim_audio_sample(uint64_t n) { return tccsim_signal(n); }

std::string board_sim_alsa_setup(const std::string& dir, int seconds, bool play_to_file)
{
    (void)seconds;  // the signal is generated, not stored
    std::string conf = dir + "/asound.conf";
    FILE* f = fopen(conf.c_str(), "w");
    if (!f) return "";
    std::string plugin = TCCSIM_PLUGIN_PATH;
    const char* env = getenv("BOARD_SIM_ALSA_PLUGIN");
    if (env && *env) plugin = env;
    fprintf(f,
            "# Sound card of the simulated board: \"plug:tcc\" captures the generated\n"
            "# microphone signal and plays to %s; the mixer keeps its values in\n"
            "# mixer.state beside this file.\n"
            "pcm_type.tccsim { lib \"%s\" }\n"
            "ctl_type.tccsim { lib \"%s\" }\n"
            "pcm.!tcc { type tccsim outfile \"%s\" }\n"
            "pcm.!default \"plug:tcc\"\n"
            "ctl.!default { type tccsim state \"%s\" }\n",
            play_to_file ? "a file" : "nowhere", plugin.c_str(), plugin.c_str(),
            play_to_file ? (dir + "/speaker.raw").c_str() : "", (dir + "/mixer.state").c_str());
    fclose(f);
    std::string path = "/usr/share/alsa/alsa.conf:" + conf;
    setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    return conf;
}
