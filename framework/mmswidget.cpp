// Widget and window state changes. Every setter takes the UI lock and
// marks the screen for redrawing.
#include "mmsinternal.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

// Guards the state of all widgets and windows. It is recursive because locked methods call each
// other: MMSWindow::findWidget() holds it while MMSWidget::findWidget() takes it again at each
// depth.
std::recursive_mutex& mmsUiLock()
{
    static std::recursive_mutex m;
    return m;
}

// ---- widgets

MMSWidget::MMSWidget(MMSWIDGETTYPE t, MMSWindowState* w)
    : onClick(new sigc::signal<void, MMSWidget*>), type(t), win(w)
{
}

MMSWidget::~MMSWidget() { delete onClick; }

// Holds the UI lock to the end of the method. Getters return by value, so the copy is made before
// the lock is released.
#define WGUARD MMSUiGuard g_(mmsUiLock())

std::string MMSWidget::getName() { WGUARD; return name; }
MMSFBRectangle MMSWidget::getGeometry() { WGUARD; return geom; }
void MMSWidget::setGeometry(const MMSFBRectangle& r) { WGUARD; geom = r; mmsRequestRedraw(); }
// With r false the value is stored but no redraw is requested, so a caller can change several
// things and let the last setter ask for the drawing.
void MMSWidget::setVisible(bool v, bool r) { WGUARD; visible = v; if (r) mmsRequestRedraw(); }
bool MMSWidget::isVisible() { WGUARD; return visible; }
void MMSWidget::setPressed(bool v, bool r) { WGUARD; pressed = v; if (r) mmsRequestRedraw(); }
bool MMSWidget::isPressed() { WGUARD; return pressed; }
void MMSWidget::setSelected(bool v, bool r) { WGUARD; selected = v; if (r) mmsRequestRedraw(); }
bool MMSWidget::isSelected() { WGUARD; return selected; }
void MMSWidget::setActivated(bool v, bool r) { WGUARD; activated = v; if (r) mmsRequestRedraw(); }
bool MMSWidget::isActivated() { WGUARD; return activated; }
void MMSWidget::setFocusable(bool v, bool r) { WGUARD; focusable = v; if (r) mmsRequestRedraw(); }
bool MMSWidget::isFocusable() { WGUARD; return focusable; }
void MMSWidget::setTextColor(const MMSFBColor& c, bool r) { WGUARD; textColor = c; if (r) mmsRequestRedraw(); }
MMSFBColor MMSWidget::getTextColor() { WGUARD; return textColor; }
void MMSWidget::setBgColor(const MMSFBColor& c, bool r) { WGUARD; bgColor = c; if (r) mmsRequestRedraw(); }
void MMSWidget::setData(const std::string& d) { WGUARD; data = d; }
std::string MMSWidget::getData() { WGUARD; return data; }
void MMSWidget::refresh() { mmsRequestRedraw(); }
void MMSWidget::setImagePath(const std::string& p, bool r) { WGUARD; images[0] = p; if (r) mmsRequestRedraw(); }
std::string MMSWidget::getImagePath() { WGUARD; return images[0]; }

// Searches depth first and returns the first match, so of two widgets with the same name the
// earlier branch wins. The widget's own name is not tested.
MMSWidget* MMSWidget::findWidget(const std::string& n)
{
    WGUARD;
    for (auto& c : children) {
        if (c->name == n) return c.get();
        if (MMSWidget* w = c->findWidget(n)) return w;
    }
    return nullptr;
}

// Null also when the window object is already gone: its destructor clears facade, while the state
// and its widgets may live on for a while.
MMSWindow* MMSWidget::getRootWindow()
{
    WGUARD;
    return win ? win->facade : nullptr;
}

