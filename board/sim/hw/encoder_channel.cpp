// One encoder channel per main stream: once the encoder is started, every
// streaming recording device (/dev/video0 front, /dev/video1 rear) is
// rendered by the synthetic camera at its configured rate, gets its
// overlay pictures, feeds its display stream, and is encoded with libx264
// into the output ring that the recorder maps from /dev/vpu_enc.
#include "encoder_channel.h"

#include "board.h"
#include "camera.h"
#include "clock.h"
#include "devices.h"
#include "fsh.h"
#include "hw_state.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <sys/prctl.h>
#include <thread>
#include <vector>

extern "C" {
#include <x264.h>
}

namespace simhw {

namespace {

int resolution_index(int w, int h)
{
    static const int t[][3] = {{1920, 1080, 0}, {1280, 720, 1}, {720, 576, 2}, {720, 480, 2}, {720, 288, 3},
                               {720, 240, 3},   {360, 288, 4},  {360, 240, 4}, {800, 480, 5}, {640, 480, 6}};
    for (auto& e : t)
        if (e[0] == w && e[1] == h) return e[2];
    return 0;
}

// One main stream: camera -> x264 -> ring.
struct EncoderChannel {
    int ch;
    std::thread thread;
    std::atomic<bool> run{true};
    std::atomic<bool> reconfigure{false};
    int fps = 0, bitrate = 0, width = 0, height = 0;

    explicit EncoderChannel(int c) : ch(c) { thread = std::thread([this] { loop(); }); }
    ~EncoderChannel()
    {
        run.store(false);
        if (thread.joinable()) thread.join();
    }

    // What the channel's devices ask of this frame, taken under the lock;
    // a size of 0 while the stream is off.
    struct Wanted {
        int width = 0, height = 0, fps = 0, bitrate = 0;
        CaptureGpsRecord gps{};
        CaptureGsensorRecord gs{};
        OsdSlot osd[4];
        bool display = false;
        int disp_w = 0, disp_h = 0;
        bool on() const { return width && height && fps > 0 && fps <= 31; }
    };

    // The running stream.
    x264_t* enc = nullptr;
    std::unique_ptr<SimCamera> cam;
    std::vector<uint8_t> pic;
    uint64_t n = 0;   // frames of this stream since it started
    uint32_t fc = 0;  // frame counter inside the group
    uint8_t seq = 0;
    Clock::time_point start;
    struct timeval t0 {};
    int64_t clock_off = 0;
    bool active = false;

