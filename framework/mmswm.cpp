// Start-up, the window manager thread (composition, auto-hide), the input
// thread (dispatch to the topmost shown window under the point) and the
// ports: frame buffer out, evdev touch in.
#include "mmsinternal.h"

#include "board.h"
#include "dev.h"

#include <linux/fb.h>
#include <linux/input.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Runs one process-wide window manager and the threads around it. Touch events pass from the evdev
// loop through a queue to the input loop, which picks a window and emits its signals; redraw
// requests raise a counter that the render loop works off by composing a frame and handing it to
// the output port. Window state is guarded by mmsUiLock(), the redraw counters by rmx, the input
// queue by imx and the finished frame by fmx. Start-up publishes g_wm before the threads start,
// and release joins them before it frees the state.
MMSWm* g_wm = nullptr;
}

MMSWm* mmsWm() { return g_wm; }
bool mmsIsInitialized() { return g_wm != nullptr; }

// ---- redraw requests

unsigned long mmsRequestRedraw()
{
    // Without a window manager the request is dropped and 0 is returned.
    MMSWm* wm = g_wm;
    if (!wm) return 0;
    unsigned long seq;
    {
        std::lock_guard<std::mutex> g(wm->rmx);
        // The number identifies the request: with requested at 7 the caller gets 8, and
        // mmsWaitPresented(8) ends once presented has reached 8.
        seq = ++wm->requested;
    }
    // The render loop and the threads waiting for a frame share this condition variable, so all of
    // them have to be woken.
    wm->rcv.notify_all();
    return seq;
}

namespace {

// Draws one frame and marks as presented the requests that existed before drawing began. A request
// arriving during composition, say requested going from 5 to 6, leaves presented at 5, so the
// render loop sees the difference and draws again.
void renderOnce(MMSWm* wm)
{
    unsigned long target;
    {
        std::lock_guard<std::mutex> g(wm->rmx);
        target = wm->requested;
    }
    {
        // Composition and output happen under one lock, so another holder of fmx finds a finished
        // frame and not a half-drawn one.
        std::lock_guard<std::mutex> f(wm->fmx);
        mmsCompose(wm);
        // Without an output port the frame stays in memory and still counts as presented.
        if (wm->output) wm->output->present(wm->frame);
    }
    {
        std::lock_guard<std::mutex> g(wm->rmx);
        // The counter moves forward only, since waiters compare their number against it.
        if (target > wm->presented) wm->presented = target;
        ++wm->frames;
    }
    wm->rcv.notify_all();
}

// Walks a window and its children under the caller's UI lock, gathers those whose hide time has
// come and keeps the earliest later time in next, where 0 means none. With now at 1000 and
// deadlines 900, 1500 and 1200, the first is collected and next becomes 1200.
void collectExpired(std::vector<std::shared_ptr<MMSWindowState>>& v, MMSWindowState* s, uint64_t now,
                    uint64_t* next)
{
    if (s->shown && s->hideAtMs) {
        // The shared pointer keeps the state alive until it is hidden, which happens after the UI
        // lock has been released.
        if (now >= s->hideAtMs) v.push_back(s->shared_from_this());
        else if (!*next || s->hideAtMs < *next) *next = s->hideAtMs;
    }
    for (auto& c : s->children) collectExpired(v, c.get(), now, next);
}

}  // namespace

// Hides a window state and tells its after-hide handlers (outside the lock).
void mmsHideState(const std::shared_ptr<MMSWindowState>& s, bool goback)
{
    // Held across both signals, so another thread hiding the same window waits for the whole
    // sequence. It is recursive because a handler may hide the same window again from this thread.
    std::lock_guard<std::recursive_mutex> hg(s->hideMx);
    MMSWindow* facade;
    sigc::signal<void, MMSWindow*> before;
    {
        MMSUiGuard g(mmsUiLock());
        if (s->deleted || !s->shown) return;
        facade = s->facade;
        before = s->beforeHide;
    }
    before.emit(facade);
    {
        MMSUiGuard g(mmsUiLock());
        // The before-hide handlers ran without the UI lock and may have hidden or deleted the
        // window themselves, so the state is checked a second time.
        if (s->deleted || !s->shown) return;
        s->shown = false;
        s->hideAtMs = 0;
        // Takes rmx while the UI lock is held. Code that needs both locks must keep this order or
        // it can deadlock against this path.
        s->changeSeq = mmsRequestRedraw();
        facade = s->facade;
    }
    sigc::signal<void, MMSWindow*, bool> sig = s->afterHide;
    sig.emit(facade, goback);
}

