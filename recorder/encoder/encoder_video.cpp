// Video encoder control.
#include "encoder/encoder_video.h"
#include "encoder/pending_motion.h"
#include "encoder/encoder_manager.h"

#include "board.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "hal/plume/hal_capture.h"
#include "core/debug.h"
#include "system_config.h"
#include "core/tick.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#define ENC_VIDEO_FILE "encoder/encoder.video"

// Indexed by resolution * 3 + quality, as table_index computes; the parking table uses the same
// layout.
const int32_t g_bitrate_driving[ENC_RESOLUTIONS * ENC_QUALITIES] = {
    3072, 4096, 5120,  // 1920x1080
    7168, 7168, 7168,  // 1280x720
    7168, 7168, 7168,  // 720x576 / 720x480
    2048, 3072, 4096,  // 720x288 / 720x240
    512,  1024, 1024,  // 360x288 / 360x240
    512,  1024, 2048,  // 800x480
    512,  1024, 2048,  // 640x480
};
const int32_t g_bitrate_parking[ENC_RESOLUTIONS * ENC_QUALITIES] = {
    7680, 9728, 11776, 2560, 3584, 4608, 6656, 8704, 10752, 1536, 1536,
    1536, 512,  1024,  1024, 512,  1024, 2048, 512,  1024,  2048,
};

namespace {

// Entries 0 and 1 are the main streams of the front and rear cameras, 2 and 3 their substreams.
EncoderStreamParam g_param[4];
VpuEncChange g_change;
// 0 means the rear camera is on; other values mean off.
std::atomic<int> g_rear_status{0};
std::atomic<int> g_running{0};
// -1 matches neither clock mode, so the first EncoderVideoSetClock call with 0 or 1 is carried
// out.
int g_clock_state = -1;
int g_clock_calls = 0;
int g_quant = -1;

// Out-of-range settings fall back to index 0 on their own axis, so a bad configuration value
// cannot read past the table. Resolution 1 with quality 2 gives 1 * 3 + 2 = 5; resolution 9 with
// quality 2 gives 2.
int table_index(int resol, int quality)
{
    if (resol < 0 || resol >= ENC_RESOLUTIONS) resol = 0;
    if (quality < 0 || quality >= ENC_QUALITIES) quality = 0;
    return resol * ENC_QUALITIES + quality;
}

void fill_stream(EncoderStreamParam* p, int fps, int resol, int pal, int sub, int bitrate, int w, int h)
{
    memset(p, 0, sizeof *p);
    p->fps = fps;
    p->resol = resol;
    p->pal = pal;
    p->substream = sub;
    p->bitrate = bitrate;
    p->width = (uint16_t)w;
    p->height = (uint16_t)h;
    EncoderGetQuantDefaults(resol, &p->init_quant, &p->min_quant, &p->max_quant);
}

void print_clocks()
{
    std::string text;
    if (board_read_node("/proc/clocks", &text)) fputs(text.c_str(), stdout);
}

}  // namespace

