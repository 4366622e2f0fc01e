// The recorder's configuration: one SystemConfig record for the whole run,
// stored whole as Configs/config.dat on the card, reached through
// GetSystemConfig and the accessors below. No lock: every field is written
// whole (bytes, 16/32-bit words, one double).
#pragma once

#include <cstdint>

#include "system_config.h"

#define SYSTEM_CONFIG_CARD_DIR "/mnt/SD0"
#define SYSTEM_CONFIG_NAND_DIR "/nand1"

extern "C" {

SystemConfig* GetSystemConfig(void);
// Start-up load from the card, else the defaults (written back to the card).
SystemConfig* LoadSystemConfig(void);
int LoadConfigFromStroage(SystemConfig* config, const char* dir);
// dir null means "/nand1". Writes a temporary file, syncs it and renames it
// over config.dat, so an interrupted save leaves the previous file whole.
int SaveConfigToStorage(const SystemConfig* config, const char* dir);
int SaveSystemConfig(void);
int SystemConfigSetDefault(SystemConfig* config, int pal, int park_resol);
void SetSystemConfig(const SystemConfig* source);
int SaveDefaultConfig(int pal, int park_resol);
int IsConfigChanged(void);
void PrintDefaultUsage(const char* program);
void PrintSystemConfig(const SystemConfig* config);
int GetFirmwareVersion(char* buffer);

// Per-camera accessors refuse ch above MAX_CAMERA_CHANNEL + 2.
int GetRecordFPS(int ch);
int SetRecordFPS(int ch, int fps);
int GetParkRecordFPS(int ch);
int SetParkRecordFPS(int ch, int fps);
int GetRecordQuality(int ch);
int SetRecordQuality(int ch, int quality);
int GetRecordAudio(int ch);
int SetRecordAudio(int ch, int on);
int GetRecordResol(int ch);
int GetRecordSchedule(int ch);
int GetMotionSensitivity(int ch);
int SetMotionSensitivity(int ch, int level);
int GetMotionPostEventRecTime(int ch);
int GetMotionBuzzerTime(int ch);
int GetMotionEnable(int ch);
CameraConfig* GetCameraConfig(int ch);
char* GetCameraTitle(int ch);
ColorConfig* GetColorConfig(int ch);
MotionConfig* GetMotionConfig(int ch);
MotionSensitivityConfig* GetMotionSensitivityConfig(int ch);
uint8_t* GetMotionTable(int ch);
int GetCameraOption1(int ch);
int GetCameraOption2(int ch);
int SetCameraOption2(int ch, int value);

int GetSenseGsensor(void);
int SetSenseGsensor(int level);
int GetSenseParkGsensor(void);
int SetSenseParkGsensor(int level);
int GetSensorPostEventRecTime(void);
int GetSensorBuzzerTime(void);
int GetSensorGsensorEvent(void);
SensorConfig* GetSensorConfig(void);

int GetSystemPAL(void);
int SetSystemPAL(int pal);        // saves
int SetSystemPALNoSave(int pal);  // does not save
int GetSystemVideoOut(void);
int SetSystemVideoOut(int out);
int GetSystemLanguage(void);
int SetSystemLanguage(int language);
int GetSystemLogSet(void);
int GetSystemOverspeed(void);
int GetSystemSpeedometer(void);
int GetSystemDirIndicator(void);
int GetSystemReverseGear(void);
char* GetSystemPassword(void);
void ClearSystemPassword(void);

int GetSpeakerEnable(void);
int SetSpeakerEnable(int ch, int on);
int GetSpeakerVolume(void);
int SetSpeakerVolume(int ch, int volume);
int GetMicVolume(void);
int SetMicVolume(int ch, int volume);

int GetRecManPreEventRec(void);
int GetRecManSubStream(void);
int GetRecManAVI(void);
int GetRecManAuto(void);
int GetRecManOverWrite(void);
int GetRecManRecordMode(int ch);
int GetChannelRecordMode(int ch);
int GetRecManAutoParkingMode(int ch);

uint8_t* GetConfigTable(int i);
uint8_t* GetChannelMap(void);
uint8_t* GetExtraConfig(void);
uint32_t GetConfigFlags(void);
int SetConfigFlag(int on);

// The 4-bit settings of bytes 132 and 133: -1 above the bound, else 0.
int SetConfigNibble132High(int value);  // 0..5
int SetConfigNibble132Low(int value);   // 0..2
int SetConfigNibble133High(int value);  // 0..7
int SetConfigNibble133Low(int value);   // 0..7

}  // extern "C"
