// Encoder control, capture devices, display outputs and multiplexer
// requests, seen from the devices: every request the recorder sends is
// logged by fake drivers and compared with the records the drivers expect.
#include "encoder/encoder_video.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "board.h"
#include "dev.h"
#include "hal/plume/hal_capture.h"
#include "hal/plume/hal_encoder.h"
#include "system_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <linux/fb.h>
#include <mutex>
#include <string>
#include <vector>

// The motion module's start-up calls, recorded in order (linker-wrapped).
std::vector<std::string> g_motion_calls;
extern "C" {
// Records whether capture device 0 is already running when the stop arrives. The start-up test
// compares the text, so calling the motion module before the captures run changes the entry to
// plain "stop" and fails it.
int __wrap_sw_motiondetect_stop()
{
    g_motion_calls.push_back(hal_capture_get_state(0) == 1 ? "stop, capture running" : "stop");
    return 0;
}
void __wrap_sw_motiondetect_config() { g_motion_calls.push_back("config"); }
int __wrap_init_motion_detect()
{
    g_motion_calls.push_back("start");
    return 0;
}
}

namespace {

// One request as the driver saw it. The argument bytes are copied during the call, since the
// caller's record may be gone by the time a test looks; arg stays empty when the request passes a
// null pointer.
struct Request {
    std::string path;
    unsigned long req;
    std::vector<uint8_t> arg;
};

// Guards g_log. It is not recursive, so code holding it must not call requests(), clear_log() or
// anything that reaches a fake device's ioctl.
std::mutex g_log_lock;
std::vector<Request> g_log;
int g_opens = 0;
bool g_portrait = true;
// Result of the GPS call made from inside the G-sensor request. 99 marks "not called yet", so a
// test can tell a missing nested call from a refused one.
int g_gps_inside_gsensor = 99;

// Gives the number of bytes to copy from a request's argument. The path checks must come before
// the switch, because one request number can carry different records on different devices. A
// request not listed counts as four bytes: a larger record would be logged cut short, a smaller
// one read past its end.
size_t arg_size(const std::string& path, unsigned long req)
{
    if (path == "/dev/vpu_mgr") return sizeof(VpuClock);
    if (path == "/dev/fb0" && req == FB_SET_COLORKEY) return 12;
    if (path == "/dev/fb0" && req == FB_COMPOSITE_MODE) return 6;
    if (path == "/dev/composite" && req != COMPOSITE_SET_IMAGE) return 2;
    if (path != "/dev/vpu_enc" && req == VPU_ENC_SET_PARAM) return 4;
    switch (req) {
    case VPU_ENC_SET_PARAM: return sizeof(VpuEncParam);
    case VPU_ENC_CHANGE_PARAM: return sizeof(VpuEncChange);
    case IOCTL_SET_MUX_DISP: return sizeof(mux_disp);
    case IOCTL_SET_MUX_ZOOM:
    case IOCTL_SET_MUX_JPEG_SNAP: return sizeof(mux_scale_rect);
    case IOCTL_SET_MUX_LCD_RES:
    case IOCTL_SET_MUX_CVBS_RES: return sizeof(mux_rect);
    case VIDIOC_S_FMT: return sizeof(v4l2_format);
    case VIDIOC_USER_SET_CAMERA_FRAME: return sizeof(CameraFrameRecord);
    case COMPOSITE_SET_IMAGE: return sizeof(CompositeImage);
    case VIDIOC_USER_SET_GPS: return sizeof(CaptureDataBlock);
    default: return 4;
    }
}

class FakeDevice : public BoardDevice {
public:
    explicit FakeDevice(std::string path) : path_(std::move(path)) {}
    long ioctl(unsigned long req, void* arg) override
    {
        // The entry is filled and logged before the replies below are written, so for a query it
        // holds what the caller passed in and not the fake's answer.
        Request r{path_, req, {}};
        if (arg) {
            size_t n = arg_size(path_, req);
            r.arg.assign(static_cast<uint8_t*>(arg), static_cast<uint8_t*>(arg) + n);
            // The block itself holds just a pointer and a size. Replacing its bytes with the
            // record behind the pointer lets tests read the argument directly as a
            // CaptureGpsRecord.
            if (req == VIDIOC_USER_SET_GPS) {  // keep the record the block points to
                auto* b = static_cast<CaptureDataBlock*>(arg);
                r.arg.assign(static_cast<uint8_t*>(b->data), static_cast<uint8_t*>(b->data) + b->size);
            }
        }
        {
            // The lock ends with this inner scope. The G-sensor branch below calls back into the
            // capture code, and a GPS request sent from there would enter ioctl again and block on
            // a lock still held.
            std::lock_guard<std::mutex> l(g_log_lock);
            g_log.push_back(r);
        }
        // The nested call runs on the thread that is already inside the hand-over. Waiting for the
        // mutex would therefore hang the test; the expected behaviour is an immediate -1.
        if (req == VIDIOC_USER_SET_GSENSOR && path_ == "/dev/video0") {
            gps_capture_data g{};
            g_gps_inside_gsensor = hal_capture_set_gps(&g);  // the capture mutex is held here
        }
        if (req == FBIOGET_VSCREENINFO) {
            auto* v = static_cast<fb_var_screeninfo*>(arg);
            v->xres = g_portrait ? 272 : 480;
            v->yres = g_portrait ? 480 : 272;
        }
        // A size of 0x0 stands for an input without a camera, which
        // hal_capture_isconnected_camera() must report as -1. The other devices answer 1920x1080.
        if (req == VIDIOC_G_FMT && path_ == "/dev/video3") {
            static_cast<v4l2_format*>(arg)->fmt.pix.width = 0;  // no picture on this input
            static_cast<v4l2_format*>(arg)->fmt.pix.height = 0;
        } else if (req == VIDIOC_G_FMT) {
            static_cast<v4l2_format*>(arg)->fmt.pix.width = 1920;
            static_cast<v4l2_format*>(arg)->fmt.pix.height = 1080;
        }
        return 0;
    }
    void* mmap(size_t len, int, int, off_t) override
    {
        // One buffer serves every mapping of every fake device, whatever the offset, so mapped
        // contents overlap. Tests can rely on the logged requests but not on data kept in separate
        // buffers. A longer mapping than the area gets null.
        static std::vector<uint8_t> area(DQ_ENC_MAP_SIZE_FOR_TEST);
        return len <= area.size() ? area.data() : nullptr;
    }
    static constexpr size_t DQ_ENC_MAP_SIZE_FOR_TEST = 8294400;

private:
    std::string path_;
};

// Returns copies in the order sent, so back() is the latest request and the result stays valid
// after the log is cleared.
std::vector<Request> requests(const std::string& path, unsigned long req)
{
    std::lock_guard<std::mutex> l(g_log_lock);
    std::vector<Request> out;
    for (const auto& r : g_log)
        if (r.path == path && r.req == req) out.push_back(r);
    return out;
}

// Copies the bytes out instead of casting, which avoids alignment trouble. A logged argument
// shorter than T leaves the rest zero, a longer one is cut; T must be a plain record that memcpy
// can fill.
template <class T>
T as(const Request& r)
{
    T v;
    memset(&v, 0, sizeof v);
    memcpy(&v, r.arg.data(), std::min(sizeof v, r.arg.size()));
    return v;
}

// Start-up state belongs to the process and not to a test: devices stay open between tests, and
// SetUp clears only the log.
bool g_started = false;

class HalTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/media_hal_XXXXXX";
        board_set_root(mkdtemp(tmpl));
        for (const char* p : {"/dev/video0", "/dev/video1", "/dev/video2", "/dev/video3", "/dev/fb0", "/dev/overlay",
                              "/dev/composite", "/dev/qm_mux", "/dev/vpu_enc", "/dev/vpu_mgr"}) {
            std::string path = p;
            // The path is captured by value because the factory runs at a later open, when the
            // loop's string no longer exists.
            board_dev_register(path, [path](int) {
                g_opens++;
                return std::make_unique<FakeDevice>(path);
            });
        }
        SystemConfig* cfg = GetSystemConfig();
        for (int i = 0; i < 2; i++) {
            // The cameras differ in rate and in the last field, so swapped channels show up in the
            // expected values. The parking rate of 5 differs from both recording rates, which lets
            // the mode-change test see which one was sent.
            cfg->camera[i].Record = RecordConfig{(uint8_t)(i ? 15 : 25), 2, 1, 0, 0, (uint8_t)i};
            cfg->camera[i].ParkRecord = RecordConfig{5, 2, 1, 0, 0, (uint8_t)i};
            cfg->camera[i + 2].Record = RecordConfig{15, 0, 0, 0, 0, 6};
        }
        cfg->RecMan.bSubStream = 1;
        MAX_CAMERA_CHANNEL = 2;
        DeviceInfo* dev = GetDeviceInfo();
        dev->frontCamera.subWidth = 640;
        dev->frontCamera.subHeight = 360;
        dev->rearCamera.subWidth = 320;
        dev->rearCamera.subHeight = 240;
        cfg->System.bPAL = 0;
    }
    void SetUp() override { clear_log(); }
    static void clear_log()
    {
        std::lock_guard<std::mutex> l(g_log_lock);
        g_log.clear();
    }
    // The video start-up, once per process (each test may run alone).
    static void ensure_started()
    {
        if (g_started) return;
        // A failed ASSERT leaves only this helper, not the calling test. g_started then stays
        // false, and the next test tries the start-up again.
        ASSERT_GT(EncoderVideoInit(), 0);
        g_started = true;
        // Drops the start-up's own requests, so a test that counts requests sees the same number
        // whether it runs alone or after others.
        clear_log();
    }
};

