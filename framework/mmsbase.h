// Framework base services: colours and rectangles, threads, error-checking
// mutexes, timers (one thread each), the millisecond clock, the process
// starter and the file object.
#pragma once

#include <sigc++/sigc++.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/types.h>
#include <thread>

struct MMSFBColor {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    MMSFBColor() = default;
    MMSFBColor(uint8_t r_, uint8_t g_, uint8_t b_, uint8_t a_ = 255) : r(r_), g(g_), b(b_), a(a_) {}
    bool operator==(const MMSFBColor& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
    // "#rrggbb" or "#rrggbbaa"; false (and *out untouched) on anything else.
    static bool parse(const std::string& text, MMSFBColor* out);
};

struct MMSFBRectangle {
    int x = 0, y = 0, w = 0, h = 0;
    MMSFBRectangle() = default;
    MMSFBRectangle(int x_, int y_, int w_, int h_) : x(x_), y(y_), w(w_), h(h_) {}
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

// Thread base: derive and implement threadMain(). start() runs it once in
// a new thread; cancel() asks the thread to end at its next cancellation
// point (up to three attempts, each waiting up to 500 ms for it to end).
class MMSThread {
public:
    explicit MMSThread(const std::string& identity = "MMSThread");
    virtual ~MMSThread();
    MMSThread(const MMSThread&) = delete;
    MMSThread& operator=(const MMSThread&) = delete;

    virtual void threadMain() = 0;
    // False when the thread runs already or could not be created.
    virtual bool start();
    virtual bool isRunning();
    // True when the thread has ended (or never ran).
    bool cancel();
    // Waits for the thread to end on its own.
    void join();
    const std::string& getIdentity() const { return identity; }

private:
    static void* trampoline(void* self);
    std::string identity;
    pthread_t tid{};
    std::atomic<bool> running{false};
    bool joinable = false;
    std::mutex startMutex;
};

// Mutex wrapper; error-checking by default (a second lock by the owner
// fails with EDEADLK instead of hanging). Results are pthread's codes.
class MMSMutex {
public:
    explicit MMSMutex(bool errorChecking = true);
    ~MMSMutex();
    MMSMutex(const MMSMutex&) = delete;
    MMSMutex& operator=(const MMSMutex&) = delete;
    int lock();
    int trylock();
    int unlock();

private:
    pthread_mutex_t m;
};

// Timer with its own thread, created on the first start. timeOut is
// emitted in that thread: once for a single-shot timer, every interval for
// a periodic one. isRunning() is true while armed and while the callback
// runs, so a single-shot timer reads as running until its callback ends.
class MMSTimer {
public:
    explicit MMSTimer(bool singleShot = false);
    ~MMSTimer();
    MMSTimer(const MMSTimer&) = delete;
    MMSTimer& operator=(const MMSTimer&) = delete;

    sigc::signal<void> timeOut;

    // (Re)arms with this interval; a running timer starts its count anew.
    bool start(unsigned int milliSeconds);
    // Re-arms with the last interval; false when it never had one.
    bool restart();
    bool stop();
    bool isRunning();

private:
    struct State;
    static void run(std::shared_ptr<State> st);
    std::shared_ptr<State> st;
};

// The framework's millisecond clock. Wraps every 1,000,000 ms, as the
// programs' elapsed-time arithmetic expects.
unsigned int getMTimeStamp();
// end - start across one wrap.
unsigned int getMDiff(unsigned int start, unsigned int end);
// Plain monotonic milliseconds, for the framework's own waits.
uint64_t mmsMonotonicMs();

// File-existence test through the board seam (relative names in the
// program folder).
bool file_exist(const std::string& name);
// Signed decimal text of a number ("-1", "42").
std::string iToStr(int value);

// Starts a command line: split at blanks (no shell), started through the
// board runner with LD_PRELOAD removed, not waited for. The child's pid
// goes into *cpid (when given). False when it could not be started; *cpid
// is then left as it was.
bool executeCmd(const std::string& cmd, pid_t* cpid = nullptr);

// File object. Names beginning "HTTP://" (any case) are fetched over HTTP
// into memory; any other name is a program-folder or board path read
// through the board seam. Only reading is offered.
class MMSFile {
public:
    enum { MMSFM_READ = 0 };
    enum { MMSFILE_ERROR_NONE = 0, MMSFILE_ERROR_OPEN = 1, MMSFILE_ERROR_READ = 2,
           MMSFILE_ERROR_TOO_BIG = 3, MMSFILE_ERROR_MODE = 4 };
    // Largest content the file object keeps in memory.
    static constexpr size_t MAX_SIZE = 32u * 1024 * 1024;

    MMSFile(const std::string& name, int mode = MMSFM_READ, bool usecache = true);
    ~MMSFile();
    int getLastError() const { return lastError; }
    // Whole content into a new malloc'd block (*ptr, *size); caller frees.
    bool readBufferEx(void** ptr, size_t* size);
    static bool isHttpName(const std::string& name);

private:
    bool loadHttp();
    bool loadLocal();
    std::string name;
    std::string data;
    bool loaded = false;
    int lastError = MMSFILE_ERROR_NONE;
};

// Logging of the framework itself ("[mms:<where>] ...") on standard error.
void mmsLog(const char* where, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
