// The car: one process of the simulated board (board-sim-car, started by
// `board-sim run` beside the programs) that plays everything outside the
// system: GPS receiver, G-sensor, microcontroller, image-processor loader,
// report device, card, ... Each of those is a CarDevice; the process runs
// them in one poll loop and takes commands from `board-sim car ROOT ...`
// over the socket ROOT/var/run/car.sock (one line in, a reply and a status
// out).
//
// The car's state that the board's own simulated hardware needs (the
// cameras' road scene drifts with the car, the speed) is shared through
// CarState, mapped from ROOT/var/run/car.state by both sides.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct CarState {
    uint32_t magic;                  // CAR_STATE_MAGIC once initialised
    uint32_t version;                // CAR_STATE_VERSION
    std::atomic<int32_t> speed_kmh_x10;   // speed over ground, 0.1 km/h
    std::atomic<int32_t> drift;           // -1 left, 0 centre, +1 right
    std::atomic<int32_t> lateral_mm;      // the car's offset from its lane centre
    std::atomic<int32_t> acc;             // ignition: 1 on
    std::atomic<int32_t> main_power;      // power jack: 1 present
    std::atomic<int32_t> battery_mv;
    std::atomic<int32_t> temp_c_x10;
    std::atomic<int32_t> gps_fix;         // 1 while the receiver reports a fix
    std::atomic<int32_t> rear_camera;     // 1 plugged in
    std::atomic<int32_t> card_present;    // 1 inserted
    int32_t spare[20];
};
constexpr uint32_t CAR_STATE_MAGIC = 0x43415253;  // "CARS"
constexpr uint32_t CAR_STATE_VERSION = 1;
static_assert(std::atomic<int32_t>::is_always_lock_free);

// Maps ROOT/var/run/car.state (created and initialised when create is set).
// Returns nullptr when the file is missing or foreign.
CarState* car_state_map(const std::string& root, bool create);

// What the loop hands each device.
struct CarContext {
    std::string root;          // the board root (absolute)
    double speed_factor = 1;   // BOARD_SIM_SPEED: simulated seconds per real second
    CarState* state = nullptr;
    // While a command runs: the working directory of the client that sent
    // it, for relative file arguments ("" when unknown).
    std::string client_dir;
    // One line of the car's journal ROOT/var/log/car.log, with the time and
    // the device's name: what the end-to-end tests read.
    void journal(const char* device, const std::string& line) const;
};

class CarDevice {
public:
    virtual ~CarDevice() = default;
    virtual const char* name() const = 0;
    // Lays out the device's nodes and ports under the root; false stops the car.
    virtual bool start(CarContext& ctx) = 0;
    // Descriptors to wait on, appended each round; on_ready gets the ones that fired.
    virtual void fds(std::vector<pollfd>& out) {}
    virtual void on_ready(const pollfd& p) {}
    // Called every round, at least every 10 ms (monotonic ms).
    virtual void tick(int64_t now_ms) {}
    // args[0] is the command word; true when this device took it (reply and
    // ok filled in: ok false is an error, exit status 2 for the caller).
    virtual bool command(const std::vector<std::string>& args, std::string& reply, bool& ok) {
        return false;
    }
    // One line per command this device takes, for `board-sim car ROOT help`.
    virtual void help(std::vector<std::string>& lines) const {}
    virtual void stop() {}
};

// Devices register themselves from their own file:
//   static CarDeviceRegistration reg([] { return std::make_unique<GpsReceiver>(); });
using CarDeviceFactory = std::unique_ptr<CarDevice> (*)();
struct CarDeviceRegistration {
    explicit CarDeviceRegistration(CarDeviceFactory f);
};
std::vector<CarDeviceFactory>& car_device_factories();

// Device constructors only set fields: the launcher's client builds every
// registered device, unstarted, to list their commands.
std::vector<std::unique_ptr<CarDevice>> car_make_devices();
// The help text: the car's own commands, then each device's lines.
void car_help(const std::vector<std::unique_ptr<CarDevice>>& devices, std::vector<std::string>& lines);

// ROOT/var/run/car.sock
std::string car_socket_path(const std::string& root);

// The car process's loop: starts every device, then serves their
// descriptors, ticks and the command socket until stop is set, then stops
// them. Returns 0, or 1 when a device or the socket could not start.
int car_run(CarContext& ctx, std::vector<std::unique_ptr<CarDevice>>& devices, const std::atomic<bool>& stop);

// One command to the car running on root (args[0] the command word). The
// reply text is filled; returns 0, or 2 for an error (an unknown command, a
// command refused, no car running on root).
int car_send(const std::string& root, const std::vector<std::string>& args, std::string& reply,
             int timeout_ms = 10000);
