// The live configuration record, its file Configs/config.dat and its
// accessors.
#include "core/config.h"

#include "board.h"
#include "core/devinfo.h"

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Keeps one configuration record in memory and mirrors it byte for byte in config.dat. At start
// LoadSystemConfig fills the record from the card through LoadConfigFromStroage; if that fails, it
// takes the values of SystemConfigSetDefault and writes them back. Getters read the record
// directly, while most setters change one field and then rewrite the whole file through
// SaveSystemConfig. Per-camera access goes through cam, which checks the channel. The file has no
// layout of its own: changing the size or field order of SystemConfig changes what existing files
// mean.
static const char kSource[] = "system/system.config.c";

// The live record. Static storage makes it all zeros until LoadSystemConfig or SetSystemConfig
// fills it, so a getter called earlier returns zeros, not the defaults.
static SystemConfig g_system_config;
// Frames per two seconds of the video standard; kept for the slot tables.
static uint16_t g_frame_slots_base = 120;

// Hands out the live record itself, not a copy: a write through the pointer is seen at once by the
// accessors, but reaches the card only with the next save.
SystemConfig* GetSystemConfig(void) { return &g_system_config; }

// Builds the logical path, so "/mnt/SD0" gives "/mnt/SD0/Configs/config.dat". Callers pass it
// through board_path before touching the file and keep the logical form for log lines.
static std::string config_path(const char* dir)
{
    return std::string(dir) + "/Configs/config.dat";
}

// -------------------------------------------------------------- load, save

