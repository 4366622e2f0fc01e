/*
 * Starts the user interface and turns its failures into a reboot. uiMain sets up the crash path,
 * then the framework, and goes on to normal or factory-test mode. In normal mode it waits for the
 * recorder process to end, which leads to a reboot unless a power-down is under way. A fatal
 * signal takes another way: sig_handler writes a byte to a pipe, and crashWatcher, on its own
 * thread, does the reboot.
 */
#include "ui_main.h"

#include "base_ctrl.h"
#include "board.h"
#include "main_menu_ctrl.h"
#include "mmsgui.h"
#include "product_ctrl.h"
#include "run.h"
#include "sys_ctrl.h"
#include "ui_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

ProductCtrl* pProductCtrl = nullptr;

namespace {

constexpr int kFatalSignals[] = {SIGBUS, SIGINT, SIGSEGV, SIGQUIT, SIGABRT, SIGTERM};
constexpr const char* kWatchdogNode = "/sys/devices/platform/zelt-gpio/m3watchdog";

// The handler's only link to the watcher: the write end of a pipe.
int crashPipe[2] = {-1, -1};

// Called from sig_handler, where write is allowed but printf, with its lock on the stream, is not.
void writeAll(int fd, const char* text)
{
    size_t n = strlen(text);
    while (n > 0) {
        ssize_t w = write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= (size_t)w;
    }
}

// Without a controller the reboot is the bare command, every second.
[[noreturn]] void rebootWithoutController()
{
    for (;;) {
        board_run({"/sbin/reboot"});
        sysSleepMs(1000);
    }
}

void* crashWatcher(void*)
{
    // The fatal signals go to the other threads: this one must stay free
    // to run the reboot.
    sigset_t set;
    sigemptyset(&set);
    for (int s : kFatalSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    unsigned char sig = 0;
    for (;;) {
        ssize_t n = read(crashPipe[0], &sig, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return nullptr;
    }
    uiLogLine("main", "sig_handler", __LINE__, "Reboot");
    for (;;) {
        // If the controller's reboot returns, the bare command below takes over for good.
        if (pSysCtrl) pSysCtrl->requestDirectReboot();
        rebootWithoutController();
    }
}

// A path that cannot be resolved counts as no marker, which selects normal mode.
bool markerExists()
{
    std::string p;
    struct stat st;
    return board_resolve(PRODUCT_MARKER, &p) && stat(p.c_str(), &st) == 0;
}

}  // namespace

void startCrashWatcher()
{
    // A second call must not replace the pipe that the running watcher reads.
    if (crashPipe[0] >= 0) return;
    if (pipe2(crashPipe, O_CLOEXEC) != 0) {
        UI_LOG("main", "crash watcher: no pipe (%s)", strerror(errno));
        return;
    }
    pthread_t t;
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&t, &a, crashWatcher, nullptr) != 0) UI_LOG("main", "crash watcher: no thread");
    else pthread_setname_np(t, "crash_watcher");
    pthread_attr_destroy(&a);
}

// Keeps to async-signal-safe calls; logging or rebooting from here could deadlock on a lock that
// the interrupted thread holds.
void sig_handler(int sig)
{
    const char* line = nullptr;
    switch (sig) {
    case SIGINT: line = "SIGINT \n"; break;
    case SIGQUIT: line = "SIGQUIT\n"; break;
    case SIGABRT: line = "SIGABRT\n"; break;
    case SIGBUS: line = "SIGBUS \n"; break;
    case SIGSEGV: line = "SIGSEGV\n"; break;
    case SIGTERM: line = "SIGTERM\n"; break;
    default: break;
    }
    if (line) {
        writeAll(2, "\33[22;32m");
        writeAll(2, line);
        writeAll(2, "\33[0m");
    }
    unsigned char b = (unsigned char)sig;
    // The arrival of the byte is what counts: crashWatcher does not look at its value.
    if (crashPipe[1] >= 0) (void)!write(crashPipe[1], &b, 1);
    // The thread that took the signal stays here; the watcher reboots.
    for (;;) pause();
}

void installSignalHandlers()
{
    for (int s : kFatalSignals) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = sig_handler;
        sigemptyset(&sa.sa_mask);
        sigaction(s, &sa, nullptr);
    }
}

// After this call these signals end the process directly instead of going through the watcher.
void resetSignalHandlers()
{
    for (int s : kFatalSignals) signal(s, SIG_DFL);
}

// Blocks until the process has ended; for a pid that is not a child, waitpid fails and this
// returns at once.
void monitorRecord(int pid)
{
    // Never a wait on 0 or -1: that would take any child, or the group's.
    if (pid <= 0) return;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r == -1 && errno == EINTR) {
            uiLogLine("main", "monitorRecord", __LINE__, "waitpid");
            continue;
        }
        return;
    }
}

int isPowerDown() { return powerDown; }

int uiMain(int argc, char** argv)
{
    // The board's log is a pipe: without line buffering the last lines before a
    // kill or a power cut never reach it.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The pipe has to exist before the handlers are installed, or an early signal would have
    // nothing to write to.
    startCrashWatcher();
    installSignalHandlers();
    board_run({"/usr/bin/amixer", "cset", "numid=17", "26"});
    bool framework = mmsInit(0x33D, argc, argv, "./etc/diskorc_arm.xml", "Vantorix", "ZELT Solution");
    if (framework) {
        dialogManager = new MMSDialogManager();
        popupDialogManager = new MMSDialogManager();
        dialogTheme = MMSThemeManager::getTheme();
        if (!markerExists()) {
            UI_LOG("main", "normal mode");
            pSysCtrl = new SysCtrl();
            pMainMenuCtrl = new MainMenuCtrl();
            pSysCtrl->setMainMenuCtrl(pMainMenuCtrl);
            pMainMenuCtrl->showCurrWindows(true);
            board_write_node(kWatchdogNode, "1");
            pSysCtrl->setRecorderSystemCfg();
            // If recorderPid is still 0 here, this returns at once and the reboot path below
            // follows.
            monitorRecord(recorderPid);
        } else {
            UI_LOG("main", "factory-test mode");
            pProductCtrl = new ProductCtrl();
            pProductCtrl->showMainMenuWindow(true);
            // Factory-test mode stays here and does not reach the reboot below; a fatal signal
            // still reboots through the watcher.
            for (;;) pause();
        }
    } else {
        UI_LOG("main", "framework start failed");
    }
    recorderPid = 0;
    sysSleepMs(5000);
    UI_LOG("main", "Trakul Process Died");
    // powerDown is read after the five-second wait, so a power-down flagged in the meantime still
    // prevents the reboot.
    if (!isPowerDown()) {
        if (pSysCtrl) pSysCtrl->requestDirectReboot();
        rebootWithoutController();
    }
    // Holds the process while the power goes down; pause returns only after a handler has
    // returned, and sig_handler does not.
    pause();
    UI_LOG("main", "Exit Vantorix");
    return 0;
}
