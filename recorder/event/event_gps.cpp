// The GPS receiver thread gps_thread.
#include "event/event_gps.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "board.h"
#include "clock.h"
#include "hal/plume/hal_capture.h"
#include "record/record_manager.h"
#include "core/config.h"
#include "core/debug.h"
#include "core/devinfo.h"

// Reads NMEA sentences from a serial port on its own thread and turns them into a fix, a capture
// record and a one-time clock setting. gps_thread repeats gps_thread_turn, which waits in select,
// lets gps_read_sentence collect characters and then judges whether the fix was gained or lost. A
// finished line goes through line_done to the parser, the configuration record and
// publish_capture. The working state g has no lock; other threads take a copy of g_snap or leave a
// request in an atomic flag.
static const char kSrc[] = "event/event.gps.c";

namespace {

constexpr int kLineSize = 256;

// Seconds east of UTC by time-zone index: {first index, hours, minutes}.
struct zone_run {
    int first;
    int hours, minutes;
};
constexpr zone_run kZones[] = {
    {0, -11, 0}, {1, -10, 0}, {2, -9, 0},  {3, -8, 0},  {5, -7, 0},  {8, -6, 0},  {12, -5, 0}, {15, -4, 0},
    {21, -3, 0}, {28, -2, 0}, {29, -1, 0}, {31, 0, 0},  {35, 1, 0},  {41, 2, 0},  {51, 3, 0},  {56, 3, 30},
    {57, 4, 0},  {63, 4, 30}, {64, 5, 0},  {66, 5, 30}, {68, 5, 45}, {69, 6, 0},  {72, 6, 30}, {73, 7, 0},
    {75, 8, 0},  {81, 9, 0},  {84, 9, 30}, {86, 10, 0}, {91, 11, 0}, {93, 12, 0}, {97, 13, 0},
};
constexpr int kZoneCount = 99;

struct gps_state {
    gps_fix_data fix;
    gps_capture_data capture;
    char line[kLineSize];
    int fill;
    bool discarding;  // the rest of an over-long line
    // saved holds the port's settings as found, for gps_close to put back; working holds those
    // gps_open applied. Both count only while is_tty is set.
    struct termios saved, working;
    bool is_tty;
    uint8_t silence, good;
};

gps_state g;
std::atomic<int> g_fd{-1};
std::atomic<int> g_run{1};
std::atomic<int> g_reopen{0};
std::atomic<int> g_clock_set{0};
std::atomic<bool> g_thread_started{false};
std::atomic<bool> g_in_loop{false};
int g_wake = -1;  // eventfd: ends the wait when the thread is stopped
pthread_t g_thread;
std::once_flag g_wake_once;
// The last capture record, for readers on other threads.
std::mutex g_snap_mutex;
gps_capture_data g_snap;

void clear_records()
{
    memset(&g.fix, 0, sizeof g.fix);
    memset(&g.capture, 0, sizeof g.capture);
    std::lock_guard<std::mutex> lock(g_snap_mutex);
    memset(&g_snap, 0, sizeof g_snap);
}

void publish_capture()
{
    gps_capture_data& c = g.capture;
    c.lati = (float)g.fix.latitude;
    c.longi = (float)g.fix.longitude;
    // 1 stands for north or east, with zero counted on that side; lati and longi keep their sign
    // as well.
    c.dir_lati = g.fix.latitude >= 0 ? 1 : 0;
    c.dir_long = g.fix.longitude >= 0 ? 1 : 0;
    c.speed = (float)g.fix.speed;
    c.year = (uint8_t)(g.fix.tm.tm_year + 1900 - 2000);
    c.month = (uint8_t)(g.fix.tm.tm_mon + 1);
    c.day = (uint8_t)g.fix.tm.tm_mday;
    c.hour = (uint8_t)g.fix.tm.tm_hour;
    c.minute = (uint8_t)g.fix.tm.tm_min;
    c.second = (uint8_t)g.fix.tm.tm_sec;
    {
        std::lock_guard<std::mutex> lock(g_snap_mutex);
        g_snap = c;
    }
    if (!get_mode_switching()) hal_capture_set_gps(&c);
}

// Handles a completed line and empties the buffer. A CR LF pair can get here twice, the second
// time with nothing collected; the terminator then sits at line[0], and the test for '$' drops it.
void line_done()
{
    g.line[g.fill] = '\0';
    if (g.line[0] == '$') {
        nmea_parse_sentence(g.line, &g.fix);
        SystemConfig* cfg = GetSystemConfig();
        cfg->gpsSpeed = g.fix.speed;
        cfg->gpsSatellites = g.fix.satellites_visible;
        gps_set_system_time();
        publish_capture();
    }
    g.fill = 0;
}

void* gps_thread(void*);

}  // namespace

