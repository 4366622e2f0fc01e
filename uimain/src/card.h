// The memory card before and after mounting, and the rear camera's tuning
// file on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char* SD_MOUNT_DIR = "/mnt/SD0";
constexpr const char* QT207_CFG = "/mnt/SD0/QT207.cfg";
constexpr const char* RIO_DEVICE = "/dev/rio";

// "/dev/mmcblk0p1" when it exists, else "/dev/mmcblk0"; "" with neither.
std::string sdCardDevice();
// 1 FAT32 or exFAT, 2 another known file system, 0 nothing recognised.
int getSdFsType();
// 1 usable, 0 not usable or unreadable, 2 neither FAT32 nor exFAT. The
// capacity is in MiB, 32 bits wide (cards of 64 GiB and more).
int probeSdCard(bool* isFat32, uint16_t* sectorSize, uint32_t* capacityMiB);
// Both work on a boot sector already read (256 bytes).
int probeSdSector(const uint8_t* sector, bool* isFat32, uint16_t* sectorSize, uint32_t* capacityMiB);
int probeExfat(const uint8_t* sector, uint32_t* capacityMiB);
int sdFsTypeOfSector(const uint8_t* sector);
bool isSdMounted();
// 1 once the card is mounted; 0 with no card device or when it has not
// mounted after a bounded number of tries (10, a second apart).
int mountSdCard();
// Tests: the number of tries and the wait between them.
void cardSetMountRetry(unsigned tries, unsigned waitMs);
bool tunning_qt207();
void splitString(const std::string& text, std::vector<std::string>& out, const std::string& delimiters);
