/*
 * Checks how the 3258-byte settings record is loaded, replaced by defaults, saved and changed,
 * using a temporary board root with its own device description. LoadSystemConfig fills one live
 * record for the whole process, from the card's file or from defaults, and tests that use that
 * record call it first. Setters change the live record and write it to the card, where the tests
 * read it back as raw bytes at fixed offsets. Loading into a separate record shows what the card
 * holds when it differs from memory. MAX_CAMERA_CHANNEL is global too, so a test that changes it
 * has to put it back.
 */
#include "core/config.h"
#include "core/devinfo.h"

#include "board.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The model name here is what a settings file must begin with to be accepted. The two enabled
// cameras give the channel count of 2, and their resolutions turn up in the default image.
const char kDevice[] =
    "[DEVICE_INFO]\n"
    "version = 100\n"
    "modelName = QRX5520\n"
    "liveDisplay = 1\n"
    "[FRONT_CAMERA]\n"
    "enable = 1\n"
    "sensorType = 10\n"
    "width = 1920\n"
    "height = 1080\n"
    "supportResolution0 = 0x107\n"  // low byte 7
    "[REAR_CAMERA]\n"
    "enable = 1\n"
    "sensorType = 5\n"
    "supportResolution0 = 4\n"
    "[NETWORK]\n"
    "enable = 0\n";

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::make_unique<TempBoardRoot>("config_test.",
                                               std::initializer_list<const char*>{"/etc", "/mnt/SD0/Configs"});
        root_ = dir_->path();
        std::ofstream(root_ + "/etc/dev.cfg") << kDevice;
        // The path is given as the board sees it, without the temporary root. The settings code
        // needs this description for the model name and the cameras, so it is opened before any
        // load.
        ASSERT_NE(DeviceConfigOpen("/etc/dev.cfg"), nullptr);
        ASSERT_EQ(MAX_CAMERA_CHANNEL, 2);
    }
    void TearDown() override { dir_.reset(); }

    std::string card_file() const { return root_ + "/mnt/SD0/Configs/config.dat"; }
    // A missing file reads as an empty vector, so callers see a wrong size and not an error.
    std::vector<uint8_t> read_card() const
    {
        std::ifstream f(card_file(), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }
    void write_card(const std::vector<uint8_t>& bytes) const
    {
        std::ofstream(card_file(), std::ios::binary).write((const char*)bytes.data(), (long)bytes.size());
    }

    std::unique_ptr<TempBoardRoot> dir_;
    std::string root_;
};

// Writes the bytes from off onwards without a bounds check, so they must fit inside the image.
void put(std::vector<uint8_t>& img, size_t off, std::initializer_list<uint8_t> bytes)
{
    for (uint8_t b : bytes) img[off++] = b;
}

// The default image, byte by byte from the field table (little-endian),
// for the device above (model "QRX5520", front resolution 7, rear 4).
std::vector<uint8_t> expected_default_image()
{
    // Everything starts as zero, so a byte not set below is itself expected to be zero.
    std::vector<uint8_t> img(3258, 0);
    put(img, 0, {'Q', 'R', 'X', '5', '5', '2', '0'});
    put(img, 32, {2, 3, 3});
    put(img, 63, {0xff, 0xff, 0xff, 0xff});
    put(img, 71, {75, 0, 0, 0});
    put(img, 79, {20, 0, 0, 0});
    put(img, 83, {1, 0, 0, 0});
    put(img, 87, {4, 0, 0, 0});
    put(img, 132, {0x12, 0x74, 0x10, 6, 6});
    put(img, 139, {0x1f, 0x00});
    put(img, 143, {0, 0});           // PAL 0, video out 0
    put(img, 154, {1});              // language
    put(img, 155, {15, 0, 0, 0});    // log set
    put(img, 159, {100, 0});         // overspeed
    const char* titles[3] = {"FRONT", "REAR", " CAM "};
    const uint8_t resol[3] = {7, 4, 4};  // block 2 takes the rear camera's value
    // Camera blocks are 328 bytes long and start at 203, 531 and 859. There are five, ending at
    // 1843, but only these three get defaults: blocks 3 and 4 stay zero.
    for (int i = 0; i < 3; ++i) {
        size_t b = 203 + 328 * (size_t)i;
        img[b] = (uint8_t)i;
        // Copied without a closing zero, which the cleared image already supplies.
        memcpy(&img[b + 1], titles[i], strlen(titles[i]));
        put(img, b + 10, {50, 50, 50, 50, 0, 1, 1, 3, 3, 3});
        // The resolution is the tenth byte of this group, at b + 321. The front camera's 0x107 is
        // stored as its low byte, 7.
        put(img, b + 312, {30, 0, 0, 0, 30, 2, 1, 0, 1, resol[i], 30, 2, 0, 0, 0, 0});
    }
    put(img, 1845, {3, 1, 30, 0, 2});
    // Five groups of 168 bytes are 840 in all, filling 1850 to 2689, right up to the next field.
    memset(&img[1850], 2, 5 * 168);
    put(img, 2690, {1, 0x30, 0, 1, 1, 0, 1, 1});
    put(img, 2864, {0, 1});
    // Four 32-bit numbers, low byte first: the last, 0x2c 0x01, is 300.
    put(img, 3222, {130, 0, 0, 0, 200, 0, 0, 0, 200, 0, 0, 0, 0x2c, 0x01, 0, 0});
    return img;
}

