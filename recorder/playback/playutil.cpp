// Play utilities kept with the readers; nothing on the running paths calls
// them.
#include "playback/playutil.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

#include <jpeglib.h>

namespace {

// mgr is the struct libjpeg sees through c.err; the error exit casts that pointer back to
// JpegError to reach jump, so mgr must stay the first member.
struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};
// libjpeg's default error_exit ends the process; this one jumps back to the setjmp in
// decode_jpeg_file instead.
void jpeg_error_exit(j_common_ptr c) { longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

}  // namespace

extern "C" {

// Creates only the last component of path; with a missing parent mkdir fails and the result is 0.
int make_dir(const char* path)
{
    struct stat st;
    if (stat(path, &st) == 0) return 1;
    if (mkdir(path, 0755) == 0) return 1;
    perror("mkdir error");
    return 0;
}

DIR* open_dir(const char* path) { return make_dir(path) ? opendir(path) : nullptr; }

// Lowest byte comes first: 0x34363248 gives "H264".
void pb_fourcc_text32(uint32_t v, char out[5])
{
    for (int i = 0; i < 4; i++) out[i] = (char)((v >> (8 * i)) & 0x7F);
    out[4] = '\0';
}

void pb_fourcc_text16(uint16_t v, char out[5])
{
    out[0] = (char)(v & 0x7F);
    out[1] = (char)((v >> 8) & 0x7F);
    out[2] = out[3] = ' ';
    out[4] = '\0';
}

uint8_t* decode_jpeg_file(const char* path, int* width, int* height)
{
    FILE* f = fopen(path, "rb");
    if (!f) {
        printf("can't open %s\n", path);
        return nullptr;
    }
    jpeg_decompress_struct c;
    JpegError err;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_error_exit;
    // Assigned after setjmp and read after longjmp, so it must be volatile to keep a defined value
    // for the free().
    uint8_t* volatile out = nullptr;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&c);
        fclose(f);
        free(out);
        return nullptr;
    }
    jpeg_create_decompress(&c);
    jpeg_stdio_src(&c, f);
    jpeg_read_header(&c, TRUE);
    c.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&c);
    int w = (int)c.output_width, h = (int)c.output_height;
    size_t wh = (size_t)w * h;
    // Y plane, then U, then V, with chroma sizes rounded down: 5x3 takes 15 + 2 * (2 * 1) + 1 = 20
    // bytes.
    out = static_cast<uint8_t*>(calloc(wh + 2 * ((size_t)(w / 2) * (h / 2)) + 1, 1));
    if (!out || c.output_components != 3) {
        jpeg_destroy_decompress(&c);
        fclose(f);
        free(out);
        return nullptr;
    }
    std::vector<uint8_t> row((size_t)w * 3);
    uint8_t* u = out + wh;
    uint8_t* v = u + (size_t)(w / 2) * (h / 2);
    for (int y = 0; y < h; y++) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&c, &r, 1);
        for (int x = 0; x < w; x++) out[(size_t)y * w + x] = row[(size_t)x * 3];
        // Chroma is taken from even rows and columns without averaging. The second test drops the
        // last row of an odd height, which has no chroma row: with h = 3, y = 2 gives 1 < 1.
        if ((y & 1) == 0 && y / 2 < h / 2) {
            for (int x = 0; x < w / 2; x++) {
                u[(size_t)(y / 2) * (w / 2) + x] = row[(size_t)(2 * x) * 3 + 1];
                v[(size_t)(y / 2) * (w / 2) + x] = row[(size_t)(2 * x) * 3 + 2];
            }
        }
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    fclose(f);
    if (width) *width = w;
    if (height) *height = h;
    return out;
}

}  // extern "C"
