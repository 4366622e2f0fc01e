// Dialogs, windows, input dispatch, drawing, themes, outputs.
#include "fw_fixture.h"

#include "board.h"
#include "dev.h"
#include "mmsevent.h"
#include "mmsgui.h"
#include "mmsinternal.h"
#include "mmstest.h"

#include <cairo.h>
#include <gif_lib.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fb.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream o(path);
    o << text;
}

// Pixel of a PNG as 0xRRGGBB (alpha dropped).
struct Png {
    cairo_surface_t* s = nullptr;
    explicit Png(const std::string& path) { s = cairo_image_surface_create_from_png(path.c_str()); }
    ~Png() { cairo_surface_destroy(s); }
    bool ok() const { return cairo_surface_status(s) == CAIRO_STATUS_SUCCESS; }
    unsigned at(int x, int y) const
    {
        const unsigned char* d = cairo_image_surface_get_data(s);
        uint32_t p = *(const uint32_t*)(d + (size_t)y * cairo_image_surface_get_stride(s) + (size_t)x * 4);
        return p & 0xffffff;
    }
    int count(int x0, int y0, int w, int h, const std::function<bool(unsigned)>& pred) const
    {
        int n = 0;
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) n += pred(at(x, y));
        return n;
    }
};

}  // namespace

using Dialog = FwGui;

TEST_F(Dialog, LoadsWindowsWithNamedWidgetsAndChildDialogs)
{
    MMSDialogManager dm;
    MMSWindow* w = dm.loadDialog("share/script/screen.xml");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->getName(), "screen");
    EXPECT_EQ(dm.getWindow(), w);
    EXPECT_FALSE(w->isShown());  // a loaded window waits for show()
    struct {
        const char* name;
        MMSWIDGETTYPE type;
    } widgets[] = {{"title", MMSWIDGETTYPE_LABEL},       {"b_normal", MMSWIDGETTYPE_BUTTON},
                   {"progress", MMSWIDGETTYPE_PROGRESSBAR}, {"notes", MMSWIDGETTYPE_TEXTBOX},
                   {"level", MMSWIDGETTYPE_SLIDER},       {"entry", MMSWIDGETTYPE_INPUT},
                   {"icon", MMSWIDGETTYPE_IMAGE}};
    for (auto& c : widgets) {
        MMSWidget* x = w->findWidget(c.name);
        ASSERT_NE(x, nullptr) << c.name;
        EXPECT_EQ(x->getType(), c.type) << c.name;
    }
    EXPECT_EQ(w->findWidget("nothing"), nullptr);
    MMSFBRectangle g = w->findWidget("b_pressed")->getGeometry();
    EXPECT_EQ(g.x, 130);
    EXPECT_EQ(g.w, 100);

    MMSDialogManager popups;
    EXPECT_EQ(popups.loadChildDialog("share/script/popup_m.xml"), nullptr);  // no root yet
    MMSWindow* root = popups.loadDialog("share/script/popup_main.xml");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getType(), MMSWINDOWTYPE_POPUPWINDOW);
    MMSWindow* child = popups.loadChildDialog("share/script/popup_m.xml");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->getParent(), root);
    EXPECT_EQ(root->findWindow("popup_m_window"), child);
    EXPECT_NE(child->findWidget("popup_yes"), nullptr);

    EXPECT_THROW(dm.loadDialog("share/script/missing.xml"), MMSDialogManagerError);
    writeFile("share/script/broken.xml", "<mainwindow name=\"x\"><label name=\"a\"></mainwindow>");
    EXPECT_THROW(dm.loadDialog("share/script/broken.xml"), MMSDialogManagerError);
    writeFile("share/script/nowindow.xml", "<something/>");
    EXPECT_EQ(dm.loadDialog("share/script/nowindow.xml"), nullptr);
    delete child;
    delete root;
    delete w;
}

TEST_F(Dialog, ValidationRejectsWhatTheDialectDoesNotKnow)
{
    struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"<mainwindow name=\"w\"><label name=\"a\" colour=\"#fff\"/></mainwindow>", "unknown attribute"},
        {"<mainwindow name=\"w\"><label name=\"a\" color=\"red\"/></mainwindow>", "bad colour"},
        {"<mainwindow name=\"w\"><label name=\"a\"/><image name=\"a\"/></mainwindow>", "used twice"},
        {"<mainwindow name=\"w\"><blinker name=\"a\"/></mainwindow>", "unknown element"},
        {"<mainwindow name=\"w\"><button name=\"a\" x=\"ten\"/></mainwindow>", "bad x"},
        {"<mainwindow name=\"w\"><progressbar name=\"a\" progress=\"101\"/></mainwindow>", "bad progress"},
        {"<mainwindow><label name=\"a\"/></mainwindow>", "needs a name"},
        {"<mainwindow name=\"w\"><mainwindow name=\"v\"/></mainwindow>", "only a <childwindow>"},
        {"<mainwindow name=\"w\"><menu name=\"m\"><row/></menu></mainwindow>", "one <template>"},
        {"<mainwindow name=\"w\" duration=\"-1\"/>", "bad duration"},
        {"<mainwindow name=\"w\"", "malformed"},
    };
    int i = 0;
    for (auto& c : cases) {
        std::string path = "share/script/bad" + std::to_string(i++) + ".xml";
        writeFile(path, c.text);
        std::string err;
        EXPECT_FALSE(mmsValidateDialog(path, &err)) << c.text;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.text << " -> " << err;
        fs::remove(path);
    }
}

// Every dialog file the project ships, and the fixtures, must load.
TEST(DialogFiles, ProjectAndFixtureDialogsValidate)
{
    FwFolder f;
    int n = 0;
    for (const char* dir : {FW_SHARE_SCRIPT, FW_FIXTURES "/share/script"}) {
        if (!fs::exists(dir)) continue;
        for (auto& e : fs::recursive_directory_iterator(dir)) {
            if (e.path().extension() != ".xml") continue;
            std::string err;
            // Through the program-folder view of the path: copy in.
            std::string local = "share/script/_v.xml";
            fs::copy_file(e.path(), local, fs::copy_options::overwrite_existing);
            EXPECT_TRUE(mmsValidateDialog(local, &err)) << e.path() << ": " << err;
            ++n;
        }
    }
    EXPECT_GE(n, 4);
}