int LoadConfigFromStroage(SystemConfig* config, const char* dir)
{
    // Checked before config, so a null dir returns with the caller's record untouched; the
    // failures after the memset below leave it all zeros instead.
    if (!dir) {
        printf("[%s:%d] Unsupported config FILE PATH (%s)\n", kSource, __LINE__, "(null)");
        return -1;
    }
    if (!config) return -1;
    memset(config, 0, sizeof *config);
    std::string logical = config_path(dir);
    printf("[%s:%d] Load config FILE PATH = %s\n", kSource, __LINE__, logical.c_str());
    std::string real = board_path(logical);
    // An empty result from board_path counts as a failed open.
    int fd = real.empty() ? -1 : open(real.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("[%s:%d] ERROR. open : %s/Configs : %s\n", kSource, __LINE__, dir, strerror(errno));
        return -1;
    }
    size_t got = 0;
    int read_errno = 0;
    // read may deliver fewer bytes than asked, so the loop goes on from got until the record is
    // full, the file ends or an error occurs. An interrupted call is simply repeated. A file
    // longer than the record is accepted, its extra bytes unread.
    while (got < sizeof *config) {
        ssize_t n = read(fd, (char*)config + got, sizeof *config - got);
        if (n < 0 && errno == EINTR) continue;
        // Saved here because the close and printf calls that follow may change errno before it is
        // reported.
        if (n < 0) read_errno = errno;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    if (read_errno) {
        printf("[%s:%d] ERROR. read : %s : %s\n", kSource, __LINE__, logical.c_str(), strerror(read_errno));
        memset(config, 0, sizeof *config);
        return -1;
    }
    // An empty file needs no clearing: nothing was read over the zeros set at the start.
    if (got == 0) {
        printf("read p_config file from SDcard\n");
        return -1;
    }
    printf("[%s:%d] Read Config file size = %d:%d\n", kSource, __LINE__, (int)got, SYSTEM_CONFIG_SIZE);
    // A short file is a broken one: its missing fields are not zeros.
    if (got < sizeof *config) {
        printf("[%s:%d] ERROR. config.dat is short (%d of %d bytes)\n", kSource, __LINE__, (int)got,
               SYSTEM_CONFIG_SIZE);
        memset(config, 0, sizeof *config);
        return -1;
    }
    const char* model = GetDeviceInfo()->modelName;
    // strnlen keeps the length inside the field even when the name fills it without a terminator.
    size_t len = strnlen(model, sizeof GetDeviceInfo()->modelName);
    // Compares only the length of the device's own name; what follows it in the stored field plays
    // no part. A mismatch rejects the whole record, so settings saved for another model are not
    // used here.
    if (memcmp(config->modelName, model, len) != 0) {
        // One byte longer than the field, because the stored name may fill it with no terminator
        // and the loop and the %s below need one.
        char stored[sizeof config->modelName + 1];
        memcpy(stored, config->modelName, sizeof config->modelName);
        stored[sizeof config->modelName] = '\0';
        // The bytes come from the card: only printable text reaches the log.
        for (char* q = stored; *q; ++q)
            if (!isprint((unsigned char)*q)) *q = '?';
        printf("[%s:%d] Not Equal Model Name(\"%s\" : \"%s\") \n", kSource, __LINE__, stored, model);
        memset(config, 0, sizeof *config);
        return -1;
    }
    printf("[%s:%d]LoadConfigFromStroage : %s, size:%d\n", kSource, __LINE__, logical.c_str(), (int)got);
    return 0;
}

// Saving setters run on several threads; their saves take turns, so two
// saves never write the same temporary file.
static std::mutex g_save_mutex;

// Writes the whole record to a file beside the target, then swaps it in by rename. Returns 0 once
// the new file is in place; on any failure before that it returns -1 and config.dat keeps its old
// content.
int SaveConfigToStorage(const SystemConfig* config, const char* dir)
{
    if (!config) return -1;
    std::lock_guard<std::mutex> lock(g_save_mutex);
    // The null fallback is the NAND folder, whereas SaveSystemConfig names the card explicitly;
    // the two defaults differ.
    std::string logical = config_path(dir ? dir : SYSTEM_CONFIG_NAND_DIR);
    std::string real = board_path(logical);
    // Same folder as the target, because rename can replace a file only within one file system.
    std::string tmp = real + ".tmp";
    // The test is on real, since tmp would be ".tmp" and not empty. O_CREAT makes the file but not
    // its folder, so Configs must already exist. O_TRUNC drops what an interrupted save may have
    // left behind.
    int fd = real.empty() ? -1 : open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        printf("%s::%d >> ERROR File open : %s\n", kSource, __LINE__, logical.c_str());
        return -1;
    }
    size_t put = 0;
    // A write may take only part of the data, for instance when the card fills up; the loop
    // continues from put, and a later error or zero result ends it with put short of the full
    // size.
    while (put < sizeof *config) {
        ssize_t n = write(fd, (const char*)config + put, sizeof *config - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        put += (size_t)n;
    }
    bool ok = put == sizeof *config;
    if (!ok) perror("write p_config file\n");
    // The data must be on the medium before the rename. Otherwise a power cut could leave the new
    // name pointing at content that was never written.
    if (ok && fsync(fd) != 0) {
        printf("%s::%d >> ERROR fsync : %s : %s\n", kSource, __LINE__, logical.c_str(), strerror(errno));
        ok = false;
    }
    // close can report a delayed write error, so it is checked before the rename. It runs even
    // when ok is already false, to release the descriptor.
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), real.c_str()) != 0) {
        printf("%s::%d >> ERROR rename : %s : %s\n", kSource, __LINE__, logical.c_str(), strerror(errno));
        ok = false;
    }
    if (!ok) {
        unlink(tmp.c_str());
        return -1;
    }
    // Make the rename itself durable.
    std::string folder = real.substr(0, real.rfind('/'));
    // For /mnt/SD0/Configs/config.dat the folder is /mnt/SD0/Configs; an empty string means the
    // file sits directly under the root. This step does not affect the result, as the new file is
    // already in place.
    int dfd = open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

int SaveSystemConfig(void) { return SaveConfigToStorage(&g_system_config, SYSTEM_CONFIG_CARD_DIR); }

