#include "board.h"
#include "dev.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

std::mutex g_root_lock;
bool g_root_set = false;
// The root outlives static destructors: threads of the programs (input,
// timers) may still resolve paths while the process exits.
std::string& g_root = *new std::string;
bool g_root_ok = false;

void load_root_locked()
{
    if (g_root_set) return;
    g_root_set = true;
    const char* env = getenv("BOARD_ROOT");
#ifdef BOARD_SIM
    // A simulated build never falls back to the host's own root.
    if (!env || !*env || strcmp(env, "/") == 0) {
        g_root.clear();
        g_root_ok = false;
        return;
    }
#else
    if (!env || !*env) env = "/";
#endif
    std::string r = env;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    if (r == "/") r.clear();
    g_root = r;
    g_root_ok = true;
}

bool has_dotdot(std::string_view p)
{
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        if (p.substr(i, j - i) == "..") return true;
        i = j + 1;
    }
    return false;
}

#ifdef BOARD_SIM
// "/proc/<pid>" and below: the pid part, or 0 when the path is not one.
long proc_pid(std::string_view p)
{
    if (p.substr(0, 6) != "/proc/") return 0;
    size_t i = 6;
    long pid = 0;
    while (i < p.size() && p[i] >= '0' && p[i] <= '9' && pid < 100000000) pid = pid * 10 + (p[i++] - '0');
    if (i == 6 || (i < p.size() && p[i] != '/')) return 0;
    return pid;
}
#endif

}  // namespace

const std::string& board_root()
{
    std::lock_guard<std::mutex> l(g_root_lock);
    load_root_locked();
    return g_root;
}

bool board_root_valid()
{
    std::lock_guard<std::mutex> l(g_root_lock);
    load_root_locked();
    return g_root_ok;
}

void board_set_root(const std::string& root)
{
    std::lock_guard<std::mutex> l(g_root_lock);
    g_root_set = true;
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
#ifdef BOARD_SIM
    g_root_ok = !r.empty() && r != "/";
#else
    g_root_ok = !r.empty();
#endif
    if (r == "/") r.clear();
    g_root = g_root_ok ? r : std::string();
}

bool board_resolve(std::string_view logical, std::string* out)
{
    out->clear();
    if (logical.empty() || logical.find('\0') != std::string_view::npos) return false;
    if (has_dotdot(logical)) return false;
    if (logical[0] != '/') {
        out->assign(logical);
        return true;
    }
#ifdef BOARD_SIM
    // The board's process table is the host's, seen only for the board's
    // own processes: a supervisor can tell a live program from a dead one.
    if (long pid = proc_pid(logical)) {
        if (board_sim_process_of_board((int)pid)) {
            out->assign(logical);
            return true;
        }
    }
#endif
    std::lock_guard<std::mutex> l(g_root_lock);
    load_root_locked();
    if (!g_root_ok) return false;
    out->reserve(g_root.size() + logical.size());
    out->assign(g_root);
    out->append(logical);
    return true;
}

std::string board_path(std::string_view logical)
{
    std::string out;
    if (!board_resolve(logical, &out))
        fprintf(stderr, "[board] refused path \"%.*s\"\n", (int)logical.size(), logical.data());
    return out;
}

// Nodes go through the device layer: a node that a simulated driver owns
// (the multiplexer's /proc/mux_message) reaches that driver, any other is
// the file under the root.
int board_write_node(std::string_view logical, std::string_view text)
{
    std::string name(logical);
    if (name.find('\0') != std::string::npos) return 0;
    int fd = board_open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    ssize_t n = board_write(fd, text.data(), text.size());
    board_close(fd);
    return n == (ssize_t)text.size() ? 1 : 0;
}

bool board_read_node(std::string_view logical, std::string* text, size_t max)
{
    text->clear();
    std::string name(logical);
    if (name.find('\0') != std::string::npos) return false;
    int fd = board_open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text->resize(max);
    ssize_t n = board_read(fd, text->data(), max);
    board_close(fd);
    if (n < 0) {
        text->clear();
        return false;
    }
    text->resize((size_t)n);
    return true;
}

int board_ipc_key(int key)
{
    static const int offset = [] {
        const char* e = getenv("BOARD_IPC_KEY_OFFSET");
        return e ? atoi(e) : 0;
    }();
    return key + offset;
}

#ifdef BOARD_SIM
namespace {

// The process's BOARD_ROOT; false when its environment is unreadable
// or holds none.
bool process_root(int pid, std::string* root)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/environ", pid);
    FILE* f = fopen(path, "re");
    if (!f) return false;
    std::string env;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && env.size() < (1u << 20)) env.append(buf, n);
    fclose(f);
    for (size_t i = 0; i < env.size();) {
        size_t e = env.find('\0', i);
        if (e == std::string::npos) e = env.size();
        if (env.compare(i, 11, "BOARD_ROOT=") == 0) {
            root->assign(env, i + 11, e - i - 11);
            while (root->size() > 1 && root->back() == '/') root->pop_back();
            return true;
        }
        i = e + 1;
    }
    return false;
}

// State and parent from /proc/<pid>/stat: "pid (comm) S ppid ...".
bool process_state(int pid, char* state, int* ppid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "re");
    if (!f) return false;
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* p = strrchr(buf, ')');
    return p && sscanf(p + 1, " %c %d", state, ppid) == 2;
}

}  // namespace

bool board_sim_process_of_board(int pid)
{
    if (pid <= 0 || !board_root_valid()) return false;
    const std::string& root = board_root();
    std::string r;
    if (process_root(pid, &r)) return r == root;
    // A program that has ended but is not reaped yet has no environment
    // left; it is the board's when its parent is.
    char state = 0;
    int ppid = 0;
    if (process_state(pid, &state, &ppid) && state == 'Z' && ppid > 1 && process_root(ppid, &r)) return r == root;
    return false;
}
#endif
