// Words of the whole recorder that every layer reads: the system-running
// flag (cleared when a power-off begins) and the system mode, which the
// record manager owns and the layers below it read through the reader it
// registers when it starts.
#pragma once

extern "C" {

void SystemSetRunning(int flag);
int SystemIsRunning(void);

// The reader of the system mode (SYSTEM_MODE_NORMAL / _PARKING bits);
// null removes it. Until one is registered the mode reads 0.
void system_mode_set_reader(int (*reader)(void));
int system_mode_now(void);

}  // extern "C"
