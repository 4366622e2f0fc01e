/*
 * Gives screen controllers their shared behaviour: a stack of window sets, toggle buttons that
 * step through states, and default event handlers. Opening a screen pushes its windows and hides
 * the set below; closing it shows that set again before hiding the top. A controller registers its
 * buttons once, then passes input events to buttons_getInput(), which marks presses and, on
 * release, advances the button's state and returns its widget. The window stack and the dialog
 * managers are shared by all controllers, while the button list belongs to each one.
 */
#include "base_ctrl.h"

#include "audio_play_ctrl.h"
#include "sys_info_file.h"
#include "ui_log.h"

#include <mutex>

std::vector<BaseCtrl*> ctrlList;
std::vector<std::vector<MMSWindow*>> windowStack;
MMSDialogManager* dialogManager = nullptr;
MMSDialogManager* popupDialogManager = nullptr;
MMSTheme* dialogTheme = nullptr;

namespace {

// Screens open and close one another from several threads (input timers,
// the bridge's event handlers); the stack changes one operation at a time.
std::recursive_mutex& stackMutex()
{
    static std::recursive_mutex m;
    return m;
}

// Blocks until the window is really on screen; the stack operations call this with the mutex held,
// so other threads wait as well.
void showWait(MMSWindow* w)
{
    w->show();
    w->waitUntilShown();
}

void hideWait(MMSWindow* w)
{
    w->hide(false, false);
    w->waitUntilHidden();
}

}  // namespace

// The cast is chosen by the widget's reported type. A null widget and types without a case are
// ignored, so callers need not check first.
void setWidgetText(MMSWidget* w, const std::string& text)
{
    if (!w) return;
    switch (w->getType()) {
    case MMSWIDGETTYPE_LABEL: static_cast<MMSLabelWidget*>(w)->setText(text); break;
    case MMSWIDGETTYPE_BUTTON: static_cast<MMSButtonWidget*>(w)->setText(text); break;
    case MMSWIDGETTYPE_TEXTBOX: static_cast<MMSTextBoxWidget*>(w)->setText(text); break;
    case MMSWIDGETTYPE_INPUT: static_cast<MMSInputWidget*>(w)->setText(text); break;
    default: break;
    }
}

BaseCtrl::BaseCtrl() = default;

void BaseCtrl::runTimeOutEvent() { showCurrWindows(false); }
void BaseCtrl::runShutDownEvent() {}
void BaseCtrl::runGotoLiveEvent() {}
void BaseCtrl::setSysInfo() {}
void BaseCtrl::getSysInfo() {}
void BaseCtrl::showWindows(bool) {}

// Null windows are skipped, and the rest form one set. A window whose show flag is false still
// joins the set, so a later popWindows() or reshowWindows() treats it like the others. Even a call
// with five nulls pushes an empty set and raises the depth by one.
void BaseCtrl::pushWindows(MMSWindow* w1, MMSWindow* w2, MMSWindow* w3, MMSWindow* w4, MMSWindow* w5,
                           bool show1, bool show2, bool show3, bool show4, bool show5)
{
    std::lock_guard<std::recursive_mutex> g(stackMutex());
    MMSWindow* ws[5] = {w1, w2, w3, w4, w5};
    bool shows[5] = {show1, show2, show3, show4, show5};
    std::vector<MMSWindow*> set;
    for (int k = 0; k < 5; ++k) {
        if (!ws[k]) continue;
        set.push_back(ws[k]);
        if (shows[k]) showWait(ws[k]);
    }
    // The old top is hidden only after the new windows are up, so no gap shows between the two
    // screens.
    if (!windowStack.empty())
        for (MMSWindow* w : windowStack.back()) hideWait(w);
    windowStack.push_back(set);
}

// With pop false the windows change but the stack keeps its top set. With a single set there is
// nothing to show below it: its windows are hidden and, if pop is true, the stack ends up empty.
void BaseCtrl::popWindows(bool pop)
{
    std::lock_guard<std::recursive_mutex> g(stackMutex());
    // The test for more than one set also keeps size() - 2 from wrapping round, as the size is
    // unsigned.
    if (windowStack.size() > 1)
        for (MMSWindow* w : windowStack[windowStack.size() - 2]) showWait(w);
    if (windowStack.empty()) return;
    for (MMSWindow* w : windowStack.back()) hideWait(w);
    if (pop) windowStack.pop_back();
}

void BaseCtrl::reshowWindows()
{
    std::lock_guard<std::recursive_mutex> g(stackMutex());
    if (windowStack.empty()) return;
    for (MMSWindow* w : windowStack.back()) showWait(w);
}

size_t BaseCtrl::getWindowStackDepth()
{
    std::lock_guard<std::recursive_mutex> g(stackMutex());
    return windowStack.size();
}

size_t BaseCtrl::getWindowStackTop() { return getWindowStackDepth(); }

