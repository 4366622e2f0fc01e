/*
 * Lets test code act on the running window manager and read back what it shows. Taps go through
 * the input queue and are handled later, so call mmsTestWaitIdle() between injecting them and
 * looking at the result. The window and widget lookups hold the UI lock while they walk the layers
 * and child windows, whereas the idle wait, screenshot and frame count use the window manager's
 * own mutexes. Without a window manager the queries return false, null, zero or an empty list.
 */
#include "mmstest.h"

#include "mmsinternal.h"

#include <algorithm>

void mmsTestInject(MMSINPUTEVENTTYPE type, int x, int y)
{
    MMSInputEvent ev;
    ev.type = type;
    ev.posx = (int16_t)x;
    ev.posy = (int16_t)y;
    mmsQueueInput(ev);
}

void mmsTestTap(int x, int y)
{
    mmsTestInject(MMSINPUTEVENTTYPE_BUTTONPRESS, x, y);
    mmsTestInject(MMSINPUTEVENTTYPE_BUTTONRELEASE, x, y);
}

bool mmsTestWaitIdle(unsigned int timeoutMs)
{
    MMSWm* wm = mmsWm();
    if (!wm) return false;
    // One deadline covers both waits: with 3000 ms given and the input done after 1200 ms, 1800 ms
    // remain for the drawing.
    uint64_t until = mmsMonotonicMs() + timeoutMs;
    {
        std::unique_lock<std::mutex> lk(wm->imx);
        if (!wm->icv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                              [&] { return wm->inputQueue.empty() && !wm->dispatching; }))
            return false;
    }
    // The number is read after the queue has drained, so it includes the redraws that input
    // handlers asked for.
    unsigned long seq;
    {
        std::lock_guard<std::mutex> g(wm->rmx);
        seq = wm->requested;
    }
    uint64_t now = mmsMonotonicMs();
    return mmsWaitPresented(seq, now < until ? (unsigned)(until - now) : 1);
}

namespace {

void listShown(MMSWindowState* s, const std::string& prefix, std::vector<std::string>* out)
{
    if (!s->shown || s->deleted) return;
    std::string n = prefix.empty() ? s->name : prefix + "/" + s->name;
    // The last child is the topmost, hence the reverse walk: children a and b of main give main/b,
    // main/a, main.
    for (auto it = s->children.rbegin(); it != s->children.rend(); ++it) listShown(it->get(), n, out);
    out->push_back(n);
}

MMSWidget* findIn(MMSWindowState* s, const std::string& window, const std::string& widget)
{
    if (s->name == window)
        if (MMSWidget* w = s->findWidget(widget)) return w;
    for (auto& c : s->children)
        if (MMSWidget* w = findIn(c.get(), window, widget)) return w;
    return nullptr;
}

}  // namespace

std::vector<std::string> mmsTestWindowStack()
{
    std::vector<std::string> out;
    MMSWm* wm = mmsWm();
    if (!wm) return out;
    MMSUiGuard g(mmsUiLock());
    auto top = wm->toplevel.lock();
    // Layer 2 is the top one. The toplevel window leads its layer whatever its place there, and
    // the loop skips it so that it is not listed twice.
    for (int l = 2; l >= 0; --l) {
        auto& layer = wm->layers[l];
        if (top && std::find(layer.begin(), layer.end(), top) != layer.end()) listShown(top.get(), "", &out);
        for (auto it = layer.rbegin(); it != layer.rend(); ++it)
            if (*it != top) listShown(it->get(), "", &out);
    }
    return out;
}

MMSWidget* mmsTestFindWidget(const std::string& window, const std::string& widget)
{
    MMSWm* wm = mmsWm();
    if (!wm) return nullptr;
    MMSUiGuard g(mmsUiLock());
    for (auto& layer : wm->layers)
        for (auto& s : layer)
            if (MMSWidget* w = findIn(s.get(), window, widget)) return w;
    return nullptr;
}

std::string mmsTestWidgetText(MMSWidget* w)
{
    if (!w) return "";
    MMSUiGuard g(mmsUiLock());
    return MMSTranslator::translate(w->text);
}

std::string mmsTestWidgetPicture(MMSWidget* w)
{
    if (!w) return "";
    if (w->getType() == MMSWIDGETTYPE_BUTTON) return static_cast<MMSButtonWidget*>(w)->getCurrentImage();
    return w->getImagePath();
}

bool mmsTestWidgetOnScreen(MMSWidget* w)
{
    if (!w) return false;
    MMSUiGuard g(mmsUiLock());
    for (MMSWidget* p = w; p; p = p->parent)
        if (!p->visible) return false;
    for (MMSWindowState* s = w->win; s; s = s->parent)
        if (!s->shown || s->deleted) return false;
    return true;
}

bool mmsTestScreenshot(const std::string& path)
{
    MMSWm* wm = mmsWm();
    if (!wm) return false;
    std::lock_guard<std::mutex> f(wm->fmx);
    return cairo_surface_write_to_png(wm->frame, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

unsigned long mmsTestFrameCount()
{
    MMSWm* wm = mmsWm();
    if (!wm) return 0;
    std::lock_guard<std::mutex> g(wm->rmx);
    return (unsigned long)wm->frames;
}