// Makes a deep copy that belongs to window w. The copy gets its own fresh signals, so handlers
// connected to the original do not fire for it, and the caller has to set the parent of the
// returned widget.
std::unique_ptr<MMSWidget> MMSWidget::cloneInto(MMSWindowState* w) const
{
    std::unique_ptr<MMSWidget> c;
    switch (type) {
    case MMSWIDGETTYPE_LABEL: c.reset(new MMSLabelWidget(w)); break;
    case MMSWIDGETTYPE_BUTTON: c.reset(new MMSButtonWidget(w)); break;
    case MMSWIDGETTYPE_IMAGE: c.reset(new MMSImageWidget(w)); break;
    case MMSWIDGETTYPE_TEXTBOX: c.reset(new MMSTextBoxWidget(w)); break;
    case MMSWIDGETTYPE_PROGRESSBAR: c.reset(new MMSProgressBarWidget(w)); break;
    case MMSWIDGETTYPE_SLIDER: c.reset(new MMSSliderWidget(w)); break;
    case MMSWIDGETTYPE_INPUT: c.reset(new MMSInputWidget(w)); break;
    case MMSWIDGETTYPE_MENU: {
        auto* m = new MMSMenuWidget(w);
        auto* self = static_cast<const MMSMenuWidget*>(this);
        // The template is cloned as well, so the copied menu can create items of its own, bound to
        // the new window.
        if (self->itemTemplate) m->itemTemplate = self->itemTemplate->cloneInto(w);
        m->itemHeight = self->itemHeight;
        c.reset(m);
        break;
    }
    case MMSWIDGETTYPE_MENUITEM: {
        // Menu items need no behaviour beyond the base class, so this local type just sets the
        // type tag.
        struct Item : MMSWidget {
            explicit Item(MMSWindowState* w) : MMSWidget(MMSWIDGETTYPE_MENUITEM, w) {}
        };
        c.reset(new Item(w));
        break;
    }
    }
    c->name = name;
    c->geom = geom;
    c->visible = visible;
    c->pressed = pressed;
    c->selected = selected;
    c->activated = activated;
    c->focusable = focusable;
    c->textColor = textColor;
    c->bgColor = bgColor;
    c->selBgColor = selBgColor;
    c->data = data;
    c->text = text;
    c->font = font;
    c->fontSize = fontSize;
    c->align = align;
    // The slots are normal, pressed, selected, and selected while pressed, in that order.
    for (int i = 0; i < 4; ++i) c->images[i] = images[i];
    c->progress = progress;
    c->fgColor = fgColor;
    // Each child is linked to the copy, not to the original parent; otherwise upward walks from a
    // cloned widget would end up in the source tree.
    for (auto& ch : children) {
        auto cc = ch->cloneInto(w);
        cc->parent = c.get();
        c->children.push_back(std::move(cc));
    }
    return c;
}

void MMSLabelWidget::setText(const std::string& t, bool r) { WGUARD; text = t; if (r) mmsRequestRedraw(); }
std::string MMSLabelWidget::getText() { WGUARD; return text; }
// getText() returns a copy and gives up its lock before the translation starts.
std::string MMSLabelWidget::getTranslatedText() { return MMSTranslator::translate(getText()); }

void MMSButtonWidget::setPressedImage(const std::string& p, bool r) { WGUARD; images[1] = p; if (r) mmsRequestRedraw(); }
void MMSButtonWidget::setSelectedImage(const std::string& p, bool r) { WGUARD; images[2] = p; if (r) mmsRequestRedraw(); }
void MMSButtonWidget::setSelectedPressedImage(const std::string& p, bool r) { WGUARD; images[3] = p; if (r) mmsRequestRedraw(); }
void MMSButtonWidget::setText(const std::string& t, bool r) { WGUARD; text = t; if (r) mmsRequestRedraw(); }
std::string MMSButtonWidget::getText() { WGUARD; return text; }

std::string MMSButtonWidget::getCurrentImage()
{
    WGUARD;
    // The most specific picture given for the state, falling back towards
    // the normal one.
    if (selected && pressed && !images[3].empty()) return images[3];
    // Pressed goes before selected when both are set without a combined picture. If just images[2]
    // is given, a selected button keeps showing it while pressed.
    if (pressed && !images[1].empty()) return images[1];
    if (selected && !images[2].empty()) return images[2];
    return images[0];
}

