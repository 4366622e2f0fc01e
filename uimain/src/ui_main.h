// The program's start-up and its supervision of the recorder: the
// crash-signal path, normal or factory-test mode, and the reboot when the
// recorder has died.
#pragma once

#include <cstdint>

class MainMenuCtrl;
class ProductCtrl;

extern ProductCtrl* pProductCtrl;

constexpr const char* PRODUCT_MARKER = "/mnt/SD0/PRODUCT.txt";

// The whole program: start-up, supervision and the end (never returns on
// the board, which reboots or powers off).
int uiMain(int argc, char** argv);

void installSignalHandlers();
void resetSignalHandlers();
// Only writes the signal's name and wakes the crash watcher, whose thread
// was started before the handlers were installed; never returns.
void sig_handler(int sig);
// The thread that runs the reboot for sig_handler; started once.
void startCrashWatcher();
// Waits for the recorder to end; a wait cut short by a signal is repeated.
void monitorRecord(int pid);
int isPowerDown();
