/*
 * Provides small runtime pieces: colour parsing, cancellable threads, a mutex wrapper, timers, a
 * millisecond clock, a command starter and a file reader. A thread object and its destructor share
 * the running and joinable flags, with startMutex serialising start, cancel and join. A timer and
 * its detached worker share a State under one mutex and talk through its condition variable and
 * generation counter. A file object loads everything in its constructor, from a local path or by
 * HTTP, and readBufferEx later hands out copies of what was loaded.
 */
#include "mmsbase.h"

#include "board.h"
#include "run.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

void mmsLog(const char* where, const char* fmt, ...)
{
    // Longer messages are cut to 511 characters plus the terminator.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fprintf(stderr, "[mms:%s] %s\n", where, buf);
}

// Accepts '#' followed by six or eight hex digits, in either case. On failure *out is left
// untouched, since it is written only after every digit has been checked.
bool MMSFBColor::parse(const std::string& text, MMSFBColor* out)
{
    if (text.size() != 7 && text.size() != 9) return false;
    if (text[0] != '#') return false;
    // Alpha starts at 255, so the six-digit form is opaque.
    unsigned v[4] = {0, 0, 0, 255};
    // i steps over digit pairs while i + k skips the '#'. For "#FF8000" i takes 0, 2 and 4, giving
    // 255, 128 and 0; a nine-character text adds i = 6, which fills v[3].
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        unsigned byte = 0;
        for (size_t k = 1; k <= 2; ++k) {
            char c = text[i + k];
            int d = (c >= '0' && c <= '9') ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            byte = byte * 16 + (unsigned)d;
        }
        v[i / 2] = byte;
    }
    *out = MMSFBColor((uint8_t)v[0], (uint8_t)v[1], (uint8_t)v[2], (uint8_t)v[3]);
    return true;
}

// ---- threads

MMSThread::MMSThread(const std::string& identity_) : identity(identity_) {}

MMSThread::~MMSThread()
{
    // A derived part is gone already: the thread must not outlive it.
    if (running) cancel();
    // Taken only after cancel() has returned, because cancel() locks the same non-recursive mutex.
    std::lock_guard<std::mutex> g(startMutex);
    // Still joinable here means cancel() gave up or the thread had already finished by itself. The
    // join has no time limit; a thread destroying its own object detaches instead, as it cannot
    // join itself.
    if (joinable && !pthread_equal(tid, pthread_self())) pthread_join(tid, nullptr);
    else if (joinable) pthread_detach(tid);
    joinable = false;
}

void* MMSThread::trampoline(void* self)
{
    auto* t = static_cast<MMSThread*>(self);
    // Clearing running here leaves joinable set: the thread has finished but its resources are not
    // yet reclaimed. start(), cancel(), join() or the destructor does that.
    struct Done {
        MMSThread* t;
        ~Done() { t->running = false; }  // also runs on cancellation unwind
    } done{t};
    t->threadMain();
    return nullptr;
}

bool MMSThread::start()
{
    std::lock_guard<std::mutex> g(startMutex);
    if (running) return false;
    // A previous run that ended by itself must be joined before tid is overwritten, or its
    // resources would leak.
    if (joinable) {
        pthread_join(tid, nullptr);
        joinable = false;
    }
    // Set before the thread exists. Set afterwards, it could overwrite the false stored by a
    // thread that finished at once, and the object would look busy for good.
    running = true;
    if (pthread_create(&tid, nullptr, trampoline, this) != 0) {
        running = false;
        mmsLog("thread", "cannot create thread %s", identity.c_str());
        return false;
    }
    joinable = true;
    return true;
}

bool MMSThread::isRunning() { return running; }

// Returns true once the thread is joined or if there was none to join, false when called from the
// thread itself or when it outlasts three waits of half a second. startMutex stays held
// throughout, so start() and join() block meanwhile.
bool MMSThread::cancel()
{
    std::lock_guard<std::mutex> g(startMutex);
    if (!joinable) return true;
    if (pthread_equal(tid, pthread_self())) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (running) pthread_cancel(tid);
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 500 * 1000 * 1000;
        // The timed join takes an absolute wall-clock deadline whose nanoseconds must stay below
        // one second: 700000000 + 500000000 becomes one more second and 200000000.
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000;
        }
        if (pthread_timedjoin_np(tid, nullptr, &until) == 0) {
            joinable = false;
            running = false;
            return true;
        }
    }
    mmsLog("thread", "%s did not end after three cancel attempts", identity.c_str());
    return false;
}

