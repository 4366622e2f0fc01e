/*
 * Shows popup dialogs over a shared root window and collects the user's answer. A usual show
 * operation waits in waitHide until the layer is free, reserves it through answerPending, loads
 * the dialog into childWindow under the mutex, connects and fills its widgets, then calls
 * showWindow. Click handlers record the answer and drop answerPending. Once the root window has
 * hidden, onPopupHide starts a timer whose handler takes the mutex and lets onHide delete the
 * child and free the layer. The loading window and the format notice take separate paths that skip
 * the wait.
 */
#include "popup_ctrl.h"

#include "base_ctrl.h"
#include "sys_helpers.h"
#include "ui_log.h"

#include <unistd.h>

#include <cstdio>

PopupCtrl* pPopupCtrl = nullptr;
int32_t loadingFrame = 0;

namespace {

constexpr const char* kRootFile = "share/script/popup_main.xml";
constexpr const char* kLoadingFile = "share/script/popup_loading.xml";
// With the 10 ms sleep in each round, waitHide gives up after about 5 seconds, plus whatever time
// its hide calls take.
constexpr int kWaitHideRounds = 501;
// A notice that waits gives up this long after its own time-out; one with
// no time-out waits at most this long at all.
constexpr unsigned kAnswerSlackMs = 2000;
constexpr unsigned kAnswerNoTimeOutMs = 120000;
constexpr unsigned kTearDownRetryMs = 10;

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

// loadDialog has to run before init, which connects signals to the windows it loaded. A failure of
// either is only logged, and init still creates the timers, so later code can use them without a
// null check.
PopupCtrl::PopupCtrl(MMSDialogManager* manager, MMSTheme* theme) : manager(manager), theme(theme)
{
    if (loadDialog() == 0) UI_LOG(name.c_str(), "%s loadDialog() Error", name.c_str());
    if (init() == 0) UI_LOG(name.c_str(), "%s init() Error", name.c_str());
    childWindow = nullptr;
    yesButton = noButton = closeButton = nullptr;
    label1 = label2 = countLabel = textBox = image = nullptr;
    formatWindow = nullptr;
    for (auto& b : langButtons) b = nullptr;
    answerPending = false;
    eventCountMode = 0;
    languageChoice = 0;
}

// Returns 1 only when both windows are loaded. The root must come first because the loading window
// is made as its child; if only the second fails, the root window stays in place.
int PopupCtrl::loadDialog()
{
    if (!manager) return 0;
    try {
        rootWindow = manager->loadDialog(kRootFile, theme);
    } catch (const std::exception&) {
        UI_LOG(name.c_str(), "(%s) loading XML Error", kRootFile);
        rootWindow = nullptr;
    }
    if (!rootWindow) return 0;
    try {
        loadingWindow = manager->loadChildDialog(kLoadingFile, theme, rootWindow);
    } catch (const std::exception&) {
        UI_LOG(name.c_str(), "(%s) loading XML Error", kLoadingFile);
        loadingWindow = nullptr;
    }
    if (!loadingWindow) {
        UI_LOG(name.c_str(), "popupLoadWindow NULL");
        return 0;
    }
    return 1;
}

int PopupCtrl::init()
{
    if (rootWindow) {
        rootWindow->onBeforeHandleInput->connect(sigc::mem_fun(*this, &PopupCtrl::onPopupInput));
        rootWindow->onAfterHide->connect(sigc::mem_fun(*this, &PopupCtrl::onPopupHide));
    }
    // The tear-down timer is created with true, to fire once per start. The timers below are
    // created with false and keep firing until a handler or onHide stops them.
    if (!closeTimer) {
        closeTimer = new MMSTimer(true);
        closeTimer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::onHideTimer));
    }
    if (loadingWindow) loadingImage = loadingWindow->findWidget("popup_loading");
    loadingTimer = new MMSTimer(false);
    loadingTimer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::updateTimeOut));
    blinkTimer = new MMSTimer(false);
    blinkTimer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::onBlinkTimer));
    eventCountTimer = new MMSTimer(false);
    eventCountTimer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::evtCountWindow));
    countDownTimer = new MMSTimer(false);
    countDownTimer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::onCountDownTimer));
    timeOut = 0;
    return 1;
}

