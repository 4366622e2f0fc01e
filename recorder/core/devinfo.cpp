// Device information reader, kernel-module loading and sysfs file helpers.
#include "core/devinfo.h"

#include "board.h"
#include "run.h"
#include "system_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static const char kSource[] = "system/system.device.c";

uint8_t MAX_CAMERA_CHANNEL = 0;
// The one record behind the getters and setters below. It is all zero until DeviceConfigOpen fills
// it, and nothing here locks it.
static DeviceInfo g_device_info;

int GetMaxCameraChannel(void) { return MAX_CAMERA_CHANNEL; }

// ---------------------------------------------------------------- INI reader

namespace {

// Bytes read per line. Line and value buffers are one byte larger, for the terminator.
constexpr int kLineChunk = 128;

// Reads the line that starts at *offset into line (NUL-terminated, comments
// removed) and moves *offset to the next line. A line ends at the first LF
// or CR; the last line of the file may end at the end of the file. Returns
// false at the end of the file or at a line of 128 characters or more,
// which ends the scan.
bool next_line(fcfg_handle* h, char line[kLineChunk + 1])
{
    // Seeking on every call is needed because the previous fread usually ran past the end of its
    // line.
    if (fseek(h->fp, h->offset, SEEK_SET) != 0) return false;
    size_t n = fread(line, 1, kLineChunk, h->fp);
    if (n == 0) return false;
    size_t end = n;
    // A CR LF pair ends the line at the CR, and the LF then yields an extra empty line, which
    // matches no section or key.
    for (size_t i = 0; i < n; ++i)
        if (line[i] == '\n' || line[i] == '\r') {
            end = i;
            break;
        }
    if (end == n) {
        if (n == (size_t)kLineChunk) return false;  // over-long line
        // This leaves the offset at the end of the file, so the next call reads 0 bytes and
        // returns false.
        h->offset += (long)n;                       // last line, no terminator
    } else {
        h->offset += (long)end + 1;
    }
    line[end] = '\0';
    // Comments are cut wherever they start, also inside a value: "width=1920 // full" becomes
    // "width=1920 ". A value therefore cannot contain '#' or "//".
    if (char* c = strchr(line, '#')) *c = '\0';
    if (char* c = strstr(line, "//")) *c = '\0';
    return true;
}

// Compares the text between the first '[' and the following ']' exactly, including length and
// case. "[FRONT_CAMERA]" does not match "CAMERA", and "[ NETWORK ]" does not match "NETWORK"
// because of the blanks.
bool is_section_line(const char* line, const char* section)
{
    const char* open = strchr(line, '[');
    if (!open) return false;
    const char* close = strchr(open + 1, ']');
    if (!close) return false;
    size_t len = (size_t)(close - open - 1);
    return len == strlen(section) && strncmp(open + 1, section, len) == 0;
}

// Positions the handle on the line after the section header.
bool seek_section(const char* section, fcfg_handle* h)
{
    // Each search starts from the top of the file, so sections and keys can be asked for in any
    // order.
    h->offset = 0;
    char line[kLineChunk + 1];
    while (next_line(h, line))
        if (is_section_line(line, section)) return true;
    return false;
}

// Tells whether a key match stops where the key stops: looking for "width", the text "widthMax=1"
// is rejected because 'M' follows.
bool key_ends(char c)
{
    return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
           c == '=';
}

// Finds key in the section; copies the text after its '=' into value.
// Returns 1 found, 0 no section, -1 no key.
int find_value(const char* section, const char* key, fcfg_handle* h, char value[kLineChunk + 1])
{
    // An empty key has to be refused here, because strstr would find it in every line.
    if (!h || !section || !key || !*key) return 0;
    if (!seek_section(section, h)) return 0;
    char line[kLineChunk + 1];
    while (next_line(h, line)) {
        // A line holding both brackets counts as the next section header and ends the search, so a
        // key from a later section is never returned. A value with both brackets would end it too.
        if (strchr(line, '[') && strchr(line, ']')) return -1;
        const char* k = strstr(line, key);
        if (!k || !key_ends(k[strlen(key)])) continue;
        const char* eq = strchr(k + strlen(key), '=');
        // The key alone on a line without '=' ends the search as not found; later lines are not
        // tried.
        if (!eq) return -1;
        // The copy fits because value is as large as line. Blanks around the value are kept for
        // the callers to deal with.
        strcpy(value, eq + 1);
        return 1;
    }
    return -1;
}

}  // namespace