void MMSThread::join()
{
    std::lock_guard<std::mutex> g(startMutex);
    if (joinable && !pthread_equal(tid, pthread_self())) {
        pthread_join(tid, nullptr);
        joinable = false;
    }
}

// ---- mutex

MMSMutex::MMSMutex(bool errorChecking)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // With error checking, relocking by the owner returns EDEADLK and unlocking by another thread
    // returns EPERM. The normal type simply deadlocks on a relock. The methods below pass the
    // pthread result through, 0 meaning success.
    pthread_mutexattr_settype(&a, errorChecking ? PTHREAD_MUTEX_ERRORCHECK : PTHREAD_MUTEX_NORMAL);
    pthread_mutex_init(&m, &a);
    pthread_mutexattr_destroy(&a);
}
MMSMutex::~MMSMutex() { pthread_mutex_destroy(&m); }
int MMSMutex::lock() { return pthread_mutex_lock(&m); }
int MMSMutex::trylock() { return pthread_mutex_trylock(&m); }
int MMSMutex::unlock() { return pthread_mutex_unlock(&m); }

// ---- timers

// The timer's state outlives the object while its thread still runs, so a
// timer may be deleted from its own callback.
struct MMSTimer::State {
    std::mutex mtx;
    std::condition_variable cv;
    MMSTimer* owner = nullptr;
    bool single = false;
    bool armed = false;
    bool inCallback = false;
    bool quit = false;
    bool threadStarted = false;
    // Lets the worker notice a change made during its wait, even a stop followed by a start that
    // leaves armed looking the same.
    unsigned long generation = 0;  // bumped by every start/stop
    unsigned int interval = 0;
    bool everStarted = false;
    std::thread::id workerId;
};

MMSTimer::MMSTimer(bool singleShot) : st(std::make_shared<State>())
{
    st->owner = this;
    st->single = singleShot;
}

MMSTimer::~MMSTimer()
{
    std::thread::id worker;
    bool started;
    {
        std::lock_guard<std::mutex> g(st->mtx);
        st->quit = true;
        st->armed = false;
        st->owner = nullptr;
        worker = st->workerId;
        started = st->threadStarted;
    }
    st->cv.notify_all();
    // Inside its own callback the worker would wait for itself forever, so the destructor returns
    // at once; the worker sees quit when the callback ends and leaves through its own reference to
    // the state.
    if (!started || worker == std::this_thread::get_id()) return;
    // Wait for a running callback so none runs after the destructor.
    std::unique_lock<std::mutex> lk(st->mtx);
    st->cv.wait(lk, [this] { return !st->threadStarted; });
}

// Arms the timer, or restarts the full interval if it is already armed. The worker thread is
// created on the first call and then kept, idle while disarmed, until the destructor sets quit.
bool MMSTimer::start(unsigned int ms)
{
    {
        std::lock_guard<std::mutex> g(st->mtx);
        st->interval = ms;
        st->armed = true;
        st->everStarted = true;
        ++st->generation;
        if (!st->threadStarted) {
            st->threadStarted = true;
            std::thread t(run, st);
            // The new worker blocks on mtx until this function releases it, so workerId is set
            // before any callback can run.
            st->workerId = t.get_id();
            t.detach();
        }
        // Under the lock: once it is released the callback may run and
        // delete this timer.
        st->cv.notify_all();
    }
    return true;
}

// Reuses the last interval; false if start() was never called. The lock is released first because
// start() takes it again.
bool MMSTimer::restart()
{
    unsigned int ms;
    {
        std::lock_guard<std::mutex> g(st->mtx);
        if (!st->everStarted) return false;
        ms = st->interval;
    }
    return start(ms);
}

// Prevents later callbacks but does not wait for one already running, so it can be called from
// within the callback.
bool MMSTimer::stop()
{
    {
        std::lock_guard<std::mutex> g(st->mtx);
        st->armed = false;
        ++st->generation;
        st->cv.notify_all();
    }
    return true;
}

bool MMSTimer::isRunning()
{
    std::lock_guard<std::mutex> g(st->mtx);
    return st->armed || st->inCallback;
}

