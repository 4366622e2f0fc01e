// The car's core: the device registry, the shared car state, the journal,
// the process loop and the command socket (client and server side).
#include "car.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Both ends use it: car_send refuses a longer line, newline included, and the server gives up on a
// client that sends more without a newline.
constexpr size_t kMaxCommandLine = 4096;

// Deadlines and ticks use monotonic time, so setting the wall clock neither expires clients nor
// holds them.
int64_t mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A socket address for path. sun_path holds about 100 bytes; a deeper board
// root is reached through a descriptor of its folder (/proc/self/fd/N/...),
// which dir_fd keeps open for the caller.
bool socket_address(const std::string& path, sockaddr_un& a, int& dir_fd)
{
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    dir_fd = -1;
    // Strictly less, which leaves room for the terminating zero that memcpy takes along.
    if (path.size() < sizeof a.sun_path) {
        memcpy(a.sun_path, path.c_str(), path.size() + 1);
        return true;
    }
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    dir_fd = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;
    // With folder descriptor 7 the address becomes /proc/self/fd/7/car.sock. The kernel resolves
    // it during bind or connect, so the caller may close dir_fd only after that call.
    int n = snprintf(a.sun_path, sizeof a.sun_path, "/proc/self/fd/%d/%s", dir_fd, path.c_str() + slash + 1);
    if (n < 0 || (size_t)n >= sizeof a.sun_path) {
        close(dir_fd);
        dir_fd = -1;
        return false;
    }
    return true;
}

int connect_to(const std::string& path)
{
    sockaddr_un a;
    int dir_fd;
    if (!socket_address(path, a, dir_fd)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    if (dir_fd >= 0) close(dir_fd);
    return fd;
}

// The command line: the words separated by tabs, ended by a newline.
std::vector<std::string> split_words(const std::string& line)
{
    std::vector<std::string> words;
    size_t at = 0;
    // "<=" keeps a trailing empty word: "a\t" gives "a" and "", and an empty line gives one empty
    // word, which answer refuses.
    while (at <= line.size()) {
        size_t tab = line.find('\t', at);
        if (tab == std::string::npos) tab = line.size();
        words.push_back(line.substr(at, tab - at));
        at = tab + 1;
    }
    return words;
}

// One accepted connection that has not completed its line. Partial reads collect in it across poll
// rounds, and its descriptor belongs to the server, which closes it in drop or close_all.
struct Client {
    int fd;
    std::string in;
    int64_t deadline_ms;
};

// Probes by connecting: a socket file left by a dead process refuses, so only a live listener
// counts. The probe hangs up without a word, and the running server drops it like any client that
// went away.
bool car_already_runs(const std::string& root)
{
    int other = connect_to(car_socket_path(root));
    if (other < 0) return false;
    close(other);
    return true;
}

// The listening socket and its clients. Each connection carries one command: bytes gather until a
// newline, the devices are asked, the reply is written and the connection is closed. It runs
// inside car_run's loop on one thread, so the devices and the client list need no lock.
class CommandServer {
public:
    ~CommandServer() { close_all(); }

    bool open(CarContext& ctx)
    {
        ctx_ = &ctx;
        path_ = car_socket_path(ctx.root);
        // bind fails on an existing path, even a stale one. Removing it is right only because
        // car_run has first made sure that no car listens there.
        unlink(path_.c_str());
        sockaddr_un a;
        int dir_fd;
        if (!socket_address(path_, a, dir_fd)) {
            fprintf(stderr, "board-sim-car: no socket address for %s\n", path_.c_str());
            return false;
        }
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        bool ok = fd_ >= 0 && bind(fd_, (sockaddr*)&a, sizeof a) == 0 && listen(fd_, 16) == 0;
        if (dir_fd >= 0) close(dir_fd);
        if (!ok) {
            fprintf(stderr, "board-sim-car: %s: %s\n", path_.c_str(), strerror(errno));
            return false;
        }
        return true;
    }

    void fds(std::vector<pollfd>& out)
    {
        out.push_back({fd_, POLLIN, 0});
        for (auto& c : clients_) out.push_back({c.fd, POLLIN, 0});
    }

    // Handles the descriptor if it is one of the server's; false otherwise.
    bool on_ready(const pollfd& p, std::vector<std::unique_ptr<CarDevice>>& devices)
    {
        if (p.fd == fd_) {
            // Takes every waiting connection until accept4 would block. Each new client then has 5
            // seconds to send its line.
            for (;;) {
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c < 0) break;
                clients_.push_back({c, {}, mono_ms() + 5000});
            }
            return true;
        }
        for (size_t i = 0; i < clients_.size(); i++) {
            // Matched by descriptor and not by position, because drop shifts the later clients
            // while the poll results of this round are still being worked through.
            if (clients_[i].fd != p.fd) continue;
            Client& c = clients_[i];
            char buf[512];
            ssize_t n;
            // Stays false only when the socket runs dry before a newline; the partial line then
            // waits for the next round.
            bool done = false;
            // Stops at the first newline, since anything after it is ignored. The size test bounds
            // the buffer at 4096 + 512 bytes.
            while ((n = read(c.fd, buf, sizeof buf)) > 0) {
                c.in.append(buf, (size_t)n);
                if (c.in.find('\n') != std::string::npos || c.in.size() > kMaxCommandLine) break;
            }
            size_t nl = c.in.find('\n');
            if (nl != std::string::npos) {
                // Looked up while the client is still waiting for its reply, because its /proc
                // entry goes away when it exits.
                ctx_->client_dir = peer_dir(c.fd);
                answer(c.fd, split_words(c.in.substr(0, nl)), devices);
                ctx_->client_dir.clear();
                done = true;
            } else if (c.in.size() > kMaxCommandLine) {
                reply(c.fd, false, "command line too long");
                done = true;
            } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                done = true;  // the client went away without a command
            }
            // drop erases the element that c refers to, so nothing may use c after this.
            if (done) drop(i);
            return true;
        }
        return false;
    }

    // A client that sends no whole line in time is dropped.
    void expire(int64_t now)
    {
        // Goes backwards, so that erasing entry i does not move one still to be checked.
        for (size_t i = clients_.size(); i-- > 0;)
            if (now > clients_[i].deadline_ms) drop(i);
    }

    // Runs twice in a normal stop, from car_run and from the destructor. The cleared list and fd_
    // = -1 make the second call do nothing, so it cannot unlink the socket of a car started since.
    void close_all()
    {
        for (auto& c : clients_) close(c.fd);
        clients_.clear();
        if (fd_ >= 0) {
            close(fd_);
            unlink(path_.c_str());
            fd_ = -1;
        }
    }

