// Shared by the fuzz targets: a private board root for the files the
// readers open, and a quiet stdout (the modules log every refusal there;
// libFuzzer and the sanitizers report on stderr).
#pragma once

#include "board.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fuzz {

// The root is made once per process, in memory when /dev/shm is there, so
// the fsyncs of the code under test cost nothing.
inline const std::string& root()
{
    static const std::string dir = [] {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = base + "/fuzz_root_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) abort();
        std::string d(buf.data());
        board_set_root(d);
        static std::string for_exit = d;
        atexit([] {
            nftw(for_exit.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
                 FTW_DEPTH | FTW_PHYS);
        });
        return d;
    }();
    return dir;
}

inline std::string real(const std::string& logical) { return root() + logical; }

// Makes logical's parent folders under the root.
inline void make_dirs(const std::string& logical)
{
    for (size_t i = 1; i < logical.size(); ++i)
        if (logical[i] == '/') mkdir(real(logical.substr(0, i)).c_str(), 0775);
}

inline bool put(const std::string& logical, const uint8_t* data, size_t size)
{
    make_dirs(logical);
    int fd = open(real(logical).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    close(fd);
    return done == size;
}

inline std::vector<uint8_t> get(const std::string& logical)
{
    std::vector<uint8_t> out;
    FILE* f = fopen(real(logical).c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

inline void quiet()
{
    if (!getenv("FUZZ_VERBOSE") && !freopen("/dev/null", "w", stdout)) abort();
}

// A broken property: say what, then abort so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what)
{
    fprintf(stderr, "property broken: %s\n", what);
    abort();
}

// A property whose fault is known and not mended yet: the runner names it
// in FUZZ_KNOWN (comma-separated) so the target keeps fuzzing the rest.
inline bool known(const char* name)
{
    const char* list = getenv("FUZZ_KNOWN");
    if (!list) return false;
    std::string l = std::string(",") + list + ",";
    return l.find(std::string(",") + name + ",") != std::string::npos;
}

}  // namespace fuzz
