// The board's report driver: announces hardware changes on its input
// device /dev/input/event1 (a socket of the board root that the seam's
// report device connects to), one EV_MSC/MSC_RAW record with the report
// bits and a sync record per report, in the board's 16-byte layout. It
// watches the car: the GPS receiver's fix (0x20 linked, 0x40 lost), the
// rear camera (0x02 in, 0x04 out, each only while the programs enabled that
// report on report/r_in_enable or r_out_enable) and the card (0x10 when
// it is pulled out).
#include "car.h"

#include "board_input.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns changes in the shared CarState into input records for the connected readers. start() opens
// the listening socket and notes the present state; fds() and on_ready() take in readers and
// notice when they leave. tick() compares the state with the values noted last and passes the
// resulting bits to raise(), which the report command also uses directly. Readers whose connection
// fails are closed and forgotten through drop().
constexpr char kDevice[] = "/dev/input/event1";
constexpr char kReportDir[] = "/sys/devices/platform/report/";

// Fills in the socket address for path. A path too long for sun_path (108 bytes on Linux,
// terminator included) is reached through an open descriptor of its folder; with the 17 characters
// of kDevice that starts at a root of 91 characters. The caller must keep *dir open until bind()
// is done, then close it.
bool address(const std::string& path, sockaddr_un* a, int* dir)
{
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    *dir = -1;
    if (path.size() < sizeof a->sun_path) {
        memcpy(a->sun_path, path.c_str(), path.size() + 1);
        return true;
    }
    size_t slash = path.rfind('/');
    *dir = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*dir < 0) return false;
    int n = snprintf(a->sun_path, sizeof a->sun_path, "/proc/self/fd/%d/%s", *dir, path.c_str() + slash + 1);
    // snprintf returns the length it needed, so a cut name is detected here.
    return n > 0 && (size_t)n < sizeof a->sun_path;
}

class ReportDriver : public CarDevice {
public:
    const char* name() const override { return "report"; }
    bool start(CarContext& ctx) override
    {
        ctx_ = &ctx;
        mkdir((ctx.root + "/dev").c_str(), 0755);
        mkdir((ctx.root + "/dev/input").c_str(), 0755);
        path_ = ctx.root + kDevice;
        // bind() fails if the name exists, even when it is just a socket file left from an earlier
        // run.
        unlink(path_.c_str());
        sockaddr_un a;
        int dir;
        bool ok = address(path_, &a, &dir);
        // SOCK_SEQPACKET keeps message borders, so each record sent arrives as one read.
        listen_ = ok ? socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) : -1;
        ok = listen_ >= 0 && bind(listen_, (sockaddr*)&a, sizeof a) == 0 && listen(listen_, 8) == 0;
        if (dir >= 0) close(dir);
        if (!ok) {
            fprintf(stderr, "report: cannot serve %s: %s\n", path_.c_str(), strerror(errno));
            return false;
        }
        if (CarState* s = ctx.state) {
            // The state at start is the baseline; a camera already plugged in isn't reported as a
            // change.
            gps_ = s->gps_fix, rear_ = s->rear_camera, card_ = s->card_present;
        }
        return true;
    }
    void fds(std::vector<pollfd>& out) override
    {
        if (listen_ >= 0) out.push_back({listen_, POLLIN, 0});
        for (int c : readers_) out.push_back({c, POLLIN, 0});
    }
    void on_ready(const pollfd& p) override
    {
        if (p.fd == listen_) {
            int c;
            // The listening socket doesn't block, so the loop takes every waiting reader and ends
            // when accept4 fails.
            while ((c = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                readers_.push_back(c);
                ctx_->journal(name(), "reader opened " + std::string(kDevice));
            }
            return;
        }
        char b[64];
        // What a reader sends is discarded; the read serves to notice that it has closed its end.
        ssize_t n = recv(p.fd, b, sizeof b, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN) || (p.revents & (POLLHUP | POLLERR))) drop(p.fd);
    }
    void tick(int64_t) override
    {
        CarState* s = ctx_ ? ctx_->state : nullptr;
        if (!s) return;
        int gps = s->gps_fix, rear = s->rear_camera, card = s->card_present;
        uint8_t bits = 0;
        if (gps != gps_) bits |= gps ? REPORT_GPSCONN : REPORT_GPSDISCONN;
        if (rear != rear_) {
            if (rear && enabled("r_in_enable")) bits |= REPORT_RCAMINSERT;
            if (!rear && enabled("r_out_enable")) bits |= REPORT_RCAMREMOVE;
        }
        if (card != card_ && !card) bits |= REPORT_MMCREMOVED;
        // Noted even when the report was disabled, so enabling it later doesn't announce an old
        // change.
        gps_ = gps, rear_ = rear, card_ = card;
        // Changes found in one tick share one report: a card pulled as the camera goes in gives
        // 0x10 | 0x02 = 0x12.
        if (bits) raise(bits);
    }
    bool command(const std::vector<std::string>& args, std::string& reply, bool& ok) override
    {
        if (args[0] != "report") return false;
        ok = false;
        if (args.size() != 2) {
            reply = "usage: report overrun|BITS\n";
            return true;
        }
        long bits;
        if (args[1] == "overrun") {
            bits = REPORT_UARTOE;
        } else {
            char* end;
            // Base 0 accepts 0x12, 18 and 022 alike.
            bits = strtol(args[1].c_str(), &end, 0);
            if (*end || args[1].empty() || bits < 0 || bits > 0xFF) {
                reply = "report takes overrun or the report bits (0 to 0xFF)\n";
                return true;
            }
        }
        // A report counts as done even when no reader is connected; the reply gives the number.
        ok = true;
        int n = raise((uint8_t)bits);
        char text[64];
        snprintf(text, sizeof text, "report 0x%02lX to %d reader%s\n", bits, n, n == 1 ? "" : "s");
        reply = text;
        return true;
    }
    void help(std::vector<std::string>& lines) const override
    {
        lines.push_back("report overrun|BITS          a report of the board's report driver (overrun: 0x80)");
    }
    void stop() override
    {
        for (int c : readers_) close(c);
        readers_.clear();
        if (listen_ >= 0) close(listen_);
        listen_ = -1;
        if (!path_.empty()) unlink(path_.c_str());
    }

