/*
 * Builds the throw-away folder that the framework tests run in, and starts and stops the framework
 * on it. The folder becomes both the working directory and the board root, which is why mmsInit()
 * can take a relative configuration path. These settings belong to the whole process, so two
 * folders cannot be used side by side. TearDown() releases the framework before it deletes the
 * folder.
 */
#include "fw_fixture.h"

#include "board.h"
#include "mmsgui.h"

#include <cairo.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

void fwWritePng(const std::string& path, int w, int h, unsigned rgb)
{
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, ((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0, (rgb & 255) / 255.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    fs::create_directories(fs::path(path).parent_path());
    cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
}

FwFolder::FwFolder()
{
    fs::copy(FW_FIXTURES, dir, fs::copy_options::recursive);
    fs::create_directories(dir + "/dev/input");
    fs::create_directories(dir + "/tmp");
    fwWritePng(dir + "/share/images/b_n.png", 100, 60, 0x0000ff);   // normal: blue
    fwWritePng(dir + "/share/images/b_p.png", 100, 60, 0xff0000);   // pressed: red
    fwWritePng(dir + "/share/images/b_s.png", 100, 60, 0x00ff00);   // selected: green
    fwWritePng(dir + "/share/images/b_sp.png", 100, 60, 0xff00ff);  // both: magenta
    fwWritePng(dir + "/share/images/icon.png", 30, 30, 0xffffff);
    fwWritePng(dir + "/share/themes/Korea/share/images/icon.png", 30, 30, 0x00ffff);
    char cwd[PATH_MAX];
    oldCwd = getcwd(cwd, sizeof cwd) ? cwd : "/";
    if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
    board_set_root(dir);
}

FwFolder::~FwFolder()
{
    // Runs before the member tmp is destroyed, so the process has left the folder by then.
    if (chdir(oldCwd.c_str()) != 0) ADD_FAILURE() << "chdir back";
}

void FwGui::SetUp()
{
    folder = new FwFolder;
    std::vector<std::string> args = {"uimain"};
    if (extraOption()) args.push_back(extraOption());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change after this loop.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    ASSERT_TRUE(mmsInit(0x33D, (int)args.size(), argv.data(), "./etc/diskorc_arm.xml", "Vantorix", "ZELT Solution"));
}

void FwGui::TearDown()
{
    mmsRelease();
    delete folder;
}

bool fwWaitFor(const std::function<bool()>& cond, int timeoutMs)
{
    // Counts sleeps, not time: each takes at least 1 ms, so a busy host may wait longer than
    // timeoutMs.
    for (int i = 0; i < timeoutMs; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}
