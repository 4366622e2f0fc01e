// t_overlay_manager: the time line every second on the front and rear
// pictures, the banner on the front picture.
#include "encoder/encoder_overlay.h"

#include "board.h"
#include "clock.h"
#include "encoder/encoder_manager.h"
#include "hal/plume/hal_capture.h"
#include "core/qma_malloc.h"
#include "shm_keys.h"
#include "core/shm.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "core/tick.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#define OVERLAY_FILE "encoder/encoder.overlay.c"

namespace {

struct OverlayState {
    pthread_t thread;
    int32_t create_result;
    OverlayTextShm* text;  // null when the segment could not be attached
};

// The thread reads g_overlay->text on each pass, so the state is freed only after a join, or when
// the thread could not be created.
OverlayState* g_overlay = nullptr;
std::atomic<int> g_running{1};
// The thread's waits end at once when it is stopped.
std::mutex g_wait_mutex;
std::condition_variable g_wait_cv;

// The flag is changed under the waiters' mutex; otherwise a stop could fall between a waiter's
// check and its sleep, and the notify would be missed.
void set_running(int v)
{
    {
        std::lock_guard<std::mutex> l(g_wait_mutex);
        g_running.store(v);
    }
    g_wait_cv.notify_all();
}
FT_Library g_ft = nullptr;
FT_Face g_face = nullptr;

// The pictures' allocations; each holds its planar YUV 4:2:0 layout.
constexpr int kTimeBytes = 50400;
constexpr int kBannerBytes = 100800;
// A 4:2:0 picture takes w * h luma bytes plus two chroma planes of a quarter each, hence 3 / 2.
static_assert(kTimeBytes >= OVERLAY_TIME_W * OVERLAY_H * 3 / 2 && kBannerBytes >= OVERLAY_BANNER_W * OVERLAY_H * 3 / 2);
constexpr int kGlyphTop = 10;

// Luma 0 with both chroma planes at 128 is neutral black; chroma left at 0 would tint the picture.
void clear_picture(uint8_t* p, int w, int h)
{
    memset(p, 0, (size_t)w * h);
    memset(p + (size_t)w * h, 128, (size_t)w * h / 2);
}

// Both pictures of one line: drawn, then copied whole into the one shown.
void render_line(uint8_t* draw, uint8_t* display, int w, const char* text, int banner)
{
    clear_picture(draw, w, OVERLAY_H);
    clear_picture(display, w, OVERLAY_H);
    overlay_draw_text(draw, w, OVERLAY_H, text, banner);
    overlay_copy_block(display, w, OVERLAY_H, draw, w, OVERLAY_H, 0, 0, w, OVERLAY_H, 0, 0);
}

bool camera_size(int cam, int* w, int* h)
{
    EncoderResolution r{0, 0};
    if (!EncoderGetResolution(&r, GetRecordResol(cam), GetSystemPAL())) return false;
    *w = r.width;
    *h = r.height;
    return r.width > 0 && r.height > 0;
}

// Returns true after the full wait and false as soon as the thread is told to stop. The predicate
// is also tested before waiting, so a flag cleared earlier returns at once.
bool sleep_running(uint32_t ms)
{
    std::unique_lock<std::mutex> l(g_wait_mutex);
    g_wait_cv.wait_for(l, std::chrono::milliseconds(ms), [] { return g_running.load() != 1; });
    return g_running.load() == 1;
}

// One pass draws the time line, waits half a second, draws the banner and waits into the next
// second. A stop during either wait leaves the loop for the common clean-up, which frees the
// pictures and closes the font on the thread that used them.
void* t_overlay_manager(void*)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", OVERLAY_FILE, "t_overlay_manager",
           (long)syscall(SYS_gettid));
    pthread_setname_np(pthread_self(), "t_overlay_mgr");
    if (!overlay_font_open(OVERLAY_FONT)) return nullptr;
    auto* time_draw = static_cast<uint8_t*>(QMA_ALLOC(kTimeBytes));
    auto* time_show = static_cast<uint8_t*>(QMA_ALLOC(kTimeBytes));
    auto* banner_draw = static_cast<uint8_t*>(QMA_ALLOC(kBannerBytes));
    auto* banner_show = static_cast<uint8_t*>(QMA_ALLOC(kBannerBytes));
    bool ok = time_draw && time_show && banner_draw && banner_show;
    while (ok && !EncoderIsRunning() && g_running.load() == 1) sleep_msec(10);
    SystemConfig* c = GetSystemConfig();
    while (ok && g_running.load() == 1) {
        struct timeval tv;
        board_gettimeofday(&tv);
        struct tm tm;
        time_t now = tv.tv_sec;
        // gmtime_r applies no time zone, so the line shows the board clock's value as it stands.
        gmtime_r(&now, &tm);
        char line[OVERLAY_TIME_TEXT];
        overlay_format_time(line, sizeof line, &tm, c);
        render_line(time_draw, time_show, OVERLAY_TIME_W, line, 0);
        int w = 0, h = 0;
        if (GetCameraEnable(0) && camera_size(0, &w, &h))
            hal_capture_set_osd_front(1, 1, 50, h - 50, OVERLAY_TIME_W, OVERLAY_H, time_show);
        if (GetCameraEnable(1) && camera_size(1, &w, &h))
            hal_capture_set_osd_rear(1, 1, 50, h - 50, OVERLAY_TIME_W, OVERLAY_H, time_show);
        if (!sleep_running(500)) break;

        char banner[OVERLAY_BANNER_TEXT];
        overlay_format_banner(banner, sizeof banner, g_overlay->text ? g_overlay->text->text : nullptr);
        render_line(banner_draw, banner_show, OVERLAY_BANNER_W, banner, 1);
        // A picture narrower than the banner gets none.
        if (GetCameraEnable(0) && camera_size(0, &w, &h) && w >= OVERLAY_BANNER_W)
            hal_capture_set_osd_front(1, 3, w - OVERLAY_BANNER_W, h - 50, OVERLAY_BANNER_W, OVERLAY_H, banner_show);
        // tv was taken at the start of the pass. At .200 s this waits 801 ms, 1301 ms in all with
        // the 500 above, so the next pass starts near .501 of the following second; from there the
        // two waits add up to 1000 ms. Drawing time does not build up, since each pass reads the
        // clock anew.
        if (!sleep_running((uint32_t)((1000000 - tv.tv_usec) / 1000 + 1))) break;
    }
    if (time_draw) QMA_FREE(time_draw);
    if (time_show) QMA_FREE(time_show);
    if (banner_draw) QMA_FREE(banner_draw);
    if (banner_show) QMA_FREE(banner_show);
    overlay_font_close();
    return nullptr;
}