// Returns a handle that the caller owns and releases with fcfg_close, or null when the path cannot
// be mapped, the file cannot be opened or memory runs out. calloc starts the offset at 0.
fcfg_handle* fcfg_open(const char* path, const char* mode)
{
    if (!path || !mode) return nullptr;
    std::string real = board_path(path);
    if (real.empty()) return nullptr;
    FILE* fp = fopen(real.c_str(), mode);
    if (!fp) return nullptr;
    fcfg_handle* h = (fcfg_handle*)calloc(1, sizeof(fcfg_handle));
    if (!h) {
        printf("%s:%d <alloc memory fail!>\n", "fcfg_open", 37);
        fclose(fp);
        return nullptr;
    }
    h->fp = fp;
    return h;
}

// Closes the file and frees the handle, which must not be used afterwards. Null is accepted.
void fcfg_close(fcfg_handle* handle)
{
    if (!handle) return;
    if (handle->fp) fclose(handle->fp);
    free(handle);
}

int fcfg_has_section(const char* section, fcfg_handle* handle)
{
    if (!handle || !section) return 0;
    return seek_section(section, handle) ? 1 : 0;
}

// Returns 0 for a missing section, a missing key or a value without digits, so callers cannot tell
// these from a stored 0; only the first two print a message.
int fcfg_get_int(const char* section, const char* key, fcfg_handle* handle)
{
    char value[kLineChunk + 1];
    int r = find_value(section, key, handle, value);
    if (r != 1) {
        printf("<\"%s:%s:%d\" is not exist!>\n", section ? section : "", key ? key : "", r);
        return 0;
    }
    // The number starts at the first digit, so a sign is skipped.
    const char* p = value;
    while (*p && (*p < '0' || *p > '9')) ++p;
    if (!*p) return 0;
    // Base 0 lets the prefix choose the notation: "1920" gives 1920, "0x1F" gives 31 and "010" is
    // octal and gives 8.
    return (int)strtol(p, nullptr, 0);
}

// Passes on the result of find_value: 1 found, 0 no section, -1 no key. The buffer is written only
// when the key is found, and a null buffer turns the call into a plain existence test.
int fcfg_get_string(const char* section, const char* key, char* buffer, int size, fcfg_handle* handle)
{
    char value[kLineChunk + 1];
    int r = find_value(section, key, handle, value);
    if (r != 1) return r;
    if (!buffer || size <= 0) return 1;
    const char* p = value;
    while (*p == ' ' || *p == '\t') ++p;
    // Cuts the text to size - 1 characters and always terminates it; the 32-byte modelName
    // therefore holds at most 31. Trailing blanks stay.
    snprintf(buffer, (size_t)size, "%s", p);
    return 1;
}

// ------------------------------------------------------ device information