// Runs first: nothing is open yet.
TEST_F(HalTest, BlendingBeforeTheDevicesAreOpenIsRefused)
{
    // These refusals hold only until the start-up has run in this process; afterwards the same
    // level request returns 0, as CaptureHandOverAndWindows checks.
    EXPECT_EQ(hal_display_alphablend_set_level(160), -1);
    EXPECT_EQ(hal_display_alphablend_set_onoff(1), -1);
    EXPECT_EQ(hal_display_alphablend_set_colorkey(1, 2, 3), -1);
    EXPECT_EQ(hal_capture_set_osd_front(1, 1, 0, 0, 8, 8, nullptr), 0);  // device not open: nothing sent
}

TEST_F(HalTest, BitrateTablesAndStreamParameters)
{
    // Both tables have three quality columns per row, so an entry is at row * 3 + quality: row 3,
    // quality 1 is index 10.
    EXPECT_EQ(g_bitrate_driving[0 * 3 + 2], 5120);
    EXPECT_EQ(g_bitrate_parking[0 * 3 + 2], 11776);
    EXPECT_EQ(g_bitrate_driving[1 * 3 + 0], 7168);
    EXPECT_EQ(g_bitrate_parking[3 * 3 + 1], 1536);
    EXPECT_EQ(g_bitrate_parking[6 * 3 + 2], 2048);
    EncoderVideoLoadParameter();
    const EncoderStreamParam* p = EncoderVideoGetParamTable();
    EXPECT_EQ(p[0].width, 1920);
    EXPECT_EQ(p[0].bitrate, 5120);  // quality 2 at 1920x1080
    EXPECT_EQ(p[0].init_quant, 24);
    EXPECT_EQ(p[1].height, 720);
    EXPECT_EQ(p[1].min_quant, 10);
    EXPECT_EQ(p[2].bitrate, 1024);  // sub streams always 1024
    EXPECT_EQ(p[3].bitrate, 1024);
    EXPECT_EQ(p[2].width, 640);
    EXPECT_EQ(p[3].height, 240);
}

