// Small write helpers of the recording modules ("record/record.write_util.c").
// Paths are logical board paths.
#pragma once

#include <cstdint>
#include <cstdio>
#include <dirent.h>

extern "C" {

// Declares C-linkage helpers for writing streams, checking space, deleting files and reading
// folder names. The yes-or-no helpers return 1 or 0, so a failed query looks like a no. write_avx
// instead returns a byte count, which callers compare with the length they asked for.
int write_util_get_filename_fd(char* buffer, int fd);
int write_avx(FILE* stream, const void* data, int length);
int write_util_flush(FILE* stream);
int write_util_get_free_space(const char* path, long* block_size, long* free_blocks);
int write_util_has_space(const char* path, long bytes);
int write_util_dir_over(const char* a, const char* b, uint64_t dir_bytes, uint64_t data_bytes, uint64_t need_bytes);
int write_util_unlink(const char* path);
int write_util_mount_point(const char* path, char* out);
int write_util_parse_number(const char* text, const char* prefix);
void write_util_upper(char* text);
char write_util_folder_letter(const char* folder);
int write_util_folder_index(const char* folder);
DIR* write_util_opendir(const char* path);
void print_sfh(const void* header, const char* label);

}  // extern "C"
