// A serial port of the board played by the car: a pseudo-terminal whose
// slave is linked into the board root under the port's name. The car holds
// the slave open (raw), so the line stays up while a program closes and
// reopens its port; it reads and writes the master side only.
#pragma once

#include <string>

struct CarPty {
    int master = -1;
    int hold = -1;
    std::string link;    // ROOT/dev/ttyTCCn
    std::string slave;   // /dev/pts/N
    // false with *err filled when no line could be made.
    bool open(const std::string& root, const char* port, std::string* err);
    void close();
};