// Each turn collects expired windows, hides them, sleeps until a request or the next deadline, and
// draws if there is a reason to.
void mmsRenderLoop(MMSWm* wm)
{
    for (;;) {
        uint64_t next = 0;
        std::vector<std::shared_ptr<MMSWindowState>> expired;
        {
            MMSUiGuard g(mmsUiLock());
            uint64_t now = mmsMonotonicMs();
            for (auto& layer : wm->layers)
                for (auto& s : layer) collectExpired(expired, s.get(), now, &next);
            uint64_t due = wm->animationDueMs;
            // The wake-up time is the earlier of the next auto-hide and the next animation step,
            // with 0 meaning that neither is pending.
            if (due && (!next || due < next)) next = due;
        }
        // Handlers run here, so the UI lock must be free. Each hide raises the request counter,
        // which makes the wait below return at once and the window disappear in the same turn.
        for (auto& s : expired) mmsHideState(s, false);
        {
            std::unique_lock<std::mutex> lk(wm->rmx);
            auto ready = [&] { return wm->quit || wm->requested != wm->presented; };
            if (next) {
                uint64_t now = mmsMonotonicMs();
                // A deadline that passed while the handlers ran skips the wait altogether.
                if (next > now) wm->rcv.wait_for(lk, std::chrono::milliseconds(next - now), ready);
            } else {
                // With no deadline known the loop still looks again every 500 ms, so a hide time
                // set without a redraw request is noticed.
                wm->rcv.wait_for(lk, std::chrono::milliseconds(500), ready);
            }
            if (wm->quit) return;
            uint64_t due = wm->animationDueMs;
            bool animate = due && mmsMonotonicMs() >= due;
            // Woken by a timeout alone: nothing needs drawing, so the loop starts over and
            // collects what has expired meanwhile.
            if (wm->requested == wm->presented && !animate) continue;
        }
        renderOnce(wm);
    }
}

// Waits until the frame covering request seq is out. It returns false on timeout, at shutdown and
// without a window manager.
bool mmsWaitPresented(unsigned long seq, unsigned int timeoutMs)
{
    MMSWm* wm = g_wm;
    if (!wm) return false;
    // The render thread would wait for itself here, so it draws the frame on the spot. That frame
    // covers every number handed out before the call.
    if (std::this_thread::get_id() == wm->renderId) {
        renderOnce(wm);  // a handler of the window manager thread waits
        return true;
    }
    std::unique_lock<std::mutex> lk(wm->rmx);
    // Shutdown ends the wait early, and the second test of quit turns that into false.
    return wm->rcv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                            [&] { return wm->presented >= seq || wm->quit; }) &&
           !wm->quit;
}

// ---- input dispatch

void mmsQueueInput(const MMSInputEvent& ev)
{
    MMSWm* wm = g_wm;
    if (!wm) return;
    {
        std::lock_guard<std::mutex> g(wm->imx);
        wm->inputQueue.push_back(ev);
    }
    wm->icv.notify_all();
}