extern "C" {

int gps_zone_offset(int index)
{
    if (index < 0 || index >= kZoneCount) return 0;
    // The runs are sorted, and the last one whose first index is not above index wins. Index 58
    // falls into the run from 57, UTC+4; index 66 gives 5 * 3600 + 30 * 60 = 19800 seconds.
    const zone_run* z = &kZones[0];
    for (const zone_run& r : kZones)
        if (r.first <= index) z = &r;
    int sign = z->hours < 0 ? -1 : 1;
    return z->hours * 3600 + sign * z->minutes * 60;
}

// Publishes the descriptor in g_fd, or -1 on failure. A source that is no terminal is accepted
// without line settings. A port that is still open is not closed here, so gps_thread_turn calls
// gps_close first.
int gps_open(const char* path)
{
    printf("opening GPS data source at %s\n", "gps_open");
    std::string real = board_path(path);
    // Non-blocking, because gps_read_sentence reads until nothing is left and would otherwise hang
    // there.
    int fd = real.empty() ? -1 : open(real.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    g.is_tty = false;
    if (fd < 0) {
        g_fd = -1;
        return -1;
    }
    if (isatty(fd)) {
        printf("setting speed B9600, 8 bits, no parity\n");
        if (tcgetattr(fd, &g.saved) != 0) {
            close(fd);
            g_fd = -1;
            return -1;
        }
        struct termios t;
        memset(&t, 0, sizeof t);
        t.c_cflag = CS8 | CREAD | CLOCAL;
        // ICRNL turns a carriage return into a newline, which ends a line in the canonical mode
        // set below, so input arrives in whole lines.
        t.c_iflag = IGNPAR | ICRNL;
        t.c_oflag = 0;
        t.c_lflag = ICANON;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        tcflush(fd, TCIFLUSH);
        if (tcsetattr(fd, TCSANOW, &t) != 0) {
            close(fd);
            g_fd = -1;
            return -1;
        }
        g.working = t;
        g.is_tty = true;
    }
    g.fill = 0;
    g.discarding = false;
    g_fd = fd;
    return fd;
}

int gps_serial_open(const char* path, int baud)
{
    static const struct {
        int baud;
        speed_t speed;
    } kSpeeds[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},    {19200, B19200},
                   {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};
    speed_t speed = B0;
    for (const auto& s : kSpeeds)
        if (s.baud == baud) speed = s.speed;
    std::string real = path ? board_path(path) : std::string();
    int fd = speed == B0 || real.empty() ? -1 : open(real.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct termios t;
    if (fd >= 0 && tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
        t.c_cflag |= CS8 | CREAD | CLOCAL;
        t.c_iflag &= ~(IXON | IXOFF | IXANY);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        tcflush(fd, TCIOFLUSH);
        if (tcsetattr(fd, TCSANOW, &t) == 0 && tcdrain(fd) == 0) {
            printf("UART(%s) Init Complete!\n", path);
            return fd;
        }
    }
    if (fd >= 0) close(fd);
    printf("UART Init Error!\n");
    return -1;
}

// The exchange leaves -1 behind, so a second call finds nothing to close. A terminal gets back its
// saved settings plus HUPCL, which lowers the modem lines on the last close.
int gps_close()
{
    int fd = g_fd.exchange(-1);
    if (fd < 0) return 0;
    if (g.is_tty) {
        tcsetattr(fd, TCSANOW, &g.working);
        struct termios t = g.saved;
        t.c_cflag |= HUPCL;
        tcsetattr(fd, TCSANOW, &t);
    }
    close(fd);
    return 0;
}

// Collects characters until read has no more to give, be it an empty port, the end of a file or an
// error. An unfinished line stays in g.line with its length in g.fill, and the next call continues
// it.
int gps_read_sentence()
{
    int fd = g_fd;
    if (fd < 0) return 1;
    char c;
    while (read(fd, &c, 1) == 1) {
        if (c == '\r' || c == '\n') {
            if (g.discarding) {
                g.discarding = false;
                g.fill = 0;
            } else {
                line_done();
            }
            continue;
        }
        if (g.discarding) continue;
        // Leaves room for the terminator. In a line of 300 characters the 256th finds fill at 255,
        // so the 255 collected ones are given up too.
        if (g.fill >= kLineSize - 1) {
            // Longer than the buffer: the line is dropped up to its end.
            g.fill = 0;
            g.discarding = true;
            continue;
        }
        g.line[g.fill++] = c;
    }
    g.line[g.fill] = '\0';
    return 1;
}

int gps_set_system_time()
{
    if (g_clock_set.load() || GetSystemConfig()->gpsFix != 1) return 0;
    struct tm tm = g.fix.tm;
    time_t t = timegm(&tm);  // the record is UTC, whatever TZ says
    // A cleared record has tm_year 0, that is 1900, and gives a negative time; the setting is left
    // to a later sentence.
    if (t < 0) return 0;
    int index = GetSystemConfig()->utcOffsetIndex;
    if (index < 0 || index >= kZoneCount)
        printf("[%s:%d] time-zone index %d out of range, UTC used\n", kSrc, __LINE__, index);
    // The system clock is set to local time: at index 66, 12:00:00 UTC becomes 17:30:00.
    t += gps_zone_offset(index);
    if (board_settime(t) != 0) printf("[%s:%d] the clock could not be set\n", kSrc, __LINE__);
    run_command({"hwclock", "-wu"});
    g_clock_set = 1;
    printf("\033[1;32mTime Changing\33[0m\n");
    return 1;
}

const gps_fix_data* gps_get_fix() { return &g.fix; }
const gps_capture_data* gps_get_capture() { return &g.capture; }

void gps_get_snapshot(gps_capture_data* out)
{
    std::lock_guard<std::mutex> lock(g_snap_mutex);
    *out = g_snap;
}

// Raises a flag only, so that the GPS thread itself swaps the port between two reads. Requests
// made before the next turn merge into one, and a wait in progress is not cut short.
int request_gps_reopen()
{
    g_reopen = 1;
    return 0;
}

// Does one wait and then updates the fix state. The sixth counted turn with status 1 confirms a
// fix; a confirmed fix is given up once eleven turns in a row have brought none. These are turns,
// not seconds, so the periods depend on timeout_ms and on how often input arrives.
void gps_thread_turn(int timeout_ms)
{
    SystemConfig* cfg = GetSystemConfig();
    if (g_reopen.exchange(0)) {
        gps_close();
        gps_open(GPS_PORT);
        clear_records();
    }
    int fd = g_fd;
    fd_set rd;
    FD_ZERO(&rd);
    int top = -1;
    if (g_wake >= 0) {
        FD_SET(g_wake, &rd);
        top = g_wake;
    }
    // Without a port the turn waits out its time and counts as silence.
    if (fd >= 0) {
        FD_SET(fd, &rd);
        if (fd > top) top = fd;
    }
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int n = top >= 0 ? select(top + 1, &rd, nullptr, nullptr, &tv) : (usleep((useconds_t)timeout_ms * 1000), 0);
    if (n < 0) {
        printf("select: %s\n", strerror(errno));
        if (errno == EINTR) return;
    } else if (n == 0) {
        if (g.silence <= 10) g.silence++;
    } else if (fd >= 0 && FD_ISSET(fd, &rd)) {
        gps_read_sentence();
        if (g.fix.status == 1)
            g.silence = 0;
        else if (g.silence <= 10)
            g.silence++;
    } else if (g_wake >= 0 && FD_ISSET(g_wake, &rd)) {
        return;  // stopping
    } else {
        printf("%s:%d\n", "gps_thread", __LINE__);
    }
    if (g.fix.status == 1 && cfg->gpsFix == 0) {
        g.good++;
        if (g.good == 6) {
            DeviceWriteFile(GPS_REPORT_NODE, "0");
            cfg->gpsFix = 1;
            printf("\033[1;32mGPS : FIXED\33[0m\n");
        }
        g.silence = 0;
        return;
    }
    // Clearing the records also removes an old status 1, which would otherwise count towards a new
    // fix on the next turn.
    if (g.silence > 10 && cfg->gpsFix == 1) {
        DeviceWriteFile(GPS_REPORT_NODE, "1");
        cfg->gpsFix = 0;
        printf("\033[1;32mGPS : NO-FIXED\33[0m\n");
        clear_records();
        cfg->gpsSpeed = 0;
        cfg->gpsSatellites = 0;
    } else {
        g.good = 0;
    }
}

void gps_reset_for_test()
{
    gps_close();
    clear_records();
    g.silence = g.good = 0;
    g_clock_set = 0;
    g_reopen = 0;
    GetSystemConfig()->gpsFix = 0;
}

// g_run is lowered before the eventfd is written, so the woken thread sees it and leaves. The join
// comes before gps_close because the thread may still be reading the port. A repeated call joins
// nothing.
int stop_gps_check_thread()
{
    g_run = 0;
    if (g_wake >= 0) {
        uint64_t one = 1;
        ssize_t w = write(g_wake, &one, sizeof one);
        (void)w;
    }
    if (g_thread_started.exchange(false)) pthread_join(g_thread, nullptr);
    gps_close();
    return 0;
}

int create_gps_check_thread()
{
    if (g_thread_started) return 0;
    std::call_once(g_wake_once, [] {
        g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // exit() tears down what the thread uses: stop it first.
        atexit([] { stop_gps_check_thread(); });
    });
    // A stop leaves its count in the eventfd. Unread, it would make each select of the new thread
    // return at once. Reading resets the count to zero, and the next read then fails and ends the
    // loop.
    uint64_t pending;
    while (read(g_wake, &pending, sizeof pending) > 0) {
    }
    g_run = 1;
    if (pthread_create(&g_thread, nullptr, gps_thread, nullptr) != 0) {
        printf("Error. Create GPS Check Thread~!!\n");
        return -1;
    }
    g_thread_started = true;
    printf("=========================================\n");
    printf("|        Create GPS Check Thread.       |\n");
    printf("=========================================\n");
    return 0;
}

}  // extern "C"

namespace {

void* gps_thread(void*)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, "gps_thread", (long)syscall(SYS_gettid));
    pthread_setname_np(pthread_self(), "t_gps");
    // A failed open does not end the thread: its turns pass as silence until a reopen is
    // requested.
    gps_open(GPS_PORT);
    clear_records();
    GetSystemConfig()->gpsFix = 0;
    g.silence = g.good = 0;
    while (g_run.load()) gps_thread_turn(1000);
    printf("[%s:%d] gps_thread() close\n", kSrc, __LINE__);
    return nullptr;
}

}  // namespace