// Never returns null: the caller gets the live record, holding either the card's settings or the
// defaults.
SystemConfig* LoadSystemConfig(void)
{
    if (LoadConfigFromStroage(&g_system_config, SYSTEM_CONFIG_CARD_DIR) == 0) {
        printf("%s:%d load SD config.dat \n", "LoadSystemConfig", __LINE__);
    } else {
        printf("%s:%d load default config\n", "LoadSystemConfig", __LINE__);
        // A file that was refused is kept aside, never overwritten.
        std::string logical = config_path(SYSTEM_CONFIG_CARD_DIR);
        std::string real = board_path(logical);
        struct stat st;
        // A missing file skips the rename, so a new card gets the defaults with no .bad file. When
        // there is one, whatever made the load fail, it moves aside before the save below puts a
        // new config.dat in its place. An earlier .bad file is replaced.
        if (!real.empty() && lstat(real.c_str(), &st) == 0) {
            if (rename(real.c_str(), (real + ".bad").c_str()) == 0)
                printf("[%s:%d] %s refused, kept as %s.bad\n", kSource, __LINE__, logical.c_str(), logical.c_str());
            else
                printf("[%s:%d] ERROR. rename %s : %s\n", kSource, __LINE__, logical.c_str(), strerror(errno));
        }
        // SystemConfigSetDefault does not write every field, so the record is cleared first to
        // give the rest a known value of zero.
        memset(&g_system_config, 0, sizeof g_system_config);
        SystemConfigSetDefault(&g_system_config, 0, 0);
        // The result is not checked: if the card cannot be written, the recorder still runs on the
        // defaults in memory.
        SaveConfigToStorage(&g_system_config, SYSTEM_CONFIG_CARD_DIR);
    }
    return &g_system_config;
}

// --------------------------------------------------------------- defaults

static void set_camera_default(CameraConfig* c, int i, int pal, int park_resol)
{
    static const char* const kTitles[] = {"FRONT", "REAR", " CAM "};
    c->index = (uint8_t)i;
    snprintf(c->Title, sizeof c->Title, "%s", kTitles[i]);
    c->Color = ColorConfig{50, 50, 50, 50, 0};
    c->Motion.bEnable = 1;
    c->Motion.Sensitivity = MotionSensitivityConfig{1, 3, 3, 3};
    c->Motion.nPostEventRecTime = 30;
    c->Motion.nBuzzerTime = 0;
    c->option1 = 0;
    c->option2 = 0;
    c->Record.nFPS = 30;
    c->Record.nQuality = 2;
    c->Record.bAudio = 1;
    c->Record.nSchedule = 1;
    c->Record.nResol = (uint8_t)(GetSupportResolution0(i) & 0xff);
    c->ParkRecord.nFPS = 30;
    c->ParkRecord.nQuality = 2;
    c->ParkRecord.bAudio = 0;
    c->ParkRecord.nSchedule = 0;
    c->ParkRecord.nResol = (uint8_t)park_resol;
    g_frame_slots_base = (uint16_t)(pal ? 2 * 50 : 2 * 60);
}