void MMSTimer::run(std::shared_ptr<State> s)
{
    std::unique_lock<std::mutex> lk(s->mtx);
    while (!s->quit) {
        if (!s->armed) {
            s->cv.wait(lk, [&] { return s->quit || s->armed; });
            continue;
        }
        unsigned long gen = s->generation;
        // The deadline is counted from now, after any callback has returned, so a repeating
        // timer's period is the interval plus the callback's running time.
        auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(s->interval);
        // wait_until returns the predicate's value, so false means the time ran out with no start,
        // stop or quit in between: that is the case that fires.
        bool fired = !s->cv.wait_until(lk, due, [&] { return s->quit || s->generation != gen; });
        if (!fired || !s->owner) continue;  // stopped, re-armed or quitting
        // Disarmed before the callback, so that a start() made inside it stays in force
        // afterwards.
        if (s->single) s->armed = false;
        s->inCallback = true;
        // A copy shares the slots and keeps them alive should the callback
        // delete the timer.
        sigc::signal<void> sig = s->owner->timeOut;
        // The callback runs unlocked, since it may call start(), stop() or the destructor, which
        // all take this mutex.
        lk.unlock();
        sig.emit();
        lk.lock();
        s->inCallback = false;
    }
    // Releases a destructor waiting in another thread.
    s->threadStarted = false;
    s->cv.notify_all();
}

// ---- clock

uint64_t mmsMonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds and nanoseconds both become milliseconds: 12 s and 345678901 ns give 12345.
    // The monotonic clock does not jump when the wall clock is set.
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// Wraps to 0 every 1000 seconds, so two stamps should be compared through getMDiff().
unsigned int getMTimeStamp() { return (unsigned int)(mmsMonotonicMs() % 1000000); }

unsigned int getMDiff(unsigned int start, unsigned int end)
{
    // An end below start means the stamp wrapped once: from 999900 to 100 gives 1000000 - 999900 +
    // 100 = 200 ms. Gaps of 1000 seconds or more lose their whole cycles.
    return end >= start ? end - start : 1000000 - start + end;
}

bool file_exist(const std::string& name)
{
    std::string path;
    struct stat st;
    // Any kind of entry counts, directories included, as only the success of stat is tested.
    return board_resolve(name, &path) && stat(path.c_str(), &st) == 0;
}

std::string iToStr(int value) { return std::to_string(value); }

// ---- process starter

bool executeCmd(const std::string& cmd, pid_t* cpid)
{
    // Words are split at whitespace alone and quotes have no meaning: play "a b" becomes three
    // arguments, with the quote marks kept.
    std::vector<std::string> argv;
    std::istringstream in(cmd);
    std::string word;
    while (in >> word) argv.push_back(word);
    if (argv.empty()) return false;
    BoardRunOptions opts;
    opts.strip_ld_preload = true;
    opts.background = true;
    int pid = board_run(argv, opts);
    if (pid <= 0) {
        // The runner refuses a program it cannot find before it forks; the
        // log reads as for a child whose exec failed. *cpid stays as the
        // caller set it: callers keep 0 for "no child", and -1 would make
        // their waitpid and kill act on every process.
        fprintf(stderr, "\nError while exec: %s\n", argv[0].c_str());
        return false;
    }
    if (cpid) *cpid = pid;
    return true;
}

// ---- file object

MMSFile::MMSFile(const std::string& name_, int mode, bool usecache) : name(name_)
{
    if (mode != MMSFM_READ) {
        lastError = MMSFILE_ERROR_MODE;
        return;
    }
    // A failed load is not thrown: lastError holds the reason and readBufferEx() refuses to
    // deliver.
    loaded = isHttpName(name) ? loadHttp() : loadLocal();
}

MMSFile::~MMSFile() = default;

bool MMSFile::isHttpName(const std::string& n)
{
    return n.size() >= 7 && strncasecmp(n.c_str(), "http://", 7) == 0;
}

bool MMSFile::loadLocal()
{
    std::string path;
    if (!board_resolve(name, &path)) {
        lastError = MMSFILE_ERROR_OPEN;
        return false;
    }
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        lastError = MMSFILE_ERROR_OPEN;
        return false;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        // Checked before appending, so data never grows past MAX_SIZE; a file of exactly that size
        // is accepted.
        if (data.size() + n > MAX_SIZE) {
            fclose(f);
            lastError = MMSFILE_ERROR_TOO_BIG;
            data.clear();
            return false;
        }
        data.append(buf, n);
    }
    // fread returns 0 both at the end and on an error, so the stream must be asked before it is
    // closed.
    bool err = ferror(f);
    fclose(f);
    if (err) {
        lastError = MMSFILE_ERROR_READ;
        return false;
    }
    return true;
}

