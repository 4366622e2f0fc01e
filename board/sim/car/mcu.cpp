// The microcontroller on a pseudo-terminal: the programs open the slave
// side as /dev/ttyTCC2 and set it up with termios as on the board; the car
// reads their commands and writes status frames on the master side.
#include "mcu.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mcu {

// Turns the state of a simulated car into 7-byte frames and answers 4-byte commands with them. The
// free functions build and check bytes without touching a port; the class below owns the port and
// the state. Bytes pass from on_ready through the CommandReader to handle, which gets a frame from
// reply_to_poll and sends it, while tick supplies the time and sends the second half of a split
// frame. command changes the inputs, keys and fault that the next reply reads. Both directions end
// in this 8-bit sum, which wraps: 0x32 + 0x01 + 0x00 gives 0x33.
uint8_t checksum(const uint8_t* b, size_t n)
{
    unsigned s = 0;
    for (size_t i = 0; i < n; i++) s += b[i];
    return (uint8_t)s;
}

// A 13-bit two's complement count of 1/32 °C in the upper bits of the word.
uint16_t temperature_raw(int temp_c_x10)
{
    // 25.0 °C is 250 / 10 / 0.03125 = 800 steps, shifted to 0x1900; -10.0 °C is -320 steps and
    // gives 0xF600. The limits are those of 13 bits, so the shifted word can't change its sign.
    long steps = lround(temp_c_x10 / 10.0 / 0.03125);
    if (steps > 4095) steps = 4095;
    if (steps < -4096) steps = -4096;
    return (uint16_t)((uint32_t)steps << 3);
}

// The converter's count: volts = count * 0.02944 + 0.94.
uint16_t voltage_raw(int battery_mv)
{
    // 12000 mV gives (12 - 0.94) / 0.02944 = 375.7, rounded to 376 or 0x0178. Anything under 0.94
    // V reads as 0.
    double count = (battery_mv / 1000.0 - 0.94) / 0.02944;
    if (count < 0) count = 0;
    if (count > 65535) count = 65535;
    return (uint16_t)lround(count);
}

namespace {

uint8_t state_flags(const Inputs& in)
{
    return (uint8_t)((in.acc ? kFlagAcc : 0) | (in.main_power ? kFlagMainPower : 0));
}

// Must come last, once bytes 0 to 5 are final.
void finish(uint8_t out[7]) { out[6] = checksum(out, 6); }

}  // namespace

// Both words go high byte first. With ignition and main power on, no key, 25.0 °C and 12 V the
// frame is 43 C0 19 00 01 78 95.
void status_frame(const Inputs& in, uint8_t out[7])
{
    uint16_t t = temperature_raw(in.temp_c_x10), v = voltage_raw(in.battery_mv);
    out[0] = kStatusId;
    out[1] = (uint8_t)(state_flags(in) | (in.power_key ? kFlagPowerKey : 0) | (in.short_key ? kFlagShortKey : 0));
    out[2] = (uint8_t)(t >> 8);
    out[3] = (uint8_t)t;
    out[4] = (uint8_t)(v >> 8);
    out[5] = (uint8_t)v;
    finish(out);
}

// Bytes 2 and 3 carry the version in place of the temperature, which kFlagVersion tells the
// reader. Key bits are left out, so a press has to wait for a status frame.
void version_frame(const Inputs& in, uint8_t out[7])
{
    uint16_t v = voltage_raw(in.battery_mv);
    out[0] = kStatusId;
    out[1] = (uint8_t)(state_flags(in) | kFlagVersion);
    out[2] = kVersionMajor;
    out[3] = kVersionMinor;
    out[4] = (uint8_t)(v >> 8);
    out[5] = (uint8_t)v;
    finish(out);
}

