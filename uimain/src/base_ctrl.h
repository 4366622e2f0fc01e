// BaseCtrl: the base of every screen controller of uimain and of the system
// controller: a name, event-subscription words, toggle buttons, the touch
// hand-over to the screen's own timer, and the shared window stack.
#pragma once

#include "mmsgui.h"

#include <cstdint>
#include <string>
#include <vector>

// One multi-state toggle button of a screen.
struct ButtonConn {
    MMSWidget* button = nullptr;
    MMSWidget* label = nullptr;
    MMSWidget* image = nullptr;
    int32_t index = 0;
    int32_t count = 1;
    std::vector<std::string> texts;
    std::vector<std::string> images;
};

class BaseCtrl {
public:
    BaseCtrl();
    // Controllers live for the whole run; the table below starts at slot 0.
    BaseCtrl(const BaseCtrl&) = delete;
    BaseCtrl& operator=(const BaseCtrl&) = delete;

    // ---- the 24 operations, in slot order
    virtual void initTimer() = 0;
    virtual void runHandleInput() = 0;
    virtual void startHandleInput() = 0;
    virtual void runMicomEvent() = 0;
    virtual void runReservedEvent() = 0;
    virtual void runRecordEvent(std::string status, std::string value) = 0;
    virtual void runTimeOutEvent();
    virtual void runShutDownEvent();
    virtual void runGotoLiveEvent();
    virtual void setSysInfo();
    virtual void getSysInfo();
    virtual void pushWindows(MMSWindow* w1, MMSWindow* w2, MMSWindow* w3, MMSWindow* w4, MMSWindow* w5,
                             bool show1, bool show2, bool show3, bool show4, bool show5);
    virtual void popWindows(bool pop);
    virtual void reshowWindows();
    virtual bool init() = 0;
    virtual bool loadDialog() = 0;
    virtual void showWindows(bool show);
    virtual void showCurrWindows(bool show) = 0;
    virtual int releaseCurrWindows() = 0;
    virtual bool loadingCurrentWindows() = 0;
    virtual void buttons_init(int focusIndex);
    virtual void buttons_getPress(MMSWindow* window, int x, int y);
    virtual MMSWidget* buttons_getRelese(MMSWindow* window, int x, int y);
    virtual void buttons_getRect(MMSWidget* widget, MMSFBRectangle& rect);

    // ---- subscriptions (the dispatch compares the exact values)
    void enableRecordEvent() { recordEvent = 3; }
    void disableRecordEvent() { recordEvent = 0; }
    void enableTimeOutEvent() { timeOutEvent = 4; }
    void disableTimeOutEvent() { timeOutEvent = 0; }
    void enablePlayerEvent() { playerEvent = 5; }
    void disablePlayerEvent() { playerEvent = 0; }
    void enableHandleInput() { inputEvent = 6; }
    void disableHandleInput() { inputEvent = 0; }

    // ---- toggle buttons
    MMSWidget* buttons_getInput(MMSWindow* window, MMSInputEvent* event);
    int setButtonsConn(MMSWindow* window, const std::string& name, int count, const std::string& text1 = "",
                       const std::string& image1 = "", const std::string& text2 = "",
                       const std::string& image2 = "", const std::string& text3 = "",
                       const std::string& image3 = "", const std::string& text4 = "",
                       const std::string& image4 = "", const std::string& text5 = "",
                       const std::string& image5 = "", const std::string& text6 = "",
                       const std::string& image6 = "", const std::string& text7 = "",
                       const std::string& image7 = "");
    int setButtonsConnWidthLabel(MMSWindow* window, const std::string& name, int count,
                                 const std::string& text1 = "", const std::string& image1 = "",
                                 const std::string& text2 = "", const std::string& image2 = "",
                                 const std::string& text3 = "", const std::string& image3 = "",
                                 const std::string& text4 = "", const std::string& image4 = "",
                                 const std::string& text5 = "", const std::string& image5 = "",
                                 const std::string& text6 = "", const std::string& image6 = "",
                                 const std::string& text7 = "", const std::string& image7 = "");
    int setButtonsConnWidthImg(MMSWindow* window, const std::string& name, int count,
                               const std::string& text1 = "", const std::string& image1 = "",
                               const std::string& text2 = "", const std::string& image2 = "",
                               const std::string& text3 = "", const std::string& image3 = "",
                               const std::string& text4 = "", const std::string& image4 = "",
                               const std::string& text5 = "", const std::string& image5 = "",
                               const std::string& text6 = "", const std::string& image6 = "",
                               const std::string& text7 = "", const std::string& image7 = "");
    void setButtonsDisConn(const std::string& name);
    int getButtonsConnItemPos(const std::string& name);
    void setButtonsConnItemPos(const std::string& name, int pos);

    void tracePoint() {}
    virtual void onRearCameraEnable(bool enabled) {}
    // Click sound of a released toggle button.
    void playClick(bool restartTimer);

    // Loads a dialog file with dialogManager and dialogTheme; a load that
    // throws is logged as "(%s) loading XML Error" and gives null.
    MMSWindow* loadDialogFile(const std::string& file);

    // ---- the NAND records (see nand_records.h)
    int loadTinyStorage();
    int saveTinyStorage();
    int tinyStorageToSysConfig();
    int SysConfigToTinyStorage();
    int loadGsensorStorage();
    int saveGsensorStorage();

    static BaseCtrl* findCtrl(const std::string& name);
    static size_t getWindowStackDepth();
    static size_t getWindowStackTop();

    int32_t micomEvent = 0;
    int32_t recordEvent = 0;
    int32_t timeOutEvent = 0;
    int32_t shutDownEvent = 0;
    int32_t playerEvent = 0;
    int32_t inputEvent = 0;
    MMSTimer* displayTimer = nullptr;
    std::string name;
    MMSWidget* pressedWidget = nullptr;
    std::vector<ButtonConn*> buttonsConn;

protected:
    // No virtual destructor: controllers are never deleted through the base.
    ~BaseCtrl() = default;

private:
    enum class Extra { None, Label, Image };
    int addButton(MMSWindow* window, const std::string& name, int count, Extra extra,
                  const std::string* pairs);
    static void showState(ButtonConn* b);
};

// Every controller, in order of creation; never shrinks.
extern std::vector<BaseCtrl*> ctrlList;
// Shown screens; the last set is the top.
extern std::vector<std::vector<MMSWindow*>> windowStack;
extern MMSDialogManager* dialogManager;
extern MMSDialogManager* popupDialogManager;
extern MMSTheme* dialogTheme;

// Sets a label's, button's, text box's or input's text.
void setWidgetText(MMSWidget* w, const std::string& text);