TEST_F(HalTest, ParameterBlockEntriesByCameraCount)
{
    EncoderVideoLoadParameter();
    const EncoderStreamParam* p = EncoderVideoGetParamTable();
    // Sub streams follow directly after the main streams, so their entries move with the camera
    // count: camera 0's sub stream is entry 1 with one camera and entry 2 with two. The -1 fills a
    // slot the loop does not reach.
    struct Case {
        int count;
        int main_entries[2];
        int sub_entries[2];
    } cases[] = {{1, {0, -1}, {1, -1}}, {2, {0, 1}, {2, 3}}};
    for (const Case& c : cases) {
        ASSERT_GT(hal_encoder_configure(c.count, p), 0);
        auto sent = requests("/dev/vpu_enc", VPU_ENC_SET_PARAM);
        ASSERT_FALSE(sent.empty());
        VpuEncParam blk = as<VpuEncParam>(sent.back());
        EXPECT_EQ(blk.count, 5);
        for (int i = 0; i < c.count; i++) {
            const VpuEncEntry& m = blk.entry[c.main_entries[i]];
            EXPECT_EQ(m.stream, c.main_entries[i]);
            EXPECT_EQ(m.enable, 1);
            EXPECT_EQ(m.fps, p[i].fps);
            // The key-frame distance equals the frame rate, which gives one key frame a second: 25
            // frames at 25 fps.
            EXPECT_EQ(m.gop, p[i].fps);
            EXPECT_EQ(m.width, p[i].width);
            EXPECT_EQ(m.width2, p[i].width);
            const VpuEncEntry& s = blk.entry[c.sub_entries[i]];
            EXPECT_EQ(s.enable, 1);
            EXPECT_EQ(s.bitrate, 1024);
        }
        auto mode = requests("/dev/vpu_enc", VPU_ENC_SET_VIDEO_MODE);
        ASSERT_FALSE(mode.empty());
        EXPECT_EQ(as<int32_t>(mode.back()), 0);
        // Cleared for each case, so the non-empty checks cannot be satisfied by requests left from
        // the previous camera count.
        std::lock_guard<std::mutex> l(g_log_lock);
        g_log.clear();
    }
}