// exit() runs while the thread may still draw: stop it first, so nothing
// it uses (the board root, the device table) is freed under it.
void stop_at_exit() { overlay_manager_stop(); }

}  // namespace

extern "C" {

// Copies a rectangle between planar 4:2:0 pictures: luma row by row, then U and V at half size.
// There is no clipping, so the rectangle must lie inside both pictures. Positions and sizes should
// be even, because they are halved and rounded down for chroma.
void overlay_copy_block(uint8_t* dst, int dst_stride, int dst_height, const uint8_t* src, int src_stride,
                        int src_height, int sx, int sy, int w, int h, int dx, int dy)
{
    for (int r = 0; r < h; r++)
        memcpy(dst + (size_t)(dy + r) * dst_stride + dx, src + (size_t)(sy + r) * src_stride + sx, (size_t)w);
    // U follows the luma and V follows U: in a 16x8 picture U starts at byte 128 and V at 128 + 8
    // * 4 = 160.
    const uint8_t* su = src + (size_t)src_stride * src_height;
    uint8_t* du = dst + (size_t)dst_stride * dst_height;
    int scs = src_stride / 2, dcs = dst_stride / 2;
    const uint8_t* sv = su + (size_t)scs * (src_height / 2);
    uint8_t* dv = du + (size_t)dcs * (dst_height / 2);
    for (int r = 0; r < h / 2; r++) {
        memcpy(du + (size_t)(dy / 2 + r) * dcs + dx / 2, su + (size_t)(sy / 2 + r) * scs + sx / 2, (size_t)w / 2);
        memcpy(dv + (size_t)(dy / 2 + r) * dcs + dx / 2, sv + (size_t)(sy / 2 + r) * scs + sx / 2, (size_t)w / 2);
    }
}

// Without a fix, or with a null config, only date and time are printed.
void overlay_format_time(char* out, int size, const struct tm* tm, const SystemConfig* c)
{
    if (c && c->gpsFix) {
        int depart = c->ldwsDepartureState, side = c->ldwsWarningSide;
        const char* first = depart == 0 ? "S" : depart == 1 ? "W" : "";
        const char* second = side == 1 ? "L" : side == 2 ? "R" : side == 0 ? "N" : "";
        // The test below is written as !(v > 0) so that NaN also becomes 0; converting it to int
        // would be undefined. A speed of 87.9 prints as 87.
        double v = c->gpsSpeed;
        // Three digits are all the line has room for.
        int speed = !(v > 0) ? 0 : v >= 999 ? 999 : (int)v;
        snprintf(out, (size_t)size, "%04d/%02d/%02d  %02d:%02d:%02d  %3dKM %s:%s", tm->tm_year + 1900, tm->tm_mon + 1,
                 tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, speed, first, second);
    } else {
        snprintf(out, (size_t)size, "%04d/%02d/%02d  %02d:%02d:%02d", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                 tm->tm_hour, tm->tm_min, tm->tm_sec);
    }
}

void overlay_format_banner(char* out, int size, const char* shared_text)
{
    // uimain may be rewriting the text: take at most its 31 characters.
    char text[sizeof(OverlayTextShm::text)] = "";
    if (shared_text) {
        // The length is taken once and the copy gets its own terminator, so text changing in
        // between can garble the banner but not run past the buffer.
        size_t n = strnlen(shared_text, sizeof text - 1);
        memcpy(text, shared_text, n);
        text[n] = 0;
    }
    snprintf(out, (size_t)size, OVERLAY_BANNER_PREFIX "%s", text);
}

int overlay_font_open(const char* path)
{
    if (g_face) return 1;
    if (FT_Init_FreeType(&g_ft)) {
        printf("Error in init\n");
        g_ft = nullptr;
        return 0;
    }
    std::string file = board_path(path);
    FT_Error e = FT_New_Face(g_ft, file.c_str(), 0, &g_face);
    if (e) {
        if (e == FT_Err_Unknown_File_Format) {
            printf("Unknown font format\n");
            printf("Error %d occured, exiting\n", e);
        } else if (e == FT_Err_Cannot_Open_Resource) {
            printf("Could not find/open font resource\n");
        } else {
            printf("Error %d occured, exiting\n", e);
        }
        g_face = nullptr;
        FT_Done_FreeType(g_ft);
        g_ft = nullptr;
        return 0;
    }
    // Sizes are in 1/64 point: 2432 / 64 = 38 points, which at the default 72 dpi is 38 pixels.
    FT_Set_Char_Size(g_face, 0, 2432, 0, 0);
    return 1;
}

void overlay_font_close()
{
    // The face goes first: closing the library also destroys its faces and would leave g_face
    // dangling.
    if (g_face) FT_Done_Face(g_face);
    if (g_ft) FT_Done_FreeType(g_ft);
    g_face = nullptr;
    g_ft = nullptr;
}

// Draws into the luma plane only, one glyph per byte of text, so multi-byte characters are not
// joined. A glyph that fails to load or render is skipped without moving the pen.
void overlay_draw_text(uint8_t* picture, int w, int h, const char* text, int banner)
{
    if (!g_face || !picture || !text) return;
    int pen = 0;
    for (const unsigned char* p = (const unsigned char*)text; *p && pen < w; p++) {
        FT_UInt index = FT_Get_Char_Index(g_face, *p);
        if (FT_Load_Glyph(g_face, index, FT_LOAD_DEFAULT)) {
            printf("WARNING: Glyph load error!\n");
            continue;
        }
        FT_GlyphSlot slot = g_face->glyph;
        if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL)) {
            printf("WARNING: Glyph rendering error!\n");
            continue;
        }
        const FT_Bitmap& bm = slot->bitmap;
        // Blank glyphs such as the space have no bitmap; they get a fixed step of 20 pixels.
        if (bm.width == 0 || !bm.buffer) {
            pen += 20;
            continue;
        }
        int top = kGlyphTop;
        // Bitmaps hang from row 10 instead of resting on a baseline, so low marks would float at
        // the top. In the banner a 3-row bitmap starts at row 23 and a 5-row one at row 36; these
        // heights depend on the font and the size set in overlay_font_open.
        if (banner) {
            if (bm.rows == 3) top += 13;
            if (bm.rows == 5) top += 26;
        }
        if (!(banner && bm.rows == 0)) {
            for (int r = 0; r < (int)bm.rows; r++) {
                int y = top + r;
                if (y < 0 || y >= h) continue;
                const uint8_t* src = bm.buffer + (ptrdiff_t)r * bm.pitch;
                for (int col = 0; col < (int)bm.width; col++) {
                    int x = pen + col;
                    if (x >= w) break;
                    // Any coverage becomes full white, so edges are not smoothed.
                    if (src[col]) picture[(size_t)y * w + x] = 255;
                }
            }
        }
        pen += (int)bm.width + 2;
    }
}