    void loop()
    {
        char name[16];
        snprintf(name, sizeof name, "sim_enc%d", ch);
        prctl(PR_SET_NAME, name);
        while (run.load()) {
            Wanted w = wanted();
            if (!w.on()) {
                stop_stream();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (!configure(w)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            if (!due()) continue;
            frame(w);
        }
        stop_stream();
    }

    Wanted wanted()
    {
        Hw& h = hw();
        Wanted w;
        std::lock_guard<std::mutex> l(h.m);
        const CaptureState& c = h.cap[ch];
        const VpuEncEntry& e = h.param.entry[ch];
        bool on = h.started && h.param_set && e.enable && c.streaming && (ch == 0 || rear_present_locked(h, false));
        if (!on) return w;
        w.width = e.width;
        w.height = e.height;
        w.fps = e.fps;
        w.bitrate = e.bitrate;
        w.gps = c.gps;
        w.gs = c.gsensor;
        for (int i = 0; i < 4; i++) w.osd[i] = c.osd[i];
        w.display = h.cap[ch + 2].streaming;
        w.disp_w = h.cap[ch + 2].width;
        w.disp_h = h.cap[ch + 2].height;
        return w;
    }

    void stop_stream()
    {
        if (enc) x264_encoder_close(enc);
        enc = nullptr;
        active = false;
    }

    // Opens the encoder for a new stream, size or rate (the stamps go on
    // from the last picture), or takes a new bitrate. False when x264
    // would not open.
    bool configure(const Wanted& w)
    {
        if (active && !reconfigure.exchange(false) && w.width == width && w.height == height && w.fps == fps) {
            if (w.bitrate != bitrate) {
                bitrate = w.bitrate;
                x264_param_t p;
                x264_encoder_parameters(enc, &p);
                p.rc.i_bitrate = bitrate;
                p.rc.i_vbv_max_bitrate = bitrate;
                x264_encoder_reconfig(enc, &p);
            }
            return true;
        }
        if (enc) x264_encoder_close(enc);
        int old_fps = fps > 0 ? fps : w.fps;
        width = w.width;
        height = w.height;
        fps = w.fps;
        bitrate = w.bitrate;
        enc = open_encoder();
        if (!enc) {
            fprintf(stderr, "sim vpu_enc: x264 open failed for %dx%d\n", width, height);
            active = false;
            return false;
        }
        cam = std::make_unique<SimCamera>(width, height, ch * 7);
        pic.assign(cam->frame_size(), 0);
        if (!active) {
            board_gettimeofday(&t0);
            clock_off = board_clock_offset();
        } else if (n > 0) {
            // New rate: the next picture follows the last one.
            int64_t us = (int64_t)t0.tv_usec + (int64_t)(n * 1000000 / old_fps);
            t0.tv_sec += us / 1000000;
            t0.tv_usec = us % 1000000;
        }
        n = 0;
        start = Clock::now();
        fc = 0;
        active = true;
        return true;
    }

    // Paces the camera at its rate on the simulated clock: false while the
    // next picture is not due (after a sleep of at most 20 ms).
    bool due()
    {
        Hw& h = hw();
        auto due = start + std::chrono::microseconds((int64_t)(n * 1e6 / fps / h.speed.load()));
        auto now = Clock::now();
        if (now < due) {
            std::this_thread::sleep_until(std::min(due, now + std::chrono::milliseconds(20)));
            return Clock::now() >= due;
        }
        if (now - due > std::chrono::milliseconds(50)) h.late[ch]++;
        return true;
    }

    // One picture: stamped from the board clock, rendered, overlaid, shown
    // and encoded.
    void frame(const Wanted& w)
    {
        if (int64_t off = board_clock_offset(); off != clock_off) {
            t0.tv_sec += (time_t)(off - clock_off);
            clock_off = off;
        }
        int64_t us = (int64_t)t0.tv_usec + (int64_t)(n * 1000000 / fps);
        struct timeval tv;
        tv.tv_sec = t0.tv_sec + us / 1000000;
        tv.tv_usec = us % 1000000;
        cam->render(pic.data(), n, (double)(tv.tv_sec % 86400) + tv.tv_usec / 1e6, fps);
        blend_osd(pic.data(), w.osd);
        if (w.display) feed_mux(ch + 2, pic.data(), width, height, w.disp_w, w.disp_h);
        encode(enc, pic.data(), n, fc, seq, tv, w.gps, w.gs);
        enc_stats_refresh();
        n++;
    }

    x264_t* open_encoder()
    {
        x264_param_t p;
        if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return nullptr;
        p.i_width = width;
        p.i_height = height;
        p.i_csp = X264_CSP_I420;
        p.i_fps_num = (uint32_t)fps;
        p.i_fps_den = 1;
        p.i_keyint_max = fps;  // one key frame a second
        p.i_keyint_min = fps;
        p.i_scenecut_threshold = 0;
        p.i_bframe = 0;
        p.b_repeat_headers = 1;  // SPS and PPS before every IDR
        p.b_annexb = 1;
        p.b_aud = 0;
        p.i_log_level = X264_LOG_NONE;
        p.i_threads = width >= 1920 ? 4 : 2;
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = bitrate > 0 ? bitrate : 4096;
        p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
        p.rc.i_vbv_buffer_size = std::min(p.rc.i_bitrate, 2000);  // keeps a frame far below 19 bits of length
        if (x264_param_apply_profile(&p, "baseline") < 0) return nullptr;
        return x264_encoder_open(&p);
    }

    void blend_osd(uint8_t* y, const OsdSlot* osd)
    {
        for (int i = 0; i < 4; i++) {
            const OsdSlot& o = osd[i];
            if (!o.on || !o.luma || o.w <= 0 || o.h <= 0) continue;
            const uint8_t* bitmap = o.luma->data();
            for (int r = 0; r < o.h; r++) {
                int yy = o.y + r;
                if (yy < 0 || yy >= height) continue;
                for (int c = 0; c < o.w; c++) {
                    int xx = o.x + c;
                    if (xx < 0 || xx >= width) continue;
                    uint8_t v = bitmap[(size_t)r * o.w + c];
                    if (v) y[(size_t)yy * width + xx] = v;
                }
            }
        }
    }

    void encode(x264_t* enc, uint8_t* frame, uint64_t n, uint32_t& fc, uint8_t& seq, const struct timeval& tv,
                const CaptureGpsRecord& gps, const CaptureGsensorRecord& gs)
    {
        x264_picture_t in, out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        in.img.plane[0] = frame;
        in.img.plane[1] = frame + (size_t)width * height;
        in.img.plane[2] = in.img.plane[1] + (size_t)width * height / 4;
        in.img.i_stride[0] = width;
        in.img.i_stride[1] = in.img.i_stride[2] = width / 2;
        in.i_pts = (int64_t)n;
        in.i_type = (n % (uint64_t)fps == 0) ? X264_TYPE_IDR : X264_TYPE_AUTO;
        x264_nal_t* nals = nullptr;
        int nn = 0;
        int bytes = x264_encoder_encode(enc, &nals, &nn, &in, &out);
        if (bytes <= 0) {
            hw().dropped[ch]++;
            return;
        }
        bool key = out.b_keyframe;
        if (key) fc = 0;
        if ((uint32_t)bytes > FSH_MAX_VL) {
            fprintf(stderr, "sim vpu_enc: ch%d frame of %d bytes exceeds the entry limit, dropped\n", ch, bytes);
            hw().dropped[ch]++;
            return;
        }
        FSH fsh;
        fsh_clear(&fsh);
        fsh.seqnum = seq++;
        fsh_set_ch_res_len(&fsh, (uint32_t)ch, (uint32_t)resolution_index(width, height), (uint32_t)(FSH_SIZE + bytes));
        fsh.sec = (int32_t)tv.tv_sec;
        fsh.msec = (uint16_t)(tv.tv_usec / 1000);
        fsh_set_codectype(&fsh, 1);
        fsh_set_vl_al(&fsh, (uint32_t)bytes, 0);
        fsh_set_vop_fps(&fsh, key ? 1 : 0, (uint32_t)fps);
        fsh_set_fc(&fsh, fc);
        fsh.state |= 0x02;
        fsh.x = gs.x;
        fsh.y = gs.y;
        fsh.z = gs.z;
        fsh.gps_flags = (uint8_t)(gps.dirs & 0xFF);
        fsh.reserved53 = (uint8_t)(gps.dirs >> 8);
        fsh.speed = gps.speed;
        fsh.lati = gps.lati;
        fsh.longi = gps.longi;
        fsh.time = gps.time;
        fc++;
        // The NAL payloads of one picture are contiguous in x264's buffer.
        hw().ring.write(fsh, nals[0].p_payload, (size_t)bytes, nullptr, 0, fps);
        hw().frames[ch]++;
    }
};

std::unique_ptr<EncoderChannel> g_enc[2];  // under hw().m

}  // namespace

void encoders_ensure()
{
    for (int i = 0; i < 2; i++)
        if (!g_enc[i]) g_enc[i] = std::make_unique<EncoderChannel>(i);
}

void encoders_stop()
{
    std::unique_ptr<EncoderChannel> enc[2];
    {
        std::lock_guard<std::mutex> l(hw().m);
        for (int i = 0; i < 2; i++) enc[i] = std::move(g_enc[i]);
    }
    for (auto& e : enc) e.reset();  // joins the thread outside the lock it takes
}

}  // namespace simhw
