// The image processors' loader at the other end of /dev/ttyTCC3: it takes
// a 25-byte "#DOWNLOAD=" header (type, length and 16-bit byte sum in
// upper-case hexadecimal, then a carriage return), answers it with a line,
// takes the image, keeps it in var/lib/board/isp/ for comparison, and
// answers with lines ending in "#END". Scripted misbehaviour: silent to N
// headers, long lines, CRLF line ends, one line only, endless talk, or the
// line closed in the middle of an image.
#include "car.h"
#include "pty.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Acts as the receiving end of an image download, driven by bytes and by time. on_ready hands each
// byte to take, which gathers a header while need_ is 0 and image bytes otherwise; header arms
// need_, and image_done stores the image and answers. command picks the mode that bends these
// steps, and say shapes the reply lines. tick keeps now_, from which reopening the line and
// endless talk are timed, so both depend on tick being called regularly.
constexpr char kPort[] = "/dev/ttyTCC3";
constexpr size_t kHeaderLen = 25;
constexpr int64_t kTalkEveryMs = 50;     // endless talk: one line this often
constexpr int64_t kReopenAfterMs = 500;  // a closed line comes back after this

enum class Mode { Normal, Silent, LongLines, Crlf, OneLine, Endless, Close };
// The words command accepts and the modes they select; a mode missing here can't be chosen.
const struct {
    Mode mode;
    const char* name;
} kModes[] = {{Mode::Normal, "normal"}, {Mode::Silent, "silent"},   {Mode::LongLines, "long-lines"},
              {Mode::Crlf, "crlf"},     {Mode::OneLine, "one-line"}, {Mode::Endless, "endless"},
              {Mode::Close, "close"}};

