// ProductCtrl: the factory-test controller, as far as the start-up needs
// it: its message-queue bridge, its microcontroller link and its menu.
#pragma once

#include "base_ctrl.h"

class SerialCtrl;

class ProductCtrl : public BaseCtrl {
public:
    ProductCtrl();

    void initTimer() override {}
    void runHandleInput() override {}
    void startHandleInput() override {}
    void runMicomEvent() override {}
    void runReservedEvent() override {}
    void runRecordEvent(std::string, std::string) override {}
    bool init() override;
    bool loadDialog() override;
    void showCurrWindows(bool show) override { showMainMenuWindow(show); }
    int releaseCurrWindows() override { return 1; }
    bool loadingCurrentWindows() override { return true; }

    void showMainMenuWindow(bool show);

    MMSWindow* menuWindow = nullptr;
    SerialCtrl* serial = nullptr;
};
