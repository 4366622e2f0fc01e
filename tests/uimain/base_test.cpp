// The controller base (toggle buttons, touch rectangles, window stack) and
// the event dispatch, on the framework started headless.
#include "base_ctrl.h"
#include "event_dispatch.h"
#include "sys_info_file.h"
#include "ui_fixture.h"

#include "mmsevent.h"
#include "mmsgui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

const char* kRc = R"(<?xml version="1.0" encoding="UTF-8"?>
<diskorc>
  <graphics xres="480" yres="272" pixelformat="ARGB" output="headless" device="/dev/fb0"/>
  <input device="/dev/input/event0"/>
  <theme name="default" path="share/themes"/>
  <language code="2" path="share/translations"/>
</diskorc>
)";

// A toggle button is paired with the widget named after it plus "-value"; no_label has no such
// partner. common_back is drawn at the bottom right, far from the corner where it reacts.
const char* kScreen = R"(<?xml version="1.0" encoding="UTF-8"?>
<mainwindow name="screen" x="0" y="0" w="480" h="272">
  <button name="common_back" x="440" y="240" w="20" h="20"/>
  <button name="common_home" x="0" y="240" w="20" h="20"/>
  <button name="lcd_bright" x="100" y="100" w="80" h="40"/>
  <label name="lcd_bright-value" x="190" y="100" w="80" h="40"/>
  <button name="lcd_off" x="100" y="150" w="80" h="40"/>
  <image name="lcd_off-value" x="190" y="150" w="40" h="40"/>
  <button name="no_label" x="300" y="150" w="80" h="40"/>
</mainwindow>
)";

// Records what the dispatch and the base call on a controller.
struct Calls {
    // Guards log, which handlers fill from whichever thread is sending.
    std::mutex m;
    std::vector<std::string> log;
    void add(const std::string& s)
    {
        std::lock_guard<std::mutex> g(m);
        log.push_back(s);
    }
    // Copies and clears under one lock, so an entry added by another thread lands in this result
    // or in a later one and is not lost between.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> g(m);
        auto l = log;
        log.clear();
        return l;
    }
};
// One log for all the tests here, so SetUp empties it before each test.
Calls calls;

// A controller that turns the events it logs into text such as "SysCtrl.shutdown", so a test can
// compare both the calls and their order across controllers.
class TestCtrl : public BaseCtrl {
public:
    explicit TestCtrl(const std::string& n) { name = n; }
    void initTimer() override {}
    void runHandleInput() override {}
    void startHandleInput() override {}
    void runMicomEvent() override {}
    void runReservedEvent() override {}
    void runRecordEvent(std::string status, std::string value) override
    {
        // An empty value still leaves the separating space, hence the expected "SysCtrl.record
        // stopcfm " with a blank at its end.
        calls.add(name + ".record " + status + " " + value);
        // Runs after the entry is logged, so whatever onRecord sets off comes later in the log
        // than its cause.
        if (onRecord) onRecord(status);
    }
    void runTimeOutEvent() override { calls.add(name + ".timeout"); }
    void runShutDownEvent() override { calls.add(name + ".shutdown"); }
    void runGotoLiveEvent() override { calls.add(name + ".gotolive"); }
    void showWindows(bool show) override { calls.add(name + ".showWindows " + (show ? "1" : "0")); }
    bool init() override { return true; }
    bool loadDialog() override { return true; }
    void showCurrWindows(bool) override {}
    int releaseCurrWindows() override { return 1; }
    bool loadingCurrentWindows() override { return true; }
    std::function<void(const std::string&)> onRecord;
};