// Sets the factory values in c, which need not be the live record. Fields it leaves alone, such as
// extra and the low half of speakerByte, keep their content, so callers zero the record first.
// Nothing is saved here.
int SystemConfigSetDefault(SystemConfig* c, int pal, int park_resol)
{
    if (!c) return -1;
    CopyModelName(c);
    c->VERSION_MAJOR = 2;
    c->VERSION_MINOR1 = 3;
    c->VERSION_MINOR2 = 3;
    c->configFlags = 0xFFFFFFFFu;
    c->displayMode = 0;
    for (int i = 0; i < 3; ++i) set_camera_default(&c->camera[i], i, pal, park_resol);
    // memset works by bytes, so every byte of the tables becomes 2.
    memset(c->tables, 2, sizeof c->tables);
    c->RecMan = RecManConfig{1, 0x30, 0, 1, 1, 0, 1, 1};
    c->Sensor.nSenseGsensor = 3;
    c->Sensor.bGSensorEvent = 1;
    c->Sensor.nPostEventRecTime = 30;
    c->Sensor.nBuzzerTime = 0;
    c->Sensor.nSenseParkGsensor = 2;
    // Two settings per byte, high half first: 0x12 holds 1 and 2, and 0x74 below holds 7 and 4.
    // All four lie within the bounds that the SetConfigNibble functions enforce.
    c->nibbles132 = 0x12;
    c->nibbles133 = 0x74;
    // Only the high half is set, to 1, which GetSpeakerEnable then returns; the low half is
    // preserved.
    c->speakerByte = (uint8_t)((c->speakerByte & 0x0f) | 0x10);
    c->micVolume = 6;
    c->speakerVolume = 6;
    c->flagWord = 0x001F;
    c->System.bPAL = (uint8_t)pal;
    c->System.nVideoOut = 0;
    memset(c->System.Password, 0, sizeof c->System.Password);
    c->System.nLanguage = 1;
    c->System.nLogSet = 15;
    c->System.nOverspeed = 100;
    c->System.nSpeedometer = 0;
    c->System.bDirIndicator = 0;
    c->System.bReverseGear = 0;
    // Identity map: entry i holds i. The second limit keeps the loop inside channelMap should
    // MAX_CAMERA_CHANNEL exceed its size.
    for (int i = 0; i < MAX_CAMERA_CHANNEL && i < (int)sizeof c->channelMap; ++i) c->channelMap[i] = (uint8_t)i;
    // The five ratios add up to 100: 75 + 0 + 20 + 1 + 4. Keep that sum when changing one of them.
    c->inf_ratio = 75;
    c->parking_ratio = 0;
    c->evt_ratio = 20;
    c->jpg_ratio = 1;
    c->free_ratio = 4;
    c->ldwsEnable = 0;
    c->ldwsDone = 0;
    c->ldwsCalibration = 0;
    c->TopHLineYPoint = 130;
    c->BottomHLineYPoint = 200;
    c->lTireXPoint = 200;
    c->rTireXPoint = 300;
    c->ldwsWarningSide = 0;
    c->ldwsIndicator = 0;
    c->lTireXOffset = 0;
    c->rTireXOffset = 0;
    c->ldwsDepartureState = 0;
    return 0;
}

// Replaces the live record in memory only; a save must follow to keep it. source must not be the
// live record, because the memset would wipe it before the copy.
void SetSystemConfig(const SystemConfig* source)
{
    if (!source) return;
    memset(&g_system_config, 0, sizeof g_system_config);
    memcpy(&g_system_config, source, sizeof g_system_config);
}

// Builds the defaults in a local record and writes them to the card. The live record stays as it
// was until the file is loaded again.
int SaveDefaultConfig(int pal, int park_resol)
{
    SystemConfig c;
    memset(&c, 0, sizeof c);
    SystemConfigSetDefault(&c, pal, park_resol);
    return SaveConfigToStorage(&c, SYSTEM_CONFIG_CARD_DIR);
}

// Compares the card's file with the live record byte for byte, so a difference in any field, or
// even in padding, counts. Returns 1 when they differ; a file that cannot be loaded gives 0, the
// same as an equal one.
int IsConfigChanged(void)
{
    SystemConfig scratch;
    if (LoadConfigFromStroage(&scratch, SYSTEM_CONFIG_CARD_DIR) != 0) return 0;
    if (memcmp(&scratch, &g_system_config, sizeof scratch) == 0) return 0;
    printf("%s::%d >> config data will be update\n", kSource, __LINE__);
    return 1;
}

// Does not return: it ends the process with status 0. The flush makes the text visible before the
// three-second pause, even when stdout is buffered.
void PrintDefaultUsage(const char* program)
{
    const char* p = program ? program : "trakul";
    printf("==================================================\n");
    printf("  Invalid arguments for default setting.\n");
    printf("  Usage : %s default {ntsc|pal} {cif|hd1|d1}\n", p);
    printf("     ex : %s default pal hd1\n", p);
    printf("==================================================\n");
    fflush(stdout);
    sleep(3);
    exit(0);
}

