// uimain's system controller alone on a board root: the settings given on
// the command line, the log writer, the message-queue bridge, a live view
// that confirms mode switches, and (with --recorder) a child standing for
// the recorder process. Runs until the board's power is cut.
//   sysctrl_harness PARKRECSET PARKINGRECTIME CUTVOLTAGE [--recorder]
//   sysctrl_harness card-check   the boot's card check alone, after the link
// The debug switches of the card are read before the link starts.
#include "base_ctrl.h"
#include "logger_ctrl.h"
#include "sys_ctrl.h"
#include "sys_info_file.h"
#include "system_msgq.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The live view's part in a mode switch: it ends the switch when the
// recorder confirms the new mode and echoes the confirmation back.
class LiveStandIn : public BaseCtrl {
public:
    LiveStandIn()
    {
        name = "SetLiveCtrl";
        recordEvent = 3;
        ctrlList.push_back(this);
    }
    void initTimer() override {}
    void runHandleInput() override {}
    void startHandleInput() override {}
    void runMicomEvent() override {}
    void runReservedEvent() override {}
    void runRecordEvent(std::string status, std::string) override
    {
        int code = status == "parking" ? MSG_UI_SWITCH_PARK_CFM : status == "drive" ? MSG_UI_SWITCH_NOR_CFM : 0;
        if (!code || !accChangePending) return;
        pSystemMsgQ->sendQ(MBOX_SYSTEM, code, 0);
        accChangePending = 0;
    }
    bool init() override { return true; }
    bool loadDialog() override { return true; }
    void showCurrWindows(bool) override {}
    int releaseCurrWindows() override { return 1; }
    bool loadingCurrentWindows() override { return true; }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "card-check") == 0) {
        SysCtrl* ctrl = new SysCtrl(SysCtrl::PartsOnly{});
        ctrl->startLink();
        ctrl->checkMemoryCardBootSys();
        fprintf(stderr, "card check returned: the boot goes on\n");
        for (;;) pause();
    }
    if (argc < 4) return 2;
    bool recorder = argc > 4 && strcmp(argv[4], "--recorder") == 0;
    if (recorder) {
        pid_t pid = fork();
        if (pid == 0) {
            // Ends with the controller, as the board's power cut ends both.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() == 1) _exit(0);
            for (;;) pause();
        }
        recorderPid = pid;
    }
    loadSysenv();
    SysInfo* s = getSysInfoPtr();
    s->parkRecSet = atoi(argv[1]);
    s->parkingRecTime = atoi(argv[2]);
    s->cutVoltage = atoi(argv[3]);
    pLoggerCtrl = new LoggerCtrl();
    pLoggerCtrl->start();
    while (!pLoggerCtrl->isStarted()) usleep(1000);
    SysCtrl* ctrl = new SysCtrl(SysCtrl::PartsOnly{});
    ctrl->loadDebugConfig();
    ctrl->init();
    new LiveStandIn();
    pSystemMsgQ->start();
    ctrl->startLink();
    for (;;) pause();
}
