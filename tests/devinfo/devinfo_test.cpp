/*
 * Runs the INI reader, the device description loader, the driver loader and the small file helpers
 * against a temporary board root. Test text is written to a real file below that root, while the
 * code under test is given the logical path, such as /etc/dev.cfg. The INI tests open a handle,
 * query it and close it. The loader tests call DeviceConfigOpen first, because the getters and
 * CopyModelName take no record and answer from what was loaded last. Errors that end the process
 * are run in a child process.
 */
#include "core/config.h"
#include "core/devinfo.h"

#include "board.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Gives each test its own board root, so no file carries over. root_ is the real path of that
// directory, for files the test creates itself; the functions under test get paths without it.
class DevinfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::make_unique<TempBoardRoot>("devinfo_test.", std::initializer_list<const char*>{"/etc"});
        root_ = dir_->path();
    }
    void TearDown() override { dir_.reset(); }

    // Writes the INI text and returns its logical path.
    std::string write(const std::string& text)
    {
        // The temporary stream is closed at the end of this statement, so the text is complete on
        // disk before the path is returned. Binary mode keeps the CRLF and missing-newline cases
        // byte for byte.
        std::ofstream(root_ + "/etc/dev.cfg", std::ios::binary) << text;
        return "/etc/dev.cfg";
    }
    int query_int(const std::string& text, const char* section, const char* key)
    {
        // A new file and handle for each query, so no search starts from where an earlier one
        // stopped.
        fcfg_handle* h = fcfg_open(write(text).c_str(), "r");
        EXPECT_NE(h, nullptr);
        int v = fcfg_get_int(section, key, h);
        fcfg_close(h);
        return v;
    }

    std::unique_ptr<TempBoardRoot> dir_;
    std::string root_;
};

TEST_F(DevinfoTest, IniValues)
{
    const std::string long_line(200, 'x');
    struct Case {
        const char* name;
        std::string text;
        const char* key;
        // Zero is also what a missing key, section or equals sign gives.
        int want;
    };
    // Numbers follow their prefix: 0x64 is 6 * 16 + 4 = 100 and 010 is octal 8, while a minus sign
    // is dropped. A key is found even behind other letters, so xenable answers for enable, but
    // what follows it must fit: enabled is passed over and the next line gives 2. The
    // 200-character line stops the search, so the key below it reads as 0.
    const Case cases[] = {
        {"hex", "[S]\nversion = 0x64\n", "version", 100},
        {"sign skipped", "[S]\nversion = -150\n", "version", 150},
        {"octal", "[S]\nv = 010\n", "v", 8},
        {"comment after value", "[S]\nenable=1 # on\n", "enable", 1},
        {"slash comment hides key", "[S]\n// enable = 1\n", "enable", 0},
        {"substring key", "[S]\nxenable = 1\n", "enable", 1},
        {"key prefix does not match", "[S]\nenabled = 1\nenable = 2\n", "enable", 2},
        {"next section ends search", "[S]\n[T]\nenable = 1\n", "enable", 0},
        {"text before bracket", "  ;x [S]\nk=5\n", "k", 5},
        {"CRLF lines", "[S]\r\nk = 7\r\n", "k", 7},
        {"last line without newline", "[S]\nk = 9", "k", 9},
        {"no equals", "[S]\nk 9\n", "k", 0},
        {"long line ends the scan", "[S]\n" + long_line + "\nk = 3\n", "k", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(query_int(c.text, "S", c.key), c.want);
    }
}

TEST_F(DevinfoTest, IniStringsAndReturns)
{
    fcfg_handle* h = fcfg_open(write("[A]\nname =   QRX 5520  # c\nshort=ABCDEFGHIJ\n").c_str(), "r");
    ASSERT_NE(h, nullptr);
    char buf[32];
    EXPECT_EQ(fcfg_get_string("A", "name", buf, sizeof buf, h), 1);
    // Blanks before the value are skipped and the text ends at the comment sign, but the two
    // blanks in front of that sign stay in the value.
    EXPECT_STREQ(buf, "QRX 5520  ");
    // Five bytes hold four characters and the terminator. The longer value is cut to fit, and the
    // call still returns 1.
    char small[5];
    EXPECT_EQ(fcfg_get_string("A", "short", small, sizeof small, h), 1);
    EXPECT_STREQ(small, "ABCD");
    // The returns tell the two misses apart: 0 when the section is absent, -1 when the section is
    // there without the key.
    EXPECT_EQ(fcfg_get_string("B", "name", buf, sizeof buf, h), 0);
    EXPECT_EQ(fcfg_get_string("A", "none", buf, sizeof buf, h), -1);
    EXPECT_EQ(fcfg_has_section("A", h), 1);
    EXPECT_EQ(fcfg_has_section("AB", h), 0);
    fcfg_close(h);
    EXPECT_EQ(fcfg_open("/etc/missing.cfg", "r"), nullptr);
}

// Builds a complete description in which only the two enable values and the version vary. Version
// 100 is accepted and 99 is refused by the tests below.
std::string device_file(const char* front_enable, const char* rear_enable, const char* version = "100")
{
    return std::string("# device description\n[DEVICE_INFO]\nversion = ") + version +
           "\nmodelName = QRX5520\nmainChip = 1\nliveDisplay = 4\nuseDetectRearCam = 1\n"
           "[FRONT_CAMERA]\nenable = " + front_enable +
           "\nsensorType = 10\nwidth = 1920\nheight = 1080\nsupportResolution0 = 0x10007\n"
           "[REAR_CAMERA]\nenable = " + rear_enable +
           "\nsensorType = 5\nwidth = 720\nheight = 480\nloadSenDependBoard = 1\n"
           "[NETWORK]\nenable = 1\nnetworkType = 2";  // no final newline
}

TEST_F(DevinfoTest, ReadsRecordAndCameraCount)
{
    struct Case {
        const char *front, *rear;
        int cameras;
    };
    const Case cases[] = {{"1", "1", 2}, {"1", "0", 1}, {"0", "1", 1}, {"0", "0", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.front) + c.rear);
        DeviceInfo* d = DeviceConfigOpen(write(device_file(c.front, c.rear)).c_str());
        // Despite its constant-like name this value changes with each load: it counts the enabled
        // cameras.
        EXPECT_EQ(MAX_CAMERA_CHANNEL, c.cameras);
        EXPECT_STREQ(d->modelName, "QRX5520");
        EXPECT_EQ(d->liveDisplay, 4);
        EXPECT_EQ(d->rearCamera.width, 720);  // read whatever enable says
        EXPECT_EQ(d->rearCamera.loadSenDependBoard, 1);
        // The front section is taken over only when it is enabled. The third case loads a disabled
        // front camera after two enabled ones, so its 0 also shows that the old width does not
        // survive a new load.
        EXPECT_EQ(d->frontCamera.width, c.front[0] == '1' ? 1920 : 0);
        EXPECT_EQ(GetSupportResolution0(0), c.front[0] == '1' ? 0x10007u : 0u);
        EXPECT_EQ(GetNetworkEnable(), 1);
        EXPECT_EQ(d->networkType, 2);  // the last line of the file
    }
}

