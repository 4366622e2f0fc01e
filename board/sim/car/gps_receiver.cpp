// The GPS receiver: an NMEA 0183 talker on a pseudo-terminal that the
// board's /dev/ttyTCC1 names. It synthesises a drive (a route at the car's
// speed, its fix lost and regained on command) or replays a receiver log at
// the log's own rate (faster with the speed factor).
#include "car.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

namespace {

constexpr const char* kPort = "/dev/ttyTCC1";
constexpr double kPi = 3.14159265358979323846;
// Bytes, 16 × 1048576; load() counts each line read against it, kept or not.
constexpr size_t kMaxLog = 16 << 20;

// Frames a sentence body: the checksum is the XOR of the bytes between $ and *, written as two
// upper-case hex digits, so body must come without either mark.
std::string with_checksum(const std::string& body)
{
    unsigned c = 0;
    for (char ch : body) c ^= (unsigned char)ch;
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", c);
    return "$" + body + tail;
}

// Keeps empty fields, so "a,,b" gives three parts and field numbers stay fixed. An empty string
// gives one empty part, which is why load() can read f[0] unchecked.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t n = s.find(sep, at);
        out.push_back(s.substr(at, n == std::string::npos ? std::string::npos : n - at));
        if (n == std::string::npos) return out;
        at = n + 1;
    }
}

// One second of a log: the sentences up to the next change of the time field.
struct Epoch {
    double t = -1;  // seconds of day of its RMC/GGA time, -1 unknown
    std::vector<std::string> lines;
    // Stays -1 when the epoch has no usable RMC; replay_step() then leaves the car's speed as it
    // was. fix works the same way, with 0 for void and 1 for valid.
    int speed_x10 = -1;  // from its RMC, km/h x10
    int fix = -1;
};

// Turns hhmmss with an optional fraction into seconds of the day: "123519.50" gives 43200 + 2100 +
// 19.5 = 45319.5. Returns -1 unless the first six characters are digits.
double time_field(const std::string& f)
{
    if (f.size() < 6) return -1;
    for (int i = 0; i < 6; i++)
        if (f[i] < '0' || f[i] > '9') return -1;
    return ((f[0] - '0') * 10 + (f[1] - '0')) * 3600 + ((f[2] - '0') * 10 + (f[3] - '0')) * 60 + atof(f.c_str() + 4);
}

// Runs in one of two modes, chosen by replaying(). By default tick() moves a synthetic position
// and sends one set of sentences per simulated second; after load() succeeds, tick() sends the
// log's epochs instead until replay_step() runs out and hands back to the drive. Both modes share
// next_ms_ as the due time and the speed and fix in CarState, so a replayed log overwrites what
// the commands set.
class GpsReceiver : public CarDevice {
public:
    const char* name() const override { return "gps"; }

