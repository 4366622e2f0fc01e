// uimain: the touch user interface and supervisor of the recorder.
#include "base_ctrl.h"
#include "mmsgui.h"
#include "ui_log.h"

int main(int argc, char** argv)
{
    if (!mmsInit(0x33D, argc, argv, "./etc/diskorc_arm.xml", "Vantorix", "ZELT Solution")) {
        UI_LOG("main", "framework start failed");
        return 1;
    }
    dialogManager = new MMSDialogManager();
    popupDialogManager = new MMSDialogManager();
    dialogTheme = MMSThemeManager::getTheme();
    UI_LOG("main", "Exit Vantorix");
    mmsRelease();
    return 0;
}