// Gives each test its own board, a newly started framework and default settings, and clears the
// globals that controllers share.
class Base : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The files are written before mmsInit, which is handed the configuration.
        board.writeFile("/etc/diskorc_arm.xml", kRc);
        board.writeFile("/share/script/screen.xml", kScreen);
        board.writeFile("/share/script/broken.xml", "<mainwindow name=\"x\"><bogus/></mainwindow>");
        board.writeFile("/share/themes/default/theme.xml", "<theme/>");
        board.standIn("/usr/bin/amixer");
        char arg0[] = "uimain";
        char* argv[] = {arg0, nullptr};
        ASSERT_TRUE(mmsInit(0x33D, 1, argv, "./etc/diskorc_arm.xml"));
        dialogManager = new MMSDialogManager();
        dialogTheme = MMSThemeManager::getTheme();
        sysInfo = SYS_INFO_DEFAULTS;
        sysInfo.touchVolume = 1;  // no click sounds here
        calls.take();
    }
    void TearDown() override
    {
        // Both globals may still point at controllers that are gone, such as the locals of
        // FindCtrl, or at windows deleted just below.
        ctrlList.clear();
        windowStack.clear();
        // The windows go before mmsRelease, while the framework that made them is still up.
        for (MMSWindow* w : windows) delete w;
        liveCtrlInstance = mainMenuInstance = nullptr;
        // Puts back what the lane test changes; SetUp does not set it.
        liveViewActive = 1;
        mmsRelease();
        delete dialogManager;
        dialogManager = nullptr;
    }
    // Each call makes a separate window from the same screen file and notes it in windows, which
    // TearDown deletes. A failed load returns null and is not noted.
    MMSWindow* load(TestCtrl& c)
    {
        MMSWindow* w = c.loadDialogFile("share/script/screen.xml");
        if (w) windows.push_back(w);
        return w;
    }
    UiBoard board;
    std::vector<MMSWindow*> windows;
};

MMSInputEvent ev(MMSINPUTEVENTTYPE t, int x, int y)
{
    MMSInputEvent e;
    e.type = t;
    e.posx = (int16_t)x;
    e.posy = (int16_t)y;
    return e;
}

// Presses at (px, py) and releases at (rx, ry). The result is the widget hit by the release; that
// of the press is dropped.
MMSWidget* tap(BaseCtrl& c, MMSWindow* w, int px, int py, int rx, int ry)
{
    MMSInputEvent p = ev(MMSINPUTEVENTTYPE_BUTTONPRESS, px, py), r = ev(MMSINPUTEVENTTYPE_BUTTONRELEASE, rx, ry);
    c.buttons_getInput(w, &p);
    return c.buttons_getInput(w, &r);
}

TEST_F(Base, ToggleButtonsAdvanceOnlyOnAPressAndReleaseOnThem)
{
    TestCtrl c("SetLcdCtrl");
    MMSWindow* w = load(c);
    ASSERT_NE(w, nullptr);
    // Each of the four states is a pair of text and image; the label shows the texts L0 to L3.
    ASSERT_EQ(c.setButtonsConnWidthLabel(w, "lcd_bright", 4, "L0", "", "L1", "", "L2", "", "L3", ""), 1);
    ASSERT_EQ(c.setButtonsConn(w, "common_back", 1), 1);
    MMSWidget* bright = w->findWidget("lcd_bright");
    auto* label = static_cast<MMSLabelWidget*>(w->findWidget("lcd_bright-value"));
    struct Step {
        const char* what;
        int px, py, rx, ry;
        MMSWidget* hit;
        int index;
    } steps[] = {
        {"press and release on it", 110, 110, 120, 120, bright, 1},
        {"released outside", 110, 110, 10, 10, nullptr, 1},
        {"pressed outside", 10, 10, 110, 110, nullptr, 1},
        {"again", 101, 101, 179, 139, bright, 2},
        {"again", 101, 101, 101, 101, bright, 3},
        {"past the last state", 150, 120, 150, 120, bright, 0},
        {"edge is outside", 180, 110, 180, 110, nullptr, 0},
    };
    // The steps share one button, so each index builds on the last: 1, two misses that keep 1,
    // then 2, 3, and from 3 back to 0. lcd_bright starts at x 100 and is 80 wide, so 179 still
    // hits and 180 misses.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(tap(c, w, s.px, s.py, s.rx, s.ry), s.hit);
        EXPECT_EQ(c.getButtonsConnItemPos("lcd_bright"), s.index);
        EXPECT_EQ(label->getText(), "L" + std::to_string(s.index));
        EXPECT_FALSE(bright->isPressed());
        EXPECT_FALSE(bright->isSelected());
    }
    // The back button takes the whole top-right corner, wherever it is drawn.
    MMSWidget* back = w->findWidget("common_back");
    // The corner begins at x 416 and ends with y 54, so 415 and 55 below are the first misses.
    for (auto [x, y] : {std::pair{416, 0}, {479, 54}, {450, 30}}) EXPECT_EQ(tap(c, w, x, y, x, y), back);
    EXPECT_EQ(tap(c, w, 415, 30, 415, 30), nullptr);
    EXPECT_EQ(tap(c, w, 450, 55, 450, 55), nullptr);
    EXPECT_EQ(tap(c, w, 450, 250, 450, 250), nullptr);  // its drawn place is not a hit
    // With a single state the button wraps from 0 to 0, so the three hits leave no trace here.
    EXPECT_EQ(c.getButtonsConnItemPos("common_back"), 0);
    // Another window's buttons are not touched.
    TestCtrl other("Other");
    MMSWindow* w2 = load(other);
    // w2 has the same layout, so (110, 110) lies on its lcd_bright too; only the window tells this
    // tap from a hit.
    EXPECT_EQ(tap(c, w2, 110, 110, 110, 110), nullptr);
    EXPECT_EQ(c.getButtonsConnItemPos("lcd_bright"), 0);
    // Has to be the last use of c, as buttonsConn keeps the deleted pointers.
    for (ButtonConn* b : c.buttonsConn) delete b;
}

