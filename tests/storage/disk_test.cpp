// Card and file manager and the disk manager thread: names, the name
// pattern, closing rules, presets and quotas, recovery, read-only card,
// messages on a private queue, and a recording loop on a small real
// file system.
#include "board.h"
#include "clock.h"
#include "disk/disk_manager.h"
#include "disk/disk_zelt.h"
#include "disk/write_util.h"
#include "fixture.h"
#include "container/aviio.h"
#include "core/msgq.h"
#include "core/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <regex.h>
#include <sched.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

// Never the host's queue, also when the binary is run by hand.
const int kOffsetSet = setenv("BOARD_IPC_KEY_OFFSET", "930000", 0);

// Holds the code and value of a received SysMsg, so a test can keep messages after the receive
// buffer is reused.
struct Msg {
    int code, value;
};

// Takes messages until msgq_recv returns zero or less. Tests use it both to check what was sent
// and to throw away leftovers, so a second call straight after the first finds nothing unless
// something new was posted.
std::vector<Msg> drain(int mailbox)
{
    std::vector<Msg> v;
    SysMsg m;
    while (msgq_recv(&m, mailbox, 1) > 0) v.push_back({m.cmd, m.value});
    return v;
}

// Drops the values and keeps the order, so a test can compare a whole exchange with a plain list
// of codes; a missing, extra or swapped message fails the comparison.
std::vector<int> codes(const std::vector<Msg>& v)
{
    std::vector<int> c;
    for (const auto& m : v) c.push_back(m.code);
    return c;
}

// Skips names that start with a dot, "." and ".." among them. A folder that cannot be opened gives
// an empty list, the same as an empty folder, so an emptiness check alone does not prove that the
// folder exists.
std::vector<std::string> list_dir(const std::string& dir)
{
    std::vector<std::string> v;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') v.push_back(e->d_name);
        closedir(d);
    }
    // readdir returns entries in no fixed order. Recording names start with date and time, so
    // sorting by name also puts the oldest recording first, which the deletion tests rely on.
    std::sort(v.begin(), v.end());
    return v;
}

// The path is the real one below the temporary root, not the /mnt/SD0 path that the disk code is
// given. The content is just a repeated byte, so such a file serves size, name and quota checks
// but is no AVI that could be repaired.
void make_sized(const std::string& path, size_t size, uint8_t fill = 0x5A)
{
    write_file(path, std::vector<uint8_t>(size, fill));
}

// Gives each test its own board root, message queue and configuration. Two kinds of path are in
// play: the code under test takes logical paths such as /mnt/SD0/Event, while the tests look at
// the same files through card(), which puts the temporary root in front.
class DiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        (void)kOffsetSet;
        // Parents come before their children in the list. Only the bare card folder is made here,
        // so a test that wants files on the card before initialisation must create Driving, Event
        // and the others itself.
        tmp.dirs({"/mnt", "/mnt/SD0", "/proc", "/var", "/var/lib", "/var/lib/board"});
        msgq_init();
        // Messages left over from an earlier run would otherwise show up in the first comparison
        // of codes, or be read by the disk thread.
        drain(MBOX_UI);
        drain(MBOX_DISK);
        // Removes the pause after a deletion, so tests that delete dozens of files stay quick. The
        // variable is global and one test raises it to 40; setting it here keeps that from
        // reaching the next test.
        disk_delete_pace_ms = 0;
        SystemConfig* c = GetSystemConfig();
        // The configuration is one object shared by the whole process, so it is copied before the
        // ratios are changed and put back in TearDown.
        saved = *c;
        // Known starting shares that add up to 100: 75 + 0 + 20 + 1 + 4. Parking starts at zero,
        // the case that must mean "no quota" and not "quota of zero bytes".
        c->inf_ratio = 75, c->parking_ratio = 0, c->evt_ratio = 20, c->jpg_ratio = 1, c->free_ratio = 4;
    }
    void TearDown() override
    {
        // Runs after tests that never initialised the manager and after tests that closed it
        // themselves, so the call has to cope with both.
        vx_disk_manage_deinit();
        *GetSystemConfig() = saved;
        drain(MBOX_UI);
        msgq_remove();
    }
    std::string card(const std::string& rel = "") { return root + "/mnt/SD0" + rel; }
    // Must stay declared before root: members are initialised in order of declaration, and root
    // reads its path from this object.
    TempBoardRoot tmp{"storage_disk_"};
    std::string root = tmp.path();
    SystemConfig saved;
};