// Prints a selection of the fields, not the full record; the password, for one, is left out. The
// precisions in %.32s and %.9s limit how far the text fields are read if they carry no terminator.
void PrintSystemConfig(const SystemConfig* c)
{
    if (!c) return;
    printf("\t Printing System Config File\n");
    printf("- modelName :%.32s\n", c->modelName);
    printf("- VERSION_MAJOR :%d\n", c->VERSION_MAJOR);
    printf("- VERSION_MINOR1 :%d\n", c->VERSION_MINOR1);
    printf("- VERSION_MINOR2 :%d\n", c->VERSION_MINOR2);
    printf("- inf_ratio  :%d\n", (int)c->inf_ratio);
    printf("- evt_ratio  :%d\n", (int)c->evt_ratio);
    printf("- jpg_ratio  :%d\n", (int)c->jpg_ratio);
    printf("- free_ratio  :%d\n", (int)c->free_ratio);
    printf("- System.bPAL :%d\n", c->System.bPAL);
    printf("- System.nVideoOut :%d\n", c->System.nVideoOut);
    printf("- System.nLanguage :%d\n", c->System.nLanguage);
    printf("- System.nLogSet :%u\n", (unsigned)c->System.nLogSet);
    printf("- System.nOverspeed :%d\n", (int)c->System.nOverspeed);
    for (int i = 0; i < CAMERA_CONFIG_COUNT; ++i) {
        const CameraConfig& k = c->camera[i];
        printf("Camera CH%d =============================================\n", k.index);
        printf("- Title :%.9s\n", k.Title);
        printf("- Color.nContrast :%d\n", k.Color.nContrast);
        printf("- Color.nBright :%d\n", k.Color.nBright);
        printf("- Color.nHue :%d\n", k.Color.nHue);
        printf("- Color.nSaturation :%d\n", k.Color.nSaturation);
        printf("- Motion.bEnable :%d\n", k.Motion.bEnable);
        printf("- Motion.Sensitivity.nSensitivity :%d\n", k.Motion.Sensitivity.nSensitivity);
        printf("- Motion.nPostEventRecTime :%d\n", k.Motion.nPostEventRecTime);
        printf("- Record.nFPS :%d\n", k.Record.nFPS);
        printf("- Record.nQuality :%d\n", k.Record.nQuality);
        printf("- Record.bAudio :%d\n", k.Record.bAudio);
        printf("- Record.nSchedule :%d\n", k.Record.nSchedule);
        printf("- Record.nResol :%d\n", k.Record.nResol);
    }
    printf("- Sensor.nSenseGsensor :%d\n", c->Sensor.nSenseGsensor);
    printf("- Sensor.bGSensorEvent :%d\n", c->Sensor.bGSensorEvent);
    printf("- Sensor.nPostEventRecTime :%d\n", c->Sensor.nPostEventRecTime);
    printf("- Sensor.nSenseParkGsensor :%d\n", c->Sensor.nSenseParkGsensor);
    printf("- RecMan.SystemMode :%d\n", c->RecMan.SystemMode);
    printf("- RecMan.ReocrdMode :%d\n", c->RecMan.ReocrdMode);
    printf("- RecMan.bOverWrite :%d\n", c->RecMan.bOverWrite);
    printf("- RecMan.bPreEventRec :%d\n", c->RecMan.bPreEventRec);
    printf("- RecMan.bAVI :%d\n", c->RecMan.bAVI);
}

// The text is 12 characters long, so buffer needs room for at least 13 bytes. The numbers are
// fixed here and do not come from the record; the first three match the version fields in
// SystemConfigSetDefault and should change together with them.
int GetFirmwareVersion(char* buffer)
{
    if (!buffer) return -1;
    sprintf(buffer, "%d.%d.%d/%02d%02d%02d", 2, 3, 3, 14, 3, 13);
    printf("Firmware Version = %s\n", buffer);
    return 0;
}