TEST_F(ConfigTest, MissingFileWritesByteExactDefaults)
{
    SystemConfig* c = LoadSystemConfig();
    ASSERT_EQ(c, GetSystemConfig());
    std::vector<uint8_t> want = expected_default_image();
    ASSERT_EQ(memcmp(c, want.data(), want.size()), 0);
    std::vector<uint8_t> got = read_card();
    ASSERT_EQ(got.size(), 3258u);
    // Goes byte by byte instead of comparing the vectors, so that a failure names the first offset
    // that differs.
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], want[i]) << "offset " << i;
    }
    // No temporary file may be left beside the card's file once the save is done.
    EXPECT_EQ(access((card_file() + ".tmp").c_str(), F_OK), -1);
}

TEST_F(ConfigTest, LoadOutcomes)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        bool accepted;
        bool unreadable;  // a folder in the file's place: open works, read fails
    };
    // The short files carry the right model name, so that their length alone gets them refused.
    std::vector<uint8_t> short_file(100, 0x55);
    memcpy(short_file.data(), "QRX5520", 7);
    std::vector<uint8_t> one_short(3257, 0);
    memcpy(one_short.data(), "QRX5520", 7);
    std::vector<uint8_t> longer_name(3258, 0);
    // Only the seven characters of the device's own name are compared, so text after them does no
    // harm. 31 characters still leave a closing zero in the 32-byte name field.
    memcpy(longer_name.data(), "QRX5520-EXTRA-CHARS-AFTER-MODEL", 31);
    std::vector<uint8_t> foreign(3258, 0);
    memcpy(foreign.data(), "QRX9999", 7);
    const Case cases[] = {
        {"short file with the model", short_file, false, false},
        {"one byte short", one_short, false, false},
        {"model name followed by more text", longer_name, true, false},
        {"another model", foreign, false, false},
        {"empty file", {}, false, false},
        {"unreadable", {}, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Clears what the previous case left behind. It has to be recursive, because the
        // unreadable case puts a folder in the file's place.
        std::system(("rm -rf " + card_file() + " " + card_file() + ".bad").c_str());
        if (k.unreadable) mkdir(card_file().c_str(), 0755);
        else write_card(k.file);
        SystemConfig scratch;
        testing::internal::CaptureStdout();
        int rc = LoadConfigFromStroage(&scratch, "/mnt/SD0");
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, k.accepted ? 0 : -1);
        // Files of 100 and 3257 bytes report their length. An empty file is left out because it
        // gets a different message, checked further down.
        if (k.file.size() > 0 && k.file.size() < 3258) {
            std::string want = "config.dat is short (" + std::to_string(k.file.size()) + " of 3258 bytes)";
            EXPECT_NE(log.find(want), std::string::npos) << log;
        }
        if (k.file.size() == 3258 && !k.accepted) {
            EXPECT_NE(log.find("Not Equal Model Name(\"QRX9999\" : \"QRX5520\")"), std::string::npos) << log;
        }
        if (k.file.empty() && !k.unreadable) {
            EXPECT_NE(log.find("read p_config file from SDcard"), std::string::npos) << log;
        }
        if (k.unreadable) {
            EXPECT_NE(log.find("ERROR. read : /mnt/SD0/Configs/config.dat"), std::string::npos) << log;
        }
        if (!k.accepted) {
            // Never half a record: nothing of a refused file stays in it.
            const uint8_t* p = (const uint8_t*)&scratch;
            for (size_t i = 0; i < sizeof scratch; ++i) ASSERT_EQ(p[i], 0) << i;
        }
        // The start-up load replaces anything refused by the defaults and
        // keeps the refused file aside.
        testing::internal::CaptureStdout();
        // The load above only reported the refusal. This one reads the same file again and acts on
        // the outcome.
        SystemConfig* live = LoadSystemConfig();
        log = testing::internal::GetCapturedStdout();
        std::vector<uint8_t> defaults = expected_default_image();
        if (!k.accepted) {
            EXPECT_EQ(read_card(), defaults);
            EXPECT_EQ(memcmp(live, defaults.data(), defaults.size()), 0);
            EXPECT_NE(log.find("kept as /mnt/SD0/Configs/config.dat.bad"), std::string::npos) << log;
            struct stat st;
            // lstat finds a folder as well as a file, so it covers the unreadable case too. Only a
            // real file has contents to compare.
            ASSERT_EQ(lstat((card_file() + ".bad").c_str(), &st), 0);
            if (!k.unreadable) {
                std::ifstream f(card_file() + ".bad", std::ios::binary);
                EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {}), k.file);
            }
        } else {
            EXPECT_EQ(access((card_file() + ".bad").c_str(), F_OK), -1);
        }
    }
}