int hexval(char c)
{
    // Lower-case digits give -1 too, so a header written with them is refused.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads n upper-case hexadecimal digits; false on any other character.
bool hex_field(const std::string& s, size_t at, size_t n, unsigned long* out)
{
    *out = 0;
    // The caller checks that s reaches to at + n. At most 8 digits are asked for, which fit an
    // unsigned long of 32 bits.
    for (size_t i = at; i < at + n; i++) {
        int v = hexval(s[i]);
        if (v < 0) return false;
        *out = *out << 4 | (unsigned)v;
    }
    return true;
}

// A line_.master below 0 stands for a closed line: fds then offers nothing to poll and say drops
// its text.
class IspLoader : public CarDevice {
public:
    const char* name() const override { return "loader"; }
    bool start(CarContext& ctx) override
    {
        ctx_ = &ctx;
        std::string err;
        if (!line_.open(ctx.root, kPort, &err)) {
            fprintf(stderr, "loader: %s\n", err.c_str());
            return false;
        }
        ctx.journal(name(), std::string("port ") + kPort + " on " + line_.slave);
        return true;
    }
    void fds(std::vector<pollfd>& out) override
    {
        if (line_.master >= 0) out.push_back({line_.master, POLLIN, 0});
    }
    void on_ready(const pollfd& p) override
    {
        uint8_t buf[4096];
        ssize_t n = read(line_.master, buf, sizeof buf);
        // A failed read gives -1 and a hang-up may give 0; the loop then does nothing.
        for (ssize_t i = 0; i < n; i++) take(buf[i]);
    }
    void tick(int64_t now) override
    {
        now_ = now;
        // A reopen_at_ of 0 means no reopening is due. It is cleared before the attempt, so a
        // failure is journalled once and not tried again on each tick.
        if (line_.master < 0 && reopen_at_ && now >= reopen_at_) {
            reopen_at_ = 0;
            std::string err;
            if (line_.open(ctx_->root, kPort, &err)) ctx_->journal(name(), "line back on " + line_.slave);
            else ctx_->journal(name(), "line not back: " + err);
        }
        if (talking_ && now >= next_talk_) {
            next_talk_ = now + kTalkEveryMs;
            say("#BUSY");
        }
    }
    bool command(const std::vector<std::string>& args, std::string& reply, bool& ok) override
    {
        if (args[0] != "loader") return false;
        // Preset to failure, so the usage replies below can return at once; only an accepted mode
        // sets it to true. The return value just says whether the word was for this device.
        ok = false;
        const char* usage = "usage: loader normal|silent N|long-lines|crlf|one-line|endless|close\n";
        if (args.size() < 2) {
            reply = usage;
            return true;
        }
        for (auto& m : kModes) {
            if (args[1] != m.name) continue;
            long count = 0;
            if (m.mode == Mode::Silent) {
                char* end = nullptr;
                count = args.size() == 3 ? strtol(args[2].c_str(), &end, 10) : 0;
                // The word count is tested first because end is still null unless there are
                // exactly three words. "12x" fails on *end, and 0 fails on the range.
                if (args.size() != 3 || *end || count <= 0 || count > 1000) {
                    reply = "usage: loader silent N (N headers, 1 to 1000)\n";
                    return true;
                }
            } else if (args.size() != 2) {
                reply = usage;
                return true;
            }
            mode_ = m.mode;
            silent_left_ = (int)count;
            // A change of mode also ends endless talk that is already running.
            talking_ = false;
            ok = true;
            reply = "loader " + args[1] + (count ? " " + args[2] : "");
            ctx_->journal(name(), "car: " + reply);
            reply += "\n";
            return true;
        }
        reply = usage;
        return true;
    }
    void help(std::vector<std::string>& lines) const override
    {
        lines.push_back("loader normal|silent N|long-lines|crlf|one-line|endless|close");
        lines.push_back("                             how the image-processor loader on /dev/ttyTCC3 answers");
    }
    void stop() override { line_.close(); }

private:
    void take(uint8_t b)
    {
        // The image is counted, not delimited, so a carriage return or a '#' inside it is plain
        // data.
        if (need_ > 0) {
            image_.push_back(b);
            sum_ += b;
            // The end is tested before the cut, so a 1-byte image completes even in Close mode. An
            // image of 1000 bytes is cut after 500, one of 7 bytes after 3.
            if (--need_ == 0) image_done();
            else if (mode_ == Mode::Close && image_.size() == want_ / 2) cut_line();
            return;
        }
        // Between images: a header ends with its carriage return.
        header_.push_back((char)b);
        // Without a carriage return the bytes are handed over at 64, where the length test drops
        // them, so noise can't make header_ grow without limit.
        if (b != '\r' && header_.size() < 64) return;
        std::string h;
        h.swap(header_);
        header(h);
    }
    void header(const std::string& h)
    {
        unsigned long type, len, sum;
        // The size is tested first, which keeps the fixed offsets in range: 10 characters of
        // prefix, 2 of type, 8 of length, 4 of sum and the carriage return make 25. The type needs
        // its top bit set, and the length may be 1 byte to 64 MiB.
        bool ok = h.size() == kHeaderLen && h.compare(0, 10, "#DOWNLOAD=") == 0 && h[24] == '\r' &&
                  hex_field(h, 10, 2, &type) && hex_field(h, 12, 8, &len) && hex_field(h, 20, 4, &sum) &&
                  (type & 0x80) && len > 0 && len <= (64u << 20);
        if (!ok) {
            ctx_->journal(name(), "not a header (" + std::to_string(h.size()) + " bytes): dropped");
            return;
        }
        char text[96];
        snprintf(text, sizeof text, "header type %02lX length %lu sum %04lX", type, len, sum);
        ctx_->journal(name(), text);
        talking_ = false;
        // Only well-formed headers use up the count. need_ stays 0 here, so whatever follows is
        // read as another header: after "silent 2" the third good header is answered.
        if (mode_ == Mode::Silent && silent_left_ > 0) {
            silent_left_--;
            ctx_->journal(name(), "silent to the header");
            return;
        }
        type_ = (unsigned)type, want_ = len, need_ = len, expect_sum_ = (unsigned)sum;
        // The image and its sum start afresh, since a cut line can leave half an image behind.
        image_.clear();
        sum_ = 0;
        say("#DOWNLOAD READY");
    }
    void image_done()
    {
        // sum_ may wrap at 32 bits on a large image, but its low 16 bits stay right because 2^32
        // is a multiple of 2^16.
        unsigned sum = sum_ & 0xFFFF;
        bool good = sum == expect_sum_;
        std::string dir = ctx_->root + "/var/lib/board/isp";
        // The results are ignored because the folders usually exist already; a real failure shows
        // when the file can't be opened.
        mkdir((ctx_->root + "/var/lib").c_str(), 0755);
        mkdir((ctx_->root + "/var/lib/board").c_str(), 0755);
        mkdir(dir.c_str(), 0755);
        char file[64];
        // Numbering starts at 1 for each loader object, as in "/001-type81.bin", so a later run
        // overwrites files of the same name. Images with a bad sum are kept as well.
        snprintf(file, sizeof file, "/%03d-type%02X.bin", ++images_, type_);
        std::string path = dir + file;
        FILE* f = fopen(path.c_str(), "wb");
        bool kept = f && fwrite(image_.data(), 1, image_.size(), f) == image_.size();
        // Buffered data may reach the disk only at fclose, so a failure there also means the image
        // was not kept.
        if (f && fclose(f) != 0) kept = false;
        char text[160];
        snprintf(text, sizeof text, "image of %zu bytes, sum %04X %s, kept in var/lib/board/isp%s", image_.size(), sum,
                 good ? "good" : "BAD", kept ? file : " (not written)");
        ctx_->journal(name(), text);
        char line[64];
        snprintf(line, sizeof line, "#RECEIVED %08zX", image_.size());
        say(line);
        if (mode_ == Mode::OneLine) return;
        snprintf(line, sizeof line, "#CHECKSUM %04X %s", sum, good ? "OK" : "NG");
        say(line);
        if (mode_ == Mode::Endless) {
            // No "#END" follows in this mode: tick sends "#BUSY" from its next call on, until a
            // good header or a new mode stops it.
            talking_ = true;
            next_talk_ = now_;
            return;
        }
        say("#END");
    }
    // One reply line, shaped as the mode says.
    void say(std::string text)
    {
        if (line_.master < 0) return;
        // Pads to 40 characters and never shortens: "#END" gets 36 dots behind it.
        if (mode_ == Mode::LongLines) text.resize(std::max<size_t>(text.size(), 40), '.');
        text += mode_ == Mode::Crlf ? "\r\n" : "\n";
        ssize_t n = write(line_.master, text.data(), text.size());
        if (n != (ssize_t)text.size()) ctx_->journal(name(), "reply not delivered");
    }
    // The loader goes away in the middle of an image: the programs' side of
    // the line hangs up; a new line comes up a moment later.
    void cut_line()
    {
        ctx_->journal(name(), "line closed in the middle of the image");
        line_.close();
        // The rest of the image is given up, and bytes that come next are read as a header.
        need_ = 0;
        reopen_at_ = now_ + kReopenAfterMs;
    }

    CarContext* ctx_ = nullptr;
    CarPty line_;
    Mode mode_ = Mode::Normal;
    int silent_left_ = 0;
    std::string header_;
    std::vector<uint8_t> image_;
    unsigned long want_ = 0, need_ = 0;
    unsigned type_ = 0, expect_sum_ = 0, sum_ = 0;
    int images_ = 0;
    bool talking_ = false;
    int64_t next_talk_ = 0, now_ = 0, reopen_at_ = 0;
};

CarDeviceRegistration reg_loader([] { return std::unique_ptr<CarDevice>(new IspLoader); });

}  // namespace