private:
    void drop(size_t i)
    {
        close(clients_[i].fd);
        clients_.erase(clients_.begin() + (long)i);
    }

    static void reply(int fd, bool ok, const std::string& text)
    {
        // The first line is the status that car_send parses, the rest is the text: "2\nunknown
        // command x".
        std::string out = (ok ? "0\n" : "2\n") + text;
        if (!out.empty() && out.back() != '\n') out += '\n';
        // The reply is small; a client that does not read it within a second loses it.
        int flags = fcntl(fd, F_GETFL);
        // The send timeout works only on a blocking socket; otherwise a full buffer would end the
        // write at once.
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        struct timeval tv = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        size_t at = 0;
        while (at < out.size()) {
            ssize_t n = write(fd, out.data() + at, out.size() - at);
            if (n <= 0) break;
            at += (size_t)n;
        }
    }

    static void answer(int fd, const std::vector<std::string>& args, std::vector<std::unique_ptr<CarDevice>>& devices)
    {
        if (args.empty() || args[0].empty()) {
            reply(fd, false, "no command (help lists them)");
            return;
        }
        // Handled before the devices are asked, so none of them can take this word over.
        if (args[0] == "help") {
            std::vector<std::string> lines;
            car_help(devices, lines);
            std::string text;
            for (auto& l : lines) text += l + "\n";
            reply(fd, true, text);
            return;
        }
        // Devices are asked in list order and the first that accepts ends the search. Text and ok
        // start fresh for each, so nothing a declining device wrote reaches the reply.
        for (auto& d : devices) {
            std::string text;
            bool ok = true;
            if (d->command(args, text, ok)) {
                reply(fd, ok, text);
                return;
            }
        }
        reply(fd, false, "unknown command " + args[0] + " (help lists them)");
    }

    static std::string peer_dir(int fd)
    {
        struct ucred cred;
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return "";
        char buf[4096];
        std::string link = "/proc/" + std::to_string(cred.pid) + "/cwd";
        ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
        // readlink adds no terminating zero, hence the explicit length. Failure gives "", the
        // value for an unknown directory.
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    }

    CarContext* ctx_ = nullptr;
    std::string path_;
    int fd_ = -1;
    std::vector<Client> clients_;
};

}  // namespace