TEST_F(HalTest, VideoStartUpOpensCapturesOnceAndSetsTheDisplay)
{
    // The exact counts below belong to the first start-up of the process, so this test has to run
    // before any that calls ensure_started().
    ASSERT_FALSE(g_started);
    int fd = EncoderVideoInit();
    ASSERT_GT(fd, 0);
    g_started = true;
    // Recording streams ask for YV12 images of 3/2 w*h.
    auto fmt = requests("/dev/video0", VIDIOC_S_FMT);
    ASSERT_EQ(fmt.size(), 1u);
    // 1920 * 1080 is 2073600 pixels, and half as much again for the two colour planes makes
    // 3110400 bytes.
    EXPECT_EQ(as<v4l2_format>(fmt[0]).fmt.pix.sizeimage, 3110400u);
    EXPECT_EQ(as<v4l2_format>(fmt[0]).fmt.pix.pixelformat, (uint32_t)V4L2_PIX_FMT_YVU420);
    for (int dev = 0; dev < 4; dev++) {
        EXPECT_EQ(hal_capture_get_state(dev), 1) << dev;
        EXPECT_EQ(requests("/dev/video" + std::to_string(dev), VIDIOC_QBUF).size(), 14u);
    }
    // Portrait LCD: rotation 270, and the LCD size goes to the multiplexer.
    auto rot = requests("/dev/qm_mux", IOCTL_SET_MUX_ROTATE);
    ASSERT_EQ(rot.size(), 1u);
    EXPECT_EQ(as<int32_t>(rot[0]), 3);
    auto lcd = requests("/dev/qm_mux", IOCTL_SET_MUX_LCD_RES);
    ASSERT_EQ(lcd.size(), 1u);
    EXPECT_EQ(as<mux_rect>(lcd[0]).w, 272);
    EXPECT_EQ(as<mux_rect>(lcd[0]).h, 480);
    // NTSC composite picture: 480 lines.
    auto comp = requests("/dev/composite", COMPOSITE_SET_IMAGE);
    ASSERT_EQ(comp.size(), 1u);
    CompositeImage img = as<CompositeImage>(comp[0]);
    EXPECT_EQ(img.word[0], 2);
    EXPECT_EQ(img.word[2], 720);
    EXPECT_EQ(img.word[3], 480);
    EXPECT_EQ(img.word[14], 480);
    EXPECT_EQ(img.word[11], 24);
    EXPECT_EQ(requests("/dev/qm_mux", IOCTL_SET_MUX_LCD_ONOFF).size(), 1u);
    EXPECT_EQ(requests("/dev/vpu_enc", VPU_ENC_SET_AUDIO_FRAME_SIZE).size(), 1u);
    EXPECT_EQ(as<int32_t>(requests("/dev/vpu_enc", VPU_ENC_SET_AUDIO_FRAME_SIZE)[0]), 4096);
    // Motion detection is stopped, configured and started once the captures run.
    EXPECT_EQ(g_motion_calls, (std::vector<std::string>{"stop, capture running", "config", "start"}));

    // A second capture init opens and maps nothing.
    int opens = g_opens;
    hal_capture_init(2, nullptr);
    EXPECT_EQ(g_opens, opens);
}