// An unfinished command stays in buf_ for the next call, so a command may arrive in pieces. The
// caller sets *dropped beforehand; it is only added to.
void CommandReader::feed(const uint8_t* b, size_t n, std::vector<Command>& out, size_t* dropped)
{
    for (size_t i = 0; i < n; i++) {
        // The loop below leaves at most 3 bytes behind, so there is room for this one.
        buf_[len_++] = b[i];
        // Resynchronise: shift out bytes until the buffer starts a command.
        while (len_ > 0) {
            if (buf_[0] != kCommandMark) {
                memmove(buf_, buf_ + 1, --len_);
                ++*dropped;
                continue;
            }
            if (len_ < 4) break;
            if (checksum(buf_, 3) == buf_[3]) {
                out.push_back({buf_[1], buf_[2]});
                len_ = 0;
                break;
            }
            // A bad sum drops only the mark, as the real command may start inside these bytes.
            // From 32 32 01 00 33 the first 32 is dropped and 32 01 00 33 is then accepted.
            memmove(buf_, buf_ + 1, --len_);
            ++*dropped;
        }
    }
}

namespace {

// Serves both directions, so a fault's printed name is the word that selects it.
const struct {
    Fault fault;
    const char* name;
} kFaults[] = {
    {Fault::Normal, "normal"},   {Fault::Silent, "silent"}, {Fault::ChecksumErrors, "checksum-errors"},
    {Fault::Split, "split"},     {Fault::BadId, "bad-id"},  {Fault::StatusFF, "status-ff"},
};

}  // namespace

const char* fault_name(Fault f)
{
    for (auto& e : kFaults)
        if (e.fault == f) return e.name;
    return "?";
}

// On an unknown name *f is left as it was.
bool fault_from_name(const std::string& name, Fault* f)
{
    for (auto& e : kFaults)
        if (name == e.name) {
            *f = e.fault;
            return true;
        }
    return false;
}

}  // namespace mcu

namespace {

constexpr char kPort[] = "/dev/ttyTCC2";
constexpr int64_t kLongPressMs = 3000;  // a long press holds the key's bit this long
constexpr int64_t kSplitGapMs = 30;     // between the halves of a split frame

std::string hex(const uint8_t* b, size_t n)
{
    std::string s;
    // Room for a space, two digits and the terminating zero.
    char x[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(x, sizeof x, i ? " %02X" : "%02X", b[i]);
        s += x;
    }
    return s;
}

bool on_off(const std::string& w, bool* v)
{
    if (w == "on") *v = true;
    else if (w == "off") *v = false;
    else return false;
    return true;
}

// An empty string means the path doesn't resolve, for instance because it is gone.
std::string real(const std::string& p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// BOARD_ROOT from a process's environment at its start.
std::string env_root(int pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/environ", pid);
    FILE* f = fopen(path, "re");
    if (!f) return "";
    std::string env;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && env.size() < (1u << 20)) env.append(buf, n);
    fclose(f);
    for (size_t i = 0; i < env.size();) {
        size_t e = env.find('\0', i);
        if (e == std::string::npos) e = env.size();
        // Entries are separated by zero bytes and compared only at their start, so a variable
        // whose name merely ends in BOARD_ROOT doesn't match. Not set, empty and unreadable all
        // come back as an empty string.
        if (env.compare(i, 11, "BOARD_ROOT=") == 0) return env.substr(i + 11, e - i - 11);
        i = e + 1;
    }
    return "";
}

}  // namespace

// The programs of this board: started with its root and running in its
// program folder (the launcher, tests and the car itself are not).
std::vector<int> Microcontroller::board_processes(const std::string& root)
{
    return board_processes(board_mark(root));
}

// If the root or its app folder can't be found, app_ino stays 0 and the search with this mark
// returns nothing.
Microcontroller::BoardMark Microcontroller::board_mark(const std::string& root)
{
    BoardMark m;
    m.root = real(root);
    struct stat st;
    if (!m.root.empty() && stat((m.root + "/app").c_str(), &st) == 0) {
        m.app_dev = st.st_dev;
        m.app_ino = st.st_ino;
    }
    return m;
}

