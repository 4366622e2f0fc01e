/*
 * open() builds the line step by step and keeps each result in the members, even when a later step
 * fails; close() undoes whatever is there and can be called repeatedly.
 */
#include "pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool CarPty::open(const std::string& root, const char* port, std::string* err)
{
    close();
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        *err = std::string("no pseudo-terminal: ") + strerror(errno);
        return false;
    }
    const char* s = ptsname(master);
    slave = s ? s : "";
    hold = s ? ::open(s, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (hold < 0) {
        *err = "cannot open " + slave + ": " + strerror(errno);
        return false;
    }
    struct termios t;
    if (tcgetattr(hold, &t) == 0) {
        // Raw mode turns off echo and newline translation, so serial bytes pass unchanged.
        cfmakeraw(&t);
        tcsetattr(hold, TCSANOW, &t);
    }
    link = root + port;
    mkdir((root + "/dev").c_str(), 0755);
    // symlink() refuses an existing name, so a leftover link goes first.
    unlink(link.c_str());
    if (symlink(slave.c_str(), link.c_str()) != 0) {
        *err = "cannot link " + link + ": " + strerror(errno);
        return false;
    }
    return true;
}

void CarPty::close()
{
    if (!link.empty()) unlink(link.c_str());
    if (hold >= 0) ::close(hold);
    if (master >= 0) ::close(master);
    hold = master = -1;
    link.clear();
}
