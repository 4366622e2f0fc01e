// trakul: the recorder. Started by uimain as "./bin/trakul" without
// arguments; ends only through a power-off code or a fatal signal.
#include "encoder/encoder_manager.h"
#include "board.h"
#include "disk/disk_manager.h"
#include "encoder/encoder_overlay.h"
#include "lanefind/audio.h"
#include "lanefind/lanefind_check.h"
#include "system/app.h"
#include "system/system.h"
#include "event/event_manager.h"
#include "playback/playback_manager.h"
#include "record/record_manager.h"

#include <cstdio>

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    system_tune_vm_early();
    register_signal_callback(system_on_signal);
    system_init(SystemWaitingCfgComplete);
    init_disk_manager();
    EncoderInit();
    init_recoding();
    init_overlay_manager();
    init_event_manager();
    init_playback();
    board_write_node("/proc/mux_message", "d\n");
    create_lanefind_check_thread();
    init_play_audio_manager();
    AppStart();
}
