// Windows, widgets, dialogs, themes, translations, surfaces and start-up.
//
// All window and widget state is guarded by one UI lock, taken inside
// every call; no user callback runs while it is held. Input handlers run in
// the framework's input thread, click handlers too; timers run in their
// own threads.
#pragma once

#include "mmsbase.h"

#include <sigc++/sigc++.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// ---- input

enum MMSINPUTEVENTTYPE {
    MMSINPUTEVENTTYPE_NONE = 0,
    MMSINPUTEVENTTYPE_KEYPRESS = 1,
    MMSINPUTEVENTTYPE_KEYRELEASE = 2,
    MMSINPUTEVENTTYPE_BUTTONPRESS = 3,
    MMSINPUTEVENTTYPE_BUTTONRELEASE = 4,
    MMSINPUTEVENTTYPE_AXISMOTION = 5,
};

struct MMSInputEvent {
    MMSINPUTEVENTTYPE type = MMSINPUTEVENTTYPE_NONE;
    int16_t posx = 0;  // window coordinates of the window receiving it
    int16_t posy = 0;
};

// ---- surfaces

enum MMSFBSurfacePixelFormat { MMSFB_PF_NONE = 0, MMSFB_PF_RGB16 = 1, MMSFB_PF_ARGB = 2 };

class MMSFBSurface {
public:
    MMSFBSurface(int w, int h, MMSFBSurfacePixelFormat pf = MMSFB_PF_ARGB);
    ~MMSFBSurface();
    MMSFBSurface(const MMSFBSurface&) = delete;
    MMSFBSurface& operator=(const MMSFBSurface&) = delete;

    bool isValid() const { return cs != nullptr; }
    int getWidth() const { return width; }
    int getHeight() const { return height; }
    MMSFBSurfacePixelFormat getPixelFormat() const { return format; }
    // Content is kept in its top-left corner where it fits.
    bool resize(int w, int h);
    bool clear(const MMSFBColor& c = MMSFBColor(0, 0, 0, 0));
    // Stretches the src rectangle of a pixel buffer (w x h, pitch bytes a
    // row, RGB16 or ARGB) onto the dst rectangle of this surface. Null
    // rectangles mean the whole buffer / the whole surface.
    bool stretchBlitBuffer(const void* buf, int pitch, MMSFBSurfacePixelFormat pf, int w, int h,
                           const MMSFBRectangle* src = nullptr, const MMSFBRectangle* dst = nullptr);
    bool stretchBlit(MMSFBSurface* from, const MMSFBRectangle* src = nullptr,
                     const MMSFBRectangle* dst = nullptr);
    // One-to-one copy of src (whole when null) to x, y, converting formats.
    bool blit(MMSFBSurface* from, const MMSFBRectangle* src = nullptr, int x = 0, int y = 0);
    // Pixel access for tests and ports: bytes, stride.
    const unsigned char* data();
    int stride();
    // The cairo surface behind it (framework internal use).
    void* cairoSurface() { return cs; }

private:
    int width = 0, height = 0;
    MMSFBSurfacePixelFormat format;
    void* cs = nullptr;  // cairo_surface_t*
};

// ---- widgets

class MMSWindow;
struct MMSWindowState;
MMSWindow* mmsAdoptWindow(std::shared_ptr<MMSWindowState> s);

enum MMSWIDGETTYPE {
    MMSWIDGETTYPE_LABEL,
    MMSWIDGETTYPE_BUTTON,
    MMSWIDGETTYPE_IMAGE,
    MMSWIDGETTYPE_MENU,
    MMSWIDGETTYPE_MENUITEM,
    MMSWIDGETTYPE_TEXTBOX,
    MMSWIDGETTYPE_PROGRESSBAR,
    MMSWIDGETTYPE_SLIDER,
    MMSWIDGETTYPE_INPUT,
};

enum MMSALIGNMENT { MMSALIGNMENT_LEFT, MMSALIGNMENT_CENTER, MMSALIGNMENT_RIGHT };

class MMSWidget {
public:
    virtual ~MMSWidget();
    MMSWidget(const MMSWidget&) = delete;
    MMSWidget& operator=(const MMSWidget&) = delete;

