/*
 * Routes named framework events to the registered controllers by comparing the event heading and
 * then the controllers' subscription words. One mutex is held for a whole dispatch, so two events
 * do not run their handlers at the same time. Popup and power actions go through optional hooks,
 * and the live view and main menu are reached through global pointers that may be null.
 */
#include "event_dispatch.h"

#include "logger_ctrl.h"
#include "sys_helpers.h"
#include "sys_info_file.h"
#include "ui_log.h"

#include <cstdlib>
#include <unistd.h>

BaseCtrl* liveCtrlInstance = nullptr;
BaseCtrl* mainMenuInstance = nullptr;
int32_t liveViewActive = 1;

void EventDispatch::hidePopupIfShown()
{
    // An empty std::function throws when called, so both hooks are tested before use.
    if (hooks.popupShown && hooks.popupShown() && hooks.hidePopup) hooks.hidePopup();
}

void EventDispatch::onEvent(MMSEvent* event)
{
    // The framework delivers an event sent from inside a handler after this
    // dispatch has returned, so the lock is never waited on by its holder.
    while (eventMutex.trylock() != 0) usleep(10 * 1000);
    const std::string& n = event->getHeading();
    if (n == "ZELTINPUTEVENT.LDWS") {
        std::string status = event->getData("status"), value = event->getData("value");
        int v = atoi(value.c_str());
        UI_LOG("SysCtrl", "status: %s, value: %s, type: %d", status.c_str(), value.c_str(), v);
        if (status == "ldenable") {
            // The speaker is shared: value 1 switches it to the lane warning's alarm volume, 0
            // puts the normal volume back. The event is then passed on to the live view if that is
            // active.
            if (v == 0) setSpeakerVolume((unsigned)getSysInfoPtr()->speakerVolume);
            else if (v == 1) setSpeakerVolume((unsigned)getSysInfoPtr()->ldwsAlarm);
        }
        if (liveViewActive == 1 && liveCtrlInstance) liveCtrlInstance->runRecordEvent(status, value);
    } else if (n == "ZELTINPUTEVENT.TIMEOUT") {
        hidePopupIfShown();
        if (liveCtrlInstance) liveCtrlInstance->showWindows(true);
        // Counts down so that later entries in the list run first; testing before the decrement
        // keeps the unsigned index from wrapping at 0 and copes with an empty list.
        for (size_t i = ctrlList.size(); i-- > 0;)
            if (ctrlList[i]->timeOutEvent == 4) ctrlList[i]->runTimeOutEvent();
    } else if (n == "ZELTINPUTEVENT.RECORDER") {
        std::string status = event->getData("status"), value = event->getData("value");
        for (size_t i = 0; i < ctrlList.size(); ++i)
            if (ctrlList[i]->recordEvent == 3) ctrlList[i]->runRecordEvent(status, value);
    } else if (n == "ZELTINPUTEVENT.PLAYER") {
        for (size_t i = 0; i < ctrlList.size(); ++i)
            if (ctrlList[i]->playerEvent == 5)
                ctrlList[i]->runRecordEvent(event->getData("status"), event->getData("value"));
    } else if (n == "ZELTINPUTEVENT.SHUTDOWN") {
        for (size_t i = 0; i < ctrlList.size(); ++i)
            if (ctrlList[i]->shutDownEvent == 7) ctrlList[i]->runShutDownEvent();
    } else if (n == "ZELTINPUTEVENT.PARKSHUTDOWN") {
        // The log entry has to come first, because the shutdown request does not return on the
        // board.
        if (pLoggerCtrl) pLoggerCtrl->writeLog("POWER", "PARK-RECOFF\n");
        if (hooks.requestShutDown) hooks.requestShutDown();
    } else if (n == "ZELTINPUTEVENT.GOTOLIVE") {
        hidePopupIfShown();
        if (hooks.showImagePopup) hooks.showImagePopup(10);
        for (size_t i = ctrlList.size(); i-- > 0;) {
            BaseCtrl* c = ctrlList[i];
            // The live view is the destination here, so its own timeout handler must not run: that
            // could start its screen-off stage. The main menu gets a dedicated handler instead of
            // the timeout one.
            if (c->timeOutEvent != 4 || c->name == "SetLiveCtrl") continue;
            if (c->name == "MainMenuCtrl") {
                if (mainMenuInstance) mainMenuInstance->runGotoLiveEvent();
            } else {
                c->runTimeOutEvent();
            }
        }
    }
    // The only unlock, reached by all branches. A branch that returned early would block later
    // events for good.
    eventMutex.unlock();
}

// onEvent has no branch for this heading and ignores it; the event is meant for other receivers.
void postMicomRxEvent()
{
    MMSEvent ev("ZELTINPUTEVENT.MICOM");
    ev.setData("micom", "RX");
    ev.send();
}