TEST(RunControl, ParsesAndRejects)
{
    FwFolder f;
    MMSConfig cfg;
    std::string err;
    // The run-control file the programs ship
    fs::copy_file(FW_SOURCE "/framework/etc/diskorc_arm.xml", "etc/shipped.xml");
    ASSERT_TRUE(mmsParseConfig("etc/shipped.xml", &cfg, &err)) << err;
    EXPECT_EQ(cfg.output, "fb");
    EXPECT_EQ(cfg.fbdevice, "/dev/fb0");
    ASSERT_TRUE(mmsParseConfig("./etc/diskorc_arm.xml", &cfg, &err)) << err;
    EXPECT_EQ(cfg.output, "headless");
    EXPECT_EQ(cfg.xres, 480);
    EXPECT_EQ(cfg.inputdevice, "/dev/input/event0");
    struct {
        const char* text;
        const char* reason;
    } bad[] = {{"<diskorc><graphics xres=\"wide\"/></diskorc>", "bad xres"},
               {"<diskorc><graphics pixelformat=\"YUV\"/></diskorc>", "bad pixelformat"},
               {"<diskorc><sound/></diskorc>", "unknown element"},
               {"<config/>", "not <diskorc>"}};
    for (auto& b : bad) {
        writeFile("etc/bad.xml", b.text);
        MMSConfig c;
        EXPECT_FALSE(mmsParseConfig("etc/bad.xml", &c, &err)) << b.text;
        EXPECT_NE(err.find(b.reason), std::string::npos) << err;
    }
    EXPECT_FALSE(mmsParseConfig("etc/none.xml", &cfg, &err));
    EXPECT_TRUE(mmsApplyOption("--disko:pixelformat=RGB16", &cfg));
    EXPECT_EQ(cfg.pixelformat, MMSFB_PF_RGB16);
    EXPECT_FALSE(mmsApplyOption("--disko:unknown=1", &cfg));
    EXPECT_TRUE(mmsApplyOption("--disko:output=png", &cfg));
    EXPECT_FALSE(mmsApplyOption("--disko:output=vnc", &cfg));
    // A missing run-control file: the framework does not start.
    char arg0[] = "uimain";
    char* argv[] = {arg0, nullptr};
    EXPECT_FALSE(mmsInit(0x33D, 1, argv, "./etc/missing.xml"));
    EXPECT_FALSE(mmsIsInitialized());
}

// A program that leaves with exit() while the framework runs: its threads
// stop before the program's own state (the board root among it) is
// destroyed. The child's handler, registered before mmsInit, runs after
// the framework's and sees it released.
TEST(RunControl, ExitStopsTheFrameworkBeforeTheProgramsStateGoes)
{
    FwFolder f;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        atexit([] { _exit(mmsIsInitialized() ? 3 : 0); });
        char arg0[] = "uimain";
        char* argv[] = {arg0, nullptr};
        if (!mmsInit(0x33D, 1, argv, "./etc/diskorc_arm.xml")) _exit(2);
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the framework still ran while the program's state was destroyed";
}

using Windows = FwGui;

TEST_F(Windows, StackShowHideRaiseAndStaticZOrder)
{
    MMSDialogManager dm, pm;
    MMSWindow* screen = dm.loadDialog("share/script/screen.xml");
    MMSWindow* list = dm.loadDialog("share/script/play_list.xml");
    MMSWindow* root = pm.loadDialog("share/script/popup_main.xml");
    ASSERT_TRUE(screen && list && root);
    screen->show();
    ASSERT_TRUE(screen->waitUntilShown());
    list->show();
    ASSERT_TRUE(list->waitUntilShown());
    EXPECT_EQ(mmsTestWindowStack(), (std::vector<std::string>{"play_list/pager", "play_list", "screen"}));
    screen->raiseToTop();
    ASSERT_TRUE(mmsTestWaitIdle());
    EXPECT_EQ(mmsTestWindowStack()[0], "screen");
    root->show();  // popups lie over every main window
    EXPECT_EQ(mmsTestWindowStack()[0], "popup_main");
    list->hide();
    ASSERT_TRUE(list->waitUntilHidden());
    EXPECT_FALSE(list->isShown());
    EXPECT_EQ(mmsTestWindowStack(), (std::vector<std::string>{"popup_main", "screen"}));

    // Children: a shown child comes to the top of its siblings, unless the
    // parent keeps a static order; raiseToTop works either way.
    MMSWindow* a = pm.loadChildDialog("share/script/popup_m.xml");
    MMSWindow* b = pm.loadChildDialog("share/script/popup_m.xml");
    ASSERT_TRUE(a && b);
    b->show();
    a->show();
    auto st = mmsTestWindowStack();
    EXPECT_EQ(st[0], "popup_main/popup_m_window");
    EXPECT_EQ(root->state->children.front().get(), b->state.get());
    root->setStaticZOrder(true);
    a->hide();
    a->show();
    EXPECT_EQ(root->state->children.back().get(), a->state.get());
    b->hide();
    b->show();  // static: stays below a
    EXPECT_EQ(root->state->children.back().get(), a->state.get());
    b->raiseToTop();
    EXPECT_EQ(root->state->children.back().get(), b->state.get());
    EXPECT_TRUE(root->setAttribute("static_zorder", "false"));
    EXPECT_FALSE(root->getStaticZOrder());
    EXPECT_FALSE(root->setAttribute("static_zorder", "maybe"));
    EXPECT_FALSE(root->setAttribute("sparkle", "true"));

    // Geometry as text
    EXPECT_TRUE(a->setWidth("120px"));
    EXPECT_EQ(a->getGeometry().w, 120);
    EXPECT_FALSE(a->setWidth("wide"));
    EXPECT_TRUE(a->moveTo(5, 6));
    EXPECT_EQ(a->getGeometry().x, 5);

    // Bounded waits
    EXPECT_FALSE(screen->waitUntilHidden(50));  // nobody hides it
    EXPECT_FALSE(list->waitUntilShown(50));
    delete a;
    delete b;
    delete root;
    delete list;
    delete screen;
    EXPECT_TRUE(mmsTestWindowStack().empty());
}