    MMSWIDGETTYPE getType() const { return type; }
    std::string getName();
    // Geometry in the window (for widgets in a menu item: in the item).
    MMSFBRectangle getGeometry();
    void setGeometry(const MMSFBRectangle& r);
    void setVisible(bool visible, bool refresh = true);
    bool isVisible();
    void setPressed(bool pressed, bool refresh = true);
    bool isPressed();
    void setSelected(bool selected, bool refresh = true);
    bool isSelected();
    void setActivated(bool activated, bool refresh = true);
    bool isActivated();
    void setFocusable(bool focusable, bool refresh = true);
    bool isFocusable();
    void setTextColor(const MMSFBColor& c, bool refresh = true);
    MMSFBColor getTextColor();
    void setBgColor(const MMSFBColor& c, bool refresh = true);
    void setData(const std::string& data);
    std::string getData();
    void refresh();
    // Searches this widget's children (menu items and their widgets).
    MMSWidget* findWidget(const std::string& name);
    MMSWindow* getRootWindow();

    // Press and release on this widget with no window handler consuming
    // either event.
    sigc::signal<void, MMSWidget*>* onClick;

    // Common picture of the widget (image widget, button's normal look).
    void setImagePath(const std::string& path, bool refresh = true);
    std::string getImagePath();

protected:
    MMSWidget(MMSWIDGETTYPE t, MMSWindowState* w);

public:  // framework internals
    friend struct MMSWindowState;
    friend class MMSMenuWidget;
    MMSWIDGETTYPE type;
    MMSWindowState* win;
    MMSWidget* parent = nullptr;
    std::string name;
    MMSFBRectangle geom;
    bool visible = true, pressed = false, selected = false, activated = true, focusable = true;
    MMSFBColor textColor{255, 255, 255, 255};
    MMSFBColor bgColor{0, 0, 0, 0};
    MMSFBColor selBgColor{0, 0, 0, 0};
    std::string data;
    std::string text;  // label, button caption, text box, input
    std::string font;  // font file, "" for the theme's
    int fontSize = 0;  // 0: the theme's
    MMSALIGNMENT align = MMSALIGNMENT_LEFT;
    // Pictures: 0 normal, 1 pressed, 2 selected, 3 selected and pressed.
    std::string images[4];
    int progress = 0;  // progress bar percent, slider position percent
    MMSFBColor fgColor{255, 255, 255, 255};
    std::vector<std::unique_ptr<MMSWidget>> children;
    std::unique_ptr<MMSWidget> cloneInto(MMSWindowState* w) const;
};

class MMSLabelWidget : public MMSWidget {
public:
    explicit MMSLabelWidget(MMSWindowState* w) : MMSWidget(MMSWIDGETTYPE_LABEL, w) {}
    // A translation key or literal text; read back as given.
    void setText(const std::string& text, bool refresh = true);
    std::string getText();
    // What is drawn: the current language's text for the key, else the text.
    std::string getTranslatedText();
};

class MMSButtonWidget : public MMSWidget {
public:
    explicit MMSButtonWidget(MMSWindowState* w) : MMSWidget(MMSWIDGETTYPE_BUTTON, w) {}
    void setImage(const std::string& path, bool refresh = true) { setImagePath(path, refresh); }
    void setPressedImage(const std::string& path, bool refresh = true);
    void setSelectedImage(const std::string& path, bool refresh = true);
    void setSelectedPressedImage(const std::string& path, bool refresh = true);
    // The picture drawn for the current state.
    std::string getCurrentImage();
    void setText(const std::string& text, bool refresh = true);
    std::string getText();
};

class MMSImageWidget : public MMSWidget {
public:
    explicit MMSImageWidget(MMSWindowState* w) : MMSWidget(MMSWIDGETTYPE_IMAGE, w) {}
    void setImage(const std::string& path, bool refresh = true) { setImagePath(path, refresh); }
    std::string getImage() { return getImagePath(); }
};

class MMSTextBoxWidget : public MMSWidget {
public:
    explicit MMSTextBoxWidget(MMSWindowState* w) : MMSWidget(MMSWIDGETTYPE_TEXTBOX, w) {}
    void setText(const std::string& text, bool refresh = true);
    std::string getText();
};

class MMSProgressBarWidget : public MMSWidget {
public:
    explicit MMSProgressBarWidget(MMSWindowState* w) : MMSWidget(MMSWIDGETTYPE_PROGRESSBAR, w) {}
    void setProgress(int percent, bool refresh = true);  // clamped to 0..100
    int getProgress();
};