CarDeviceRegistration::CarDeviceRegistration(CarDeviceFactory f) { car_device_factories().push_back(f); }

std::vector<CarDeviceFactory>& car_device_factories()
{
    // Created on first use, because registrations in other files run during static initialisation,
    // whose order between files is not fixed.
    static std::vector<CarDeviceFactory> factories;
    return factories;
}

std::vector<std::unique_ptr<CarDevice>> car_make_devices()
{
    std::vector<std::unique_ptr<CarDevice>> devices;
    for (auto f : car_device_factories()) devices.push_back(f());
    return devices;
}

void car_help(const std::vector<std::unique_ptr<CarDevice>>& devices, std::vector<std::string>& lines)
{
    lines.push_back("help                         these lines");
    for (auto& d : devices) d->help(lines);
}

std::string car_socket_path(const std::string& root) { return root + "/var/run/car.sock"; }

CarState* car_state_map(const std::string& root, bool create)
{
    std::string path = root + "/var/run/car.state";
    int fd = open(path.c_str(), (create ? O_RDWR | O_CREAT : O_RDWR) | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    struct stat st;
    // The file must span the whole structure, since touching mapped pages beyond its end raises
    // SIGBUS. The creator sets the size; a mere user refuses a file that is too short.
    if (fstat(fd, &st) != 0 || (!create && (size_t)st.st_size < sizeof(CarState)) ||
        (create && ftruncate(fd, sizeof(CarState)) != 0)) {
        close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, sizeof(CarState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid without the descriptor.
    close(fd);
    if (p == MAP_FAILED) return nullptr;
    auto* s = static_cast<CarState*>(p);
    if (create) {
        // A fresh car: engine on, power present, a charged battery, mild weather.
        s->magic = 0;
        s->version = CAR_STATE_VERSION;
        s->speed_kmh_x10 = 0;
        s->drift = 0;
        s->lateral_mm = 0;
        s->acc = 1;
        s->main_power = 1;
        // Fields hold scaled integers: 12600 is 12.6 V, and the 250 below is 25.0 degrees.
        s->battery_mv = 12600;
        s->temp_c_x10 = 250;
        s->gps_fix = 0;
        s->rear_camera = 1;
        s->card_present = 1;
        for (auto& w : s->spare) w = 0;
        // Stored last with release order, so a process whose acquire load sees the magic also sees
        // the values above. Until then the zero written first makes other processes' attempts to
        // map the state fail.
        __atomic_store_n(&s->magic, CAR_STATE_MAGIC, __ATOMIC_RELEASE);
    } else if (__atomic_load_n(&s->magic, __ATOMIC_ACQUIRE) != CAR_STATE_MAGIC || s->version != CAR_STATE_VERSION) {
        munmap(p, sizeof(CarState));
        return nullptr;
    }
    return s;
}

void CarContext::journal(const char* device, const std::string& line) const
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    char stamp[32];
    // UTC time of day; 45000000 ns prints as ".045".
    snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
    std::string out = std::string(stamp) + " " + device + " " + line + "\n";
    // O_APPEND puts each write at the current end of the file, whoever wrote last. If the log
    // cannot be opened, the line is dropped and the car goes on.
    int fd = open((root + "/var/log/car.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write per line: lines of several writers never interleave.
    ssize_t n = write(fd, out.data(), out.size());
    (void)n;
    close(fd);
}

int car_run(CarContext& ctx, std::vector<std::unique_ptr<CarDevice>>& devices, const std::atomic<bool>& stop)
{
    // Before anything is touched: a second car would reset the first one's state.
    if (car_already_runs(ctx.root)) {
        fprintf(stderr, "board-sim-car: a car already runs on %s\n", ctx.root.c_str());
        return 1;
    }
    // Results are ignored because the folders usually exist; a real failure shows up when the
    // state file cannot be created.
    mkdir((ctx.root + "/var").c_str(), 0755);
    mkdir((ctx.root + "/var/run").c_str(), 0755);
    mkdir((ctx.root + "/var/log").c_str(), 0755);
    // Creating the map resets the state to the fresh-car values; a state the caller has already
    // supplied is kept as it is.
    if (!ctx.state) ctx.state = car_state_map(ctx.root, true);
    if (!ctx.state) {
        fprintf(stderr, "board-sim-car: cannot map %s/var/run/car.state\n", ctx.root.c_str());
        return 1;
    }
    // Counts the devices that did start. If the third fails it stays at 2, and the shutdown loop
    // stops just devices 1 and 0.
    size_t started = 0;
    bool ok = true;
    for (; started < devices.size(); started++) {
        if (!devices[started]->start(ctx)) {
            fprintf(stderr, "board-sim-car: %s did not start\n", devices[started]->name());
            ctx.journal("car", std::string(devices[started]->name()) + " did not start");
            ok = false;
            break;
        }
    }
    CommandServer server;
    // The socket appears last: once it exists every device is in place.
    if (ok && !server.open(ctx)) ok = false;
    if (ok) {
        ctx.journal("car", "running, " + std::to_string(devices.size()) + " devices, speed factor " +
                               std::to_string(ctx.speed_factor));
        std::vector<pollfd> fds;
        std::vector<size_t> owner;  // fds index -> device index (devices.size() for the server)
        while (!stop.load()) {
            fds.clear();
            owner.clear();
            for (size_t i = 0; i < devices.size(); i++) {
                devices[i]->fds(fds);
                // resize fills only the slots added by this device. If device 0 adds two
                // descriptors, device 1 none and device 2 one, owner is {0, 0, 2}.
                owner.resize(fds.size(), i);
            }
            server.fds(fds);
            owner.resize(fds.size(), devices.size());
            // The 10 ms limit keeps ticks and the stop check going when no descriptor fires. A
            // poll cut short by a signal returns -1 and merely skips the handlers.
            int n = poll(fds.data(), fds.size(), 10);
            if (n > 0) {
                for (size_t k = 0; k < fds.size(); k++) {
                    if (!fds[k].revents) continue;
                    if (owner[k] < devices.size())
                        devices[owner[k]]->on_ready(fds[k]);
                    else
                        server.on_ready(fds[k], devices);
                }
            }
            // One reading serves all ticks and client deadlines of the round, after the ready
            // descriptors were handled.
            int64_t now = mono_ms();
            for (auto& d : devices) d->tick(now);
            server.expire(now);
        }
        ctx.journal("car", "stopping");
    }
    // The socket goes first, so no new command can arrive for a stopped device. The devices then
    // stop in reverse order of their start.
    server.close_all();
    for (size_t i = started; i-- > 0;) devices[i]->stop();
    return ok ? 0 : 1;
}

int car_send(const std::string& root, const std::vector<std::string>& args, std::string& reply, int timeout_ms)
{
    reply.clear();
    std::string line;
    for (size_t i = 0; i < args.size(); i++) {
        // Tab separates words and newline ends the line, so either inside an argument would change
        // how the server splits it.
        if (args[i].find_first_of("\t\n") != std::string::npos) {
            reply = "an argument holds a tab or a newline";
            return 2;
        }
        line += (i ? "\t" : "") + args[i];
    }
    line += "\n";
    if (line.size() > kMaxCommandLine) {
        reply = "command line too long";
        return 2;
    }
    int fd = connect_to(car_socket_path(root));
    if (fd < 0) {
        reply = "the board at " + root + " is not running (no car on " + car_socket_path(root) + ")";
        return 2;
    }
    // 1500 ms becomes 1 s and 500000 µs. The limit applies to each read or write, not to the whole
    // exchange.
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) {
        close(fd);
        reply = "the car on " + root + " took no command";
        return 2;
    }
    // The server closes the connection after its reply, which ends the read loop; a timeout ends
    // it too, with whatever has arrived.
    std::string in;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) in.append(buf, (size_t)n);
    close(fd);
    size_t nl = in.find('\n');
    // The first line must be exactly "0" or "2"; an empty or cut-off status counts as no answer.
    if (nl == std::string::npos || (in.compare(0, nl, "0") != 0 && in.compare(0, nl, "2") != 0)) {
        reply = "no answer from the car on " + root;
        return 2;
    }
    reply = in.substr(nl + 1);
    return in[0] == '0' ? 0 : 2;
}