// The window manager's top-level window stays above the windows of its
// layer, for drawing and for input, even when another is shown or raised
// after it; clearing it gives the plain stacking order back.
TEST_F(Windows, ToplevelWindowStaysOnTopOfItsLayer)
{
    MMSDialogManager dm;
    MMSWindow* screen = dm.loadDialog("share/script/screen.xml");
    MMSWindow* list = dm.loadDialog("share/script/play_list.xml");
    ASSERT_TRUE(screen && list);
    std::vector<std::string> got;
    for (MMSWindow* w : {screen, list})
        w->onBeforeHandleInput->connect([&got](MMSWindow* win, MMSInputEvent* ev) {
            if (ev->type == MMSINPUTEVENTTYPE_BUTTONPRESS) got.push_back(win->getName());
            return true;
        });
    screen->show();
    MMSWindowManager::setToplevelWindow(screen);
    EXPECT_EQ(MMSWindowManager::getToplevelWindow(), screen);
    list->show();
    list->raiseToTop();
    ASSERT_TRUE(mmsTestWaitIdle());
    EXPECT_EQ(mmsTestWindowStack(), (std::vector<std::string>{"screen", "play_list/pager", "play_list"}));
    mmsTestTap(240, 100);
    ASSERT_TRUE(mmsTestWaitIdle());
    std::string shot = folder->dir + "/top.png";
    ASSERT_TRUE(mmsTestScreenshot(shot));
    {
        Png png(shot);
        EXPECT_EQ(png.at(5, 250), 0x202040u);  // the screen's colour, not the list's
    }
    // Background pictures: a file, then "" for the window's colour again.
    fwWritePng(folder->dir + "/share/images/bg.png", 48, 27, 0xff8000);
    screen->setBgImagePath("share/images/bg.png");
    EXPECT_EQ(screen->getBgImagePath(), "share/images/bg.png");
    ASSERT_TRUE(mmsTestWaitIdle());
    ASSERT_TRUE(mmsTestScreenshot(shot));
    {
        Png png(shot);
        EXPECT_EQ(png.at(5, 250), 0xff8000u);
    }
    screen->setBgImagePath("");
    ASSERT_TRUE(mmsTestWaitIdle());
    ASSERT_TRUE(mmsTestScreenshot(shot));
    {
        Png png(shot);
        EXPECT_EQ(png.at(5, 250), 0x202040u);
    }

    MMSWindowManager::setToplevelWindow(nullptr);
    EXPECT_EQ(MMSWindowManager::getToplevelWindow(), nullptr);
    list->raiseToTop();
    mmsTestTap(240, 100);
    ASSERT_TRUE(mmsTestWaitIdle());
    EXPECT_EQ(got, (std::vector<std::string>{"screen", "play_list"}));
    EXPECT_EQ(mmsTestWindowStack()[0], "play_list/pager");
    // A deleted top-level window leaves no trace.
    MMSWindowManager::setToplevelWindow(list);
    delete list;
    EXPECT_EQ(MMSWindowManager::getToplevelWindow(), nullptr);
    EXPECT_EQ(mmsTestWindowStack(), (std::vector<std::string>{"screen"}));
    delete screen;
}

TEST_F(Windows, DurationHidesAndIsRestartable)
{
    MMSDialogManager pm;
    MMSWindow* root = pm.loadDialog("share/script/popup_main.xml");
    ASSERT_NE(root, nullptr);
    std::atomic<int> hides{0}, beforeHides{0};
    root->onBeforeHide->connect([&](MMSWindow* w) {
        EXPECT_TRUE(w->isShown());
        ++beforeHides;
    });
    root->onAfterHide->connect([&](MMSWindow* w, bool) {
        EXPECT_EQ(w, root);
        // Waiting for the screen from the window manager's own thread (the
        // duration's hide) must not wait on itself.
        uint64_t t = mmsMonotonicMs();
        EXPECT_TRUE(w->waitUntilHidden(2000));
        EXPECT_LT(mmsMonotonicMs() - t, 1000u);
        ++hides;
    });
    root->setDuration(1);
    uint64_t t0 = mmsMonotonicMs();
    root->show();
    std::this_thread::sleep_for(600ms);
    root->setDuration(1);  // counts anew
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(root->isShown());
    ASSERT_TRUE(fwWaitFor([&] { return hides == 1; }, 2000));
    uint64_t took = mmsMonotonicMs() - t0;
    EXPECT_GE(took, 1550u);
    EXPECT_FALSE(root->isShown());
    root->setDuration(0);
    root->show();
    root->hide();
    EXPECT_EQ(hides, 2);
    root->hide();  // hiding a hidden window tells nobody
    EXPECT_EQ(hides, 2);
    EXPECT_EQ(beforeHides, 2);
    delete root;
}

// A window hidden by two threads at once (its duration in the window
// manager's thread and a caller's hide, say) tells its hide handlers once
// per hide, and the signals' own bookkeeping stays whole.
TEST_F(Windows, HiddenByTwoThreadsAtOnce)
{
    MMSDialogManager pm;
    MMSWindow* root = pm.loadDialog("share/script/popup_main.xml");
    ASSERT_NE(root, nullptr);
    std::atomic<int> before{0}, after{0};
    root->onBeforeHide->connect([&](MMSWindow*) { ++before; });
    root->onAfterHide->connect([&](MMSWindow*, bool) { ++after; });
    std::atomic<bool> stop{false};
    auto churn = [&] {
        for (int i = 0; i < 3000 && !stop; ++i) {
            root->show();
            root->hide();
        }
    };
    std::thread a(churn), b(churn);
    a.join();
    b.join();
    EXPECT_FALSE(root->isShown());
    EXPECT_EQ(before.load(), after.load());
    EXPECT_GT(after.load(), 0);
    delete root;
}

using Input = FwGui;

TEST_F(Input, BeforeInputThenClickOnlyForPressAndReleaseOnTheSameWidget)
{
    MMSDialogManager dm;
    MMSWindow* w = dm.loadDialog("share/script/screen.xml");
    ASSERT_NE(w, nullptr);
    w->moveTo(0, 0);
    w->show();
    std::vector<std::string> seen;
    std::atomic<bool> consume{false};
    std::thread::id handlerThread;
    w->onBeforeHandleInput->connect([&](MMSWindow* win, MMSInputEvent* ev) {
        handlerThread = std::this_thread::get_id();
        seen.push_back(std::to_string(ev->type) + "@" + std::to_string(ev->posx) + "," + std::to_string(ev->posy));
        return consume.load();
    });
    int clicks = 0;
    MMSWidget* b = w->findWidget("b_normal");
    b->onClick->connect([&](MMSWidget* x) {
        EXPECT_EQ(x, b);
        ++clicks;
    });
    struct {
        int px, py, rx, ry;
        bool consumed;
        int clicks;
    } cases[] = {
        {20, 70, 60, 100, false, 1},   // press and release on the button
        {20, 70, 300, 250, false, 0},  // released elsewhere
        {300, 250, 20, 70, false, 0},  // pressed elsewhere
        {20, 70, 60, 100, true, 0},    // a handler consumed the events
    };
    for (auto& c : cases) {
        clicks = 0;
        seen.clear();
        consume = c.consumed;
        mmsTestInject(MMSINPUTEVENTTYPE_BUTTONPRESS, c.px, c.py);
        mmsTestInject(MMSINPUTEVENTTYPE_BUTTONRELEASE, c.rx, c.ry);
        ASSERT_TRUE(mmsTestWaitIdle());
        EXPECT_EQ(clicks, c.clicks) << c.px << "," << c.py << " -> " << c.rx << "," << c.ry;
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], "3@" + std::to_string(c.px) + "," + std::to_string(c.py));
        EXPECT_EQ(seen[1], "4@" + std::to_string(c.rx) + "," + std::to_string(c.ry));
        EXPECT_FALSE(b->isPressed());
    }
    EXPECT_NE(handlerThread, std::this_thread::get_id());
    // Hidden widgets and inactive ones take no click.
    b->setVisible(false);
    mmsTestTap(20, 70);
    ASSERT_TRUE(mmsTestWaitIdle());
    b->setVisible(true);
    b->setActivated(false);
    mmsTestTap(20, 70);
    ASSERT_TRUE(mmsTestWaitIdle());
    EXPECT_EQ(clicks, 0);
    delete w;
}

