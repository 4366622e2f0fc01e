// Start-up sequence, camera detection, power-off and signal paths.
#include "system/system.h"

#include "board.h"
#include "disk/disk_manager.h"
#include "disk/disk_zelt.h"
#include "encoder/data_queue.h"
#include "encoder/encoder_manager.h"
#include "encoder/encoder_audio.h"
#include "encoder/encoder_overlay.h"
#include "encoder/encoder_video.h"
#include "hal/plume/hal_audio.h"
#include "hal/plume/hal_capture.h"
#include "hal/plume/hal_encoder.h"
#include "lanefind/audio.h"
#include "lanefind/lanefind_check.h"
#include "core/qma_malloc.h"
#include "run.h"
#include "sys_msg.h"
#include "core/config.h"
#include "core/debug.h"
#include "core/devinfo.h"
#include "core/msgq.h"
#include "core/tick.h"
#include "core/state.h"
#include "event/event_manager.h"
#include "record/record_manager.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

// ANSI colour sequences, joined to the printf formats as adjacent literals. Text that opens with
// RED or GREEN has to end with RESET, or the terminal stays coloured for whatever prints next.
#define RED "\033[1;31m"
#define GREEN "\033[1;32m"
#define RESET "\33[0m"

// Source name printed next to __LINE__ in the log lines. It is fixed text rather than __FILE__, so
// the log prefix stays the same if the file is moved or renamed.
static const char kSource[] = "system/system.main.c";

// ------------------------------------------------------------- start-up

void system_print_banner(void)
{
    // __TIME__ and __DATE__ are those of this translation unit, so the banner shows when this
    // source was last compiled, which can be older than the link of the whole program.
    printf("**********  START Application  **********\n");
    printf("        APP. VERSION       = %s\n", APP_VERSION_TEXT);
    printf("        COMPILED           = %s %s\n", __TIME__, __DATE__);
    printf("        ProcessID = %d\n", (int)getpid());
    printf("*****************************************\n");
    fflush(stdout);
}

namespace {

// One kernel setting: the node to write and the exact text for it, with the newline included, as
// echo would send it.
struct NodeWrite {
    const char* node;
    const char* text;
};

// The values of the early tuning, replaced by system_tune_vm once the
// recorder is configured.
constexpr NodeWrite kEarlyTuning[] = {
    {"/proc/sys/vm/vfs_cache_pressure", "10000\n"},
    {"/sys/block/mmcblk0/queue/scheduler", "noop\n"},
    {"/proc/sys/vm/dirty_expire_centisecs", "1000\n"},
    {"/proc/sys/vm/dirty_writeback_centisecs", "200\n"},
};

// The centisecs nodes count hundredths of a second: 500 lets dirty data age 5 s before it must be
// written, where the early table allowed 10 s. A vfs_cache_pressure of 1 makes the kernel hold on
// to cached directory entries and inodes, the opposite of the early 10000. The I/O scheduler has
// no entry here, so the early choice of noop stays in force.
constexpr NodeWrite kTuning[] = {
    {"/proc/sys/vm/min_free_kbytes", "4096\n"},
    {"/proc/sys/vm/dirty_expire_centisecs", "500\n"},
    {"/proc/sys/vm/dirty_writeback_centisecs", "500\n"},
    {"/proc/sys/vm/dirty_background_ratio", "5\n"},
    {"/proc/sys/vm/dirty_ratio", "1\n"},
    {"/proc/sys/vm/vfs_cache_pressure", "1\n"},
    {"/proc/sys/vm/overcommit_ratio", "100\n"},
};

}  // namespace

// Writes the table in order and keeps no record of failed writes. It does not depend on the
// configuration, so it can run before system_init has loaded it.
void system_tune_vm_early(void)
{
    for (const NodeWrite& w : kEarlyTuning) board_write_node(w.node, w.text);
}

int system_tune_vm(void)
{
    for (const NodeWrite& w : kTuning) board_write_node(w.node, w.text);
    sleep_msec(10);
    return 1;
}