TEST_F(Base, ItemPositionsAndMissingWidgets)
{
    TestCtrl c("SetLcdCtrl");
    MMSWindow* w = load(c);
    ASSERT_EQ(c.setButtonsConnWidthImg(w, "lcd_off", 4, "", "a.png", "", "b.png", "", "c.png", "", "d.png"), 1);
    auto* img = static_cast<MMSImageWidget*>(w->findWidget("lcd_off-value"));
    // With four states, 0 to 3 are taken as given, while 5, -1 and 4 go to 0. Asking for 5 right
    // after 3 shows a reset, not an ignored call.
    struct {
        int pos, index;
        const char* image;
    } cases[] = {{2, 2, "c.png"}, {3, 3, "d.png"}, {5, 0, "a.png"}, {-1, 0, "a.png"}, {4, 0, "a.png"}, {1, 1, "b.png"}};
    for (auto& k : cases) {
        c.setButtonsConnItemPos("lcd_off", k.pos);
        EXPECT_EQ(c.getButtonsConnItemPos("lcd_off"), k.index) << k.pos;
        EXPECT_EQ(img->getImage(), k.image) << k.pos;
    }
    // A button whose "-value" widget is missing is left out; the program goes on.
    EXPECT_EQ(c.setButtonsConnWidthLabel(w, "no_label", 2, "a", "", "b", ""), 0);
    EXPECT_EQ(c.setButtonsConnWidthImg(w, "no_label", 2, "", "a", "", "b"), 0);
    EXPECT_EQ(c.setButtonsConn(w, "nothing", 1), 0);
    // The size is what proves that the three failed calls added nothing: an unknown button also
    // reads as position 0.
    EXPECT_EQ(c.buttonsConn.size(), 1u);
    EXPECT_EQ(c.getButtonsConnItemPos("no_label"), 0);
    c.setButtonsDisConn("lcd_off");
    EXPECT_TRUE(c.buttonsConn.empty());
    // Disconnecting a name that is no longer connected must do nothing.
    c.setButtonsDisConn("lcd_off");
}

TEST_F(Base, DialogThatThrowsCountsAsFailed)
{
    TestCtrl c("X");
    // A file with a bogus element and a file that does not exist both end in nullptr; the load
    // after them shows that the loader still works.
    EXPECT_EQ(c.loadDialogFile("share/script/broken.xml"), nullptr);
    EXPECT_EQ(c.loadDialogFile("share/script/missing.xml"), nullptr);
    EXPECT_NE(load(c), nullptr);
}

