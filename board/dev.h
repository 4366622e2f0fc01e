// Device files. On the board these are plain open/ioctl/mmap/read/write.
// On the simulated board a device path may be served by an in-process
// simulated driver registered here (the multiplexer, cameras, codec);
// any other path is a file under the board root.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

class BoardDevice {
public:
    virtual ~BoardDevice() = default;
    virtual long ioctl(unsigned long req, void* arg) { return -1; }
    virtual void* mmap(size_t len, int prot, int flags, off_t off) { return nullptr; }
    virtual int munmap(void* addr, size_t len) { return 0; }
    virtual ssize_t read(void* buf, size_t len) { return -1; }
    virtual ssize_t write(const void* buf, size_t len) { return -1; }
    // The descriptor the caller holds: an eventfd, so select()/poll() on
    // it work. A driver makes it readable with notify() and clears it
    // with drain(). A driver may instead set it to a descriptor of its own
    // in its factory (a socket to a peer); the seam then closes that one.
    int fd = -1;
    void notify();
    void drain();
};

using BoardDeviceFactory = std::function<std::unique_ptr<BoardDevice>(int flags)>;

// Registers a simulated driver for a logical device path ("/dev/qm_mux").
void board_dev_register(const std::string& logical, BoardDeviceFactory factory);
void board_dev_unregister(const std::string& logical);

int board_open(const char* logical, int flags, mode_t mode = 0);
int board_close(int fd);
long board_ioctl(int fd, unsigned long req, void* arg);
void* board_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off);
int board_munmap(void* addr, size_t len);
ssize_t board_read(int fd, void* buf, size_t len);
ssize_t board_write(int fd, const void* buf, size_t len);

#ifdef BOARD_SIM
// The simulated board's own devices (board/sim/dev/), which every program
// opens without registering anything: *taken says whether logical is one.
std::unique_ptr<BoardDevice> board_sim_open_builtin(const std::string& logical, int flags, bool* taken);
// Whether the rear video front-end is enabled (its disable and enable nodes).
bool sim_rear_enabled();
#endif