class MMSSliderWidget : public MMSWidget {
public:
    explicit MMSSliderWidget(MMSWindowState* w) : MMSWidget(MMSWIDGETTYPE_SLIDER, w) {}
    void setPosition(int percent, bool refresh = true);  // clamped to 0..100
    int getPosition();
};

class MMSInputWidget : public MMSWidget {
public:
    explicit MMSInputWidget(MMSWindowState* w) : MMSWidget(MMSWIDGETTYPE_INPUT, w) {}
    void setText(const std::string& text, bool refresh = true);
    std::string getText();
};

// A menu: rows made from its item template, stacked downwards.
class MMSMenuWidget : public MMSWidget {
public:
    explicit MMSMenuWidget(MMSWindowState* w);
    ~MMSMenuWidget() override;
    // Creates an item from the template and appends it; returns the item
    // (null when the menu has no template).
    MMSWidget* newItem();
    // newItem() adds the item already: true when item is one of this menu's.
    bool addItem(MMSWidget* item);
    void clear();
    unsigned int getSize();
    MMSWidget* getItem(unsigned int index);
    // -1 when none is selected.
    int getSelected();
    void setSelected(int index, bool refresh = true);
    // The item under a point in window coordinates, or null.
    MMSWidget* getItemAt(int x, int y);

    sigc::signal<void, MMSWidget*>* onSelectItem;

    std::unique_ptr<MMSWidget> itemTemplate;  // framework internal
    int itemHeight = 0;
    int selectedIndex = -1;
};

// ---- windows

enum MMSWINDOWTYPE { MMSWINDOWTYPE_ROOTWINDOW, MMSWINDOWTYPE_MAINWINDOW, MMSWINDOWTYPE_POPUPWINDOW,
                     MMSWINDOWTYPE_CHILDWINDOW };

// Accumulator of the before-input signal: the event is consumed when any
// handler returns true; every handler runs.
struct MMSInputConsumed {
    typedef bool result_type;
    template <class I>
    result_type operator()(I first, I last) const
    {
        bool consumed = false;
        for (; first != last; ++first)
            if (*first) consumed = true;
        return consumed;
    }
};

typedef sigc::signal<bool, MMSWindow*, MMSInputEvent*>::accumulated<MMSInputConsumed>
    MMSBeforeInputSignal;

class MMSWindow {
public:
    // Deleting a window hides it, removes it with its children from the
    // screen and frees it once no framework thread uses it any more; it is
    // safe while shown and from inside its own input handler.
    ~MMSWindow();
    MMSWindow(const MMSWindow&) = delete;
    MMSWindow& operator=(const MMSWindow&) = delete;

    std::string getName();
    MMSWINDOWTYPE getType();
    bool show();
    // goback is accepted for callers that pass it; hiding never navigates.
    bool hide(bool goback = false, bool wait = false);
    bool isShown();
    // Bounded waits (ms) until the window manager has drawn the change.
    bool waitUntilShown(unsigned int timeoutMs = 3000);
    bool waitUntilHidden(unsigned int timeoutMs = 3000);
    // The window hides itself this many seconds after it was shown; 0
    // never. Setting it while shown restarts the count.
    void setDuration(unsigned int seconds);
    unsigned int getDuration();
    // To the top of its layer, or for a child window of its parent's
    // children (zlevel is accepted and ignored).
    void raiseToTop(int zlevel = 0);
    void lowerToBottom();
    bool moveTo(int x, int y, bool refresh = true);
    MMSFBRectangle getGeometry();
    // Width as text: "NNNpx" (or a bare number).
    bool setWidth(const std::string& width, bool refresh = true);
    bool setHeight(const std::string& height, bool refresh = true);
    void setBgColor(const MMSFBColor& c, bool refresh = true);
    // "" clears the picture.
    void setBgImagePath(const std::string& path, bool refresh = true);
    std::string getBgImagePath();
    // The surface is copied; null clears.
    void setBgImage(MMSFBSurface* surface, bool refresh = true);
    void setFocusable(bool focusable);
    bool isFocusable();
    // Children keep their stacking order when shown ("static_zorder").
    void setStaticZOrder(bool on);
    bool getStaticZOrder();
    // Window attributes by their dialog-file names: "static_zorder",
    // "focusable" ("true"/"false"), "duration" (seconds), "bgcolor",
    // "bgimage". False for an unknown name or a bad value.
    bool setAttribute(const std::string& name, const std::string& value);
    void refresh();
    MMSWidget* findWidget(const std::string& name);
    MMSWindow* findWindow(const std::string& name);
    MMSWindow* getParent();

