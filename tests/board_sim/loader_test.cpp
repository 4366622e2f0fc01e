// The image-processor loader on /dev/ttyTCC3, driven as the maintenance
// program drives it: header, reply, image, replies up to "#END".
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The tests play the maintenance program on the port and give the device its turns through
// run_for, which reply() calls while it waits. After a put() without a reply(), a test has to call
// run_for itself.
class Loader : public SimDeviceTest {
protected:
    void SetUp() override
    {
        // The base comes first because root and ctx are used right after it. TearDown goes the
        // other way: port, device, base.
        SimDeviceTest::SetUp();
        dev = make_device("loader");
        ASSERT_TRUE(dev);
        ASSERT_TRUE(dev->start(ctx));
        port = open_port();
        ASSERT_GE(port, 0);
        // 33 bytes is one more than the 32 sent as the first piece below. The values wrap at 8
        // bits: 5, 42, 79 and so on, with the eighth being 264 - 256 = 8.
        for (size_t i = 0; i < 33; i++) image.push_back((uint8_t)(i * 37 + 5));
    }
    void TearDown() override
    {
        if (port >= 0) close(port);
        dev->stop();
        SimDeviceTest::TearDown();
    }
    int open_port()
    {
        int fd = open((root + "/dev/ttyTCC3").c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return -1;
        termios t{};
        tcgetattr(fd, &t);
        // Raw mode turns off echo and the translation of carriage returns and line feeds, which
        // would otherwise alter the replies and the binary image.
        cfmakeraw(&t);
        cfsetspeed(&t, B38400);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &t);
        return fd;
    }
    // The header as the text gives it: type, length and sum in upper-case hexadecimal.
    std::string header(unsigned type, const std::vector<uint8_t>& img)
    {
        unsigned sum = 0;
        for (uint8_t b : img) sum += b;
        char h[32];
        // The length is fixed: 10 characters of keyword, 2 of type, 8 of length, 4 of sum and the
        // carriage return make 25. For type 0x81 and the 33-byte image, whose bytes add up to
        // 3829, the text is "#DOWNLOAD=81000000210EF5\r".
        snprintf(h, sizeof h, "#DOWNLOAD=%02X%08zX%04X\r", type, img.size(), sum & 0xFFFF);
        return h;
    }
    bool put(const void* p, size_t n) { return write(port, p, n) == (ssize_t)n; }
    // One reply as the program reads it: up to a line feed, at most 32 bytes,
    // "" when nothing comes within the wait.
    std::string reply(int wait_ms = 500)
    {
        std::string line;
        int64_t until = now_ms() + wait_ms;
        while (now_ms() < until && line.size() < 32) {
            run_for(*dev, 2);
            char c;
            // Reading byte by byte leaves whatever follows the line feed in the port for the next
            // call. If time runs out in the middle of a line, the part received so far is
            // returned, so a reply that is not empty may still lack its line feed.
            while (line.size() < 32 && read(port, &c, 1) == 1) {
                line += c;
                if (c == '\n') return line;
            }
        }
        return line;
    }
    std::unique_ptr<CarDevice> dev;
    int port = -1;
    std::vector<uint8_t> image;
};

TEST_F(Loader, TakesAnImageAndKeepsItForComparison)
{
    std::string h = header(0x81, image);
    ASSERT_EQ(h.size(), 25u);
    ASSERT_TRUE(put(h.data(), h.size()));
    EXPECT_FALSE(reply().empty());
    ASSERT_TRUE(put(image.data(), 32));
    // The device handles the first 32 bytes before the last one is sent, so it has to put the
    // image together from two pieces by the announced length.
    run_for(*dev, 10);
    ASSERT_TRUE(put(image.data() + 32, 1));
    std::vector<std::string> lines;
    // The loop stops at the end line or at silence. The end line is not stored, so lines.back() is
    // the last line before it.
    for (std::string r; !(r = reply()).empty() && r != "#END\n";) lines.push_back(r);
    EXPECT_GE(lines.size(), 2u) << "two lines before the end";
    EXPECT_NE(lines.back().find(" OK"), std::string::npos) << lines.back();
    std::string kept = read_text(root + "/var/lib/board/isp/001-type81.bin");
    EXPECT_EQ(kept, std::string(image.begin(), image.end()));
    EXPECT_NE(journal().find("header type 81 length 33"), std::string::npos) << journal();
}