TEST_F(Input, TopmostFocusableWindowUnderThePointInWindowCoordinates)
{
    MMSDialogManager dm, pm;
    MMSWindow* screen = dm.loadDialog("share/script/screen.xml");
    MMSWindow* root = pm.loadDialog("share/script/popup_main.xml");
    MMSWindow* child = pm.loadChildDialog("share/script/popup_m.xml");
    ASSERT_TRUE(screen && root && child);
    screen->show();
    root->show();
    child->show();
    std::vector<std::string> log;
    auto tap = [&](MMSWindow* w) {
        w->onBeforeHandleInput->connect([&log](MMSWindow* win, MMSInputEvent* ev) {
            if (ev->type == MMSINPUTEVENTTYPE_BUTTONPRESS)
                log.push_back(win->getName() + "@" + std::to_string(ev->posx) + "," + std::to_string(ev->posy));
            return false;
        });
    };
    tap(screen);
    tap(root);
    tap(child);
    int yes = 0;
    child->findWidget("popup_yes")->onClick->connect([&](MMSWidget*) { ++yes; });
    // Inside the child popup: the popup root first, then the child, then
    // the child's button; the screen below sees nothing.
    mmsTestTap(90 + 30, 60 + 100);
    ASSERT_TRUE(mmsTestWaitIdle());
    EXPECT_EQ(log, (std::vector<std::string>{"popup_main@120,160", "popup_m_window@30,100"}));
    EXPECT_EQ(yes, 1);
    // A non-focusable window lets input through to the one below.
    log.clear();
    root->setFocusable(false);
    mmsTestTap(10, 10);
    ASSERT_TRUE(mmsTestWaitIdle());
    EXPECT_EQ(log, (std::vector<std::string>{"screen@10,10"}));
    // Signed coordinates: a window moved off the left edge.
    log.clear();
    root->setFocusable(true);
    child->hide();
    root->moveTo(-100, 0);
    root->setWidth("580px");
    mmsTestTap(0, 0);
    ASSERT_TRUE(mmsTestWaitIdle());
    EXPECT_EQ(log, (std::vector<std::string>{"popup_main@100,0"}));
    delete child;
    delete root;
    delete screen;
}

TEST_F(Input, DeferredTouchAndDeletionFromInsideTheHandler)
{
    MMSDialogManager dm;
    MMSWindow* w = dm.loadDialog("share/script/screen.xml");
    ASSERT_NE(w, nullptr);
    w->show();
    // The screens' pattern: the input thread only starts a 1 ms timer; the
    // action runs in the timer's thread.
    MMSTimer timer(true);
    MMSLabelWidget* title = static_cast<MMSLabelWidget*>(w->findWidget("title"));
    std::thread::id inputThread, timerThread;
    std::atomic<bool> busy{false};
    timer.timeOut.connect([&] {
        timerThread = std::this_thread::get_id();
        title->setText("DONE");
        busy = false;
    });
    int dropped = 0;
    w->onBeforeHandleInput->connect([&](MMSWindow*, MMSInputEvent* ev) {
        inputThread = std::this_thread::get_id();
        if (ev->type != MMSINPUTEVENTTYPE_BUTTONRELEASE) return false;
        if (busy || timer.isRunning()) {
            ++dropped;
            return true;
        }
        busy = true;
        timer.start(1);
        return false;
    });
    mmsTestTap(20, 70);
    ASSERT_TRUE(mmsTestWaitIdle());
    ASSERT_TRUE(fwWaitFor([&] { return title->getText() == "DONE"; }));
    EXPECT_NE(inputThread, timerThread);
    EXPECT_EQ(dropped, 0);

    // A handler that opens a window and waits until it is on screen, in the
    // input thread, as the screens do.
    MMSDialogManager pm;
    MMSWindow* popup = pm.loadDialog("share/script/popup_main.xml");
    ASSERT_NE(popup, nullptr);
    std::atomic<bool> shownInHandler{false};
    sigc::connection c = w->onBeforeHandleInput->connect([&](MMSWindow*, MMSInputEvent* ev) {
        if (ev->type == MMSINPUTEVENTTYPE_BUTTONPRESS && !popup->isShown()) {
            popup->show();
            shownInHandler = popup->waitUntilShown(2000);
        }
        return false;
    });
    mmsTestInject(MMSINPUTEVENTTYPE_BUTTONPRESS, 300, 250);
    ASSERT_TRUE(mmsTestWaitIdle());
    EXPECT_TRUE(shownInHandler);
    c.disconnect();
    popup->hide(false, true);
    mmsTestInject(MMSINPUTEVENTTYPE_BUTTONRELEASE, 300, 250);
    ASSERT_TRUE(mmsTestWaitIdle());
    // That release started the deferred action again; a touch while it
    // still runs is dropped, so the last tap below waits for its end.
    ASSERT_TRUE(fwWaitFor([&] { return !timer.isRunning(); }));
    delete popup;

    // Deleted from inside its own input handler, while shown: the framework
    // finishes the dispatch without touching it and the click never comes.
    MMSWindow* victim = dm.loadDialog("share/script/play_list.xml");
    ASSERT_NE(victim, nullptr);
    victim->show();
    int clicks = 0;
    victim->findWidget("next_page")->onClick->connect([&](MMSWidget*) { ++clicks; });
    std::atomic<bool> deleted{false};
    victim->onBeforeHandleInput->connect([&](MMSWindow* me, MMSInputEvent* ev) {
        if (ev->type == MMSINPUTEVENTTYPE_BUTTONRELEASE) {
            delete me;
            deleted = true;
        }
        return false;
    });
    mmsTestTap(420, 250);
    ASSERT_TRUE(mmsTestWaitIdle());
    EXPECT_TRUE(deleted);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(mmsTestWindowStack(), (std::vector<std::string>{"screen"}));
    // The screen below answers again.
    title->setText("X");
    mmsTestTap(20, 70);
    ASSERT_TRUE(mmsTestWaitIdle());
    ASSERT_TRUE(fwWaitFor([&] { return title->getText() == "DONE"; }));
    delete w;
}

