// What the display shows, for the screen's viewers outside the process:
// the video layer as shared memory and the composed picture as PNG.
#include "devices.h"

#include "board.h"
#include "mux_sim.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace simhw {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLcdW = 480, kLcdH = 272;

// The shown picture as PNG in the board root, refreshed every
// BOARD_SIM_LCD_PNG_MS (default 1000, 0 = never) while the display runs;
// written whole (temporary file, then rename) so a reader never sees half.
constexpr char kLcdPng[] = "/var/run/lcd.png";

int lcd_png_interval_ms()
{
    static const int ms = [] {
        const char* e = getenv("BOARD_SIM_LCD_PNG_MS");
        return e && *e ? std::max(0, atoi(e)) : 1000;
    }();
    return ms;
}

void maybe_write_lcd_png()
{
    static std::mutex m;
    static Clock::time_point next{};
    int ms = lcd_png_interval_ms();
    if (ms <= 0) return;
    std::unique_lock<std::mutex> l(m, std::try_to_lock);
    if (!l.owns_lock() || Clock::now() < next) return;
    next = Clock::now() + std::chrono::milliseconds(ms);
    std::string path;
    if (!board_resolve(kLcdPng, &path)) return;
    std::string tmp = path + ".tmp";
    if (mux_sim_write_png(0, tmp.c_str()) == 0) {
        if (rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
    } else {
        unlink(tmp.c_str());
    }
}

// The video layer as the display shows it, as shared memory of the board
// root for the screen's viewers: var/run/video0, 480x272 pixels of
// 0x00RRGGBB, rewritten at most every 100 ms while the display runs; the
// viewers map it and read it when they like.
constexpr char kVideoLayer[] = "/var/run/video0";
constexpr unsigned long kDisp0Layer = 0xF3000600UL;  // the video layer's register block

uint8_t clamp8(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

void maybe_write_video_layer()
{
    static std::mutex m;
    static Clock::time_point next{};
    static uint32_t* map = nullptr;
    static std::string mapped_root;
    std::unique_lock<std::mutex> l(m, std::try_to_lock);
    if (!l.owns_lock() || Clock::now() < next) return;
    next = Clock::now() + std::chrono::milliseconds(100);
    constexpr size_t len = (size_t)kLcdW * kLcdH * 4;
    if (!map || mapped_root != board_root()) {
        if (map) munmap(map, len);
        map = nullptr;
        std::string path;
        if (!board_resolve(kVideoLayer, &path)) return;
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        if (ftruncate(fd, (off_t)len) == 0) {
            void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) map = static_cast<uint32_t*>(p);
        }
        close(fd);
        if (!map) return;
        mapped_root = board_root();
    }
    const struct mux_sim_layer* L = mux_sim_layer(kDisp0Layer);
    if (!L || !L->enabled || !L->w || !L->h || L->w > 4096 || L->h > 4096) return;
    unsigned w = L->w, h = L->h;
    const uint8_t* py = static_cast<const uint8_t*>(mux_sim_phys_to_virt(L->y, (size_t)w * h));
    const uint8_t* pu = static_cast<const uint8_t*>(mux_sim_phys_to_virt(L->u, (size_t)(w / 2) * (h / 2)));
    const uint8_t* pv = static_cast<const uint8_t*>(mux_sim_phys_to_virt(L->v, (size_t)(w / 2) * (h / 2)));
    if (!py || !pu || !pv) return;
    for (int y = 0; y < kLcdH; y++) {
        unsigned sy = (unsigned)y * h / kLcdH;
        for (int x = 0; x < kLcdW; x++) {
            unsigned sx = (unsigned)x * w / kLcdW;
            int Y = py[sy * w + sx] - 16, U = pu[(sy / 2) * (w / 2) + sx / 2] - 128,
                V = pv[(sy / 2) * (w / 2) + sx / 2] - 128;
            // BT.601, studio range, as the display's converter does
            map[(size_t)y * kLcdW + x] = (uint32_t)clamp8((298 * Y + 409 * V + 128) >> 8) << 16 |
                                         (uint32_t)clamp8((298 * Y - 100 * U - 208 * V + 128) >> 8) << 8 |
                                         clamp8((298 * Y + 516 * U + 128) >> 8);
        }
    }
}

}  // namespace

void display_outputs_refresh()
{
    maybe_write_lcd_png();
    maybe_write_video_layer();
}

}  // namespace simhw
