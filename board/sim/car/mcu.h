// The board's microcontroller as the car plays it: it watches ignition,
// the power jack, the keys, the battery and the temperature, answers each
// poll on /dev/ttyTCC2 with a 7-byte status frame and cuts the board's
// power on command 3.
#pragma once

#include "car.h"
#include "pty.h"

#include <cstdint>
#include <sys/types.h>

#include <string>
#include <vector>

namespace mcu {

constexpr uint8_t kStatusId = 0x43;   // 'C', first byte of every status frame
constexpr uint8_t kCommandMark = 0x32;

// Flag bits of status byte 1.
constexpr uint8_t kFlagVersion = 0x04;
constexpr uint8_t kFlagShortKey = 0x08;
constexpr uint8_t kFlagPowerKey = 0x10;
constexpr uint8_t kFlagMainPower = 0x40;
constexpr uint8_t kFlagAcc = 0x80;
constexpr uint8_t kStatusError = 0xFF;

// Commands the programs send.
constexpr uint8_t kCmdPoll = 1;
constexpr uint8_t kCmdReboot = 2;
constexpr uint8_t kCmdPowerOff = 3;
constexpr uint8_t kCmdHeatPowerOff = 5;
constexpr uint8_t kCmdStart = 8;

// Firmware version the microcontroller reports.
constexpr uint8_t kVersionMajor = 1, kVersionMinor = 7;

struct Inputs {
    bool acc = false;
    bool main_power = false;
    bool power_key = false;
    bool short_key = false;
    int battery_mv = 0;
    int temp_c_x10 = 0;
};

// The sensor words as the microcontroller's converters give them.
uint16_t temperature_raw(int temp_c_x10);
uint16_t voltage_raw(int battery_mv);

void status_frame(const Inputs& in, uint8_t out[7]);
void version_frame(const Inputs& in, uint8_t out[7]);
uint8_t checksum(const uint8_t* b, size_t n);

// Reassembles 4-byte commands from the bytes the port delivers; bytes that
// do not start a valid command are dropped one at a time until one does.
class CommandReader {
public:
    struct Command {
        uint8_t code, arg;
    };
    // Appends the commands completed by these bytes; *dropped counts the
    // bytes thrown away.
    void feed(const uint8_t* b, size_t n, std::vector<Command>& out, size_t* dropped);

private:
    uint8_t buf_[4];
    size_t len_ = 0;
};

enum class Fault { Normal, Silent, ChecksumErrors, Split, BadId, StatusFF };
const char* fault_name(Fault f);
bool fault_from_name(const std::string& name, Fault* f);

}  // namespace mcu

class Microcontroller : public CarDevice {
public:
    const char* name() const override { return "mcu"; }
    bool start(CarContext& ctx) override;
    void fds(std::vector<pollfd>& out) override;
    void on_ready(const pollfd& p) override;
    void tick(int64_t now_ms) override;
    bool command(const std::vector<std::string>& args, std::string& reply, bool& ok) override;
    void help(std::vector<std::string>& lines) const override;
    void stop() override;

    // The bytes of one reply to a poll, as the fault in force shapes them:
    // one or two writes (a split frame), or none (silent). Exposed for tests.
    std::vector<std::vector<uint8_t>> reply_to_poll();
    // What the board's power cut ends: the programs started on this root.
    static std::vector<int> board_processes(const std::string& root);
    // The root and program folder as found while they exist: the programs
    // are still found once a teardown has removed the board's folders.
    struct BoardMark {
        std::string root;
        dev_t app_dev = 0;
        ino_t app_ino = 0;
    };
    static BoardMark board_mark(const std::string& root);
    static std::vector<int> board_processes(const BoardMark& mark);

private:
    void handle(const mcu::CommandReader::Command& c);
    void send(const std::vector<uint8_t>& bytes);
    void power_cut();
    mcu::Inputs inputs() const;

    CarContext* ctx_ = nullptr;
    CarPty line_;
    mcu::CommandReader reader_;
    mcu::Fault fault_ = mcu::Fault::Normal;
    int fault_left_ = -1;              // frames the fault still shapes; -1 for ever
    bool version_sent_ = false;
    bool power_key_ = false, short_key_ = false;
    int64_t power_held_until_ = 0, short_held_until_ = 0;
    int64_t now_ms_ = 0;
    std::vector<uint8_t> pending_;     // the second half of a split frame
    int64_t pending_at_ = 0;
    bool powered_off_ = false;
};
