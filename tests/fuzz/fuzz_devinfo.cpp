// The INI reader and the device information built on it, over any file:
// a file is taken or refused, the record read from it holds a terminated
// model name, and no lookup reads past its line.
#include "fuzz_support.h"
#include "core/devinfo.h"
#include "system_config.h"

#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet();
    fuzz::root();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = "/etc/device.cfg";
    if (!fuzz::put(path, data, size)) return 0;
    DeviceInfo* info = GetDeviceInfo();
    if (DeviceConfigRead(path, info) == 0) {
        if (memchr(info->modelName, 0, sizeof info->modelName) == nullptr) fuzz::fail("model name not terminated");
        PrintDeviceInfo(info);
        SystemConfig cfg;
        memset(&cfg, 0, sizeof cfg);
        CopyModelName(&cfg);
        if (strncmp(cfg.modelName, info->modelName, sizeof cfg.modelName) != 0) fuzz::fail("model name copy");
    }
    // The raw lookups with the keys and sections the recorder asks for,
    // and small buffers.
    if (fcfg_handle* h = fcfg_open(path, "r")) {
        static const char* const kSections[] = {"DEVICE_INFO", "REAR_CAMERA", ""};
        static const char* const kKeys[] = {"modelName", "enable", "e", ""};
        for (const char* s : kSections) {
            fcfg_has_section(s, h);
            for (const char* k : kKeys) {
                char small[4];
                char big[200];
                if (fcfg_get_string(s, k, small, sizeof small, h) == 1 && !memchr(small, 0, sizeof small))
                    fuzz::fail("string value not terminated");
                if (fcfg_get_string(s, k, big, sizeof big, h) == 1 && strlen(big) > 128)
                    fuzz::fail("string value longer than a line");
            }
        }
        fcfg_close(h);
    }
    return 0;
}
