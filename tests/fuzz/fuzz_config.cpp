// config.dat at start-up, over any file: the live record is the file's
// record or the defaults, never a mix, and the modules that turn it into
// settings (encoder parameters, accessors, the printout) take any record.
#include "encoder/encoder_manager.h"
#include "encoder/encoder_video.h"
#include "fuzz_support.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "system_config.h"

#include <cstring>

namespace {
// Loads each input as the stored configuration and compares the resulting record, byte for byte,
// with the input and with a default record built once at start-up. The device information has to
// be read before the first input, and the run aborts if that fails. Whichever record was loaded is
// then pushed through the printout and the accessors.
SystemConfig g_defaults;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    fuzz::root();
    // The installed device information names the model the file must carry.
    std::vector<uint8_t> info;
    if (FILE* f = fopen(FUZZ_DEVICE_INFO, "rb")) {
        // An int keeps the byte 0xFF distinct from EOF.
        for (int c; (c = fgetc(f)) != EOF;) info.push_back((uint8_t)c);
        fclose(f);
    }
    if (!fuzz::put("/etc/device.cfg", info.data(), info.size()) || DeviceConfigRead("/etc/device.cfg", GetDeviceInfo()) != 0) {
        fprintf(stderr, "no device information in %s\n", FUZZ_DEVICE_INFO);
        abort();
    }
    MAX_CAMERA_CHANNEL = 2;
    // The record is compared with memcmp, so bytes that the defaults do not set need a known value
    // too.
    memset(&g_defaults, 0, sizeof g_defaults);
    SystemConfigSetDefault(&g_defaults, 0, 0);
    fuzz::make_dirs("/mnt/SD0/Configs/x");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = "/mnt/SD0/Configs/config.dat";
    if (!fuzz::put(path, data, size)) return 0;
    SystemConfig* live = LoadSystemConfig();
    bool defaults = memcmp(live, &g_defaults, sizeof *live) == 0;
    if (!defaults) {
        // Only an input at least as long as the record can be compared in full; bytes after the
        // record are ignored.
        if (size < sizeof *live) {
            if (!fuzz::known("short_config")) fuzz::fail("a short config.dat is taken: its missing fields read as 0");
        } else if (memcmp(live, data, sizeof *live) != 0) {
            fuzz::fail("live record is neither the file's nor the defaults");
        }
    }

    EncoderVideoLoadParameter();
    const EncoderStreamParam* params = EncoderVideoGetParamTable();
    if (!params) fuzz::fail("no encoder parameter table");
    PrintSystemConfig(live);
    // The range goes one step past each end: with two cameras, ch would run through -1, 0, 1 and
    // 2. The results are dropped, as the calls only have to survive the record.
    for (int ch = -1; ch <= CAMERA_CONFIG_COUNT; ++ch) {
        GetRecordFPS(ch);
        GetParkRecordFPS(ch);
        GetRecordQuality(ch);
        GetRecordResol(ch);
        GetMotionEnable(ch);
        GetRecManRecordMode(ch);
        GetChannelRecordMode(ch);
        // A title taken from the file may have no terminator, so the scan stops at the field's
        // size.
        if (const char* t = GetCameraTitle(ch)) (void)strnlen(t, sizeof live->camera[0].Title);
        EncoderResolution r;
        EncoderGetResolution(&r, GetRecordResol(ch), GetSystemPAL());
        int q[3];
        EncoderGetQuantDefaults(GetRecordQuality(ch), &q[0], &q[1], &q[2]);
    }
    for (int i = -1; i < 7; ++i) GetConfigTable(i);
    return 0;
}