bool PopupCtrl::isShown() { return rootWindow && rootWindow->isShown(); }

// Showing brings up the root first, then the child popup or, when none is loaded, the loading
// window. Hiding takes down the loading window if it is up, but touches the child only when
// hidePopup is true, so waitHide can call it without closing someone's open popup.
void PopupCtrl::showWindow(bool show, bool hidePopup)
{
    if (show) {
        if (!rootWindow) return;
        rootWindow->setDuration(0);
        rootWindow->setDuration((unsigned)timeOut.load());
        showWait(rootWindow);
        rootWindow->setAttribute("static_zorder", "true");
        MMSWindowManager::setToplevelWindow(rootWindow);
        MMSWindow* child = childWindow.load();
        if (child) showWait(child);
        else if (loadingWindow) showWait(loadingWindow);
        return;
    }
    // The child is not torn down under this hide (a show operation of the
    // same thread already holds the layer: EDEADLK, and it goes on).
    int locked = mutex.lock();
    if (loadingWindow && loadingWindow->isShown()) {
        UI_LOG(name.c_str(), "Hide popupLoadWindow->getName() = %s", loadingWindow->getName().c_str());
        hideWait(loadingWindow);
        if (rootWindow) hideWait(rootWindow);
    }
    MMSWindow* child = childWindow.load();
    if (hidePopup && child) {
        UI_LOG(name.c_str(), "Hide popupWindow->getName() = %s", child->getName().c_str());
        hideWait(child);
        if (rootWindow) hideWait(rootWindow);
    }
    // Unlock only what this call locked; otherwise a show operation further up the same thread
    // would lose its hold on the layer.
    if (locked == 0) mutex.unlock();
}

int PopupCtrl::showloadingWindow(int seconds)
{
    timeOut = seconds;
    if (!loadingWindow) {
        UI_LOG(name.c_str(), "Popup Error");
        return 1;
    }
    // Reserves the layer, so a popup asked for meanwhile stays in waitHide until the flag is
    // cleared or its rounds run out.
    answerPending = true;
    showWindow(true, false);
    loadingWindow->raiseToTop();
    // At 100 ms a frame, the eight pictures of updateTimeOut take 800 ms for one turn.
    loadingTimer->start(100);
    return 1;
}

// One polling step for waitAnswer: it sleeps 10 ms first, then tells whether the popup still waits
// for an answer.
bool PopupCtrl::waitShown()
{
    usleep(10 * 1000);
    return answerPending;
}

// Waits for the layer and reserves it: true means answerPending is now set and the caller must
// clear it if the load fails. Both conditions are needed, because a click clears answerPending
// while the old child still exists until onHide deletes it.
bool PopupCtrl::waitHide()
{
    for (int i = 0; i < kWaitHideRounds; i++) {
        if (childWindow.load()) {
            showWindow(false, false);
        } else if (!answerPending) {
            answerPending = true;
            return true;
        }
        usleep(10 * 1000);
    }
    UI_LOG(name.c_str(), "a popup stayed up: the new one is not shown");
    return false;
}

// Loads a dialog into childWindow and resets the answer state for it. Returns 0 with the layer
// freed when loading fails, or 0 without touching the layer when waitHide gave up.
int PopupCtrl::loadChildPopupDialog(const std::string& path, PopupShowLock* lock)
{
    if (!waitHide()) return 0;
    // The mutex is taken only after the wait. onHideTimer needs it to remove the old child, so
    // holding it during waitHide would keep the layer occupied until the wait ran out.
    if (lock) lock->take();
    MMSWindow* w = nullptr;
    try {
        w = manager ? manager->loadChildDialog(path, theme, rootWindow) : nullptr;
    } catch (const std::exception&) {
        // A broken dialog is never shown half-built: give the layer back.
        UI_LOG(name.c_str(), "(%s) loading XML Error", path.c_str());
        answerPending = false;
        return 0;
    }
    if (!w) {
        UI_LOG(name.c_str(), "popupWindow NULL");
        // waitHide set this flag for the new popup. Left set, it would make each later show wait
        // out its rounds and fail.
        answerPending = false;
        return 0;
    }
    childWindow = w;
    yes = false;
    no = false;
    rearCamShown = false;
    answerPending = true;
    countDown = 10;
    return 1;
}

