#pragma once

#include <cstdint>
#include <dirent.h>

extern "C" {

int make_dir(const char* path);
DIR* open_dir(const char* path);
// The bytes of a 32-bit (four) or 16-bit (two, then blanks) value as text, each masked to
// seven bits, NUL-terminated in out[5].
void pb_fourcc_text32(uint32_t v, char out[5]);
void pb_fourcc_text16(uint16_t v, char out[5]);
// Planar YUV 4:2:0 of a JPEG file (caller frees with free()); null on failure.
uint8_t* decode_jpeg_file(const char* path, int* width, int* height);

}  // extern "C"
