// The front image processor's I2C nodes (2-007f): "write" takes
// "REGISTER VALUE" in hexadecimal and reads back the value written last;
// register 0xE028 is the SDDR value that "sddr" reads; 0xE002 written 0
// and then 1 starts the DPC scan, which "dpcdone" reports as running (1)
// for a while and then done (0), with the scan count of the DPC value in
// 0xE001 in "dpcscannum". The processor's state lives in the board root
// (var/lib/board/isp.state), so every program sees the same processor.
#include "builtin.h"

#include "board.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kState[] = "/var/lib/board/isp.state";
constexpr long kScanMs = 2000;  // how long a DPC scan runs
constexpr int kDefectsPerStep = 7;  // the scan count per unit of the DPC value

struct IspState {
    long last = 0, sddr = 0, dpc = 0, start_armed = 0;
    long long scan_started_ms = 0;
    long scan_count = 0;
};

long long wall_ms()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The state file, read and written under its lock.
class StateFile {
public:
    StateFile()
    {
        std::string p = board_path(kState);
        if (p.empty()) return;
        for (const char* d : {"/var", "/var/lib", "/var/lib/board"}) mkdir(board_path(d).c_str(), 0755);
        fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~StateFile()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    IspState load()
    {
        IspState s;
        char buf[256] = {};
        ssize_t n = pread(fd_, buf, sizeof buf - 1, 0);
        if (n > 0)
            sscanf(buf, "%ld %ld %ld %ld %lld %ld", &s.last, &s.sddr, &s.dpc, &s.start_armed, &s.scan_started_ms,
                   &s.scan_count);
        return s;
    }
    void save(const IspState& s)
    {
        char buf[256];
        int n = snprintf(buf, sizeof buf, "%ld %ld %ld %ld %lld %ld\n", s.last, s.sddr, s.dpc, s.start_armed,
                         s.scan_started_ms, s.scan_count);
        if (ftruncate(fd_, 0) == 0) (void)!pwrite(fd_, buf, (size_t)n, 0);
    }

private:
    int fd_ = -1;
};

class IspNode : public BoardDevice {
public:
    explicit IspNode(std::string node) : node_(std::move(node)) {}
    ssize_t write(const void* buf, size_t len) override
    {
        if (node_ != "write") {
            errno = EACCES;
            return -1;
        }
        std::string text((const char*)buf, len);
        char* end;
        long reg = strtol(text.c_str(), &end, 16);
        long val = strtol(end, &end, 16);
        if (end == text.c_str() || reg < 0 || reg > 0xFFFF || val < 0 || val > 0xFFFF) {
            errno = EINVAL;
            return -1;
        }
        StateFile f;
        if (!f.ok()) return -1;
        IspState s = f.load();
        s.last = val;
        if (reg == 0xE028) s.sddr = val;
        if (reg == 0xE001) s.dpc = val;
        if (reg == 0xE002) {
            if (val == 0) s.start_armed = 1;
            else if (val == 1 && s.start_armed) {
                s.start_armed = 0;
                s.scan_started_ms = wall_ms();
                s.scan_count = s.dpc * kDefectsPerStep;
            }
        }
        f.save(s);
        return (ssize_t)len;
    }
    ssize_t read(void* buf, size_t len) override
    {
        if (done_) return 0;
        StateFile f;
        if (!f.ok()) return -1;
        IspState s = f.load();
        long v = 0;
        if (node_ == "write") v = s.last;
        else if (node_ == "sddr") v = s.sddr;
        else if (node_ == "dpcdone") v = s.scan_started_ms && wall_ms() - s.scan_started_ms < kScanMs ? 1 : 0;
        else if (node_ == "dpcscannum") v = s.scan_count;
        char text[32];
        int n = snprintf(text, sizeof text, "%lX\n", v);
        size_t m = std::min(len, (size_t)n);
        memcpy(buf, text, m);
        done_ = true;
        return (ssize_t)m;
    }

private:
    std::string node_;
    bool done_ = false;
};

}  // namespace

std::unique_ptr<BoardDevice> sim_isp_open(const std::string& node, int flags)
{
    return std::make_unique<IspNode>(node);
}