// The first controller with the name wins; an unknown name gives null.
BaseCtrl* BaseCtrl::findCtrl(const std::string& name)
{
    for (BaseCtrl* c : ctrlList)
        if (c->name == name) return c;
    return nullptr;
}

MMSWindow* BaseCtrl::loadDialogFile(const std::string& file)
{
    if (!dialogManager) {
        UI_LOG(name.c_str(), "(%s) loading XML Error", file.c_str());
        return nullptr;
    }
    try {
        return dialogManager->loadDialog(file, dialogTheme);
    } catch (const std::exception& e) {
        UI_LOG(name.c_str(), "(%s) loading XML Error", file.c_str());
        return nullptr;
    }
}

// ---- toggle buttons

void BaseCtrl::buttons_getRect(MMSWidget* widget, MMSFBRectangle& rect)
{
    // The corner buttons take the whole corner of the 480x272 screen.
    std::string n = widget->getName();
    // rect comes in holding the widget's own geometry and is replaced just for these two names.
    // 416 + 64 = 480, so the back area reaches the right edge.
    if (n == "common_back") rect = MMSFBRectangle(416, 0, 64, 55);
    else if (n == "common_home") rect = MMSFBRectangle(0, 0, 64, 55);
}

void BaseCtrl::buttons_getPress(MMSWindow* window, int x, int y)
{
    for (ButtonConn* b : buttonsConn) {
        // The list can hold buttons of several windows of this controller, so those of other
        // windows are left alone.
        if (b->button->getRootWindow() != window) continue;
        MMSFBRectangle r = b->button->getGeometry();
        buttons_getRect(b->button, r);
        // Also clears the mark on buttons that do not contain the point.
        b->button->setPressed(r.contains(x, y));
    }
}

MMSWidget* BaseCtrl::buttons_getRelese(MMSWindow* window, int x, int y)
{
    ButtonConn* hit = nullptr;
    for (ButtonConn* b : buttonsConn) {
        if (b->button->getRootWindow() != window) continue;
        MMSFBRectangle r = b->button->getGeometry();
        buttons_getRect(b->button, r);
        // Counts only if the same button was pressed before, so a touch that starts elsewhere and
        // slides onto the button does nothing.
        if (r.contains(x, y) && b->button->isPressed()) {
            hit = b;
            break;
        }
    }
    if (hit) {
        hit->button->setSelected(true);
        hit->button->setPressed(false);
        playClick(true);
        unsigned next = (unsigned)hit->index + 1;
        // Wraps to the first state: with count 3, index 2 gives 3, which is above 2, so it becomes
        // 0. count must be at least 1, because with 0 the limit turns into the largest unsigned
        // value.
        if (next > (unsigned)(hit->count - 1)) next = 0;
        hit->index = (int32_t)next;
        showState(hit);
    }
    // Runs for all buttons, even without a hit, so one that the finger slid off does not stay
    // pressed.
    for (ButtonConn* b : buttonsConn) {
        b->button->setSelected(false);
        b->button->setPressed(false);
    }
    return hit ? hit->button : nullptr;
}

// Here the picture goes to the button itself, while showState() changes the separate image widget.
// focusIndex counts in order of registration; a value outside the list, such as -1, selects none.
void BaseCtrl::buttons_init(int focusIndex)
{
    for (size_t i = 0; i < buttonsConn.size(); ++i) {
        ButtonConn* b = buttonsConn[i];
        // A button registered without pictures keeps its own.
        if ((size_t)b->index < b->images.size()) b->button->setImagePath(b->images[b->index]);
        b->button->setFocusable(false);
        b->button->setSelected((int)i == focusIndex);
    }
}

MMSWidget* BaseCtrl::buttons_getInput(MMSWindow* window, MMSInputEvent* event)
{
    // Reset on every event, so the widget is set only straight after a release on a button, not
    // after a press.
    pressedWidget = nullptr;
    if (event->type == MMSINPUTEVENTTYPE_BUTTONPRESS) buttons_getPress(window, event->posx, event->posy);
    else if (event->type == MMSINPUTEVENTTYPE_BUTTONRELEASE)
        pressedWidget = buttons_getRelese(window, event->posx, event->posy);
    return pressedWidget;
}

// An index past the end of a list leaves the old text or picture in place. A missing label is
// handled by setWidgetText(), a missing image here. Buttons registered through setButtonsConn()
// have neither, so nothing changes for them.
void BaseCtrl::showState(ButtonConn* b)
{
    if (!b->texts.empty() && (size_t)b->index < b->texts.size()) setWidgetText(b->label, b->texts[b->index]);
    if (!b->images.empty() && (size_t)b->index < b->images.size() && b->image)
        b->image->setImagePath(b->images[b->index]);
}