// A restart hands capture init the encoder's table, which holds the four
// stream records and nothing behind them: only those may be read.
TEST_F(HalTest, RestartCaptureInitReadsOnlyTheStreamTable)
{
    ensure_started();
    // The heap block ends exactly after the last record, so a memory checker can report a read
    // beyond it.
    std::vector<EncoderStreamParam> table(CAPTURE_STREAMS);  // nothing past its end
    memset(table.data(), 0, table.size() * sizeof table[0]);
    table[0].pal = 1;
    table[2].width = 704;
    hal_capture_init(2, table.data());
    EXPECT_EQ(hal_capture_block_pal(), 1);
    EXPECT_EQ(hal_capture_block_width(2), 704);
    // Changing both values and initialising again shows that the table is read at every call, not
    // only at the first.
    table[0].pal = 0;
    table[2].width = 640;
    hal_capture_init(2, table.data());
    EXPECT_EQ(hal_capture_block_pal(), 0);
    EXPECT_EQ(hal_capture_block_width(2), 640);
}

TEST_F(HalTest, OutputModeAndLayouts)
{
    ensure_started();
    // The start-up already turned the LCD path on: a second request only prints.
    hal_display_set_output(DISPLAY_MODE_LCD_ON);
    EXPECT_TRUE(requests("/dev/qm_mux", IOCTL_SET_MUX_LCD_ONOFF).empty());
    EXPECT_EQ(hal_display_get_output(), DISPLAY_MODE_LCD_ON);

    // The order of the cases matters: the last, unknown type expects mode 0 and channels 3 and 2,
    // left over from type 3 just before it. Each small picture sits in the lower right corner: 320
    // + 160 = 480 and 152 + 120 = 272 on the LCD, 360 + 360 = 720 and 240 + 240 = 480 on
    // composite.
    struct Case {
        int big, type;
        uint8_t mode, main, sub;
        int x, y, w, h;
    } cases[] = {
        {0, 0, 1, 2, 3, 320, 152, 160, 120},
        {0, 1, 0, 2, 3, 320, 152, 160, 120},
        {0, 2, 1, 3, 2, 320, 152, 160, 120},
        {0, 3, 0, 3, 2, 320, 152, 160, 120},
        {1, 7, 0, 3, 2, 360, 240, 360, 240},  // unknown type keeps mode and channels; NTSC composite quarter
    };
    for (const Case& c : cases) {
        hal_display_set_layout(c.big, c.type);
        auto sent = requests("/dev/qm_mux", IOCTL_SET_MUX_DISP);
        ASSERT_FALSE(sent.empty());
        mux_disp d = as<mux_disp>(sent.back());
        EXPECT_EQ(d.mode, c.mode) << c.type;
        EXPECT_EQ(d.ch[0], c.main) << c.type;
        EXPECT_EQ(d.ch[1], c.sub) << c.type;
        EXPECT_EQ(d.x, c.x);
        EXPECT_EQ(d.y, c.y);
        EXPECT_EQ(d.w, c.w);
        EXPECT_EQ(d.h, c.h);
    }
    hal_display_set_cvbs_res(1);
    auto cvbs = requests("/dev/qm_mux", IOCTL_SET_MUX_CVBS_RES);
    ASSERT_EQ(cvbs.size(), 1u);
    EXPECT_EQ(as<mux_rect>(cvbs[0]).w, 720);
    EXPECT_EQ(as<mux_rect>(cvbs[0]).h, 576);
    hal_display_zoom_preset();
    mux_scale_rect z = as<mux_scale_rect>(requests("/dev/qm_mux", IOCTL_SET_MUX_ZOOM).back());
    // The crop is centred: 34 columns are left out on each side of 412, which adds up to 480, and
    // the rest is stretched to the full width.
    EXPECT_EQ(z.src.x, 34);
    EXPECT_EQ(z.src.w, 412);
    EXPECT_EQ(z.dst.w, 480);
    EXPECT_EQ(z.dst.h, 272);
}

