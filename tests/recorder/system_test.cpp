/*
 * Checks how the recorder settles its camera layout and frame rates, and how it ends on signals
 * and at power-off, on a simulated board. The camera tests describe the hardware in a DeviceInfo
 * or the rear-camera check node, run the detection, and compare the shared settings and the
 * printed text. The signal tests end the process they run in, so each runs in a forked child, and
 * the parent judges its exit status and captured output.
 */
#include "system/app.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "system/system.h"

#include "board.h"
#include "temp_root.h"
#include "dev.h"
#include "core/state.h"

#include <linux/videodev2.h>
#include <memory>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::make_unique<TempBoardRoot>(
            "system_test.", std::initializer_list<const char*>{"/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060"});
        root_ = dir_->path();
        // Device description and settings are shared by the whole process and start afresh here.
        // MAX_CAMERA_CHANNEL is not reset, so a test that needs a certain start value sets it
        // itself.
        memset(GetDeviceInfo(), 0, sizeof(DeviceInfo));
        SystemConfig c;
        memset(&c, 0, sizeof c);
        SystemConfigSetDefault(&c, 0, 0);
        SetSystemConfig(&c);
    }
    void TearDown() override { dir_.reset(); }
    // The stream is a temporary, so the file is written and closed by the end of the statement and
    // the next call can read it. Older text is replaced.
    void set_check(const char* text) { std::ofstream(root_ + REAR_CAMERA_CHECK_NODE) << text; }
    std::unique_ptr<TempBoardRoot> dir_;
    std::string root_;
};

struct CamSpec {
    int enable, w, h;
};

