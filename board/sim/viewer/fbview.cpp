// Desktop viewer of the simulated board's screen: shows in a window what
// the board's display shows, the interface's frame buffer of a board root
// over the recorder's video layer with the colour key and alpha the
// recorder set (screen_compose.h), and turns the mouse into touches,
// written as evdev records into the interface's touch device (a pipe).
//
//   fbview --root DIR [--fb /dev/fb0] [--input /dev/input/event0]
//          [--xres 480] [--yres 272] [--format ARGB|RGB16] [--scale N]
//          [--seconds S]
#include "board.h"
#include "screen_compose.h"

#include <SDL.h>

#include <linux/input.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Defaults match the board's own 480x272 ARGB display at scale 1. root has no default and must be
// given; fb and input are paths inside that root, turned into host paths by board_path.
struct Options {
    std::string root, fb = "/dev/fb0", input = "/dev/input/event0";
    int xres = 480, yres = 272, scale = 1;
    bool rgb16 = false;
    double seconds = 0;  // 0: until the window closes
};

// Options come strictly in name and value pairs, so an unknown name or a last name without its
// value fails. Numbers go through atoi: text that is no number becomes 0, which the closing check
// refuses for xres, yres and scale. Any --format other than RGB16 means ARGB.
bool parseArgs(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return false;
        std::string v = argv[++i];
        if (a == "--root") o->root = v;
        else if (a == "--fb") o->fb = v;
        else if (a == "--input") o->input = v;
        else if (a == "--xres") o->xres = atoi(v.c_str());
        else if (a == "--yres") o->yres = atoi(v.c_str());
        else if (a == "--scale") o->scale = atoi(v.c_str());
        else if (a == "--format") o->rgb16 = v == "RGB16";
        else if (a == "--seconds") o->seconds = atof(v.c_str());
        else return false;
    }
    // The scale must be at least 1 because mouse positions are divided by it.
    return !o->root.empty() && o->xres > 0 && o->yres > 0 && o->xres <= 4096 && o->yres <= 4096 &&
           o->scale >= 1 && o->scale <= 8;
}

// The touch device: created as a pipe when missing; opened read-write so
// the writes never block on a reader that is not there yet.
int openTouch(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && mkfifo(path.c_str(), 0666) != 0) return -1;
    // O_NONBLOCK makes a write to a full pipe fail at once instead of stalling the window loop.
    return open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

