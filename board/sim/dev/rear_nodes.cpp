// The rear camera's video front-end (I2C 2-0060) as its driver nodes behave:
// writing "disable" stops the rear picture, reading "enable" (the
// programs' "/bin/cat" of it) or writing 1 to the serialiser's
// sedes/2-0060/enable starts it again. The state is the board root's
// var/lib/board/rear_enabled ("1" or "0"), which the cameras read with the
// check node.
#include "builtin.h"

#include "board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr char kState[] = "/var/lib/board/rear_enabled";

bool set_enabled(bool on)
{
    for (const char* d : {"/var", "/var/lib", "/var/lib/board"}) mkdir(board_path(d).c_str(), 0755);
    return board_write_node(kState, on ? "1" : "0") == 1;
}

class RearNode : public BoardDevice {
public:
    explicit RearNode(RearNodeKind kind) : kind_(kind) {}
    ssize_t write(const void* buf, size_t len) override
    {
        const char* p = static_cast<const char*>(buf);
        bool ok = true;
        if (kind_ == RearNodeKind::Disable) ok = set_enabled(false);
        else if (kind_ == RearNodeKind::SedesEnable && len > 0 && p[0] == '1') ok = set_enabled(true);
        if (!ok) {
            errno = EIO;
            return -1;
        }
        return (ssize_t)len;
    }
    ssize_t read(void* buf, size_t len) override
    {
        if (done_) return 0;
        done_ = true;
        // Reading the enable attribute enables the front-end; it answers 1.
        if (kind_ == RearNodeKind::Enable && !set_enabled(true)) {
            errno = EIO;
            return -1;
        }
        std::string text = kind_ == RearNodeKind::Disable ? "0\n" : "1\n";
        size_t n = std::min(len, text.size());
        memcpy(buf, text.data(), n);
        return (ssize_t)n;
    }

private:
    RearNodeKind kind_;
    bool done_ = false;
};

}  // namespace

std::unique_ptr<BoardDevice> sim_rear_open(RearNodeKind kind, int flags)
{
    return std::make_unique<RearNode>(kind);
}

bool sim_rear_enabled()
{
    std::string t;
    return !board_read_node(kState, &t, 8) || t.empty() || t[0] != '0';
}