int init_overlay_manager()
{
    g_overlay = static_cast<OverlayState*>(QMA_ALLOC(sizeof(OverlayState)));
    if (!g_overlay) return 0;
    memset(g_overlay, 0, sizeof *g_overlay);
    g_overlay->text = static_cast<OverlayTextShm*>(get_shm(OVERLAY_TEXT_SHM_KEY, sizeof(OverlayTextShm)));
    set_running(1);
    static bool hooked = false;
    // The exit hook is registered once however often the manager is started; a failed atexit is
    // tried again next time.
    if (!hooked) hooked = atexit(stop_at_exit) == 0;
    g_overlay->create_result = pthread_create(&g_overlay->thread, nullptr, t_overlay_manager, nullptr);
    if (g_overlay->create_result != 0) {
        printf("%s:%d:: ERROR. t_overlay_manager Loop : TH_CREATE\n", OVERLAY_FILE, 662);
        int r = g_overlay->create_result;
        QMA_FREE(g_overlay);
        g_overlay = nullptr;
        return r;
    }
    return 1;
}

// Only signals the thread; overlay_manager_join or overlay_manager_stop frees the state.
void deinit_overlay_manager()
{
    set_running(0);
    printf("[overlay] deinit_overlay_manager()...\n");
}

int overlay_manager_stop()
{
    if (!g_overlay) return 0;
    set_running(0);
    // The thread sees the flag within 100 ms; the bound covers a stuck driver.
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += 2;
    // On a timeout the thread may still be using the state, so it is kept and a later call can try
    // again.
    if (pthread_timedjoin_np(g_overlay->thread, nullptr, &t) != 0) return 0;
    if (g_overlay->text) release_shm(g_overlay->text);
    QMA_FREE(g_overlay);
    g_overlay = nullptr;
    return 1;
}

// Does not clear the running flag: call deinit_overlay_manager first, or this waits as long as the
// thread keeps drawing.
int overlay_manager_join()
{
    if (!g_overlay) return 0;
    pthread_join(g_overlay->thread, nullptr);
    if (g_overlay->text) release_shm(g_overlay->text);
    QMA_FREE(g_overlay);
    g_overlay = nullptr;
    return 1;
}

}  // extern "C"
