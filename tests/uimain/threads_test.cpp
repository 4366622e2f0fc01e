// The log writer, the sound player and the hardware report reader, each on
// its own thread, watched from outside: files on the card, the board's
// command journal, signals from a simulated report device.
#include "audio_play_ctrl.h"
#include "logger_ctrl.h"
#include "reporter_ctrl.h"
#include "ui_fixture.h"

#include "dev.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <linux/input.h>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Directory order is unspecified, so the names are sorted. With names built from date and time the
// oldest file comes first and the newest last, which the tests below rely on.
std::vector<std::string> logFiles(const UiBoard& b)
{
    std::vector<std::string> n;
    for (auto& e : fs::directory_iterator(b.path("/mnt/SD0/log"))) n.push_back(e.path().filename());
    std::sort(n.begin(), n.end());
    return n;
}

// Text after the last newline is left out, so a half-written last line does not count: "a\nb"
// gives just "a".
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t p = 0, e;
    while ((e = text.find('\n', p)) != std::string::npos) {
        out.push_back(text.substr(p, e - p));
        p = e + 1;
    }
    return out;
}

// "hh:mm:ss [TAG] text" with the time cut off.
std::string body(const std::string& line) { return line.size() > 9 ? line.substr(9) : line; }

// With 60 old files on the card, 12 must go to leave 48, and the logger's own new file makes 49.
// The first constructor argument is the time until the next file, here 1.1 s; the second is the
// interval of the voltage reports, long enough here that none comes by itself.
TEST(Logger, KeepsFortyEightOldFilesAndRollsOver)
{
    UiBoard board;
    for (int i = 0; i < 60; ++i) {
        char n[64];
        snprintf(n, sizeof n, "/mnt/SD0/log/20250101_%06d.log", i);
        board.writeFile(n, "old\n");
    }
    LoggerCtrl log(1100, 100000);
    log.setVoltage(12.44, 40);
    ASSERT_TRUE(log.start());
    ASSERT_TRUE(waitFor([&] { return log.isStarted(); }));
    std::vector<std::string> files = logFiles(board);
    ASSERT_EQ(files.size(), 49u);
    EXPECT_EQ(files.front(), "20250101_000012.log");  // the 12 oldest went first
    // Kept because currentFile() changes at the rollover, and the finished file is read back under
    // this name.
    std::string first = log.currentFile();
    ASSERT_FALSE(first.empty());
    log.reportVoltage();
    log.writeLog("POWER", "V:%2.1f [%d]\n", 11.9, 1);
    // The MODE line is written only once the name has changed, so it must land in the second file.
    ASSERT_TRUE(waitFor([&] { return log.currentFile() != first; }, 3000));
    log.writeLog("MODE", "ENTER PARK\n");
    log.stopLogging();
    // The closing line comes from the log thread, so the files are read only after it has ended.
    log.join();
    std::vector<std::string> a = lines(board.readFile(first));
    // The time is cut off, the rest must match letter for letter. 12.44 is printed with one
    // decimal as 12.4, and the close line shows that this file ended by a rollover, not by a stop.
    std::vector<std::string> want = {"[LOG-BOOTUP] V:2.42 LOGGING START", "[RPT] V:12.4", "[POWER] V:11.9 [1]",
                                     "[LOG-CLOSE] lOGGING CLOSE"};
    std::vector<std::string> got;
    for (auto& l : a) got.push_back(body(l));
    EXPECT_EQ(got, want);
    files = logFiles(board);
    ASSERT_EQ(files.size(), 49u) << "the rollover deleted down to 48 again";
    std::vector<std::string> second = lines(board.readFile("/mnt/SD0/log/" + files.back()));
    got.clear();
    for (auto& l : second) got.push_back(body(l));
    EXPECT_EQ(got, (std::vector<std::string>{"[LOG-NEXT] V:2.42 LOGGING OPEN", "[MODE] ENTER PARK",
                                             "[LOG-QUIT] LOGGING EXIT"}));
    // Silent after the stop, and a second stop does nothing.
    log.writeLog("POWER", "late\n");
    log.stopLogging();
    EXPECT_EQ(lines(board.readFile("/mnt/SD0/log/" + files.back())).size(), 3u);
}

TEST(Logger, AStopAtAnyMomentEndsTheFileWithItsLastLine)
{
    UiBoard board;
    // Files switched every 2 ms: stops land in every phase of a switch.
    for (int i = 0; i < 40; ++i) {
        LoggerCtrl log(2, 100000);
        ASSERT_TRUE(log.start());
        ASSERT_TRUE(waitFor([&] { return log.isStarted(); }));
        // The delay runs from 0 to 4.5 ms in steps of 0.5 ms, which spans two switch periods, and
        // each delay comes up four times in the 40 rounds. A failure prints the round: 13, for
        // example, means 1.5 ms.
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 10)));
        log.stopLogging();
        log.join();
        std::vector<std::string> files = logFiles(board);
        ASSERT_FALSE(files.empty());
        std::vector<std::string> l = lines(board.readFile("/mnt/SD0/log/" + files.back()));
        ASSERT_FALSE(l.empty()) << i;
        EXPECT_EQ(body(l.back()), "[LOG-QUIT] LOGGING EXIT") << i;
    }
}

