// The one dispatcher of uimain's named framework events in normal mode: it
// hands each "ZELTINPUTEVENT..." event to the controllers whose
// subscription words ask for it, and treats the live view and the main
// menu specially. The system controller owns one and signs it up.
#pragma once

#include "base_ctrl.h"
#include "mmsbase.h"
#include "mmsevent.h"

#include <cstdint>
#include <functional>

// Set by the live view's and the main menu's constructors.
extern BaseCtrl* liveCtrlInstance;
extern BaseCtrl* mainMenuInstance;
// 1 while the live view is on screen.
extern int32_t liveViewActive;

// What the dispatch needs of the popup layer and the power path.
struct DispatchHooks {
    std::function<bool()> popupShown;
    std::function<void()> hidePopup;             // showWindow(false, false)
    std::function<void(int)> showImagePopup;     // show_img_Window(seconds)
    std::function<void()> requestShutDown;       // does not return on the board
};

class EventDispatch {
public:
    explicit EventDispatch(DispatchHooks hooks = {}) : hooks(std::move(hooks)) {}
    // Connect to a sign-up for the prefix "ZELTINPUTEVENT".
    void onEvent(MMSEvent* event);
    MMSMutex eventMutex{true};

private:
    void hidePopupIfShown();
    DispatchHooks hooks;
};

// Posts "ZELTINPUTEVENT.MICOM" with "micom" = "RX".
void postMicomRxEvent();
