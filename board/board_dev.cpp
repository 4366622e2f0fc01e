/*
 * Routes device calls either to an in-process BoardDevice or to the system call of the same name.
 * board_open picks the side: a registered factory first, then in a simulated build a built-in
 * device, then the file board_resolve gives. install enters a device in the registry under its
 * descriptor, and later calls look it up there and fall through to the kernel when it is absent.
 * One mutex guards the registry's maps and is not held while a driver's calls run.
 */
#include "dev.h"

#include "board.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

void BoardDevice::notify()
{
    uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

void BoardDevice::drain()
{
    // One read returns the whole eventfd count and resets it, so three notify() calls need a
    // single drain().
    uint64_t v;
    if (fd >= 0) (void)!::read(fd, &v, sizeof v);
}

namespace {

struct Registry {
    std::mutex lock;
    std::map<std::string, BoardDeviceFactory> drivers;
    std::map<int, std::shared_ptr<BoardDevice>> open;
    // mmap regions handed out by simulated drivers, for board_munmap.
    std::map<uintptr_t, std::pair<std::shared_ptr<BoardDevice>, size_t>> maps;
};

Registry& reg()
{
    static Registry* r = new Registry;  // outlives static destructors of drivers
    return *r;
}

// The shared reference keeps the device alive through a call even if another thread closes the
// descriptor meanwhile.
std::shared_ptr<BoardDevice> find(int fd)
{
    auto& r = reg();
    std::lock_guard<std::mutex> l(r.lock);
    auto it = r.open.find(fd);
    return it == r.open.end() ? nullptr : it->second;
}

// A driver may hand over a descriptor of its own (a socket) in fd; any
// other gets an eventfd.
int install(std::unique_ptr<BoardDevice> dev)
{
    int fd = dev->fd >= 0 ? dev->fd : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -1;
    dev->fd = fd;
    auto& r = reg();
    std::lock_guard<std::mutex> l(r.lock);
    r.open[fd] = std::shared_ptr<BoardDevice>(std::move(dev));
    return fd;
}

}  // namespace

void board_dev_register(const std::string& logical, BoardDeviceFactory factory)
{
    auto& r = reg();
    std::lock_guard<std::mutex> l(r.lock);
    r.drivers[logical] = std::move(factory);
}

void board_dev_unregister(const std::string& logical)
{
    auto& r = reg();
    std::lock_guard<std::mutex> l(r.lock);
    r.drivers.erase(logical);
}

int board_open(const char* logical, int flags, mode_t mode)
{
    // Copied out and called after the lock is dropped: a factory that uses the registry itself
    // would deadlock on this non-recursive mutex.
    BoardDeviceFactory factory;
    {
        auto& r = reg();
        std::lock_guard<std::mutex> l(r.lock);
        auto it = r.drivers.find(logical);
        if (it != r.drivers.end()) factory = it->second;
    }
    if (factory) {
        std::unique_ptr<BoardDevice> dev = factory(flags);
        if (!dev) return -1;  // the driver set errno
        return install(std::move(dev));
    }
#ifdef BOARD_SIM
    bool taken = false;
    std::unique_ptr<BoardDevice> builtin = board_sim_open_builtin(logical, flags, &taken);
    // A taken path without a device is a failed open; it is not tried as a file.
    if (taken) return builtin ? install(std::move(builtin)) : -1;
#endif
    std::string p;
    if (!board_resolve(logical, &p)) {
        errno = EACCES;
        return -1;
    }
    return ::open(p.c_str(), flags, mode);
}

int board_close(int fd)
{
    std::shared_ptr<BoardDevice> dev;
    {
        auto& r = reg();
        std::lock_guard<std::mutex> l(r.lock);
        auto it = r.open.find(fd);
        if (it != r.open.end()) {
            dev = it->second;
            // Erased before ::close, because the kernel may give the same number to another
            // thread's open at once, and that descriptor must not lead to this device.
            r.open.erase(it);
        }
    }
    // The driver's release runs in its destructor once the last mapping goes.
    dev.reset();
    return ::close(fd);
}

long board_ioctl(int fd, unsigned long req, void* arg)
{
    if (auto dev = find(fd)) return dev->ioctl(req, arg);
    return ::ioctl(fd, req, arg);
}

void* board_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off)
{
    if (auto dev = find(fd)) {
        void* p = dev->mmap(len, prot, flags, off);
        if (!p) return MAP_FAILED;
        auto& r = reg();
        std::lock_guard<std::mutex> l(r.lock);
        // This reference keeps the device alive after board_close, until the region is unmapped.
        r.maps[(uintptr_t)p] = {dev, len};
        return p;
    }
    return ::mmap(addr, len, prot, flags, fd, off);
}

int board_munmap(void* addr, size_t len)
{
    std::shared_ptr<BoardDevice> dev;
    {
        auto& r = reg();
        std::lock_guard<std::mutex> l(r.lock);
        // Matches only the exact start address the driver returned.
        auto it = r.maps.find((uintptr_t)addr);
        if (it != r.maps.end()) {
            dev = it->second.first;
            r.maps.erase(it);
        }
    }
    if (dev) return dev->munmap(addr, len);
    return ::munmap(addr, len);
}

ssize_t board_read(int fd, void* buf, size_t len)
{
    if (auto dev = find(fd)) return dev->read(buf, len);
    return ::read(fd, buf, len);
}

ssize_t board_write(int fd, const void* buf, size_t len)
{
    if (auto dev = find(fd)) return dev->write(buf, len);
    return ::write(fd, buf, len);
}