std::vector<int> Microcontroller::board_processes(const BoardMark& mark)
{
    std::vector<int> pids;
    if (mark.root.empty() || mark.app_ino == 0) return pids;
    const std::string app = mark.root + "/app";
    DIR* d = opendir("/proc");
    if (!d) return pids;
    while (struct dirent* e = readdir(d)) {
        char* end;
        long pid = strtol(e->d_name, &end, 10);
        // Skips entries that aren't process numbers, process 1 and the caller itself, so a power
        // cut can't kill the simulator.
        if (*end || pid <= 1 || pid == getpid()) continue;
        std::string r = env_root((int)pid);
        while (r.size() > 1 && r.back() == '/') r.pop_back();
        if (r.empty()) continue;
        std::string rr = real(r);
        // A removed root no longer resolves, so its text is compared as it stands; that is why
        // trailing slashes were stripped above.
        if ((rr.empty() ? r : rr) != mark.root) continue;
        char link[64];
        snprintf(link, sizeof link, "/proc/%ld/cwd", pid);
        // The folder itself by its inode (also once removed), below it by path.
        struct stat st;
        bool in_app = stat(link, &st) == 0 && st.st_dev == mark.app_dev && st.st_ino == mark.app_ino;
        if (!in_app) {
            std::string cwd = real(link);
            // The added slash keeps a neighbour such as "/app2" from matching.
            in_app = !cwd.empty() && cwd.rfind(app + "/", 0) == 0;
        }
        if (in_app) pids.push_back((int)pid);
    }
    closedir(d);
    return pids;
}

// Without a shared state the voltage and temperature stay 0 and the switches off. A key counts as
// down while its press is unreported or its hold time runs.
mcu::Inputs Microcontroller::inputs() const
{
    mcu::Inputs in;
    CarState* s = ctx_ ? ctx_->state : nullptr;
    if (s) {
        in.acc = s->acc.load() != 0;
        in.main_power = s->main_power.load() != 0;
        in.battery_mv = s->battery_mv.load();
        in.temp_c_x10 = s->temp_c_x10.load();
    }
    in.power_key = power_key_ || now_ms_ < power_held_until_;
    in.short_key = short_key_ || now_ms_ < short_held_until_;
    return in;
}

bool Microcontroller::start(CarContext& ctx)
{
    ctx_ = &ctx;
    std::string err;
    if (!line_.open(ctx.root, kPort, &err)) {
        fprintf(stderr, "mcu: %s\n", err.c_str());
        return false;
    }
    ctx.journal(name(), std::string("port ") + kPort + " on " + line_.slave);
    return true;
}

void Microcontroller::fds(std::vector<pollfd>& out)
{
    if (line_.master >= 0) out.push_back({line_.master, POLLIN, 0});
}

void Microcontroller::on_ready(const pollfd& p)
{
    uint8_t buf[256];
    ssize_t n = read(line_.master, buf, sizeof buf);
    // Nothing read or an error: reader_ keeps what it has gathered.
    if (n <= 0) return;
    std::vector<mcu::CommandReader::Command> cmds;
    size_t dropped = 0;
    reader_.feed(buf, (size_t)n, cmds, &dropped);
    if (dropped) ctx_->journal(name(), "dropped " + std::to_string(dropped) + " bytes that start no command");
    for (auto& c : cmds) handle(c);
}

void Microcontroller::tick(int64_t now_ms)
{
    now_ms_ = now_ms;
    if (!pending_.empty() && now_ms >= pending_at_) {
        std::vector<uint8_t> rest;
        // pending_ is emptied before sending, so the half frame goes out once.
        rest.swap(pending_);
        send(rest);
    }
}