// Each row gives the hardware and the settings expected from it. Two 1080P and 720P cameras lower
// the front from 30 to 25 fps, for instance, while a front camera alone stays at 30. With PAL the
// front ends at 25 although the printed layout still says 30fps, so text and stored rate are
// checked separately.
TEST_F(SystemTest, DetectCameraLayouts)
{
    // The cameras are the simulated board's: the rear one answers the probe
    // only when the board's check node says it is plugged in.
    struct Case {
        const char* name;
        int sensor, detect, pal;
        CamSpec front, rear;
        const char* plugged;  // rear-camera check node
        int substream;  // both cameras offer a sub-stream
        const char* line;  // expected layout text, or "" for none
        int fps0, park0, resol0, fps1, resol1;
    };
    const Case cases[] = {
        {"FHD front only", DEV_CAMERA_QSP310X, 0, 0, {1, 1920, 1080}, {0, 0, 0}, "0", 0, "1CH : 1080P@30fps", 30, 30,
         0, 0, 9},
        {"FHD front, rear enabled", DEV_CAMERA_QSP310X, 2, 0, {1, 1920, 1080}, {1, 1280, 720}, "1", 0,
         "2CH : 1080P@25fps + 720P@15fps", 25, 25, 0, 25, 1},
        {"FHD front, rear detected", DEV_CAMERA_QSP310X, 2, 0, {1, 1920, 1080}, {1, 1280, 720}, "1", 0,
         "Exist front and rear camera! FH1+HD1", 25, 25, 0, 25, 1},
        {"FHD front, no rear plugged", DEV_CAMERA_QSP310X, 2, 0, {1, 1920, 1080}, {0, 1280, 720}, "0", 0,
         "No Exist rear camera. This mean it use only FHD", 30, 30, 0, 0, 9},
        {"HD front and rear keep", DEV_CAMERA_ZA10S10, 0, 0, {1, 1280, 720}, {1, 720, 480}, "1", 0, "", 30, 30, 9, 30,
         9},
        {"HD front only keeps", DEV_CAMERA_MV9317, 0, 0, {1, 1280, 720}, {0, 0, 0}, "0", 0, "", 30, 30, 9, 30, 9},
        {"front only, another size", DEV_CAMERA_MV9317, 0, 0, {1, 720, 480}, {0, 0, 0}, "0", 0,
         "2CH : 1080P@25fps + 720P@15fps", 25, 25, 0, 25, 1},
        {"PAL caps at 25", DEV_CAMERA_QSP310X, 0, 1, {1, 1920, 1080}, {0, 0, 0}, "0", 0, "1CH : 1080P@30fps", 25, 25,
         0, 0, 9},
        {"sub-streams", DEV_CAMERA_QSP310X, 0, 0, {1, 1920, 1080}, {1, 1280, 720}, "1", 1, "Use substream", 25, 25, 0,
         25, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        DeviceInfo d;
        memset(&d, 0, sizeof d);
        d.useDetectRearCam = (uint8_t)k.detect;
        d.frontCamera = DeviceCameraInfo{};
        d.frontCamera.enable = (uint8_t)k.front.enable;
        d.frontCamera.sensorType = (uint8_t)k.sensor;
        d.frontCamera.width = (uint16_t)k.front.w;
        d.frontCamera.height = (uint16_t)k.front.h;
        d.frontCamera.supportSubstream = (uint8_t)k.substream;
        d.rearCamera.enable = (uint8_t)k.rear.enable;
        d.rearCamera.width = (uint16_t)k.rear.w;
        d.rearCamera.height = (uint16_t)k.rear.h;
        d.rearCamera.supportSubstream = (uint8_t)k.substream;
        // PAL enters through the defaults, so each row needs a new record. It also clears what the
        // previous row's detection stored.
        SystemConfig fresh;
        memset(&fresh, 0, sizeof fresh);
        SystemConfigSetDefault(&fresh, k.pal, 0);
        SetSystemConfig(&fresh);
        SystemConfig* c = GetSystemConfig();
        // 9 serves as a marker: a row that expects 9 says that detection left that resolution
        // alone.
        for (int ch = 0; ch < 2; ++ch) c->camera[ch].Record.nResol = 9;
        c->camera[0].Record.nFPS = 30;
        c->camera[1].Record.nFPS = 30;
        MAX_CAMERA_CHANNEL = 1;
        set_check(k.plugged);
        testing::internal::CaptureStdout();
        EXPECT_EQ(system_detect_camera(&d, c), 0);
        std::string out = testing::internal::GetCapturedStdout();
        // A row without a text still checks the output: no channel layout may have been printed.
        if (*k.line) {
            EXPECT_NE(out.find(k.line), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("CH : "), std::string::npos) << out;
        }
        EXPECT_EQ(c->camera[0].Record.nFPS, k.fps0);
        EXPECT_EQ(c->camera[0].ParkRecord.nFPS, k.park0);
        EXPECT_EQ(c->camera[0].Record.nResol, k.resol0);
        EXPECT_EQ(c->camera[1].Record.nFPS, k.fps1);
        EXPECT_EQ(c->camera[1].Record.nResol, k.resol1);
        EXPECT_EQ(c->RecMan.bSubStream, k.substream);
        EXPECT_EQ(c->RecMan.bAVI, 1);
        // With sub-streams the records 2 and 3 are in use as well, and their rates follow the 25
        // fps of the main streams.
        if (k.substream) {
            EXPECT_EQ(c->camera[2].Record.nFPS, 25);
            EXPECT_EQ(c->camera[3].ParkRecord.nFPS, 25);
            EXPECT_EQ(c->camera[3].Record.nResol, 5);
        }
    }
}

// A rear camera whose probe reports only one of its sizes is there.
TEST_F(SystemTest, RearCameraWithOneSizeIsPresent)
{
    // Answers the format query with a width of 720 and a height of 0, and lets every other request
    // succeed without doing anything.
    struct HalfSize : BoardDevice {
        long ioctl(unsigned long req, void* arg) override
        {
            if (req != VIDIOC_G_FMT) return 0;
            static_cast<v4l2_format*>(arg)->fmt.pix.width = 720;
            static_cast<v4l2_format*>(arg)->fmt.pix.height = 0;
            return 0;
        }
    };
    board_dev_register("/dev/video1", [](int) { return std::make_unique<HalfSize>(); });
    DeviceInfo d;
    memset(&d, 0, sizeof d);
    // The rear camera is left unset in the description and the count starts at 1, so the 2
    // expected below shows that detection added the channel.
    d.frontCamera.enable = 1;
    d.frontCamera.sensorType = DEV_CAMERA_MT9D111;
    MAX_CAMERA_CHANNEL = 1;
    testing::internal::CaptureStdout();
    system_detect_camera(&d, GetSystemConfig());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(MAX_CAMERA_CHANNEL, 2);
    EXPECT_NE(out.find("AutoDetect model(2CH)"), std::string::npos) << out;
}

// At startup the check node decides: 1 gives two cameras with the front at 25 fps, 0 or no node
// gives one at 30. In parking the node counts only if parking recording is on: with it off, a node
// of 1 still gives one camera and a rear rate of 0.
TEST_F(SystemTest, ChannelRatesFromTheRearLink)
{
    struct Case {
        int startup, parking, parking_rec;
        const char* check;  // null: no node
        int cameras, fps0, fps1, park1;
    };
    const Case cases[] = {
        {1, 0, 0, "1", 2, 25, 30, 30}, {1, 0, 0, "0", 1, 30, 30, 30}, {1, 0, 0, nullptr, 1, 30, 30, 30},
        {0, 0, 0, "0", 1, 30, 0, 0},   {0, 1, 0, "1", 1, 30, 0, 0},   {0, 1, 1, "1", 2, 25, 30, 30},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.startup) + std::to_string(k.parking) + std::to_string(k.parking_rec));
        // Removes the previous row's node, so that the row with a null check really runs without
        // one.
        unlink((root_ + REAR_CAMERA_CHECK_NODE).c_str());
        if (k.check) set_check(k.check);
        GetSystemConfig()->parkingRec = k.parking_rec;
        system_set_channel_fps(k.startup, k.parking);
        SystemConfig* c = GetSystemConfig();
        EXPECT_EQ(MAX_CAMERA_CHANNEL, k.cameras);
        EXPECT_EQ(c->camera[0].Record.nFPS, k.fps0);
        EXPECT_EQ(c->camera[0].ParkRecord.nFPS, k.fps0);
        EXPECT_EQ(c->camera[1].Record.nFPS, k.fps1);
        EXPECT_EQ(c->camera[1].ParkRecord.nFPS, k.park1);
    }
}