TEST(Logger, ReportTimerWritesTheVoltage)
{
    UiBoard board;
    // A file period of one hour keeps the log in one file, so f stays the right place to look,
    // while a report is due every 50 ms.
    LoggerCtrl log(3600u * 1000u, 50);
    log.setVoltage(23.6, 30);
    ASSERT_TRUE(log.start());
    ASSERT_TRUE(waitFor([&] { return log.isStarted(); }));
    std::string f = log.currentFile();
    ASSERT_TRUE(waitFor([&] { return board.readFile(f).find("[RPT] V:23.6\n") != std::string::npos; }));
    log.stopLogging();
    log.join();
}

// ---- sounds

class Sound : public ::testing::Test {
protected:
    // amixer only records its call; aplay records its call first and then takes 50 ms, so requests
    // pile up behind a playing sound.
    void SetUp() override
    {
        board.standIn("/usr/bin/amixer");
        board.standIn("/usr/bin/aplay", "sleep 0.05");
    }
    // Shortens an aplay line to its last word, the path, which works as long as paths hold no
    // spaces. Other lines stay whole, so the order of level changes and sounds can be checked.
    std::vector<std::string> played()
    {
        std::vector<std::string> out;
        for (const auto& l : board.journal()) {
            if (l.rfind("aplay ", 0) == 0) out.push_back("play " + l.substr(l.rfind(' ') + 1));
            else out.push_back(l);
        }
        return out;
    }
    // Can be called right after a request: the queueing calls set the playing flag before they
    // return, and the thread clears it only after the last queued sound has finished.
    bool idle(AudioPlayCtrl& p) { return waitFor([&] { return !p.isPlaying(); }, 5000); }
    UiBoard board;
};

TEST_F(Sound, PlaysInRequestOrderWithTheFixedCommand)
{
    AudioPlayCtrl p;
    ASSERT_TRUE(p.start());
    p.playQueued("share/themes/Korea/sound/001.pcm");
    p.playQueued("share/themes/Korea/sound/008.pcm");
    p.playQueued("share/sound/event.pcm");
    ASSERT_TRUE(idle(p));
    EXPECT_EQ(played(), (std::vector<std::string>{"play share/themes/Korea/sound/001.pcm",
                                                  "play share/themes/Korea/sound/008.pcm",
                                                  "play share/sound/event.pcm"}));
    EXPECT_EQ(board.journal()[0],
              "aplay -Dplug:tcc -t raw -r 22050 -f S16_LE -q -M share/themes/Korea/sound/001.pcm");
}

// Level 5 for the 011 prompt gives 26, the ldws level 4 gives 24 and the normal level 2 gives 18,
// with three amixer calls per change. The setters only store their values, so the journal begins
// with the 26 of the first prompt, and waterdrop, an ordinary sound, changes no level.
TEST_F(Sound, FixedLevelSoundsPutTheLevelBack)
{
    AudioPlayCtrl p;
    p.setVolume(2);
    p.setLdwsVolume(4);
    ASSERT_TRUE(p.start());
    p.playQueued("share/themes/Japan/sound/011.pcm");
    p.playQueued("share/sound/ldws.pcm");
    p.playQueued("share/sound/waterdrop.pcm");
    ASSERT_TRUE(idle(p));
    EXPECT_EQ(played(),
              (std::vector<std::string>{"amixer cset numid=17 26", "amixer cset numid=28 1", "amixer cset numid=29 1",
                                        "play share/themes/Japan/sound/011.pcm", "amixer cset numid=17 18",
                                        "amixer cset numid=28 1", "amixer cset numid=29 1",
                                        "amixer cset numid=17 24", "amixer cset numid=28 1",
                                        "amixer cset numid=29 1", "play share/sound/ldws.pcm",
                                        "amixer cset numid=17 18", "amixer cset numid=28 1",
                                        "amixer cset numid=29 1", "play share/sound/waterdrop.pcm"}));
}

TEST_F(Sound, IfIdleDropsWhenSomethingWaitsAndQuitAcceptsOnlyAlways)
{
    board.standIn("/usr/bin/aplay", "sleep 0.3");
    AudioPlayCtrl p;
    ASSERT_TRUE(p.start());
    p.playQueued("a.pcm");
    ASSERT_TRUE(waitFor([&] { return board.journal().size() == 1; }));  // a plays, queue empty
    EXPECT_EQ(p.playIfIdle("b.pcm"), 1);   // accepted: nothing waits
    EXPECT_EQ(p.playIfIdle("c.pcm"), 1);   // dropped: b waits
    p.playQueued("");                      // an empty path plays nothing
    // The queue survives quit(): b, the empty path and f are still worked through.
    p.quit();
    EXPECT_EQ(p.playQueued("d.pcm"), 0);
    EXPECT_EQ(p.playIfIdle("e.pcm"), 0);
    EXPECT_EQ(p.playAlways("f.pcm"), 1);
    ASSERT_TRUE(idle(p));
    EXPECT_EQ(played(), (std::vector<std::string>{"play a.pcm", "play b.pcm", "play f.pcm"}));
}