// -------------------------------------------------------------- accessors

// The camera block of ch, or null above MAX_CAMERA_CHANNEL + 2.
static CameraConfig* cam(int ch)
{
    // Both upper limits are needed: the first sets the accepted channels, with MAX_CAMERA_CHANNEL
    // + 2 itself included, and the second keeps the index inside the camera array if that has
    // fewer entries.
    if (ch < 0 || ch > MAX_CAMERA_CHANNEL + 2 || ch >= CAMERA_CONFIG_COUNT) return nullptr;
    return &g_system_config.camera[ch];
}

int GetRecordFPS(int ch) { CameraConfig* c = cam(ch); return c ? c->Record.nFPS : 0; }
// Changes memory only; the value reaches the card with the next save. The return value is the
// argument even for a refused channel, so it does not show whether anything was stored.
int SetRecordFPS(int ch, int fps)
{
    if (CameraConfig* c = cam(ch)) c->Record.nFPS = (uint8_t)fps;
    return fps;
}
int GetParkRecordFPS(int ch) { CameraConfig* c = cam(ch); return c ? c->ParkRecord.nFPS : 0; }
int SetParkRecordFPS(int ch, int fps)
{
    if (CameraConfig* c = cam(ch)) c->ParkRecord.nFPS = (uint8_t)fps;
    return fps;
}
int GetRecordQuality(int ch) { CameraConfig* c = cam(ch); return c ? c->Record.nQuality : 0; }
// The save runs even when the channel was refused, whereas SetRecordAudio returns early without
// one.
int SetRecordQuality(int ch, int quality)
{
    if (CameraConfig* c = cam(ch)) c->Record.nQuality = (uint8_t)quality;
    SaveSystemConfig();
    return quality;
}
int GetRecordAudio(int ch) { CameraConfig* c = cam(ch); return c ? c->Record.bAudio : 0; }
int SetRecordAudio(int ch, int on)
{
    CameraConfig* c = cam(ch);
    if (!c) return 0;
    c->Record.bAudio = (uint8_t)on;
    SaveSystemConfig();
    return on;
}
// A refused channel gives 255 here, not the 0 of the neighbouring getters, so it can be told from
// resolution 0.
int GetRecordResol(int ch) { CameraConfig* c = cam(ch); return c ? c->Record.nResol : 255; }
int GetRecordSchedule(int ch) { CameraConfig* c = cam(ch); return c ? c->Record.nSchedule : 0; }
int GetMotionSensitivity(int ch) { CameraConfig* c = cam(ch); return c ? c->Motion.Sensitivity.nSensitivity : 0; }
// Returns the value as stored, cut to one byte: 260 is kept and returned as 4. A refused channel
// gives 0 and no save.
int SetMotionSensitivity(int ch, int level)
{
    CameraConfig* c = cam(ch);
    if (!c) return 0;
    c->Motion.Sensitivity.nSensitivity = (uint8_t)level;
    SaveSystemConfig();
    return (uint8_t)level;
}
int GetMotionPostEventRecTime(int ch) { CameraConfig* c = cam(ch); return c ? c->Motion.nPostEventRecTime : 0; }
int GetMotionBuzzerTime(int ch) { CameraConfig* c = cam(ch); return c ? c->Motion.nBuzzerTime : 0; }
int GetMotionEnable(int ch) { CameraConfig* c = cam(ch); return c ? c->Motion.bEnable : 0; }
// This and the pointer getters below return addresses inside the live record, or null for a
// refused channel. Changes made through them need a SaveSystemConfig call to last.
CameraConfig* GetCameraConfig(int ch) { return cam(ch); }
char* GetCameraTitle(int ch) { CameraConfig* c = cam(ch); return c ? c->Title : nullptr; }
ColorConfig* GetColorConfig(int ch) { CameraConfig* c = cam(ch); return c ? &c->Color : nullptr; }
MotionConfig* GetMotionConfig(int ch) { CameraConfig* c = cam(ch); return c ? &c->Motion : nullptr; }
MotionSensitivityConfig* GetMotionSensitivityConfig(int ch)
{
    CameraConfig* c = cam(ch);
    return c ? &c->Motion.Sensitivity : nullptr;
}
uint8_t* GetMotionTable(int ch) { CameraConfig* c = cam(ch); return c ? c->Motion.table : nullptr; }
int GetCameraOption1(int ch) { CameraConfig* c = cam(ch); return c ? c->option1 : 0; }
int GetCameraOption2(int ch) { CameraConfig* c = cam(ch); return c ? c->option2 : 0; }
// Unlike SetRecordAudio, this does not save.
int SetCameraOption2(int ch, int value)
{
    CameraConfig* c = cam(ch);
    if (!c) return 0;
    c->option2 = (uint8_t)value;
    return value;
}

