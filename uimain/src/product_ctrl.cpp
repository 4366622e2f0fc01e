/*
 * Brings up the factory-test side from its constructor: the menu window first, then the shared
 * message queue and the serial link. A failed step is only logged, so the object exists even
 * without a menu.
 */
#include "product_ctrl.h"

#include "serial_ctrl.h"
#include "system_msgq.h"
#include "ui_log.h"

ProductCtrl::ProductCtrl()
{
    name = "ProductCtrl";
    if (!loadDialog()) UI_LOG(name.c_str(), "%s loadDialog() Error", name.c_str());
    if (!init()) UI_LOG(name.c_str(), "%s init() Error", name.c_str());
}

bool ProductCtrl::loadDialog()
{
    menuWindow = loadDialogFile("share/script/product/main_menu.xml");
    return menuWindow != nullptr;
}

bool ProductCtrl::init()
{
    if (!pSystemMsgQ) {
        pSystemMsgQ = new SystemMsgQ();
        pSystemMsgQ->openQ();
    }
    ctrlList.push_back(this);
    serial = new SerialCtrl();
    serial->start();
    return true;
}

void ProductCtrl::showMainMenuWindow(bool show)
{
    // Without a loaded menu, a show or hide request does nothing.
    if (!menuWindow) return;
    UI_LOG(name.c_str(), "%s", show ? "show" : "hide");
    if (show) menuWindow->show();
    else menuWindow->hide();
}
