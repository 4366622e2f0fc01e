// The playback engine on the simulated decoder: the codes the player
// screen sees, pause, seek, camera switch, the end of the file, refusals,
// and the decoded pictures compared with ffmpeg's decode of the same file.
#include "board.h"
#include "dev.h"
#include "encoder/encoder_snapshot.h"
#include "hal/plume/hal_capture.h"
#include "hal/plume/hal_snapshot.h"
#include "playback/playback_manager.h"
#include "recording.h"
#include "shm_keys.h"
#include "core/config.h"
#include "core/msgq.h"
#include "core/tick.h"
#include "vpu_dec_sim.h"

#include <gtest/gtest.h>

#include <memory>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <thread>

namespace {

// Plays recordings from a temporary board tree through the real playback engine and judges it by
// the codes it posts to the UI mailbox. The suite writes one two-camera and one single-camera file
// once; each test then starts a playback, waits for codes in the order they are sent, and stops
// it. Decoded pictures come in through a tap on the simulated decoder and are collected under a
// mutex, to be compared byte by byte with ffmpeg's output. Other tests check the paused frame
// copied to shared memory and, without a playback, the JPEG written for a snapshot.
std::mutex g_pics_m;
std::vector<std::vector<uint8_t>> g_pics;
// Number of pictures to collect; at 0 the tap stores nothing. Guarded by the same mutex as the
// list.
size_t g_keep = 0;
void tap(const uint8_t* yuv, int w, int h)
{
    std::lock_guard<std::mutex> l(g_pics_m);
    // Copies the whole 4:2:0 picture, luma plus two quarter-size planes: 320 x 240 gives 115200
    // bytes. Pictures beyond the limit are ignored, so the list holds the first ones decoded.
    if (g_pics.size() < g_keep) g_pics.emplace_back(yuv, yuv + (size_t)w * h * 3 / 2);
}

// Next message for the UI mailbox within ms; cmd -1 when none.
SysMsg ui_message(int ms)
{
    SysMsg m{};
    m.cmd = -1;
    // Looks at the mailbox before each sleep, so even ms = 0 tries once.
    for (int waited = 0; waited <= ms; waited += 10) {
        if (msgq_recv(&m, MBOX_UI, 1) > 0) return m;
        sleep_msec(10);
    }
    // Restores the marker, whatever a receive that brought nothing left in the message.
    m.cmd = -1;
    return m;
}
// Waits for one code, skipping others; its value, or INT_MIN on time-out.
int wait_code(int code, int ms)
{
    // The deadline is absolute, so a stream of other codes cannot extend the wait. Skipped codes
    // are consumed: callers must wait for codes in the order they are posted.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        SysMsg m = ui_message(50);
        if (m.cmd == code) return m.value;
    }
    return INT32_MIN;
}

bool wait_for(const std::function<bool()>& cond, int ms)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (cond()) return true;
        sleep_msec(10);
    }
    // Looks once more after the last sleep, so a condition met during it still counts.
    return cond();
}

class Engine : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root = std::make_unique<TempBoardRoot>("storage_pbengine_", std::initializer_list<const char*>{
                                                    "/mnt/SD0/Driving", "/proc/sys/vm"});
        dir = root->path();
        write_file(dir + "/proc/sys/vm/drop_caches", {'0'});
        // Static because the capture layer receives a pointer to it and is used long after this
        // function returns.
        static EncoderStreamParam streams[CAPTURE_STREAMS];
        hal_capture_init(1, streams);
        msgq_init();
        GetSystemConfig()->RecMan.bAVI = 1;
        two = write_recording(dir, "/mnt/SD0/Driving/two.avi", true, 3);
        write_recording(dir, "/mnt/SD0/Driving/one.avi", false, 2);
        board_sim_vpu_dec_set_tap(tap);
    }
    static void TearDownTestSuite()
    {
        board_sim_vpu_dec_set_tap(nullptr);
        // System V queues outlive the process, so both must be removed explicitly.
        msgctl(g_msgq_id, IPC_RMID, nullptr);
        msgctl(g_msgq_id_b, IPC_RMID, nullptr);
        root.reset();
    }
    void SetUp() override { msgq_flush(MBOX_UI); }
    void TearDown() override
    {
        // Stop comes before the flush because it posts a quit code, which would otherwise wait in
        // the mailbox for the next test.
        playback_stop();
        msgq_flush(MBOX_UI);
    }
    static std::unique_ptr<TempBoardRoot> root;
    static std::string dir;
    static Recording two;
};
std::unique_ptr<TempBoardRoot> Engine::root;
std::string Engine::dir;
Recording Engine::two;