int GetSenseGsensor(void) { return g_system_config.Sensor.nSenseGsensor; }
int SetSenseGsensor(int level)
{
    g_system_config.Sensor.nSenseGsensor = (uint8_t)level;
    SaveSystemConfig();
    return (uint8_t)level;
}
int GetSenseParkGsensor(void) { return g_system_config.Sensor.nSenseParkGsensor; }
int SetSenseParkGsensor(int level)
{
    g_system_config.Sensor.nSenseParkGsensor = (uint8_t)level;
    SaveSystemConfig();
    return (uint8_t)level;
}
int GetSensorPostEventRecTime(void) { return g_system_config.Sensor.nPostEventRecTime; }
int GetSensorBuzzerTime(void) { return g_system_config.Sensor.nBuzzerTime; }
int GetSensorGsensorEvent(void) { return g_system_config.Sensor.bGSensorEvent; }
SensorConfig* GetSensorConfig(void) { return &g_system_config.Sensor; }

int GetSystemPAL(void) { return g_system_config.System.bPAL; }
int SetSystemPAL(int pal)
{
    g_system_config.System.bPAL = (uint8_t)pal;
    SaveSystemConfig();
    return pal;
}
int SetSystemPALNoSave(int pal)
{
    g_system_config.System.bPAL = (uint8_t)pal;
    return pal;
}
int GetSystemVideoOut(void) { return g_system_config.System.nVideoOut; }
int SetSystemVideoOut(int out)
{
    g_system_config.System.nVideoOut = (uint8_t)out;
    SaveSystemConfig();
    return out;
}
int GetSystemLanguage(void) { return g_system_config.System.nLanguage; }
int SetSystemLanguage(int language)
{
    g_system_config.System.nLanguage = (uint8_t)language;
    SaveSystemConfig();
    return language;
}
int GetSystemLogSet(void) { return (int)g_system_config.System.nLogSet; }
int GetSystemOverspeed(void) { return g_system_config.System.nOverspeed; }
int GetSystemSpeedometer(void) { return g_system_config.System.nSpeedometer; }
int GetSystemDirIndicator(void) { return g_system_config.System.bDirIndicator; }
int GetSystemReverseGear(void) { return g_system_config.System.bReverseGear; }
char* GetSystemPassword(void) { return g_system_config.System.Password; }
// Clears the password in memory only; the file keeps the old one until the next save.
void ClearSystemPassword(void) { memset(g_system_config.System.Password, 0, sizeof g_system_config.System.Password); }

static bool speaker_ch_ok(int ch) { return ch >= 0 && ch <= MAX_CAMERA_CHANNEL + 2; }

