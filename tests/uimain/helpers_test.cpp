// Board helpers: nodes written through the seam, a simulated ISP register
// node, the mixer commands, shared memory, the firmware marker.
#include "sys_helpers.h"
#include "shm_keys.h"
#include "ui_fixture.h"

#include "board.h"
#include "dev.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

// The front ISP's register node: a write "%X %X" sets a register, a read
// returns the value last written, as hexadecimal text.
struct IspNode : BoardDevice {
    // The record is static because the factory makes separate node objects: a value written
    // through one must be readable through another. The mutex guards the writes.
    static std::mutex m;
    static std::vector<std::pair<int, int>> writes;
    static int last;
    ssize_t write(const void* buf, size_t len) override
    {
        std::string t((const char*)buf, len);
        unsigned reg = 0, val = 0;
        // The text "E1C6 26" gives register 0xE1C6 and value 0x26. Text without two hexadecimal
        // numbers is refused and leaves no record.
        if (sscanf(t.c_str(), "%X %X", &reg, &val) != 2) return -1;
        std::lock_guard<std::mutex> g(m);
        writes.push_back({(int)reg, (int)val});
        last = (int)val;
        return (ssize_t)len;
    }
    ssize_t read(void* buf, size_t len) override
    {
        // One object delivers its value once and then reports end of file, so a loop that reads to
        // the end stops.
        if (done) return 0;
        done = true;
        char t[16];
        // The text has no newline: 0x26 is the two characters "26". The copy below is cut to the
        // caller's buffer.
        int n = snprintf(t, sizeof t, "%X", last);
        memcpy(buf, t, std::min((size_t)n, len));
        return std::min((ssize_t)n, (ssize_t)len);
    }
    bool done = false;
};
std::mutex IspNode::m;
std::vector<std::pair<int, int>> IspNode::writes;
int IspNode::last = 0;

class Helpers : public ::testing::Test {
protected:
    void SetUp() override
    {
        board.standIn("/usr/bin/amixer");
        board_dev_register(ISP_WRITE_NODE, [](int) { return std::make_unique<IspNode>(); });
        // The static record outlives a test, so writes from an earlier one must be dropped.
        IspNode::writes.clear();
    }
    // The registration is not tied to this fixture's lifetime; left in place, it would serve the
    // node to later tests.
    void TearDown() override { board_dev_unregister(ISP_WRITE_NODE); }
    std::string node(const char* dir, const char* attr) { return board.readFile(std::string(dir) + attr); }
    UiBoard board;
};

TEST_F(Helpers, TintWritesItsLevelToAllThreeAttributes)
{
    // Levels 0 to 2 are written as they are; the out-of-range 7 falls back to "1".
    for (auto [level, want] : {std::pair{0u, "0"}, {1u, "1"}, {2u, "2"}, {7u, "1"}}) {
        setTint(level);
        for (const char* a : {"ae", "saturation", "sharpness"}) EXPECT_EQ(node(REAR_NODE_DIR, a), want) << level << a;
    }
}

TEST_F(Helpers, SpeakerLevelsAsMixerCommands)
{
    // Level 0 sets all three controls to 0, level 3 gives 21 and switches the other two to 1.
    // Level 6 is out of range and adds no command, so six entries remain.
    setSpeakerVolume(0);
    setSpeakerVolume(3);
    setSpeakerVolume(6);
    EXPECT_EQ(board.journal(),
              (std::vector<std::string>{"amixer cset numid=17 0", "amixer cset numid=28 0", "amixer cset numid=29 0",
                                        "amixer cset numid=17 21", "amixer cset numid=28 1",
                                        "amixer cset numid=29 1"}));
}