// The pattern has to match the whole name without regard to case. The rejected rows each break one
// part: a longer extension, a date of seven digits, a tag of two letters, a letter where the last
// digit belongs, and a character in front.
TEST(DiskNames, PatternTable)
{
    struct {
        const char* name;
        int match;
    } cases[] = {
        {"20170305-081500_NOR_D2.avi", 1}, {"20170305-081500_nor_d2.AVI", 1}, {"20170305-081500_EVT_P1.avi", 1},
        {"20170305-081500_IMG_C1.jpg", 1}, {"20170305-081500_NNN_D2.avi", 1}, {"clip.avi", 0},
        {"20170305-081500_NOR_D2.avix", 0}, {"2017035-081500_NOR_D2.avi", 0}, {"20170305-081500_NO_D2.avi", 0},
        {"20170305-081500_NOR_DD.avi", 0}, {"x20170305-081500_NOR_D2.avi", 0}, {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(match_pattern(DISK_NAME_PATTERN, c.name), c.match) << c.name;
}

// The limit is 100 * 1024 = 102400 bytes: one byte less counts as small, the limit itself does
// not. Other tests choose their file sizes around this number.
TEST(DiskNames, SmallFileThresholdAndTags)
{
    struct {
        uint64_t size;
        int small;
    } sizes[] = {{0, 1}, {102399, 1}, {102400, 0}, {5000000, 0}};
    for (const auto& s : sizes) EXPECT_EQ(is_small_file(s.size), s.small) << s.size;
    // The position counts from one, which leaves zero free for "not found". The folder part
    // "/mnt/SD0/Driving/" has 17 characters and the stamp with its underscore 16, so the tag
    // starts at character 34.
    EXPECT_EQ(find_tag("/mnt/SD0/Driving/20170305-081500_NNN_D2.avi", "NNN"), 34);
    EXPECT_EQ(find_tag("abc", "NNN"), 0);
    // A stamp such as 20170305-081500 has 15 characters and needs a sixteenth byte for the
    // terminator. A buffer of 15 is therefore one too short, and the call must report 0.
    char small[15];
    EXPECT_EQ(make_time_stamp(small, sizeof small), 0);
}

// Each kind of recording starts under a temporary tag (NNN, EEE, MMM) that is replaced when the
// file is closed; images get their lasting IMG tag at once. Making a name also announces it to the
// user interface with a code of its own.
TEST_F(DiskTest, NewNamesAndTheirMessages)
{
    ASSERT_EQ(vx_disk_manage_init("/mnt/SD0", 1), 1);
    struct {
        int (*make)(char*);
        const char* re;
        int code;
    } cases[] = {
        {make_normal_file_name, "^/mnt/SD0/Driving/[0-9]{8}-[0-9]{6}_NNN_D1\\.avi$", MSG_UI_REC_NOR},
        {make_event_file_name, "^/mnt/SD0/Event/[0-9]{8}-[0-9]{6}_EEE_D1\\.avi$", MSG_UI_REC_EVT},
        {make_motion_file_name, "^/mnt/SD0/Parking/[0-9]{8}-[0-9]{6}_MMM_P1\\.avi$", MSG_UI_REC_MOT},
        {make_image_file_name, "^/mnt/SD0/Images/[0-9]{8}-[0-9]{6}_IMG_C1\\.jpg$", MSG_UI_REC_CAP},
    };
    for (const auto& c : cases) {
        char name[DISK_NAME_LEN];
        ASSERT_EQ(c.make(name), 1);
        regex_t re;
        // The extended syntax is needed for the {8} and {6} repeat counts; in basic syntax the
        // unescaped braces would be ordinary characters.
        ASSERT_EQ(regcomp(&re, c.re, REG_EXTENDED | REG_NOSUB), 0);
        EXPECT_EQ(regexec(&re, name, 0, nullptr, 0), 0) << name;
        regfree(&re);
        // DISK_NAME_PATTERN describes the bare file name, so the folder part is cut off first.
        // Temporary tags have to match as well, or the start-up scan could not recognise an
        // interrupted file.
        EXPECT_EQ(match_pattern(DISK_NAME_PATTERN, strrchr(name, '/') + 1), 1) << name;
        // Draining inside the loop proves that this one call sent exactly one message, and leaves
        // the mailbox empty for the next case.
        EXPECT_EQ(codes(drain(MBOX_UI)), std::vector<int>{c.code}) << name;
    }
}

// A name on the card already (clock set back, or a second file in the same
// second) is never reused: the stamp moves on.
TEST_F(DiskTest, NameClashMovesTheStamp)
{
    ASSERT_EQ(vx_disk_manage_init("/mnt/SD0", 1), 1);
    char a[DISK_NAME_LEN], b[DISK_NAME_LEN], c[DISK_NAME_LEN];
    // The clock is set once and the names are then asked for right away, so they would share a
    // stamp if existing files were not looked at.
    board_settime(1700000000);
    ASSERT_EQ(disk_make_record_name(DISK_NAME_NORMAL, a, sizeof a), 1);
    // Making a name does not put a file on the card in this test; the file written here is what
    // makes the name taken.
    make_sized(root + a, 10);
    ASSERT_EQ(disk_make_record_name(DISK_NAME_NORMAL, b, sizeof b), 1);
    EXPECT_STRNE(a, b);
    // Only the final form of b is put on the card. Looking for the temporary name alone would find
    // it free and hand out a recording that could not later take its final tag.
    std::string b_final = b;
    b_final.replace(b_final.find("NNN"), 3, "NOR");
    make_sized(root + b_final, 10);  // the final tag clashes too
    ASSERT_EQ(disk_make_record_name(DISK_NAME_NORMAL, c, sizeof c), 1);
    // The stamps have a fixed width with the largest unit first, so comparing the strings compares
    // the times: each name must be later than the one before.
    EXPECT_LT(std::string(a), std::string(b));
    EXPECT_LT(std::string(b), std::string(c));
    EXPECT_TRUE(drain(MBOX_UI).empty());  // the quiet variant sends nothing
}

// When the target exists, the stamp in the new name moves on second by second until a name is
// free, with real calendar carry: 20171231-235959 becomes 20180101-000000. With 081559 and 081600
// both taken, the result is 081601. The manager is not initialised here, so the rename has to work
// without it.
TEST_F(DiskTest, RenameNeverReplaces)
{
    std::string dir = "/mnt/SD0/Driving";
    mkdir(card("/Driving").c_str(), 0775);
    struct {
        const char* from;
        std::vector<const char*> existing;
        const char* want;
    } cases[] = {
        {"20170305-081500_NNN_D1.avi", {}, "20170305-081500_NOR_D1.avi"},
        {"20170305-081500_NNN_D1.avi", {"20170305-081500_NOR_D1.avi"}, "20170305-081501_NOR_D1.avi"},
        {"20171231-235959_NNN_D1.avi", {"20171231-235959_NOR_D1.avi"}, "20180101-000000_NOR_D1.avi"},
        {"20170305-081559_NNN_D2.avi", {"20170305-081559_NOR_D2.avi", "20170305-081600_NOR_D2.avi"},
         "20170305-081601_NOR_D2.avi"},
    };
    for (const auto& c : cases) {
        // Files already there have 7 bytes and the renamed one has 20, so the sizes checked below
        // tell which file ended up under which name.
        for (const char* e : c.existing) make_sized(card("/Driving/") + e, 7, 0x11);
        make_sized(card("/Driving/") + c.from, 20, 0x22);
        std::string to = dir + "/" + c.from;
        to.replace(to.find("NNN"), 3, "NOR");
        char out[DISK_NAME_LEN];
        // The return value is 0 even when the wanted name was taken. The name really used comes
        // back in out, as a logical path, and a caller must go on with that one instead of the
        // name it asked for.
        ASSERT_EQ(disk_rename_no_replace((dir + "/" + c.from).c_str(), to.c_str(), out), 0) << c.from;
        EXPECT_EQ(std::string(out), dir + "/" + c.want);
        EXPECT_EQ(read_file(card("/Driving/") + c.want).size(), 20u);
        for (const char* e : c.existing) EXPECT_EQ(read_file(card("/Driving/") + e).size(), 7u) << e;
        // Empties the folder so that names from this case do not clash with those of the next.
        for (const auto& n : list_dir(card("/Driving"))) remove((card("/Driving/") + n).c_str());
    }
}

// Closing a recording either renames it to its final tag and adds it to its folder's list and
// usage, or deletes it when it is too small or marked for discard. The end message goes out in
// both cases, since the recording has ended either way.
TEST_F(DiskTest, ClosedRecordingsTable)
{
    ASSERT_EQ(vx_disk_manage_init("/mnt/SD0", 1), 1);
    struct {
        const char* path;
        size_t size;
        int kind;  // 0 normal, 1 event, 2 motion
        int discard;
        const char* final_name;  // null: deleted
        std::vector<int> sent;
        // A folder of -1 marks a file that must not be counted. That covers a name without the
        // expected temporary tag, which stays on the card untouched, and a file that does not
        // exist; neither sends a message.
        int folder;
    } cases[] = {
        {"/Driving/20170305-081500_NNN_D1.avi", 102399, 0, 0, nullptr, {MSG_UI_REC_NOREND}, DISK_FOLDER_DRIVING},
        {"/Driving/20170305-081600_NNN_D1.avi", 102400, 0, 0, "/Driving/20170305-081600_NOR_D1.avi",
         {MSG_UI_REC_NOREND}, DISK_FOLDER_DRIVING},
        {"/Driving/20170305-081700_NNN_D1.avi", 900000, 0, 1, nullptr, {MSG_UI_REC_NOREND}, DISK_FOLDER_DRIVING},
        {"/Event/20170305-081800_EEE_D2.avi", 200000, 1, 0, "/Event/20170305-081800_EVT_D2.avi", {MSG_UI_REC_EVTEND},
         DISK_FOLDER_EVENT},
        {"/Event/20170305-081900_EEE_P2.avi", 1000, 1, 0, nullptr, {MSG_UI_REC_EVTEND}, DISK_FOLDER_EVENT},
        {"/Parking/20170305-082000_MMM_P1.avi", 300000, 2, 0, "/Parking/20170305-082000_MOT_P1.avi",
         {MSG_UI_REC_MOTEND}, DISK_FOLDER_PARKING},
        {"/Driving/20170305-082100_XXX_D1.avi", 300000, 0, 0, "/Driving/20170305-082100_XXX_D1.avi", {}, -1},
        {"/Driving/missing_NNN.avi", 0, 0, 0, nullptr, {}, -1},
    };
    // Sums up the expected bytes per folder while the cases run. Driving ends at 102400, because
    // only the file of exactly that size is both kept and counted.
    uint64_t usage[DISK_FOLDERS] = {};
    for (const auto& c : cases) {
        std::string logical = std::string("/mnt/SD0") + c.path;
        // A size of zero means that no file is made, which is how the missing-file case is set up.
        if (c.size) make_sized(card(c.path), c.size);
        if (c.kind == 0) vx_file_created_normal(logical.c_str(), c.discard);
        if (c.kind == 1) vx_file_created_event(logical.c_str());
        if (c.kind == 2) vx_file_created_motion(logical.c_str());
        EXPECT_EQ(codes(drain(MBOX_UI)), c.sent) << c.path;
        if (c.final_name) {
            EXPECT_EQ(read_file(card(c.final_name)).size(), c.size) << c.path;
            if (c.folder >= 0) usage[c.folder] += c.size;
        } else {
            EXPECT_FALSE(file_exists(logical.c_str())) << c.path;
        }
    }
    for (int f : {DISK_FOLDER_DRIVING, DISK_FOLDER_EVENT, DISK_FOLDER_PARKING})
        EXPECT_EQ(pDvrFileman->folder[f].usage, usage[f]) << f;
    // Three of the Driving cases leave no file, and the XXX file stays on the card without being
    // listed, so one entry remains.
    EXPECT_EQ(disk_list_count(DISK_FOLDER_DRIVING), 1);
}

// Each preset sets four shares and leaves 4 percent free, for example 57 + 28 + 10 + 1 + 4 = 100.
// The last row is an unknown preset that must change nothing, so it repeats the shares of preset 3
// and has to stay right behind it.
TEST_F(DiskTest, PresetsAndQuotas)
{
    ASSERT_EQ(vx_disk_manage_init("/mnt/SD0", 1), 1);
    const uint64_t space = 13ull << 30;  // a 16 GiB card's recording space
    struct {
        int preset;
        int32_t d, p, e, i;
    } presets[] = {{0, 57, 28, 10, 1}, {1, 28, 57, 10, 1}, {2, 75, 10, 10, 1}, {3, 38, 10, 47, 1}, {7, 38, 10, 47, 1}};
    for (const auto& c : presets) {
        set_memory_ratio(c.preset);
        const SystemConfig* cfg = GetSystemConfig();
        EXPECT_EQ((int)cfg->inf_ratio, c.d);
        EXPECT_EQ((int)cfg->parking_ratio, c.p);
        EXPECT_EQ((int)cfg->evt_ratio, c.e);
        EXPECT_EQ((int)cfg->jpg_ratio, c.i);
        EXPECT_EQ((int)cfg->free_ratio, 4);
        // Replaces the space measured on the test machine with a fixed one, so the quotas can be
        // worked out; they change only once the ratios are applied again.
        pDvrFileman->record_space = space;
        disk_apply_memory_ratio();
        // The space is divided by 100 before it is multiplied by the share, and the test must keep
        // that order because the remainder is dropped. With 13 GiB one percent is 139586437 bytes,
        // so 57 percent is 7956426909.
        EXPECT_EQ(pDvrFileman->folder[DISK_FOLDER_DRIVING].quota, (uint64_t)c.d * (space / 100)) << c.preset;
        EXPECT_EQ(pDvrFileman->folder[DISK_FOLDER_PARKING].quota, (uint64_t)c.p * (space / 100));
        EXPECT_EQ(pDvrFileman->folder[DISK_FOLDER_EVENT].quota, (uint64_t)c.e * (space / 100));
        EXPECT_EQ(pDvrFileman->folder[DISK_FOLDER_IMAGES].quota, (uint64_t)c.i * (space / 100));
    }
    // The never-preset defaults give Parking no share: no quota, nothing deleted.
    SystemConfig* cfg = GetSystemConfig();
    cfg->inf_ratio = 75, cfg->parking_ratio = 0, cfg->evt_ratio = 20, cfg->jpg_ratio = 1;
    disk_apply_memory_ratio();
    EXPECT_EQ(pDvrFileman->folder[DISK_FOLDER_PARKING].quota, DISK_NO_QUOTA);
    EXPECT_EQ(pDvrFileman->folder[DISK_FOLDER_DRIVING].quota, 75 * (space / 100));
}

// Builds 25 files of 200000 bytes and then allows room for three, so 22 must go. clip.avi does not
// match the name pattern: it is neither listed, nor counted in the usage, nor deleted.
TEST_F(DiskTest, QuotaDeletesOldestOnePerTurn)
{
    mkdir(card("/Driving").c_str(), 0775);
    for (int i = 0; i < 25; ++i) {
        char n[64];
        // The loop counter becomes the minute, so the files run from 08:00 to 08:24 and a higher
        // number is a newer recording.
        snprintf(n, sizeof n, "/Driving/20170305-08%02d00_NOR_D1.avi", i);
        make_sized(card(n), 200000);
    }
    make_sized(card("/Driving/clip.avi"), 200000);
    ASSERT_EQ(vx_disk_manage_init("/mnt/SD0", 1), 1);
    EXPECT_EQ(disk_list_count(DISK_FOLDER_DRIVING), 25);
    EXPECT_EQ(pDvrFileman->folder[DISK_FOLDER_DRIVING].usage, 25u * 200000);
    // Set after initialisation, which works out its own quotas from the ratios and would overwrite
    // a value set earlier.
    pDvrFileman->folder[DISK_FOLDER_DRIVING].quota = 3 * 200000;
    // Counts the calls that returned 10, which asks for another turn soon. After 21 of them four
    // files are left; the next call deletes the 22nd file, reaches 600000 bytes and returns a
    // longer period, so it is not counted. A usage equal to the quota is within it. The bound of
    // 100 stops a test that would never settle.
    int turns = 0;
    while (disk_manage() == 10 && turns < 100) ++turns;
    EXPECT_EQ(turns, 21);  // one deletion per turn; the 22nd turn finds the folder within
    std::vector<std::string> left = list_dir(card("/Driving"));
    EXPECT_EQ(left, (std::vector<std::string>{"20170305-082200_NOR_D1.avi", "20170305-082300_NOR_D1.avi",
                                               "20170305-082400_NOR_D1.avi", "clip.avi"}));
    EXPECT_EQ(pDvrFileman->folder[DISK_FOLDER_DRIVING].usage, 3u * 200000);
    // A folder counted over its quota with nothing listed does not spin.
    pDvrFileman->folder[DISK_FOLDER_EVENT].usage = 5000;
    // With 5000 bytes counted, a quota of zero and an empty list, there is nothing to delete. The
    // turn must return the idle period of 500, since 10 would keep the thread busy for nothing.
    pDvrFileman->folder[DISK_FOLDER_EVENT].quota = 0;
    EXPECT_EQ(disk_manage(), 500);
}

// A failed initialisation leaves no quota of zero behind: closed files are
// still renamed and listed, and nothing is deleted.
TEST_F(DiskTest, FailedInitDeletesNothing)
{
    remove_tree(card());
    write_file(card(), {1});  // the card path is a file: no folder can be made
    EXPECT_EQ(vx_disk_manage_init("/mnt/SD0", 1), 0);
    // The manager object must exist even after a failed start, because closing a file and the disk
    // turns below still use it.
    ASSERT_NE(pDvrFileman, nullptr);
    // Swaps the blocking file for a usable card without initialising again, so the manager goes on
    // in the state that the failure left.
    remove(card().c_str());
    mkdir(card().c_str(), 0755);
    mkdir(card("/Driving").c_str(), 0775);
    make_sized(card("/Driving/20170305-081500_NNN_D1.avi"), 300000);
    vx_file_created_normal("/mnt/SD0/Driving/20170305-081500_NNN_D1.avi", 0);
    // A quota of zero would make the new file surplus at once and one of these turns would delete
    // it.
    for (int i = 0; i < 3; ++i) disk_manage();
    EXPECT_EQ(read_file(card("/Driving/20170305-081500_NOR_D1.avi")).size(), 300000u);
}

// Initialisation repairs what it can, removes temporary files that are too short, and lists the
// rest by folder and tag. The files below cover one outcome each.
TEST_F(DiskTest, ScanListsOnlyRecordingsAndUnrepairableLeftovers)
{
    for (const char* d : {"/Driving", "/Event", "/Parking"}) mkdir(card(d).c_str(), 0775);
    // A real event recording cut short by a power loss.
    avi_handle* h = AVI_create_file("/mnt/SD0/Event/20170305-081000_EEE_D1.avi");
    ASSERT_NE(h, nullptr);
    AVI_set_video_stream(h, 0, 320, 240, 30, "H264");
    AVI_set_audio_stream(h, 1, 22050, 16, 1);
    AVI_set_user_stream(h, 1);
    // Puts a header with the stream layout into the file. Without it the cut copy would hold
    // chunks that a repair could not assign to streams.
    AVI_rewrite_header(h);
    // Three frames of 150000 bytes bring the file well over the 102400 limit, so it is repaired
    // and not deleted as too short.
    std::vector<uint8_t> frame(150000, 0);
    // With the zeros before them these bytes form an H.264 start code, 00 00 00 01, followed by
    // the header byte of a sequence parameter set, so the data looks like the start of a key
    // frame.
    frame[3] = 1, frame[4] = 0x67;
    for (int i = 0; i < 3; ++i) {
        FSH s = make_fsh(0, i, 1700000000000LL + 33 * i, (uint32_t)frame.size(), 0, true, 30, 0);
        AVI_put_video(h, 0, frame.data(), (int)frame.size(), 1);
        AVI_put_user(h, 0, &s, FSH_SIZE);
    }
    // Copies the file while it is still open. Releasing the handle finishes the file properly, so
    // the copy is written back afterwards to restore the state of a power loss.
    std::vector<uint8_t> cut = read_file(card("/Event/20170305-081000_EEE_D1.avi"));
    AVI_release_file(h);
    write_file(card("/Event/20170305-081000_EEE_D1.avi"), cut);
    make_sized(card("/Event/20170305-081100_EEE_D1.avi"), 200000);  // garbage: cannot be repaired
    make_sized(card("/Parking/20170305-081200_MMM_P1.avi"), 50000);  // too short: deleted
    make_sized(card("/Driving/20170305-081500_NOR_D2.avi"), 300000);
    make_sized(card("/Driving/20170305-081600_EVT_D2.avi"), 300000);  // wrong folder's tag
    make_sized(card("/Driving/clip_NNN.avi"), 1000);                 // not ours: never touched
    ASSERT_EQ(vx_disk_manage_init("/mnt/SD0", 1), 1);
    EXPECT_EQ(list_dir(card("/Event")),
              (std::vector<std::string>{"20170305-081000_EVT_D1.avi", "20170305-081100_EEE_D1.avi"}));
    EXPECT_TRUE(list_dir(card("/Parking")).empty());
    // The garbage file keeps its temporary tag but is listed all the same, so the quota can delete
    // it in time; together with the repaired one that makes two.
    EXPECT_EQ(disk_list_count(DISK_FOLDER_EVENT), 2);
    // Only the NOR file counts in Driving. The EVT file carries another folder's tag and
    // clip_NNN.avi does not match the pattern, so the usage stays at 300000.
    EXPECT_EQ(disk_list_count(DISK_FOLDER_DRIVING), 1);
    EXPECT_EQ(pDvrFileman->folder[DISK_FOLDER_DRIVING].usage, 300000u);
    EXPECT_EQ(read_file(card("/Driving/clip_NNN.avi")).size(), 1000u);
    std::vector<ProbeStream> s = probe(card("/Event/20170305-081000_EVT_D1.avi"));
    ASSERT_EQ(s.size(), 2u);  // no sound was recorded: its stream is not declared
    EXPECT_EQ(s[0].nb_frames, 3);
    EXPECT_EQ(s[0].nb_read_packets, 3);
}

// A recording that a power loss left open: header of the last rewrite,
// whole chunks, no index.
void write_interrupted(const std::string& logical, const std::string& real_path, int frames)
{
    // Both parameters name the same file: the AVI code is given the logical path, while the copy
    // is read and written through the real one.
    avi_handle* h = AVI_create_file(logical.c_str());
    // An ASSERT in a helper leaves the helper and not the test that called it, so a failure here
    // is recorded while the caller runs on.
    ASSERT_NE(h, nullptr) << AVI_error_text();
    AVI_set_video_stream(h, 0, 320, 240, 30, "H264");
    AVI_set_audio_stream(h, 1, 22050, 16, 1);
    AVI_set_user_stream(h, 0);
    AVI_rewrite_header(h);
    // Two frames of 60000 bytes already exceed the 102400 limit. The callers ask for four, 240000
    // bytes, so recovery has to repair the file and may not drop it as too short.
    std::vector<uint8_t> frame(60000, 0);
    frame[3] = 1, frame[4] = 0x67;
    for (int i = 0; i < frames; ++i) {
        FSH s = make_fsh(0, i, 1700000000000LL + 33 * i, (uint32_t)frame.size(), 0, true, 30, 0);
        ASSERT_EQ(AVI_put_video(h, 0, frame.data(), (int)frame.size(), 1), 0);
        ASSERT_EQ(AVI_put_user(h, 0, &s, FSH_SIZE), 0);
    }
    // Has to come before the release, which would complete the file and leave nothing to recover.
    std::vector<uint8_t> cut = read_file(real_path);
    AVI_release_file(h);
    write_file(real_path, cut);
}

// Start-up: Driving is repaired before the configuration, Event and
// Parking by the file manager; each comes back under its final tag with
// an index, and is listed.
TEST_F(DiskTest, InterruptedRecordingsOfEveryFolderAreRecovered)
{
    struct {
        const char* temp;
        const char* final_name;
        int folder;
    } cases[] = {
        {"/Driving/20170305-081000_NNN_D1.avi", "/Driving/20170305-081000_NOR_D1.avi", DISK_FOLDER_DRIVING},
        {"/Event/20170305-081100_EEE_P1.avi", "/Event/20170305-081100_EVT_P1.avi", DISK_FOLDER_EVENT},
        {"/Parking/20170305-081200_MMM_P1.avi", "/Parking/20170305-081200_MOT_P1.avi", DISK_FOLDER_PARKING},
    };
    for (const char* d : {"/Driving", "/Event", "/Parking"}) mkdir(card(d).c_str(), 0775);
    for (const auto& c : cases) write_interrupted(std::string("/mnt/SD0") + c.temp, card(c.temp), 4);
    // Done by hand before initialisation, in the order used at start-up. The later scan must then
    // accept the recovered Driving file as an ordinary one.
    EXPECT_EQ(disk_recover_folder("/mnt/SD0", "Driving"), 0);
    ASSERT_EQ(vx_disk_manage_init("/mnt/SD0", 1), 1);
    for (const auto& c : cases) {
        EXPECT_FALSE(file_exists((std::string("/mnt/SD0") + c.temp).c_str())) << c.temp;
        int n = 0;
        // The count shows that the index was rebuilt from the chunks: four frames went in, each
        // written as a key frame, so four entries must come back.
        avi_index_entry* keys = AVI_load_keyframe_index((std::string("/mnt/SD0") + c.final_name).c_str(), &n);
        EXPECT_NE(keys, nullptr) << c.final_name;
        EXPECT_EQ(n, 4) << c.final_name;
        // The index is allocated by the loader and belongs to the caller.
        free(keys);
        EXPECT_EQ(disk_list_count(c.folder), 1) << c.final_name;
        // The rebuilt index makes the file longer, so the usage is compared with the size after
        // recovery and not with the size of the interrupted file.
        EXPECT_EQ(pDvrFileman->folder[c.folder].usage, read_file(card(c.final_name)).size()) << c.final_name;
    }
}

// A recovery pass flushes the card once, however many files it repairs or
// removes, and renames only after that flush (the rebuilt indexes reach the
// card first); a pass with nothing to repair runs no sync at all.
TEST_F(DiskTest, RecoveryPassSyncsOnceBeforeItsRenames)
{
    mkdir((root + "/bin").c_str(), 0755);
    // The stand-in notes each sync and the folder as the sync found it.
    const std::string counter =
        "#!/bin/sh\necho sync >> \"$ROOT/sync.log\"\nls \"$ROOT/mnt/SD0/Driving\" >> \"$ROOT/seen.log\"\n";
    // The recovery pass runs sync as a program found below the board root, which lets this script
    // take its place and record when it was called.
    write_file(root + "/bin/sync", std::vector<uint8_t>(counter.begin(), counter.end()));
    chmod((root + "/bin/sync").c_str(), 0755);
    // The script is a child process and learns the temporary root only through the environment.
    setenv("ROOT", root.c_str(), 1);
    // The script adds one line per call, so the number of line ends is the number of syncs; with
    // no log written yet it is zero.
    auto syncs = [&] {
        std::vector<uint8_t> log = read_file(root + "/sync.log");
        return (int)std::count(log.begin(), log.end(), '\n');
    };
    mkdir(card("/Driving").c_str(), 0775);
    // The folder exists but is empty, so this pass has nothing to repair and the log must not
    // appear.
    EXPECT_EQ(disk_recover_folder("/mnt/SD0", "Driving"), 0);
    EXPECT_EQ(syncs(), 0);

    const char* const names[] = {"20170305-081000_NNN_D1.avi", "20170305-081100_NNN_D1.avi",
                                 "20170305-081200_NNN_D1.avi"};
    for (const char* n : names) write_interrupted(std::string("/mnt/SD0/Driving/") + n, card("/Driving/") + n, 4);
    make_sized(card("/Driving/20170305-081300_NNN_D1.avi"), 1000);  // too short to keep
    EXPECT_EQ(disk_recover_folder("/mnt/SD0", "Driving"), 0);
    EXPECT_EQ(syncs(), 1);
    // The folder as it stood during the flush: the three repaired files still under NNN, the short
    // one already gone. Removals therefore come before the flush and renames after it; a rename
    // done too early would show up here as NOR.
    const std::vector<uint8_t> seen = read_file(root + "/seen.log");
    EXPECT_EQ(std::string(seen.begin(), seen.end()),
              "20170305-081000_NNN_D1.avi\n20170305-081100_NNN_D1.avi\n20170305-081200_NNN_D1.avi\n");
    EXPECT_EQ(list_dir(card("/Driving")), (std::vector<std::string>{"20170305-081000_NOR_D1.avi",
                                                                    "20170305-081100_NOR_D1.avi",
                                                                    "20170305-081200_NOR_D1.avi"}));
    unsetenv("ROOT");
}

// The rebuilt index cannot be written (the card refuses to grow the file):
// the recording is not reported as recovered and keeps its temporary tag,
// so the next start-up tries again; once the card takes it, it recovers.
TEST_F(DiskTest, RecoveryThatCannotWriteTheIndexKeepsTheTemporaryTag)
{
    mkdir(card("/Event").c_str(), 0775);
    const std::string temp = "/Event/20170305-081100_EEE_D1.avi";
    write_interrupted("/mnt/SD0" + temp, card(temp), 4);
    struct stat st;
    ASSERT_EQ(stat(card(temp).c_str(), &st), 0);
    // By default a write beyond the size limit ends the process with SIGXFSZ. With the signal
    // ignored the write fails with an error instead, which is the case wanted here.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    // Bytes inside the file can still be rewritten, but nothing can be added behind them. Only the
    // soft limit is lowered, so it can be raised again afterwards.
    lim.rlim_cur = (rlim_t)st.st_size;  // no room behind the last chunk
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    DiskRecoveryAVI2RebuildIndex("/mnt/SD0/Event", "20170305-081100_EEE_D1.avi");
    // The limit holds for every file the process writes, so it is lifted before the checks and
    // before the second attempt.
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_TRUE(file_exists(("/mnt/SD0" + temp).c_str()));
    EXPECT_FALSE(file_exists("/mnt/SD0/Event/20170305-081100_EVT_D1.avi"));
    // The same call with the same name as before. It can only succeed if the failed attempt left
    // the chunks usable and the temporary tag in place.
    DiskRecoveryAVI2RebuildIndex("/mnt/SD0/Event", "20170305-081100_EEE_D1.avi");
    int n = 0;
    avi_index_entry* keys = AVI_load_keyframe_index("/mnt/SD0/Event/20170305-081100_EVT_D1.avi", &n);
    EXPECT_NE(keys, nullptr);
    EXPECT_EQ(n, 4);
    free(keys);
}

// Keeping grows past the whole recording space and shrinks again: the
// space bottoms out at zero instead of wrapping round to a huge value.
TEST_F(DiskTest, KeepingSizeSaturates)
{
    ASSERT_EQ(vx_disk_manage_init("/mnt/SD0", 1), 1);
    pDvrFileman->record_space = 1000;
    make_sized(card("/Keeping/20170305-081500_NOR_D1.avi"), 5000);
    // Only the change in the Keeping size is taken from the recording space. Here 5000 bytes are
    // set against 1000, and the unsigned result has to stop at zero.
    disk_update_keep_size();
    EXPECT_EQ(pDvrFileman->record_space, 0u);
    EXPECT_EQ(pDvrFileman->keep_bytes, 5000u);
    remove(card("/Keeping/20170305-081500_NOR_D1.avi").c_str());
    disk_update_keep_size();
    // Removing the file gives its full 5000 bytes back to a space that stood at zero. The result
    // is 5000 and not the 1000 from the start, because the amount cut off at zero is not
    // remembered.
    EXPECT_EQ(pDvrFileman->record_space, 5000u);
    EXPECT_EQ(pDvrFileman->keep_bytes, 0u);
}

// The option must be a whole word between commas, so errors=remount-ro does not count while a
// trailing ro does. The mount point must match exactly, so SD01 is another card. When the card is
// listed twice the last line decides, since a later mount covers the earlier one.
TEST_F(DiskTest, ReadOnlyCardTable)
{
    struct {
        std::string mounts;
        int ro;
    } cases[] = {
        {"/dev/mmcblk0p1 /mnt/SD0 vfat ro,relatime 0 0\n", 1},
        {"/dev/mmcblk0p1 /mnt/SD0 vfat rw,relatime,errors=remount-ro 0 0\n", 0},
        {"/dev/mmcblk0p1 /mnt/SD0 vfat rw,noatime,ro 0 0\n", 1},
        {"/dev/sda1 /mnt/SD01 vfat ro 0 0\n", 0},
        {"tmpfs " + root + "/mnt/SD0 tmpfs ro,size=1m 0 0\n", 1},
        {"/dev/mmcblk0p1 /mnt/SD0 vfat ro 0 0\n/dev/mmcblk0p1 /mnt/SD0 vfat rw 0 0\n", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        write_file(root + "/proc/mounts", std::vector<uint8_t>(c.mounts.begin(), c.mounts.end()));
        EXPECT_EQ(is_sd_readonly(), c.ro) << c.mounts;
    }
    remove((root + "/proc/mounts").c_str());
    // Without a mount table the card counts as writable, so a failed read of the table does not
    // stop recording.
    EXPECT_EQ(is_sd_readonly(), 0);
}

TEST_F(DiskTest, ReadOnlyCardIsReportedAndNotRecovered)
{
    std::string m = "/dev/mmcblk0p1 /mnt/SD0 vfat ro,relatime 0 0\n";
    write_file(root + "/proc/mounts", std::vector<uint8_t>(m.begin(), m.end()));
    mkdir(card("/Driving").c_str(), 0775);
    // At 1000 bytes a writable card would have this file deleted as too short. Finding it
    // unchanged shows that the pass stopped before touching anything.
    make_sized(card("/Driving/20170305-081500_NNN_D1.avi"), 1000);
    // The result 1 tells the read-only card apart from a finished pass, which returns 0 even when
    // there was nothing to repair.
    EXPECT_EQ(disk_recover_folder("/mnt/SD0", "Driving"), 1);
    EXPECT_EQ(read_file(card("/Driving/20170305-081500_NNN_D1.avi")).size(), 1000u);
    EXPECT_EQ(codes(drain(MBOX_UI)), std::vector<int>{MSG_UI_DISK_READONLY});
}

// A partition is preferred to the whole disk, and disks of other kinds such as sda are passed
// over. With no card the result is the bare device prefix; with two partitions the choice is
// unclear and the result is empty. All of these return 0, so a caller must look at the text as
// well.
TEST_F(DiskTest, SdPartitionTable)
{
    const char* head = "major minor  #blocks  name\n\n";
    struct {
        std::string body;
        const char* want;
    } cases[] = {
        {"", "/dev/mmcblk"},
        {" 179 0 15558144 mmcblk0\n", "mmcblk0"},
        {" 179 0 15558144 mmcblk0\n 179 1 15554048 mmcblk0p1\n", "mmcblk0p1"},
        {" 8 0 100 sda\n 179 0 15558144 mmcblk0\n", "mmcblk0"},
        {" 179 0 1 mmcblk0\n 179 1 1 mmcblk0p1\n 179 2 1 mmcblk0p2\n", ""},
    };
    for (const auto& c : cases) {
        std::string t = head + c.body;
        write_file(root + "/proc/partitions", std::vector<uint8_t>(t.begin(), t.end()));
        // Starts with other text, so the cases also prove that the buffer is written and not just
        // left as it was.
        char buf[256] = "junk";
        EXPECT_EQ(read_sd_partition(buf), 0);
        EXPECT_STREQ(buf, c.want) << c.body;
    }
    remove((root + "/proc/partitions").c_str());
    char buf[256];
    // Only a partition table that cannot be opened gives -1.
    EXPECT_EQ(read_sd_partition(buf), -1);
}

// The thread on MBOX_DISK: a ratio preset gives new quotas at once, a
// Keeping change takes its bytes from the recording space, 104 ends it.
TEST_F(DiskTest, DiskManagerMessages)
{
    // Starts the thread that reads MBOX_DISK and sets up the manager. From here on two threads
    // share the manager's data.
    ASSERT_EQ(init_disk_manager(), 1);
    ASSERT_NE(pDvrFileman, nullptr);
    ASSERT_EQ(pDvrFileman->ready, 1);
    // Reads under the manager mutex, as every other thread does.
    auto locked = [](auto pred) {
        pthread_mutex_lock(&pDvrFileman->mutex);
        bool r = pred();
        pthread_mutex_unlock(&pDvrFileman->mutex);
        return r;
    };
    // The thread answers in its own time, so the condition is polled for up to 400 * 5 ms, about
    // two seconds. The last look after the loop catches a change made during the final sleep.
    auto wait_for = [&](auto pred) {
        for (int i = 0; i < 400 && !locked(pred); ++i) usleep(5000);
        return locked(pred);
    };
    // Read before the first message is posted, as the base for the quotas expected below.
    uint64_t space = pDvrFileman->record_space;
    ASSERT_EQ(MSGQ_POST(MBOX_DISK, MSG_UI_SET_MEMORYRATIO, 2), 1);
    EXPECT_TRUE(wait_for([&] { return pDvrFileman->ratio[DISK_FOLDER_DRIVING] == 75; }));
    // Waited for separately from the ratio above, so the test does not depend on both being
    // updated under one lock. Preset 2 gives Parking 10 percent, where the starting configuration
    // had none.
    EXPECT_TRUE(wait_for([&] { return pDvrFileman->folder[DISK_FOLDER_PARKING].quota == 10 * (space / 100); }));
    EXPECT_EQ((int)GetSystemConfig()->evt_ratio, 10);

    // 1 << 20 bytes, one MiB. The file appears without the manager knowing, so the message that
    // follows is what makes it measure the Keeping folder again.
    make_sized(card("/Keeping/20170305-081500_NOR_D1.avi"), 1 << 20);
    ASSERT_EQ(MSGQ_POST(MBOX_DISK, MSG_UI_DISK_KEEP, 0), 1);
    EXPECT_TRUE(wait_for([&] { return pDvrFileman->keep_bytes == (1u << 20); }));
    // The quota follows the reduced space: one MiB is subtracted first, then one percent is taken
    // and multiplied by 75.
    EXPECT_TRUE(wait_for([&] { return pDvrFileman->folder[DISK_FOLDER_DRIVING].quota == 75 * ((space - (1 << 20)) / 100); }));
    EXPECT_TRUE(locked([&] { return pDvrFileman->record_space == space - (1 << 20); }));

    ASSERT_EQ(MSGQ_POST(MBOX_DISK, MSG_UI_SET_MEMORYRATIO, 7), 1);  // unknown preset: ratios stay
    EXPECT_EQ(close_disk_manager(), 1);
    // The close call only asks the thread to end. The flag is written by that thread, so it is
    // read atomically, and the manager is torn down only after it has cleared.
    for (int i = 0; i < 400 && __atomic_load_n(&g_disk_manager->running, __ATOMIC_ACQUIRE); ++i) usleep(5000);
    EXPECT_FALSE(__atomic_load_n(&g_disk_manager->running, __ATOMIC_ACQUIRE));
    EXPECT_EQ(deinit_disk_manager(), 1);
    EXPECT_EQ((int)GetSystemConfig()->inf_ratio, 75);
    // Both the unknown preset and the closing message must have been taken out, so nothing waits
    // for a later reader.
    EXPECT_TRUE(drain(MBOX_DISK).empty());
}

// Writer threads close files while the disk thread deletes: the lists,
// the usages and the card agree at the end.
TEST_F(DiskTest, ClosingAndDeletingFromSeveralThreads)
{
    ASSERT_EQ(vx_disk_manage_init("/mnt/SD0", 1), 1);
    // Just above the 102400 limit, so closing keeps these files; smaller ones would be deleted at
    // once and never test the quotas.
    const uint64_t size = 110000;
    // Room for 12 Driving files and 5 Event files, set before the threads start. With 120 files
    // written to each folder, most have to be deleted while others are still being closed.
    pDvrFileman->folder[DISK_FOLDER_DRIVING].quota = 12 * size;
    pDvrFileman->folder[DISK_FOLDER_EVENT].quota = 5 * size;
    std::atomic<int> closing{2};
    auto writer = [&](int kind) {
        const char* folder = kind ? "Event" : "Driving";
        const char* tag = kind ? "EEE" : "NNN";
        for (int i = 0; i < 120; ++i) {
            char path[DISK_NAME_LEN];
            // The counter is turned into hours, minutes and seconds, so every name is unique and
            // valid and the last one, number 119, is stamped 00:01:59.
            snprintf(path, sizeof path, "/mnt/SD0/%s/20170305-%02d%02d%02d_%s_D1.avi", folder, i / 3600, i / 60 % 60,
                     i % 60, tag);
            make_sized(root + path, size);
            kind ? vx_file_created_event(path) : vx_file_created_normal(path, 0);
        }
        // Tells the disk thread that one writer is done. The counter is captured by reference,
        // which holds because the threads are joined before the test returns.
        closing--;
    };
    std::thread a(writer, 0), b(writer, 1);
    std::thread disk([&] {
        while (closing > 0) disk_manage();
        // Files closed last may still exceed the quota after the writers end, so turns go on until
        // one no longer asks for another.
        while (disk_manage() == 10) {
        }
    });
    a.join();
    b.join();
    disk.join();
    for (int f : {DISK_FOLDER_DRIVING, DISK_FOLDER_EVENT}) {
        std::vector<std::string> left = list_dir(card(f ? "/Event" : "/Driving"));
        EXPECT_EQ((int)left.size(), disk_list_count(f));
        // All files have the same size, so a lost or doubled update of the usage shows as a
        // difference from the number of files on the card.
        EXPECT_EQ(pDvrFileman->folder[f].usage, left.size() * size);
        EXPECT_LE(pDvrFileman->folder[f].usage, pDvrFileman->folder[f].quota);
        ASSERT_FALSE(left.empty());
        EXPECT_EQ(left.back().substr(0, 15), "20170305-000159");  // the newest stays
    }
    drain(MBOX_UI);
}

// The recording space on a real file system: what the folders hold plus
// what is free above the reserve, less the Keeping folder; a card with no
// more than the reserve free adds nothing.
TEST_F(DiskTest, RecordSpaceFromTheCard)
{
    // Mounting needs root, and the separate mount namespace keeps the mounts out of the rest of
    // the system.
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "needs root for a private tmpfs";
    // A new namespace may still pass mounts on to the one it was copied from. Marking the whole
    // tree private stops that, so it has to happen before the first tmpfs is mounted.
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    for (const char* size : {"size=300m", "size=150m"}) {
        ASSERT_EQ(mount("tmpfs", card().c_str(), "tmpfs", 0, size), 0);
        for (const char* d : {"/Driving", "/Event", "/Keeping"}) mkdir(card(d).c_str(), 0775);
        make_sized(card("/Driving/20170305-081500_NOR_D1.avi"), 3 << 20);
        make_sized(card("/Driving/20170305-081600_NOR_D1.avi"), 2 << 20);
        make_sized(card("/Event/20170305-081700_EVT_D1.avi"), 1 << 20);
        make_sized(card("/Keeping/20170305-081800_NOR_D1.avi"), 4 << 20);
        set_memory_ratio(0);
        ASSERT_EQ(vx_disk_manage_init("/mnt/SD0", 1), 1);
        struct statfs sf;
        ASSERT_EQ(statfs(card().c_str(), &sf), 0);
        uint64_t avail = (uint64_t)sf.f_bavail * sf.f_bsize;
        // Both values are unsigned, so the subtraction is made only when more than the reserve is
        // free; otherwise it would wrap to a huge number.
        uint64_t free_above = avail > DISK_RESERVE_BYTES ? avail - DISK_RESERVE_BYTES : 0;
        EXPECT_EQ(pDvrFileman->free_bytes, free_above) << size;
        EXPECT_EQ(pDvrFileman->keep_bytes, 4u << 20) << size;
        // Driving and Event hold 3 + 2 + 1 = 6 MiB and Keeping 4 MiB. When nothing is free above
        // the reserve, 6 + 0 - 4 leaves a recording space of 2 MiB.
        EXPECT_EQ(pDvrFileman->record_space, (6u << 20) + free_above - (4u << 20)) << size;
        EXPECT_EQ(pDvrFileman->folder[DISK_FOLDER_DRIVING].quota, 57 * (pDvrFileman->record_space / 100)) << size;
        // The manager is closed before its card is unmounted, and the next size starts with a
        // fresh initialisation.
        vx_disk_manage_deinit();
        ASSERT_EQ(umount(card().c_str()), 0);
    }
}

// Recording into a small real file system: the card never fills and the
// newest recordings of each folder stay. Once with the quotas of preset 0,
// once with no quota at all, where only the free-space reserve holds.
TEST_F(DiskTest, RecordingLoopNeverFillsTheCard)
{
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "needs root for a private tmpfs";
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    for (bool quotas : {true, false}) {
        ASSERT_EQ(mount("tmpfs", card().c_str(), "tmpfs", 0, "size=320m"), 0);
        SystemConfig* cfg = GetSystemConfig();
        // With all ratios at zero no folder has a quota, so in the second round any deletion comes
        // from the free-space reserve.
        if (quotas) set_memory_ratio(0);
        else cfg->inf_ratio = cfg->parking_ratio = cfg->evt_ratio = cfg->jpg_ratio = 0;
        ASSERT_EQ(vx_disk_manage_init("/mnt/SD0", 1), 1);
        std::vector<uint8_t> chunk(65536, 0x33);
        chunk[4] = 0x67;
        // Final names in order of creation, normal recordings in the first list and events in the
        // second, so the end of each list holds the newest files.
        std::vector<std::string> made[2];
        time_t t0 = 1700000000;
        struct statfs sf;
        for (int i = 0; i < 90; ++i) {
            // Each file starts a minute after the one before, which gives unique stamps in rising
            // order.
            board_settime(t0 + 60 * i);
            // Files 4, 13, 22 and so on up to 85 are events, 10 of the 90.
            bool event = i % 9 == 4;
            char name[DISK_NAME_LEN];
            ASSERT_EQ(event ? make_event_file_name(name) : make_normal_file_name(name), 1);
            avi_handle* h = AVI_create_file(name);
            ASSERT_NE(h, nullptr) << AVI_error_text();
            AVI_set_video_stream(h, 0, 320, 240, 30, "H264");
            AVI_set_user_stream(h, event);
            // 48 to 80 chunks of 64 KiB, 4 MiB on average. The 90 files come to about 360 MiB on a
            // card of 320 MiB, so recording cannot finish without deletions.
            int n = 48 + (i % 5) * 8;  // 3 to 5 MiB
            for (int k = 0; k < n; ++k) {
                FSH s = make_fsh(0, k, (t0 + 60 * i) * 1000LL + 33 * k, (uint32_t)chunk.size(), 0, true, 30, 0);
                ASSERT_EQ(AVI_put_video(h, 0, chunk.data(), (int)chunk.size(), 1), 0) << "file " << i << AVI_error_text();
                ASSERT_EQ(AVI_put_user(h, 0, &s, FSH_SIZE), 0) << "file " << i;
                if (k % 16 == 0) disk_manage();  // the thread's turns go on while a file grows
            }
            ASSERT_EQ(AVI_release_file(h), 0) << "file " << i << " " << AVI_error_text();
            std::string final_name = name;
            final_name.replace(final_name.find(event ? "EEE" : "NNN"), 3, event ? "EVT" : "NOR");
            event ? vx_file_created_event(name) : vx_file_created_normal(name, 0);
            made[event].push_back(final_name.substr(final_name.rfind('/') + 1));
            // Lets the manager settle after each file. The bound of 50 keeps a turn that goes on
            // asking for more from hanging the test.
            for (int turn = 0; turn < 50 && disk_manage() == 10; ++turn) {
            }
            ASSERT_EQ(statfs(card().c_str(), &sf), 0);
            // Checked after every file and not just at the end, so a short dip below 20 MiB free
            // is noticed too.
            EXPECT_GE((uint64_t)sf.f_bavail * sf.f_bsize, 20u << 20) << "file " << i;
            // What is left of each folder is its newest files, none skipped.
            for (int e = 0; e < 2; ++e) {
                if (made[e].empty()) continue;
                std::vector<std::string> left = list_dir(card(e ? "/Event" : "/Driving"));
                // Takes as many names from the end of the list as there are files left. A gap, or
                // an old file that outlived a newer one, makes the lists differ. The minimum keeps
                // the iterator inside the list if the folder holds more files than were made.
                std::vector<std::string> newest(made[e].end() - (long)std::min(left.size(), made[e].size()),
                                                made[e].end());
                EXPECT_EQ(left, newest) << "file " << i;
            }
            ASSERT_FALSE(list_dir(card(event ? "/Event" : "/Driving")).empty()) << "the newest file is kept";
        }
        drain(MBOX_UI);
        // Fewer files than were recorded proves that deletions really took place and the card was
        // not simply big enough.
        EXPECT_LT(list_dir(card("/Driving")).size(), made[0].size());
        vx_disk_manage_deinit();
        ASSERT_EQ(umount(card().c_str()), 0);
    }
}

// A private mount namespace with a small tmpfs as the card; skipped
// (with the reason) where the test may not mount.
#define CARD_ON_TMPFS(size)                                                                              \
    do {                                                                                                 \
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "needs root for a private tmpfs"; \
        ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);                         \
        ASSERT_EQ(mount("tmpfs", card().c_str(), "tmpfs", 0, size), 0);                                  \
    } while (0)

// A card with less free space than the reserve, holding recordings of
// every folder: the reserve takes loop recordings only, Driving first,
// oldest first, one per paced turn, and keeps the newest of each folder
// (the file just closed) so a full card never loses what it just recorded.
TEST_F(DiskTest, FullCardReserveTakesOldLoopRecordingsOnly)
{
    // A macro and not a function, because the skip and the ASSERT checks must return from the test
    // body itself.
    CARD_ON_TMPFS("size=150m");
    for (const char* d : {"/Driving", "/Event", "/Parking", "/Keeping"}) mkdir(card(d).c_str(), 0775);
    const std::vector<std::string> driving = {"20170305-081000_NOR_D1.avi", "20170305-081100_NOR_D1.avi",
                                              "20170305-081200_NOR_D1.avi"};
    const std::vector<std::string> parking = {"20170305-080000_MOT_P1.avi", "20170305-080100_MOT_P1.avi"};
    // The first of these is the oldest loop or event recording on the card by its stamp. It must
    // survive, which shows that the reserve does not simply take the oldest file anywhere.
    const std::vector<std::string> event = {"20170305-070000_EVT_D1.avi", "20170305-090000_EVT_D1.avi"};
    for (const auto& n : driving) make_sized(card("/Driving/" + n), 4 << 20);
    for (const auto& n : parking) make_sized(card("/Parking/" + n), 4 << 20);
    for (const auto& n : event) make_sized(card("/Event/" + n), 4 << 20);
    make_sized(card("/Keeping/20170305-060000_NOR_D1.avi"), 4 << 20);
    SystemConfig* cfg = GetSystemConfig();
    cfg->inf_ratio = cfg->parking_ratio = cfg->evt_ratio = cfg->jpg_ratio = 0;  // no quota deletes
    ASSERT_EQ(vx_disk_manage_init("/mnt/SD0", 1), 1);
    // Raised only after initialisation, so the pause applies to the measured turns.
    disk_delete_pace_ms = 40;
    struct {
        std::vector<std::string> driving, parking;
    } after[] = {
        {{driving[1], driving[2]}, parking},
        {{driving[2]}, parking},
        {{driving[2]}, {parking[1]}},
        {{driving[2]}, {parking[1]}},  // nothing left to take: the turn does not spin
    };
    for (size_t turn = 0; turn < sizeof after / sizeof *after; ++turn) {
        auto t0 = std::chrono::steady_clock::now();
        int period = disk_manage();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(list_dir(card("/Driving")), after[turn].driving) << "turn " << turn;
        EXPECT_EQ(list_dir(card("/Parking")), after[turn].parking) << "turn " << turn;
        EXPECT_EQ(list_dir(card("/Event")), event) << "turn " << turn;
        EXPECT_EQ(list_dir(card("/Keeping")).size(), 1u) << "turn " << turn;
        if (turn < 3) {
            // The pause is part of the turn that deletes, so the call itself takes at least the 40
            // ms set above.
            EXPECT_GE(ms, 40) << "a deletion is paced, turn " << turn;
            EXPECT_EQ(period, 10) << "turn " << turn;
        } else {
            // The card is still below its reserve here, yet the turn returns the idle period
            // because no file may be taken.
            EXPECT_EQ(period, 500);
        }
    }
    // The next closed recording is kept; the one before it goes.
    const std::string next = "/mnt/SD0/Driving/20170305-081300_NNN_D1.avi";
    make_sized(card("/Driving/20170305-081300_NNN_D1.avi"), 4 << 20);
    // The closed file becomes the newest in Driving, which makes 081200 an older one. The next
    // turn may take it, and the file just recorded stays.
    vx_file_created_normal(next.c_str(), 0);
    disk_manage();
    EXPECT_EQ(list_dir(card("/Driving")), std::vector<std::string>{"20170305-081300_NOR_D1.avi"});
    drain(MBOX_UI);
    vx_disk_manage_deinit();
    umount(card().c_str());
}

// A card that refuses writes while /proc/mounts calls it "rw": the file
// creations the writers retry at every key frame fail, and the user
// interface hears the memory error once per failure spell; a spell ends
// when written data reaches the card again.
TEST_F(DiskTest, CardRefusingWritesIsReportedOncePerSpell)
{
    CARD_ON_TMPFS("size=64m");
    std::string m = "/dev/mmcblk0p1 /mnt/SD0 vfat rw,relatime 0 0\n";
    write_file(root + "/proc/mounts", std::vector<uint8_t>(m.begin(), m.end()));
    ASSERT_EQ(vx_disk_manage_init("/mnt/SD0", 1), 1);
    drain(MBOX_UI);
    auto refuse = [&](bool ro) {
        // Remounting changes only the read-only flag and keeps the files. The table in
        // /proc/mounts is the one written by the test and goes on saying rw.
        ASSERT_EQ(mount("tmpfs", card().c_str(), "tmpfs", MS_REMOUNT | (ro ? MS_RDONLY : 0), "size=64m"), 0);
    };
    auto try_create = [&](int sec) {
        board_settime(1700000000 + sec);
        char name[DISK_NAME_LEN];
        // Choosing a name has to work on a card that refuses writes; the failure must come from
        // creating the file.
        EXPECT_EQ(disk_make_record_name(DISK_NAME_NORMAL, name, sizeof name), 1);
        return AVI_create_file(name);
    };
    // Counts the memory errors and empties the mailbox as it goes, so each call covers only what
    // was sent since the last one.
    auto memory_errors = [&] {
        int n = 0;
        for (const Msg& x : drain(MBOX_UI)) n += x.code == MSG_UI_DISK_READONLY;
        return n;
    };
    std::vector<uint8_t> frame(4096, 0);
    frame[3] = 1, frame[4] = 0x67;
    int sec = 0;
    // The second round shows that the report is armed again after a good write; a flag that was
    // never reset would give zero errors there.
    for (int spell = 0; spell < 2; ++spell) {
        refuse(true);
        // The mount table still says rw, so the single message counted below must come from the
        // failed creations and not from this check.
        EXPECT_EQ(is_sd_readonly(), 0);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(try_create(sec++), nullptr) << "spell " << spell;
        EXPECT_EQ(memory_errors(), 1) << "spell " << spell;
        EXPECT_TRUE(list_dir(card("/Driving")).empty());
        refuse(false);
        avi_handle* h = try_create(sec++);
        ASSERT_NE(h, nullptr);
        AVI_set_video_stream(h, 0, 320, 240, 30, "H264");
        ASSERT_EQ(AVI_put_video(h, 0, frame.data(), (int)frame.size(), 1), 0);
        ASSERT_EQ(AVI_make_durable(h), 0);  // data on the card: the spell is over
        AVI_release_file(h);
        EXPECT_EQ(memory_errors(), 0) << "spell " << spell;
        // The next round expects an empty Driving folder, so the file just recorded is removed and
        // the folder made anew.
        remove_tree(card("/Driving"));
        mkdir(card("/Driving").c_str(), 0775);
    }
    vx_disk_manage_deinit();
    umount(card().c_str());
}

}  // namespace

namespace {

// Edge cases of the small path and number helpers, which work without a card or an initialised
// manager.
TEST(WriteUtil, SmallHelpersTable)
{
    char out[128] = "";
    struct {
        const char* path;
        int ok;
        const char* want;
    } mounts[] = {{"/mnt/SD0/Driving/x.avi", 1, "/mnt/SD0"}, {"/mnt/SD0", 1, "/mnt/SD0"}, {"/nand1/x", 0, ""}};
    for (const auto& m : mounts) {
        // Cleared for each case, so the path outside the card shows that a failed call leaves the
        // buffer empty and does not keep the previous mount point.
        out[0] = '\0';
        EXPECT_EQ(write_util_mount_point(m.path, out), m.ok) << m.path;
        EXPECT_STREQ(out, m.want) << m.path;
    }
    // The digits after the prefix are read as decimal in spite of the leading zeros, so 0042 is
    // 42. A null name gives 0, the same as a real number zero.
    EXPECT_EQ(write_util_parse_number("SEQ0042.avi", "SEQ"), 42);
    EXPECT_EQ(write_util_parse_number(nullptr, "SEQ"), 0);
    // An unknown folder gets the letter X but index 0, the same index as Driving, so only the
    // letter tells the two apart.
    struct {
        const char* folder;
        char letter;
        int index;
    } folders[] = {{"Driving", 'N', 0}, {"Event", 'E', 1}, {"Parking", 'P', 2}, {"Keeping", 'X', 0}};
    for (const auto& f : folders) {
        EXPECT_EQ(write_util_folder_letter(f.folder), f.letter);
        EXPECT_EQ(write_util_folder_index(f.folder), f.index);
    }
    // An array and not a pointer to a literal, because the text is changed in place.
    char up[] = "nor_d1.avi";
    write_util_upper(up);
    EXPECT_STREQ(up, "NOR_D1.AVI");
    // The results fit 300 less 100 set against the limit: 200 is over 150 but not over 250. Both
    // pointers may be null.
    EXPECT_EQ(write_util_dir_over(nullptr, nullptr, 300, 100, 150), 1);
    EXPECT_EQ(write_util_dir_over(nullptr, nullptr, 300, 100, 250), 0);
    // Writing through a null handle must return 0 and not crash.
    EXPECT_EQ(write_avx(nullptr, "x", 1), 0);
}

}  // namespace