void MMSTextBoxWidget::setText(const std::string& t, bool r) { WGUARD; text = t; if (r) mmsRequestRedraw(); }
std::string MMSTextBoxWidget::getText() { WGUARD; return text; }
void MMSInputWidget::setText(const std::string& t, bool r) { WGUARD; text = t; if (r) mmsRequestRedraw(); }
std::string MMSInputWidget::getText() { WGUARD; return text; }

// Keeps percentages within 0 to 100: -5 becomes 0 and 130 becomes 100. Progress bars and sliders
// both store the result in progress.
static int clampPercent(int v) { return v < 0 ? 0 : v > 100 ? 100 : v; }
void MMSProgressBarWidget::setProgress(int p, bool r) { WGUARD; progress = clampPercent(p); if (r) mmsRequestRedraw(); }
int MMSProgressBarWidget::getProgress() { WGUARD; return progress; }
void MMSSliderWidget::setPosition(int p, bool r) { WGUARD; progress = clampPercent(p); if (r) mmsRequestRedraw(); }
int MMSSliderWidget::getPosition() { WGUARD; return progress; }

MMSMenuWidget::MMSMenuWidget(MMSWindowState* w)
    : MMSWidget(MMSWIDGETTYPE_MENU, w), onSelectItem(new sigc::signal<void, MMSWidget*>)
{
}

MMSMenuWidget::~MMSMenuWidget() { delete onSelectItem; }

// Clones the template and appends it below the existing items. The menu owns the item, and the
// returned pointer is good until clear() or the end of the menu. Null means that no template is
// set.
MMSWidget* MMSMenuWidget::newItem()
{
    WGUARD;
    if (!itemTemplate) return nullptr;
    auto item = itemTemplate->cloneInto(win);
    item->parent = this;
    int h = itemHeight > 0 ? itemHeight : item->geom.h;
    // The position is relative to the menu and uses the count before the insertion: with h 40 and
    // two items present, the new one starts at y 80.
    item->geom = MMSFBRectangle(0, (int)children.size() * h, geom.w, h);
    MMSWidget* raw = item.get();
    children.push_back(std::move(item));
    mmsRequestRedraw();
    return raw;
}

// Inserts nothing: newItem() has already attached the item, so this just tells whether it belongs
// to this menu.
bool MMSMenuWidget::addItem(MMSWidget* item)
{
    WGUARD;
    for (auto& c : children)
        if (c.get() == item) return true;
    return false;
}

void MMSMenuWidget::clear()
{
    WGUARD;
    // A press that began on an item must not outlive it.
    if (MMSWm* wm = mmsWm())
        for (auto& c : children)
            for (MMSWidget* p = wm->pressWidget; p; p = p->parent)
                if (p == c.get()) {
                    // The walk climbs from the pressed widget, so a press on something nested deep
                    // inside an item is found too. It has to run before the items are destroyed,
                    // because it reads their parent links.
                    wm->pressWidget = nullptr;
                    break;
                }
    // Destroys the items, so pointers obtained from newItem(), getItem() or getItemAt() are
    // invalid from here on.
    children.clear();
    selectedIndex = -1;
    mmsRequestRedraw();
}

unsigned int MMSMenuWidget::getSize() { WGUARD; return (unsigned int)children.size(); }

MMSWidget* MMSMenuWidget::getItem(unsigned int i)
{
    WGUARD;
    return i < children.size() ? children[i].get() : nullptr;
}

int MMSMenuWidget::getSelected() { WGUARD; return selectedIndex; }

// Moves the selection without emitting onSelectItem. An index outside the list clears it: with
// three items, 3 is stored as -1 and no item stays selected.
void MMSMenuWidget::setSelected(int index, bool r)
{
    WGUARD;
    selectedIndex = (index >= 0 && (size_t)index < children.size()) ? index : -1;
    // Rewrites the flag on every item, which keeps at most one selected and in step with
    // selectedIndex.
    for (size_t i = 0; i < children.size(); ++i) children[i]->selected = (int)i == selectedIndex;
    if (r) mmsRequestRedraw();
}