// Brings the recorder up in a fixed order: message queues and configuration first, then the wait
// for the configuration hand-over, then drivers, camera detection and the final kernel tuning. It
// blocks for as long as await_config does.
int system_init(void (*await_config)(void))
{
    system_print_banner();
    speaker_init();
    EncoderAudioInit();
    wdt_init();
    set_debug_switch("1", "1");
    set_debug_switch("1", "3");
    set_debug_switch("0", "6");
    printf(">>>>>1.[app] First, system call is used by this\n");
    // Zero turns off the kernel's hung-task check, so threads that wait long in a driver are not
    // reported.
    board_write_node("/proc/sys/kernel/hung_task_timeout_secs", "0\n");
    printf(">>>>>2.[app] First, system call is used by this\n");
    // The queues must exist before await_config runs, because the configuration phase works on
    // messages from MBOX_SYSTEM.
    msgq_init();
    char partition[256] = {0};
    read_sd_partition(partition);
    DeviceInfo* info = DeviceConfigOpen(DEVICE_INFO_FILE);
    SystemConfig* config = LoadSystemConfig();
    disk_recover_folder("/mnt/SD0", "Driving");
    // A null hook skips the wait and goes on with the configuration as loaded. With a hook,
    // drivers and cameras are not touched until it returns.
    if (await_config) await_config();
    DeviceLoadDrivers(info);
    system_detect_camera(info, config);
    // Must follow the detection: with startup set it decides MAX_CAMERA_CHANNEL and the rates of
    // channels 0 and 1 again from read_camera_check, so what the detection stored for these lasts
    // only until here. The rates of channels 2 and 3 are left alone.
    system_set_channel_fps(1, 0);
    system_tune_vm();
    fflush(stdout);
    return 1;
}

// -------------------------------------------------------- camera detection

namespace {

// A frame setting: the front camera on capture devices 0 and 2, the rear
// on 1 and 3.
void set_front_frame(int cw, int ch, int ow, int oh)
{
    hal_capture_set_camera_frame(0, cw, ch, ow, oh);
    hal_capture_set_camera_frame(2, cw, ch, ow, oh);
}

// The first size pair and the second may differ: the front camera, for example, is set to
// 1920x1080 with 1280x720 when it has to share with a rear camera. Both devices of a camera always
// get the same four values.
void set_rear_frame(int cw, int ch, int ow, int oh)
{
    hal_capture_set_camera_frame(1, cw, ch, ow, oh);
    hal_capture_set_camera_frame(3, cw, ch, ow, oh);
}

// Present when the probe reports either size.
bool rear_present()
{
    // Starting from zero makes a probe that writes nothing count as no camera.
    int w = 0, h = 0;
    hal_capture_isconnected_camera(1, &w, &h);
    return w > 0 || h > 0;
}

// Sets the normal and the parking rate of one channel together. The rates are narrowed to 8 bits,
// so they must lie within 0 to 255, and ch is not checked here, so the caller must pass a valid
// index.
void set_rates(SystemConfig* c, int ch, int fps, int park_fps)
{
    c->camera[ch].Record.nFPS = (uint8_t)fps;
    c->camera[ch].ParkRecord.nFPS = (uint8_t)park_fps;
}

}  // namespace