namespace {

// A window that is not focusable is skipped, so the point falls through to whatever lies below it.
// The caller holds the UI lock.
bool hitWindow(MMSWindowState* s, int sx, int sy)
{
    if (!s->shown || s->deleted || !s->focusable) return false;
    int ox, oy;
    s->screenOrigin(&ox, &oy);
    return MMSFBRectangle(ox, oy, s->geom.w, s->geom.h).contains(sx, sy);
}

// Searches the layers from 2 down to 0. Within a layer the toplevel window comes first if it
// belongs there and has no parent, then the list from its end to its start. The caller holds the
// UI lock.
std::shared_ptr<MMSWindowState> topmostAt(MMSWm* wm, int x, int y)
{
    auto top = wm->toplevel.lock();
    for (int l = 2; l >= 0; --l) {
        auto& layer = wm->layers[l];
        if (top && !top->parent && std::find(layer.begin(), layer.end(), top) != layer.end() &&
            hitWindow(top.get(), x, y))
            return top;
        for (auto it = layer.rbegin(); it != layer.rend(); ++it)
            if (hitWindow(it->get(), x, y)) return *it;
    }
    return nullptr;
}

// Descends into the child under the point, last child first, until no deeper one is hit; without a
// hit the window itself is the answer.
std::shared_ptr<MMSWindowState> childAt(std::shared_ptr<MMSWindowState> s, int x, int y)
{
    for (;;) {
        std::shared_ptr<MMSWindowState> next;
        for (auto it = s->children.rbegin(); it != s->children.rend(); ++it)
            if (hitWindow(it->get(), x, y)) {
                next = *it;
                break;
            }
        if (!next) return s;
        s = next;
    }
}

// Offers the event to a window's before-input handlers in window coordinates; true means the event
// is used up. A touch at screen (120, 80) on a window with origin (100, 50) arrives as (20, 30).
bool emitBefore(const std::shared_ptr<MMSWindowState>& s, const MMSInputEvent& screenEv)
{
    MMSInputEvent ev = screenEv;
    MMSWindow* facade;
    MMSBeforeInputSignal sig;
    {
        MMSUiGuard g(mmsUiLock());
        if (s->deleted || !s->facade) return true;  // gone: nothing more to do
        int ox, oy;
        s->screenOrigin(&ox, &oy);
        ev.posx = (int16_t)(screenEv.posx - ox);
        ev.posy = (int16_t)(screenEv.posy - oy);
        facade = s->facade;
        sig = s->beforeInput;
    }
    return sig.emit(facade, &ev);
}

// The last matching widget in the list wins. The coordinates are relative to the window.
MMSWidget* widgetAt(std::vector<std::unique_ptr<MMSWidget>>& list, int x, int y)
{
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        MMSWidget* w = it->get();
        if (w->visible && w->activated && w->focusable && w->geom.contains(x, y)) return w;
    }
    return nullptr;
}

// Routes one press or release: find the window, ask its handlers, then update the pressed widget
// and emit the click. The lookups run under the UI lock and the signals outside it.
void dispatch(MMSWm* wm, const MMSInputEvent& ev)
{
    if (ev.type != MMSINPUTEVENTTYPE_BUTTONPRESS && ev.type != MMSINPUTEVENTTYPE_BUTTONRELEASE) return;
    std::shared_ptr<MMSWindowState> top, target;
    {
        MMSUiGuard g(mmsUiLock());
        top = topmostAt(wm, ev.posx, ev.posy);
        if (top) target = childAt(top, ev.posx, ev.posy);
    }
    bool release = ev.type == MMSINPUTEVENTTYPE_BUTTONRELEASE;
    // Ends a press on release, even if a handler used up the event, so a button does not keep its
    // pressed look. pressWidget is a raw pointer, hence the check that its window still exists
    // before it is touched.
    auto endPress = [&] {
        MMSUiGuard g(mmsUiLock());
        if (release) {
            if (wm->pressWidget && wm->pressWin.lock() && wm->pressWidget->type == MMSWIDGETTYPE_BUTTON) {
                wm->pressWidget->pressed = false;
                mmsRequestRedraw();
            }
            wm->pressWidget = nullptr;
            wm->pressWin.reset();
        }
    };
    if (!top) {
        endPress();
        return;
    }
    // The top window is asked first and can keep the event from its child; the comparison prevents
    // asking the same window twice.
    if (emitBefore(top, ev) || (target != top && emitBefore(target, ev))) {
        endPress();
        return;
    }
    // Widgets of the target window: pressed look and the click.
    sigc::signal<void, MMSWidget*> click, select;
    MMSWidget* clicked = nullptr;
    MMSWidget* item = nullptr;
    {
        MMSUiGuard g(mmsUiLock());
        if (target->deleted) return;
        int ox, oy;
        target->screenOrigin(&ox, &oy);
        int x = ev.posx - ox, y = ev.posy - oy;
        MMSWidget* w = widgetAt(target->widgets, x, y);
        if (!release) {
            wm->pressWin = target;
            wm->pressWidget = w;
            if (w && w->type == MMSWIDGETTYPE_BUTTON) {
                w->pressed = true;
                mmsRequestRedraw();
            }
        } else {
            // A click needs press and release on the same widget of the same window, so sliding
            // off before letting go cancels it.
            bool same = w && wm->pressWidget == w && wm->pressWin.lock() == target;
            if (same) {
                clicked = w;
                click = *w->onClick;
                if (w->type == MMSWIDGETTYPE_MENU) {
                    auto* m = static_cast<MMSMenuWidget*>(w);
                    item = m->getItemAt(x, y);
                    if (item) {
                        // The selection is set by index, so the item found under the point is
                        // looked up in the children list.
                        for (size_t i = 0; i < m->children.size(); ++i)
                            if (m->children[i].get() == item) m->setSelected((int)i);
                        select = *m->onSelectItem;
                    }
                }
            }
        }
    }
    // The press is cleared before the signals go out, so a click handler that closes the window
    // leaves no press state pointing at it.
    endPress();
    if (item) select.emit(item);
    if (clicked) click.emit(clicked);
}

}  // namespace