TEST_F(Base, WindowStack)
{
    TestCtrl c("X");
    MMSWindow* a = load(c);
    MMSWindow* b = load(c);
    // A push without any window still adds a level, so pushes and pops stay matched. The stack is
    // then cleared to count from 0 again.
    c.pushWindows(nullptr, nullptr, nullptr, nullptr, nullptr, true, true, true, true, true);
    EXPECT_EQ(BaseCtrl::getWindowStackDepth(), 1u);
    EXPECT_TRUE(windowStack.back().empty());
    windowStack.clear();
    c.pushWindows(a, nullptr, nullptr, nullptr, nullptr, true, false, false, false, false);
    EXPECT_TRUE(a->isShown());
    c.pushWindows(b, a, nullptr, nullptr, nullptr, true, false, false, false, false);
    EXPECT_TRUE(b->isShown());
    EXPECT_FALSE(a->isShown());  // in both sets: ends hidden
    EXPECT_EQ(BaseCtrl::getWindowStackDepth(), 2u);
    c.popWindows(true);  // the lower set shows first, then the top hides
    EXPECT_TRUE(!a->isShown() && !b->isShown());
    EXPECT_EQ(BaseCtrl::getWindowStackDepth(), 1u);
    // The pop left the lower set, which holds a, on the stack but hidden; it takes this call to
    // show it.
    c.reshowWindows();
    EXPECT_TRUE(a->isShown());
    c.popWindows(true);
    EXPECT_FALSE(a->isShown());
    EXPECT_EQ(BaseCtrl::getWindowStackDepth(), 0u);
    // Popping an empty stack must leave the depth at 0.
    c.popWindows(true);
    EXPECT_EQ(BaseCtrl::getWindowStackDepth(), 0u);
}

TEST_F(Base, FindCtrl)
{
    TestCtrl a("SysCtrl"), b("SetLiveCtrl");
    ctrlList = {&a, &b};
    EXPECT_EQ(BaseCtrl::findCtrl("SetLiveCtrl"), &b);
    EXPECT_EQ(BaseCtrl::findCtrl("Nobody"), nullptr);
}

// ---- dispatch

class Dispatch : public Base {
protected:
    // Base::SetUp comes first because the signup needs the running framework. menu is given no
    // recordEvent and player only a playerEvent, so recorder events must pass both by.
    void SetUp() override
    {
        Base::SetUp();
        sys.recordEvent = 3;
        sys.shutDownEvent = 7;
        live.recordEvent = 3;
        live.timeOutEvent = 4;
        menu.timeOutEvent = 4;
        clock.timeOutEvent = 4;
        clock.recordEvent = 3;
        player.playerEvent = 5;
        ctrlList = {&sys, &menu, &live, &clock, &player};
        liveCtrlInstance = &live;
        mainMenuInstance = &menu;
        signup.getSignal()->connect(sigc::mem_fun(dispatch, &EventDispatch::onEvent));
        signup.executeSignup();
    }
    // An empty status or a null value is left out of the event. Tests read calls right after this
    // returns, so they rely on delivery being finished by then.
    void send(const std::string& name, const std::string& status = "", const char* value = nullptr)
    {
        MMSEvent e(name);
        if (!status.empty()) e.setData("status", status);
        if (value) e.setData("value", value);
        e.send();
    }
    TestCtrl sys{"SysCtrl"}, menu{"MainMenuCtrl"}, live{"SetLiveCtrl"}, clock{"SetClockCtrl"}, player{"SetPlayerCtrl"};
    std::vector<std::string> popups;
    // The hooks write to popups instead of drawing. popups is declared earlier and so outlives
    // dispatch.
    EventDispatch dispatch{DispatchHooks{[] { return true; }, [this] { popups.push_back("hide"); },
                                         [this](int s) { popups.push_back("img " + std::to_string(s)); },
                                         [this] { popups.push_back("shutdown"); }}};
    // Declared after dispatch, so it is destroyed first, while the object its slot calls still
    // exists.
    MMSEventSignup signup{"ZELTINPUTEVENT"};
};