// Deleting a window is safe from its click handler and from another thread
// while the window's input handler runs: the dispatch ends without touching
// it (the sanitizer build checks the memory side).
TEST_F(Input, DeletionFromTheClickHandlerOrAnotherThreadDuringDispatch)
{
    MMSDialogManager dm;
    MMSWindow* below = dm.loadDialog("share/script/screen.xml");
    ASSERT_NE(below, nullptr);
    below->show();

    // From the click handler of a child window's button.
    MMSWindow* victim = dm.loadDialog("share/script/play_list.xml");
    ASSERT_NE(victim, nullptr);
    victim->show();
    std::atomic<int> clicks{0};
    victim->findWidget("next_page")->onClick->connect([&](MMSWidget*) {
        ++clicks;
        delete victim;
    });
    mmsTestTap(420, 250);
    ASSERT_TRUE(mmsTestWaitIdle());
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(mmsTestWindowStack(), (std::vector<std::string>{"screen"}));

    // From another thread while the input thread is inside the handler.
    victim = dm.loadDialog("share/script/play_list.xml");
    ASSERT_NE(victim, nullptr);
    victim->show();
    victim->findWidget("next_page")->onClick->connect([&](MMSWidget*) { ++clicks; });
    std::atomic<bool> inHandler{false}, gone{false};
    victim->onBeforeHandleInput->connect([&](MMSWindow*, MMSInputEvent* ev) {
        if (ev->type == MMSINPUTEVENTTYPE_BUTTONRELEASE) {
            inHandler = true;
            fwWaitFor([&] { return gone.load(); }, 2000);
        }
        return false;
    });
    mmsTestTap(420, 250);
    ASSERT_TRUE(fwWaitFor([&] { return inHandler.load(); }));
    delete victim;
    gone = true;
    ASSERT_TRUE(mmsTestWaitIdle());
    EXPECT_EQ(clicks, 1);  // the click of a deleted window never comes
    EXPECT_EQ(mmsTestWindowStack(), (std::vector<std::string>{"screen"}));
    // Input goes on to the window below.
    std::atomic<int> belowPresses{0};
    below->onBeforeHandleInput->connect([&](MMSWindow*, MMSInputEvent* ev) {
        belowPresses += ev->type == MMSINPUTEVENTTYPE_BUTTONPRESS;
        return false;
    });
    mmsTestTap(420, 250);
    ASSERT_TRUE(mmsTestWaitIdle());
    EXPECT_EQ(belowPresses, 1);
    delete below;
}

TEST_F(Input, MenuItemsFromTheTemplate)
{
    MMSDialogManager dm;
    MMSWindow* w = dm.loadDialog("share/script/play_list.xml");
    ASSERT_NE(w, nullptr);
    w->show();
    auto* menu = static_cast<MMSMenuWidget*>(w->findWidget("file_items"));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->getType(), MMSWIDGETTYPE_MENU);
    EXPECT_EQ(w->findWidget("prefix"), nullptr);  // only inside items
    for (int i = 0; i < 3; ++i) {
        MMSWidget* item = menu->newItem();
        ASSERT_NE(item, nullptr);
        static_cast<MMSLabelWidget*>(item->findWidget("prefix"))->setText("2026-12-2" + std::to_string(i));
        static_cast<MMSImageWidget*>(item->findWidget("type"))->setImage("share/images/icon.png");
        item->setData(std::to_string(i * 10));
    }
    ASSERT_EQ(menu->getSize(), 3u);
    EXPECT_EQ(menu->getItem(1)->getGeometry().y, 40);
    EXPECT_EQ(menu->getItem(3), nullptr);
    std::string got;
    menu->onSelectItem->connect([&](MMSWidget* item) { got = item->getData(); });
    mmsTestTap(100, 40 + 2 * 40 + 5);  // third row
    ASSERT_TRUE(mmsTestWaitIdle());
    EXPECT_EQ(got, "20");
    EXPECT_EQ(menu->getSelected(), 2);
    EXPECT_TRUE(menu->getItem(2)->isSelected());
    EXPECT_EQ(mmsTestWidgetText(menu->getItem(0)->findWidget("prefix")), "2026-12-20");
    menu->clear();
    EXPECT_EQ(menu->getSize(), 0u);
    EXPECT_EQ(menu->getSelected(), -1);
    delete w;
}

using Drawing = FwGui;

TEST_F(Drawing, ScreenshotShowsTextFourButtonStatesAndProgress)
{
    MMSDialogManager dm;
    MMSWindow* w = dm.loadDialog("share/script/screen.xml");
    ASSERT_NE(w, nullptr);
    w->findWidget("b_pressed")->setPressed(true);
    w->findWidget("b_selected")->setSelected(true);
    w->findWidget("b_selpressed")->setSelected(true);
    w->findWidget("b_selpressed")->setPressed(true);
    static_cast<MMSSliderWidget*>(w->findWidget("level"))->setPosition(100);
    w->show();
    ASSERT_TRUE(w->waitUntilShown());
    ASSERT_TRUE(mmsTestWaitIdle());
    EXPECT_EQ(mmsTestWidgetPicture(w->findWidget("b_pressed")), "share/images/b_p.png");
    EXPECT_EQ(mmsTestWidgetText(w->findWidget("title")), "Settings");
    EXPECT_EQ(static_cast<MMSLabelWidget*>(w->findWidget("title"))->getText(), "TITLE_STR");
    EXPECT_TRUE(mmsTestWidgetOnScreen(w->findWidget("title")));
    std::string shot = folder->dir + "/screen.png";
    ASSERT_TRUE(mmsTestScreenshot(shot));
    if (const char* keep = getenv("FW_KEEP_SCREENSHOT")) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
    Png png(shot);
    ASSERT_TRUE(png.ok());
    struct {
        int x, y;
        unsigned rgb;
        const char* what;
    } points[] = {
        {5, 250, 0x202040, "window background"},
        {60, 90, 0x0000ff, "normal button"},
        {180, 90, 0xff0000, "pressed button"},
        {300, 90, 0x00ff00, "selected button"},
        {420, 90, 0xff00ff, "selected and pressed button"},
        {100, 150, 0x00ff00, "progress done"},
        {400, 150, 0x000000, "progress to go"},
        {465, 190, 0xff8000, "slider knob at the end"},
        {330, 190, 0x404040, "slider track"},
        {455, 20, 0xffffff, "icon picture"},
    };
    for (auto& p : points) EXPECT_EQ(png.at(p.x, p.y), p.rgb) << p.what;
    // The yellow title text is drawn inside its label, the translated text
    // of the text box in white.
    int yellow = png.count(10, 5, 300, 30, [](unsigned c) { return (c & 0xffff00) == 0xffff00 && (c & 0xff) < 0x40; });
    EXPECT_GT(yellow, 40);
    int white = png.count(10, 170, 300, 60, [](unsigned c) { return c == 0xffffff; });
    EXPECT_GT(white, 60);
    // Nothing yellow outside the label.
    EXPECT_EQ(png.count(10, 240, 300, 30, [](unsigned c) { return c == 0xffff00; }), 0);
    delete w;
}