// ---- hardware reports

struct ReportDevice : BoardDevice {
    // Static, because the object itself is made by the registered factory; a test can queue events
    // and read the counter without holding the device.
    static std::mutex m;
    static std::deque<ReportInputEvent> events;
    static ReportDevice* open;
    static bool grabRefused;
    static int grabs;
    ReportDevice() { open = this; }
    ~ReportDevice() override { open = nullptr; }
    long ioctl(unsigned long req, void* arg) override
    {
        if (req != EVIOCGRAB || grabRefused) return -1;
        ++grabs;
        return arg == (void*)1 ? 0 : -1;
    }
    // Hands out one event per call. An empty queue gives -1 with EAGAIN, as a non-blocking
    // descriptor does. While events remain it notifies again, since several pushes may have come
    // before the reader woke.
    ssize_t read(void* buf, size_t len) override
    {
        std::lock_guard<std::mutex> g(m);
        drain();
        if (events.empty()) {
            errno = EAGAIN;
            return -1;
        }
        memcpy(buf, &events.front(), std::min(len, sizeof(ReportInputEvent)));
        events.pop_front();
        if (!events.empty()) notify();
        return (ssize_t)std::min(len, sizeof(ReportInputEvent));
    }
    static void push(uint16_t type, uint16_t code, int32_t value)
    {
        std::lock_guard<std::mutex> g(m);
        events.push_back({0, 0, type, code, value});
        if (open) open->notify();
    }
};
std::mutex ReportDevice::m;
std::deque<ReportInputEvent> ReportDevice::events;
ReportDevice* ReportDevice::open = nullptr;
bool ReportDevice::grabRefused = false;
int ReportDevice::grabs = 0;

class Reports : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Static state outlives a test, so each one starts by resetting it.
        ReportDevice::events.clear();
        ReportDevice::grabRefused = false;
        ReportDevice::grabs = 0;
        board_dev_register(REPORT_DEVICE, [](int) { return std::make_unique<ReportDevice>(); });
        // Connected before a test calls start(), so no signal is missed. All slots write to one
        // list, which makes the order across different signals visible.
        r.rearCameraLiveSignal.connect([this](bool b) { add(std::string("live ") + (b ? "in" : "out")); });
        r.rearCameraSignal.connect([this](bool b) { add(std::string("sys ") + (b ? "in" : "out")); });
        r.reportBit3Signal.connect([this] { add("bit3"); });
        r.mmcRemovedSignal.connect([this] { add("mmc"); });
        r.gpsLinkSignal.connect([this](bool b) { add(std::string("gps ") + (b ? "on" : "off")); });
        r.uartOverrunSignal.connect([this] { add("uartoe"); });
    }
    void TearDown() override { board_dev_unregister(REPORT_DEVICE); }
    // Locked because slots can run on the reader's thread while the test polls seen(), which
    // returns a copy for the same reason.
    void add(const std::string& s)
    {
        std::lock_guard<std::mutex> g(m);
        got.push_back(s);
    }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> g(m);
        return got;
    }
    UiBoard board;
    ReporterCtrl r;
    std::mutex m;
    std::vector<std::string> got;
};

// 0x06 sets bits 1 and 2 and 0xF9 the other six, so each of the eight bits is sent once. A signal
// from one of the three events in between would show up in the middle of the list and break the
// comparison.
TEST_F(Reports, EachBitBecomesItsSignalInBitOrder)
{
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(waitFor([] { return ReportDevice::open != nullptr; }));
    ReportDevice::push(EV_MSC, MSC_RAW, 0x06);
    ReportDevice::push(EV_MSC, MSC_RAW, 0x100);   // nothing in the low byte
    ReportDevice::push(EV_KEY, MSC_RAW, 0xFF);    // not a report
    ReportDevice::push(EV_MSC, MSC_SCAN, 0xFF);   // not a report
    ReportDevice::push(EV_MSC, MSC_RAW, 0xF9);
    std::vector<std::string> want = {"live in", "sys in", "live out", "sys out", "bit3", "mmc", "gps on", "gps off",
                                     "uartoe"};
    ASSERT_TRUE(waitFor([&] { return seen().size() >= want.size(); }));
    EXPECT_EQ(seen(), want);
    EXPECT_EQ(ReportDevice::grabs, 1);
    // Closing from another thread wakes the reader, which closes the device.
    r.ReporterClose();
    r.join();
    // The device's destructor clears this pointer, so null shows that the device was closed.
    EXPECT_EQ(ReportDevice::open, nullptr);
}

// ReporterClose() is not called here: join() returns only if the thread ends by itself, so a
// failure shows as a hang. First the grab is refused, then there is no device to open.
TEST_F(Reports, MissingOrBusyDeviceEndsTheThread)
{
    ReportDevice::grabRefused = true;
    ASSERT_TRUE(r.start());
    r.join();
    EXPECT_EQ(ReportDevice::open, nullptr);
    board_dev_unregister(REPORT_DEVICE);
    ReporterCtrl other;
    ASSERT_TRUE(other.start());
    other.join();
}

}  // namespace