// Handles one event at a time, in queue order: the handlers of one event finish before the next is
// taken.
void mmsInputLoop(MMSWm* wm)
{
    for (;;) {
        MMSInputEvent ev;
        {
            std::unique_lock<std::mutex> lk(wm->imx);
            wm->icv.wait(lk, [&] { return wm->quit || !wm->inputQueue.empty(); });
            // At shutdown, events still queued are not delivered.
            if (wm->quit) return;
            ev = wm->inputQueue.front();
            wm->inputQueue.pop_front();
            // Set in the same locked section as the removal, so nobody holding imx can see an
            // empty queue and an idle dispatcher while an event is still in hand.
            wm->dispatching = true;
        }
        dispatch(wm, ev);
        {
            std::lock_guard<std::mutex> g(wm->imx);
            wm->dispatching = false;
        }
        // Tells threads waiting on icv that the event is done.
        wm->icv.notify_all();
    }
}

// ---- evdev touch port

void mmsEvdevLoop(MMSWm* wm)
{
    int fd = -1;
    bool loggedMissing = false;
    int absMin[2] = {0, 0}, absMax[2] = {0, 0};
    int pos[2] = {0, 0};
    // touching is the state last sent on, touchNow the one being gathered from the current report.
    bool touching = false, touchNow = false;
    while (!wm->evdevQuit) {
        if (fd < 0) {
            fd = board_open(wm->cfg.inputdevice.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                if (!loggedMissing) mmsLog("input", "no touch device %s yet", wm->cfg.inputdevice.c_str());
                loggedMissing = true;
                usleep(200000);
                continue;
            }
            for (int a = 0; a < 2; ++a) {
                struct input_absinfo ai;
                if (board_ioctl(fd, EVIOCGABS(a == 0 ? ABS_X : ABS_Y), &ai) == 0 && ai.maximum > ai.minimum) {
                    absMin[a] = ai.minimum;
                    absMax[a] = ai.maximum;
                } else {
                    absMin[a] = absMax[a] = 0;  // device coordinates are screen pixels
                }
            }
        }
        struct pollfd p = {fd, POLLIN, 0};
        // The timeout lets the loop look at evdevQuit about ten times a second while nobody
        // touches the screen.
        int r = poll(&p, 1, 100);
        if (r <= 0) continue;
        struct input_event ie[16];
        ssize_t n = board_read(fd, ie, sizeof ie);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            // A pipe whose writer left reads as end of file: open it anew,
            // which waits quietly for the next writer.
            board_close(fd);
            fd = -1;
            if (n < 0) usleep(200000);
            continue;
        }
        if (n < 0) continue;
        for (size_t i = 0; i < (size_t)n / sizeof ie[0]; ++i) {
            const input_event& e = ie[i];
            if (e.type == EV_ABS && (e.code == ABS_X || e.code == ABS_MT_POSITION_X)) pos[0] = e.value;
            else if (e.type == EV_ABS && (e.code == ABS_Y || e.code == ABS_MT_POSITION_Y)) pos[1] = e.value;
            else if (e.type == EV_KEY && (e.code == BTN_TOUCH || e.code == BTN_LEFT)) touchNow = e.value != 0;
            else if (e.type == EV_SYN && e.code == SYN_REPORT && touchNow != touching) {
                // Events go out at the end of a report, so position and contact may arrive in
                // either order within it. Movement with an unchanged contact state sends nothing.
                touching = touchNow;
                int xy[2];
                int res[2] = {wm->cfg.xres, wm->cfg.yres};
                for (int a = 0; a < 2; ++a) {
                    long v = pos[a];
                    // Maps the device range onto 0 to res - 1: with a range of 0 to 4095 and 800
                    // pixels, 4095 gives 799 and 2048 gives 399.
                    if (absMax[a] > absMin[a]) v = (v - absMin[a]) * (res[a] - 1) / (absMax[a] - absMin[a]);
                    // Positions are stored in 16 bits, so values outside that range are limited
                    // instead of wrapping round.
                    xy[a] = (int)std::max<long>(-32768, std::min<long>(32767, v));
                }
                MMSInputEvent ev;
                ev.type = touching ? MMSINPUTEVENTTYPE_BUTTONPRESS : MMSINPUTEVENTTYPE_BUTTONRELEASE;
                ev.posx = (int16_t)xy[0];
                ev.posy = (int16_t)xy[1];
                mmsQueueInput(ev);
            }
        }
    }
    if (fd >= 0) board_close(fd);
}