// Item rectangles are relative to the menu, so its origin is added first: in a menu at (10, 50),
// an item at (0, 80) is tested from (10, 130).
MMSWidget* MMSMenuWidget::getItemAt(int x, int y)
{
    WGUARD;
    for (auto& c : children) {
        MMSFBRectangle r(geom.x + c->geom.x, geom.y + c->geom.y, c->geom.w, c->geom.h);
        if (r.contains(x, y)) return c.get();
    }
    return nullptr;
}

// ---- window state

MMSWindowState::~MMSWindowState()
{
    // The state owns this surface, whose pixels setBgImage() copied or which was loaded for it.
    if (bgSurface) cairo_surface_destroy(bgSurface);
}

// Looks through the window's own widgets before its child windows, so a name in the parent hides
// the same name in a child. A menu itself can be found here, its items cannot.
MMSWidget* MMSWindowState::findWidget(const std::string& n)
{
    for (auto& w : widgets) {
        if (w->name == n) return w.get();
        // Menu templates' widgets live in items, found through the item.
        if (w->type != MMSWIDGETTYPE_MENU)
            if (MMSWidget* c = w->findWidget(n)) return c;
    }
    for (auto& c : children)
        if (MMSWidget* w = c->findWidget(n)) return w;
    return nullptr;
}

// A child's position is relative to its parent: a child at (20, 10) in a parent at (100, 50) has
// its origin at (120, 60).
void MMSWindowState::screenOrigin(int* x, int* y)
{
    int ox = geom.x, oy = geom.y;
    for (MMSWindowState* p = parent; p; p = p->parent) {
        ox += p->geom.x;
        oy += p->geom.y;
    }
    *x = ox;
    *y = oy;
}

// Maps a window type to its layer index. Higher layers lie on top, so a popup stays above ordinary
// windows however those are raised.
int mmsLayerOf(MMSWINDOWTYPE t)
{
    switch (t) {
    case MMSWINDOWTYPE_ROOTWINDOW: return 0;
    case MMSWINDOWTYPE_POPUPWINDOW: return 2;
    default: return 1;
    }
}

// The shared pointer lets the caller go on using the window state after the lock is released, even
// if the window object is deleted meanwhile.
std::shared_ptr<MMSWindowState> mmsStateOf(MMSWidget* w)
{
    MMSUiGuard g(mmsUiLock());
    return w && w->win ? w->win->shared_from_this() : nullptr;
}

// ---- windows

MMSWindow* mmsAdoptWindow(std::shared_ptr<MMSWindowState> s) { return new MMSWindow(std::move(s)); }

// Links window object and state both ways. The signal pointers refer to members of the state,
// which this object keeps alive by holding a reference.
MMSWindow::MMSWindow(std::shared_ptr<MMSWindowState> s) : state(std::move(s))
{
    state->facade = this;
    onBeforeHandleInput = &state->beforeInput;
    onBeforeHide = &state->beforeHide;
    onAfterHide = &state->afterHide;
}

namespace {

// Detaches a window (and its subtree) from the screen; called under the lock.
void detach(MMSWindowState* s)
{
    MMSWm* wm = mmsWm();
    // The lists hold references too, so erasing the entry could free s in the middle of this
    // function without this extra one.
    std::shared_ptr<MMSWindowState> keep = s->shared_from_this();
    if (s->parent) {
        auto& v = s->parent->children;
        v.erase(std::remove(v.begin(), v.end(), keep), v.end());
        s->parent = nullptr;
    } else if (wm) {
        // Going through all layers avoids relying on the window type; where the window is absent,
        // the erase does nothing.
        for (auto& layer : wm->layers) layer.erase(std::remove(layer.begin(), layer.end(), keep), layer.end());
    }
}

// Facades of children that came with the parent's file are the parent's
// to free; others stay with their owner, answering as deleted.
void markDeleted(MMSWindowState* s, std::vector<MMSWindow*>* owned)
{
    s->deleted = true;
    s->shown = false;
    // The facades are only collected here and deleted by the caller after the walk, so the tree is
    // not changed by their destructors while it is being traversed.
    if (s->facadeOwnedByParent && s->facade) owned->push_back(s->facade);
    s->facade = nullptr;
    for (auto& c : s->children) {
        // A child state can outlive its parent through its own facade, so its plain parent pointer
        // is cleared before the list lets go of it.
        markDeleted(c.get(), owned);
        c->parent = nullptr;
    }
    s->children.clear();
}

}  // namespace