std::vector<std::vector<uint8_t>> Microcontroller::reply_to_poll()
{
    std::vector<std::vector<uint8_t>> out;
    // A count of 0 means the fault has run out, and -1 never reaches 0. After "mcu silent 3" three
    // polls get no answer and the fourth a normal frame.
    mcu::Fault f = fault_left_ == 0 ? mcu::Fault::Normal : fault_;
    if (fault_left_ > 0) --fault_left_;
    // Leaves before the version and key flags are touched, so both are still reported in the first
    // frame that is sent.
    if (f == mcu::Fault::Silent) return out;
    mcu::Inputs in = inputs();
    std::vector<uint8_t> fr(7);
    if (!version_sent_) {
        mcu::version_frame(in, fr.data());
        version_sent_ = true;
    } else {
        mcu::status_frame(in, fr.data());
        // A key press is reported once, in the next frame.
        power_key_ = short_key_ = false;
    }
    switch (f) {
    case mcu::Fault::ChecksumErrors:
        // Flipping fixed bits changes the value whatever it was, so the sum is wrong each time.
        fr[6] ^= 0x5A;
        break;
    case mcu::Fault::BadId:
        fr[0] = 0x44;
        // The sum is made right again, so the reader sees a wrong first byte and not a checksum
        // error.
        fr[6] = mcu::checksum(fr.data(), 6);
        break;
    case mcu::Fault::StatusFF:
        fr[1] = mcu::kStatusError;
        fr[6] = mcu::checksum(fr.data(), 6);
        break;
    default:
        break;
    }
    if (f == mcu::Fault::Split) {
        // 3 bytes now and 4 later; handle sends the first part and tick the second.
        out.emplace_back(fr.begin(), fr.begin() + 3);
        out.emplace_back(fr.begin() + 3, fr.end());
    } else {
        out.push_back(fr);
    }
    return out;
}

void Microcontroller::handle(const mcu::CommandReader::Command& c)
{
    ctx_->journal(name(), "command " + std::to_string(c.code) + " arg " + std::to_string(c.arg));
    // After a power cut commands are still journalled but have no effect.
    if (powered_off_) return;
    switch (c.code) {
    case mcu::kCmdPoll:
    case mcu::kCmdStart: {
        // Makes this reply a version frame; the first poll answered after start gets one too.
        if (c.code == mcu::kCmdStart) version_sent_ = false;
        auto parts = reply_to_poll();
        if (parts.empty()) {
            ctx_->journal(name(), "silent");
            return;
        }
        std::string text;
        for (auto& p : parts) text += (text.empty() ? "" : " | ") + hex(p.data(), p.size());
        ctx_->journal(name(), "frame " + text);
        send(parts[0]);
        if (parts.size() > 1) {
            pending_ = parts[1];
            // Counted from the last tick, so the real gap also depends on how often tick runs.
            pending_at_ = now_ms_ + kSplitGapMs;
        }
        break;
    }
    case mcu::kCmdReboot:
        ctx_->journal(name(), "reboot announced");
        break;
    case mcu::kCmdPowerOff:
        power_cut();
        break;
    case mcu::kCmdHeatPowerOff:
        ctx_->journal(name(), "over-temperature power-off announced");
        break;
    default:
        ctx_->journal(name(), "unknown command " + std::to_string(c.code));
        break;
    }
}

void Microcontroller::send(const std::vector<uint8_t>& bytes)
{
    if (line_.master < 0 || bytes.empty()) return;
    ssize_t n = write(line_.master, bytes.data(), bytes.size());
    // A short write is journalled and not repeated; the reader then sees a missing or cut frame.
    if (n != (ssize_t)bytes.size()) ctx_->journal(name(), "frame not delivered (the port's queue is full)");
}

// The board loses its power: every program of the board ends at once, as
// at a power cut; what they wrote to the card stays.
void Microcontroller::power_cut()
{
    powered_off_ = true;
    ctx_->journal(name(), "power off: the board's power is cut");
    // Up to three rounds, because a program may start another between the search and the kill. The
    // pause lets killed ones disappear before the next search, so this can block for about 60 ms.
    for (int round = 0; round < 3; ++round) {
        auto pids = board_processes(ctx_->root);
        if (pids.empty()) break;
        for (int pid : pids) kill(pid, SIGKILL);
        usleep(20000);
    }
}

