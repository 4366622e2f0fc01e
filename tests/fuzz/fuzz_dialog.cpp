// The framework's XML readers over any file: the dialog check, the dialog
// loader (a window shown and drawn, and again as a child of itself), and
// the run-control file. A file is taken or refused with a reason, never a
// crash, and the check and the loader agree.
#include "fuzz_support.h"
#include "mmsgui.h"
#include "mmsinternal.h"
#include "mmstest.h"

#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    const std::string& root = fuzz::root();
    // A headless screen as the framework tests run it.
    static const char kRc[] =
        "<diskorc><graphics xres=\"480\" yres=\"272\" pixelformat=\"ARGB\" output=\"headless\"/>"
        "<theme name=\"default\" path=\"share/themes\"/><language code=\"2\" path=\"share/translations\"/></diskorc>";
    fuzz::put("/etc/diskorc_arm.xml", (const uint8_t*)kRc, sizeof kRc - 1);
    fuzz::make_dirs("/share/themes/default/x");
    if (chdir(root.c_str()) != 0) abort();
    static char name[] = "uimain";
    static char* argv[] = {name, nullptr};
    if (!mmsInit(0x33D, 1, argv, "./etc/diskorc_arm.xml")) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = "/dialog.xml";
    if (!fuzz::put(path, data, size)) return 0;
    std::string why;
    bool valid = mmsValidateDialog(path, &why);
    if (!valid && why.empty()) fuzz::fail("dialog refused without a reason");

    bool loaded = false;
    try {
        MMSDialogManager dm;
        if (MMSWindow* w = dm.loadDialog(path)) {
            loaded = true;
            w->show();
            mmsTestWaitIdle(2000);
            if (MMSWindow* c = dm.loadChildDialog(path)) {
                c->show();
                mmsTestWaitIdle(2000);
                delete c;
            }
            delete w;
        }
    } catch (const MMSDialogManagerError&) {
    }
    if (loaded != valid) fuzz::fail("the dialog check and the loader disagree");

    MMSConfig cfg;
    std::string err;
    if (!mmsParseConfig(path, &cfg, &err) && err.empty()) fuzz::fail("run-control file refused without a reason");
    return 0;
}