TEST_F(HalTest, CaptureHandOverAndWindows)
{
    ensure_started();
    EXPECT_EQ(hal_capture_set_osd_front(1, 4, 0, 0, 8, 8, nullptr), -1);
    EXPECT_EQ(hal_capture_set_osd_rear(1, 3, 280, 670, 1000, 42, nullptr), 0);
    EXPECT_EQ(requests("/dev/video1", VIDIOC_USER_SET_OSD3).size(), 1u);

    hal_capture_set_camera_frame(0, 1920, 1080, 1280, 720);
    CameraFrameRecord w = as<CameraFrameRecord>(requests("/dev/video0", VIDIOC_USER_SET_CAMERA_FRAME).back());
    // The window is centred in the input: (1920 - 1280) / 2 = 320 and (1080 - 720) / 2 = 180.
    EXPECT_EQ(w.x, 320);
    EXPECT_EQ(w.y, 180);
    EXPECT_EQ(w.w, 1280);
    EXPECT_EQ(w.h, 720);

    // Starting from -1 shows that both sizes are written even when the call reports no camera.
    int cw = -1, chh = -1;
    EXPECT_EQ(hal_capture_isconnected_camera(3, &cw, &chh), -1);
    EXPECT_EQ(cw, 0);
    EXPECT_EQ(chh, 0);
    EXPECT_EQ(hal_capture_isconnected_camera(0, &cw, &chh), 0);
    EXPECT_EQ(cw, 1920);

    // GPS while the G-sensor hand-over holds the capture mutex: dropped.
    g_gps_inside_gsensor = 99;
    hal_capture_set_gsensor(0.1f, 0.2f, 0.3f);
    EXPECT_EQ(g_gps_inside_gsensor, -1);
    EXPECT_EQ(hal_capture_set_gps(nullptr), -1);
    gps_capture_data g{};
    g.dir_lati = 1;
    g.dir_long = 1;
    g.speed = 55.5f;
    g.lati = 37.0f;
    g.longi = 127.0f;
    g.day = 7, g.month = 3, g.year = 15, g.hour = 8, g.minute = 9, g.second = 10;
    {
        std::lock_guard<std::mutex> l(g_log_lock);
        g_log.clear();
    }
    // The fix time is UTC: the word must not follow the machine's zone.
    const char* tz = getenv("TZ");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::string saved_tz = tz ? tz : "";
    // In a TZ string the sign is reversed, so this zone lies nine hours east of UTC. A conversion
    // through local time would come out 32400 seconds too low.
    setenv("TZ", "XYZ-9", 1);
    tzset();
    EXPECT_EQ(hal_capture_set_gps(&g), 0);
    // A variable that was not set is removed again rather than left empty, so later tests see the
    // environment they started with.
    if (tz)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    auto sent = requests("/dev/video0", VIDIOC_USER_SET_GPS);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(requests("/dev/video1", VIDIOC_USER_SET_GPS).size(), 1u);
    CaptureGpsRecord r = as<CaptureGpsRecord>(sent[0]);
    // Both direction fields are 1 and end up as bits 0 and 2 of one word, 1 + 4 = 5.
    EXPECT_EQ(r.dirs, 0x5);
    EXPECT_FLOAT_EQ(r.speed, 55.5f);
    EXPECT_FLOAT_EQ(r.longi, 127.0f);
    // The input holds the year as 15, counted from 2000, and the month from 1, so March is 3.
    EXPECT_EQ(r.time, 1425715750);  // 2015-03-07 08:09:10 UTC

    EXPECT_EQ(hal_display_alphablend_set_level(160), 0);
    EXPECT_EQ(as<int32_t>(requests("/dev/fb0", FB_SET_ALPHA_LEVEL).back()), 160);
}

