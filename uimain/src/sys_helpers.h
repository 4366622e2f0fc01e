// Free helpers that touch the board: driver attribute files, the ISP and
// rear front-end registers, the speaker mixer, shared memory, the process
// table, the firmware-keep marker and the reboot command.
#pragma once

#include <string>

struct OverlayTextShm;

constexpr const char* REAR_NODE_DIR = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/";
constexpr const char* ISP_NODE_DIR = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/";
constexpr const char* ISP_WRITE_NODE = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/write";
constexpr const char* SEDES_ENABLE_NODE = "/sys/bus/i2c/drivers/sedes/2-0060/enable";
constexpr const char* NO_ERASE_FIRMWARE_FILE = "/mnt/SD0/no_erase_firmware.txt";

enum { QS3101 = 1, QS3102 = 2 };

int readSysfs(const char* path, char* buffer, int size);
int writeSysfsRegister(const char* path, int reg, int value);
int qs3101_write_confirm(const char* path, int reg, int value);
int qs3101_write_confirm_waiting(const char* path, int reg, int value);
int qs3101_zoom_write_confirm(const char* path, int reg, int value);
void setTint(unsigned level);
void setNightBrightness(unsigned level);
void setIspReset(bool on);
int ispGetModel();
bool isRearCameraConnected();
bool disableRearIfConnected();
bool enableSedesIfConnected();
void setSpeakerVolume(unsigned level);
void* get_shm(int key, int size);
void detach_shm(void* address);
bool isProcessAlive(int pid);
bool compareFileName(const std::string& a, const std::string& b);
void writeNoEraseFirmware(unsigned value);
int readNoEraseFirmware();
[[noreturn]] void run_reboot_cmd();
// Publishes "[V:%s] %2.1fV" (version, supply voltage) for the recorder's
// overlay, cut to the segment's 31 characters; 0 without a segment.
int writeOverlayText(OverlayTextShm* segment, const char* version, double volts);

// Tests: the sleep between a register write and its read-back (5 s).
void sysHelpersSetConfirmWaitMs(unsigned ms);