TEST_F(Drawing, LanguageAndThemeChangeWhatIsShown)
{
    MMSDialogManager dm;
    MMSWindow* w = dm.loadDialog("share/script/screen.xml");
    ASSERT_NE(w, nullptr);
    w->show();
    MMSWidget* title = w->findWidget("title");
    EXPECT_EQ(mmsTestWidgetText(title), "Settings");
    EXPECT_TRUE(MMSTranslator::setTargetLang(1));
    EXPECT_EQ(mmsTestWidgetText(title), "설정");
    EXPECT_FALSE(MMSTranslator::setTargetLang(16));  // no table: keys as they are
    EXPECT_EQ(mmsTestWidgetText(title), "TITLE_STR");
    static_cast<MMSLabelWidget*>(title)->setText("11.5V");
    EXPECT_EQ(mmsTestWidgetText(title), "11.5V");

    EXPECT_FALSE(MMSThemeManager::loadTheme("Japan"));  // not installed: stays
    EXPECT_EQ(MMSThemeManager::getCurrentTheme(), "default");
    ASSERT_TRUE(MMSThemeManager::loadTheme("Korea"));
    EXPECT_EQ(MMSThemeManager::getCurrentTheme(), "Korea");
    ASSERT_TRUE(mmsTestWaitIdle());
    std::string shot = folder->dir + "/korea.png";
    ASSERT_TRUE(mmsTestScreenshot(shot));
    Png png(shot);
    EXPECT_EQ(png.at(455, 20), 0x00ffffu);  // the theme's own icon
    EXPECT_EQ(png.at(60, 90), 0x0000ffu);   // common picture where the theme has none
    EXPECT_FALSE(MMSThemeManager::loadTheme("../etc"));
    delete w;
}

// A theme's own text settings hold only while it is the current one; the
// run-control file's come back with a theme that has none.
TEST_F(Drawing, ThemeTextSettingsDoNotOutliveTheTheme)
{
    MMSWm* wm = mmsWm();
    ASSERT_NE(wm, nullptr);
    ASSERT_EQ(wm->cfg.fontsize, 16);
    ASSERT_TRUE(MMSThemeManager::loadTheme("Korea"));
    EXPECT_EQ(wm->cfg.fontsize, 18);
    ASSERT_TRUE(MMSThemeManager::loadTheme("default"));
    EXPECT_EQ(wm->cfg.fontsize, 16);
}

TEST_F(Drawing, SurfacesStretchBlitConvertAndServeAsBackground)
{
    // A 4x2 RGB16 buffer: left half red, right half blue.
    uint16_t buf[8];
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) buf[y * 4 + x] = x < 2 ? 0xf800 : 0x001f;
    MMSFBSurface img(480, 272, MMSFB_PF_RGB16);
    ASSERT_TRUE(img.isValid());
    ASSERT_TRUE(img.stretchBlitBuffer(buf, 8, MMSFB_PF_RGB16, 4, 2));
    const uint16_t* p = (const uint16_t*)img.data();
    EXPECT_EQ(p[10], 0xf800);
    EXPECT_EQ(p[470], 0x001f);
    MMSFBRectangle bad(2, 0, 4, 2);  // leaves the buffer
    EXPECT_FALSE(img.stretchBlitBuffer(buf, 8, MMSFB_PF_RGB16, 4, 2, &bad));
    EXPECT_FALSE(img.stretchBlitBuffer(buf, 4, MMSFB_PF_RGB16, 4, 2));  // pitch too small
    // Sizes near the int range must not wrap into a rectangle that passes.
    struct {
        MMSFBRectangle src;
        int pitch, w, h;
    } wraps[] = {
        {MMSFBRectangle(INT_MAX - 1, 0, 4, 2), 8, 4, 2},
        {MMSFBRectangle(0, INT_MAX - 1, 4, 2), 8, 4, 2},
        {MMSFBRectangle(0, 0, 1, 1), 8, 1 << 30, 2},  // w x 2 bytes wraps the pitch check
        {MMSFBRectangle(0, 0, 1, 1), INT_MAX, 1 << 30, 1 << 30},
    };
    for (auto& c : wraps)
        EXPECT_FALSE(img.stretchBlitBuffer(buf, c.pitch, MMSFB_PF_RGB16, c.w, c.h, &c.src))
            << c.src.x << "," << c.src.y << " " << c.w << "x" << c.h;

    // Zoom: the right half of img onto a whole ARGB view.
    MMSFBSurface view(480, 272, MMSFB_PF_ARGB);
    MMSFBRectangle right(240, 0, 240, 272);
    ASSERT_TRUE(view.stretchBlit(&img, &right, nullptr));
    const uint32_t* v = (const uint32_t*)view.data();
    EXPECT_EQ(v[5] & 0xffffff, 0x0000ffu);
    EXPECT_EQ(v[5] >> 24, 0xffu);
    ASSERT_TRUE(img.resize(960, 544));
    EXPECT_EQ(img.getWidth(), 960);
    ASSERT_TRUE(view.blit(&img, nullptr, 0, 0));  // one to one: red corner
    EXPECT_EQ(((const uint32_t*)view.data())[0] & 0xffffff, 0xff0000u);

    MMSDialogManager dm;
    MMSWindow* w = dm.loadDialog("share/script/popup_main.xml");
    ASSERT_NE(w, nullptr);
    w->setBgImage(&view);
    w->show();
    ASSERT_TRUE(mmsTestWaitIdle());
    std::string shot = folder->dir + "/bg.png";
    ASSERT_TRUE(mmsTestScreenshot(shot));
    {
        Png png(shot);
        EXPECT_EQ(png.at(10, 10), 0xff0000u);
    }
    w->setBgImage(nullptr);  // cleared: the window's own colour again
    ASSERT_TRUE(mmsTestWaitIdle());
    ASSERT_TRUE(mmsTestScreenshot(shot));
    {
        Png png(shot);
        EXPECT_NE(png.at(10, 10), 0xff0000u);
    }
    EXPECT_FALSE(MMSFBSurface(0, 10).isValid());
    delete w;
}

