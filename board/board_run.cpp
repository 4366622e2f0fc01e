/*
 * Starts other programs with fork and execv after two checks. board_resolve_program turns a name
 * into an executable path and judges where it really lies, and board_args_allowed looks for bare
 * device paths among the arguments. When both pass, board_run forks, collects the output if asked,
 * and then waits for the child unless it runs in the background.
 */
#include "run.h"

#include "board.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Host tools the simulated board may use as they are: they act only on
// the paths they are given, and those are resolved under the root.
const char* const kHostPassThrough[] = {"dd", "sync", "aplay", "arecord", "cat", "true", "sleep"};

bool inside_root(const std::string& real)
{
    const std::string& root = board_root();
    if (root.empty()) return true;  // board build, root "/"
    // The slash matters: with root /srv/board, /srv/board/bin/x is inside, while /srv/board2/x
    // shares the prefix but is not.
    return real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
           real[root.size()] == '/';
}

bool executable(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

bool pass_through(const std::string& real)
{
    const char* base = strrchr(real.c_str(), '/');
    base = base ? base + 1 : real.c_str();
    for (const char* ok : kHostPassThrough)
        if (strcmp(base, ok) == 0) return true;
    return false;
}

}  // namespace

std::string board_resolve_program(const std::string& prog)
{
    if (prog.empty() || !board_root_valid()) return "";
    std::string candidate;
    if (prog.find('/') != std::string::npos) {
        if (!board_resolve(prog, &candidate) || !executable(candidate)) return "";
    } else {
        // A bare name is tried in these folders in order and the first executable wins; PATH plays
        // no part.
        for (const char* dir : {"/sbin/", "/usr/sbin/", "/bin/", "/usr/bin/"}) {
            std::string p;
            if (board_resolve(std::string(dir) + prog, &p) && executable(p)) {
                candidate = p;
                break;
            }
        }
        if (candidate.empty()) return "";
    }
    if (candidate[0] != '/') return candidate;  // program folder, relative
    char real[PATH_MAX];
    // Links are followed first, so a link under the root that leads out is judged by its target.
    if (!realpath(candidate.c_str(), real)) return "";
    if (!inside_root(real) && !pass_through(real)) return "";
    return candidate;
}

bool board_args_allowed(const std::vector<std::string>& argv)
{
    const std::string& root = board_root();
    if (root.empty()) return true;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        size_t pos = 0;
        // "of=/dev/x" matches at 3 after '=' and is refused; "/srv/board/dev/x" matches at 10
        // after a 'd' and passes.
        while ((pos = a.find("/dev/", pos)) != std::string::npos) {
            // A device path starts the argument or follows '=' (dd's if=/of=).
            bool starts = pos == 0 || a[pos - 1] == '=';
            if (starts) return false;  // a resolved path would start with the root
            pos += 5;
        }
    }
    return true;
}

int board_run(const std::vector<std::string>& argv, const BoardRunOptions& opts)
{
    if (argv.empty()) return -1;
    std::string prog = board_resolve_program(argv[0]);
    if (prog.empty()) {
        fprintf(stderr, "[board] refused program \"%s\"\n", argv[0].c_str());
        return -1;
    }
    if (!board_args_allowed(argv)) {
        fprintf(stderr, "[board] refused host device argument for \"%s\"\n", argv[0].c_str());
        return -1;
    }
    int pipefd[2] = {-1, -1};
    // Both ends close at exec; the program keeps just the copy dup2 puts on descriptor 1, which
    // does not inherit the flag.
    if (opts.output && pipe2(pipefd, O_CLOEXEC) != 0) return -1;

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        if (opts.output) {
            close(pipefd[0]);
            close(pipefd[1]);
        }
        return -1;
    }
    if (pid == 0) {
        if (opts.strip_ld_preload) unsetenv("LD_PRELOAD");
        if (opts.output) dup2(pipefd[1], 1);
        execv(prog.c_str(), args.data());
        fprintf(stderr, "\nError while exec: %s\n", prog.c_str());
        // _exit leaves the parent's copied stdio buffers unflushed. The caller sees a failed exec
        // as status 127.
        _exit(127);
    }
    if (opts.output) {
        // While the parent holds a write end, the read loop below would never reach end of file.
        close(pipefd[1]);
        opts.output->clear();
        char buf[4096];
        ssize_t n;
        // Output is drained before waitpid: a child blocked on a full pipe would never exit. With
        // background set, this still lasts until the output closes.
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) opts.output->append(buf, (size_t)n);
        close(pipefd[0]);
    }
    if (opts.background) return pid;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A child killed by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
