// The tiny-storage and G-sensor records on the raw NAND partition, copied
// with "/bin/dd" through private staging files.
#pragma once

#include "tiny_storage.h"

#include <string>

extern TinyStorage tinyCfg;
extern GsensorStorage gsensorCfg;

// The NAND copies; 1 when dd (and the sync after it) succeeded.
int readTinyStorage();
int writeTinyStorage();
int readGsensorStorage();
int writeGsensorStorage();

// The staging file of a record ("tinyStorage.cfg", "GsensorStorage.cfg")
// in this process's private folder under /tmp, as a host path.
std::string nandStagingPath(const char* file);

int loadTinyStorageRecord();
int saveTinyStorageRecord();
int loadGsensorStorageRecord();
int saveGsensorStorageRecord();
int tinyStorageToSysConfigRecord();
int sysConfigToTinyStorageRecord();