extern "C" {

const EncoderStreamParam* EncoderVideoGetParamTable() { return g_param; }
const VpuEncChange* EncoderVideoGetLastChange() { return &g_change; }

// Rebuilds all four entries of g_param from the current configuration. The main streams take their
// bitrate from the driving table, while the substreams use a fixed 1024 and a size from
// GetSubSize. Callers that read quantiser limits from g_param run this first to pick up
// configuration changes.
void EncoderVideoLoadParameter()
{
    SystemConfig* cfg = GetSystemConfig();
    int pal = cfg->System.bPAL;
    int sub = cfg->RecMan.bSubStream;
    for (int i = 0; i < 2; i++) {
        const RecordConfig& r = cfg->camera[i].Record;
        EncoderResolution size{0, 0};
        EncoderGetResolution(&size, r.nResol, pal);
        fill_stream(&g_param[i], r.nFPS, r.nResol, pal, sub, g_bitrate_driving[table_index(r.nResol, r.nQuality)],
                    size.width, size.height);
        const RecordConfig& s = cfg->camera[i + 2].Record;
        int w = 0, h = 0;
        GetSubSize(i == 0 ? 2 : 3, &w, &h);
        fill_stream(&g_param[i + 2], s.nFPS, s.nResol, pal, sub, 1024, w, h);
    }
}

// Returns the value from hal_encoder_configure, or 0 when configuring or starting the encoder
// fails, in which case capture and display are not touched. The display is switched off before
// capture is set up and comes back on once source, output and layout are chosen.
int EncoderVideoInit()
{
    EncoderVideoLoadParameter();
    int cams = MAX_CAMERA_CHANNEL;
    int fd = hal_encoder_configure(cams, g_param);
    if (!fd) return 0;
    if (!hal_encoder_start()) return 0;
    hal_encoder_set_audio_frame_size(1 * 2 * 2048);

    hal_display_set_onoff(0);
    hal_capture_init(cams, g_param);
    hal_capture_set_sensor_types(GetFrontSensorType(), GetRearSensorType());

    if (cams >= 2) {
        for (int dev = 0; dev < 4; dev++) {
            // Device 3 is the rear camera's second capture device; it is left out for this sensor,
            // and EncoderVideoStart makes the same exception.
            if (dev == 3 && GetRearSensorType() == DEV_CAMERA_TVP5150) continue;
            hal_capture_start(dev);
        }
    } else {
        hal_capture_start(0);
        hal_capture_start(2);
    }
    g_running.store(1);
    // Motion detection: stopped, configured for the streams just set up,
    // then started.
    sw_motiondetect_stop();
    sw_motiondetect_config();
    init_motion_detect();

    if (GetDeviceInfo()->liveDisplay != DEV_LIVE_DISPLAY_CVBS_ONLY) {
        int w = 0, h = 0;
        hal_display_get_lcd_size(&w, &h);
        // A panel taller than it is wide, such as 480x800, needs the picture turned; 3 selects 270
        // degrees.
        if (w < h) {
            printf(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : \t\t\t\t\trotation : %dx%d, "
                   "rotation=270\n",
                   w, h);
            hal_display_set_rotate(3);
        } else {
            printf(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : rotate 0\n");
            hal_display_set_rotate(0);
        }
    }
    int pal = g_param[0].pal;
    hal_display_set_cvbs_res(pal);
    if (GetDeviceInfo()->liveDisplay != DEV_LIVE_DISPLAY_CVBS_ONLY) {
        int w = 0, h = 0;
        hal_capture_lcd_size(&w, &h);
        hal_display_set_lcd_res(w, h);
        printf(" >>>>> app:lcd : %dx%d\n", w, h);
    }
    hal_display_set_source(0);
    hal_display_set_output(DISPLAY_MODE_LCD_ON);
    // Layout 0 needs two cameras and a rear camera reported as on; otherwise layout 1 is used.
    hal_display_set_layout(0, g_rear_status.load() == 0 && cams >= 2 ? 0 : 1);
    hal_display_set_onoff(1);
    hal_capture_set_debug(0);
    hal_encoder_set_debug(0);
    print_clocks();
    return fd;
}

// Switches bitrates between driving (1) and parking (0), taking the parking index from the
// camera's ParkRecord settings. Any other value sends a change record with every field zero, so no
// stream is enabled in it. The call blocks for about two seconds in the two valid modes.
int EncoderVideoChangeMode(int normal)
{
    EncoderVideoLoadParameter();
    memset(&g_change, 0, sizeof g_change);
    if (normal == 0 || normal == 1) {
        SystemConfig* cfg = GetSystemConfig();
        int cams = MAX_CAMERA_CHANNEL;
        for (int i = 0; i < cams && i < 2; i++) {
            const CameraConfig& c = cfg->camera[i];
            g_change.enable[i] = 1;
            g_change.fps[i] = g_change.gop[i] = GetRecordFPS(i);
            g_change.bitrate[i] = normal == 1 ? g_bitrate_driving[table_index(c.Record.nResol, c.Record.nQuality)]
                                              : g_bitrate_parking[table_index(c.ParkRecord.nResol,
                                                                              c.ParkRecord.nQuality)];
            g_change.max_quant[i] = g_param[i].max_quant;
            g_change.min_quant[i] = g_param[i].min_quant;
        }
        // The display stays off while the clock changes and for a second afterwards.
        hal_display_set_onoff(0);
        hal_encoder_set_clock(0);
        sleep_msec(1000);
        hal_display_set_onoff(1);
    }
    printf("\n\n\n ####################");
    hal_encoder_change_param(&g_change);
    sleep_msec(1000);
    hal_capture_user_db();
    printf(" ####################\n\n");
    return 0;
}

int EncoderVideoStop(int ch)
{
    // The exchange makes a repeated stop harmless: without a start in between, the second call
    // just logs. One flag serves both channels.
    if (g_running.exchange(0)) {
        if (ch == 0) {
            hal_capture_stop(0);
            hal_capture_stop(2);
        } else {
            hal_capture_stop(1);
            hal_capture_stop(3);
        }
    }
    printf("[%s:%d] EncoderVideoStop(ch:%d)\n", ENC_VIDEO_FILE, __LINE__, ch);
    return 1;
}

int EncoderVideoClose()
{
    hal_capture_close_all();
    board_write_node("/sys/devices/platform/tcc-i2c.2/i2c-2/2-007f/rst", "0");
    board_write_node("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/disable", "0");
    hal_encoder_stop();
    return 1;
}

// Records the status for the rear camera alone; a front status is printed and not kept.
// EncoderVideoInit reads the stored value when it picks the layout.
void EncoderVideoSetRearStatus(int rear, int status)
{
    if (rear) g_rear_status.store(status);
    printf(">>>>> app[%s:%d] first %s camera Status : %s\n", ENC_VIDEO_FILE, __LINE__, rear ? "Rear" : "Front",
           status == 0 ? "ON" : "OFF");
}

int EncoderVideoGetRearStatus() { return g_rear_status.load(); }

int EncoderVideoStart(int ch)
{
    if (g_running.load()) return 1;
    // Set before the long waits below, so a call arriving during them returns 1 at once. The whole
    // start blocks for about twelve seconds.
    g_running.store(1);
    sleep_msec(2000);
    if (ch == 0) {
        if (GetFrontSensorType() == 10) hal_capture_user_d1();
        hal_capture_start(0);
        hal_capture_start(2);
    } else {
        hal_capture_start(1);
        if (GetRearSensorType() != DEV_CAMERA_TVP5150) hal_capture_start(3);
    }
    printf("[%s:%d] >>>>> EncoderVideoStart(ch:%d)\n", ENC_VIDEO_FILE, __LINE__, ch);
    sleep_msec(10000);
    hal_display_set_source(0);
    hal_display_set_output(DISPLAY_MODE_LCD_ON);
    hal_display_set_layout(0, 1);
    return 1;
}

// Mode 1 is full rate with the high clock, other values are reduced rate with the low clock.
// Returns -1 when the mode is already set, before anything is changed.
int EncoderVideoSetClock(int mode)
{
    // 255 cycles by call count: calls 1 and 2 choose mode 0, call 3 chooses mode 1, and so on.
    // Call 2 therefore normally ends in the same-state return below.
    if (mode == 255) mode = (++g_clock_calls % 3 == 0) ? 1 : 0;
    if (mode == g_clock_state) {
        printf(">>>>> [%s:%d] You don't need to set clock, cause the status is same.\n", ENC_VIDEO_FILE, __LINE__);
        return -1;
    }
    EncoderVideoLoadParameter();
    memset(&g_change, 0, sizeof g_change);
    SystemConfig* cfg = GetSystemConfig();
    int cams = MAX_CAMERA_CHANNEL;
    for (int i = 0; i < cams && i < 2; i++) {
        const RecordConfig& r = cfg->camera[i].Record;
        int br = g_bitrate_driving[table_index(r.nResol, r.nQuality)];
        g_change.enable[i] = 1;
        if (mode == 1) {
            // This writes to the shared configuration record itself, so later parameter loads see
            // 30 frames per second as well.
            cfg->camera[i].Record.nFPS = 30;
            g_change.fps[i] = g_change.gop[i] = 30;
            g_change.bitrate[i] = br;
        } else {
            g_change.fps[i] = g_change.gop[i] = 10;
            // Rate and bitrate both drop to a third, which keeps the bits per frame: 3072 at 30
            // frames and 1024 at 10 frames are both 102.4 per frame.
            g_change.bitrate[i] = br / 3;
        }
        g_change.max_quant[i] = g_param[i].max_quant;
        g_change.min_quant[i] = g_param[i].min_quant;
    }
    // The driver's argument runs opposite to mode: 0 asks for the high clock and 1 for the low
    // one.
    hal_encoder_set_clock(mode == 1 ? 0 : 1);
    g_clock_state = mode;
    hal_encoder_change_param(&g_change);
    printf("==============================================\n");
    printf(" Change Clock and Enc information : %s\n", mode == 1 ? "NORMAL(CLOCK:HIGH)" : "NORMAL(CLOCK:LOW)");
    printf("==============================================\n");
    print_clocks();
    return 0;
}

// Only 0 and 2 send new settings to the encoder; another value is just remembered, so that a later
// 0 or 2 counts as a change.
int EncoderVideoSetQuant(int q)
{
    if (q == g_quant) return 0;
    if (q != 0 && q != 2) {
        g_quant = q;
        return 0;
    }
    memset(&g_change, 0, sizeof g_change);
    int cams = MAX_CAMERA_CHANNEL;
    for (int i = 0; i < cams && i < 2; i++) {
        g_change.enable[i] = 1;
        g_change.fps[i] = g_change.gop[i] = g_param[i].fps;
        if (q == 2) {
            // The camera index serves as the resolution row here, independent of the configured
            // resolution: the front camera gets entry 1 (4096) and the rear camera entry 4 (7168).
            g_change.bitrate[i] = g_bitrate_driving[table_index(i, 1)];
            g_change.min_quant[i] = i == 0 ? 24 : 10;
            g_change.max_quant[i] = 40;
        } else {
            g_change.bitrate[i] = g_bitrate_driving[table_index(i, 2)];
            g_change.min_quant[i] = g_param[i].init_quant;
            g_change.max_quant[i] = g_param[i].min_quant;
        }
    }
    hal_encoder_change_param(&g_change);
    g_quant = q;
    printf("\033[1;32m%s\33[0m Current Q = %d\n", "EncoderVideoSetQuant", q);
    return 0;
}

}  // extern "C"
