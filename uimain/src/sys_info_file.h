// The settings record sysInfo and its file /mnt/SD0/Configs/sysenv.cfg.
#pragma once

#include "sys_info.h"

extern SysInfo sysInfo;
SysInfo* getSysInfoPtr();

// 1 when the file was valid and loaded into sysInfo, else 0 (sysInfo
// unchanged). Fields outside their ranges are loaded as their defaults.
int readSysenv();
// Writes magic and record through a temporary file, fsync and rename, one
// save at a time; 1 only when the new file is in place. A save of the
// settings file before loadSysenv has run is refused, so an early save
// cannot replace the user's file with the defaults.
int writeSysenv(const char* path, const SysInfo* record);
// Start-up: 1 when a valid file was loaded, else writes the current record
// as a new file and returns 0.
int loadSysenv();

// True once loadSysenv has run (the user's record is in sysInfo).
bool sysenvLoaded();

// Replaces every out-of-range field by its default; returns how many.
int sysInfoSanitize(SysInfo* record);
// Tests: forget that loadSysenv ran.
void sysenvResetForTest();
