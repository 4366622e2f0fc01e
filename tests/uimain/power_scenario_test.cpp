// The system controller on a board root with the simulated microcontroller
// on a real pseudo-terminal: the car is played by the test, the recorder by
// the test's own end of the message queue. Oracles: the codes that reach
// the recorder's mailbox, the microcontroller's command journal, the
// board's stand-in programs and uimain's log file on the card.
#include "board.h"
#include "car.h"
#include "clock.h"
#include "mcu.h"
#include "shm_keys.h"
#include "sys_msg.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSpeed = 20;  // simulated seconds per real second

std::string readText(const std::string& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool waitFor(const std::function<bool()>& cond, int timeoutMs)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

struct Received {
    int code, value;
};

class PowerScenario : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/uipowerXXXXXX";
        root = mkdtemp(tmpl);
        for (const char* d : {"/app", "/bin", "/sbin", "/dev", "/var/log", "/var/run", "/mnt/SD0/log",
                              "/mnt/SD0/Configs", "/sys/devices/platform/zelt-gpio", "/sys/devices/platform/report",
                              "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060", "/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f",
                              "/sys/devices/virtual/input/input0"}) {
            std::string cmd = "mkdir -p '" + root + d + "'";
            ASSERT_EQ(system(cmd.c_str()), 0);
        }
        for (const char* p : {"/bin/sync", "/bin/umount", "/bin/df", "/sbin/hwclock", "/sbin/reboot"}) standIn(p);
        std::ofstream(root + "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check") << "0";
        board_set_root(root);
        queueId = msgget(board_ipc_key(SYS_MSGQ_KEY), IPC_CREAT | 0666);
        ASSERT_GE(queueId, 0);
        drainQueue();

        state = new CarState{};
        state->magic = CAR_STATE_MAGIC;
        state->version = CAR_STATE_VERSION;
        state->acc = 1;
        state->main_power = 1;
        state->battery_mv = 12600;
        state->temp_c_x10 = 250;
        state->rear_camera = 1;
        ctx.root = root;
        ctx.state = state;
        ctx.speed_factor = kSpeed;
        ASSERT_TRUE(mcuDev.start(ctx));
        // The report driver and the plugs: the rear camera's reports.
        for (auto f : car_device_factories()) {
            auto d = f();
            if (strcmp(d->name(), "report") == 0) reportDev = std::move(d);
            else if (strcmp(d->name(), "plugs") == 0) plugsDev = std::move(d);
        }
        ASSERT_TRUE(reportDev && plugsDev);
        ASSERT_TRUE(reportDev->start(ctx) && plugsDev->start(ctx));
        carThread = std::thread([this] { carLoop(); });
        recorderThread = std::thread([this] { recorderLoop(); });
    }

    void TearDown() override
    {
        if (harness > 0) {
            kill(harness, SIGKILL);
            waitpid(harness, nullptr, 0);
        }
        stop = true;
        carThread.join();
        recorderThread.join();
        mcuDev.stop();
        reportDev->stop();
        plugsDev->stop();
        msgctl(queueId, IPC_RMID, nullptr);
        int shm = shmget(board_ipc_key(OVERLAY_TEXT_SHM_KEY), 0, 0);
        if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
        delete state;
        if (HasFailure()) {
            fprintf(stderr, "---- car journal\n%s---- stand-ins\n%s---- uimain log\n%s\n", journal().c_str(),
                    standIns().c_str(), uiLog().c_str());
        }
        std::string cmd = "rm -rf '" + root + "'";
        (void)!system(cmd.c_str());
    }

    void standIn(const std::string& logical)
    {
        std::string p = root + logical;
        std::ofstream(p) << "#!/bin/sh\necho \"" << logical << " $*\" >> '" << root << "/var/log/standin.log'\n";
        chmod(p.c_str(), 0755);
    }

    void drainQueue()
    {
        SysMsg m;
        while (msgrcv(queueId, &m, SYS_MSG_PAYLOAD, 0, IPC_NOWAIT) >= 0) {
        }
    }

    void carLoop()
    {
        auto ms = [] {
            return (int64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
        while (!stop) {
            std::vector<pollfd> fds;
            {
                std::lock_guard<std::mutex> l(carMutex);
                mcuDev.fds(fds);
            }
            size_t mcuFds = fds.size();
            {
                std::lock_guard<std::mutex> l(carMutex);
                reportDev->fds(fds);
            }
            if (poll(fds.data(), fds.size(), 2) > 0) {
                std::lock_guard<std::mutex> l(carMutex);
                for (size_t i = 0; i < fds.size(); i++)
                    if (fds[i].revents) (i < mcuFds ? (CarDevice&)mcuDev : *reportDev).on_ready(fds[i]);
            }
            std::lock_guard<std::mutex> l(carMutex);
            mcuDev.tick(ms());
            reportDev->tick(ms());
        }
    }

    // The recorder's side: every message for MBOX_SYSTEM is kept; a mode
    // switch is confirmed and a power-off ends in the recorder's closed report.
    void recorderLoop()
    {
        while (!stop) {
            SysMsg m;
            if (msgrcv(queueId, &m, SYS_MSG_PAYLOAD, MBOX_SYSTEM, IPC_NOWAIT) < 0) {
                usleep(2000);
                continue;
            }
            {
                std::lock_guard<std::mutex> l(recvMutex);
                received.push_back({m.cmd, m.value});
            }
            if (m.cmd == MSG_UI_SWITCH_RECMODE) toUi(m.value ? MSG_UI_SWITCH_NOR_CFM : MSG_UI_SWITCH_PARK_CFM);
            if (m.cmd == MSG_UI_REC_STOP) toUi(MSG_UI_REC_STOP_CFM);
            if (m.cmd == MSG_UI_REC_RESTART) {
                toUi(MSG_UI_REC_READY);
                toUi(MSG_UI_SWITCH_NOR_CFM);
            }
            if (m.cmd == MSG_POWER_OFF_ALL_INSTANTLY && answerPowerOff) toUi(MSG_UI_CLOSED_TRAKUL);
        }
    }

    void toUi(int code, int value = 0)
    {
        SysMsg m;
        memset(&m, 0, sizeof m);
        m.mtype = MBOX_UI;
        m.cmd = code;
        m.value = value;
        ASSERT_EQ(msgsnd(queueId, &m, SYS_MSG_PAYLOAD, 0), 0);
    }

    void car(std::vector<std::string> args)
    {
        std::lock_guard<std::mutex> l(carMutex);
        std::string reply;
        bool ok = false;
        ASSERT_TRUE((mcuDev.command(args, reply, ok) || plugsDev->command(args, reply, ok)) && ok) << reply;
    }

    // The controller as uimain runs it, in the board's program folder, so
    // that the microcontroller's power cut ends it as it ends the board.
    void startUi(int parkRecSet, int parkingRecTime, int cutVoltage, bool withRecorder)
    {
        std::vector<std::string> a = {std::to_string(parkRecSet), std::to_string(parkingRecTime),
                                      std::to_string(cutVoltage)};
        if (withRecorder) a.push_back("--recorder");
        startHarness(a);
    }

    void startHarness(std::vector<std::string> args)
    {
        harness = fork();
        ASSERT_GE(harness, 0);
        if (harness == 0) {
            std::string err = root + "/var/log/uimain.err";
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            if (chdir((root + "/app").c_str()) != 0) _exit(3);
            setenv("BOARD_ROOT", root.c_str(), 1);
            setenv("BOARD_SIM_SPEED", std::to_string(kSpeed).c_str(), 1);
            std::vector<std::string> a = {SYSCTRL_HARNESS};
            a.insert(a.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& s : a) argv.push_back((char*)s.c_str());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(4);
        }
    }

    // The recorder reports driving once the link runs.
    void drivingWithRecorder(int parkRecSet = 1, int parkingRecTime = 6, int cutVoltage = 4)
    {
        startUi(parkRecSet, parkingRecTime, cutVoltage, true);
        ASSERT_TRUE(waitFor([&] { return count(journal(), "command 1 arg 0") >= 2; }, 5000)) << "no polls";
        toUi(MSG_UI_SWITCH_NOR_CFM);
    }

    std::vector<int> codes()
    {
        std::lock_guard<std::mutex> l(recvMutex);
        std::vector<int> c;
        for (auto& r : received) c.push_back(r.code);
        return c;
    }
    bool got(int code, int value)
    {
        std::lock_guard<std::mutex> l(recvMutex);
        for (auto& r : received)
            if (r.code == code && r.value == value) return true;
        return false;
    }
    std::string journal() { return readText(root + "/var/log/car.log"); }
    std::string standIns() { return readText(root + "/var/log/standin.log"); }
    std::string uiErr() { return readText(root + "/var/log/uimain.err"); }
    std::string uiLog()
    {
        std::string all;
        if (DIR* d = opendir((root + "/mnt/SD0/log").c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') all += readText(root + "/mnt/SD0/log/" + e->d_name);
            closedir(d);
        }
        return all;
    }
    // The harness ended by the power cut (SIGKILL from the car).
    bool poweredOff(int timeoutMs)
    {
        int st = 0;
        bool ended = waitFor([&] { return waitpid(harness, &st, WNOHANG) == harness; }, timeoutMs);
        if (ended) harness = 0;
        return ended && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
    }
    std::string overlayText()
    {
        int id = shmget(board_ipc_key(OVERLAY_TEXT_SHM_KEY), 0, 0);
        if (id < 0) return "";
        auto* s = (OverlayTextShm*)shmat(id, nullptr, SHM_RDONLY);
        if (s == (void*)-1) return "";
        std::string t(s->text, strnlen(s->text, sizeof s->text));
        shmdt(s);
        return t;
    }
    // Position of the first line holding what, or npos.
    static size_t at(const std::string& text, const std::string& what) { return text.find(what); }

    std::string root;
    CarState* state = nullptr;
    CarContext ctx;
    Microcontroller mcuDev;
    std::unique_ptr<CarDevice> reportDev, plugsDev;
    std::mutex carMutex, recvMutex;
    std::atomic<bool> stop{false};
    std::atomic<bool> answerPowerOff{true};
    std::thread carThread, recorderThread;
    int queueId = -1;
    pid_t harness = 0;
    std::vector<Received> received;
};

TEST_F(PowerScenario, IgnitionOffParksAndIgnitionOnDrives)
{
    drivingWithRecorder(1);
    // Two readings off are not enough: the count starts again.
    car({"acc", "off"});
    ASSERT_TRUE(waitFor([&] { return count(journal(), "frame 43 40") >= 1; }, 3000));
    car({"acc", "on"});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Under load the car may have answered three polls before the test
    // turned the ignition back on; only a shorter drop must not switch.
    std::string j = journal();
    int offFrames = count(j.substr(0, j.find("car: acc on")), "frame 43 40");
    if (offFrames < 3) EXPECT_FALSE(got(MSG_UI_SWITCH_RECMODE, 0)) << "a drop of " << offFrames << " readings switched";

    car({"acc", "off"});
    ASSERT_TRUE(waitFor([&] { return got(MSG_UI_SWITCH_RECMODE, 0); }, 5000));
    EXPECT_TRUE(waitFor([&] { return got(MSG_UI_SWITCH_PARK_CFM, 0); }, 3000)) << "the confirmation is echoed";
    EXPECT_NE(at(uiLog(), "[MODE] ENTER PARK"), std::string::npos) << uiLog();

    car({"acc", "on"});
    ASSERT_TRUE(waitFor([&] { return got(MSG_UI_SWITCH_RECMODE, 1); }, 5000));
    EXPECT_TRUE(waitFor([&] { return got(MSG_UI_SWITCH_NOR_CFM, 0); }, 3000));
    EXPECT_TRUE(waitFor([&] { return at(uiLog(), "[MODE] ENTER DRIVE") != std::string::npos; }, 2000));
    EXPECT_TRUE(waitFor([&] { return count(journal(), "command 1 arg 0") > 10; }, 3000)) << "the board stays on";
}

TEST_F(PowerScenario, ParkingWithParkingRecordingOffPowersOff)
{
    drivingWithRecorder(2);
    car({"acc", "off"});
    ASSERT_TRUE(poweredOff(8000));
    std::string log = uiLog();
    EXPECT_LT(at(log, "ENTER PARK"), at(log, "PARK-OFF"));
    EXPECT_TRUE(got(MSG_POWER_OFF_ALL_INSTANTLY, 0));
    EXPECT_FALSE(got(MSG_UI_SWITCH_RECMODE, 0));
}

TEST_F(PowerScenario, MainPowerLostForTwoSecondsPowersDown)
{
    drivingWithRecorder();
    // The jack back well within 1.8 s of the first frame without it: the
    // timer starts and stops, nothing else.
    car({"power", "off"});
    car({"acc", "off"});
    ASSERT_TRUE(waitFor([&] { return at(uiErr(), "Timer Start") != std::string::npos; }, 3000));
    car({"power", "on"});
    car({"acc", "on"});
    EXPECT_TRUE(waitFor([&] { return at(uiErr(), "Timer Stop") != std::string::npos; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * 1800 / kSpeed));
    EXPECT_FALSE(got(MSG_POWER_OFF_ALL_INSTANTLY, 0));

    car({"power", "off"});
    car({"acc", "off"});
    ASSERT_TRUE(poweredOff(8000));
    EXPECT_TRUE(got(MSG_POWER_OFF_ALL_INSTANTLY, 0));
    std::string log = uiLog();
    EXPECT_NE(at(log, "[POWER] JACK-TIMEOUT"), std::string::npos) << log;
    // The recorder answers 201 at once with its closed report, which ends
    // the log; the first half of the shutdown has logged before 201 went.
    EXPECT_NE(at(log, "[POWER] PREREQ-SHUTDOWN"), std::string::npos) << log;
    EXPECT_LT(at(log, "[POWER] JACK-TIMEOUT"), at(log, "[POWER] PREREQ-SHUTDOWN"));
    EXPECT_NE(at(log, "[POWER] POSTREQ-SHUTDOWN"), std::string::npos);
    EXPECT_EQ(readText(root + "/sys/devices/platform/zelt-gpio/gpsenable"), "0");
    EXPECT_EQ(readText(root + "/sys/devices/virtual/input/input0/enable"), "0");
    std::string s = standIns();
    EXPECT_LT(at(s, "/bin/umount /mnt/SD0"), at(s, "/sbin/hwclock -wu"));
    EXPECT_NE(at(journal(), "command 3 arg 0"), std::string::npos);
}

// The recorder answers 201 at once and its closed report ends the log. The
// rear LED's node is held (a FIFO nobody reads yet) while the jack-loss
// path writes it: anything queued before that write is answered before
// the shutdown's first line, which must be written all the same.
TEST_F(PowerScenario, JackLossLogsTheShutdownBeforeTheRecorderIsAsked)
{
    std::string led = root + "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/mode";
    ASSERT_EQ(mkfifo(led.c_str(), 0644), 0);
    drivingWithRecorder();
    car({"power", "off"});
    car({"acc", "off"});
    ASSERT_TRUE(waitFor([&] { return at(uiErr(), "jackTimeOut.") != std::string::npos; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int fd = open(led.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    bool off = poweredOff(8000);
    close(fd);
    ASSERT_TRUE(off);
    std::string log = uiLog();
    ASSERT_NE(at(log, "[POWER] PREREQ-SHUTDOWN"), std::string::npos) << log;
    EXPECT_LT(at(log, "[POWER] JACK-TIMEOUT"), at(log, "[POWER] PREREQ-SHUTDOWN"));
    EXPECT_LT(at(log, "[POWER] PREREQ-SHUTDOWN"), at(log, "[POWER] POSTREQ-SHUTDOWN"));
    EXPECT_TRUE(got(MSG_POWER_OFF_ALL_INSTANTLY, 0));
}

// The power key: notice, 201, the recorder's closed report, the card
// unmounted, the clock saved, then command 3, which cuts the power.
TEST_F(PowerScenario, PowerKeyShutsDownInOrder)
{
    drivingWithRecorder();
    car({"key", "power"});
    ASSERT_TRUE(poweredOff(8000));
    std::string log = uiLog();
    EXPECT_LT(at(log, "[POWER] KEY-POWER"), at(log, "[POWER] PREREQ-SHUTDOWN"));
    EXPECT_LT(at(log, "PREREQ-SHUTDOWN"), at(log, "POSTREQ-SHUTDOWN"));
    EXPECT_EQ(codes().front(), MSG_POWER_OFF_ALL_INSTANTLY) << "the switch of mode was not asked for";
    std::string s = standIns();
    EXPECT_LT(at(s, "/bin/sync"), at(s, "/bin/umount /mnt/SD0"));
    EXPECT_LT(at(s, "/bin/umount /mnt/SD0"), at(s, "/sbin/hwclock -wu"));
    std::string j = journal();
    EXPECT_LT(at(j, "command 3 arg 0"), at(j, "power off: the board's power is cut"));
    EXPECT_EQ(at(s, "/sbin/reboot"), std::string::npos);
}

// Command 3 is repeated every second until the power goes: a
// microcontroller that has already cut once takes no notice of more.
TEST_F(PowerScenario, PowerOffCommandRepeatsWithoutARecorder)
{
    startUi(1, 6, 4, false);
    ASSERT_TRUE(waitFor([&] { return count(journal(), "command 1 arg 0") >= 2; }, 5000));
    answerPowerOff = false;
    car({"key", "power"});
    ASSERT_TRUE(poweredOff(8000));
    EXPECT_FALSE(got(MSG_POWER_OFF_ALL_INSTANTLY, 0)) << "no recorder, no 201";
    EXPECT_NE(at(standIns(), "/bin/umount /mnt/SD0"), std::string::npos);
}

TEST_F(PowerScenario, LowBatteryInParkingPowersOff)
{
    drivingWithRecorder(1, 6, 1);
    car({"battery", "11.5"});  // shown below 11.8 V
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(got(MSG_POWER_OFF_ALL_INSTANTLY, 0)) << "ignition on keeps the count at 0";
    car({"acc", "off"});
    ASSERT_TRUE(waitFor([&] { return got(MSG_UI_SWITCH_PARK_CFM, 0); }, 5000));
    ASSERT_TRUE(poweredOff(20000));
    std::string log = uiLog();
    EXPECT_LT(at(log, "ENTER PARK"), at(log, "[POWER] VOLT-OFF"));
    EXPECT_TRUE(got(MSG_POWER_OFF_ALL_INSTANTLY, 0));
}

TEST_F(PowerScenario, OverTemperaturePowersOff)
{
    drivingWithRecorder();
    car({"temp", "101"});
    ASSERT_TRUE(poweredOff(8000));
    EXPECT_NE(at(uiLog(), "[POWER] TEMP-POWEROFF"), std::string::npos);
    std::string j = journal();
    EXPECT_LT(at(j, "over-temperature power-off announced"), at(j, "command 3 arg 0"));
}

// Two hours at 95..99 C end in the heat power-off; the hours are board
// time over the speed factor (360 s here), so the test moves the board
// clock. A spell below 95 C starts the count again.
TEST_F(PowerScenario, TwoHoursOfHeatPowerOff)
{
    drivingWithRecorder();
    constexpr int kLimit = 2 * 3600 / kSpeed;
    ASSERT_EQ(system(("mkdir -p '" + root + "/var/lib/board' && echo 0 > '" + root + "/var/lib/board/clock_offset'").c_str()), 0);
    auto step = [&](int seconds) {
        ASSERT_EQ(board_settime(board_time() + seconds), 0);
        // The controller re-reads the clock once a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    };
    car({"temp", "97"});
    ASSERT_TRUE(waitFor([&] { return uiLog().find("[TEMP] OVER TEMP POWER-OFF") != std::string::npos; }, 3000));
    step(kLimit - 60);
    EXPECT_EQ(at(uiLog(), "TEMP-TIMEOUT"), std::string::npos) << "before two hours";
    car({"temp", "90"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    car({"temp", "97"});
    step(90);
    EXPECT_EQ(at(uiLog(), "TEMP-TIMEOUT"), std::string::npos) << "the cooler spell restarts the count";
    step(kLimit);
    ASSERT_TRUE(poweredOff(8000));
    EXPECT_NE(at(uiLog(), "[POWER] TEMP-TIMEOUT"), std::string::npos);
    std::string j = journal();
    EXPECT_LT(at(j, "over-temperature power-off announced"), at(j, "command 3 arg 0"));
}

// The rear camera pulled out while recording, then plugged back in: each
// time the notice, 2004, the stop confirmed, then 2006 with 1; plugging it
// in re-enables the rear front-end before the restart.
TEST_F(PowerScenario, RearCameraOutAndInRestartRecording)
{
    const std::string check = root + "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check";
    std::ofstream(check) << "1";
    for (const char* n : {"r_out_enable", "r_in_enable", "clear"})
        std::ofstream(root + "/sys/devices/platform/report/" + n) << "0";
    std::ofstream(root + "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/enable") << "";
    startUi(1, 6, 4, true);
    ASSERT_TRUE(waitFor([&] { return count(journal(), "command 1 arg 0") >= 2; }, 5000));
    toUi(MSG_UI_SWITCH_NOR_CFM);
    toUi(MSG_UI_REC_READY);
    const std::string outEnable = root + "/sys/devices/platform/report/r_out_enable";
    ASSERT_TRUE(waitFor([&] { return readText(outEnable) == "1"; }, 3000)) << "no plug-out report asked for";

    auto indexOf = [&](int code, int value, size_t from) {
        std::lock_guard<std::mutex> l(recvMutex);
        for (size_t i = from; i < received.size(); i++)
            if (received[i].code == code && received[i].value == value) return i;
        return (size_t)-1;
    };
    car({"rear", "remove"});
    ASSERT_TRUE(waitFor([&] { return indexOf(MSG_UI_REC_RESTART, 1, 0) != (size_t)-1; }, 5000)) << uiErr();
    size_t stop1 = indexOf(MSG_UI_REC_STOP, 0, 0), restart1 = indexOf(MSG_UI_REC_RESTART, 1, 0);
    EXPECT_LT(stop1, restart1);
    EXPECT_NE(uiErr().find("SYS_RCAMOUT"), std::string::npos);

    // The restart's "ready" finds no rear camera: the plug-in report is asked for.
    const std::string inEnable = root + "/sys/devices/platform/report/r_in_enable";
    ASSERT_TRUE(waitFor([&] { return readText(inEnable) == "1"; }, 3000)) << "no plug-in report asked for";
    std::ofstream(root + "/var/lib/board/rear_enabled") << "0";
    car({"rear", "insert"});
    ASSERT_TRUE(waitFor([&] { return indexOf(MSG_UI_REC_RESTART, 1, restart1 + 1) != (size_t)-1; }, 5000)) << uiErr();
    size_t stop2 = indexOf(MSG_UI_REC_STOP, 0, restart1 + 1), restart2 = indexOf(MSG_UI_REC_RESTART, 1, restart1 + 1);
    EXPECT_LT(stop2, restart2);
    EXPECT_NE(uiErr().find("SYS_RCAMIN"), std::string::npos);
    EXPECT_EQ(readText(root + "/var/lib/board/rear_enabled"), "1") << "the rear front-end was not re-enabled";
}

// Silence: a reopen after every 10 s, and after the twelfth period the
// reboot path: command 2 before each /sbin/reboot.
TEST_F(PowerScenario, SilentMicrocontrollerRebootsTheBoard)
{
    startUi(1, 6, 4, true);
    ASSERT_TRUE(waitFor([&] { return count(journal(), "command 1 arg 0") >= 2; }, 5000));
    car({"mcu", "silent"});
    ASSERT_TRUE(waitFor([&] { return count(standIns(), "/sbin/reboot") >= 2; }, 20000)) << uiErr();
    std::string err = uiErr();
    for (int i = 1; i <= 11; i++)
        EXPECT_NE(at(err, "noResoponse:" + std::to_string(i)), std::string::npos) << i;
    EXPECT_EQ(at(err, "noResoponse:12"), std::string::npos);
    EXPECT_NE(at(uiLog(), "[M3] RESP_TIMEOUT"), std::string::npos);
    EXPECT_TRUE(got(MSG_POWER_OFF_ALL_INSTANTLY, 0));
    EXPECT_GE(count(journal(), "reboot announced"), 2);
    std::string s = standIns();
    EXPECT_LT(at(s, "/bin/umount /mnt/SD0"), at(s, "/sbin/reboot"));
}

// The debug switches of the card: "temperature" with 1000 ms makes the
// battery cut-off act on the sixth low reading (not the 61st), and
// "highTempNoCheck" leaves heat alone.
TEST_F(PowerScenario, DebugSwitchesShortenTheCutOffAndSkipTheHeatRules)
{
    std::ofstream(root + "/mnt/SD0/Configs/debug.xml")
        << "<debug><function name=\"active\"><func name=\"temperature\" enable=\"true\"/>"
           "<func name=\"tempCheckTimeSet\" enable=\"1000\"/><func name=\"highTempNoCheck\" enable=\"true\"/>"
           "</function></debug>\n";
    drivingWithRecorder(1, 6, 1);
    car({"temp", "101"});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(at(uiLog(), "TEMP-POWEROFF"), std::string::npos) << "heat rules ran";
    car({"battery", "11.5"});
    size_t parked = journal().size();
    car({"acc", "off"});
    ASSERT_TRUE(poweredOff(20000));
    EXPECT_TRUE(got(MSG_UI_SWITCH_RECMODE, 0)) << "parked after five readings";
    EXPECT_NE(at(uiLog(), "[POWER] VOLT-OFF"), std::string::npos);
    // Low readings count from the ignition's fall, while it is debounced.
    int frames = count(journal().substr(parked), "mcu frame 43 40");
    EXPECT_GE(frames, 6);
    EXPECT_LE(frames, 12) << "the cut-off waited for more than six low readings";
}

// A card the recorder cannot use (FAT32 of 4 KiB clusters) ends the boot in
// the power-off, command 3 every second, never in a boot that goes on.
TEST_F(PowerScenario, UnusableCardEndsInThePowerOff)
{
    std::string img = root + "/dev/mmcblk0p1";
    std::string cmd = "mkdir -p '" + root + "/proc' && truncate -s 600M '" + img + "' && /usr/sbin/mkfs.fat -F 32 -s 8 '" + img + "' >/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ofstream(root + "/proc/mounts") << "/dev/mmcblk0p1 /mnt/SD0 vfat rw 0 0\n";
    answerPowerOff = false;
    startHarness({"card-check"});
    ASSERT_TRUE(poweredOff(20000)) << uiErr();
    EXPECT_NE(at(journal(), "command 3 arg 0"), std::string::npos);
    EXPECT_EQ(at(uiErr(), "card check returned"), std::string::npos) << "the boot went on";
}

TEST_F(PowerScenario, OverlayTextFollowsTheSupply)
{
    state->battery_mv = 10950;
    startUi(1, 6, 4, false);
    ASSERT_TRUE(waitFor([&] { return overlayText() == "[V:2.42] 10.8V"; }, 5000)) << overlayText();
    // Frames that come in two pieces are still read, without link errors.
    car({"mcu", "split"});
    car({"battery", "12.6"});
    EXPECT_TRUE(waitFor([&] { return overlayText() == "[V:2.42] 12.5V"; }, 5000)) << overlayText();
    EXPECT_TRUE(waitFor([&] { return count(journal(), " | ") >= 2; }, 3000)) << "the peer split its frames";
    EXPECT_EQ(at(uiErr(), "Read Size Error"), std::string::npos);
    EXPECT_EQ(at(uiErr(), "noResoponse"), std::string::npos);
    // An out-of-range supply keeps the last shown value.
    car({"battery", "9.5"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(overlayText(), "[V:2.42] 12.5V");
}

}  // namespace