// ---- frame-buffer port

namespace {

// Owns the device descriptor and its mapping. The initial values let the destructor clean up an
// object that was only partly opened.
class FbOutput : public MMSOutput {
public:
    int fd = -1;
    unsigned char* map = nullptr;
    size_t len = 0;
    int lineLength = 0;
    int w = 0, h = 0;
    MMSFBSurfacePixelFormat pf = MMSFB_PF_ARGB;
    ~FbOutput() override
    {
        if (map) board_munmap(map, len);
        if (fd >= 0) board_close(fd);
    }
    void present(cairo_surface_t* frame) override
    {
        const unsigned char* src = cairo_image_surface_get_data(frame);
        int sstride = cairo_image_surface_get_stride(frame);
        // The copied area is the smaller of display and frame in each direction, so neither buffer
        // is overrun.
        int cw = std::min(w, cairo_image_surface_get_width(frame));
        int ch = std::min(h, cairo_image_surface_get_height(frame));
        for (int y = 0; y < ch; ++y) {
            const uint32_t* s = (const uint32_t*)(src + (size_t)y * sstride);
            unsigned char* d = map + (size_t)y * lineLength;
            if (pf == MMSFB_PF_ARGB) {
                // The display blends straight (not premultiplied) alpha;
                // rows with only opaque and clear pixels are the same in both.
                uint32_t partial = 0;
                // Maps alpha 0 and 255 to zero and everything between to non-zero: 0 gives 1 &
                // 0xfe = 0, 255 gives 256 & 0xfe = 0, 128 gives 129 & 0xfe = 128.
                for (int x = 0; x < cw; ++x) partial |= ((s[x] >> 24) + 1) & 0xfe;
                if (!partial) {
                    memcpy(d, s, (size_t)cw * 4);
                    continue;
                }
                uint32_t* d32 = (uint32_t*)d;
                for (int x = 0; x < cw; ++x) {
                    uint32_t p = s[x], a = p >> 24;
                    if (a == 0 || a == 255) {
                        d32[x] = p;
                        continue;
                    }
                    // Undoes the premultiplication: alpha 128 with a channel of 64 gives 64 * 255
                    // / 128 = 127.
                    uint32_t r = ((p >> 16) & 255) * 255 / a, g = ((p >> 8) & 255) * 255 / a, b = (p & 255) * 255 / a;
                    d32[x] = (a << 24) | (std::min(r, 255u) << 16) | (std::min(g, 255u) << 8) | std::min(b, 255u);
                }
            } else {
                uint16_t* d16 = (uint16_t*)d;
                for (int x = 0; x < cw; ++x) {
                    uint32_t p = s[x];
                    // Keeps the top 5, 6 and 5 bits of red, green and blue and drops alpha:
                    // 0xff8040 becomes 0xf408.
                    d16[x] = (uint16_t)(((p >> 8) & 0xf800) | ((p >> 5) & 0x07e0) | ((p >> 3) & 0x001f));
                }
            }
        }
    }
};

}  // namespace

