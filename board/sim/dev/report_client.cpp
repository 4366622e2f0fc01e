// The board's report device /dev/input/event1 as a program sees it: the
// car's report driver listens on the root's dev/input/event1 (a socket) and
// sends each report as 16-byte records in the board's layout, one record a
// message. EVIOCGRAB takes the device for one reader: a lock file of the
// root, var/run/event1.grab, held for as long as the grab lasts; while
// another reader holds it, this one sees nothing.
#include "builtin.h"

#include "board.h"
#include "board_input.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A socket address for path; a long path goes through a descriptor of its
// folder, which *dir keeps open for the caller.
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
    if (slash == std::string::npos) return false;
    *dir = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*dir < 0) return false;
    int n = snprintf(a->sun_path, sizeof a->sun_path, "/proc/self/fd/%d/%s", *dir, path.c_str() + slash + 1);
    return n > 0 && (size_t)n < sizeof a->sun_path;
}

class SimReport : public BoardDevice {
public:
    SimReport(int sock, std::string lock) : lock_path_(std::move(lock)) { fd = sock; }
    ~SimReport() override
    {
        // The seam closes the socket; the grab ends with its lock.
        if (grab_ >= 0) ::close(grab_);
    }
    ssize_t read(void* buf, size_t len) override
    {
        if (len < sizeof(BoardInputEvent)) {
            errno = EINVAL;
            return -1;
        }
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof(BoardInputEvent), 0);
            if (n <= 0) return n;
            if (grab_ < 0 && grabbed_elsewhere()) continue;
            return n;
        }
    }
    long ioctl(unsigned long req, void* arg) override
    {
        if (req != EVIOCGRAB) {
            errno = ENOTTY;
            return -1;
        }
        if (arg) {
            if (grab_ >= 0) {
                errno = EBUSY;
                return -1;
            }
            int l = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (l < 0) return -1;
            if (flock(l, LOCK_EX | LOCK_NB) != 0) {
                ::close(l);
                errno = EBUSY;
                return -1;
            }
            grab_ = l;
        } else {
            if (grab_ < 0) {
                errno = EINVAL;
                return -1;
            }
            ::close(grab_);
            grab_ = -1;
        }
        return 0;
    }

private:
    bool grabbed_elsewhere() const
    {
        int l = ::open(lock_path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (l < 0) return false;
        bool held = flock(l, LOCK_SH | LOCK_NB) != 0;
        ::close(l);
        return held;
    }
    std::string lock_path_;
    int grab_ = -1;
};

}  // namespace

std::unique_ptr<BoardDevice> sim_report_open(int flags)
{
    std::string path = board_path("/dev/input/event1"), lock = board_path("/var/run/event1.grab");
    if (path.empty() || lock.empty()) {
        errno = EACCES;
        return nullptr;
    }
    sockaddr_un a;
    int dir;
    if (!address(path, &a, &dir)) {
        if (dir >= 0) ::close(dir);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    int type = SOCK_SEQPACKET | SOCK_CLOEXEC | ((flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
    int s = socket(AF_UNIX, type, 0);
    int e = 0;
    if (s >= 0 && connect(s, (sockaddr*)&a, sizeof a) != 0) {
        e = errno == ECONNREFUSED ? ENXIO : errno;  // no driver behind the node
        ::close(s);
        s = -1;
    }
    if (dir >= 0) ::close(dir);
    if (s < 0) {
        errno = e ? e : ENODEV;
        return nullptr;
    }
    return std::make_unique<SimReport>(s, lock);
}