// Loads into formatWindow, a slot of its own, so the notice neither waits for the layer nor
// replaces the current child. onHide deletes it together with the child.
int PopupCtrl::formatNotiloadChildPopupDialog(const std::string& path)
{
    MMSWindow* w = nullptr;
    try {
        w = manager ? manager->loadChildDialog(path, theme, rootWindow) : nullptr;
    } catch (const std::exception&) {
        UI_LOG(name.c_str(), "(%s) loading XML Error", path.c_str());
        return 0;
    }
    if (!w) {
        UI_LOG(name.c_str(), "popupWindow NULL");
        return 0;
    }
    formatWindow = w;
    return 1;
}

// Returns the loaded child, or null with *result set to what the show operation should return: 0
// when loading failed, 1 when the child was already gone again. On success *result is untouched.
MMSWindow* PopupCtrl::openChild(const char* file, int seconds, int* result, PopupShowLock* lock)
{
    if (loadChildPopupDialog(std::string("share/script/") + file, lock) == 0) {
        *result = 0;
        return nullptr;
    }
    // Set only once the layer belongs to this popup; showWindow and waitAnswer read it from here.
    timeOut = seconds;
    MMSWindow* child = childWindow.load();
    if (!child) {
        UI_LOG(name.c_str(), "Popup Error");
        *result = 1;
    }
    return child;
}

// Finds a widget in the child, stores it in slot and connects its click. False means the dialog
// lacks the widget, and the callers then end without showing it.
bool PopupCtrl::connect(MMSWidget** slot, const char* widget, void (PopupCtrl::*handler)(MMSWidget*))
{
    MMSWindow* child = childWindow.load();
    MMSWidget* w = child ? child->findWidget(widget) : nullptr;
    if (!w) {
        UI_LOG(name.c_str(), "no %s in the popup", widget);
        return false;
    }
    if (slot) *slot = w;
    // The connection is kept so that onHide can cut it before the child is deleted; the bound
    // protects the fixed-size array.
    if (connCount < (int)(sizeof buttonConns / sizeof buttonConns[0]))
        buttonConns[connCount++] = w->onClick->connect(sigc::mem_fun(*this, handler));
    return true;
}

