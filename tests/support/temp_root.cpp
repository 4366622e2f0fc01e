/*
 * Makes, fills and removes scratch folders, joining paths by plain concatenation, so each rel
 * needs its own leading slash.
 */
#include "temp_root.h"

#include "board.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& tag)
{
    std::string t = "/tmp/" + tag + "XXXXXX";
    std::vector<char> b(t.begin(), t.end());
    b.push_back(0);
    if (!mkdtemp(b.data())) {
        perror("mkdtemp");
        abort();
    }
    path_ = b.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error code keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

void TempDir::dirs(std::initializer_list<const char*> rels) const
{
    for (const char* r : rels) {
        std::error_code ec;
        fs::create_directories(path_ + r, ec);
    }
}

bool TempDir::file(const std::string& rel, const std::string& text, mode_t mode) const
{
    std::string p = path_ + rel;
    std::error_code ec;
    fs::create_directories(fs::path(p).parent_path(), ec);
    {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        if (!(f << text)) return false;
    }
    // The inner scope has closed the file by now; chmod then sets mode exactly, whatever the umask
    // took off at creation.
    return chmod(p.c_str(), mode) == 0;
}

TempBoardRoot::TempBoardRoot(const std::string& tag, std::initializer_list<const char*> rels) : TempDir(tag)
{
    dirs(rels);
    board_set_root(path());
}