// The driver answers the screen-info requests; asked for the run-control's
// pixel format it may switch to it. A node that does not answer them is no
// frame buffer (a plain file left where the device should be): refused.
std::unique_ptr<MMSOutput> mmsOpenFrameBuffer(MMSConfig* cfg)
{
    auto fb = std::make_unique<FbOutput>();
    fb->fd = board_open(cfg->fbdevice.c_str(), O_RDWR | O_CLOEXEC);
    if (fb->fd < 0) {
        mmsLog("display", "cannot open %s: %s", cfg->fbdevice.c_str(), strerror(errno));
        return nullptr;
    }
    struct fb_var_screeninfo var;
    struct fb_fix_screeninfo fix;
    memset(&var, 0, sizeof var);
    memset(&fix, 0, sizeof fix);
    bool info = board_ioctl(fb->fd, FBIOGET_VSCREENINFO, &var) == 0;
    unsigned want = cfg->pixelformat == MMSFB_PF_RGB16 ? 16 : 32;
    if (info && var.bits_per_pixel != want) {
        struct fb_var_screeninfo v = var;
        v.bits_per_pixel = want;
        // Read again after the switch because the driver may have settled on other values. If it
        // refuses, the current mode stays and is used as long as it has 16 or 32 bits.
        if (board_ioctl(fb->fd, FBIOPUT_VSCREENINFO, &v) == 0) info = board_ioctl(fb->fd, FBIOGET_VSCREENINFO, &var) == 0;
    }
    if (!info || board_ioctl(fb->fd, FBIOGET_FSCREENINFO, &fix) != 0) {
        mmsLog("display", "%s is not a frame buffer: no screen information (%s)", cfg->fbdevice.c_str(),
               strerror(errno));
        return nullptr;
    }
    // Every row is written with the driver's line length into a map of
    // line length x rows: a geometry that does not hold a row of pixels
    // would have us write past the map.
    if ((var.bits_per_pixel != 16 && var.bits_per_pixel != 32) || var.xres == 0 || var.yres == 0 ||
        var.xres > 4096 || var.yres > 4096 || fix.line_length < var.xres * (var.bits_per_pixel / 8)) {
        mmsLog("display", "%s: unusable geometry %ux%u, %u bits, line length %u", cfg->fbdevice.c_str(), var.xres,
               var.yres, var.bits_per_pixel, fix.line_length);
        return nullptr;
    }
    // The driver's geometry replaces the configured one; the frame surface and the touch scaling
    // take their size from here.
    cfg->xres = (int)var.xres;
    cfg->yres = (int)var.yres;
    cfg->pixelformat = var.bits_per_pixel == 16 ? MMSFB_PF_RGB16 : MMSFB_PF_ARGB;
    fb->lineLength = (int)fix.line_length;
    fb->w = cfg->xres;
    fb->h = cfg->yres;
    fb->pf = cfg->pixelformat;
    fb->len = (size_t)fb->lineLength * fb->h;
    void* m = board_mmap(nullptr, fb->len, PROT_READ | PROT_WRITE, MAP_SHARED, fb->fd, 0);
    if (m == MAP_FAILED || !m) {
        mmsLog("display", "cannot map %s", cfg->fbdevice.c_str());
        fb->map = nullptr;
        return nullptr;
    }
    fb->map = (unsigned char*)m;
    return fb;
}

// ---- PNG snapshot port: every drawn frame replaces one PNG file

namespace {

class PngOutput : public MMSOutput {
public:
    std::string path;
    void present(cairo_surface_t* frame) override
    {
        // Written beside the target and renamed over it, so a reader of the path finds a whole
        // picture, old or new.
        std::string tmp = path + ".tmp";
        if (cairo_surface_write_to_png(frame, tmp.c_str()) != CAIRO_STATUS_SUCCESS || rename(tmp.c_str(), path.c_str()) != 0) {
            // Logged once; later frames are still tried.
            if (!failed) mmsLog("display", "cannot write %s", path.c_str());
            failed = true;
        }
    }
    bool failed = false;
};

}  // namespace

std::unique_ptr<MMSOutput> mmsOpenPngOutput(MMSConfig* cfg)
{
    auto out = std::make_unique<PngOutput>();
    out->path = board_path(cfg->snapshot);
    if (out->path.empty()) return nullptr;
    return out;
}

// ---- start-up

namespace {
void releaseAtExit()
{
    MMSWm* wm = g_wm;
    if (!wm) return;
    // exit() called from one of the framework's own threads cannot join it.
    std::thread::id self = std::this_thread::get_id();
    if (self == wm->renderThread.get_id() || self == wm->inputThread.get_id() || self == wm->evdevThread.get_id())
        return;
    mmsRelease();
}
}  // namespace

