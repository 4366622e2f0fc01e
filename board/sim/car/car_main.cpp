// board-sim-car: the car of the simulated board.
//   board-sim-car run ROOT [--parent PID]   the car process (ends with its parent)
//   board-sim-car send ROOT COMMAND [ARGS]  one command to the car on ROOT
//   board-sim-car help                      every command of every device
#include "car.h"
#include "mcu.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

int usage()
{
    fprintf(stderr,
            "usage: board-sim-car run ROOT [--parent PID]\n"
            "       board-sim-car send ROOT COMMAND [ARGS]\n"
            "       board-sim-car help\n");
    return 2;
}

std::string absolute(const char* path)
{
    char buf[PATH_MAX];
    return realpath(path, buf) ? std::string(buf) : std::string();
}

double env_speed()
{
    const char* s = getenv("BOARD_SIM_SPEED");
    double v = s && *s ? atof(s) : 1.0;
    return v > 0 ? v : 1.0;
}

void print_help()
{
    auto devices = car_make_devices();
    std::vector<std::string> lines;
    car_help(devices, lines);
    for (auto& l : lines) printf("%s\n", l.c_str());
}

int run(const std::string& root, pid_t parent)
{
    // The car lives as long as the programs it was started beside.
    if (parent > 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) return 0;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    CarContext ctx;
    ctx.root = root;
    ctx.speed_factor = env_speed();
    auto devices = car_make_devices();
    // Taken now: a teardown may remove the board's folders with the launcher.
    const Microcontroller::BoardMark board = Microcontroller::board_mark(root);
    int rc = car_run(ctx, devices, g_stop);
    // The launcher gone (even killed outright): the board loses its power
    // with the world around it, so none of its programs outlives the run.
    if (parent > 0 && getppid() != parent)
        for (int round = 0; round < 3; ++round) {
            auto pids = Microcontroller::board_processes(board);
            if (pids.empty()) break;
            for (int pid : pids) kill(pid, SIGKILL);
            usleep(20000);
        }
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (cmd == "help") {
        print_help();
        return 0;
    }
    if (argc < 3) return usage();
    std::string root = absolute(argv[2]);
    if (root.empty()) {
        fprintf(stderr, "board-sim car: no board root %s\n", argv[2]);
        return 2;
    }
    if (cmd == "run") {
        pid_t parent = 0;
        for (int i = 3; i < argc; i++) {
            if (!strcmp(argv[i], "--parent") && i + 1 < argc)
                parent = (pid_t)atol(argv[++i]);
            else
                return usage();
        }
        return run(root, parent);
    }
    if (cmd == "send") {
        if (argc < 4) return usage();
        std::vector<std::string> args(argv + 3, argv + argc);
        // The list of commands needs no running board.
        if (args[0] == "help" && args.size() == 1) {
            print_help();
            return 0;
        }
        std::string reply;
        int status = car_send(root, args, reply);
        if (status == 0) {
            fputs(reply.c_str(), stdout);
        } else {
            if (!reply.empty() && reply.back() == '\n') reply.pop_back();
            fprintf(stderr, "board-sim car: %s\n", reply.c_str());
        }
        return status;
    }
    return usage();
}
