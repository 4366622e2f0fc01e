#include "ui_fixture.h"

#include "board.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

UiBoard::UiBoard()
{
    char tmpl[] = "/tmp/uitestXXXXXX";
    dir = mkdtemp(tmpl);
    for (const char* d : {"/bin", "/sbin", "/usr/bin", "/tmp", "/dev/input", "/mnt/SD0", "/proc", "/var/log",
                          "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060",
                          "/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f", "/sys/bus/i2c/drivers/sedes/2-0060"})
        fs::create_directories(dir + d);
    // The tools the seam passes through to the host.
    for (const char* t : {"dd", "sync", "cat", "true"}) fs::create_symlink(std::string("/bin/") + t, dir + "/bin/" + t);
    char cwd[PATH_MAX];
    oldCwd = getcwd(cwd, sizeof cwd) ? cwd : "/";
    if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
    board_set_root(dir);
}

UiBoard::~UiBoard()
{
    // Leaves the folder before deleting it, so the process does not stay in a removed directory.
    if (chdir(oldCwd.c_str()) != 0) ADD_FAILURE() << "chdir back";
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void UiBoard::standIn(const std::string& logical, const std::string& extra)
{
    std::string p = dir + logical;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream f(p);
    // The journal line is written before the extra text runs, so a test can see a call while its
    // script still sleeps.
    f << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" << dir << "/var/log/journal'\n" << extra << "\n";
    // Closed before the script can be run, so its text is complete on disk. A second call for the
    // same path replaces the script.
    f.close();
    chmod(p.c_str(), 0755);
}

std::vector<std::string> UiBoard::journal() const
{
    std::vector<std::string> lines;
    std::ifstream f(dir + "/var/log/journal");
    std::string l;
    while (std::getline(f, l)) lines.push_back(l);
    return lines;
}

void UiBoard::clearJournal() const { unlink((dir + "/var/log/journal").c_str()); }

void UiBoard::writeFile(const std::string& logical, const std::string& bytes) const
{
    fs::create_directories(fs::path(dir + logical).parent_path());
    std::ofstream f(dir + logical, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), (std::streamsize)bytes.size());
}

// A missing file reads as an empty string, so tests can poll for content before the file exists.
std::string UiBoard::readFile(const std::string& logical) const
{
    std::ifstream f(dir + logical, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string runPython(const std::string& script, const std::vector<std::string>& args)
{
    std::string cmd = "/usr/bin/python3 '" + std::string(UI_TEST_DIR) + "/" + script + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

bool waitFor(const std::function<bool()>& cond, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last check, for a condition that came true during the final sleep.
    return cond();
}