void PopupCtrl::waitAnswer()
{
    int t = timeOut;
    // A time-out of 5 seconds gives 5 * 1000 + 2000 = 7000 ms; 0 or less gives 120000 ms. The
    // slack lets the window's own time-out act first.
    unsigned limit = t > 0 ? (unsigned)t * 1000u + kAnswerSlackMs : kAnswerNoTimeOutMs;
    uint64_t start = mmsMonotonicMs();
    while (waitShown()) {
        if (mmsMonotonicMs() - start > limit) {
            UI_LOG(name.c_str(), "popup not closed in %u ms: closing it", limit);
            // Passing true also hides the child. The loop ends here even if answerPending is still
            // set, so the caller gets control back.
            showWindow(false, true);
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// show operations

namespace {
void setImage(MMSWidget* w, const std::string& path)
{
    if (w) w->setImagePath(path);
}
}  // namespace

// The common shape of a show: open the dialog, connect the answers it has,
// fill its picture and texts, show it; a notice that waits holds the caller
// until its answer or its time-out.
int PopupCtrl::showPopup(const PopupLayout& layout, int seconds, const std::string& text1, const std::string& text2,
                         const std::string& img)
{
    int r = 1;
    // The lock object covers the early returns below as well; openChild passes it on so that it is
    // taken once the layer is free.
    PopupShowLock lock(mutex);
    MMSWindow* c = openChild(layout.file, seconds, &r, &lock);
    if (!c) return r;
    if ((layout.buttons & kYesNo) && (!connect(&yesButton, "popup_yes", &PopupCtrl::onYesClick) ||
                                    !connect(&noButton, "popup_no", &PopupCtrl::onNoClick)))
        return 0;
    // The close button shares onNoClick, so closing a popup this way counts as a "no".
    if ((layout.buttons & kClose) && !connect(&closeButton, "popup-l-x", &PopupCtrl::onNoClick)) return 0;
    if (layout.image) {
        // A missing picture does not stop the popup: setImage skips a null widget. A missing
        // button, by contrast, ends the show above.
        image = c->findWidget(layout.image);
        setImage(image, img);
    }
    if (layout.text1) {
        // slot1 is a pointer to member that picks where the first text's widget is kept, label1 or
        // textBox, so that one routine serves both kinds of layout.
        this->*layout.slot1 = c->findWidget(layout.text1);
        setWidgetText(this->*layout.slot1, text1);
    }
    if (layout.text2) {
        label2 = c->findWidget(layout.text2);
        setWidgetText(label2, text2);
    }
    showWindow(true, false);
    if (layout.wait) {
        // Must come before the wait: onHideTimer cannot tear the popup down while this thread
        // holds the mutex.
        lock.release();
        waitAnswer();
    }
    return 1;
}

// The layout's last value is true, so this call returns only after an answer, a tear-down or the
// limit in waitAnswer. The first text goes to the widget "popup-l-x-1".
int PopupCtrl::popup_save_check(int seconds, const std::string& text)
{
    return showPopup({"popup_save_set.xml", kClose, nullptr, &PopupCtrl::label1, "popup-l-x-1", nullptr, true}, seconds, text, "", "");
}

int PopupCtrl::popup_save_keepfile(int seconds, const std::string& text)
{
    return showPopup({"popup_save_keepfile.xml", kClose, nullptr, &PopupCtrl::textBox, "popup-tb", nullptr, true}, seconds, text, "", "");
}

int PopupCtrl::popup_erase_keepfile(int seconds, const std::string& text)
{
    return showPopup({"popup_erase_keepfile.xml", kClose, nullptr, &PopupCtrl::label1, "popup-l-x-1", nullptr, true}, seconds, text, "", "");
}

// With no buttons connected, no click handler can end this wait; the window's tear-down does, or
// the limit in waitAnswer.
int PopupCtrl::popup_gps_check(int seconds, const std::string& text)
{
    return showPopup({"popup_m_gps.xml", 0, nullptr, &PopupCtrl::label1, "popup-l-x-1", nullptr, true}, seconds, text, "", "");
}

int PopupCtrl::popup_mycar_guide(int seconds, const std::string& text)
{
    return showPopup({"popup_mycar_guide.xml", kClose, nullptr, &PopupCtrl::textBox, "popup-tb", nullptr, true}, seconds, text, "", "");
}

int PopupCtrl::popup_lcd_off_temp(int seconds, const std::string& text, const std::string& img)
{
    return showPopup({"popup_lcd_off_temp.xml", 0, "popup-full-l1-img", &PopupCtrl::textBox, "popup-tb", nullptr, true}, seconds, text, "", img);
}

// Unlike the popups above, this one returns as soon as it is shown; the handlers record the answer
// in yes or no later.
int PopupCtrl::popup_voltage_cut(int seconds, const std::string& text1, const std::string& text2,
                                 const std::string& img)
{
    return showPopup({"popup_voltage_cut.xml", kYesNo, "popup-l-img", &PopupCtrl::label1, "popup-l-label1", "popup-l-label2", false}, seconds, text1, text2, img);
}

int PopupCtrl::show_L2_Window(int seconds, const std::string& text1, const std::string& text2,
                              const std::string& img)
{
    return showPopup({"popup_l.xml", kYesNo, "popup-l-img", &PopupCtrl::label1, "popup-l-label1", "popup-l-label2", false}, seconds, text1, text2, img);
}

// Uses the same dialog file as show_L2_Window but leaves the second label alone, as its layout
// names no widget for it.
int PopupCtrl::show_L1_Window(int seconds, const std::string& text, const std::string& img)
{
    return showPopup({"popup_l.xml", kYesNo, "popup-l-img", &PopupCtrl::label1, "popup-l-label1", nullptr, false}, seconds, text, "", img);
}

int PopupCtrl::show_M_Window(int seconds, const std::string& text)
{
    return showPopup({"popup_m.xml", kYesNo | kClose, nullptr, &PopupCtrl::label1, "popup-l-x-1", nullptr, false}, seconds, text, "", "");
}

int PopupCtrl::show_M2_Window(int seconds, const std::string& text1, const std::string& text2)
{
    return showPopup({"popup_m2.xml", kYesNo | kClose, nullptr, &PopupCtrl::label1, "popup-m-1", "popup-m-2", false}, seconds, text1, text2, "");
}

int PopupCtrl::show_full_l_Window(int seconds, const std::string& text, const std::string& img)
{
    return showPopup({"popup_full_l.xml", 0, "popup-full-l1-img", &PopupCtrl::label1, "popup-full-l1-label", nullptr, false}, seconds, text, "", img);
}

int PopupCtrl::show_full_l2_Window(int seconds, const std::string& text1, const std::string& text2,
                                   const std::string& img)
{
    return showPopup({"popup_full_l2.xml", 0, "popup-full-l2-img", &PopupCtrl::label1, "popup-full-l2-label1", "popup-full-l2-label2", false}, seconds, text1, text2, img);
}

// slot1 may be null here because showPopup uses it only when the layout names a first text widget.
int PopupCtrl::show_booting_img_Window(int seconds)
{
    return showPopup({"popup_booting_img.xml", 0, nullptr, nullptr, nullptr, nullptr, false}, seconds, "", "", "");
}

int PopupCtrl::show_img_Window(int seconds)
{
    return showPopup({"popup_img.xml", 0, nullptr, nullptr, nullptr, nullptr, false}, seconds, "", "", "");
}

bool PopupCtrl::show_event_Window(int seconds, int count)
{
    int r = 1;
    PopupShowLock lock(mutex);
    MMSWindow* c = openChild("popup_l3.xml", seconds, &r, &lock);
    // A failed load leaves r at 0 and gives false; a child that vanished after loading sets r to 1
    // and gives true.
    if (!c) return r != 0;
    if (!connect(&yesButton, "popup_yes", &PopupCtrl::onYesClick)) return false;
    if (!connect(&noButton, "popup_no", &PopupCtrl::onNoClick)) return false;
    countLabel = c->findWidget("evt_cnt");
    setWidgetText(countLabel, std::to_string(count) + MMSTranslator::translate("LIVEVIEW_MSG_COUNT"));
    showWindow(true, false);
    return true;
}

bool PopupCtrl::show_park_rec_Window(int seconds, const std::string& text, const std::string& img)
{
    (void)text;  // the countdown is the text
    int r = 1;
    PopupShowLock lock(mutex);
    if (loadChildPopupDialog("share/script/popup_park_rec.xml", &lock) == 0) return false;
    timeOut = seconds;
    countDown = 10;
    // One tick a second, counted by countDown and separate from seconds, which sets the window's
    // time-out.
    countDownTimer->start(1000);
    MMSWindow* c = childWindow.load();
    if (!c) {
        UI_LOG(name.c_str(), "Popup Error");
        return r != 0;
    }
    if (!connect(&noButton, "popup_no", &PopupCtrl::onNoClick)) return false;
    image = c->findWidget("popup-full-l1-img");
    setImage(image, img);
    countLabel = c->findWidget("popup-park-l-label");
    // Shows the starting value at once: the first tick comes a second later and already changes
    // the label to 9.
    setWidgetText(countLabel, "10");
    showWindow(true, false);
    return true;
}

int PopupCtrl::show_rear_cam_Window(int seconds, const std::string& text, const std::string& img)
{
    PopupShowLock lock(mutex);
    if (loadChildPopupDialog("share/script/popup_rcam.xml", &lock) == 0) return 0;
    timeOut = seconds;
    // The picture is toggled every 800 ms. The first ticks may come before image is set, which
    // onBlinkTimer allows for.
    blinkTimer->start(800);
    rearCamShown = true;
    MMSWindow* c = childWindow.load();
    if (!c) {
        UI_LOG(name.c_str(), "Popup Error");
        return 1;
    }
    image = c->findWidget("popup-rcam-img");
    setImage(image, img);
    label1 = c->findWidget("popup-rcam-label");
    setWidgetText(label1, text);
    showWindow(true, false);
    // The comparison uses the text exactly as the caller passed it; other texts only show the
    // notice.
    if (text == "REARCAM_INSERT") enableSedesIfConnected();
    return 1;
}

// Waits for a language choice with a time-out of 10 seconds, so waitAnswer gives up after 12000
// ms. Without a click on a known button, languageChoice keeps its former value.
int PopupCtrl::showLangOptionWindow()
{
    int r = 1;
    PopupShowLock lock(mutex);
    MMSWindow* c = openChild("sys_language.xml", 10, &r, &lock);
    if (!c) return r;
    static const char* kLang[3] = {"setting-korean", "setting-english", "setting-japanese"};
    // The three buttons share one handler, which tells them apart by widget name, so these names
    // must match those in onLanguageSelect.
    for (int i = 0; i < 3; i++)
        if (!connect(&langButtons[i], kLang[i], &PopupCtrl::onLanguageSelect)) return 0;
    showWindow(true, false);
    lock.release();
    waitAnswer();
    return 1;
}

int PopupCtrl::popup_notify_win(const std::string& text1, const std::string& text2, const std::string& img)
{
    if (formatNotiloadChildPopupDialog("share/script/popup_format_start.xml") == 0 || !formatWindow) {
        UI_LOG(name.c_str(), "Popup Error");
        return 1;
    }
    image = formatWindow->findWidget("popup-format-img");
    setImage(image, img);
    label1 = formatWindow->findWidget("popup-format-label1");
    label2 = formatWindow->findWidget("popup-format-label2");
    setWidgetText(label1, text1);
    setWidgetText(label2, text2);
    // Brings up the root with the current child, or with the loading window when there is none;
    // the format window is then shown after them.
    showWindow(true, false);
    showWait(formatWindow);
    return 1;
}

// Gives the root window a new duration while the popup is up. timeOut keeps its value, so the next
// plain showWindow uses the old figure again.
void PopupCtrl::restartTimeOut(int seconds)
{
    touched.emit(true);
    if (rootWindow) rootWindow->setDuration((unsigned)seconds);
}

void PopupCtrl::showRootWindow(bool show)
{
    if (!rootWindow) return;
    if (show) {
        // Duration 0 removes a time-out left from an earlier popup before the root is shown by
        // itself.
        rootWindow->setDuration(0);
        showWait(rootWindow);
        MMSWindowManager::setToplevelWindow(rootWindow);
    } else {
        hideWait(rootWindow);
    }
}

// ---------------------------------------------------------------------------
// handlers

void PopupCtrl::onYesClick(MMSWidget*)
{
    // onPopupInput sets this mode when a button is pressed in the event count popup. The hide is
    // then left to evtCountWindow, started 1 ms later, instead of being done inside the click.
    if (eventCountMode == 1) {
        eventCountMode = 0;
        answerPending = false;
        yes = true;
        eventCountTimer->start(1);
        return;
    }
    answerPending = false;
    yes = true;
    // Only hides the child. Deleting it is left to onHide, so the clicked widget still exists
    // while its handler runs.
    if (MMSWindow* c = childWindow.load()) c->hide();
}

void PopupCtrl::onNoClick(MMSWidget*)
{
    // Same detour as for "yes", but evtCountWindow then emits nothing; the false answer comes from
    // onHide when it removes the event count popup.
    if (eventCountMode == 1) {
        eventCountMode = 0;
        answerPending = false;
        no = true;
        eventCountTimer->start(1);
        return;
    }
    answerPending = false;
    no = true;
    if (MMSWindow* c = childWindow.load()) c->hide();
}

void PopupCtrl::onLanguageSelect(MMSWidget* w)
{
    std::string n = w ? w->getName() : "";
    // The choice is stored before answerPending drops, so a caller leaving waitAnswer finds it in
    // place. An unknown name leaves the choice as it was.
    if (n == "setting-korean") languageChoice = 0;
    else if (n == "setting-english") languageChoice = 1;
    else if (n == "setting-japanese") languageChoice = 2;
    yes = true;
    answerPending = false;
    if (MMSWindow* c = childWindow.load()) c->hide();
}

bool PopupCtrl::onPopupInput(MMSWindow*, MMSInputEvent* e)
{
    MMSWindow* c = childWindow.load();
    // Anything but a button press is ignored, as is input with no child loaded, for instance while
    // only the loading window is up.
    if (!e || e->type != MMSINPUTEVENTTYPE_BUTTONPRESS || !c) return false;
    touched.emit(true);
    std::string n = c->getName();
    // The mode is set again on each press by the child's name, so a value left from an event count
    // popup does not affect the next dialog. The guide popup closes on a press anywhere.
    if (n == "popup_event_count_window") eventCountMode = 1;
    else if (n == "popup_mycar_guide_window") showWindow(false, true);
    else eventCountMode = 0;
    return false;
}

void PopupCtrl::evtCountWindow()
{
    UI_LOG(name.c_str(), "release yes:%d, no:%d", yes ? 1 : 0, no ? 1 : 0);
    // The timer repeats, so it has to be stopped here or the root would be hidden again on each
    // tick.
    eventCountTimer->stop();
    if (rootWindow) rootWindow->hide();
    if (yes) answered.emit(true);
}

void PopupCtrl::updateTimeOut()
{
    if (!loadingWindow || !loadingWindow->isShown() || !loadingImage) return;
    // Runs through 1 to 8 and back: 0 gives 1, 7 gives 8, 8 gives 1. The files used are therefore
    // loading01.png to loading08.png, and the next loading window goes on from the last frame.
    loadingFrame = loadingFrame % 8 + 1;
    char path[64];
    snprintf(path, sizeof path, "share/images/loading/loading%02d.png", (int)loadingFrame);
    loadingImage->setImagePath(path);
}

void PopupCtrl::onCountDownTimer()
{
    // Counts 10, 9 and so on; the last number written is 1. At zero the timer stops and the label
    // stays as it is, and closing the popup is left to other code.
    int v = --countDown;
    if (v > 0) {
        setWidgetText(countLabel, std::to_string(v));
    } else {
        countDown = 0;
        countDownTimer->stop();
    }
}

void PopupCtrl::onBlinkTimer()
{
    // image is null after onHide and before a popup has set it, so a tick at either moment does
    // nothing.
    if (image) image->setVisible(!image->isVisible());
}

void PopupCtrl::onPopupHide(MMSWindow*, bool)
{
    // The tear-down runs from a timer so that the child is not deleted inside the root window's
    // own hide signal. Several hides in a row lead to one run while the timer is still pending.
    if (!closeTimer->isRunning()) closeTimer->start(1);
}

void PopupCtrl::onHideTimer()
{
    // trylock keeps the timer from blocking behind a show operation that still fills the child;
    // deleting that child now would leave it with dangling widgets.
    if (mutex.trylock() != 0) {
        // Another tear-down holds the layer: try again instead of leaving
        // the popup loaded and the layer reserved for good.
        closeTimer->start(kTearDownRetryMs);
        return;
    }
    onHide();
    mutex.unlock();
}

// Runs with the mutex held by onHideTimer. It returns the layer to its empty state; the root and
// loading windows are kept for the next popup.
void PopupCtrl::onHide()
{
    if (rootWindow) rootWindow->setDuration(0);
    // The timers stop before the widget pointers are cleared, since their handlers use countLabel
    // and image.
    loadingTimer->stop();
    blinkTimer->stop();
    countDownTimer->stop();
    // The click connections lead to widgets of the child, so they are cut before it is deleted.
    for (int i = 0; i < connCount; i++) buttonConns[i].disconnect();
    connCount = 0;
    yesButton = noButton = closeButton = nullptr;
    for (auto& b : langButtons) b = nullptr;
    label1 = label2 = countLabel = textBox = image = nullptr;
    // exchange takes the pointer out in one step, so handlers that load childWindow from now on
    // get null instead of a window being deleted.
    if (MMSWindow* c = childWindow.exchange(nullptr)) {
        if (c->getName() == "popup_event_count_window") answered.emit(false);
        if (c->isShown()) hideWait(c);
        delete c;
    }
    if (formatWindow) {
        if (formatWindow->isShown()) hideWait(formatWindow);
        delete formatWindow;
        formatWindow = nullptr;
    }
    // The loading window belongs to the layer that just closed.
    if (loadingWindow && loadingWindow->isShown()) loadingWindow->hide();
    // Cleared only after the old windows are gone, because waitHide takes this flag together with
    // an empty childWindow as leave to load the next dialog.
    answerPending = false;
    rearCamShown = false;
}