TEST_F(Engine, PlaysToTheEndWithTheCodesOfThePlayer)
{
    // The decoder's count runs on across tests, so progress is measured from this value.
    unsigned long long before = board_sim_vpu_dec_pictures();
    ASSERT_EQ(playback_play_file("/mnt/SD0/Driving/two.avi"), 0);
    EXPECT_EQ(wait_code(MSG_UI_PLAYER_FRAMES, 2000), two.frames0);
    EXPECT_EQ(wait_code(MSG_UI_PLAYER_FPS, 2000), 30);
    EXPECT_EQ(get_play_state(), PLAY_STATE_PLAY);
    ASSERT_TRUE(wait_for([&] { return board_sim_vpu_dec_pictures() > before + 10; }, 10000));

    // Pause stops the decoder's input; play resumes it.
    ASSERT_EQ(set_play_state(get_play_state() == 1 ? 2 : 1), 1);
    EXPECT_EQ(get_play_state(), PLAY_STATE_PAUSE);
    // The first pause lets pictures already in the decoder come out; only then must the count hold
    // still for another 400 ms.
    sleep_msec(400);
    unsigned long long paused = board_sim_vpu_dec_pictures();
    sleep_msec(400);
    EXPECT_EQ(board_sim_vpu_dec_pictures(), paused);
    ASSERT_EQ(set_play_state(1), 1);
    int pos = get_play_position();
    EXPECT_GE(pos, 0);
    EXPECT_LE(pos, 100);

    // The end of the file is reported while the playback still exists. The quit code follows only
    // after playback_stop, and the state then reads -1.
    EXPECT_EQ(wait_code(MSG_UI_PLAYER_STOPPED, 20000), 0);
    EXPECT_GT(board_sim_vpu_dec_pictures(), before + (unsigned)two.frames0 / 2);
    playback_stop();
    EXPECT_EQ(wait_code(MSG_UI_PLAYER_QUIT, 2000), 0);
    EXPECT_EQ(get_play_state(), -1);
}

TEST_F(Engine, SeekAndSwitchAnswerAndRefuseAsThePlayerExpects)
{
    ASSERT_EQ(playback_play_file("/mnt/SD0/Driving/two.avi"), 0);
    // The rate code shows that the file has been opened; seeks sent earlier could be refused for
    // that reason alone.
    ASSERT_NE(wait_code(MSG_UI_PLAYER_FPS, 2000), INT32_MIN);
    // Positions 1 and 99 lie too near the ends and are refused, while 50 is accepted.
    EXPECT_EQ(playback_seek(1), -1);
    EXPECT_EQ(playback_seek(99), -1);
    EXPECT_EQ(playback_seek(50), 0);
    EXPECT_EQ(playback_switch_channel(), 0);
    // The value changes with each accepted switch: 1 after the first, 0 after the switch back.
    EXPECT_EQ(wait_code(MSG_UI_PLAYER_SWITCH_CFM, 5000), 1);
    // While the reader applies the change the next switch is refused; after it, accepted.
    ASSERT_TRUE(wait_for([] { return playback_switch_channel() == 0; }, 5000));
    EXPECT_EQ(wait_code(MSG_UI_PLAYER_SWITCH_CFM, 5000), 0);
    // A paused playback seeks too, and no wait hangs.
    ASSERT_EQ(set_play_state(2), 1);
    auto t0 = std::chrono::steady_clock::now();
    // The result is left open here; what counts is that the call returns while the reader is
    // paused.
    playback_seek(30);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
    set_play_state(1);
    // A second file plays in the same playback, with 2042 again.
    ASSERT_EQ(playback_play_file("/mnt/SD0/Driving/one.avi"), 0);
    EXPECT_EQ(wait_code(MSG_UI_PLAYER_FPS, 5000), 30);
    EXPECT_EQ(playback_switch_channel(), -1);  // one camera
}