private:
    // Read afresh at each change, as the programs may rewrite the node. A missing file or one
    // without a number counts as off.
    bool enabled(const char* node) const
    {
        FILE* f = fopen((ctx_->root + kReportDir + node).c_str(), "r");
        if (!f) return false;
        int v = 0;
        bool on = fscanf(f, "%d", &v) == 1 && v != 0;
        fclose(f);
        return on;
    }
    int raise(uint8_t bits)
    {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        BoardInputEvent ev[2] = {};
        for (auto& e : ev) e.sec = (uint32_t)ts.tv_sec, e.usec = (uint32_t)(ts.tv_nsec / 1000);
        ev[0].type = BOARD_EV_MSC, ev[0].code = BOARD_MSC_RAW, ev[0].value = bits;
        ev[1].type = BOARD_EV_SYN;
        int delivered = 0;
        // i moves on only past a reader that stays: drop() erases the entry, and the next reader
        // slides into the same place.
        for (size_t i = 0; i < readers_.size();) {
            int c = readers_[i];
            bool ok = true;
            for (auto& e : ev) ok = ok && send(c, &e, sizeof e, MSG_DONTWAIT | MSG_NOSIGNAL) == (ssize_t)sizeof e;
            // EAGAIN means the reader's queue is full: it misses this report but keeps its
            // connection.
            if (!ok && errno != EAGAIN) {
                drop(c);
                continue;
            }
            delivered += ok;
            i++;
        }
        char text[64];
        snprintf(text, sizeof text, "report 0x%02X to %d reader%s", bits, delivered, delivered == 1 ? "" : "s");
        ctx_->journal(name(), text);
        return delivered;
    }
    void drop(int fd)
    {
        for (size_t i = 0; i < readers_.size(); i++)
            if (readers_[i] == fd) {
                close(fd);
                readers_.erase(readers_.begin() + (long)i);
                ctx_->journal(name(), "reader closed");
                return;
            }
    }
    CarContext* ctx_ = nullptr;
    std::string path_;
    int listen_ = -1;
    std::vector<int> readers_;
    int gps_ = 0, rear_ = 0, card_ = 0;
};

CarDeviceRegistration reg_report([] { return std::unique_ptr<CarDevice>(new ReportDriver); });

}  // namespace