TEST_F(Helpers, IspModelAndNightBrightness)
{
    // The text is read as hexadecimal, with or without a newline: "31" gives 0x31. A5 and 0 are
    // mapped to models 2 and 1.
    struct {
        const char* text;
        int model;
    } models[] = {{"A5\n", 2}, {"0\n", 1}, {"31", 0x31}};
    for (auto& m : models) {
        board.writeFile(std::string(ISP_NODE_DIR) + "model", m.text);
        EXPECT_EQ(ispGetModel(), m.model) << m.text;
    }
    // A node that cannot be read counts as model 0, which the brightness call below depends on.
    unlink(board.path(std::string(ISP_NODE_DIR) + "model").c_str());
    EXPECT_EQ(ispGetModel(), 0);
    setNightBrightness(2);  // no model: nothing written
    EXPECT_TRUE(IspNode::writes.empty());

    // Model and level together choose the pair of values. Level 9 is not refused: model "0" then
    // gets 8 and 33.
    struct {
        const char* model;
        unsigned level;
        int yGain, bright;
    } cases[] = {{"0", 0, 130, 32}, {"0", 9, 8, 33}, {"A5", 2, 178, 38}, {"A5", 3, 184, 41}};
    for (auto& c : cases) {
        IspNode::writes.clear();
        board.writeFile(std::string(ISP_NODE_DIR) + "model", c.model);
        setNightBrightness(c.level);
        // Comparing the whole list fixes the order too, and a repeated write would show up as a
        // third entry.
        EXPECT_EQ(IspNode::writes, (std::vector<std::pair<int, int>>{{0xE10D, c.yGain}, {0xE0F6, c.bright}}))
            << c.model << " " << c.level;
    }
    // The read-back of 0x26 is the text 26: confirmed at the first try.
    IspNode::writes.clear();
    EXPECT_EQ(qs3101_write_confirm(ISP_WRITE_NODE, 0xE1C6, 0x26), 1);
    EXPECT_EQ(IspNode::writes.size(), 1u);
}

// A processor that never takes the value: every read-back is another one.
struct DeafIsp : BoardDevice {
    static int writes;
    // Counts the write and reports it as fully taken, so a failure can come only from the
    // read-back.
    ssize_t write(const void*, size_t len) override { return ++writes, (ssize_t)len; }
    ssize_t read(void* buf, size_t len) override
    {
        // A buffer under two bytes gets nothing, since two are copied below.
        if (done || len < 2) return 0;
        done = true;
        memcpy(buf, "FF", 2);
        return 2;
    }
    bool done = false;
};
int DeafIsp::writes = 0;

TEST_F(Helpers, ConfirmGivesUpAfterFiveMisses)
{
    // Takes the place of the node registered in SetUp; TearDown removes it by the same path.
    board_dev_register(ISP_WRITE_NODE, [](int) { return std::make_unique<DeafIsp>(); });
    EXPECT_EQ(qs3101_write_confirm(ISP_WRITE_NODE, 0xE180, 0x7), 0);
    EXPECT_EQ(DeafIsp::writes, 5);
    // Without the wait between tries, the next five misses cost no time.
    sysHelpersSetConfirmWaitMs(0);
    EXPECT_EQ(qs3101_zoom_write_confirm(ISP_WRITE_NODE, 0xE180, 0x7), 0);
    // The counter is never reset: five writes from the first call plus five from this one.
    EXPECT_EQ(DeafIsp::writes, 10);
}

TEST_F(Helpers, RearCameraAndResetNodes)
{
    // The simulated front-end keeps whether its picture runs in the board
    // root: the serialiser's enable starts it, "disable" stops it.
    auto running = [&] { return board.readFile("/var/lib/board/rear_enabled"); };
    board.writeFile(std::string(REAR_NODE_DIR) + "check", "1\n");
    EXPECT_TRUE(isRearCameraConnected());
    EXPECT_TRUE(disableRearIfConnected());
    EXPECT_EQ(running(), "0");
    EXPECT_TRUE(enableSedesIfConnected());
    EXPECT_EQ(running(), "1");
    board.writeFile(std::string(REAR_NODE_DIR) + "check", "0\n");
    EXPECT_FALSE(isRearCameraConnected());
    EXPECT_FALSE(disableRearIfConnected());  // nothing plugged in: nothing is written
    EXPECT_EQ(running(), "1");
    setIspReset(false);
    EXPECT_EQ(node(ISP_NODE_DIR, "rst"), "0");
    setIspReset(true);
    EXPECT_EQ(node(ISP_NODE_DIR, "rst"), "1");
}

