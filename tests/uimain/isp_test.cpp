// The register-file download against the simulated loader on /dev/ttyTCC3
// (a real pseudo-terminal): what the loader kept is the file, byte for
// byte; a silent or short-spoken loader is a failure with the port closed.
#include "../board_sim/sim_fixture.h"
#include "board.h"
#include "isp_ctrl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

class IspDownload : public SimDeviceTest {
protected:
    void SetUp() override
    {
        SimDeviceTest::SetUp();
        board_set_root(root);
        dev = make_device("loader");
        ASSERT_TRUE(dev);
        ASSERT_TRUE(dev->start(ctx));
        car = std::thread([this] {
            while (!stop) {
                std::lock_guard<std::mutex> l(m);
                run_for(*dev, 5);
            }
        });
        for (int i = 0; i < 1000; i++) file.push_back((char)(i * 31 + 7));
        write_text(root + "/mnt/SD0/isp.bin", file);
    }
    void TearDown() override
    {
        stop = true;
        car.join();
        dev->stop();
        SimDeviceTest::TearDown();
    }
    void script(std::vector<std::string> args)
    {
        std::lock_guard<std::mutex> l(m);
        std::string out;
        ASSERT_TRUE(cmd_to(*dev, args, &out)) << out;
    }
    int download(const char* path = "/mnt/SD0/isp.bin")
    {
        IspCtrl isp;
        isp.replyPolls = 300;
        return isp.changeRegisterFile(path);
    }
    std::unique_ptr<CarDevice> dev;
    std::thread car;
    std::mutex m;
    std::atomic<bool> stop{false};
    std::string file;
};

TEST_F(IspDownload, TheLoaderKeepsTheFileAsSent)
{
    EXPECT_EQ(download(), 1);
    EXPECT_EQ(read_text(root + "/var/lib/board/isp/001-type81.bin"), file);
    // A header unanswered twice is sent again; the third is answered.
    script({"loader", "silent", "2"});
    EXPECT_EQ(download(), 1);
    EXPECT_EQ(read_text(root + "/var/lib/board/isp/002-type81.bin"), file);
    // Endless talk after the image still ends the call.
    script({"loader", "endless"});
    EXPECT_EQ(download(), 1);
}

TEST_F(IspDownload, FailuresEndTheCall)
{
    struct Case {
        const char* what;
        std::vector<std::string> mode;
        int want;
    } cases[] = {
        {"five headers unanswered", {"loader", "silent", "5"}, 0},
        {"one reply after the image", {"loader", "one-line"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script(c.mode);
        EXPECT_EQ(download(), c.want);
        script({"loader", "normal"});
    }
    // A file that cannot be read still ends the exchange as done.
    EXPECT_EQ(download("/mnt/SD0/missing.bin"), 1);
    // No port: a failure.
    unlink((root + "/dev/ttyTCC3").c_str());
    EXPECT_EQ(download(), 0);
}

TEST(IspHeader, DigitsAsTheFormatSays)
{
    char h[25];
    IspCtrl::ispMakeDownloadHeader(0x81, 0x12AB, 0xBEEF, h);
    EXPECT_EQ(std::string(h, 25), std::string("#DOWNLOAD=81000012ABBEEF\r"));
    char hi, lo;
    IspCtrl::ispByteToHex(0x0A, &hi, &lo);
    EXPECT_EQ(std::string() + hi + lo, "0A");
    char stamp[16];
    EXPECT_EQ(IspCtrl::getTimeStamp(stamp, 15), nullptr);
}

}  // namespace