// The setting is the high half of speakerByte, so a byte of 0x13 returns 1.
int GetSpeakerEnable(void) { return g_system_config.speakerByte >> 4; }
// ch is only range-checked: there is one setting for all channels. Four bits of on go into the
// high half and the low half survives, so 0x03 with on = 1 becomes 0x13.
int SetSpeakerEnable(int ch, int on)
{
    if (!speaker_ch_ok(ch)) return 0;
    g_system_config.speakerByte = (uint8_t)((g_system_config.speakerByte & 0x0f) | ((on & 0x0f) << 4));
    SaveSystemConfig();
    return on;
}
int GetSpeakerVolume(void) { return g_system_config.speakerVolume; }
int SetSpeakerVolume(int ch, int volume)
{
    if (!speaker_ch_ok(ch)) return 0;
    g_system_config.speakerVolume = (uint8_t)volume;
    SaveSystemConfig();
    return volume;
}
int GetMicVolume(void) { return g_system_config.micVolume; }
int SetMicVolume(int ch, int volume)
{
    if (!speaker_ch_ok(ch)) return 0;
    g_system_config.micVolume = (uint8_t)volume;
    SaveSystemConfig();
    return volume;
}

int GetRecManPreEventRec(void) { return g_system_config.RecMan.bPreEventRec; }
int GetRecManSubStream(void) { return g_system_config.RecMan.bSubStream; }
int GetRecManAVI(void) { return g_system_config.RecMan.bAVI; }
int GetRecManAuto(void) { return g_system_config.RecMan.bAuto; }
int GetRecManOverWrite(void) { return g_system_config.RecMan.bOverWrite; }
// Takes the high half of a mode byte shared by all channels, so 0x30 gives 3. ch only decides
// between that value and 255.
int GetRecManRecordMode(int ch) { return cam(ch) ? g_system_config.RecMan.ReocrdMode >> 4 : 255; }
// Accepts fewer channels than GetRecManRecordMode and answers 0, not 255, for the others.
int GetChannelRecordMode(int ch)
{
    return ch >= 0 && ch < MAX_CAMERA_CHANNEL ? GetRecManRecordMode(ch) : 0;
}
int GetRecManAutoParkingMode(int ch) { return cam(ch) ? g_system_config.RecMan.AutoParkingMode : 0; }

uint8_t* GetConfigTable(int i)
{
    // Kept inside the five tables: a wrong index must not reach past the record.
    if (i < 0 || i >= 5) return nullptr;
    return g_system_config.tables[i];
}
uint8_t* GetChannelMap(void) { return g_system_config.channelMap; }
uint8_t* GetExtraConfig(void) { return g_system_config.extra; }
uint32_t GetConfigFlags(void) { return g_system_config.configFlags; }
// Switches bit 0 and leaves the other 15 alone: from the default 0x001F, off gives 0x001E and on
// brings 0x001F back.
int SetConfigFlag(int on)
{
    uint16_t w = g_system_config.flagWord;
    g_system_config.flagWord = (uint16_t)(on ? (w | 1u) : (w & ~1u));
    SaveSystemConfig();
    return 0;
}

// Replaces one half of a byte, keeps the other and saves. A value outside 0 to bound returns -1
// with neither a change nor a save. Setting the high half of 0x12 to 5 gives 0x52; setting its low
// half to 0 gives 0x10. bound must not exceed 15, or a value could spill out of its half.
static int set_nibble(uint8_t* byte, bool high, int value, int bound)
{
    if (value < 0 || value > bound) return -1;
    *byte = high ? (uint8_t)((*byte & 0x0f) | (value << 4)) : (uint8_t)((*byte & 0xf0) | value);
    SaveSystemConfig();
    return 0;
}
// The bounds differ for each half, so each setter passes its own; those in the header comments
// must stay in step with them.
int SetConfigNibble132High(int v) { return set_nibble(&g_system_config.nibbles132, true, v, 5); }
int SetConfigNibble132Low(int v) { return set_nibble(&g_system_config.nibbles132, false, v, 2); }
int SetConfigNibble133High(int v) { return set_nibble(&g_system_config.nibbles133, true, v, 7); }
int SetConfigNibble133Low(int v) { return set_nibble(&g_system_config.nibbles133, false, v, 7); }