TEST_F(Helpers, SharedSegmentIsClearedOnAttach)
{
    int key = 1577;
    char* p = (char*)get_shm(key, 36);
    ASSERT_NE(p, nullptr);
    strcpy(p + 4, "[V:2.42] 12.4V");
    // A second attach with the same key maps the same memory and clears it, so the text written
    // through p is gone as well.
    char* q = (char*)get_shm(key, 36);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::string(p + 4), "");
    detach_shm(p);
    detach_shm(q);
    // System V segments outlive the process, so this one is removed explicitly. The lookup needs
    // the key as mapped by board_ipc_key.
    shmctl(shmget(board_ipc_key(key), 36, 0), IPC_RMID, nullptr);
}

TEST_F(Helpers, FileNameOrderIsAStrictWeakOrder)
{
    // The names mix equal file names in different directories, a shortened and a lengthened
    // extension, and one too short to hold a time.
    std::vector<std::string> names = {"/mnt/SD0/Event/20261221_101500_EVT_2.avi", "/b/20261221_101500_EVT_2.av",
                                      "/a/20261221_101500_EVT_2.avi", "/c/20261221_101400_NOR_2.avi",
                                      "/c/2026", "/c/20261221_101500_EVT_2.avi.x"};
    for (const auto& a : names) {
        // std::sort has undefined behaviour unless the comparison is irreflexive, asymmetric and
        // transitive. The loops try every name, pair and triple for these three rules.
        EXPECT_FALSE(compareFileName(a, a)) << a;
        for (const auto& b : names) {
            if (compareFileName(a, b)) {
                EXPECT_FALSE(compareFileName(b, a)) << a << " " << b;
            }
            for (const auto& c : names) {
                if (compareFileName(a, b) && compareFileName(b, c)) {
                    EXPECT_TRUE(compareFileName(a, c));
                }
            }
        }
    }
    std::sort(names.begin(), names.end(), compareFileName);
    // The short name sorts first, then the earlier time, 101400, although its directory is not the
    // first. The order among the 101500 names is left open.
    EXPECT_EQ(names.front(), "/c/2026");
    EXPECT_EQ(names[1], "/c/20261221_101400_NOR_2.avi");
}

TEST_F(Helpers, NoEraseMarkerIsHexBothWays)
{
    // With no marker file the result is -1, which keeps "none" apart from a stored 0.
    EXPECT_EQ(readNoEraseFirmware(), -1);
    for (unsigned v : {0u, 9u, 0x1Au, 0xFFFu}) {
        writeNoEraseFirmware(v);
        EXPECT_EQ(readNoEraseFirmware(), (int)v) << v;
    }
    EXPECT_EQ(board.readFile(NO_ERASE_FIRMWARE_FILE), "FFF");
    writeNoEraseFirmware(0x1000);  // more than three digits: refused
    EXPECT_EQ(board.readFile(NO_ERASE_FIRMWARE_FILE), "FFF");
}

TEST_F(Helpers, OverlayTextFitsItsSegment)
{
    EXPECT_EQ(writeOverlayText(nullptr, "2.42", 12.4), 0);
    OverlayTextShm seg;
    // The 0x55 fill shows whether the call touches the reserved field, and means the string's end
    // must be written by the call itself.
    memset(&seg, 0x55, sizeof seg);
    // The voltage is rounded to one decimal, so 12.44 is shown as 12.4.
    ASSERT_EQ(writeOverlayText(&seg, "2.42", 12.44), 1);
    EXPECT_STREQ(seg.text, "[V:2.42] 12.4V");
    EXPECT_EQ(seg.reserved, 0x55555555);
    ASSERT_EQ(writeOverlayText(&seg, "2.42-a-very-long-version-text", 24.0), 1);
    // The full text would be 39 characters; it is cut to 31 and still ends in a terminator.
    EXPECT_EQ(strlen(seg.text), 31u);
}

TEST_F(Helpers, ProcessTable)
{
    EXPECT_TRUE(isProcessAlive(getpid()));
    // Linux hands out process ids only up to 4194304, so this number can belong to no process.
    EXPECT_FALSE(isProcessAlive(0x7ffffff0));
}

}  // namespace