// Works in four steps: the front sensor type picks channel count and frame sizes, then the
// substream flag, the recording layout and the PAL limit are written to the configuration. Later
// steps may override rates set by earlier ones, so their order matters. The result is 0 on every
// path and carries no information.
int system_detect_camera(DeviceInfo* d, SystemConfig* c)
{
    if (!d || !c) return 0;
    // References, not copies: the tests on enable, size and substream further down read the
    // caller's structure as it stands after the sensor switch has run.
    DeviceCameraInfo& front = d->frontCamera;
    DeviceCameraInfo& rear = d->rearCamera;
    if (front.enable) {
        switch (front.sensorType) {
        case DEV_CAMERA_ZA10S10:
            if (d->useDetectRearCam) {
                if (rear_present()) {
                    MAX_CAMERA_CHANNEL = 2;
                    set_front_frame(1280, 720, 1280, 720);
                    // The second argument tells the encoder side the outcome of the probe: 0 when
                    // the rear camera answered, -1 when it did not.
                    EncoderVideoSetRearStatus(1, 0);
                } else {
                    MAX_CAMERA_CHANNEL = 1;
                    SetCameraEnable(1);
                    set_front_frame(1280, 720, 1280, 720);
                    EncoderVideoSetRearStatus(1, -1);
                    printf(">>>>> app[%s:%d] ZA10S10(autodetect mode):No Exist rear camera. This mean it use only HD\n",
                           kSource, __LINE__);
                }
            } else {
                // Without autodetection two channels are assumed and no probe is made; the frame
                // sizes stay as they were.
                MAX_CAMERA_CHANNEL = 2;
            }
            break;
        case DEV_CAMERA_MT9D111:
            // This sensor is probed whatever useDetectRearCam says, and the capture frame is left
            // unchanged in both outcomes.
            if (rear_present()) {
                MAX_CAMERA_CHANNEL = 2;
                EncoderVideoSetRearStatus(1, 0);
                printf(">>>>> app[%s:%d] AutoDetect model(2CH): front(MT9D111) and rear(MT9D111) exist\n", kSource,
                       __LINE__);
            } else {
                MAX_CAMERA_CHANNEL = 1;
                EncoderVideoSetRearStatus(1, -1);
                printf(">>>>> app[%s:%d] AutoDetect model(1CH):  only front(MT9D111) exist \n", kSource, __LINE__);
            }
            break;
        case DEV_CAMERA_QSP310X:
            // Mode 0 means no probe: only the frame size is chosen, from supportResolution0, and
            // MAX_CAMERA_CHANNEL keeps its earlier value. Other modes probe first, and a missing
            // rear camera leads to one full HD channel whatever the mode.
            if (d->useDetectRearCam == 0) {
                if (front.supportResolution0 == 0) {
                    set_front_frame(1920, 1080, 1920, 1080);
                    printf(">>>>> app[%s:%d] front(QSP310X) and set FHD <<<<<\n", kSource, __LINE__);
                } else if (front.supportResolution0 == 1) {
                    set_front_frame(1920, 1080, 1280, 720);
                    printf(">>>>> app[%s:%d] front(QSP310X) and changed HD <<<<<\n", kSource, __LINE__);
                }
            } else if (!rear_present()) {
                MAX_CAMERA_CHANNEL = 1;
                set_front_frame(1920, 1080, 1920, 1080);
                EncoderVideoSetRearStatus(1, -1);
                printf(">>>>> app[%s:%d] QSP310X(autodetect mode):No Exist rear camera. This mean it use only FHD\n",
                       kSource, __LINE__);
            } else {
                MAX_CAMERA_CHANNEL = 2;
                EncoderVideoSetRearStatus(1, 0);
                // With both cameras present, mode 1 lowers the front to 1280x720 and updates the
                // stored size and resolution flags to match, while mode 2 keeps the front at
                // 1920x1080.
                if (d->useDetectRearCam == 1) {
                    set_front_frame(1920, 1080, 1280, 720);
                    SetCameraSize(0, 1280, 720);
                    SetSupportResolution0(0, 1);
                    SetSupportResolution1(0, 255);
                    SetCameraEnable(1);
                    printf(">>>>> app[%s:%d] QSP310X(autodetect mode):Exist front and rear camera! HD1+HD1\n", kSource,
                           __LINE__);
                } else if (d->useDetectRearCam == 2) {
                    set_front_frame(1920, 1080, 1920, 1080);
                    SetCameraEnable(1);
                    printf(">>>>> app[%s:%d] QSP310X(autodetect mode):Exist front and rear camera! FH1+HD1\n", kSource,
                           __LINE__);
                } else {
                    set_front_frame(0, 0, 0, 0);
                }
            }
            break;
        case DEV_CAMERA_MV9335:
            set_front_frame(1920, 1080, 1920, 1080);
            printf(">>>>> app[%s:%d] MV9335:Exist front and rear camera!\n", kSource, __LINE__);
            break;
        case DEV_CAMERA_MV9317:
            set_front_frame(1280, 720, 1280, 720);
            printf(">>>>> app[%s:%d] MV9317:Exist front and rear camera!\n", kSource, __LINE__);
            break;
        default:
            break;
        }
    }
    if (rear.enable && rear.sensorType == DEV_CAMERA_TVP5150) {
        set_rear_frame(720, 480, 720, 480);
        printf(">>>>> app[%s:%d] MT9D111:maybe Exist front and rear camera(D1-DEV_CAMERA_TVP5150)\n", kSource,
               __LINE__);
    }

    // Substreams need both cameras enabled and both able to deliver one. They are recorded as
    // channels 2 and 3, next to the main channels 0 and 1.
    if (front.enable == 1 && front.supportSubstream == 1 && rear.enable == 1 && rear.supportSubstream == 1) {
        c->RecMan.bSubStream = 1;
        for (int ch = 2; ch <= 3; ++ch) {
            set_rates(c, ch, 25, 25);
            c->camera[ch].Record.nResol = 5;
        }
        printf(">>>>> app[%s:%d] Use substream\n", kSource, __LINE__);
    } else {
        // Cleared explicitly, so that a flag from the loaded configuration does not survive on a
        // device that cannot serve it.
        c->RecMan.bSubStream = 0;
        printf(">>>>> app[%s:%d] Not Use substream\n", kSource, __LINE__);
    }
    c->RecMan.bAVI = 1;

    auto is = [](const DeviceCameraInfo& k, int w, int h) { return k.width == w && k.height == h; };
    // Two cameras at 1280x720, or 1280x720 with a 720x480 rear, keep the configured rates and
    // resolutions. A 1920x1080 front with an enabled rear fits neither this test nor the next and
    // ends in the last branch, with 25 fps on both channels.
    if (front.enable && rear.enable && is(front, 1280, 720) && (is(rear, 1280, 720) || is(rear, 720, 480))) {
        // layout kept
    } else if (front.enable && !rear.enable && (is(front, 1920, 1080) || is(front, 1280, 720))) {
        // A lone 1280x720 front also reaches this branch but keeps its configured values; only
        // 1920x1080 is forced to 30 fps, with channel 1 set to 0.
        if (is(front, 1920, 1080)) {
            set_rates(c, 0, 30, 30);
            c->camera[0].Record.nResol = 0;
            set_rates(c, 1, 0, 0);
            printf("[%s:%d]@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@ 1CH : 1080P@30fps : Sub Stream(x) @@@@@@@@@@@\n", kSource,
                   __LINE__);
        }
    } else {
        set_rates(c, 0, 25, 25);
        set_rates(c, 1, 25, 25);
        c->camera[0].Record.nResol = 0;
        c->camera[1].Record.nResol = 1;
        printf("[%s:%d]@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@ 2CH : 1080P@25fps + 720P@15fps : Sub Stream(x) @@@@@@@@@@@\n",
               kSource, __LINE__);
    }

    if (c->System.bPAL == 1) {
        // Bounded by the configuration array as well as the channel count, so a larger
        // MAX_CAMERA_CHANNEL cannot index past the array.
        for (int ch = 0; ch < MAX_CAMERA_CHANNEL && ch < CAMERA_CONFIG_COUNT; ++ch) {
            RecordConfig& r = c->camera[ch].Record;
            // The recording rate is only capped: 30 becomes 25, while 15 stays 15. The parking
            // rate is set to 25 whatever it was.
            if (r.nFPS > 25) r.nFPS = 25;
            c->camera[ch].ParkRecord.nFPS = 25;
            printf(">>>>>>>>>>>>>> PAL mode : recordFPS(%d):%d, ParkingFPS(%d):%d <<<<<<<<<<<\n", ch, r.nFPS, ch, 25);
        }
    }
    fflush(stdout);
    return 0;
}