    bool start(CarContext& ctx) override
    {
        ctx_ = &ctx;
        // Non-blocking matters twice: emit() must not stall the car when nobody reads, and the
        // loop in on_ready() ends only when read() has nothing left.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
        const char* slave = ptsname(master_);
        if (!slave) return false;
        // Held open so the line stays up between the recorder's opens; no
        // echo until the recorder sets its own line settings.
        slave_ = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) return false;
        struct termios t;
        if (tcgetattr(slave_, &t) == 0) {
            cfmakeraw(&t);
            cfsetispeed(&t, B9600);
            cfsetospeed(&t, B9600);
            tcsetattr(slave_, TCSANOW, &t);
        }
        std::string link = ctx.root + kPort;
        std::string dir = link.substr(0, link.rfind('/'));
        mkdir(dir.c_str(), 0755);
        // symlink() fails on an existing name, so a link left by an earlier run has to go first.
        unlink(link.c_str());
        if (symlink(slave, link.c_str()) != 0) return false;
        // Set only once the link exists, so stop() removes nothing after a start that failed
        // earlier.
        link_ = link;
        time_t now = time(nullptr);
        sim_utc_ = (double)now;
        // Without a fix until asked: a fix sets the board's clock, which
        // the programs should see only when a drive calls for it.
        ctx.journal(name(), std::string("receiver on ") + slave + ", synthesised drive, no fix");
        set_fix(false);
        return true;
    }

    void fds(std::vector<pollfd>& out) override { out.push_back({master_, POLLIN, 0}); }

    void on_ready(const pollfd& p) override
    {
        // Whatever the recorder writes to the receiver is dropped.
        char buf[256];
        while (read(master_, buf, sizeof buf) > 0) {
        }
    }

    void tick(int64_t now_ms) override
    {
        // Zero marks that no tick has come yet. Without this the first dt would span the clock's
        // whole value and throw the position and time far ahead.
        if (last_ms_ == 0) {
            last_ms_ = now_ms;
            next_ms_ = now_ms;
        }
        double dt = (now_ms - last_ms_) / 1000.0 * ctx_->speed_factor;  // simulated seconds
        last_ms_ = now_ms;
        // Advances during a replay too, so the drive's timestamps carry on without a gap
        // afterwards.
        sim_utc_ += dt;
        if (replaying()) {
            if (now_ms >= next_ms_) replay_step(now_ms);
            return;
        }
        drive(dt);
        if (now_ms >= next_ms_) {
            send_drive_epoch();
            // Steps from the due time, not from now, so late ticks don't slow the rate: due at
            // 1000 and sent at 1030, the next is due at 2000 with factor 1.
            next_ms_ += (int64_t)(1000 / ctx_->speed_factor);
            // More than a period behind, the missed epochs are skipped instead of sent in a burst:
            // due at 1000 but ticked at 3500, the next is at 4500.
            if (next_ms_ < now_ms) next_ms_ = now_ms + (int64_t)(1000 / ctx_->speed_factor);
        }
    }

    bool command(const std::vector<std::string>& a, std::string& reply, bool& ok) override
    {
        if (a[0] == "speed") {
            char* end = nullptr;
            double kmh = a.size() == 2 ? strtod(a[1].c_str(), &end) : -1;
            // *end rejects trailing text such as "50x", and the negated range test also rejects
            // NaN, for which both comparisons are false.
            if (a.size() != 2 || !end || *end || !(kmh >= 0 && kmh <= 300)) {
                ok = false;
                reply = "usage: speed KMH (0..300)";
                return true;
            }
            ctx_->state->speed_kmh_x10 = (int32_t)lround(kmh * 10);
            reply = "speed " + a[1] + " km/h";
            ctx_->journal(name(), reply);
            return true;
        }
        if (a[0] != "gps") return false;
        std::string sub = a.size() > 1 ? a[1] : "";
        if (sub == "lose" && a.size() == 2) {
            // During a replay this holds only until the next epoch with an RMC, which sets the fix
            // from the log.
            set_fix(false);
            reply = "fix lost";
        } else if (sub == "fix" && a.size() == 2) {
            set_fix(true);
            reply = "fix";
        } else if (sub == "replay" && a.size() == 3) {
            std::string err;
            // A failed load leaves epochs_ untouched, so a running replay continues.
            if (!load(a[2], err)) {
                ok = false;
                reply = err;
                return true;
            }
            reply = "replaying " + a[2] + " (" + std::to_string(epochs_.size()) + " seconds of log)";
        } else {
            ok = false;
            reply = "usage: gps replay FILE | gps lose | gps fix";
            return true;
        }
        ctx_->journal(name(), reply);
        return true;
    }

    void help(std::vector<std::string>& lines) const override
    {
        lines.push_back("gps replay FILE              replay an NMEA log at its own rate (x the speed factor)");
        lines.push_back("gps lose                     the receiver loses its fix (void RMC sentences)");
        lines.push_back("gps fix                      the receiver has its fix again");
        lines.push_back("speed KMH                    the car's speed over ground");
    }

    void stop() override
    {
        if (!link_.empty()) unlink(link_.c_str());
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
        slave_ = master_ = -1;
    }

