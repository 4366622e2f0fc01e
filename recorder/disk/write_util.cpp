// Write helpers ("record/record.write_util.c").
#include "disk/write_util.h"

#include "board.h"

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <string>
#include <sys/statfs.h>
#include <unistd.h>

// Wraps file and disk calls for the recording code, which passes logical board paths. The
// free-space, unlink and opendir helpers first translate such a path with board_resolve and fail
// when that fails. write_util_has_space builds on write_util_get_free_space, while the others
// stand alone. Nothing is kept between calls, so the helpers can be called in any order.
#define SRC "record/record.write_util.c"

extern "C" {

// Reads the link under /proc/<pid>/fd. buffer needs 256 bytes: up to 255 of text and the
// terminator, which readlink does not write.
int write_util_get_filename_fd(char* buffer, int fd)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/fd/%d", (int)getpid(), fd);
    ssize_t n = buffer ? readlink(link, buffer, 255) : -1;
    if (n < 0) {
        printf("%s::%d : ERROR write_util_get_filename_fd()!\n", SRC, __LINE__);
        return 0;
    }
    buffer[n] = '\0';
    return 1;
}

// Loops over short writes. Returns length when all went out, the bytes written so far when the
// stream fails, and 0 for bad arguments.
int write_avx(FILE* stream, const void* data, int length)
{
    if (!stream) {
        printf("%s::%d : ERROR fp is null\n", SRC, __LINE__);
        return 0;
    }
    if (length <= 0 || !data) return 0;
    const char* p = (const char*)data;
    int done = 0;
    while (done < length) {
        size_t n = fwrite(p + done, 1, (size_t)(length - done), stream);
        if (n == 0) return done;  // the stream is in error: retrying would spin
        if ((int)n < length - done) printf("%s::%d : ERROR write_avx :%d, size:%d\n", SRC, __LINE__, (int)n, length - done);
        done += (int)n;
    }
    return length;
}

int write_util_flush(FILE* stream)
{
    if (!stream) return 0;
    if (fflush(stream) != 0) {
        printf("%s::%d >> fflush error!\n", SRC, __LINE__);
        return 0;
    }
    return 1;
}

int write_util_get_free_space(const char* path, long* block_size, long* free_blocks)
{
    std::string real;
    struct statfs st;
    if (!path || !board_resolve(path, &real) || statfs(real.c_str(), &st) != 0) {
        perror("ERROR write_util_get_free_space()::statfs() ");
        return 0;
    }
    // A file system that reports no blocks at all counts as a failure, and the outputs stay
    // untouched.
    if (st.f_blocks == 0) return 0;
    if (block_size) *block_size = (long)st.f_bsize;
    if (free_blocks) *free_blocks = (long)st.f_bavail;
    return 1;
}

int write_util_has_space(const char* path, long bytes)
{
    long bs = 0, fb = 0;
    write_util_get_free_space(path, &bs, &fb);
    // When the query failed, free blocks stay 0, so a non-negative request is answered with no.
    if (bs <= 0) bs = 32768;
    printf(" Free space size: %ld KByte, need: %ld KByte\n", fb * (bs / 1024), bytes / 1024);
    // The division rounds down and the strict comparison makes up for it: 100000 bytes at 32768
    // per block gives 3, so 4 free blocks are needed.
    return bytes / bs < fb ? 1 : 0;
}

int write_util_dir_over(const char*, const char*, uint64_t dir_bytes, uint64_t data_bytes, uint64_t need_bytes)
{
    // Sizes are unsigned, so the order is tested before subtracting. With 500, 300 and 100 the
    // spare 200 exceeds 100 and the result is 1.
    if (dir_bytes > data_bytes && dir_bytes - data_bytes > need_bytes) {
        printf("     Dir size: %lu KByte, Data size:%lu KByte, Free size: %lu KByte, need: %lu KByte\n",
               (unsigned long)(dir_bytes / 1024), (unsigned long)(data_bytes / 1024),
               (unsigned long)((dir_bytes - data_bytes) / 1024), (unsigned long)(need_bytes / 1024));
        return 1;
    }
    return 0;
}

int write_util_unlink(const char* path)
{
    std::string real;
    if (!path || !board_resolve(path, &real)) return 0;
    // Tries three times; a file that does not exist also ends in 0.
    for (int i = 0; i < 3; ++i) {
        if (unlink(real.c_str()) == 0) return 1;
        perror("[ERROR] write_util_unlink : ");
    }
    return 0;
}

// Cuts "/mnt/sd/Event/a" down to "/mnt/sd". out needs 128 bytes, as longer names are cut at 127.
int write_util_mount_point(const char* path, char* out)
{
    if (!path || !out) return 0;
    const char* p = strstr(path, "/mnt/");
    if (!p) return 0;
    const char* e = strchr(p + 5, '/');
    size_t n = e ? (size_t)(e - p) : strlen(p);
    if (n > 127) n = 127;
    memcpy(out, p, n);
    out[n] = '\0';
    return 1;
}

// Skips as many characters as prefix has without comparing them, then reads at most four:
// "ch00125" with "ch" gives 12.
int write_util_parse_number(const char* text, const char* prefix)
{
    if (!text) return 0;
    size_t skip = prefix ? strlen(prefix) : 0;
    if (strlen(text) < skip) return 0;
    char digits[5] = {};
    strncpy(digits, text + skip, 4);
    return atoi(digits);
}

void write_util_upper(char* text)
{
    if (!text) return;
    for (char* p = text; *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = (char)(*p - 32);
}

char write_util_folder_letter(const char* folder)
{
    if (!folder) return 'X';
    if (!strcmp(folder, "Driving")) return 'N';
    if (!strcmp(folder, "Event")) return 'E';
    if (!strcmp(folder, "Parking")) return 'P';
    return 'X';
}

// Null and unknown names share index 0 with the normal folder.
int write_util_folder_index(const char* folder)
{
    if (!folder) return 0;
    if (!strcmp(folder, "Event")) return 1;
    if (!strcmp(folder, "Parking")) return 2;
    return 0;
}

// The caller owns the returned handle and ends it with closedir.
DIR* write_util_opendir(const char* path)
{
    std::string real;
    if (!path || !board_resolve(path, &real)) return nullptr;
    return opendir(real.c_str());
}

void print_sfh(const void* header, const char* label)
{
    if (!header) return;
    const uint8_t* h = (const uint8_t*)header;
    unsigned w0 = h[0] | (h[1] << 8), w1 = h[2] | (h[3] << 8);
    long long v;
    // Copied because the header may not be aligned for an 8-byte read; it must hold at least 16
    // bytes.
    memcpy(&v, h + 8, 8);
    printf("[%s]0x%x::0x%x::d_%d::r_%d::f_%d::%lld\n", label ? label : "SFH", w0, w1, h[4] & 1, (h[4] >> 1) & 1,
           (h[4] >> 2) & 1, v);
}

}  // extern "C"