// ---- outputs and touch device

class FbOut : public FwGui {
protected:
    const char* extraOption() override { return "--disko:output=fb"; }
};

TEST_F(FbOut, FrameBufferFileInTheBoardRootCarriesTheScreen)
{
    MMSDialogManager dm;
    MMSWindow* w = dm.loadDialog("share/script/screen.xml");
    ASSERT_NE(w, nullptr);
    w->show();
    ASSERT_TRUE(mmsTestWaitIdle());
    std::string fb = folder->dir + "/dev/fb0";
    struct stat st;
    ASSERT_EQ(stat(fb.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 480 * 272 * 4);
    std::ifstream in(fb, std::ios::binary);
    std::vector<char> data((size_t)st.st_size);
    in.read(data.data(), st.st_size);
    auto px = [&](int x, int y) {
        uint32_t v;
        memcpy(&v, &data[((size_t)y * 480 + x) * 4], 4);
        return v;
    };
    EXPECT_EQ(px(5, 250), 0xff202040u);
    EXPECT_EQ(px(60, 90), 0xff0000ffu);
    EXPECT_EQ(px(5, 5), 0xff202040u);
    // Translucent pixels go out with straight alpha, as the display blends.
    w->hide();
    MMSDialogManager pm;
    MMSWindow* veil = pm.loadDialog("share/script/popup_main.xml");
    ASSERT_NE(veil, nullptr);
    veil->setBgColor(MMSFBColor(255, 0, 0, 128));
    veil->show();
    ASSERT_TRUE(mmsTestWaitIdle());
    in.seekg(0);
    in.read(data.data(), st.st_size);
    EXPECT_EQ(px(5, 5), 0x80ff0000u);
    delete veil;
    delete w;
}

class FbOut16 : public FwGui {
protected:
    const char* extraOption() override { return "--disko:pixelformat=RGB16"; }
};

TEST_F(FbOut16, Rgb16FrameBuffer)
{
    mmsRelease();  // again with the frame buffer as output
    std::string opt = "--disko:output=fb";
    char a0[] = "uimain", a1[] = "--disko:pixelformat=RGB16";
    char* argv[] = {a0, a1, &opt[0], nullptr};
    ASSERT_TRUE(mmsInit(0x33D, 3, argv, "./etc/diskorc_arm.xml"));
    MMSDialogManager dm;
    MMSWindow* w = dm.loadDialog("share/script/screen.xml");
    ASSERT_NE(w, nullptr);
    w->show();
    ASSERT_TRUE(mmsTestWaitIdle());
    std::ifstream in(folder->dir + "/dev/fb0", std::ios::binary);
    std::vector<char> data(480 * 272 * 2);
    in.read(data.data(), (std::streamsize)data.size());
    ASSERT_TRUE(in.good());
    uint16_t v;
    memcpy(&v, &data[((size_t)90 * 480 + 60) * 2], 2);
    EXPECT_EQ(v, 0x001f);  // the blue normal picture
    memcpy(&v, &data[((size_t)250 * 480 + 5) * 2], 2);
    EXPECT_EQ(v, 0x2108);  // #202040 in 5-6-5
    delete w;
}

namespace {
// A frame-buffer driver answering the screen-info requests with a given
// geometry; its memory is exactly what that geometry says.
struct FakeFb : BoardDevice {
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    std::vector<unsigned char>* mem;
    explicit FakeFb(std::vector<unsigned char>* m) : mem(m) {}
    long ioctl(unsigned long req, void* arg) override
    {
        if (req == FBIOGET_VSCREENINFO) return memcpy(arg, &var, sizeof var), 0;
        if (req == FBIOGET_FSCREENINFO) return memcpy(arg, &fix, sizeof fix), 0;
        return -1;
    }
    void* mmap(size_t len, int, int, off_t off) override
    {
        return off == 0 && len <= mem->size() ? mem->data() : nullptr;
    }
};
}  // namespace

using FbDriver = FwGui;

// The driver's geometry sizes every row written: a line length shorter
// than a row of pixels, or no pixels at all, is refused rather than
// written past the end of the mapping; a padded line length is honoured.
TEST_F(FbDriver, DriverGeometryIsCheckedAndItsLineLengthUsed)
{
    mmsRelease();
    struct {
        unsigned xres, yres, bpp, line;
        bool starts;
    } cases[] = {
        {480, 272, 32, 2048, true},   // padded rows
        {480, 272, 16, 960, true},    // RGB16, packed
        {480, 272, 32, 1000, false},  // rows shorter than 480 pixels
        {480, 272, 16, 0, false},     // no line length
        {0, 272, 32, 2048, false},    // no columns
        {480, 0, 32, 2048, false},    // no rows
        {100000, 272, 32, 400000, false},  // beyond any screen
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.xres) + "x" + std::to_string(c.yres) + "/" + std::to_string(c.bpp) +
                     " line " + std::to_string(c.line));
        std::vector<unsigned char> mem((size_t)c.line * c.yres + 1, 0xee);
        board_dev_register("/dev/fb0", [&](int) {
            auto d = std::make_unique<FakeFb>(&mem);
            d->var.xres = c.xres;
            d->var.yres = c.yres;
            d->var.bits_per_pixel = c.bpp;
            d->fix.line_length = c.line;
            return d;
        });
        char a0[] = "uimain", a1[] = "--disko:output=fb";
        char* argv[] = {a0, a1, nullptr};
        bool started = mmsInit(0x33D, 2, argv, "./etc/diskorc_arm.xml");
        EXPECT_EQ(started, c.starts);
        if (started) {
            MMSDialogManager dm;
            MMSWindow* w = dm.loadDialog("share/script/screen.xml");
            ASSERT_NE(w, nullptr);
            w->show();
            ASSERT_TRUE(mmsTestWaitIdle());
            // Pixel (5, 250) is the window's #202040 at the driver's pitch.
            size_t at = (size_t)250 * c.line + 5 * (c.bpp / 8);
            if (c.bpp == 32) {
                uint32_t v;
                memcpy(&v, &mem[at], 4);
                EXPECT_EQ(v, 0xff202040u);
            } else {
                uint16_t v;
                memcpy(&v, &mem[at], 2);
                EXPECT_EQ(v, 0x2108);
            }
            // The padding after each row and the byte past the map stay as they were.
            if (c.line > c.xres * (c.bpp / 8)) {
                EXPECT_EQ(mem[(size_t)250 * c.line + c.xres * (c.bpp / 8)], 0xee);
            }
            EXPECT_EQ(mem.back(), 0xee);
            delete w;
            mmsRelease();
        }
        board_dev_unregister("/dev/fb0");
    }
}