private:
    bool replaying() const { return replay_at_ < epochs_.size(); }

    // fix_ selects the sentences of the synthetic drive; the copy in CarState publishes the same
    // value to the other users of that state.
    void set_fix(bool on)
    {
        fix_ = on;
        if (ctx_->state) ctx_->state->gps_fix = on ? 1 : 0;
    }

    void emit(const std::string& s)
    {
        // 9600 baud carries about 960 bytes a second; a reader that is not
        // there loses what does not fit, as on the board.
        ssize_t n = write(master_, s.data(), s.size());
        (void)n;
    }

    // The synthesised route: straight on, turning slowly, at the car's speed.
    void drive(double dt)
    {
        // Tenths of km/h to m/s: 500 / 36 is about 13.9.
        double v = ctx_->state->speed_kmh_x10.load() / 36.0;  // m/s
        // The turn depends on time alone: a full circle takes 720 simulated seconds, about 10 km
        // round at 50 km/h, and the heading turns even when the car stands still.
        heading_ += dt * 0.5;                                 // degrees
        if (heading_ >= 360) heading_ -= 360;
        double d = v * dt;
        lat_ += d * cos(heading_ * kPi / 180) / 111320.0;
        // A degree of longitude shrinks with the cosine of the latitude, to about 88 km at the
        // starting position.
        lon_ += d * sin(heading_ * kPi / 180) / (111320.0 * cos(lat_ * kPi / 180));
    }

    // Formats degrees as NMEA degrees and minutes: 37.5665 becomes "3733.9900", and a longitude of
    // 126.978 becomes "12658.6800" with three degree digits. The sign is dropped; the caller adds
    // the hemisphere letter.
    static std::string dm(double deg, bool lat)
    {
        double a = fabs(deg);
        int d = (int)a;
        double m = (a - d) * 60;
        char buf[32];
        snprintf(buf, sizeof buf, lat ? "%02d%07.4f" : "%03d%07.4f", d, m);
        return buf;
    }

    void send_drive_epoch()
    {
        time_t t = (time_t)sim_utc_;
        struct tm tm;
        gmtime_r(&t, &tm);
        char hms[40], dmy[40];
        snprintf(hms, sizeof hms, "%02d%02d%02d.00", tm.tm_hour, tm.tm_min, tm.tm_sec);
        snprintf(dmy, sizeof dmy, "%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
        // Tenths of km/h to knots: 500 gives 50 / 1.852, about 27.00.
        double knots = ctx_->state->speed_kmh_x10.load() / 10.0 / 1.852;
        char body[256];
        if (fix_) {
            snprintf(body, sizeof body, "GPRMC,%s,A,%s,%c,%s,%c,%.2f,%.1f,%s,,,A", hms, dm(lat_, true).c_str(),
                     lat_ >= 0 ? 'N' : 'S', dm(lon_, false).c_str(), lon_ >= 0 ? 'E' : 'W', knots, heading_, dmy);
            emit(with_checksum(body));
            snprintf(body, sizeof body, "GPGGA,%s,%s,%c,%s,%c,1,08,0.9,38.0,M,19.0,M,,", hms, dm(lat_, true).c_str(),
                     lat_ >= 0 ? 'N' : 'S', dm(lon_, false).c_str(), lon_ >= 0 ? 'E' : 'W');
            emit(with_checksum(body));
            // Mode 3 is a 3D fix; the eight satellites listed match the 08 in the GGA sentence.
            emit(with_checksum("GPGSA,A,3,04,05,09,12,17,20,24,28,,,,,1.6,0.9,1.3"));
        } else {
            // Status V with empty position fields; time and date are still sent.
            snprintf(body, sizeof body, "GPRMC,%s,V,,,,,,,%s,,,N", hms, dmy);
            emit(with_checksum(body));
            emit(with_checksum("GPGSA,A,1,,,,,,,,,,,,,99.9,99.9,99.9"));
        }
    }

    // Parses into a local list and replaces epochs_ only at the end.
    bool load(const std::string& file, std::string& err)
    {
        std::string path = file;
        if (!path.empty() && path[0] != '/' && !ctx_->client_dir.empty()) path = ctx_->client_dir + "/" + path;
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            err = "cannot read " + file;
            return false;
        }
        std::vector<Epoch> epochs;
        std::string line;
        size_t total = 0;
        while (std::getline(in, line)) {
            total += line.size() + 1;
            if (total > kMaxLog) {
                err = file + " is larger than 16 MB";
                return false;
            }
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
            if (line.size() < 7 || line[0] != '$' || line.size() > 160) continue;
            // With * at index i the body is i - 1 characters long, since $ is left out.
            std::string body = line.substr(1, line.find('*') == std::string::npos ? std::string::npos : line.find('*') - 1);
            auto f = split(body, ',');
            double t = -1;
            // Only the last three letters count, so GPRMC and GNRMC are treated alike.
            std::string type = f[0].size() >= 5 ? f[0].substr(f[0].size() - 3) : "";
            if ((type == "RMC" || type == "GGA") && f.size() > 1) t = time_field(f[1]);
            // A new epoch starts only when two known times differ. Sentences without a time, such
            // as GSA, join the current epoch, and untimed ones at the start of the log share an
            // epoch with the first timed one.
            if (epochs.empty() || (t >= 0 && epochs.back().t >= 0 && t != epochs.back().t)) epochs.emplace_back();
            Epoch& e = epochs.back();
            if (t >= 0 && e.t < 0) e.t = t;
            e.lines.push_back(line + "\r\n");
            if (type == "RMC" && f.size() > 7) {
                e.fix = f[2] == "A" ? 1 : 0;
                e.speed_x10 = (int)lround(atof(f[7].c_str()) * 1.852 * 10);
                if (e.fix == 1 && f.size() > 6 && !f[3].empty() && !f[5].empty()) {
                    double la = atof(f[3].c_str()), lo = atof(f[5].c_str());
                    // Undoes dm(): 3733.99 splits into 37 degrees and 33.99 minutes, giving
                    // 37.5665, negative for S or W.
                    last_lat_ = ((int)(la / 100) + (la - 100 * (int)(la / 100)) / 60) * (f[4] == "S" ? -1 : 1);
                    last_lon_ = ((int)(lo / 100) + (lo - 100 * (int)(lo / 100)) / 60) * (f[6] == "W" ? -1 : 1);
                    have_last_ = true;
                }
            }
        }
        if (epochs.empty()) {
            err = file + " holds no NMEA sentence";
            return false;
        }
        epochs_ = std::move(epochs);
        replay_at_ = 0;
        // Makes the first epoch due at the next tick.
        next_ms_ = last_ms_;
        return true;
    }

    void replay_step(int64_t now_ms)
    {
        // A reference into epochs_, so it must not be used after the clear() below.
        const Epoch& e = epochs_[replay_at_];
        for (auto& l : e.lines) emit(l);
        if (e.speed_x10 >= 0) ctx_->state->speed_kmh_x10 = e.speed_x10;
        if (e.fix >= 0) set_fix(e.fix == 1);
        replay_at_++;
        if (replay_at_ >= epochs_.size()) {
            ctx_->journal(name(), "replay done; synthesised drive from the last position");
            if (have_last_) {
                // The drive resumes where the log's last valid position was; heading_ is kept.
                lat_ = last_lat_;
                lon_ = last_lon_;
            }
            epochs_.clear();
            replay_at_ = 0;
            next_ms_ = now_ms + (int64_t)(1000 / ctx_->speed_factor);
            return;
        }
        // The log's own spacing (a day boundary wraps), within 0.1..10 s.
        double gap = 1;
        const Epoch& n = epochs_[replay_at_];
        if (e.t >= 0 && n.t >= 0) {
            gap = n.t - e.t;
            // From 86399 to 0 the difference is -86399, which becomes 1 second.
            if (gap < 0) gap += 86400;
            if (gap < 0.1) gap = 0.1;
            if (gap > 10) gap = 10;
        }
        // Counted from now, so a late tick shifts the rest of the replay. A gap of 1 s at factor 4
        // waits 250 ms.
        next_ms_ = now_ms + (int64_t)(gap * 1000 / ctx_->speed_factor);
    }

    CarContext* ctx_ = nullptr;
    int master_ = -1, slave_ = -1;
    std::string link_;
    int64_t last_ms_ = 0, next_ms_ = 0;
    double sim_utc_ = 0;
    bool fix_ = false;
    double lat_ = 37.5665, lon_ = 126.9780, heading_ = 45;
    std::vector<Epoch> epochs_;
    size_t replay_at_ = 0;
    // Kept apart from lat_ and lon_ so that loading a log does not move the synthetic position
    // before the replay ends.
    double last_lat_ = 0, last_lon_ = 0;
    bool have_last_ = false;
};

CarDeviceRegistration reg([] { return std::unique_ptr<CarDevice>(new GpsReceiver()); });

}  // namespace