namespace {

// Describes one integer field of a packed record, so that a single loop can fill many fields of
// different widths.
struct IntKey {
    const char* key;
    int width;  // bytes of the field
    size_t offset;
};

// The field name doubles as the key in the file: DEV_KEY(GPS) becomes {"GPS", 1, offset of GPS}.
// Renaming a field in the header thus changes the key that is looked up.
#define DEV_KEY(name) {#name, (int)sizeof(DeviceInfo::name), offsetof(DeviceInfo, name)}
const IntKey kDeviceKeys[] = {
    DEV_KEY(mainChip), DEV_KEY(gSensor), DEV_KEY(GPS), DEV_KEY(keyPad),
    DEV_KEY(liveDisplay), DEV_KEY(useDetectRearCam), DEV_KEY(autoBacklightOn),
};
#undef DEV_KEY

// Offsets count from the start of a camera block, so one table serves both the front and the rear
// camera.
#define CAM_KEY(name) {#name, (int)sizeof(DeviceCameraInfo::name), offsetof(DeviceCameraInfo, name)}
const IntKey kCameraKeys[] = {
    CAM_KEY(sensorType), CAM_KEY(width), CAM_KEY(height), CAM_KEY(maxFrameRate),
    CAM_KEY(supportResolution0), CAM_KEY(supportResolution1), CAM_KEY(supportResolution2),
    CAM_KEY(supportSubstream), CAM_KEY(subWidth), CAM_KEY(subHeight), CAM_KEY(sedes),
};
#undef CAM_KEY

// Writes only the low bytes that the field can hold: 1920 (0x0780) in a 2-byte field is stored as
// 80 07, while 70000 would wrap to 4464. memcpy is used because fields of the packed record may be
// unaligned.
void store(void* base, const IntKey& k, int value)
{
    uint8_t* p = (uint8_t*)base + k.offset;
    uint32_t v = (uint32_t)value;
    memcpy(p, &v, (size_t)k.width);  // little-endian: the low bytes
}

void read_keys(const char* section, const IntKey* keys, size_t n, void* base, fcfg_handle* h)
{
    // A key that is absent from the file stores 0 in its field.
    for (size_t i = 0; i < n; ++i) store(base, keys[i], fcfg_get_int(section, keys[i].key, h));
}

bool require(const char* section, fcfg_handle* h)
{
    if (fcfg_has_section(section, h)) return true;
    printf("ERROR:: no section found! :%s\n", section);
    return false;
}

// Only 0 selects the front camera; every other number, negative ones included, selects the rear.
DeviceCameraInfo* camera_block(int camera)
{
    return camera == 0 ? &g_device_info.frontCamera : &g_device_info.rearCamera;
}

const char* camera_name(int camera) { return camera == 0 ? "frontCamera" : "rearCamera"; }

}  // namespace

// Fills a local record and copies it to *info only when all four sections were found and the
// version was accepted, so a failed read leaves the caller's record as it was. info must point to
// a record.
int DeviceConfigRead(const char* path, DeviceInfo* info)
{
    printf("%s::%d >> DeviceConfigOpen : filePath : %s\n", kSource, 105, path ? path : "(null)");
    fcfg_handle* h = path ? fcfg_open(path, "r") : nullptr;
    if (!h) {
        printf("%s::%d >> There is no Device Config file!\n", kSource, __LINE__);
        return -1;
    }
    DeviceInfo d;
    // Fields that have no key, such as parkingMode and the capture paths, keep this zero.
    memset(&d, 0, sizeof d);
    int rc = -1;
    // The loop runs once; break serves as the jump to the shared fcfg_close below, so every
    // failure releases the handle.
    do {
        if (!require("DEVICE_INFO", h)) break;
        d.version = fcfg_get_int("DEVICE_INFO", "version", h);
        // A missing version key reads as 0 and is rejected here as well.
        if (d.version < 100) {
            printf("%s::%d >> ERROR!! DEVICE INFO FILE VERSION MISSMATCH!!\n", kSource, __LINE__);
            break;
        }
        // A missing model name is only reported; the name stays empty and reading goes on.
        if (fcfg_get_string("DEVICE_INFO", "modelName", d.modelName, sizeof d.modelName, h) != 1)
            printf("<\"%s:%s:%d\" is not exist!>\n", "DEVICE_INFO", "modelName", -1);
        read_keys("DEVICE_INFO", kDeviceKeys, std::size(kDeviceKeys), &d, h);

        if (!require("FRONT_CAMERA", h)) break;
        d.frontCamera.enable = (uint8_t)fcfg_get_int("FRONT_CAMERA", "enable", h);
        // A disabled front camera keeps zeros in its other fields.
        if (d.frontCamera.enable)
            read_keys("FRONT_CAMERA", kCameraKeys, std::size(kCameraKeys), &d.frontCamera, h);

        if (!require("REAR_CAMERA", h)) break;
        d.rearCamera.enable = (uint8_t)fcfg_get_int("REAR_CAMERA", "enable", h);
        // Unlike the front camera, the rear one is read even when disabled, so its size and sensor
        // type are already present if SetCameraEnable turns it on later.
        read_keys("REAR_CAMERA", kCameraKeys, std::size(kCameraKeys), &d.rearCamera, h);
        d.rearCamera.loadSenDependBoard = (uint8_t)fcfg_get_int("REAR_CAMERA", "loadSenDependBoard", h);

        if (!require("NETWORK", h)) break;
        d.networkEnable = (uint8_t)fcfg_get_int("NETWORK", "enable", h);
        d.networkType = (uint8_t)fcfg_get_int("NETWORK", "networkType", h);
        rc = 0;
    } while (false);
    fcfg_close(h);
    if (rc == 0) *info = d;
    return rc;
}

