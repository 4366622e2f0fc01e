// Which logical paths the simulated board's own drivers serve.
#include "builtin.h"

#include <cstring>

namespace {

// Picks the device for a logical path, by exact match or, for the image processor, by folder and
// node name. *taken separates a served path whose open failed (true, null) from one not served
// here (false, null).
constexpr char kIspDir[] = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/";
const char* const kIspNodes[] = {"write", "sddr", "dpcdone", "dpcscannum"};

}  // namespace

std::unique_ptr<BoardDevice> board_sim_open_builtin(const std::string& logical, int flags, bool* taken)
{
    *taken = true;
    if (logical == "/dev/fb0") return sim_fb_open(flags);
    if (logical == "/dev/input/event1") return sim_report_open(flags);
    if (logical == "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/disable")
        return sim_rear_open(RearNodeKind::Disable, flags);
    if (logical == "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/enable")
        return sim_rear_open(RearNodeKind::Enable, flags);
    if (logical == "/sys/bus/i2c/drivers/sedes/2-0060/enable") return sim_rear_open(RearNodeKind::SedesEnable, flags);
    // A name outside the list, such as rst, falls through to not taken.
    if (logical.compare(0, strlen(kIspDir), kIspDir) == 0) {
        std::string node = logical.substr(strlen(kIspDir));
        for (const char* n : kIspNodes)
            if (node == n) return sim_isp_open(node, flags);
    }
    *taken = false;
    return nullptr;
}
