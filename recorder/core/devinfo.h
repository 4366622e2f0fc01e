// Device information: what hardware the recorder runs on, read once at
// start-up from ./etc/DEV_QRX5520_FH1HD1.cfg (INI syntax), plus the small
// INI reader, the kernel-module loading and the sysfs file helpers.
#pragma once

#include <cstdint>
#include <cstdio>

#define DEVICE_INFO_FILE "./etc/DEV_QRX5520_FH1HD1.cfg"

enum {
    DEV_CAMERA_ZA10S10 = 0,
    DEV_CAMERA_TVP5150 = 5,  // rear, analogue 720x480
    DEV_CAMERA_MT9D111 = 7,
    DEV_CAMERA_QSP310X = 10,
    DEV_CAMERA_MV9335 = 11,
    DEV_CAMERA_MV9317 = 12,
};

// liveDisplay value that selects the composite-only display (GUI on composite).
constexpr int DEV_LIVE_DISPLAY_CVBS_ONLY = 4;

#pragma pack(push, 1)
struct DeviceCameraInfo {
    uint8_t enable;
    uint8_t sensorType;
    uint16_t width;
    uint16_t height;
    uint16_t maxFrameRate;
    uint16_t capturePath;
    uint32_t supportResolution0;  // low byte: index of the encoder resolution table
    uint32_t supportResolution1;
    uint32_t supportResolution2;
    uint8_t supportSubstream;
    uint16_t subWidth;
    uint16_t subHeight;
    uint8_t spare0[2];
    uint16_t subCapturePath;
    uint8_t spare1[2];
    uint8_t sedes;
    uint8_t loadSenDependBoard;  // read for the rear camera only
    uint8_t spare2;
};

struct DeviceInfo {
    int32_t version;
    char modelName[32];
    uint8_t mainChip;
    uint8_t spare0;
    uint8_t gSensor;
    uint8_t GPS;
    uint8_t keyPad;
    uint8_t liveDisplay;
    uint8_t parkingMode;  // never read from the file
    uint8_t playBack;
    uint8_t snapShot;
    uint8_t subStream;
    uint8_t spare1[2];
    DeviceCameraInfo frontCamera;
    DeviceCameraInfo rearCamera;
    uint8_t networkEnable;
    uint8_t networkType;
    uint8_t useDetectRearCam;
    uint8_t autoBacklightOn;
};
#pragma pack(pop)

static_assert(sizeof(DeviceCameraInfo) == 36, "camera block of the device information");
static_assert(sizeof(DeviceInfo) == 124, "device information record");

// The INI reader's handle: the open file and the offset of the next line.
struct fcfg_handle {
    FILE* fp;
    long offset;
};

struct SystemConfig;

#define REAR_CAMERA_CHECK_NODE "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check"

extern "C" {

// Cameras enabled by the device information (0 before DeviceConfigOpen);
// camera detection may raise it.
extern uint8_t MAX_CAMERA_CHANNEL;
int GetMaxCameraChannel(void);

// Reads path (DEVICE_INFO_FILE at start-up) into the record; ends the
// process with status 0 when the file or a section is missing or the
// version is below 100.
DeviceInfo* DeviceConfigOpen(const char* path);
// Same reading without ending the process: 0 on success, -1 on a
// structural error (already printed). DeviceConfigOpen is built on it.
int DeviceConfigRead(const char* path, DeviceInfo* info);
DeviceInfo* GetDeviceInfo(void);

int GetNetworkEnable(void);
int GetUseDetectRearCam(void);
int GetFrontSensorType(void);
int GetRearSensorType(void);
uint32_t GetSupportResolution0(int camera);  // 0 front, else rear
int GetCameraEnable(int camera);
int GetCameraSize(int camera, int* width, int* height);
int GetCapturePath(int camera);  // 0 front, 1 rear, else 0
int GetSubCapturePath(int camera);
int GetSubSize(int type, int* width, int* height);  // type 2 front, 3 rear

void SetCameraEnable(int camera);
void SetCameraSize(int camera, int width, int height);
void SetSupportResolution0(int camera, uint32_t value);
void SetSupportResolution1(int camera, uint32_t value);
void SetSubSize(int camera, int width, int height);
void SetCaptureDefaults(DeviceInfo* info, int substream);
void PrintDeviceInfo(const DeviceInfo* info);

// Copies the model name, without its terminator, to the start of a
// configuration record: 1, or 0 for a null record.
int CopyModelName(SystemConfig* config);

// Loads the platform's kernel modules in their fixed order; returns 1.
int DeviceLoadDrivers(const DeviceInfo* info);

int DeviceReadFile(const char* path, char* buffer, int size);
// The rear camera's presence as its driver reports it (1 present, 0 not or
// unreadable).
int read_camera_check(void);
int DeviceWriteFile(const char* path, const char* text);
int DeviceFileExists(const char* path);

fcfg_handle* fcfg_open(const char* path, const char* mode);
void fcfg_close(fcfg_handle* handle);
int fcfg_has_section(const char* section, fcfg_handle* handle);
int fcfg_get_int(const char* section, const char* key, fcfg_handle* handle);
int fcfg_get_string(const char* section, const char* key, char* buffer, int size, fcfg_handle* handle);

}  // extern "C"