// Sends one press or release as a single write of four records. The closing SYN_REPORT marks
// position and button as one event. The block is far smaller than PIPE_BUF, so a pipe takes it
// whole or not at all.
void touch(int fd, bool down, int x, int y)
{
    // Without a touch device the viewer keeps running and clicks do nothing.
    if (fd < 0) return;
    input_event ev[4] = {};
    ev[0].type = EV_ABS, ev[0].code = ABS_X, ev[0].value = x;
    ev[1].type = EV_ABS, ev[1].code = ABS_Y, ev[1].value = y;
    ev[2].type = EV_KEY, ev[2].code = BTN_TOUCH, ev[2].value = down ? 1 : 0;
    ev[3].type = EV_SYN, ev[3].code = SYN_REPORT;
    if (write(fd, ev, sizeof ev) != (ssize_t)sizeof ev) fprintf(stderr, "fbview: touch dropped\n");
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parseArgs(argc, argv, &o)) {
        fprintf(stderr, "usage: fbview --root DIR [--fb P] [--input P] [--xres N] [--yres N] "
                        "[--format ARGB|RGB16] [--scale N] [--seconds S]\n");
        return 2;
    }
    board_set_root(o.root);
    std::string fbPath = board_path(o.fb), inPath = board_path(o.input);
    if (fbPath.empty() || inPath.empty()) return 2;
    int bpp = o.rgb16 ? 2 : 4;
    // One frame without row padding: 480 * 272 * 4 = 522240 bytes for ARGB, 261120 for RGB16.
    size_t len = (size_t)o.xres * o.yres * bpp;
    int fd = open(fbPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    struct stat st;
    // A short or new file is grown to a full frame, since reading a mapping past the file's end
    // raises SIGBUS; a longer one is left alone. The added bytes are zero, which in ARGB is fully
    // clear, so the video shows through.
    if (fd < 0 || fstat(fd, &st) != 0 || ((size_t)st.st_size < len && ftruncate(fd, (off_t)len) != 0)) {
        fprintf(stderr, "fbview: cannot use %s: %s\n", fbPath.c_str(), strerror(errno));
        return 1;
    }
    // Shared mapping: what the interface draws is seen on the next pass without reading the file
    // again.
    void* map = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        fprintf(stderr, "fbview: cannot map %s\n", fbPath.c_str());
        return 1;
    }
    int touchFd = openTouch(inPath);
    if (touchFd < 0) fprintf(stderr, "fbview: no touch device %s; view only\n", inPath.c_str());

    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "fbview: %s\n", SDL_GetError());
        return 1;
    }
    SDL_Window* win = SDL_CreateWindow("board screen", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                       o.xres * o.scale, o.yres * o.scale, 0);
    // A failed window or renderer is passed on as null, so the one check of tex covers all three
    // calls.
    SDL_Renderer* ren = win ? SDL_CreateRenderer(win, -1, SDL_RENDERER_SOFTWARE) : nullptr;
    // Composed pixels are 32-bit whatever the frame buffer's format, so RGB565 is used only when
    // an RGB16 buffer of another geometry goes to the texture directly.
    bool composed = o.xres == screen::kScreenW && o.yres == screen::kScreenH;
    SDL_Texture* tex = ren ? SDL_CreateTexture(ren, o.rgb16 && !composed ? SDL_PIXELFORMAT_RGB565 : SDL_PIXELFORMAT_RGB888,
                                               SDL_TEXTUREACCESS_STREAMING, o.xres, o.yres)
                           : nullptr;
    if (!tex) {
        fprintf(stderr, "fbview: %s\n", SDL_GetError());
        SDL_Quit();
        return 1;
    }
    Uint32 start = SDL_GetTicks();
    bool down = false, quit = false;
    unsigned frames = 0;
    // The board's 480x272 display is composed; another geometry is shown as it is.
    bool board_screen = o.xres == screen::kScreenW && o.yres == screen::kScreenH;
    std::string video_png = board_path("/var/run/lcd.png"), video_layer = board_path("/var/run/video0");
    std::string blend_node = board_path("/var/run/fb0.blend");
    // Starts black and keeps the last picture between passes.
    std::vector<uint32_t> video((size_t)o.xres * o.yres, 0), shown;
    screen::Blend blend;
    struct timespec video_mtime = {};
    Uint32 next_look = 0;
    const uint32_t* video_map = nullptr;
    while (!quit) {
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            if (e.type == SDL_QUIT) quit = true;
            else if (e.type == SDL_MOUSEBUTTONDOWN && e.button.button == SDL_BUTTON_LEFT) {
                down = true;
                // Window position back to board pixels: at scale 2, x 959 gives 479.
                touch(touchFd, true, e.button.x / o.scale, e.button.y / o.scale);
            } else if (e.type == SDL_MOUSEBUTTONUP && e.button.button == SDL_BUTTON_LEFT && down) {
                // A release is sent only after a press seen here.
                down = false;
                touch(touchFd, false, e.button.x / o.scale, e.button.y / o.scale);
            }
        }
        if (board_screen) {
            // The video layer and the blend settings change rarely: look twice a second.
            if (SDL_GetTicks() >= next_look) {
                next_look = SDL_GetTicks() + 500;
                struct stat vs;
                // The picture counts only while video0 does not exist, and is decoded again only
                // when its time stamp changes.
                if (stat(video_layer.c_str(), &vs) != 0 &&
                    stat(video_png.c_str(), &vs) == 0 && (vs.st_mtim.tv_sec != video_mtime.tv_sec ||
                                                          vs.st_mtim.tv_nsec != video_mtime.tv_nsec)) {
                    video_mtime = vs.st_mtim;
                    video = screen::read_video_png(video_png);
                }
                blend = screen::read_blend(blend_node);
            }
            // The recorder's shared video layer, read as it is now.
            if (!video_map) {
                // Tried on every pass until a full-sized layer can be mapped; the mapping then
                // stays until exit.
                int vfd = open(video_layer.c_str(), O_RDONLY | O_CLOEXEC);
                struct stat vs;
                if (vfd >= 0 && fstat(vfd, &vs) == 0 && (size_t)vs.st_size >= video.size() * 4) {
                    void* p = mmap(nullptr, video.size() * 4, PROT_READ, MAP_SHARED, vfd, 0);
                    if (p != MAP_FAILED) video_map = static_cast<const uint32_t*>(p);
                }
                // The mapping outlives its descriptor.
                if (vfd >= 0) close(vfd);
            }
            if (video_map)
                for (size_t i = 0; i < video.size(); i++) video[i] = video_map[i] & 0xffffff;
            // ui_from_bytes tells the format from len alone: 522240 bytes are taken as ARGB,
            // 261120 as RGB16.
            shown = screen::compose(video, screen::ui_from_bytes(static_cast<const unsigned char*>(map), len), blend);
            SDL_UpdateTexture(tex, nullptr, shown.data(), o.xres * 4);
        } else {
            // The buffer's own row length applies here, 2 or 4 bytes a pixel.
            SDL_UpdateTexture(tex, nullptr, map, o.xres * bpp);
        }
        SDL_RenderClear(ren);
        SDL_RenderCopy(ren, tex, nullptr, nullptr);
        SDL_RenderPresent(ren);
        ++frames;
        // Tested after presenting, so even a very short run shows one frame. The unsigned
        // difference stays right when the tick counter wraps.
        if (o.seconds > 0 && SDL_GetTicks() - start >= (Uint32)(o.seconds * 1000)) quit = true;
        SDL_Delay(33);
    }
    printf("fbview: %u frames\n", frames);
    SDL_DestroyTexture(tex);
    SDL_DestroyRenderer(ren);
    SDL_DestroyWindow(win);
    SDL_Quit();
    if (video_map) munmap(const_cast<uint32_t*>(video_map), video.size() * 4);
    munmap(map, len);
    close(fd);
    if (touchFd >= 0) close(touchFd);
    return 0;
}