TEST_F(Dispatch, EventsReachTheSubscribedControllersInTheirOrder)
{
    // Recorder events go in ctrlList order: sys, live, clock. Timeouts run the other way, clock,
    // live, menu, once the live windows are shown. RECORDERX must match nothing although it begins
    // with RECORDER, and PARKSHUTDOWN reaches a hook but not sys.
    struct Case {
        std::string name, status;
        const char* value;
        std::vector<std::string> want;
        std::vector<std::string> popups;
    } cases[] = {
        {"ZELTINPUTEVENT.RECORDER", "stopcfm", nullptr,
         {"SysCtrl.record stopcfm ", "SetLiveCtrl.record stopcfm ", "SetClockCtrl.record stopcfm "}, {}},
        {"ZELTINPUTEVENT.PLAYER", "pos", "-5", {"SetPlayerCtrl.record pos -5"}, {}},
        {"ZELTINPUTEVENT.TIMEOUT", "", nullptr,
         {"SetLiveCtrl.showWindows 1", "SetClockCtrl.timeout", "SetLiveCtrl.timeout", "MainMenuCtrl.timeout"},
         {"hide"}},
        {"ZELTINPUTEVENT.GOTOLIVE", "", nullptr, {"SetClockCtrl.timeout", "MainMenuCtrl.gotolive"},
         {"hide", "img 10"}},
        {"ZELTINPUTEVENT.SHUTDOWN", "", nullptr, {"SysCtrl.shutdown"}, {}},
        {"ZELTINPUTEVENT.PARKSHUTDOWN", "", nullptr, {}, {"shutdown"}},
        {"ZELTINPUTEVENT.MICOM", "", nullptr, {}, {}},
        {"ZELTINPUTEVENT.RECORDERX", "x", nullptr, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        popups.clear();
        send(c.name, c.status, c.value);
        EXPECT_EQ(calls.take(), c.want);
        EXPECT_EQ(popups, c.popups);
    }
}

TEST_F(Dispatch, LaneEventsSetTheSpeakerAndReachTheLiveViewOnlyWhenShown)
{
    sysInfo.speakerVolume = 2;
    sysInfo.ldwsAlarm = 5;
    liveViewActive = 0;
    send("ZELTINPUTEVENT.LDWS", "ldenable", "1");
    EXPECT_TRUE(calls.take().empty());
    send("ZELTINPUTEVENT.LDWS", "ldenable", "0");
    liveViewActive = 1;
    send("ZELTINPUTEVENT.LDWS", "ldwarning", "2");
    // The single entry also covers ldenable 0, which was sent while the live view was off and must
    // not appear.
    EXPECT_EQ(calls.take(), (std::vector<std::string>{"SetLiveCtrl.record ldwarning 2"}));
    // Three events give two groups of mixer calls, one with 26 and one with 18, so one of the
    // events leaves the mixer alone.
    EXPECT_EQ(board.journal(), (std::vector<std::string>{"amixer cset numid=17 26", "amixer cset numid=28 1",
                                                         "amixer cset numid=29 1", "amixer cset numid=17 18",
                                                         "amixer cset numid=28 1", "amixer cset numid=29 1"}));
}

TEST_F(Dispatch, AnEventSentFromAHandlerIsDeliveredAfterIt)
{
    // Only parking sends again, so the echo it causes ends the chain.
    live.onRecord = [](const std::string& status) {
        if (status == "parking") {
            MMSEvent e("ZELTINPUTEVENT.RECORDER");
            e.setData("status", "echo");
            e.send();
        }
    };
    std::atomic<bool> done{false};
    // The send has its own thread, so a deadlock blocks that thread and the test can still report
    // it.
    std::thread t([&] {
        send("ZELTINPUTEVENT.RECORDER", "parking");
        done = true;
    });
    // A dispatch that waited on the lock its own thread holds never ends.
    if (!waitFor([&] { return done.load(); })) {
        // A blocked thread cannot be joined, and destroying it while joinable would end the whole
        // program.
        t.detach();
        FAIL() << "nested send deadlocked the dispatch";
    }
    t.join();
    // All three parking calls come before the first echo. Had the inner send been dispatched on
    // the spot, the echo for SysCtrl would stand ahead of the parking call for SetClockCtrl.
    EXPECT_EQ(calls.take(), (std::vector<std::string>{"SysCtrl.record parking ", "SetLiveCtrl.record parking ",
                                                      "SetClockCtrl.record parking ", "SysCtrl.record echo ",
                                                      "SetLiveCtrl.record echo ", "SetClockCtrl.record echo "}));
}

TEST_F(Dispatch, DispatchesFromTwoThreadsDoNotOverlap)
{
    // inside counts the handlers running at this moment and most keeps the peak; two dispatches at
    // once would bring it to 2.
    std::atomic<int> inside{0}, most{0};
    live.onRecord = [&](const std::string&) {
        int n = ++inside;
        most = std::max(most.load(), n);
        // Keeps the handler open long enough for the other thread to enter, if nothing held it
        // back.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --inside;
    };
    std::thread a([this] { send("ZELTINPUTEVENT.RECORDER", "a"); });
    std::thread b([this] { send("ZELTINPUTEVENT.RECORDER", "b"); });
    a.join();
    b.join();
    EXPECT_EQ(most.load(), 1);
    // Two events for three controllers each; a lost event would otherwise pass as a lack of
    // overlap.
    EXPECT_EQ(calls.take().size(), 6u);
}

}  // namespace