MMSWindow::~MMSWindow()
{
    // Declared before the guard, so this reference is dropped after the lock has been released.
    std::shared_ptr<MMSWindowState> keep = state;
    MMSUiGuard g(mmsUiLock());
    std::vector<MMSWindow*> owned;
    if (!keep->deleted) {
        detach(keep.get());
        // Without this, markDeleted() would put this very object on the list and the loop below
        // would delete it a second time.
        keep->facadeOwnedByParent = false;
        markDeleted(keep.get(), &owned);
    }
    keep->facade = nullptr;
    // These destructors find their state already marked deleted, so they skip the detaching and
    // marking. They take the UI lock again, which its recursion allows.
    for (MMSWindow* w : owned) delete w;
    if (MMSWm* wm = mmsWm()) {
        // Forgets a press that began in this window, so that a later release does not reach a
        // widget that is going away.
        if (wm->pressWin.lock() == keep) {
            wm->pressWin.reset();
            wm->pressWidget = nullptr;
        }
    }
    mmsRequestRedraw();
    // The state (signals, widgets) goes when the last framework thread
    // using it lets go.
}

#define SGUARD MMSUiGuard g_(mmsUiLock())

std::string MMSWindow::getName() { SGUARD; return state->name; }
MMSWINDOWTYPE MMSWindow::getType() { SGUARD; return state->type; }

// Moves the window to the back of its sibling list, which is the top of the stack. Child windows
// move among the parent's children, others within their layer. A window that is not in the list is
// not added.
static void raiseState(MMSWindowState* s)
{
    std::shared_ptr<MMSWindowState> keep = s->shared_from_this();
    std::vector<std::shared_ptr<MMSWindowState>>* v = nullptr;
    if (s->parent) v = &s->parent->children;
    else if (MMSWm* wm = mmsWm()) v = &wm->layers[mmsLayerOf(s->type)];
    if (!v) return;
    auto it = std::find(v->begin(), v->end(), keep);
    if (it == v->end()) return;
    v->erase(it);
    v->push_back(keep);
}

bool MMSWindow::show()
{
    SGUARD;
    if (state->deleted) return false;
    // Showing a window that is already shown neither raises it nor restarts its duration; it just
    // requests another frame.
    bool wasShown = state->shown;
    state->shown = true;
    if (!wasShown) {
        // A shown window comes to the top of its siblings unless its parent
        // keeps a static stacking order.
        if (!(state->parent && state->parent->staticZOrder)) raiseState(state.get());
        // Seconds become a deadline in milliseconds, so a duration of 5 gives now plus 5000. Zero
        // means that the window has no deadline.
        state->hideAtMs = state->duration ? mmsMonotonicMs() + state->duration * 1000ull : 0;
    }
    // waitUntilShown() waits for this request number to be presented.
    state->changeSeq = mmsRequestRedraw();
    return true;
}

bool MMSWindow::hide(bool goback, bool wait)
{
    std::shared_ptr<MMSWindowState> keep = state;
    {
        SGUARD;
        if (keep->deleted) return false;
    }
    // Called without this method's lock. From here on the local reference is used instead of the
    // member, so the rest does not depend on this object still existing.
    mmsHideState(keep, goback);
    if (wait) {
        unsigned long seq;
        {
            SGUARD;
            seq = keep->changeSeq;
        }
        mmsWaitPresented(seq, 3000);
    }
    return true;
}

bool MMSWindow::isShown()
{
    SGUARD;
    if (!state->shown || state->deleted) return false;
    return true;
}

// Fails at once if the window is not shown. After the frame is presented the state is checked
// again, since the window may have been hidden during the wait.
bool MMSWindow::waitUntilShown(unsigned int timeoutMs)
{
    unsigned long seq;
    {
        SGUARD;
        if (!state->shown) return false;
        seq = state->changeSeq;
    }
    return mmsWaitPresented(seq, timeoutMs) && isShown();
}

