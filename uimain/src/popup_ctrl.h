// PopupCtrl: the popup layer over every screen: one root window, one child
// popup at a time inside it (notice, question, language choice,
// countdown), the loading window with its animation and the format notice.
// Any thread shows a popup and then goes on or polls waitShown. Whatever
// hides the root window, the child is torn down 1 ms later on closeTimer.
#pragma once

#include "mmsbase.h"
#include "mmsgui.h"

#include <sigc++/sigc++.h>

#include <atomic>
#include <cstdint>
#include <string>

// Held by a show operation from the reservation of the layer until its
// popup is shown, so that a tear-down (which only try-locks and retries)
// never deletes a child another thread is still building or showing.
class PopupShowLock {
public:
    explicit PopupShowLock(MMSMutex& m) : m(m) {}
    ~PopupShowLock() { release(); }
    PopupShowLock(const PopupShowLock&) = delete;
    PopupShowLock& operator=(const PopupShowLock&) = delete;
    void take()
    {
        if (!held && m.lock() == 0) held = true;
    }
    void release()
    {
        if (held) m.unlock();
        held = false;
    }

private:
    MMSMutex& m;
    bool held = false;
};

class PopupCtrl {
public:
    PopupCtrl(MMSDialogManager* manager, MMSTheme* theme);
    PopupCtrl(const PopupCtrl&) = delete;
    PopupCtrl& operator=(const PopupCtrl&) = delete;

    // Root and loading window; 0 when either is missing or its file throws.
    int loadDialog();
    int init();

    bool isYes() const { return yes; }
    bool isNo() const { return no; }
    bool isRearCamShown() const { return rearCamShown; }
    int getLanguageChoice() const { return languageChoice; }
    void setLanguageChoice(int v) { languageChoice = v; }
    bool isShown();
    bool isLoaded() const { return rootWindow != nullptr; }

    void showWindow(bool show, bool hidePopup);
    int showloadingWindow(int seconds);
    // Sleeps 10 ms and tells whether a popup still waits for its answer.
    bool waitShown();
    // Up to 501 rounds of 10 ms for the child popup to go; then reserves
    // the layer. False when a child stayed up.
    bool waitHide();
    // 0 when the layer could not be reserved or the file is missing or
    // throws (the reservation is then given back).
    int loadChildPopupDialog(const std::string& path, PopupShowLock* lock = nullptr);
    int formatNotiloadChildPopupDialog(const std::string& path);

    // ---- show operations; texts are translation keys
    int popup_save_check(int seconds, const std::string& text);
    int popup_save_keepfile(int seconds, const std::string& text);
    int popup_erase_keepfile(int seconds, const std::string& text);
    int popup_gps_check(int seconds, const std::string& text);
    int popup_mycar_guide(int seconds, const std::string& text);
    int popup_lcd_off_temp(int seconds, const std::string& text, const std::string& image);
    int popup_voltage_cut(int seconds, const std::string& text1, const std::string& text2,
                          const std::string& image);
    int show_L2_Window(int seconds, const std::string& text1, const std::string& text2,
                       const std::string& image);
    int show_L1_Window(int seconds, const std::string& text, const std::string& image);
    int show_M_Window(int seconds, const std::string& text);
    int show_M2_Window(int seconds, const std::string& text1, const std::string& text2);
    int show_full_l_Window(int seconds, const std::string& text, const std::string& image);
    int show_full_l2_Window(int seconds, const std::string& text1, const std::string& text2,
                            const std::string& image);
    int show_booting_img_Window(int seconds);
    int show_img_Window(int seconds);
    bool show_event_Window(int seconds, int count);
    bool show_park_rec_Window(int seconds, const std::string& text, const std::string& image);
    int show_rear_cam_Window(int seconds, const std::string& text, const std::string& image);
    int showLangOptionWindow();
    int popup_notify_win(const std::string& text1, const std::string& text2, const std::string& image);

    void restartTimeOut(int seconds);
    void showRootWindow(bool show);

    // ---- handlers (public for the framework's connections)
    void onYesClick(MMSWidget* w);
    void onNoClick(MMSWidget* w);
    void onLanguageSelect(MMSWidget* w);
    bool onPopupInput(MMSWindow* w, MMSInputEvent* e);
    void evtCountWindow();
    void updateTimeOut();
    void onCountDownTimer();
    void onBlinkTimer();
    void onPopupHide(MMSWindow* w, bool goback);
    void onHideTimer();
    void onHide();

    std::string name = "PopupCtrl";
    std::atomic<int32_t> timeOut{0};
    MMSDialogManager* manager;
    MMSTheme* theme;
    std::atomic<bool> yes{false};
    std::atomic<bool> no{false};
    std::atomic<bool> answerPending{false};
    std::atomic<bool> rearCamShown{false};
    std::atomic<int32_t> languageChoice{0};
    std::atomic<int32_t> countDown{10};
    // Held while a popup is torn down; a tear-down that finds it taken is
    // tried again shortly rather than dropped.
    MMSMutex mutex{true};
    MMSTimer* closeTimer = nullptr;
    sigc::signal<void, bool> touched;
    sigc::signal<void, bool> answered;
    MMSWindow* rootWindow = nullptr;
    std::atomic<MMSWindow*> childWindow{nullptr};
    MMSWindow* formatWindow = nullptr;
    MMSWindow* loadingWindow = nullptr;
    MMSWidget* label1 = nullptr;
    MMSWidget* label2 = nullptr;
    MMSWidget* countLabel = nullptr;
    MMSWidget* textBox = nullptr;
    MMSWidget* image = nullptr;
    MMSWidget* yesButton = nullptr;
    MMSWidget* noButton = nullptr;
    MMSWidget* closeButton = nullptr;
    MMSWidget* langButtons[3] = {};
    MMSWidget* loadingImage = nullptr;
    MMSTimer* loadingTimer = nullptr;
    MMSTimer* blinkTimer = nullptr;
    MMSTimer* eventCountTimer = nullptr;
    MMSTimer* countDownTimer = nullptr;
    std::atomic<int32_t> eventCountMode{0};

private:
    // Loads the child dialog, sets the time-out; the child window or null
    // (with ok telling whether the operation should still return 1).
    MMSWindow* openChild(const char* file, int seconds, int* result, PopupShowLock* lock);
    enum { kYesNo = 1, kClose = 2 };
    // A dialog's file, its answer buttons, its picture and text widgets
    // (nullptr: none) and whether the show waits for the answer.
    struct PopupLayout {
        const char* file;
        int buttons;
        const char* image;
        MMSWidget* PopupCtrl::*slot1;
        const char* text1;
        const char* text2;
        bool wait;
    };
    int showPopup(const PopupLayout& layout, int seconds, const std::string& text1, const std::string& text2,
                  const std::string& img);
    bool connect(MMSWidget** slot, const char* widget, void (PopupCtrl::*handler)(MMSWidget*));
    void waitAnswer();
    sigc::connection buttonConns[6];
    int connCount = 0;
};

// The one popup layer.
extern PopupCtrl* pPopupCtrl;
// Position of the loading animation across showings (1..8 after the first).
extern int32_t loadingFrame;
