// The simulated board's frame buffer: a 480x272 display whose memory is the
// board root's dev/fb0, a file that the interface maps and the screen's
// viewers read. It answers the screen-information requests as the
// platform's driver does and takes the display's blend settings (alpha
// level, alpha on/off, colour key), which it keeps in var/run/fb0.blend for
// the viewers.
#include "builtin.h"

#include "board.h"
#include "plume_video.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Serves a display whose picture is a plain file: sim_fb_open() makes the file large enough and
// hands its descriptor to a SimFb, which maps it for callers. The pixel depth belongs to each open
// device, while the blend settings live in a file common to all of them. Each blend request
// therefore loads that file, changes one setting and saves it again.
constexpr unsigned kXres = 480, kYres = 272;
// Sized for 32 bits a pixel, 522240 bytes; a 16-bit picture fills the first half.
constexpr size_t kMemBytes = (size_t)kXres * kYres * 4;
constexpr char kBlend[] = "/var/run/fb0.blend";

struct Blend {
    int alpha_level = 255, alpha_on = 0;
    bool key_set = false;
    int key[3] = {0, 0, 0};
};

// Reads name and value pairs in whatever order they come. A missing file or an absent name leaves
// the default: level 255, alpha off, no key.
Blend load_blend()
{
    Blend b;
    std::ifstream f(board_path(kBlend));
    std::string w;
    while (f >> w) {
        if (w == "alpha_level") f >> b.alpha_level;
        else if (w == "alpha_on") f >> b.alpha_on;
        else if (w == "colorkey") {
            // Read as a word because it is either "none" or the first of three numbers, as in
            // "colorkey 255 0 255".
            std::string r;
            f >> r;
            if (r == "none") continue;
            b.key_set = true;
            b.key[0] = atoi(r.c_str());
            f >> b.key[1] >> b.key[2];
        }
    }
    return b;
}

void save_blend(const Blend& b)
{
    std::string path = board_path(kBlend);
    if (path.empty()) return;
    // Written beside the real file and renamed over it, so a viewer reads the old settings or the
    // new ones, not half of them.
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return;
    if (b.key_set)
        fprintf(f, "alpha_level %d\nalpha_on %d\ncolorkey %d %d %d\n", b.alpha_level, b.alpha_on, b.key[0], b.key[1],
                b.key[2]);
    else
        fprintf(f, "alpha_level %d\nalpha_on %d\ncolorkey none\n", b.alpha_level, b.alpha_on);
    if (fclose(f) != 0 || rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
}

// Owns the descriptor it is given and closes it at the end; mappings already made outlive that
// until they are unmapped.
class SimFb : public BoardDevice {
public:
    explicit SimFb(int mem) : mem_(mem) {}
    ~SimFb() override { ::close(mem_); }

    long ioctl(unsigned long req, void* arg) override
    {
        switch (req) {
        case FBIOGET_VSCREENINFO:
            if (!arg) return fail(EFAULT);
            var(static_cast<fb_var_screeninfo*>(arg));
            return 0;
        case FBIOPUT_VSCREENINFO: {
            if (!arg) return fail(EFAULT);
            auto* v = static_cast<fb_var_screeninfo*>(arg);
            // The size is fixed; only the depth can change, between 16 and 32 bits.
            if (v->xres != kXres || v->yres != kYres || (v->bits_per_pixel != 16 && v->bits_per_pixel != 32))
                return fail(EINVAL);
            bpp_ = v->bits_per_pixel;
            var(v);
            return 0;
        }
        case FBIOGET_FSCREENINFO: {
            if (!arg) return fail(EFAULT);
            auto* f = static_cast<fb_fix_screeninfo*>(arg);
            memset(f, 0, sizeof *f);
            snprintf(f->id, sizeof f->id, "tccsimfb");
            f->smem_len = (uint32_t)kMemBytes;
            f->type = FB_TYPE_PACKED_PIXELS;
            f->visual = FB_VISUAL_TRUECOLOR;
            // Bytes a row, following the depth: 480 * 32 / 8 = 1920, or 960 at 16 bits.
            f->line_length = kXres * bpp_ / 8;
            return 0;
        }
        case FB_SET_ALPHA_LEVEL:
        case FB_SET_ALPHA_ONOFF:
        case FB_SET_COLORKEY: {
            if (!arg) return fail(EFAULT);
            Blend b = load_blend();
            const int32_t* v = static_cast<const int32_t*>(arg);
            if (req == FB_SET_ALPHA_LEVEL) b.alpha_level = v[0];
            else if (req == FB_SET_ALPHA_ONOFF) b.alpha_on = v[0] ? 1 : 0;
            else {
                b.key_set = true;
                // Copies three 32-bit values, so the caller's argument must hold that many for
                // this request; the other two read one.
                memcpy(b.key, v, sizeof b.key);
            }
            save_blend(b);
            return 0;
        }
        // Accepted without effect, so programs that issue these requests carry on.
        case FB_COMPOSITE_MODE:
        case FB_LCD_VSYNC_ON:
        case FB_LCD_VSYNC_OFF:
        case FB_VSYNC_ENABLE:
        case FB_VSYNC_DISABLE:
            return 0;
        default:
            return fail(ENOTTY);
        }
    }
    void* mmap(size_t len, int prot, int flags, off_t off) override
    {
        if (off != 0 || len == 0 || len > kMemBytes) {
            errno = EINVAL;
            return nullptr;
        }
        // The caller's flags decide whether drawing reaches the file: only a MAP_SHARED mapping
        // does.
        void* p = ::mmap(nullptr, len, prot, flags, mem_, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    int munmap(void* addr, size_t len) override { return ::munmap(addr, len); }

private:
    static long fail(int e)
    {
        errno = e;
        return -1;
    }
    void var(fb_var_screeninfo* v) const
    {
        memset(v, 0, sizeof *v);
        v->xres = v->xres_virtual = kXres;
        v->yres = v->yres_virtual = kYres;
        v->bits_per_pixel = bpp_;
        // Each entry is bit offset and length. At 32 bits, alpha is on top, then red, green and
        // blue; at 16 bits it is 5-6-5, so full red is 31 << 11 = 0xF800.
        if (bpp_ == 32) {
            v->red = {16, 8, 0};
            v->green = {8, 8, 0};
            v->blue = {0, 8, 0};
            v->transp = {24, 8, 0};
        } else {
            v->red = {11, 5, 0};
            v->green = {5, 6, 0};
            v->blue = {0, 5, 0};
        }
    }
    int mem_;
    unsigned bpp_ = 32;
};

}  // namespace

std::unique_ptr<BoardDevice> sim_fb_open(int flags)
{
    std::string path = board_path("/dev/fb0");
    if (path.empty()) {
        errno = EACCES;
        return nullptr;
    }
    mkdir(board_path("/dev").c_str(), 0755);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    struct stat st;
    // A short file is extended with zeros, while one already large enough keeps its picture for
    // the next program.
    if (fd < 0 || fstat(fd, &st) != 0 || ((size_t)st.st_size < kMemBytes && ftruncate(fd, (off_t)kMemBytes) != 0)) {
        // Kept aside because close() may overwrite the errno the caller is to see.
        int e = errno;
        if (fd >= 0) ::close(fd);
        errno = e;
        return nullptr;
    }
    return std::make_unique<SimFb>(fd);
}
