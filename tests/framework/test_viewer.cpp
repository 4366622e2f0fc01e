// The desktop viewer opens under a private Xvfb display and closes again.
#include "fw_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs a virtual X server and the viewer as child processes, then judges the viewer by its exit
// status, its printed text and the device files it leaves in the test folder. The server's display
// number comes back through a pipe and goes into the viewer's DISPLAY, so the server has to be up
// first. It is stopped before the checks on the viewer, so that a failed check does not leave it
// running.
bool onPath(const char* prog)
{
    const char* path = getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t i = 0;
    // For "/usr/bin:/bin" the first pass finds the colon at 8 and takes 8 characters; the second
    // starts at 9, finds no colon, takes the rest and ends the loop.
    while (i <= p.size()) {
        size_t j = p.find(':', i);
        std::string dir = p.substr(i, j == std::string::npos ? std::string::npos : j - i);
        if (access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return false;
}

// The parent gets the child's pid, or -1 if fork fails. The child never returns: it becomes the
// program or exits with 127.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int keepFd = -1,
            int outFd = -1)
{
    pid_t pid = fork();
    if (pid != 0) return pid;
    // putenv keeps the pointer it is given, so each string needs a copy of its own.
    for (auto& e : env) putenv(strdup(e.c_str()));
    if (outFd >= 0) dup2(outFd, 1);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    // With keepFd set, the child keeps the caller's stderr.
    if (keepFd < 0) dup2(devnull, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// Polls every 10 ms, so 5000 means 500 tries. True means the child has been reaped and its status
// stored.
bool waitExit(pid_t pid, int timeoutMs, int* status)
{
    for (int i = 0; i < timeoutMs / 10; ++i) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        usleep(10000);
    }
    return false;
}

}  // namespace

TEST(Viewer, OpensUnderXvfbForAMomentAndCloses)
{
    if (!onPath("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
    std::string viewer = FW_FBVIEW;
    if (viewer.empty() || access(viewer.c_str(), X_OK) != 0) GTEST_SKIP() << "viewer not built (no SDL2)";
    FwFolder f;
    // Xvfb picks a free display itself and tells us its number.
    int dfd[2];
    ASSERT_EQ(pipe(dfd), 0);
    pid_t x = spawn({"Xvfb", "-displayfd", std::to_string(dfd[1]), "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                    {}, dfd[1]);
    // With the parent's write end closed, read reports end of file if the server dies early.
    close(dfd[1]);
    std::string num;
    struct pollfd p = {dfd[0], POLLIN, 0};
    // The number may arrive in pieces; only the newline shows that it is complete.
    while (num.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
        char buf[16];
        ssize_t n = read(dfd[0], buf, sizeof buf);
        if (n <= 0) break;
        num.append(buf, (size_t)n);
    }
    close(dfd[0]);
    if (num.find('\n') == std::string::npos) {
        kill(x, SIGTERM);
        int st;
        waitExit(x, 5000, &st);
        GTEST_SKIP() << "Xvfb did not start";
    }
    num.resize(num.find('\n'));
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t v = spawn({viewer, "--root", f.dir, "--seconds", "0.5"},
                    {"DISPLAY=:" + num, "ASAN_OPTIONS=detect_leaks=0", "SDL_AUDIODRIVER=dummy"}, -1, out[1]);
    close(out[1]);
    int status = 0;
    bool ended = waitExit(v, 20000, &status);
    if (!ended) kill(v, SIGKILL);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    close(out[0]);
    kill(x, SIGTERM);
    int xs;
    if (!waitExit(x, 5000, &xs)) {
        kill(x, SIGKILL);
        waitpid(x, &xs, 0);
    }
    ASSERT_TRUE(ended) << "viewer did not close";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(text.find("frames"), std::string::npos) << text;
    // The viewer made the board's frame buffer and touch device.
    EXPECT_TRUE(std::filesystem::exists(f.dir + "/dev/fb0"));
    EXPECT_TRUE(std::filesystem::is_fifo(f.dir + "/dev/input/event0"));
}