void system_set_channel_fps(int startup, int parking)
{
    SystemConfig* c = GetSystemConfig();
    // Only a change to parking (startup 0, parking 1) with parkingRec at 0 takes the other branch,
    // which drops to one channel without a probe. For example, (1, 0) and (0, 0) always check the
    // camera, and (0, 1) does so only when parkingRec is not 0.
    if (startup || parking != 1 || c->parkingRec != 0) {
        if (read_camera_check()) {
            MAX_CAMERA_CHANNEL = 2;
            set_rates(c, 0, 25, 25);
            set_rates(c, 1, 30, 30);
        } else {
            MAX_CAMERA_CHANNEL = 1;
            set_rates(c, 0, 30, 30);
            // Without a second camera, channel 1 still gets 30 fps at start-up but 0 on later
            // calls.
            set_rates(c, 1, startup ? 30 : 0, startup ? 30 : 0);
        }
    } else {
        MAX_CAMERA_CHANNEL = 1;
        set_rates(c, 0, 30, 30);
        set_rates(c, 1, 0, 0);
    }
}

// ------------------------------------------------------------- power-off

namespace {

// Set once and never cleared, since every path that claims it ends the process.
std::atomic<bool> g_exit_started{false};

// The first exit path to start runs to its end; one that starts meanwhile
// (a signal during a power-off, a power-off code during the signal path)
// waits for that end instead of racing it to exit().
void claim_exit_path()
{
    // exchange returns the former value, so exactly one caller sees false and goes on. The loop is
    // needed because pause returns after each handled signal; the waiting thread ends with the
    // process.
    if (g_exit_started.exchange(true))
        for (;;) pause();
}

// Waits while the record manager reports activity; bounded.
void wait_record_closed(int polls, uint32_t sleep_ms)
{
    // The longest wait is about polls times sleep_ms. Running out of polls is not reported, and
    // the caller carries on with the shutdown either way.
    for (int i = 0; i < polls && get_record_status() != 0; ++i) sleep_msec(sleep_ms);
}

// Mode 2 also stops the encoders; any other mode leaves them running. The running flag is cleared
// in every mode, before the caller posts the close messages.
void stop_capture_side(int mode)
{
    hal_display_alphablend_set_onoff(0);
    if (mode == 2) {
        EncoderStopAll();
        printf("[%s:%d] close capture/encoder, and power off rear camera\n", kSource, __LINE__);
    }
    SystemSetRunning(0);
}

void run_sync() { board_run({"/bin/sync"}); }

// Set as the last act of t_release_modules and polled by leave, which therefore never has to join
// a thread that might hang.
std::atomic<bool> g_modules_released{false};

// Stops and joins the worker threads, then frees what their modules hold,
// users before what they use: events feed the record manager, which writes
// through the file manager, and the recording and audio threads read and
// fill the frame queue.
void* t_release_modules(void*)
{
    pthread_setname_np(pthread_self(), "t_release");
    overlay_manager_stop();
    lanefind_check_stop();
    play_audio_manager_stop();
    deinit_event_manager();
    deinit_recoding();
    EncoderAudioJoin();
    deinit_disk_manager();
    vx_disk_manage_deinit();
    data_queue_deinit();
    hal_encoder_release();
    g_modules_released = true;
    return nullptr;
}

// The end of every exit path, once the files are closed and synced. Memory
// is released only after the threads that use it have ended; a worker that
// does not end within the bound (a driver wait that never returns) keeps
// everything it may touch, and the process ends without exit handlers or
// destructors, which would free under it.
[[noreturn]] void leave(int status)
{
    // The release runs on its own thread so that a blocking join inside it cannot hold up the
    // exit: a limit of 3000 ms, for example, would give 300 checks of 10 ms. If the thread cannot
    // be created, the wait is skipped and the memory is left in place.
    pthread_t t;
    if (pthread_create(&t, nullptr, t_release_modules, nullptr) == 0) {
        for (int i = 0; i < SYSTEM_RELEASE_LIMIT_MS / 10 && !g_modules_released.load(); ++i) sleep_msec(10);
    }
    if (g_modules_released.load()) {
        qma_malloc_report();
    } else {
        printf("[%s:%d] worker threads still running after %d ms: their memory stays with them\n", kSource, __LINE__,
               SYSTEM_RELEASE_LIMIT_MS);
        qma_malloc_print_report();
    }
    // _exit does not flush stdio buffers, so the last log lines would be lost without these calls.
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

}  // namespace

// Power-off that tells the user interface when it is done. Closing is asynchronous: the messages
// only ask the modules to stop, and get_record_status shows when the recorder has finished. Does
// not return.
void system_shutdown(int mode)
{
    claim_exit_path();
    stop_capture_side(mode);
    MSGQ_POST(MBOX_AUDIO_PLAY, MSG_AUDIO_PLAY_CLOSE, 0);
    MSGQ_POST(MBOX_RECORD, MSG_RECORD_CLOSE, 0);
    MSGQ_POST(MBOX_DISK, MSG_DISK_MAN_CLOSE, 0);
    printf(GREEN "[SYSTEM] Waiting for recording module closing\n" RESET);
    fflush(stdout);
    wait_record_closed(SYSTEM_CLOSE_POLLS, 1);
    printf(GREEN "[SYSTEM] Recorder  closing\n" RESET);
    fflush(stdout);
    // Comes after the wait, so that what the recorder wrote while closing is flushed to the card
    // too.
    run_sync();
    // Sent only once the data is synced, and before leave, after which nothing more can be posted.
    app_send_message(MBOX_UI, MSG_UI_CLOSED_TRAKUL);
    reset_signal_handlers();
    leave(0);
}

// Differs from system_shutdown in its own poll limit with 100 ms steps, in switching the audio
// output off directly instead of closing playback by message, and in sending no notice to the user
// interface.
void system_shutdown_instantly(int mode)
{
    claim_exit_path();
    stop_capture_side(mode);
    MSGQ_POST(MBOX_RECORD, MSG_RECORD_CLOSE, 0);
    MSGQ_POST(MBOX_DISK, MSG_DISK_MAN_CLOSE, 0);
    printf(GREEN "[SYSTEM] Waiting for recording module closing : record:%#x\n" RESET, (unsigned)get_record_status());
    fflush(stdout);
    wait_record_closed(SYSTEM_CLOSE_POLLS_INSTANT, 100);
    printf(GREEN "[SYSTEM] Waiting for recording module closing : record:%#x\n" RESET, (unsigned)get_record_status());
    fflush(stdout);
    run_sync();
    hal_audio_output_set_enable(0);
    reset_signal_handlers();
    leave(0);
}

// Has the signature of a signal callback. Run that way it executes on the signal thread, not
// inside the handler, which is why it may print, sleep and post messages.
void system_on_signal(void)
{
    claim_exit_path();
    printf(RED "[%s:%d] [SYSTEM] Recorder  SIGNAL\n" RESET, kSource, __LINE__);
    fflush(stdout);
    stop_capture_side(2);
    MSGQ_POST(MBOX_AUDIO_PLAY, MSG_AUDIO_PLAY_CLOSE, 0);
    MSGQ_POST(MBOX_RECORD, MSG_RECORD_CLOSE, 0);
    wait_record_closed(SYSTEM_CLOSE_POLLS, 1);
    printf(RED "[%s:%d] [SYSTEM] Recorder  closing\n" RESET, kSource, __LINE__);
    fflush(stdout);
    run_sync();
    reset_signal_handlers();
    leave(0);
}

// ---------------------------------------------------------------- signals

namespace {

// The one list used to block, install and reset the signals. A signal added here also needs a line
// in kSignalLines, or the handler prints only its START and END frame.
constexpr int kSignals[] = {SIGBUS, SIGINT, SIGSEGV, SIGQUIT, SIGABRT, SIGTERM, SIGFPE};

// The whole text each signal prints, built before any signal can arrive:
// the handler itself only write()s it.
struct SignalText {
    int sig;
    const char* line;
};
constexpr SignalText kSignalLines[] = {
    {SIGINT, "sig_handler : SIGINT \n"},  {SIGQUIT, "sig_handler : SIGQUIT\n"},
    {SIGABRT, "sig_handler : SIGABRT\n"}, {SIGBUS, "sig_handler : SIGBUS \n"},
    {SIGFPE, "sig_handler : SIGFPE\n"},   {SIGSEGV, "sig_handler : SIGSEGV\n"},
    {SIGTERM, "sig_handler : SIGTERM\n"},
};

// Longest time the signal path may take before the process is ended
// without it (a thread that faulted may hold a lock the path needs).
constexpr unsigned kSignalPathLimitSec = 15;

// Stored before the handlers are installed, so the first signal already finds it. When null, the
// signal thread just ends the process.
void (*g_signal_callback)(void) = nullptr;
// Carries one byte from the handler to the signal thread; -1 means not created yet. write on a
// pipe is allowed in a handler, while locks and condition variables are not.
int g_signal_pipe[2] = {-1, -1};
pthread_t g_signal_thread;
std::atomic<bool> g_signal_thread_started{false};
// Lets only the first signal start the alarm and wake the signal thread. Later ones still print
// their text but cannot extend the time limit.
volatile sig_atomic_t g_signal_seen = 0;

// Uses no stdio, so the handler may call it. A short write continues with the rest: if 12 of 30
// bytes go out, the next round sends the remaining 18. Errors other than EINTR drop the text,
// since there is nowhere to report them.
void write_all(const char* s)
{
    size_t len = strlen(s);  // async-signal-safe
    while (len > 0) {
        ssize_t n = write(1, s, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s += n;
        len -= (size_t)n;
    }
}

// Signals after which the interrupted thread must not go on: a fault would
// repeat, abort() would end the process before the signal path ran.
bool is_fault(int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGABRT; }

// Limited to async-signal-safe calls, because it can interrupt a thread in the middle of malloc or
// printf. The real work is passed to signal_thread through the pipe.
void sig_handler(int sig)
{
    int saved = errno;
    write_all(RED "\n\n START : sig_handler =============================================\n");
    for (const SignalText& t : kSignalLines)
        if (t.sig == sig) write_all(t.line);
    write_all(" END : sig_handler =============================================\n\n" RESET);
    if (!g_signal_seen) {
        g_signal_seen = 1;
        // SIGALRM is not among the handled signals, so its default action ends the process if the
        // signal path hangs.
        alarm(kSignalPathLimitSec);
        unsigned char b = (unsigned char)sig;
        if (write(g_signal_pipe[1], &b, 1) < 0) {
            // No signal thread to run the path: end here.
            _exit(0);
        }
    }
    // The interrupted code may be about to read errno, which the writes above can change.
    errno = saved;
    // After SIGINT, SIGTERM or SIGQUIT the handler returns, so the interrupted thread can go on
    // and help close the files. After a fault it is parked here until the process ends.
    if (is_fault(sig))
        for (;;) pause();
}

// Sleeps in read until the handler sends a byte, then runs the callback once. A closed or failing
// pipe ends the thread without running it; if the callback returns, the process ends here.
void* signal_thread(void*)
{
    pthread_setname_np(pthread_self(), "t_signal");
    for (;;) {
        unsigned char b;
        ssize_t n = read(g_signal_pipe[0], &b, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return nullptr;
    }
    if (g_signal_callback) g_signal_callback();
    _exit(0);
}

}  // namespace

// May be called again: the pipe and the thread are made once, while the handlers are set on each
// call, which also restores them after a reset. Returns 0 when the pipe cannot be created, before
// any handler is changed.
int install_signal_handlers(void)
{
    if (g_signal_pipe[0] < 0 && pipe2(g_signal_pipe, O_CLOEXEC) != 0) return 0;
    if (!g_signal_thread_started.exchange(true)) {
        // The signal thread never takes these signals, so a signal always
        // interrupts a thread that is not running the signal path.
        sigset_t block, old;
        sigemptyset(&block);
        for (int s : kSignals) sigaddset(&block, s);
        // A new thread inherits the mask of its creator, so the signals are blocked just around
        // pthread_create and the caller's own mask is restored afterwards.
        pthread_sigmask(SIG_BLOCK, &block, &old);
        pthread_create(&g_signal_thread, nullptr, signal_thread, nullptr);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig_handler;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART, a blocking call interrupted by one of these signals can fail with EINTR,
    // so callers have to be ready for that.
    sa.sa_flags = 0;
    for (int s : kSignals) sigaction(s, &sa, nullptr);
    return 1;
}

int register_signal_callback(void (*callback)(void))
{
    g_signal_callback = callback;
    return install_signal_handlers();
}

// The exit paths call this just before leave. From then on a second signal gets the default action
// and can end the process at once, even while modules are being released.
void reset_signal_handlers(void)
{
    for (int s : kSignals) signal(s, SIG_DFL);
}