bool MMSWindow::waitUntilHidden(unsigned int timeoutMs)
{
    unsigned long seq;
    {
        SGUARD;
        if (state->shown && !state->deleted) {
            // Shown: wait for someone else (or the duration) to hide it.
            uint64_t until = mmsMonotonicMs() + timeoutMs;
            while (state->shown && !state->deleted) {
                if (mmsMonotonicMs() >= until) return false;
                // Lets other threads in for 10 ms between checks, then retakes the lock so that
                // the guard still has one to release. This gives up a single level, so a caller
                // already holding the UI lock would keep everyone else out.
                mmsUiLock().unlock();
                usleep(10000);
                mmsUiLock().lock();
            }
        }
        seq = state->changeSeq;
    }
    return mmsWaitPresented(seq, timeoutMs);
}

// The time counts from this call, not from when the window appeared. Zero cancels a running
// deadline, and a hidden window gets its deadline in show().
void MMSWindow::setDuration(unsigned int seconds)
{
    SGUARD;
    state->duration = seconds;
    state->hideAtMs = (state->shown && seconds) ? mmsMonotonicMs() + seconds * 1000ull : 0;
    mmsRequestRedraw();  // wakes the window manager to see the deadline
}

unsigned int MMSWindow::getDuration() { SGUARD; return state->duration; }

// Works even if the parent has a static stacking order, which show() respects. The argument is
// ignored.
void MMSWindow::raiseToTop(int)
{
    SGUARD;
    if (state->deleted) return;
    raiseState(state.get());
    mmsRequestRedraw();
}

void MMSWindow::lowerToBottom()
{
    SGUARD;
    if (state->deleted) return;
    std::shared_ptr<MMSWindowState> keep = state;
    std::vector<std::shared_ptr<MMSWindowState>>* v =
        state->parent ? &state->parent->children : mmsWm() ? &mmsWm()->layers[mmsLayerOf(state->type)] : nullptr;
    if (!v) return;
    auto it = std::find(v->begin(), v->end(), keep);
    if (it == v->end()) return;
    v->erase(it);
    // The front of the list is the bottom of the stack, the reverse of raiseState().
    v->insert(v->begin(), keep);
    mmsRequestRedraw();
}

bool MMSWindow::moveTo(int x, int y, bool r)
{
    SGUARD;
    state->geom.x = x;
    state->geom.y = y;
    if (r) mmsRequestRedraw();
    return true;
}

MMSFBRectangle MMSWindow::getGeometry() { SGUARD; return state->geom; }

// Accepts plain digits with an optional px ending, so 120 and 120px both give 120. Signs, spaces,
// percentages and a bare px are refused.
static bool parsePixels(const std::string& t, int* out)
{
    std::string s = t;
    if (s.size() > 2 && s.compare(s.size() - 2, 2, "px") == 0) s.resize(s.size() - 2);
    // At most six digits are let through, which keeps the value within the range of int for
    // atoi().
    if (s.empty() || s.size() > 6) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    *out = atoi(s.c_str());
    return true;
}

bool MMSWindow::setWidth(const std::string& w, bool r)
{
    int v;
    // A refused size leaves the window unchanged.
    if (!parsePixels(w, &v)) return false;
    SGUARD;
    state->geom.w = v;
    if (r) mmsRequestRedraw();
    return true;
}

bool MMSWindow::setHeight(const std::string& h, bool r)
{
    int v;
    if (!parsePixels(h, &v)) return false;
    SGUARD;
    state->geom.h = v;
    if (r) mmsRequestRedraw();
    return true;
}

void MMSWindow::setBgColor(const MMSFBColor& c, bool r) { SGUARD; state->bgColor = c; if (r) mmsRequestRedraw(); }

void MMSWindow::setBgImagePath(const std::string& p, bool r)
{
    SGUARD;
    state->bgImage = p;
    // Path and surface replace each other: setting a path drops the current surface, and
    // setBgImage() clears the path.
    if (state->bgSurface) {
        cairo_surface_destroy(state->bgSurface);
        state->bgSurface = nullptr;
    }
    if (r) mmsRequestRedraw();
}

