// What the driver plugs and touches: the memory card, the rear camera and
// the touch screen.
//   card remove|insert|readonly on|off  through the board root's card tool
//   rear remove|insert                  the rear video front-end's check node
//   touch X Y                           a tap on the touch panel (press, release)
//   show                                what the board shows the driver (backlight, LEDs, ...)
#include "car.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Carries out the driver's commands in the board root and mirrors the result in the CarState
// shared with the car's other devices. command() picks a helper by the first word; card, rear and
// touch check their words, act, and fill reply and ok, which command() then journals. The card
// goes through a child process, the rear camera through a node file and a tap through a pipe held
// open between start() and stop(). CarState changes after the action has succeeded, so a refused
// command leaves it as it was. start() has to come first, because the helpers use ctx_ without a
// test.
constexpr char kCardTool[] = "/usr/lib/board-sim/card.sh";
constexpr char kRearCheck[] = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check";
constexpr char kTouchDevice[] = "/dev/input/event0";
constexpr int kLcdW = 480, kLcdH = 272;

class Plugs : public CarDevice {
public:
    const char* name() const override { return "plugs"; }
    bool start(CarContext& ctx) override
    {
        ctx_ = &ctx;
        // The result is ignored on purpose of order: touch() calls openTouch() again, so a pipe
        // that can't be made yet doesn't keep the other commands from working.
        openTouch();
        return true;
    }
    void stop() override
    {
        if (touchFd_ >= 0) close(touchFd_);
        // Back to -1, so the destructor's second stop() doesn't close a descriptor number that may
        // by then belong to something else.
        touchFd_ = -1;
    }
    ~Plugs() override { stop(); }
    bool command(const std::vector<std::string>& args, std::string& reply, bool& ok) override
    {
        // Read without a size test, so the caller must pass at least one word.
        const std::string& w = args[0];
        ok = true;
        if (w == "card") {
            card(args, reply, ok);
        } else if (w == "rear") {
            rear(args, reply, ok);
        } else if (w == "touch") {
            touch(args, reply, ok);
        } else if (w == "show" && args.size() == 1) {
            reply = show();
            // Leaves before the journal call and the added newline: show() ends its own lines, and
            // a query changes nothing worth recording.
            return true;
        } else {
            // False means the words aren't a command of this device, which includes "show" with
            // further words.
            return false;
        }
        // Journalled before the newline is added, so the entry stays one line, such as "car: card
        // removed".
        ctx_->journal(name(), (ok ? "car: " : "refused: ") + reply);
        reply += "\n";
        return true;
    }
    void help(std::vector<std::string>& lines) const override
    {
        lines.push_back("card remove|insert|readonly on|off");
        lines.push_back("                             take the card out, put it back, its write-protect switch");
        lines.push_back("rear remove|insert           unplug or plug the rear camera");
        lines.push_back("touch X Y                    tap the touch screen at X, Y (pixels of the 480x272 LCD)");
        lines.push_back("show                         the car's state and what the board shows: backlight, LEDs, ...");
    }

private:
    // The card tool of the board root, as the board's own tools run it.
    int card_tool(const std::vector<std::string>& words)
    {
        // Runs the tool with the board root as its first argument: "card readonly on" becomes
        // card.sh ROOT readonly on. Returns the exit status, or -1 if the fork failed or the tool
        // didn't exit normally.
        std::string tool = ctx_->root + kCardTool;
        // The pointers refer to tool, ctx_->root and words, which must stay unchanged until execv.
        // The list is built before the fork, so the child has nothing left to do but run the tool.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(tool.c_str()));
        argv.push_back(const_cast<char*>(ctx_->root.c_str()));
        for (auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            execv(tool.c_str(), argv.data());
            // _exit rather than exit, so the child doesn't flush stdio buffers copied from the car
            // or run its exit handlers. 127 reaches the caller as an ordinary failure status.
            _exit(127);
        }
        int st = 0;
        // A signal can interrupt the wait; without the retry the status would be read before the
        // child had ended.
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    void card(const std::vector<std::string>& args, std::string& reply, bool& ok)
    {
        bool plain = args.size() == 2 && (args[1] == "remove" || args[1] == "insert");
        bool ro = args.size() == 3 && args[1] == "readonly" && (args[2] == "on" || args[2] == "off");
        if (!plain && !ro) {
            ok = false;
            reply = "usage: card remove|insert|readonly on|off";
            return;
        }
        // Drops the word "card"; the tool gets just the action and its argument.
        std::vector<std::string> words(args.begin() + 1, args.end());
        if (card_tool(words) != 0) {
            ok = false;
            reply = "the card tool failed (is the board root prepared?)";
            return;
        }
        // The report driver's tick() compares this field, so a removal shows up there as a report.
        // The write-protect switch leaves it alone, since the card stays where it is.
        if (plain && ctx_->state) ctx_->state->card_present = args[1] == "insert" ? 1 : 0;
        reply = plain ? (args[1] == "insert" ? "card inserted" : "card removed")
                      : std::string("card write protection ") + args[2];
    }

    void rear(const std::vector<std::string>& args, std::string& reply, bool& ok)
    {
        if (args.size() != 2 || (args[1] != "remove" && args[1] != "insert")) {
            ok = false;
            reply = "usage: rear remove|insert";
            return;
        }
        bool in = args[1] == "insert";
        std::string node = ctx_->root + kRearCheck;
        FILE* f = fopen(node.c_str(), "w");
        // fputs may only fill the stdio buffer; a write error can first appear in fclose, so its
        // result counts too.
        if (!f || fputs(in ? "1" : "0", f) < 0 || fclose(f) != 0) {
            ok = false;
            reply = "cannot write the rear camera's check node";
            return;
        }
        if (ctx_->state) ctx_->state->rear_camera = in ? 1 : 0;
        reply = in ? "rear camera plugged in" : "rear camera unplugged";
    }

    // Press and release, as the touch controller's driver reports them.
    void touch(const std::vector<std::string>& args, std::string& reply, bool& ok)
    {
        char* e1 = nullptr;
        char* e2 = nullptr;
        // A wrong word count gives -1 and leaves the end pointers null; the size test below comes
        // first and keeps them from being dereferenced.
        long x = args.size() == 3 ? strtol(args[1].c_str(), &e1, 10) : -1;
        long y = args.size() == 3 ? strtol(args[2].c_str(), &e2, 10) : -1;
        // The end pointers must stand at the terminator, so "12x" is refused. An empty word also
        // ends there and would pass as 0, hence the separate test.
        if (args.size() != 3 || *e1 || *e2 || args[1].empty() || args[2].empty() || x < 0 || x >= kLcdW || y < 0 ||
            y >= kLcdH) {
            ok = false;
            reply = "usage: touch X Y (0 <= X < 480, 0 <= Y < 272)";
            return;
        }
        if (!openTouch()) {
            ok = false;
            reply = "no touch device";
            return;
        }
        // Zeroed, so the time stamps and the value of the sync records stay 0.
        input_event ev[8] = {};
        // Two groups of four records: i = 0 with down = 1, then i = 4 with down = 0. For "touch
        // 100 50" each group holds X 100, Y 50, the button and a sync that ends the group.
        for (int down = 1, i = 0; down >= 0; down--, i += 4) {
            ev[i].type = EV_ABS, ev[i].code = ABS_X, ev[i].value = (int)x;
            ev[i + 1].type = EV_ABS, ev[i + 1].code = ABS_Y, ev[i + 1].value = (int)y;
            ev[i + 2].type = EV_KEY, ev[i + 2].code = BTN_TOUCH, ev[i + 2].value = down;
            ev[i + 3].type = EV_SYN, ev[i + 3].code = SYN_REPORT;
        }
        // One write for all eight records: it is far below the pipe's atomic limit, so a full pipe
        // refuses the whole tap instead of leaving a press without its release.
        ssize_t n = write(touchFd_, ev, sizeof ev);
        if (n != (ssize_t)sizeof ev) {
            ok = false;
            reply = "the touch was not delivered";
            return;
        }
        reply = "touch " + args[1] + " " + args[2];
    }

    // The board's outputs as the programs last set them, one "name value" a line.
    std::string show()
    {
        static const struct {
            const char* name;
            const char* node;
        } outputs[] = {
            {"backlight", "/sys/devices/platform/zelt-gpio/backlight"},
            {"front-led", "/sys/devices/platform/zelt-gpio/mode"},
            {"rear-led", "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/mode"},
            {"rear-mirror", "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/mirror"},
            {"rear-enabled", "/var/lib/board/rear_enabled"},
            {"gps-power", "/sys/devices/platform/zelt-gpio/gpsenable"},
            {"mcu-watchdog", "/sys/devices/platform/zelt-gpio/m3watchdog"},
            {"touch-panel", "/proc/ak4184"},
            {"isp-reset", "/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/rst"},
        };
        std::string out;
        // Fixed-point fields are scaled for display: battery_mv 12600 prints as 12.60 V,
        // temp_c_x10 235 as 23.5 C.
        if (CarState* s = ctx_->state) {
            char line[160];
            snprintf(line, sizeof line, "acc %d\nmain-power %d\nbattery %.2f V\ntemperature %.1f C\ngps-fix %d\n"
                     "rear-camera %d\ncard %d\n", s->acc.load(), s->main_power.load(), s->battery_mv / 1000.0,
                     s->temp_c_x10 / 10.0, s->gps_fix.load(), s->rear_camera.load(), s->card_present.load());
            out += line;
        }
        for (auto& o : outputs) {
            FILE* f = fopen((ctx_->root + o.node).c_str(), "r");
            // "-" stands for a node that is missing, unreadable or empty. Only the first line is
            // shown, cut at 63 characters.
            char v[64] = "-";
            if (f) {
                if (!fgets(v, sizeof v, f)) strcpy(v, "-");
                fclose(f);
            }
            v[strcspn(v, "\r\n")] = 0;
            out += std::string(o.name) + " " + (*v ? v : "-") + "\n";
        }
        return out;
    }

    CarContext* ctx_ = nullptr;
    int touchFd_ = -1;

    // The touch controller exists from power-on. The car keeps the pipe open
    // read-write for its whole run: a tap made before the framework opens it
    // waits in the pipe, and the framework never reads end-of-file between
    // taps (a pipe with no writer left would throw its bytes away).
    bool openTouch()
    {
        if (touchFd_ >= 0) return true;
        std::string dev = ctx_->root + kTouchDevice;
        mkdir((ctx_->root + "/dev").c_str(), 0755);
        mkdir((ctx_->root + "/dev/input").c_str(), 0755);
        struct stat st;
        // mkfifo runs only if nothing is there yet, so a pipe from an earlier run is used again.
        if (stat(dev.c_str(), &st) != 0 && mkfifo(dev.c_str(), 0666) != 0) return false;
        // On Linux, opening a pipe read-write succeeds with no other end open, where a
        // non-blocking write-only open would fail. O_CLOEXEC keeps it out of the card tool's
        // process.
        touchFd_ = open(dev.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        return touchFd_ >= 0;
    }
};

CarDeviceRegistration reg_plugs([] { return std::unique_ptr<CarDevice>(new Plugs); });

}  // namespace