// A plain file where the frame buffer should be answers no screen
// information: the start fails and the file is left as it was, rather than
// sized into a screen nobody sees.
TEST_F(FbDriver, PlainFileIsNoFrameBuffer)
{
    mmsRelease();
    std::string file = folder->dir + "/dev/fb1";
    {
        std::ofstream out(file, std::ios::binary);
        out << "not a screen";
    }
    char a0[] = "uimain", a1[] = "--disko:output=fb", a2[] = "--disko:fbdevice=/dev/fb1";
    char* argv[] = {a0, a1, a2, nullptr};
    EXPECT_FALSE(mmsInit(0x33D, 3, argv, "./etc/diskorc_arm.xml"));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 12);
    // Nothing at all there: refused too, and nothing is created.
    char b2[] = "--disko:fbdevice=/dev/fb2";
    char* argv2[] = {a0, a1, b2, nullptr};
    EXPECT_FALSE(mmsInit(0x33D, 3, argv2, "./etc/diskorc_arm.xml"));
    EXPECT_NE(stat((folder->dir + "/dev/fb2").c_str(), &st), 0);
}

TEST_F(Input, TouchDeviceEventsArriveAsPressAndRelease)
{
    // The touch device here is a pipe in the board root, written as the
    // desktop viewer or the launcher would write it.
    std::string dev = folder->dir + "/dev/input/event0";
    ASSERT_EQ(mkfifo(dev.c_str(), 0666), 0);
    int fd = open(dev.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    MMSDialogManager dm;
    MMSWindow* w = dm.loadDialog("share/script/screen.xml");
    ASSERT_NE(w, nullptr);
    w->show();
    std::vector<std::string> seen;
    std::mutex m;
    w->onBeforeHandleInput->connect([&](MMSWindow*, MMSInputEvent* ev) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(std::to_string(ev->type) + "@" + std::to_string(ev->posx) + "," + std::to_string(ev->posy));
        return false;
    });
    auto put = [&](int type, int code, int value) {
        input_event e = {};
        e.type = (unsigned short)type;
        e.code = (unsigned short)code;
        e.value = value;
        ASSERT_EQ(write(fd, &e, sizeof e), (ssize_t)sizeof e);
    };
    put(EV_ABS, ABS_X, 123);
    put(EV_ABS, ABS_Y, 45);
    put(EV_KEY, BTN_TOUCH, 1);
    put(EV_SYN, SYN_REPORT, 0);
    put(EV_ABS, ABS_X, 130);
    put(EV_SYN, SYN_REPORT, 0);  // a move: no new event
    put(EV_KEY, BTN_TOUCH, 0);
    put(EV_SYN, SYN_REPORT, 0);
    ASSERT_TRUE(fwWaitFor([&] {
        std::lock_guard<std::mutex> g(m);
        return seen.size() >= 2;
    }, 3000));
    mmsTestWaitIdle();
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(seen, (std::vector<std::string>{"3@123,45", "4@130,45"}));
    }
    close(fd);
    delete w;
}

namespace {

// A two-frame GIF, red then blue, each shown 100 ms.
void writeGif(const std::string& path, int w, int h)
{
    int err = 0;
    GifFileType* g = EGifOpenFileName(path.c_str(), false, &err);
    ASSERT_NE(g, nullptr);
    GifColorType colours[2] = {{255, 0, 0}, {0, 0, 255}};
    ColorMapObject* cmap = GifMakeMapObject(2, colours);
    EGifSetGifVersion(g, true);
    ASSERT_EQ(EGifPutScreenDesc(g, w, h, 1, 0, cmap), GIF_OK);
    std::vector<GifPixelType> row((size_t)w);
    for (int f = 0; f < 2; ++f) {
        GraphicsControlBlock gcb = {};
        gcb.DisposalMode = DISPOSE_DO_NOT;
        gcb.DelayTime = 10;
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext);
        ASSERT_EQ(EGifPutImageDesc(g, 0, 0, w, h, false, nullptr), GIF_OK);
        std::fill(row.begin(), row.end(), (GifPixelType)f);
        for (int y = 0; y < h; ++y) ASSERT_EQ(EGifPutLine(g, row.data(), w), GIF_OK);
    }
    GifFreeMapObject(cmap);
    EGifCloseFile(g, &err);
}

}  // namespace

TEST_F(Drawing, GifPicturesAnimate)
{
    writeGif(folder->dir + "/share/images/anim.gif", 30, 30);
    MMSDialogManager dm;
    MMSWindow* w = dm.loadDialog("share/script/screen.xml");
    ASSERT_NE(w, nullptr);
    static_cast<MMSImageWidget*>(w->findWidget("icon"))->setImage("share/images/anim.gif");
    w->show();
    ASSERT_TRUE(mmsTestWaitIdle());
    bool red = false, blue = false;
    std::string shot = folder->dir + "/anim.png";
    for (int i = 0; i < 60 && !(red && blue); ++i) {
        ASSERT_TRUE(mmsTestScreenshot(shot));
        Png png(shot);
        unsigned c = png.at(455, 20);
        red |= c == 0xff0000;
        blue |= c == 0x0000ff;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(red && blue) << "the animation did not move";
    w->hide();
    delete w;
}

class PngOut : public FwGui {
protected:
    const char* extraOption() override { return "--disko:output=png"; }
};

TEST_F(PngOut, HeadlessRunsWriteTheScreenAsPng)
{
    MMSDialogManager dm;
    MMSWindow* w = dm.loadDialog("share/script/screen.xml");
    ASSERT_NE(w, nullptr);
    w->show();
    ASSERT_TRUE(mmsTestWaitIdle());
    std::string snap = folder->dir + "/tmp/screen.png";  // the default snapshot, in the board root
    ASSERT_TRUE(fs::exists(snap));
    Png png(snap);
    ASSERT_TRUE(png.ok());
    EXPECT_EQ(png.at(60, 90), 0x0000ffu);
    delete w;
}
