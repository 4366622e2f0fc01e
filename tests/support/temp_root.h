// Temporary folders for tests: a folder under /tmp that goes, with all it
// holds, when the object goes; and a board root, the same folder made the
// seam's root so every fixed path of the programs lands inside it.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>

class TempDir {
public:
    // /tmp/<tag>XXXXXX; aborts the test program when no folder can be made.
    explicit TempDir(const std::string& tag);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of rel ("/etc/dev.cfg") inside the folder.
    std::string at(const std::string& rel) const { return path_ + rel; }
    // Makes each folder, with its parents, inside the folder.
    void dirs(std::initializer_list<const char*> rels) const;
    // Writes text as the file rel, making its folder; false when it failed.
    bool file(const std::string& rel, const std::string& text, mode_t mode = 0644) const;

private:
    std::string path_;
};

class TempBoardRoot : public TempDir {
public:
    // The folder, with the given folders made inside it, as the board root.
    explicit TempBoardRoot(const std::string& tag, std::initializer_list<const char*> rels = {});
};