DeviceInfo* DeviceConfigOpen(const char* path)
{
    if (DeviceConfigRead(path, &g_device_info) != 0) {
        fflush(stdout);
        exit(0);
    }
    // Each non-zero enable flag counts as one channel, so the result is 0, 1 or 2.
    MAX_CAMERA_CHANNEL = (uint8_t)((g_device_info.frontCamera.enable ? 1 : 0) +
                                   (g_device_info.rearCamera.enable ? 1 : 0));
    printf("%s:%d ## MAX_CAMERA_CHANNEL : %d ##\n", kSource, __LINE__, MAX_CAMERA_CHANNEL);
    return &g_device_info;
}

// Hands out the live record, not a copy: changes made through the pointer are seen by the getters
// here.
DeviceInfo* GetDeviceInfo(void) { return &g_device_info; }

int GetNetworkEnable(void) { return g_device_info.networkEnable; }
int GetUseDetectRearCam(void) { return g_device_info.useDetectRearCam; }
int GetFrontSensorType(void) { return g_device_info.frontCamera.sensorType; }
int GetRearSensorType(void) { return g_device_info.rearCamera.sensorType; }
uint32_t GetSupportResolution0(int camera) { return camera_block(camera)->supportResolution0; }
int GetCameraEnable(int camera) { return camera_block(camera)->enable; }

// Either pointer may be null when only one dimension is wanted. The size is logged in both cases
// and the result is always 0.
int GetCameraSize(int camera, int* width, int* height)
{
    const DeviceCameraInfo* c = camera_block(camera);
    if (width) *width = c->width;
    if (height) *height = c->height;
    printf(">>>>> Get :: %s %dx%d\n", camera_name(camera), c->width, c->height);
    return 0;
}

// The 0 for an unknown camera is the same number that SetCaptureDefaults gives the front camera,
// so it cannot serve as an error check.
int GetCapturePath(int camera)
{
    if (camera == 0) return g_device_info.frontCamera.capturePath;
    if (camera == 1) return g_device_info.rearCamera.capturePath;
    return 0;
}

int GetSubCapturePath(int camera) { return camera_block(camera)->subCapturePath; }

int GetSubSize(int type, int* width, int* height)
{
    // This numbering differs from the camera argument used elsewhere: 2 is the front, and anything
    // else, including 0, is the rear.
    const DeviceCameraInfo* c = type == 2 ? &g_device_info.frontCamera : &g_device_info.rearCamera;
    if (width) *width = c->subWidth;
    if (height) *height = c->subHeight;
    return 0;
}

// Changes the flag only; MAX_CAMERA_CHANNEL keeps its value, so a caller that adds a camera has to
// raise it separately.
void SetCameraEnable(int camera)
{
    camera_block(camera)->enable = 1;
    printf(">>>>> %s enable = 1\n", camera_name(camera));
}

// The fields are 16 bits wide, so sizes have to lie within 0 to 65535 to be stored unchanged.
void SetCameraSize(int camera, int width, int height)
{
    camera_block(camera)->width = (uint16_t)width;
    camera_block(camera)->height = (uint16_t)height;
    printf(">>>>> %s %dx%d\n", camera_name(camera), width, height);
}

void SetSupportResolution0(int camera, uint32_t value)
{
    camera_block(camera)->supportResolution0 = value;
    printf(">>>>> %s :supportResolution0 = %d\n", camera_name(camera), (int)value);
}

void SetSupportResolution1(int camera, uint32_t value)
{
    camera_block(camera)->supportResolution1 = value;
    printf(">>>>> %s supportResolution1 = %d\n", camera_name(camera), (int)value);
}

