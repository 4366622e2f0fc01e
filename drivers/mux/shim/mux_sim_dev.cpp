// /dev/qm_mux and /proc/mux_message on the simulated board: board-seam
// devices that call the module's file operations through the shim registry.
#include "dev.h"

#include <cerrno>
#include <memory>
#include <mutex>

#include "mux_sim.h"
// Last: the shim's kernel-style macros must not meet the C++ headers.
#include "kshim.h"
#undef jiffies

namespace {

// Turns an open of either board path into calls on the module's file_operations. The two factories
// registered by mux_sim_install load the module if needed, fetch the matching operations from the
// shim registry and pass them to open_node, which wraps them in a MuxFile for that one open.
// Negative results in the kernel style become errno plus -1, or errno plus a null pointer for open
// and mmap. load_lock makes the test for a loaded module and the load one step.
std::mutex load_lock;

// Opening before an explicit load behaves as if the recorder's insmod ran
// with default parameters.
bool ensure_loaded()
{
    // Two first opens racing each other run the module's init once: the second waits here and then
    // finds it loaded.
    std::lock_guard<std::mutex> l(load_lock);
    if (!mux_sim_loaded()) mux_sim_load(nullptr);
    return mux_sim_loaded();
}

long to_errno(long r)
{
    if (r >= 0) return r;
    errno = (int)-r;
    return -1;
}

class MuxFile : public BoardDevice {
public:
    explicit MuxFile(const file_operations* f) : fops(f) {}
    ~MuxFile() override
    {
        if (fops->release) fops->release(&inode, &file);
    }
    int open()
    {
        return fops->open ? fops->open(&inode, &file) : 0;
    }
    long ioctl(unsigned long req, void* arg) override
    {
        if (!fops->unlocked_ioctl) return to_errno(-ENOTTY);
        return to_errno(fops->unlocked_ioctl(&file, (unsigned)req, (unsigned long)arg));
    }
    void* mmap(size_t len, int, int, off_t off) override
    {
        if (!fops->mmap) {
            errno = ENODEV;
            return nullptr;
        }
        vm_area_struct vma{};
        vma.vm_start = 0x10000000UL;
        vma.vm_end = vma.vm_start + len;
        vma.vm_pgoff = (unsigned long)off >> PAGE_SHIFT;
        // vm_pgoff has already lost the low 12 bits, so an offset of 0x1800 would silently map
        // page 1; it is refused before the handler runs.
        if (off & (PAGE_SIZE - 1)) {
            errno = EINVAL;
            return nullptr;
        }
        int r = fops->mmap(&file, &vma);
        if (r < 0) {
            errno = -r;
            return nullptr;
        }
        // The caller gets the address that remap_pfn_range stored, as vm_start is an invented user
        // address; it is null when the handler mapped nothing.
        return vma.shim_mapped;
    }
    ssize_t read(void* buf, size_t len) override
    {
        if (!fops->read) return to_errno(-EINVAL);
        return to_errno(fops->read(&file, (char*)buf, len, &pos));
    }
    ssize_t write(const void* buf, size_t len) override
    {
        if (!fops->write) return to_errno(-EINVAL);
        return to_errno(fops->write(&file, (const char*)buf, len, &pos));
    }

private:
    const file_operations* fops;
    struct inode inode {};
    struct file file {};
    loff_t pos = 0;
};

std::unique_ptr<BoardDevice> open_node(const file_operations* f)
{
    if (!f) {
        errno = ENODEV;
        return nullptr;
    }
    auto dev = std::make_unique<MuxFile>(f);
    int r = dev->open();
    if (r < 0) {
        errno = -r;
        return nullptr;
    }
    return dev;
}

struct AutoInstall {
    AutoInstall() { mux_sim_install(); }
} auto_install;

}  // namespace

extern "C" void mux_sim_install(void)
{
    // Both the static auto_install object and direct callers come through here, and call_once
    // keeps the paths from being registered twice.
    static std::once_flag once;
    std::call_once(once, [] {
        board_dev_register("/dev/qm_mux", [](int) -> std::unique_ptr<BoardDevice> {
            if (!ensure_loaded()) {
                errno = ENODEV;
                return nullptr;
            }
            return open_node(kshim_device_node_fops(QM_MUX_DEV_NAME));
        });
        board_dev_register("/proc/mux_message", [](int) -> std::unique_ptr<BoardDevice> {
            if (!ensure_loaded()) {
                errno = ENODEV;
                return nullptr;
            }
            return open_node(kshim_proc_fops("mux_message"));
        });
    });
}