TEST_F(Engine, SeekAfterTheAudioEndedDoesNotHang)
{
    ASSERT_EQ(playback_play_file("/mnt/SD0/Driving/one.avi"), 0);
    // Waits for the natural end of the file, so that the seek meets a playback that is still there
    // but has nothing left to read.
    ASSERT_NE(wait_code(MSG_UI_PLAYER_STOPPED, 20000), INT32_MIN);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(playback_seek(50), -1);  // the video file is closed at its end
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(Engine, RefusedAndDamagedFilesEndCleanly)
{
    std::vector<uint8_t> whole = read_file(dir + "/mnt/SD0/Driving/two.avi");
    // The first 3000 bytes keep the start of a genuine file and lose the rest, unlike the junk
    // file, which has no valid header.
    write_file(dir + "/mnt/SD0/Driving/cut.avi", std::vector<uint8_t>(whole.begin(), whole.begin() + 3000));
    std::vector<uint8_t> junk(5000, 0x33);
    write_file(dir + "/mnt/SD0/Driving/junk.avi", junk);
    struct Case {
        const char* path;
        bool opens;
    } cases[] = {
        {"/mnt/SD0/../../etc/passwd", false},
        {"/etc/passwd", false},
        {"/mnt/SD0/Driving/missing.avi", false},
        {"/mnt/SD0/Driving/junk.avi", false},
        {"/mnt/SD0/Driving/cut.avi", true},
    };
    for (const Case& c : cases) {
        auto t0 = std::chrono::steady_clock::now();
        // The start succeeds even for a refused path. The rate code still arrives, a seek is
        // refused, and the stop is answered as usual, so the player screen is never left waiting.
        ASSERT_EQ(playback_play_file(c.path), 0) << c.path;
        EXPECT_NE(wait_code(MSG_UI_PLAYER_FPS, 3000), INT32_MIN) << c.path;
        EXPECT_EQ(playback_seek(50), -1) << c.path;
        playback_stop();
        EXPECT_EQ(wait_code(MSG_UI_PLAYER_QUIT, 3000), 0) << c.path;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << c.path;
    }
    EXPECT_EQ(playback_path_allowed("/mnt/SD0/Driving/a.avi"), 1);
    // A path must name something below the card's root, without empty or dot components, and on
    // this card.
    EXPECT_EQ(playback_path_allowed("/mnt/SD0/"), 0);
    EXPECT_EQ(playback_path_allowed("/mnt/SD0//x"), 0);
    EXPECT_EQ(playback_path_allowed("/mnt/SD0/./x"), 0);
    EXPECT_EQ(playback_path_allowed("/mnt/SD1/x"), 0);
}

TEST_F(Engine, QuitWithoutPlaybackStillReplies)
{
    // The reply is sent even with nothing to stop, so a screen waiting for the quit code can
    // close. State changes are refused with 0.
    EXPECT_EQ(playback_stop(), 1);
    EXPECT_EQ(wait_code(MSG_UI_PLAYER_QUIT, 1000), 0);
    EXPECT_EQ(set_play_state(2), 0);
    EXPECT_EQ(set_play_state(3), 0);
    EXPECT_EQ(get_play_position(), -1);
}

// The pictures the simulated decoder hands to the multiplexer are ffmpeg's
// decode of the same stream from its first key frame.
TEST_F(Engine, DecodedPicturesAreFfmpegsFromTheFirstKeyFrame)
{
    constexpr size_t N = 20;
    {
        std::lock_guard<std::mutex> l(g_pics_m);
        g_pics.clear();
        // Set together with the clearing under one lock, so no picture of an earlier playback can
        // slip in between.
        g_keep = N;
    }
    ASSERT_EQ(playback_play_file("/mnt/SD0/Driving/one.avi"), 0);
    ASSERT_TRUE(wait_for(
        [] {
            std::lock_guard<std::mutex> l(g_pics_m);
            return g_pics.size() >= N;
        },
        15000));
    // Ends decoding before the comparison; the list already holds its N pictures and grows no
    // further.
    playback_stop();
    std::string raw = dir + "/ref.yuv", log;
    // Decodes the same first N frames of the video stream into one raw file, in the planar layout
    // that the tap delivers.
    ASSERT_EQ(run_capture({"ffmpeg", "-v", "error", "-y", "-i", dir + "/mnt/SD0/Driving/one.avi", "-map", "0:v:0",
                           "-frames:v", std::to_string(N), "-f", "rawvideo", "-pix_fmt", "yuv420p", raw},
                          &log, true),
              0)
        << log;
    std::vector<uint8_t> ref = read_file(raw);
    size_t pic = 320 * 240 * 3 / 2;
    ASSERT_EQ(ref.size(), pic * N);
    std::lock_guard<std::mutex> l(g_pics_m);
    for (size_t i = 0; i < N; i++) {
        ASSERT_EQ(g_pics[i].size(), pic);
        // Pictures lie back to back in the reference: number 3 starts at 3 * 115200 = 345600.
        EXPECT_EQ(memcmp(g_pics[i].data(), ref.data() + i * pic, pic), 0) << "picture " << i;
    }
    g_keep = 0;
}

TEST_F(Engine, PausedFrameLandsInTheCaptureSegment)
{
    // Plays the part of the player's screen, which owns this segment; the snapshot request only
    // copies into it.
    int id = shmget(board_ipc_key(CAPTURE_FRAME_SHM_KEY), CAPTURE_FRAME_SHM_SIZE, IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    auto* seg = static_cast<uint8_t*>(shmat(id, nullptr, 0));
    ASSERT_NE(seg, (void*)-1);
    // A paused playback shows a frame the module can copy.
    ASSERT_EQ(playback_play_file("/mnt/SD0/Driving/two.avi"), 0);
    ASSERT_TRUE(wait_for([] { return board_sim_vpu_dec_pictures() > 5; }, 10000));
    ASSERT_EQ(set_play_state(2), 1);
    const uint8_t* map = hal_capture_get_mux_map();
    ASSERT_NE(map, nullptr);
    for (int value : {1, 0}) {
        // The filler marks bytes that the copy did not touch. It is renewed for each request, so
        // the larger first copy cannot pass for the second.
        memset(seg, 0xEE, CAPTURE_FRAME_SHM_SIZE);
        EncoderSnapshotRequest(0, value);
        EXPECT_EQ(wait_code(MSG_UI_PLAYER_CAPTURE_CFM, 8000), 1) << value;
        size_t bytes = value == 1 ? 4147200 : 1843200;
        // The module's buffer 0 was copied, and no more.
        EXPECT_EQ(memcmp(seg, map, bytes), 0) << value;
        // A copy that fills the whole segment has no byte after it to inspect.
        if (bytes < CAPTURE_FRAME_SHM_SIZE) {
            EXPECT_EQ(seg[bytes], 0xEE) << value;
        }
    }
    shmdt(seg);
    // Removing the segment after detaching sets up the last check, where the request finds no
    // segment and answers 0.
    shmctl(id, IPC_RMID, nullptr);
    playback_stop();
    // Without the player's segment the copy fails, and the answer says so.
    EncoderSnapshotRequest(0, 1);
    EXPECT_EQ(wait_code(MSG_UI_PLAYER_CAPTURE_CFM, 8000), 0);
}

}  // namespace

namespace {

// Still pictures: the JPEG unit's path writes a baseline JPEG that
// independent decoders read at the picture's size, named after the time.
TEST(SnapshotJpeg, EncodesAndNamesTheFileByTheSnapshotTime)
{
    TempBoardRoot root("storage_pbjpeg_", {"/mnt/SD0/snapshot"});
    std::string dir = root.path();
    ASSERT_EQ(hal_snapshot_mem_open(), 0);
    const int w = 320, h = 240;
    std::vector<uint8_t> yuv((size_t)w * h * 3 / 2);
    // A horizontal grey ramp from 0 at the left to 319 * 255 / 320 = 254 at the right. Chroma is
    // set to the neutral 128 below.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) yuv[(size_t)y * w + x] = (uint8_t)(x * 255 / w);
    memset(yuv.data() + (size_t)w * h, 128, (size_t)w * h / 2);
    SnapshotPicture pic{w, h, 0, 1, 0};
    // Static so that the lambda can reach it without a capture and still be passed as a plain
    // function pointer.
    static std::vector<uint8_t> got;
    // Copies the JPEG during the call and returns 0 for success; the write below works from this
    // copy.
    auto keep = [](int, time_t, const uint8_t* data, int len) {
        got.assign(data, data + len);
        return 0;
    };
    ASSERT_EQ(_hal_snapshot_jpeg_encoder(1, &pic, yuv.data(), 0, 0, keep), 0);
    ASSERT_GT(pic.jpeg_size, 0u);
    ASSERT_EQ(got.size(), pic.jpeg_size);

    struct tm tm{};
    // Years count from 1900 and months from 0, so this is 7 March 2015, 08:09:10. timegm reads the
    // fields as UTC, and the expected file name carries the same hour.
    tm.tm_year = 115, tm.tm_mon = 2, tm.tm_mday = 7, tm.tm_hour = 8, tm.tm_min = 9, tm.tm_sec = 10;
    time_t t = timegm(&tm);
    ASSERT_EQ(hal_snapshot_write_jpeg(1, &t, got.data(), (int)got.size()), 0);
    std::string path = dir + "/mnt/SD0/snapshot/ch1_0000_20150307_080910_000_0_S.jpg";
    std::string out;
    ASSERT_EQ(run_capture({"identify", "-format", "%w %h %[colorspace] %Q", path}, &out, true), 0) << out;
    // Compares only width and height; the colour space and quality that follow are not fixed by
    // the test.
    EXPECT_EQ(out.substr(0, 8), "320 240 ") << out;
    // A second, independent decoder must read the entire image, not just its header.
    ASSERT_EQ(run_capture({"djpeg", "-outfile", dir + "/back.ppm", path}, &out, true), 0) << out;
    // Without a time there is no file name to build, so the write is refused.
    EXPECT_EQ(hal_snapshot_write_jpeg(1, nullptr, got.data(), (int)got.size()), -1);
    hal_snapshot_deinit();
}

}  // namespace