// A second call while running returns true and ignores its arguments. On failure nothing is
// published and the partly built state is freed.
bool mmsInit(int flags, int argc, char** argv, const std::string& configfile, const std::string& appname,
             const std::string&)
{
    if (g_wm) return true;
    std::string config = configfile;
    // The command line is read twice: first for the configuration file's path, then, after
    // parsing, for options that override what the file says.
    for (int i = 1; i < argc; ++i)
        if (argv[i] && strncmp(argv[i], "--disko:config=", 15) == 0) config = argv[i] + 15;
    auto wm = std::make_unique<MMSWm>();
    wm->flags = flags;
    std::string err;
    if (!mmsParseConfig(config, &wm->cfg, &err)) {
        mmsLog("init", "%s", err.c_str());
        return false;
    }
    for (int i = 1; i < argc; ++i)
        if (argv[i] && strncmp(argv[i], "--disko:", 8) == 0 && !mmsApplyOption(argv[i], &wm->cfg))
            mmsLog("init", "ignored option %s", argv[i]);
    wm->rcFont = wm->cfg.font;
    wm->rcFontsize = wm->cfg.fontsize;
    wm->rcTextcolor = wm->cfg.textcolor;
    if (flags & MMSINIT_BANNER) fprintf(stderr, "%s\n", appname.c_str());
    if (wm->cfg.output == "fb" || wm->cfg.output == "png") {
        // Comes before the frame is created because opening the frame buffer can change the
        // configured size.
        wm->output = wm->cfg.output == "fb" ? mmsOpenFrameBuffer(&wm->cfg) : mmsOpenPngOutput(&wm->cfg);
        if (!wm->output) return false;
    }
    wm->frame = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, wm->cfg.xres, wm->cfg.yres);
    if (cairo_surface_status(wm->frame) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(wm->frame);
        return false;
    }
    {
        MMSUiGuard g(mmsUiLock());
        g_wm = wm.release();
    }
    MMSWm* w = g_wm;
    // A program that leaves with exit() while the framework runs: its
    // threads stop before the state built before this point (the board
    // root, the picture and font caches, made here while still empty) is
    // destroyed.
    mmsPictureCacheClear();
    mmsFontsRelease();
    static bool atExit = false;
    // Registered once per process, however often the framework is started and released.
    if (!atExit) atExit = std::atexit(releaseAtExit) == 0;
    MMSThemeManager::loadTheme(w->cfg.theme);
    MMSTranslator::setTargetLang(w->cfg.language);
    w->renderThread = std::thread([w] {
        // Set by the thread itself before its loop, so mmsWaitPresented recognises calls made from
        // handlers on this thread.
        w->renderId = std::this_thread::get_id();
        mmsRenderLoop(w);
    });
    w->inputThread = std::thread([w] { mmsInputLoop(w); });
    if (flags & MMSINIT_INPUTS) w->evdevThread = std::thread([w] { mmsEvdevLoop(w); });
    mmsRequestRedraw();
    return true;
}

// Stops the threads, then detaches the windows, then frees the state. It must not run on one of
// the joined threads, which would wait for itself.
void mmsRelease()
{
    MMSWm* wm = g_wm;
    if (!wm) return;
    {
        std::lock_guard<std::mutex> g(wm->rmx);
        wm->quit = true;
    }
    {
        // quit was set under rmx, but the input thread tests it under imx. Passing through imx
        // once ensures that this thread either sees the flag or is already waiting for the notify
        // below.
        std::lock_guard<std::mutex> g(wm->imx);
    }
    wm->rcv.notify_all();
    wm->icv.notify_all();
    wm->evdevQuit = true;
    if (wm->renderThread.joinable()) wm->renderThread.join();
    if (wm->inputThread.joinable()) wm->inputThread.join();
    if (wm->evdevThread.joinable()) wm->evdevThread.join();
    {
        MMSUiGuard g(mmsUiLock());
        // Windows still loaded lose their place on the screen; their owners'
        // facades answer as deleted.
        for (auto& layer : wm->layers) {
            for (auto& s : layer) {
                s->deleted = true;
                s->shown = false;
            }
            layer.clear();
        }
        g_wm = nullptr;
    }
    cairo_surface_destroy(wm->frame);
    delete wm;
    mmsPictureCacheClear();
    mmsFontsRelease();
}