void SetSubSize(int camera, int width, int height)
{
    camera_block(camera)->subWidth = (uint16_t)width;
    camera_block(camera)->subHeight = (uint16_t)height;
    printf(">>>>> %s sub %dx%d\n", camera_name(camera), width, height);
}

// Gives each camera a pair of paths, main then sub: 0 and 1 for the front, 2 and 3 for the rear.
// Has to run after the configuration is read, because reading replaces the whole record and leaves
// the paths at 0. A substream value other than 1 leaves the substream fields as they were.
void SetCaptureDefaults(DeviceInfo* info, int substream)
{
    if (!info) return;
    info->frontCamera.capturePath = 0;
    info->frontCamera.subCapturePath = 1;
    info->rearCamera.capturePath = 2;
    info->rearCamera.subCapturePath = 3;
    if (substream == 1) {
        info->frontCamera.supportSubstream = 1;
        info->frontCamera.subWidth = 480;
        info->frontCamera.subHeight = 272;
        // The rear substream depends on the enable flag at this moment, so a rear camera has to be
        // enabled before this call to get one.
        if (info->rearCamera.enable) {
            info->rearCamera.supportSubstream = 1;
            info->rearCamera.subWidth = 480;
            info->rearCamera.subHeight = 272;
        }
        info->subStream = 1;
    }
}

static void print_camera(const DeviceCameraInfo& c)
{
    printf(" enable             :%d\n", c.enable);
    printf(" sensor type        :%d\n", c.sensorType);
    printf(" width              :%d\n", c.width);
    printf(" height             :%d\n", c.height);
    printf(" capturePath        :%d\n", c.capturePath);
    printf(" maxFrameRate       :%d\n", c.maxFrameRate);
    printf(" supportResolution0 :%lu\n", (unsigned long)c.supportResolution0);
    printf(" supportResolution1 :%lu\n", (unsigned long)c.supportResolution1);
    printf(" supportResolution2 :%lu\n", (unsigned long)c.supportResolution2);
    printf(" supportSubstream   :%d\n", c.supportSubstream);
    printf(" subWidth           :%d\n", c.subWidth);
    printf(" subHeight          :%d\n", c.subHeight);
    printf(" subCapturePath     :%d\n", c.subCapturePath);
    printf(" sedes              :%d\n", c.sedes);
}

void PrintDeviceInfo(const DeviceInfo* d)
{
    if (!d) return;
    const char* eq = "==================================================\n";
    const char* dash = "--------------------------------------------------\n";
    printf("%s Device Config\n%s", eq, dash);
    printf(" version            :%lu\n", (unsigned long)d->version);
    printf(" modelName          :%s\n", d->modelName);
    printf(" Main chip          :%d\n", d->mainChip);
    printf(" G-sensor           :%d\n", d->gSensor);
    printf(" GPS                :%d\n", d->GPS);
    printf(" Keypad             :%d\n", d->keyPad);
    printf(" liveDisplay        :%d\n", d->liveDisplay);
    printf(" parkingMode        :%d\n", d->parkingMode);
    printf(" playBack           :%d\n", d->playBack);
    printf(" snapShot           :%d\n", d->snapShot);
    printf(" subStream          :%d\n", d->subStream);
    printf(" useDetectRearCam   :%d\n", d->useDetectRearCam);
    printf(" autoBacklightOn    :%d\n", d->autoBacklightOn);
    printf("%s Front Camera\n%s", dash, dash);
    print_camera(d->frontCamera);
    printf("%s Rear Camera\n%s", dash, dash);
    print_camera(d->rearCamera);
    printf("%s", eq);
}

int CopyModelName(SystemConfig* config)
{
    if (!config) return 0;
    // strnlen keeps the length within the field even without a terminator. Only n bytes are then
    // copied, so whatever followed them in the configuration record remains.
    size_t n = strnlen(g_device_info.modelName, sizeof g_device_info.modelName);
    memcpy(config->modelName, g_device_info.modelName, n);
    return 1;
}

// ------------------------------------------------------- kernel modules

