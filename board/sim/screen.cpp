// board-sim-screen: the simulated board's display composed from outside
// the programs (screen_compose.h), written as PNG.
//
//   board-sim-screen compose ROOT OUT.png
#include "screen_compose.h"

#include <cstdio>

using namespace screen;

namespace {

// Composes one still picture from the video layer, the UI framebuffer and the blend settings found
// under a board root, and saves it as PNG. main reads the three inputs and passes the composed
// pixels here; px must hold kW * kH of them, row by row.
int write_png(const std::vector<uint32_t>& px, const std::string& path)
{
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kW, kH);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return 1;
    cairo_surface_flush(s);
    unsigned char* d = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
            // Cairo's RGB24 pixel is a native-endian 32-bit word whose top byte is unused. Rows
            // are placed by stride, which may exceed kW * 4.
            uint32_t p = 0xff000000u | px[(size_t)y * kW + x];
            memcpy(d + (size_t)y * stride + (size_t)x * 4, &p, 4);
        }
    cairo_surface_mark_dirty(s);
    std::string tmp = path + ".tmp";
    // The rename runs only after a complete write, so an existing picture survives a failure.
    bool ok = cairo_surface_write_to_png(s, tmp.c_str()) == CAIRO_STATUS_SUCCESS && rename(tmp.c_str(), path.c_str()) == 0;
    cairo_surface_destroy(s);
    if (!ok) {
        remove(tmp.c_str());
        fprintf(stderr, "board-sim-screen: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

// Exits with 2 for wrong usage, 1 when the picture cannot be written and 0 on success.
int main(int argc, char** argv)
{
    if (argc != 4 || strcmp(argv[1], "compose") != 0) {
        fprintf(stderr, "usage: board-sim-screen compose ROOT OUT.png\n");
        return 2;
    }
    std::string root = argv[2];
    auto px = compose(read_video(root), read_ui(root + "/dev/fb0"),
                      read_blend(root + "/var/run/fb0.blend"));
    return write_png(px, argv[3]);
}