// args must hold at least one word. False means the word isn't for this device; a wrong use
// returns true with ok false and a usage text, and skips the journal line at the end.
bool Microcontroller::command(const std::vector<std::string>& args, std::string& reply, bool& ok)
{
    CarState* s = ctx_ ? ctx_->state : nullptr;
    const std::string& w = args[0];
    ok = true;
    auto need = [&](size_t n, const char* usage) {
        if (args.size() == n) return true;
        ok = false;
        reply = std::string("usage: ") + usage;
        return false;
    };
    if (w == "acc" || w == "power") {
        bool v;
        if (!need(2, w == "acc" ? "acc on|off" : "power on|off")) return true;
        if (!on_off(args[1], &v)) {
            ok = false;
            reply = "usage: " + w + " on|off";
            return true;
        }
        if (s) (w == "acc" ? s->acc : s->main_power) = v ? 1 : 0;
        reply = w + (v ? " on" : " off");
    } else if (w == "key") {
        bool lng = args.size() == 3 && args[2] == "long";
        if ((args.size() != 2 && !lng) || (args[1] != "power" && args[1] != "event")) {
            ok = false;
            reply = "usage: key power|event [long]";
            return true;
        }
        bool power = args[1] == "power";
        (power ? power_key_ : short_key_) = true;
        // A long press sets the one-time flag as well, so it is reported even if no poll comes
        // during the 3 s.
        if (lng) (power ? power_held_until_ : short_held_until_) = now_ms_ + kLongPressMs;
        reply = "key " + args[1] + (lng ? " held" : " pressed");
    } else if (w == "battery" || w == "temp") {
        if (!need(2, w == "battery" ? "battery VOLTS" : "temp CELSIUS")) return true;
        char* end;
        double v = strtod(args[1].c_str(), &end);
        // "nan" and "inf" are numbers to strtod but fail these comparisons.
        bool range = w == "battery" ? v >= 0 && v <= 60 : v >= -128 && v <= 127;
        if (*end || args[1].empty() || !range) {
            ok = false;
            reply = w == "battery" ? "battery takes volts, 0 to 60" : "temp takes degrees, -128 to 127";
            return true;
        }
        // Stored as whole millivolts or tenths of a degree: 12.5 V becomes 12500 and -5.3 °C
        // becomes -53.
        if (s) (w == "battery" ? s->battery_mv : s->temp_c_x10) = (int)lround(v * (w == "battery" ? 1000 : 10));
        reply = w + " " + args[1];
    } else if (w == "mcu") {
        mcu::Fault f;
        if (args.size() < 2 || args.size() > 3 || !mcu::fault_from_name(args[1], &f)) {
            ok = false;
            reply = "usage: mcu normal|silent|checksum-errors|split|bad-id|status-ff [FRAMES]";
            return true;
        }
        // Without FRAMES the fault lasts until another mcu command.
        int count = -1;
        if (args.size() == 3) {
            char* end;
            long n = strtol(args[2].c_str(), &end, 10);
            if (*end || n <= 0 || n > 1000000) {
                ok = false;
                reply = "FRAMES is a count of frames";
                return true;
            }
            count = (int)n;
        }
        fault_ = f;
        fault_left_ = count;
        reply = std::string("mcu ") + mcu::fault_name(f) + (count > 0 ? " for " + args[2] + " frames" : "");
    } else {
        return false;
    }
    ctx_->journal(name(), "car: " + reply);
    reply += "\n";
    return true;
}

void Microcontroller::help(std::vector<std::string>& lines) const
{
    lines.push_back("acc on|off                   ignition");
    lines.push_back("power on|off                 main power (the power jack)");
    lines.push_back("key power|event [long]       press a key (long: held for 3 s)");
    lines.push_back("battery VOLTS                supply voltage the microcontroller measures");
    lines.push_back("temp CELSIUS                 board temperature");
    lines.push_back("mcu normal|silent|checksum-errors|split|bad-id|status-ff [FRAMES]");
    lines.push_back("                             microcontroller faults (for FRAMES frames, or until normal)");
}

void Microcontroller::stop() { line_.close(); }

static CarDeviceRegistration reg_mcu([] { return std::unique_ptr<CarDevice>(new Microcontroller); });