TEST_F(ConfigTest, ForeignModelNameIsLoggedAsPrintableText)
{
    std::vector<uint8_t> file(3258, 0);
    // The three bytes that cannot be printed, 0x1b, 0x07 and 0xff, must each come out as one "?",
    // so that a name from the card cannot send control codes to the log. The file has full length,
    // so it gets as far as the name check.
    const uint8_t name[] = {'Q', 'X', 0x1b, '[', '2', 'J', 0x07, 0xff, 'Z'};
    memcpy(file.data(), name, sizeof name);
    write_card(file);
    SystemConfig scratch;
    testing::internal::CaptureStdout();
    EXPECT_EQ(LoadConfigFromStroage(&scratch, "/mnt/SD0"), -1);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Not Equal Model Name(\"QX?[2J??Z\" : \"QRX5520\")"), std::string::npos) << log;
}

TEST_F(ConfigTest, NoConfigsFolderFallsBackAndSaveFails)
{
    std::system(("rm -rf " + root_ + "/mnt/SD0/Configs").c_str());
    testing::internal::CaptureStdout();
    SystemConfig* c = LoadSystemConfig();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("load default config"), std::string::npos);
    EXPECT_NE(out.find(">> ERROR File open : /mnt/SD0/Configs/config.dat"), std::string::npos);
    // The defaults are in force in memory even though saving them failed.
    EXPECT_EQ(c->Sensor.nSenseGsensor, 3);
    EXPECT_EQ(LoadConfigFromStroage(c, nullptr), -1);
}

TEST_F(ConfigTest, SaveReplacesWholeFileOrNothing)
{
    LoadSystemConfig();
    // 60 is a value that reached the card, and 10 below is one that must not. Loading into a
    // separate record tells the two apart.
    GetSystemConfig()->inf_ratio = 60;
    ASSERT_EQ(SaveSystemConfig(), 0);
    SystemConfig back;
    ASSERT_EQ(LoadConfigFromStroage(&back, "/mnt/SD0"), 0);
    EXPECT_EQ((int)back.inf_ratio, 60);
    // A save that cannot write its temporary file leaves config.dat whole
    // (a directory in its place stops root too).
    std::string tmp = card_file() + ".tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    GetSystemConfig()->inf_ratio = 10;
    EXPECT_EQ(SaveSystemConfig(), -1);
    // The blocking folder is removed again, and the card must still hold the whole earlier file.
    rmdir(tmp.c_str());
    EXPECT_EQ(read_card().size(), 3258u);
    ASSERT_EQ(LoadConfigFromStroage(&back, "/mnt/SD0"), 0);
    EXPECT_EQ((int)back.inf_ratio, 60);
    EXPECT_EQ(SaveConfigToStorage(nullptr, "/mnt/SD0"), -1);
}

