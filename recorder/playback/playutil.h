#pragma once

#include <cstdint>
#include <dirent.h>

extern "C" {

int make_dir(const char* path);
DIR* open_dir(const char* path);
// Planar YUV 4:2:0 of a JPEG file (caller frees with free()); null on failure.
uint8_t* decode_jpeg_file(const char* path, int* width, int* height);

}  // extern "C"