std::string MMSWindow::getBgImagePath() { SGUARD; return state->bgImage; }

// Copies the pixels, so the caller keeps its surface and may change it later. A null or invalid
// surface removes the background picture.
void MMSWindow::setBgImage(MMSFBSurface* s, bool r)
{
    cairo_surface_t* copy = nullptr;
    if (s && s->isValid()) {
        copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, s->getWidth(), s->getHeight());
        cairo_t* cr = cairo_create(copy);
        // SOURCE takes over colour and alpha as they are instead of blending them.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, (cairo_surface_t*)s->cairoSurface(), 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(copy);
    }
    // The copying is finished before the lock is taken, so other threads wait just for the swap.
    SGUARD;
    if (state->bgSurface) cairo_surface_destroy(state->bgSurface);
    state->bgSurface = copy;
    state->bgImage.clear();
    if (r) mmsRequestRedraw();
}

void MMSWindow::setFocusable(bool f) { SGUARD; state->focusable = f; }
bool MMSWindow::isFocusable() { SGUARD; return state->focusable; }
void MMSWindow::setStaticZOrder(bool on) { SGUARD; state->staticZOrder = on; }
bool MMSWindow::getStaticZOrder() { SGUARD; return state->staticZOrder; }
// Sets a property from text and returns false for an unknown name or an unusable value. A boolean
// other than true, false, 1 or 0 matches none of the branches and ends there too.
bool MMSWindow::setAttribute(const std::string& name, const std::string& value)
{
    bool b = value == "true" || value == "1";
    bool isBool = b || value == "false" || value == "0";
    if (name == "static_zorder" && isBool) return setStaticZOrder(b), true;
    if (name == "focusable" && isBool) return setFocusable(b), true;
    if (name == "duration") {
        char* end = nullptr;
        long s = strtol(value.c_str(), &end, 10);
        // The test of end refuses trailing text such as 10s. The upper limit is one day in seconds
        // and also catches numbers too large for strtol().
        if (value.empty() || *end || s < 0 || s > 86400) return false;
        setDuration((unsigned)s);
        return true;
    }
    if (name == "bgcolor") {
        MMSFBColor col;
        if (!MMSFBColor::parse(value, &col)) return false;
        setBgColor(col);
        return true;
    }
    if (name == "bgimage") return setBgImagePath(value), true;
    return false;
}

void MMSWindow::refresh() { mmsRequestRedraw(); }
MMSWidget* MMSWindow::findWidget(const std::string& n) { SGUARD; return state->findWidget(n); }

// Searches child windows depth first, without testing s itself.
static MMSWindowState* findChild(MMSWindowState* s, const std::string& n)
{
    for (auto& c : s->children) {
        if (c->name == n) return c.get();
        if (MMSWindowState* d = findChild(c.get(), n)) return d;
    }
    return nullptr;
}

MMSWindow* MMSWindow::findWindow(const std::string& n)
{
    SGUARD;
    MMSWindowState* c = findChild(state.get(), n);
    return c ? c->facade : nullptr;
}

MMSWindow* MMSWindow::getParent() { SGUARD; return state->parent ? state->parent->facade : nullptr; }

// ---- window manager queries

void MMSWindowManager::setToplevelWindow(MMSWindow* w)
{
    SGUARD;
    MMSWm* wm = mmsWm();
    if (!wm) return;
    // The window manager holds no owning reference here, so being toplevel does not keep a window
    // alive. Null clears the setting.
    wm->toplevel = w ? w->state : nullptr;
    if (w) raiseState(w->state.get());
    mmsRequestRedraw();
}

MMSWindow* MMSWindowManager::getToplevelWindow()
{
    SGUARD;
    MMSWm* wm = mmsWm();
    if (!wm) return nullptr;
    // Yields null once the window state is gone.
    auto t = wm->toplevel.lock();
    return t ? t->facade : nullptr;
}

MMSFBRectangle MMSWindowManager::getScreenGeometry()
{
    MMSWm* wm = mmsWm();
    return wm ? MMSFBRectangle(0, 0, wm->cfg.xres, wm->cfg.yres) : MMSFBRectangle();
}