// Returns 1 when the button was registered and 0 when a widget is missing. pairs must hold 14
// strings, text and image in turn for seven states.
int BaseCtrl::addButton(MMSWindow* window, const std::string& bname, int count, Extra extra,
                        const std::string* pairs)
{
    MMSWidget* w = window ? window->findWidget(bname) : nullptr;
    if (!w) {
        if (extra == Extra::None) UI_LOG(name.c_str(), "Not Exist Current Widget");
        return 0;
    }
    MMSWidget* value = nullptr;
    if (extra != Extra::None) {
        // The companion widget is found by name: a button "x" needs "x-value" in the same window.
        value = window->findWidget(bname + "-value");
        if (!value) {
            // The screen goes on without this button rather than ending the program.
            UI_LOG(name.c_str(), "Not Exist Button's Label [%s %s-label]", bname.c_str(), bname.c_str());
            return 0;
        }
    }
    auto* b = new ButtonConn;
    b->button = w;
    if (extra == Extra::Label) b->label = value;
    if (extra == Extra::Image) b->image = value;
    b->index = 0;
    b->count = count;
    for (int i = 0; i < 7; ++i) {
        // Empty strings are skipped and later ones move up: texts "On", "" and "Off" are stored as
        // two entries, so index 1 shows "Off". The filled entries should therefore come first,
        // without gaps.
        if (!pairs[2 * i].empty()) b->texts.push_back(pairs[2 * i]);
        if (!pairs[2 * i + 1].empty()) b->images.push_back(pairs[2 * i + 1]);
    }
    buttonsConn.push_back(b);
    return 1;
}

// Takes the parameters of the function it stands in by name, in the order that addButton() reads
// them.
#define PAIRS                                                                                            \
    const std::string pairs[14] = {text1, image1, text2, image2, text3, image3, text4,                     \
                                   image4, text5, image5, text6, image6, text7, image7}

int BaseCtrl::setButtonsConn(MMSWindow* window, const std::string& n, int count, const std::string& text1,
                             const std::string& image1, const std::string& text2, const std::string& image2,
                             const std::string& text3, const std::string& image3, const std::string& text4,
                             const std::string& image4, const std::string& text5, const std::string& image5,
                             const std::string& text6, const std::string& image6, const std::string& text7,
                             const std::string& image7)
{
    PAIRS;
    return addButton(window, n, count, Extra::None, pairs);
}

int BaseCtrl::setButtonsConnWidthLabel(MMSWindow* window, const std::string& n, int count,
                                       const std::string& text1, const std::string& image1,
                                       const std::string& text2, const std::string& image2,
                                       const std::string& text3, const std::string& image3,
                                       const std::string& text4, const std::string& image4,
                                       const std::string& text5, const std::string& image5,
                                       const std::string& text6, const std::string& image6,
                                       const std::string& text7, const std::string& image7)
{
    PAIRS;
    return addButton(window, n, count, Extra::Label, pairs);
}

int BaseCtrl::setButtonsConnWidthImg(MMSWindow* window, const std::string& n, int count,
                                     const std::string& text1, const std::string& image1,
                                     const std::string& text2, const std::string& image2,
                                     const std::string& text3, const std::string& image3,
                                     const std::string& text4, const std::string& image4,
                                     const std::string& text5, const std::string& image5,
                                     const std::string& text6, const std::string& image6,
                                     const std::string& text7, const std::string& image7)
{
    PAIRS;
    return addButton(window, n, count, Extra::Image, pairs);
}

// Frees only the record, not its widgets. The name is read from the widget, so this has to be
// called while the widget still exists.
void BaseCtrl::setButtonsDisConn(const std::string& n)
{
    for (auto it = buttonsConn.begin(); it != buttonsConn.end(); ++it)
        if ((*it)->button->getName() == n) {
            delete *it;
            buttonsConn.erase(it);
            // Returns at once because erase() has made the iterator invalid; a second button of
            // the same name stays registered.
            return;
        }
}

// An unknown name gives 0, the same as a button in its first state.
int BaseCtrl::getButtonsConnItemPos(const std::string& n)
{
    for (ButtonConn* b : buttonsConn)
        if (b->button->getName() == n) return b->index;
    return 0;
}

void BaseCtrl::setButtonsConnItemPos(const std::string& n, int pos)
{
    for (ButtonConn* b : buttonsConn) {
        if (b->button->getName() != n) continue;
        // The unsigned comparison catches negative values too: with count 3, both 3 and -1 fall
        // back to 0. Unlike the getter, this changes every button with the name.
        if ((unsigned)pos > (unsigned)(b->count - 1)) {
            UI_LOG(name.c_str(), "Over the Max Item Pos");
            b->index = 0;
        } else {
            b->index = pos;
        }
        showState(b);
    }
}

void BaseCtrl::playClick(bool)
{
    // A touchVolume of 0 means that clicks are on. playIfIdle() drops the click when another sound
    // already waits, so quick taps do not build up a queue.
    if (getSysInfoPtr()->touchVolume == 0 && pAudioPlayCtrl) pAudioPlayCtrl->playIfIdle("share/sound/waterdrop.pcm");
}