TEST_F(Loader, ScriptedMisbehaviour)
{
    std::string h = header(0x80, image), r;
    // ASSERT_TRUE returns from the lambda alone; the test itself goes on after a failed write.
    auto send_image = [&] { ASSERT_TRUE(put(image.data(), image.size())); };
    auto rest = [&] {
        std::vector<std::string> lines;
        // Unlike the loop in the test above, this keeps the end line. The limit of ten makes it
        // return even when the device does not stop talking.
        for (std::string x; lines.size() < 10 && !(x = reply(300)).empty();) lines.push_back(x);
        return lines;
    };
    std::string out;
    // Silent to one header, then answers the next.
    ASSERT_TRUE(cmd_to(*dev, {"loader", "silent", "1"}, &out)) << out;
    ASSERT_TRUE(put(h.data(), h.size()));
    // The header is swallowed without an answer. The count of 1 is then used up, so the same
    // header sent again is answered.
    EXPECT_EQ(reply(300), "");
    ASSERT_TRUE(put(h.data(), h.size()));
    EXPECT_NE(reply(), "");
    send_image();
    EXPECT_EQ(rest().back(), "#END\n");

    ASSERT_TRUE(cmd_to(*dev, {"loader", "crlf"}, &out));
    ASSERT_TRUE(put(h.data(), h.size()));
    EXPECT_NE(reply(), "");
    send_image();
    auto lines = rest();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "#END\r\n") << "never the plain end line";

    ASSERT_TRUE(cmd_to(*dev, {"loader", "one-line"}, &out));
    ASSERT_TRUE(put(h.data(), h.size()));
    EXPECT_NE(reply(), "");
    send_image();
    EXPECT_EQ(rest().size(), 1u);

    ASSERT_TRUE(cmd_to(*dev, {"loader", "long-lines"}, &out));
    ASSERT_TRUE(put(h.data(), h.size()));
    r = reply();
    EXPECT_EQ(r.size(), 32u) << "a line longer than a reply";
    EXPECT_EQ(r.find('\n'), std::string::npos);
    send_image();
    // The remaining lines are read and dropped, or the next case would take them for its own
    // replies.
    rest();

    ASSERT_TRUE(cmd_to(*dev, {"loader", "endless"}, &out));
    while (!reply(100).empty()) {
    }
    ASSERT_TRUE(put(h.data(), h.size()));
    EXPECT_NE(reply(), "");
    send_image();
    // Ten is the limit in rest(), so reaching it means the device was still sending.
    EXPECT_EQ(rest().size(), 10u) << "talk without end";

    ASSERT_TRUE(cmd_to(*dev, {"loader", "close"}, &out));
    // This loop ends only after 100 ms of quiet, so the new command must also have put an end to
    // the endless talk.
    while (!reply(100).empty()) {
    }
    ASSERT_TRUE(put(h.data(), h.size()));
    EXPECT_NE(reply(), "");
    // 20 of 33 bytes, so the line closes in the middle of the image. The 13 bytes tried below are
    // the remainder.
    ASSERT_TRUE(put(image.data(), 20));
    run_for(*dev, 50);
    char c;
    EXPECT_LE(read(port, &c, 1), 0);
    EXPECT_EQ(write(port, image.data(), 13), -1) << "the line is gone";
    EXPECT_FALSE(cmd_to(*dev, {"loader", "sideways"}, &out));
}

}  // namespace