namespace {

// Waits for fd to become ready; false on timeout or error.
bool wait_fd(int fd, short events, int ms)
{
    struct pollfd p = {fd, events, 0};
    int r;
    do r = poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    // POLLHUP alone is not a failure: a peer that has closed may still have left bytes to read. An
    // interrupted poll starts again with the full timeout.
    return r > 0 && !(p.revents & (POLLERR | POLLNVAL));
}

}  // namespace

// A plain HTTP/1.0 GET: bounded in time (5 s per step) and size.
bool MMSFile::loadHttp()
{
    std::string rest = name.substr(7);
    size_t slash = rest.find('/');
    std::string hostport = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string host = hostport, port = "80";
    size_t colon = hostport.rfind(':');
    if (colon != std::string::npos) {
        host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
    }
    // Keep the request line clean: no control characters from the name.
    for (char c : name)
        if ((unsigned char)c < 0x21 || c == 0x7f) {
            lastError = MMSFILE_ERROR_OPEN;
            return false;
        }
    if (host.empty()) {
        lastError = MMSFILE_ERROR_OPEN;
        return false;
    }
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
        lastError = MMSFILE_ERROR_OPEN;
        return false;
    }
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0;
    if (ok) {
        int r = connect(fd, res->ai_addr, res->ai_addrlen);
        // The socket is non-blocking, so connect normally reports EINPROGRESS. Becoming writable
        // only says the attempt has ended; SO_ERROR then tells whether it succeeded.
        ok = r == 0 || (errno == EINPROGRESS && wait_fd(fd, POLLOUT, 5000));
        if (ok) {
            int soerr = 0;
            socklen_t len = sizeof soerr;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
            ok = soerr == 0;
        }
    }
    freeaddrinfo(res);
    if (!ok) {
        if (fd >= 0) close(fd);
        lastError = MMSFILE_ERROR_OPEN;
        return false;
    }
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + hostport + "\r\nConnection: close\r\n\r\n";
    size_t sent = 0;
    while (sent < req.size()) {
        if (!wait_fd(fd, POLLOUT, 5000)) break;
        // send may take only part of the request, hence the offset. MSG_NOSIGNAL turns a closed
        // connection into an error return instead of a SIGPIPE that would end the process.
        ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += (size_t)n;
    }
    std::string resp;
    bool failed = sent < req.size();
    while (!failed) {
        if (!wait_fd(fd, POLLIN, 5000)) {
            failed = true;
            break;
        }
        char buf[16384];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // The peer closing the connection marks the end of the response.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            failed = true;
            break;
        }
        // The extra 65536 bytes leave room for the headers, which are still in resp; the body
        // alone is held to MAX_SIZE further down.
        if (resp.size() + (size_t)n > MAX_SIZE + 65536) {
            close(fd);
            lastError = MMSFILE_ERROR_TOO_BIG;
            return false;
        }
        resp.append(buf, (size_t)n);
    }
    close(fd);
    size_t hdrEnd = resp.find("\r\n\r\n");
    if (failed || hdrEnd == std::string::npos) {
        lastError = MMSFILE_ERROR_READ;
        return false;
    }
    // Status line "HTTP/1.x 200 ..."
    int status = 0;
    // The starred fields are parsed but not counted, so a result of 1 means the status number was
    // read. Anything but 200 is a read error, so redirects are not followed.
    if (sscanf(resp.c_str(), "HTTP/%*d.%*d %d", &status) != 1 || status != 200) {
        lastError = MMSFILE_ERROR_READ;
        return false;
    }
    data = resp.substr(hdrEnd + 4);
    if (data.size() > MAX_SIZE) {
        data.clear();
        lastError = MMSFILE_ERROR_TOO_BIG;
        return false;
    }
    return true;
}

// Gives the caller a fresh malloc'd copy on each call, to be released with free(); the object
// keeps its own data. Both outputs are cleared first, so after a failure they read null and 0.
bool MMSFile::readBufferEx(void** ptr, size_t* size)
{
    if (!ptr || !size) return false;
    *ptr = nullptr;
    *size = 0;
    if (!loaded) return false;
    // An empty file still gets a one-byte block, because malloc(0) may return null and would then
    // look like a failure; *size reports 0.
    void* block = malloc(data.size() ? data.size() : 1);
    if (!block) {
        lastError = MMSFILE_ERROR_READ;
        return false;
    }
    memcpy(block, data.data(), data.size());
    *ptr = block;
    *size = data.size();
    return true;
}