TEST_F(ConfigTest, CameraRangeChecks)
{
    LoadSystemConfig();
    // Written straight into the record, because block 4 has no defaults and would otherwise read
    // as 0.
    GetSystemConfig()->camera[4].Record.nFPS = 12;
    GetSystemConfig()->camera[4].Record.nResol = 9;
    struct Case {
        int ch, fps, resol;
    };
    // With two cameras the valid channels run from 0 to 4. Outside that range, on either side, the
    // rate reads as 0 and the resolution as 255, with no access to the record.
    const Case cases[] = {{0, 30, 7}, {4, 12, 9}, {5, 0, 255}, {-1, 0, 255}, {1000, 0, 255}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ch);
        EXPECT_EQ(GetRecordFPS(k.ch), k.fps);
        EXPECT_EQ(GetRecordResol(k.ch), k.resol);
        EXPECT_EQ(GetCameraConfig(k.ch) != nullptr, k.ch >= 0 && k.ch <= 4);
    }
    EXPECT_EQ(GetRecManRecordMode(0), 3);
    EXPECT_EQ(GetRecManRecordMode(5), 255);
    EXPECT_EQ(GetChannelRecordMode(1), 3);
    // Channel 2 lies past the two cameras and reads as 0, whereas the getter two lines up answers
    // 255 when out of range.
    EXPECT_EQ(GetChannelRecordMode(2), 0);
    // With one camera the last block is 3.
    MAX_CAMERA_CHANNEL = 1;
    // Block 4 still holds 12, so the 0 shows that the limit follows MAX_CAMERA_CHANNEL and not the
    // size of the array.
    EXPECT_EQ(GetRecordFPS(4), 0);
    EXPECT_EQ(GetRecordFPS(3), 0);  // block 3 has no defaults
    // The setter returns the value it was given even when the channel is out of range, so its
    // result does not show whether anything was stored. The next line checks that nothing was.
    EXPECT_EQ(SetRecordFPS(4, 15), 15);
    EXPECT_EQ(GetSystemConfig()->camera[4].Record.nFPS, 12);
    // Put back because the count is global and the rest of the program reads it.
    MAX_CAMERA_CHANNEL = 2;
    EXPECT_EQ(GetConfigTable(5), nullptr);
}

TEST_F(ConfigTest, SavingSettersReachTheCard)
{
    LoadSystemConfig();
    struct Case {
        const char* name;
        // A plain function pointer, which works because the lambdas in the table capture nothing.
        void (*set)();
        size_t offset;
        uint8_t value;
    };
    // Offsets are counted from the start of the file: channel 1's motion setting is at 203 + 328 +
    // 16 = 547. Where settings share a byte, the value shows that the neighbours survive: the high
    // half of 132 goes from 0x12 to 0x52, and the flag at 139 from 0x1f to 0x1e.
    const Case cases[] = {
        {"SetRecordAudio", [] { SetRecordAudio(0, 0); }, 203 + 318, 0},
        {"SetMotionSensitivity", [] { SetMotionSensitivity(1, 4); }, 203 + 328 + 16, 4},
        {"SetSenseGsensor", [] { SetSenseGsensor(5); }, 1845, 5},
        {"SetSenseParkGsensor", [] { SetSenseParkGsensor(1); }, 1849, 1},
        {"SetSpeakerEnable", [] { SetSpeakerEnable(0, 0); }, 134, 0x00},
        {"SetSpeakerVolume", [] { SetSpeakerVolume(0, 3); }, 136, 3},
        {"SetMicVolume", [] { SetMicVolume(0, 2); }, 135, 2},
        {"SetSystemPAL", [] { SetSystemPAL(1); }, 143, 1},
        {"SetConfigNibble132High", [] { SetConfigNibble132High(5); }, 132, 0x52},
        {"SetConfigFlag", [] { SetConfigFlag(0); }, 139, 0x1e},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        k.set();
        // The file is read anew after each setter, so a setter that changed only memory would fail
        // here. at() throws if the file is too short.
        EXPECT_EQ(read_card().at(k.offset), k.value);
    }
    EXPECT_EQ(SetConfigNibble132Low(3), -1);
    EXPECT_EQ(SetConfigNibble133High(8), -1);
    // The return value is 0 although nothing is stored: the volume stays at the 3 set in the
    // table.
    EXPECT_EQ(SetSpeakerVolume(5, 1), 0);
    EXPECT_EQ(GetSpeakerVolume(), 3);
}

TEST_F(ConfigTest, SavesFromSeveralThreadsEachSucceedWhole)
{
    // Saving setters run on several threads (command loop, disk manager,
    // G-sensor): their saves must not share one temporary file.
    LoadSystemConfig();
    // Threads only count their failures, 4 * 40 = 160 saves in all, and the checks wait until
    // every thread is joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&failures] {
            for (int i = 0; i < 40; ++i)
                if (SaveSystemConfig() != 0) ++failures;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(read_card().size(), 3258u);
    // The last save to finish must also have cleared away its temporary file.
    EXPECT_EQ(access((card_file() + ".tmp").c_str(), F_OK), -1);
}

TEST_F(ConfigTest, FirmwareVersionText)
{
    char buf[32];
    EXPECT_EQ(GetFirmwareVersion(buf), 0);
    // The numbers 2.3.3 match bytes 32 to 34 of the default image. A null buffer gives -1.
    EXPECT_STREQ(buf, "2.3.3/140313");
    EXPECT_EQ(GetFirmwareVersion(nullptr), -1);
}

}  // namespace
