// Framework internals shared by its units: window state, the UI lock, the
// window manager, pictures, fonts and the output and input ports.
#pragma once

#include "mmsgui.h"

#include <cairo.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

// The one UI lock. Recursive so that internal helpers can nest; user code
// never runs while it is held.
std::recursive_mutex& mmsUiLock();
typedef std::lock_guard<std::recursive_mutex> MMSUiGuard;

struct MMSWindowState : std::enable_shared_from_this<MMSWindowState> {
    MMSWindow* facade = nullptr;  // null once deleted
    bool deleted = false;
    bool facadeOwnedByParent = false;  // defined by the parent's dialog file
    MMSWINDOWTYPE type = MMSWINDOWTYPE_MAINWINDOW;
    std::string name;
    MMSFBRectangle geom;
    bool shown = false;
    bool focusable = true;
    bool staticZOrder = false;
    unsigned int duration = 0;
    uint64_t hideAtMs = 0;  // auto-hide deadline, 0 none
    MMSFBColor bgColor{0, 0, 0, 0};
    std::string bgImage;
    cairo_surface_t* bgSurface = nullptr;  // copy of a surface given
    unsigned long changeSeq = 0;  // request number of the last show/hide
    MMSWindowState* parent = nullptr;
    std::vector<std::shared_ptr<MMSWindowState>> children;  // bottom first
    std::vector<std::unique_ptr<MMSWidget>> widgets;
    MMSBeforeInputSignal beforeInput;
    sigc::signal<void, MMSWindow*> beforeHide;
    sigc::signal<void, MMSWindow*, bool> afterHide;
    // Held through a hide and its handlers: sigc++ signals count their
    // users without atomics, and the window manager's thread (duration) and
    // a caller may hide the same window at once. Taken before the UI lock.
    std::recursive_mutex hideMx;

    ~MMSWindowState();
    MMSWidget* findWidget(const std::string& n);
    // Screen position of the window's origin.
    void screenOrigin(int* x, int* y);
};

struct MMSConfig {
    int xres = 480, yres = 272;
    MMSFBSurfacePixelFormat pixelformat = MMSFB_PF_ARGB;
    std::string output = "fb";  // "fb", "png" (snapshot file per frame) or "headless"
    std::string snapshot = "/tmp/screen.png";
    std::string fbdevice = "/dev/fb0";
    std::string inputdevice = "/dev/input/event0";
    std::string themepath = "share/themes";
    std::string theme = "default";
    std::string translationpath = "share/translations";
    int language = 2;
    std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    int fontsize = 16;
    MMSFBColor textcolor{255, 255, 255, 255};
};
// Parses a run-control file; false with a reason.
bool mmsParseConfig(const std::string& path, MMSConfig* cfg, std::string* err);
// Applies one "--disko:key=value" option; false when unknown or invalid.
bool mmsApplyOption(const std::string& opt, MMSConfig* cfg);

// Output port: where composed frames go.
class MMSOutput {
public:
    virtual ~MMSOutput() = default;
    // frame: ARGB32 (cairo's format), w x h.
    virtual void present(cairo_surface_t* frame) = 0;
};
std::unique_ptr<MMSOutput> mmsOpenFrameBuffer(MMSConfig* cfg);
std::unique_ptr<MMSOutput> mmsOpenPngOutput(MMSConfig* cfg);

// The window manager: composition, auto-hide, input dispatch.
struct MMSWm {
    MMSConfig cfg;
    // Text settings of the run-control file and options; a theme's own
    // apply on top of these, not of the previous theme's.
    std::string rcFont;
    int rcFontsize = 16;
    MMSFBColor rcTextcolor;
    int flags = 0;
    std::vector<std::shared_ptr<MMSWindowState>> layers[3];  // root, main, popup; bottom first
    std::weak_ptr<MMSWindowState> toplevel;
    cairo_surface_t* frame = nullptr;  // composed screen, ARGB32
    std::mutex fmx;                    // held while the frame is drawn or read
    std::unique_ptr<MMSOutput> output;

    // Rendering
    std::mutex rmx;
    std::condition_variable rcv;
    unsigned long requested = 0;  // bumped by every change
    unsigned long presented = 0;  // the request number drawn last
    uint64_t frames = 0;
    std::atomic<uint64_t> animationDueMs{0};  // next frame of a shown animation, 0 none
    std::atomic<bool> quit{false};
    std::thread renderThread;
    std::atomic<std::thread::id> renderId{};  // set by the render thread, read by any caller

    // Input
    std::mutex imx;
    std::condition_variable icv;
    std::deque<MMSInputEvent> inputQueue;  // screen coordinates
    bool dispatching = false;
    std::thread inputThread;
    std::thread evdevThread;
    std::atomic<bool> evdevQuit{false};
    // The widget a press began on (for the click on release).
    std::weak_ptr<MMSWindowState> pressWin;
    MMSWidget* pressWidget = nullptr;
};
MMSWm* mmsWm();  // null before mmsInit

// Marks the screen dirty; returns the request number.
unsigned long mmsRequestRedraw();
// Composes every shown window into wm->frame (UI lock taken inside).
void mmsCompose(MMSWm* wm);
void mmsRenderLoop(MMSWm* wm);
void mmsInputLoop(MMSWm* wm);
void mmsEvdevLoop(MMSWm* wm);
// Waits until request seq was drawn; renders inline on the render thread.
bool mmsWaitPresented(unsigned long seq, unsigned int timeoutMs);
// Hides a window and runs its after-hide handlers outside the lock.
void mmsHideState(const std::shared_ptr<MMSWindowState>& s, bool goback);
// Queues an input event in screen coordinates.
void mmsQueueInput(const MMSInputEvent& ev);

// Pictures: PNG through cairo, GIF through giflib (first frame). Cached by
// resolved path; the theme folder is looked at first.
cairo_surface_t* mmsPicture(const std::string& path);
// The frame of an animated picture at a time; lowers *untilNextMs (when
// it is 0 or more) to the time left until the next frame.
cairo_surface_t* mmsPictureAt(const std::string& path, uint64_t nowMs, int* untilNextMs);
void mmsPictureCacheClear();
std::string mmsThemeDir();
// Font face for a font file ("" for the configured one).
cairo_font_face_t* mmsFontFace(const std::string& file);
void mmsFontsRelease();

// Layer of a top-level window type.
int mmsLayerOf(MMSWINDOWTYPE t);
// Window state of a widget's window, kept alive by the caller.
std::shared_ptr<MMSWindowState> mmsStateOf(MMSWidget* w);