TEST_F(DevinfoTest, StructuralErrorsEndTheProcess)
{
    struct Case {
        const char* name;
        std::string text;  // empty: no file
        const char* message;
    };
    std::string no_network = device_file("1", "1");
    // Cuts only the last section off, so everything the loader wants before it is still there and
    // the error can only be about NETWORK.
    no_network.resize(no_network.find("[NETWORK]"));
    const Case cases[] = {
        {"missing file", "", "There is no Device Config file!"},
        {"old version", device_file("1", "1", "99"), "DEVICE INFO FILE VERSION MISSMATCH"},
        {"missing section", no_network, "ERROR:: no section found! :NETWORK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.text.empty() ? "/etc/none.cfg" : write(c.text);
        // The loader ends the process with code 0. Reaching exit(3) would mean that it returned,
        // and the different code makes the test fail.
        EXPECT_EXIT(
            {
                dup2(2, 1);  // the messages go to standard output
                DeviceConfigOpen(path.c_str());
                exit(3);
            },
            testing::ExitedWithCode(0), c.message);
    }
}

TEST_F(DevinfoTest, LoadDriversOrderThroughStandIn)
{
    // A stand-in insmod in the board root records its arguments.
    mkdir((root_ + "/sbin").c_str(), 0755);
    // The script is run by a shell that knows nothing of the board root, so it needs the real
    // path. It appends, so both load runs end up in one journal, in order.
    std::string journal = root_ + "/insmod.log";
    std::ofstream(root_ + "/sbin/insmod") << "#!/bin/sh\necho \"$*\" >> " << journal << "\n";
    chmod((root_ + "/sbin/insmod").c_str(), 0755);
    DeviceInfo d{};
    d.liveDisplay = 4;
    EXPECT_EQ(DeviceLoadDrivers(&d), 1);
    d.liveDisplay = 1;
    DeviceLoadDrivers(&d);
    std::ifstream f(journal);
    std::string all((std::istreambuf_iterator<char>(f)), {});
    const std::string dir = "/nand1/driver_files/";
    std::string want;
    // Two runs are expected: liveDisplay 4 adds the option to the mux driver, liveDisplay 1 does
    // not. The mux driver comes last in both.
    for (const char* opt : {" cvbs_gui=1", ""}) {
        for (const char* m : {"qm_sensor_front_QSP310X_drv.ko", "qm_sensor_rear_QT207_drv.ko", "qm_capture0_drv.ko",
                              "qm_capture1_drv.ko", "qm_capture2_drv.ko", "qm_capture3_drv.ko", "vpu_manager.ko",
                              "vpu_encoder.ko", "vpu_decoder.ko"})
            want += dir + m + "\n";
        want += dir + "qm_mux_drv.ko" + opt + "\n";
    }
    // Comparing the whole text checks the order and the arguments, and also that no module is
    // loaded twice or left out.
    EXPECT_EQ(all, want);
}

TEST_F(DevinfoTest, FileHelpers)
{
    std::ofstream(root_ + "/etc/node") << "123456789";
    char buf[5];
    // Reading returns 0 for success and -1 for failure, unlike writing, which returns 1 and 0. The
    // text is cut to four characters to leave room for the terminator.
    EXPECT_EQ(DeviceReadFile("/etc/node", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "1234");
    EXPECT_EQ(DeviceReadFile("/etc/none", buf, sizeof buf), -1);
    EXPECT_EQ(DeviceWriteFile("/etc/out", "1"), 1);
    EXPECT_EQ(DeviceFileExists("/etc/out"), 1);
    // The directory does not exist, so the file cannot be created.
    EXPECT_EQ(DeviceWriteFile("/nodir/out", "1"), 0);
    EXPECT_EQ(DeviceFileExists("/etc/none"), 0);
    SystemConfig c{};
    // CopyModelName copies from the loaded record, so this load has to come first.
    DeviceConfigOpen(write(device_file("1", "0")).c_str());
    EXPECT_EQ(CopyModelName(&c), 1);
    EXPECT_STREQ(c.modelName, "QRX5520");
    EXPECT_EQ(CopyModelName(nullptr), 0);
}

}  // namespace