TEST_F(HalTest, ModeChangeSendsTheParkingRow)
{
    ensure_started();
    EncoderVideoChangeMode(0);
    auto sent = requests("/dev/vpu_enc", VPU_ENC_CHANGE_PARAM);
    ASSERT_EQ(sent.size(), 1u);
    VpuEncChange c = as<VpuEncChange>(sent[0]);
    EXPECT_EQ(c.enable[0], 1);
    EXPECT_EQ(c.enable[1], 1);
    // The bitrate is found at row 0, quality 2 of the parking table, the same place that gives
    // 5120 in the driving table.
    EXPECT_EQ(c.bitrate[0], 11776);  // parking, 1920x1080, quality 2
    EXPECT_EQ(c.bitrate[1], 4608);   // parking, 1280x720, quality 2
    EXPECT_EQ(c.fps[0], 25);         // the rate always comes from Record.nFPS
    EXPECT_EQ(c.gop[1], 15);
    EXPECT_EQ(c.enable[2], 0);
    EXPECT_EQ(requests("/dev/vpu_mgr", VPU_MGR_SET_CLOCK).size(), 1u);
    EXPECT_EQ(requests("/dev/video0", VIDIOC_USER_DB).size(), 1u);
}

TEST_F(HalTest, EncoderRequestsWithoutDescriptorAndAudioBusy)
{
    ensure_started();
    EXPECT_EQ(hal_encoder_set_clock(1), 1);
    VpuClock clk = as<VpuClock>(requests("/dev/vpu_mgr", VPU_MGR_SET_CLOCK).back());
    EXPECT_EQ(clk.kind, 2);
    EXPECT_EQ(clk.width, 1280);
    EXPECT_EQ(clk.height, 1024);
    EXPECT_EQ(clk.value, 0x18000);
    EXPECT_EQ(clk.fps, 30);
    // This function keeps the last mode it applied and refuses a repeat. The direct
    // hal_encoder_set_clock(1) above does not count for it, so the first call here still returns
    // 0.
    EXPECT_EQ(EncoderVideoSetClock(1), 0);
    EXPECT_EQ(EncoderVideoSetClock(1), -1);  // same mode: encoder untouched
}

}  // namespace