    // Before the window's widgets see an input event; returns whether a
    // handler consumed it.
    MMSBeforeInputSignal* onBeforeHandleInput;
    // Just before a shown window hides (by hide() or its duration).
    sigc::signal<void, MMSWindow*>* onBeforeHide;
    // After the window was hidden (by hide() or its duration): window, goback.
    sigc::signal<void, MMSWindow*, bool>* onAfterHide;

    std::shared_ptr<MMSWindowState> state;  // framework internal

private:
    friend struct MMSWindowState;
    friend class MMSDialogManager;
    friend MMSWindow* mmsAdoptWindow(std::shared_ptr<MMSWindowState> s);
    explicit MMSWindow(std::shared_ptr<MMSWindowState> s);
};

// ---- themes and translations

class MMSTheme {
public:
    explicit MMSTheme(const std::string& name = "default") : name(name) {}
    std::string getName() const { return name; }

private:
    std::string name;
};

class MMSThemeManager {
public:
    // Loads share/themes/<name>/ (its theme.xml when present) and makes it
    // current: pictures are looked up there first. False when the folder
    // is missing; the current theme stays.
    static bool loadTheme(const std::string& name);
    static std::string getCurrentTheme();
    static MMSTheme* getTheme();
};

class MMSTranslator {
public:
    // Selects the translation table of a language code (share/translations
    // lang_<code>.xml); a code without a table shows keys as they are.
    static bool setTargetLang(int code);
    static int getTargetLang();
    // The text for key in the current language, or key itself.
    static std::string translate(const std::string& key);
};

// ---- dialogs

class MMSDialogManagerError : public std::runtime_error {
public:
    explicit MMSDialogManagerError(const std::string& what) : std::runtime_error(what) {}
};

class MMSDialogManager {
public:
    explicit MMSDialogManager(bool leaveWindow = false);
    ~MMSDialogManager();
    // Loads a dialog file into a new top-level window and keeps it as this
    // manager's root. Throws MMSDialogManagerError for a missing or
    // malformed file; returns null when the file holds no window.
    MMSWindow* loadDialog(const std::string& filename, MMSTheme* theme = nullptr);
    // Loads a dialog whose window becomes a child of the root window (or
    // of parent); the same errors as loadDialog; null without a root.
    MMSWindow* loadChildDialog(const std::string& filename, MMSTheme* theme = nullptr,
                               MMSWindow* parent = nullptr);
    MMSWindow* getWindow() { return root; }

private:
    MMSWindow* root = nullptr;
};

// Checks a dialog file against the dialect; false with the reason.
bool mmsValidateDialog(const std::string& filename, std::string* error);

// ---- window manager

class MMSWindowManager {
public:
    // The window to keep above the others of its layer.
    static void setToplevelWindow(MMSWindow* w);
    static MMSWindow* getToplevelWindow();
    static MMSFBRectangle getScreenGeometry();
};

// ---- start-up

// Initialisation flags. The window manager, events, theme and display
// always start; MMSINIT_INPUTS opens the touch device and MMSINIT_BANNER
// prints the application name. The other bits are accepted as given.
enum {
    MMSINIT_WINDOWMANAGER = 0x001,
    MMSINIT_PLUGINMANAGER = 0x002,
    MMSINIT_EVENTS = 0x004,
    MMSINIT_GRAPHICS = 0x008,
    MMSINIT_INPUTS = 0x010,
    MMSINIT_THEMEMANAGER = 0x020,
    MMSINIT_BANNER = 0x040,
    MMSINIT_TRANSLATOR = 0x100,
    MMSINIT_FONTS = 0x200,
};

// Starts the framework from the run-control file (and "--disko:" options
// among the arguments, which win over it): display, input, theme,
// language and the window manager and input threads. False when the
// run-control file is missing or malformed or the display cannot start.
bool mmsInit(int flags, int argc, char** argv, const std::string& configfile,
             const std::string& appname = "", const std::string& iconname = "");
// Stops the framework's threads and frees every window (tests, shutdown).
void mmsRelease();
bool mmsIsInitialized();