// Runs fn in a child process; returns its exit status (or 128 + signal)
// and its standard output.
int run_child(void (*fn)(), std::string* out)
{
    int p[2];
    if (pipe(p) != 0) return -1;
    // Text still buffered here would be copied into the child and turn up in the captured output.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        fn();
        // Reached only if fn returns. The 3 sets that apart from the 0 of a proper exit.
        _exit(3);
    }
    // The parent has to give up its own write end, or the read loop would never see the end of the
    // output.
    close(p[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out->append(buf, (size_t)n);
    // The output is read to its end before waiting. In the other order a child that filled the
    // pipe would block on writing while the parent waited for it.
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by SIGTERM, signal 15, gives 143, for example.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void callback()
{
    // Runs on the signal thread, outside the handler: ordinary calls are fine.
    printf("callback on thread %s\n", pthread_self() ? "ok" : "?");
    fflush(stdout);
    // This exit is what gives the child status 0, so a 0 in the parent proves that the callback
    // ran to its end.
    exit(0);
}

// The undefined-behaviour sanitizer is off here so that it cannot report the null pointer before
// the real fault occurs; volatile keeps the compiler from dropping the store.
__attribute__((no_sanitize("undefined"))) void* fault_thread(void*)
{
    volatile int* p = nullptr;
    *p = 1;  // the fault happens on a worker thread
    return nullptr;
}

TEST(SignalPath, FatalSignalsRunTheCallbackOutsideTheHandler)
{
    struct Case {
        const char* name;
        void (*body)();
        const char* line;
    };
    // After raising its signal each body must stay alive until the callback on the other thread
    // has ended the process. pause() does this for SIGTERM and SIGINT, and pthread_join for the
    // fault on the worker thread. A body that returned would give status 3.
    const Case cases[] = {
        {"SIGTERM", [] { register_signal_callback(callback); raise(SIGTERM); pause(); }, "sig_handler : SIGTERM\n"},
        {"SIGINT", [] { register_signal_callback(callback); raise(SIGINT); pause(); }, "sig_handler : SIGINT \n"},
        {"SIGSEGV fault", [] {
             register_signal_callback(callback);
             pthread_t t;
             pthread_create(&t, nullptr, fault_thread, nullptr);
             pthread_join(t, nullptr);
         },
         "sig_handler : SIGSEGV\n"},
        {"SIGABRT", [] { register_signal_callback(callback); abort(); }, "sig_handler : SIGABRT\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string out;
        EXPECT_EQ(run_child(k.body, &out), 0) << out;
        EXPECT_NE(out.find("\n\n START : sig_handler ====="), std::string::npos) << out;
        EXPECT_NE(out.find(k.line), std::string::npos) << out;
        EXPECT_NE(out.find(" END : sig_handler ====="), std::string::npos) << out;
        EXPECT_NE(out.find("callback on thread ok"), std::string::npos) << out;
    }
}

TEST_F(SystemTest, SignalDuringPowerOffLeavesThePowerOffToFinish)
{
    // The board's sync sends the recorder a termination signal while the
    // power-off runs: one exit path only, the power-off's, with its reply.
    std::system(("mkdir -p " + root_ + "/bin").c_str());
    const std::string mark = root_ + "/signalled";
    // The mark file limits this to one signal: the first run creates it and signals its parent,
    // later runs find it and leave at once. The short sleep keeps the power-off waiting in sync
    // while the signal is handled.
    std::ofstream(root_ + "/bin/sync") << "#!/bin/sh\n"
                                          "[ -e '" << mark << "' ] && exit 0\n"
                                          ": > '" << mark << "'\n"
                                          "kill -TERM $PPID\n"
                                          "sleep 0.3\n";
    chmod((root_ + "/bin/sync").c_str(), 0755);
    std::string out;
    int status = run_child(
        [] {
            register_signal_callback(system_on_signal);
            // The power-off has to end the process itself with status 0; if it returned, the child
            // would report 3.
            system_shutdown(0);
        },
        &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("sig_handler : SIGTERM"), std::string::npos) << out;
    EXPECT_NE(out.find("[SYSTEM] Recorder  closing"), std::string::npos) << out;
    // This text would mean that the signal callback had started a second exit beside the
    // power-off.
    EXPECT_EQ(out.find("[SYSTEM] Recorder  SIGNAL"), std::string::npos) << out;
}

TEST(SignalPath, RunningFlag)
{
    // Expects the untouched start value. What the signal tests change stays in their children, and
    // the last line restores 1 for tests that run later.
    EXPECT_EQ(SystemIsRunning(), 1);
    SystemSetRunning(0);
    EXPECT_EQ(SystemIsRunning(), 0);
    SystemSetRunning(1);
}

}  // namespace