int DeviceLoadDrivers(const DeviceInfo* info)
{
    static const char kDir[] = "/nand1/driver_files/";
    // The module option travels as an argument of its own. The result of board_run is ignored, so
    // a module that fails to load does not stop the ones after it.
    auto insmod = [&](const char* module, const char* option) {
        std::vector<std::string> argv{"insmod", std::string(kDir) + module};
        if (option) argv.push_back(option);
        board_run(argv);
    };
    insmod("qm_sensor_front_QSP310X_drv.ko", nullptr);
    printf(">>>>> [%s:%d] Load sensor QSP310X[front] <<<<<\n", kSource, __LINE__);
    insmod("qm_sensor_rear_QT207_drv.ko", nullptr);
    printf(">>>>> [%s:%d] Load sensor QT207[rear] <<<<<\n", kSource, __LINE__);
    for (const char* m : {"qm_capture0_drv.ko", "qm_capture1_drv.ko", "qm_capture2_drv.ko",
                          "qm_capture3_drv.ko", "vpu_manager.ko", "vpu_encoder.ko", "vpu_decoder.ko"})
        insmod(m, nullptr);
    // A null record takes the other branch, which loads the module without the option.
    if (info && info->liveDisplay == DEV_LIVE_DISPLAY_CVBS_ONLY) {
        insmod("qm_mux_drv.ko", "cvbs_gui=1");
        printf(">>>>> [%s:%d] Only CVBS on/off and CVBS GUI <<<<<\n", kSource, __LINE__);
    } else {
        insmod("qm_mux_drv.ko", nullptr);
        printf(">>>>> [%s:%d] LCD on/off and LCD GUI and CVBS on/off and Not CVBS GUI <<<<<\n", kSource,
               __LINE__);
    }
    printf(">>>>> There are drivers in NAND dir [%s:%d] load drivers.\n", kSource, __LINE__);
    return 1;
}

// ------------------------------------------------------------ file helpers

int DeviceReadFile(const char* path, char* buffer, int size)
{
    if (!path || !buffer || size <= 0) return -1;
    std::string real = board_path(path);
    int fd = real.empty() ? -1 : open(real.c_str(), O_RDONLY);
    if (fd < 0) {
        printf("Error opening %s: %s\n", path, strerror(errno));
        return -1;
    }
    // One byte is kept back for the terminator. There is a single read, so content beyond size - 1
    // bytes is left out.
    ssize_t n = read(fd, buffer, (size_t)size - 1);
    // errno is saved first because close may overwrite it before the message is printed.
    int err = errno;
    close(fd);
    if (n < 0) {
        printf("Error writing to %s: %s\n", path, strerror(err));
        // After a read error the buffer is an empty string; after a failed open it is not touched.
        buffer[0] = '\0';
        return -1;
    }
    buffer[n] = '\0';
    return 0;
}

// Replaces the content of the file. Success is 1 and failure 0, unlike DeviceReadFile with 0 and
// -1.
int DeviceWriteFile(const char* path, const char* text)
{
    if (!path || !text) return 0;
    std::string real = board_path(path);
    FILE* fp = real.empty() ? nullptr : fopen(real.c_str(), "w");
    if (!fp) {
        fprintf(stderr, "FAILED: Cannot open %s for writing: %m\n", path);
        return 0;
    }
    size_t len = strlen(text);
    bool ok = fwrite(text, 1, len, fp) == len;
    // stdio may hand the text to the kernel only in fclose, so its result counts as part of the
    // write. It stands first in the expression so that the file is closed even when ok is already
    // false.
    ok = (fclose(fp) == 0) && ok;
    if (!ok) {
        fprintf(stderr, "FAILED: Error writing %s to %s: %m\n", text, path);
        return 0;
    }
    return 1;
}

int DeviceFileExists(const char* path)
{
    if (!path) return 0;
    std::string real = board_path(path);
    struct stat st;
    // Any entry that stat can reach counts, directories included.
    return !real.empty() && stat(real.c_str(), &st) == 0 ? 1 : 0;
}

int read_camera_check(void)
{
    // Room for seven characters and the terminator; for "1\n" strtol stops at the newline and
    // gives 1.
    char buf[8];
    if (DeviceReadFile(REAR_CAMERA_CHECK_NODE, buf, sizeof buf) != 0) return 0;
    return (int)strtol(buf, nullptr, 10);
}
