// Simulated capture, codec and display devices. The cameras feed the
// encoder inside this "kernel": once the encoder is started, every
// streaming recording device (/dev/video0 front, /dev/video1 rear) is
// encoded with libx264 at its configured rate and written into the output
// ring that the recorder maps from /dev/vpu_enc, exactly as the board's
// driver lays it out.
#include "sim_hw.h"

#include "board.h"
#include "camera.h"
#include "clock.h"
#include "data_queue_ring.h"
#include "dev.h"
#include "fsh.h"
#include "mux_sim.h"
#include "plume_video.h"
#include "vpu_codec.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/videodev2.h>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

extern "C" {
#include <x264.h>
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSensorW[4] = {1920, 1280, 1920, 1280};
constexpr int kSensorH[4] = {1080, 720, 1080, 720};
constexpr uint32_t kEndOffset = DQ_ENC_DATA_SIZE - 0x100000;  // an entry never exceeds 1 MiB
constexpr int kLcdW = 480, kLcdH = 272;

// An overlay picture as the driver holds it: its own copy of the luma
// plane, taken at the request (a driver cannot keep the caller's address;
// the caller redraws or frees its buffer afterwards). Shared so that the
// encoder loop's per-frame copy of the slots copies no pixels.
struct OsdSlot {
    bool on = false;
    int x = 0, y = 0, w = 0, h = 0;
    std::shared_ptr<const std::vector<uint8_t>> luma;
};
constexpr int kOsdMaxW = 1920, kOsdMaxH = 1080;

struct CaptureState {
    bool streaming = false;
    bool fmt_set = false;
    int width = 0, height = 0;
    CameraFrameRecord window{};
    CaptureGpsRecord gps{};
    CaptureGsensorRecord gsensor{};
    OsdSlot osd[4];
    int debug = 0;
};

// The encoder's output ring, written the way the board's driver does.
class Ring {
public:
    Ring()
    {
        void* p = ::mmap(nullptr, DQ_ENC_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
        reset();
    }
    ~Ring()
    {
        if (base_) ::munmap(base_, DQ_ENC_MAP_SIZE);
    }
    uint8_t* base() const { return base_; }
    DataQueueHeader* hdr() const { return reinterpret_cast<DataQueueHeader*>(base_ + DQ_ENC_HEADER_OFFSET); }
    QUnit* index() const { return reinterpret_cast<QUnit*>(base_ + DQ_ENC_INDEX_OFFSET); }

    void reset()
    {
        std::lock_guard<std::mutex> l(m_);
        if (!base_) return;
        memset(base_ + DQ_ENC_HEADER_OFFSET, 0, sizeof(DataQueueHeader) + DQ_INDEX_COUNT * sizeof(QUnit));
        DataQueueHeader* h = hdr();
        h->wr = 0;
        h->push = 0;
        h->vaild_end = 0;
        h->end_offset = (int32_t)kEndOffset;
        h->loop = 1;
        valid_ = 0;
        seq_ = 0;
    }

    // Writes one entry: the header, then the parts of its payload.
    bool write(const FSH& fsh, const uint8_t* a, size_t alen, const uint8_t* b, size_t blen, int gop)
    {
        size_t size = FSH_SIZE + alen + blen;
        if (!base_ || size > 0x100000) return false;
        {
            std::lock_guard<std::mutex> l(m_);
            DataQueueHeader* h = hdr();
            QUnit* ix = index();
            int32_t wr = h->wr;
            // Retire what this entry overwrites; keep one index slot free.
            while (valid_ > 0) {
                const QUnit& o = ix[h->vaild_end];
                bool overlap = o.data_offset < wr + (int64_t)size && o.data_offset + (int64_t)o.data_size > wr;
                if (!overlap && valid_ < DQ_INDEX_COUNT - 1) break;
                dq_store_release(&h->vaild_end, (h->vaild_end + 1) % DQ_INDEX_COUNT);
                valid_--;
            }
            memcpy(base_ + wr, &fsh, FSH_SIZE);
            if (alen) memcpy(base_ + wr + FSH_SIZE, a, alen);
            if (blen) memcpy(base_ + wr + FSH_SIZE + alen, b, blen);
            int32_t push = h->push;
            int32_t loop = h->loop;
            QUnit& u = ix[push];
            u.vop = fsh_vop(&fsh);
            u.gop = gop;
            u.data_offset = wr;
            u.data_size = (int32_t)size;
            dq_store_release(&u.loop, loop);
            valid_++;
            wr += (int32_t)size;
            if (wr >= (int32_t)kEndOffset) {
                // Entries of the last pass behind this point are older than
                // everything at the start of the area: retire them now.
                while (valid_ > 0 && ix[h->vaild_end].data_offset >= wr - (int32_t)size &&
                       h->vaild_end != push) {
                    dq_store_release(&h->vaild_end, (h->vaild_end + 1) % DQ_INDEX_COUNT);
                    valid_--;
                }
                wr = 0;
            }
            h->wr = wr;
            push++;
            if (push >= DQ_INDEX_COUNT) {
                push = 0;
                dq_store_release(&h->loop, loop == 1 ? 2 : 1);
            }
            dq_store_release(&h->push, push);
            seq_++;
        }
        cv_.notify_all();
        return true;
    }

    // Blocks until the next entry has been written (at most timeout).
    void wait(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> l(m_);
        uint64_t s = seq_;
        cv_.wait_for(l, timeout, [&] { return seq_ != s; });
    }

private:
    uint8_t* base_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    int valid_ = 0;
    uint64_t seq_ = 0;
};

struct EncoderChannel;

struct Hw {
    std::mutex m;
    CaptureState cap[4];
    bool rear_fallback = true;  // rear camera when the board root has no check node
    bool rear_cached = true;
    Clock::time_point rear_next{};  // when the check node is read again
    Ring ring;
    VpuEncParam param{};
    bool param_set = false;
    bool started = false;
    int video_mode = 0;
    int audio_frame_size = 4096;
    int debug = 0;
    VpuClock clock{};
    std::unique_ptr<EncoderChannel> enc[2];
    std::atomic<double> speed{1.0};
    // Audio pacing: block k is due at audio_start + k * block duration.
    bool audio_started = false;
    Clock::time_point audio_start;
    uint64_t audio_blocks = 0;
    int32_t audio_t0_sec = 0, audio_t0_usec = 0;
    int64_t audio_clock_off = 0;
    std::atomic<uint64_t> frames[2]{}, dropped[2]{}, late[2]{};
    std::atomic<uint64_t> audio_count{0};
};

Hw& hw()
{
    static Hw* h = new Hw;  // lives as long as the process, like the driver
    return *h;
}

// The rear camera is plugged in when the board's rear video front-end says
// so on its check node, which the launcher writes for the board it lays
// out (and the car's control interface changes when the camera is pulled).
// A board root without the node keeps board_sim_set_rear_camera's setting.
// The encoder loop asks per frame and reads the node at most every 200 ms;
// a device request reads it each time. Called with h.m held.
constexpr char kRearCheckNode[] = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check";

bool rear_present_locked(Hw& h, bool fresh)
{
    auto now = Clock::now();
    if (fresh || now >= h.rear_next) {
        std::string text;
        h.rear_cached = board_read_node(kRearCheckNode, &text, 16) ? strtol(text.c_str(), nullptr, 10) != 0
                                                                   : h.rear_fallback;
        // A front-end the programs disabled sends no picture.
        h.rear_cached = h.rear_cached && sim_rear_enabled();
        h.rear_next = now + std::chrono::milliseconds(200);
    }
    return h.rear_cached;
}

// The board clock's offset from the host's, in whole seconds: it changes
// only when the board's time is set. The encoder stamps frames from the
// clock as the board's driver does, so a clock step moves the stamps too.
int64_t board_clock_offset()
{
    struct timeval b, h;
    board_gettimeofday(&b);
    gettimeofday(&h, nullptr);
    int64_t us = ((int64_t)b.tv_sec - h.tv_sec) * 1000000 + (b.tv_usec - h.tv_usec);
    return us >= 0 ? (us + 500000) / 1000000 : -((-us + 500000) / 1000000);
}

double env_speed()
{
    const char* s = getenv("BOARD_SIM_SPEED");
    if (!s || !*s) return 1.0;
    double v = atof(s);
    return v > 0 ? v : 1.0;
}

int resolution_index(int w, int h)
{
    static const int t[][3] = {{1920, 1080, 0}, {1280, 720, 1}, {720, 576, 2}, {720, 480, 2}, {720, 288, 3},
                               {720, 240, 3},   {360, 288, 4},  {360, 240, 4}, {800, 480, 5}, {640, 480, 6}};
    for (auto& e : t)
        if (e[0] == w && e[1] == h) return e[2];
    return 0;
}

// ---- display streams into the multiplexer ----------------------------------
//
// The capture driver of a display stream (/dev/video2 front, /dev/video3
// rear) hands every picture to the multiplexer module through its hook
// (fcn_tcc_live_push2/3): a frame record pointing at the picture in
// reserved memory. The module queues the record, not the picture, and its
// compositor reads the picture later by physical address, so each stream
// turns a ring of buffers as the driver's capture buffers do. Each buffer
// also carries the small luma image that motion detection reads.

constexpr int kMuxBufs = 8;          // the module holds at most 2 queued + 1 shown
constexpr int kMotionW = 480, kMotionH = 272;  // the module's default motion image

struct MuxFeed {
    std::mutex m;
    size_t cap = 0;  // bytes of each buffer
    uint8_t* ptr[kMuxBufs]{};
    uint32_t phys[kMuxBufs]{};
    int next = 0;
};

MuxFeed& mux_feed(int dev)
{
    static MuxFeed* feeds = new MuxFeed[2];  // driver memory: never given back
    return feeds[dev == 3 ? 1 : 0];
}

// Nearest-pixel resampling of one plane.
void resample(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh)
{
    for (int y = 0; y < dh; y++) {
        const uint8_t* row = src + (size_t)(y * sh / dh) * sw;
        uint8_t* out = dst + (size_t)y * dw;
        for (int x = 0; x < dw; x++) out[x] = row[x * sw / dw];
    }
}

// The shown picture as PNG in the board root, refreshed every
// BOARD_SIM_LCD_PNG_MS (default 1000, 0 = never) while the display runs;
// written whole (temporary file, then rename) so a reader never sees half.
constexpr char kLcdPng[] = "/var/run/lcd.png";

int lcd_png_interval_ms()
{
    static const int ms = [] {
        const char* e = getenv("BOARD_SIM_LCD_PNG_MS");
        return e && *e ? std::max(0, atoi(e)) : 1000;
    }();
    return ms;
}

void maybe_write_lcd_png()
{
    static std::mutex m;
    static Clock::time_point next{};
    int ms = lcd_png_interval_ms();
    if (ms <= 0) return;
    std::unique_lock<std::mutex> l(m, std::try_to_lock);
    if (!l.owns_lock() || Clock::now() < next) return;
    next = Clock::now() + std::chrono::milliseconds(ms);
    std::string path;
    if (!board_resolve(kLcdPng, &path)) return;
    std::string tmp = path + ".tmp";
    if (mux_sim_write_png(0, tmp.c_str()) == 0) {
        if (rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
    } else {
        unlink(tmp.c_str());
    }
}

// The video layer as the display shows it, as shared memory of the board
// root for the screen's viewers: var/run/video0, 480x272 pixels of
// 0x00RRGGBB, rewritten at most every 100 ms while the display runs; the
// viewers map it and read it when they like.
constexpr char kVideoLayer[] = "/var/run/video0";
constexpr unsigned long kDisp0Layer = 0xF3000600UL;  // the video layer's register block

uint8_t clamp8(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

void maybe_write_video_layer()
{
    static std::mutex m;
    static Clock::time_point next{};
    static uint32_t* map = nullptr;
    static std::string mapped_root;
    std::unique_lock<std::mutex> l(m, std::try_to_lock);
    if (!l.owns_lock() || Clock::now() < next) return;
    next = Clock::now() + std::chrono::milliseconds(100);
    constexpr size_t len = (size_t)kLcdW * kLcdH * 4;
    if (!map || mapped_root != board_root()) {
        if (map) munmap(map, len);
        map = nullptr;
        std::string path;
        if (!board_resolve(kVideoLayer, &path)) return;
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        if (ftruncate(fd, (off_t)len) == 0) {
            void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) map = static_cast<uint32_t*>(p);
        }
        close(fd);
        if (!map) return;
        mapped_root = board_root();
    }
    const struct mux_sim_layer* L = mux_sim_layer(kDisp0Layer);
    if (!L || !L->enabled || !L->w || !L->h || L->w > 4096 || L->h > 4096) return;
    unsigned w = L->w, h = L->h;
    const uint8_t* py = static_cast<const uint8_t*>(mux_sim_phys_to_virt(L->y, (size_t)w * h));
    const uint8_t* pu = static_cast<const uint8_t*>(mux_sim_phys_to_virt(L->u, (size_t)(w / 2) * (h / 2)));
    const uint8_t* pv = static_cast<const uint8_t*>(mux_sim_phys_to_virt(L->v, (size_t)(w / 2) * (h / 2)));
    if (!py || !pu || !pv) return;
    for (int y = 0; y < kLcdH; y++) {
        unsigned sy = (unsigned)y * h / kLcdH;
        for (int x = 0; x < kLcdW; x++) {
            unsigned sx = (unsigned)x * w / kLcdW;
            int Y = py[sy * w + sx] - 16, U = pu[(sy / 2) * (w / 2) + sx / 2] - 128,
                V = pv[(sy / 2) * (w / 2) + sx / 2] - 128;
            // BT.601, studio range, as the display's converter does
            map[(size_t)y * kLcdW + x] = (uint32_t)clamp8((298 * Y + 409 * V + 128) >> 8) << 16 |
                                         (uint32_t)clamp8((298 * Y - 100 * U - 208 * V + 128) >> 8) << 8 |
                                         clamp8((298 * Y + 516 * U + 128) >> 8);
        }
    }
}

// HOOK(qm_mux): the display stream dev (2 front, 3 rear) delivers one
// picture. dw x dh is the display stream's format (0: the camera picture's
// own size).
void feed_mux(int dev, const uint8_t* i420, int w, int h, int dw, int dh)
{
    if (!mux_sim_loaded()) return;  // no module: the driver has no hook to call
    if (dw <= 0 || dh <= 0 || dw > w || dh > h) dw = w, dh = h;
    dw &= ~1, dh &= ~1;
    if (dw <= 0 || dh <= 0) return;
    MuxFeed& f = mux_feed(dev);
    struct mux_frame fr;
    {
        std::lock_guard<std::mutex> l(f.m);
        size_t pic = (size_t)dw * dh * 3 / 2;
        size_t need = pic + (size_t)kMotionW * kMotionH;
        if (need > f.cap) {
            // A larger picture takes a new set of buffers. The old set is
            // kept, not freed: the module may still read frames queued in it.
            uint8_t* ptr[kMuxBufs];
            uint32_t phys[kMuxBufs];
            for (int i = 0; i < kMuxBufs; i++) {
                ptr[i] = static_cast<uint8_t*>(mux_sim_mem_alloc(need, &phys[i]));
                if (!ptr[i]) {
                    fprintf(stderr, "sim video%d: no reserved memory for a %dx%d display stream\n", dev, dw, dh);
                    while (i-- > 0) mux_sim_mem_free(phys[i]);
                    return;
                }
            }
            memcpy(f.ptr, ptr, sizeof ptr);
            memcpy(f.phys, phys, sizeof phys);
            f.cap = need;
            f.next = 0;
        }
        int i = f.next;
        f.next = (f.next + 1) % kMuxBufs;
        uint8_t* out = f.ptr[i];
        const uint8_t* su = i420 + (size_t)w * h;
        const uint8_t* sv = su + (size_t)w * h / 4;
        uint8_t* ou = out + (size_t)dw * dh;
        uint8_t* ov = ou + (size_t)dw * dh / 4;
        if (dw == w && dh == h) {
            memcpy(out, i420, pic);
        } else {
            resample(i420, w, h, out, dw, dh);
            resample(su, w / 2, h / 2, ou, dw / 2, dh / 2);
            resample(sv, w / 2, h / 2, ov, dw / 2, dh / 2);
        }
        resample(i420, w, h, out + pic, kMotionW, kMotionH);
        mux_sim_frame_init(&fr, dev, f.phys[i], dw, dh, f.phys[i] + (uint32_t)pic);
    }
    mux_sim_live_push(&fr);
    maybe_write_lcd_png();
    maybe_write_video_layer();
}

// The encoder's counters as a text node in the board root, refreshed once
// a second while it encodes, so the launcher and tests see the pipeline
// run from outside the process ("frames0 N", "frames1 N", "dropped0 N",
// "dropped1 N", "audio N", one a line).
constexpr char kEncStats[] = "/var/run/vpu_enc.stats";

void maybe_write_enc_stats()
{
    static std::mutex m;
    static Clock::time_point next{};
    std::unique_lock<std::mutex> l(m, std::try_to_lock);
    if (!l.owns_lock() || Clock::now() < next) return;
    next = Clock::now() + std::chrono::seconds(1);
    Hw& h = hw();
    char text[256];
    snprintf(text, sizeof text, "frames0 %llu\nframes1 %llu\ndropped0 %llu\ndropped1 %llu\naudio %llu\n",
             (unsigned long long)h.frames[0], (unsigned long long)h.frames[1], (unsigned long long)h.dropped[0],
             (unsigned long long)h.dropped[1], (unsigned long long)h.audio_count.load());
    std::string path;
    if (!board_resolve(kEncStats, &path)) return;
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return;
    bool ok = fputs(text, f) >= 0;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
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

    void loop()
    {
        char name[16];
        snprintf(name, sizeof name, "sim_enc%d", ch);
        prctl(PR_SET_NAME, name);
        x264_t* enc = nullptr;
        std::unique_ptr<SimCamera> cam;
        std::vector<uint8_t> pic;
        uint64_t n = 0;       // frames of this stream since it started
        uint32_t fc = 0;      // frame counter inside the group
        uint8_t seq = 0;
        Clock::time_point start;
        struct timeval t0 {};
        int64_t clock_off = 0;
        bool active = false;
        while (run.load()) {
            Hw& h = hw();
            int cw = 0, chh = 0, want_fps = 0, want_br = 0;
            CaptureGpsRecord gps{};
            CaptureGsensorRecord gs{};
            OsdSlot osd[4];
            bool display = false;
            int disp_w = 0, disp_h = 0;
            {
                std::lock_guard<std::mutex> l(h.m);
                const CaptureState& c = h.cap[ch];
                const VpuEncEntry& e = h.param.entry[ch];
                bool on = h.started && h.param_set && e.enable && c.streaming &&
                          (ch == 0 || rear_present_locked(h, false));
                if (on) {
                    cw = e.width;
                    chh = e.height;
                    want_fps = e.fps;
                    want_br = e.bitrate;
                    gps = h.cap[ch].gps;
                    gs = h.cap[ch].gsensor;
                    for (int i = 0; i < 4; i++) osd[i] = c.osd[i];
                    display = h.cap[ch + 2].streaming;
                    disp_w = h.cap[ch + 2].width;
                    disp_h = h.cap[ch + 2].height;
                }
            }
            if (!cw || !chh || want_fps <= 0 || want_fps > 31) {
                if (active) {
                    x264_encoder_close(enc);
                    enc = nullptr;
                    active = false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (!active || reconfigure.exchange(false) || cw != width || chh != height || want_fps != fps) {
                if (enc) x264_encoder_close(enc);
                int old_fps = fps > 0 ? fps : want_fps;
                width = cw;
                height = chh;
                fps = want_fps;
                bitrate = want_br;
                enc = open_encoder();
                if (!enc) {
                    fprintf(stderr, "sim vpu_enc: x264 open failed for %dx%d\n", width, height);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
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
            } else if (want_br != bitrate) {
                bitrate = want_br;
                x264_param_t p;
                x264_encoder_parameters(enc, &p);
                p.rc.i_bitrate = bitrate;
                p.rc.i_vbv_max_bitrate = bitrate;
                x264_encoder_reconfig(enc, &p);
            }
            // Pace the camera at its rate on the simulated clock.
            double sp = h.speed.load();
            auto due = start + std::chrono::microseconds((int64_t)(n * 1e6 / fps / sp));
            auto now = Clock::now();
            if (now < due) {
                std::this_thread::sleep_until(std::min(due, now + std::chrono::milliseconds(20)));
                if (Clock::now() < due) continue;
            } else if (now - due > std::chrono::milliseconds(50)) {
                h.late[ch]++;
            }
            if (int64_t off = board_clock_offset(); off != clock_off) {
                t0.tv_sec += (time_t)(off - clock_off);
                clock_off = off;
            }
            int64_t us = (int64_t)t0.tv_usec + (int64_t)(n * 1000000 / fps);
            struct timeval tv;
            tv.tv_sec = t0.tv_sec + us / 1000000;
            tv.tv_usec = us % 1000000;
            cam->render(pic.data(), n, (double)(tv.tv_sec % 86400) + tv.tv_usec / 1e6, fps);
            blend_osd(pic.data(), osd);
            if (display) feed_mux(ch + 2, pic.data(), width, height, disp_w, disp_h);
            encode(enc, pic.data(), n, fc, seq, tv, gps, gs);
            maybe_write_enc_stats();
            n++;
        }
        if (enc) x264_encoder_close(enc);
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

void ensure_encoders()
{
    Hw& h = hw();
    for (int i = 0; i < 2; i++)
        if (!h.enc[i]) h.enc[i] = std::make_unique<EncoderChannel>(i);
}

// ---- /dev/video0..3 -------------------------------------------------------

class VideoDevice : public BoardDevice {
public:
    explicit VideoDevice(int idx) : idx_(idx) {}
    long ioctl(unsigned long req, void* arg) override
    {
        Hw& h = hw();
        std::lock_guard<std::mutex> l(h.m);
        CaptureState& c = h.cap[idx_];
        bool present = (idx_ % 2 == 0) || rear_present_locked(h, req == VIDIOC_G_FMT);
        switch (req) {
        case VIDIOC_S_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (!f || f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return err(EINVAL);
            c.width = (int)f->fmt.pix.width;
            c.height = (int)f->fmt.pix.height;
            c.fmt_set = true;
            f->fmt.pix.sizeimage = (uint32_t)(c.width * c.height * 3 / 2);
            return 0;
        }
        case VIDIOC_G_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (!f) return err(EINVAL);
            if (!present) return err(ENODEV);
            f->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            f->fmt.pix.width = (uint32_t)(c.fmt_set ? c.width : kSensorW[idx_]);
            f->fmt.pix.height = (uint32_t)(c.fmt_set ? c.height : kSensorH[idx_]);
            f->fmt.pix.pixelformat = V4L2_PIX_FMT_YVU420;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(arg);
            if (!r) return err(EINVAL);
            if (r->count > 14) r->count = 14;
            return 0;
        }
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF:
            return arg ? 0 : err(EINVAL);
        case VIDIOC_STREAMON:
            if (!c.fmt_set) return err(EINVAL);
            c.streaming = true;
            return 0;
        case VIDIOC_STREAMOFF:
            c.streaming = false;
            return 0;
        case VIDIOC_USER_SET_CAMERA_FRAME:
            if (arg) c.window = *static_cast<CameraFrameRecord*>(arg);
            return 0;
        case VIDIOC_USER_SET_GPS:
        case VIDIOC_USER_SET_GSENSOR: {
            auto* b = static_cast<CaptureDataBlock*>(arg);
            if (!b || b->count != 1 || !b->data) return err(EINVAL);
            if (req == VIDIOC_USER_SET_GPS && b->size == (int32_t)sizeof(CaptureGpsRecord))
                memcpy(&c.gps, b->data, sizeof c.gps);
            else if (req == VIDIOC_USER_SET_GSENSOR && b->size == (int32_t)sizeof(CaptureGsensorRecord))
                memcpy(&c.gsensor, b->data, sizeof c.gsensor);
            else
                return err(EINVAL);
            return 0;
        }
        case VIDIOC_USER_SET_OSD0:
        case VIDIOC_USER_SET_OSD1:
        case VIDIOC_USER_SET_OSD2:
        case VIDIOC_USER_SET_OSD3: {
            auto* o = static_cast<CaptureOsdRecord*>(arg);
            if (!o) return err(EINVAL);
            int slot = req == VIDIOC_USER_SET_OSD0 ? 0 : req == VIDIOC_USER_SET_OSD1 ? 1 : req == VIDIOC_USER_SET_OSD2 ? 2 : 3;
            OsdSlot n{o->on != 0, o->x, o->y, o->w, o->h, nullptr};
            if (n.on) {
                if (!o->bitmap || o->w <= 0 || o->h <= 0 || o->w > kOsdMaxW || o->h > kOsdMaxH) return err(EINVAL);
                n.luma = std::make_shared<const std::vector<uint8_t>>(o->bitmap, o->bitmap + (size_t)o->w * o->h);
            }
            c.osd[slot] = std::move(n);
            return 0;
        }
        case VIDIOC_USER_SET_DEBUG:
            if (arg) c.debug = *static_cast<int32_t*>(arg);
            return 0;
        case VIDIOC_USER_D1:
        case VIDIOC_USER_DB:
        case VIDIOC_USER_D8:
        case VIDIOC_USER_JPEG_CAPTURE:
            return 0;
        default:
            return err(ENOTTY);
        }
    }

private:
    static long err(int e)
    {
        errno = e;
        return -1;
    }
    int idx_;
};

// ---- /dev/vpu_enc and /dev/vpu_mgr ----------------------------------------

class EncoderDevice : public BoardDevice {
public:
    long ioctl(unsigned long req, void* arg) override
    {
        Hw& h = hw();
        switch (req) {
        case VPU_ENC_SET_PARAM: {
            if (!arg) return -1;
            std::lock_guard<std::mutex> l(h.m);
            memcpy(&h.param, arg, sizeof h.param);
            h.param_set = true;
            return 0;
        }
        case VPU_ENC_WAIT_STREAM:
            h.ring.wait(std::chrono::milliseconds(500));
            return 0;
        case VPU_ENC_START: {
            std::lock_guard<std::mutex> l(h.m);
            h.started = true;
            ensure_encoders();
            return 0;
        }
        case VPU_ENC_STOP: {
            std::lock_guard<std::mutex> l(h.m);
            h.started = false;
            h.audio_started = false;
            return 0;
        }
        case VPU_ENC_RESET:
            h.ring.reset();
            return 0;
        case VPU_ENC_READ:
            return 0;
        case VPU_ENC_MD_SET_PARAM:
        case VPU_ENC_MD_START:
        case VPU_ENC_MD_STOP:
            return 0;
        case VPU_ENC_CHANGE_PARAM: {
            if (!arg) return -1;
            const VpuEncChange* c = static_cast<const VpuEncChange*>(arg);
            std::lock_guard<std::mutex> l(h.m);
            for (int i = 0; i < 4; i++) {
                if (!c->enable[i]) continue;
                VpuEncEntry& e = h.param.entry[i];
                if (c->fps[i] > 0) e.fps = c->fps[i];
                if (c->gop[i] > 0) e.gop = c->gop[i];
                if (c->bitrate[i] > 0) e.bitrate = c->bitrate[i];
                e.max_quant = c->max_quant[i];
                e.min_quant = c->min_quant[i];
            }
            return 0;
        }
        case VPU_ENC_SET_DEBUG:
            if (arg) h.debug = *static_cast<int32_t*>(arg);
            return 0;
        case VPU_ENC_PUSH_AUDIO:
            return push_audio(static_cast<const uint8_t*>(arg));
        case VPU_ENC_SET_VIDEO_MODE:
            if (arg) h.video_mode = *static_cast<int32_t*>(arg);
            return 0;
        case VPU_ENC_SET_AUDIO_FRAME_SIZE:
            if (!arg) return -1;
            {
                int32_t v = *static_cast<int32_t*>(arg);
                if (v <= 0 || (uint32_t)v > FSH_MAX_AL) return -1;
                h.audio_frame_size = v;
            }
            return 0;
        default:
            errno = ENOTTY;
            return -1;
        }
    }
    void* mmap(size_t len, int, int, off_t off) override
    {
        if (off != 0 || len > DQ_ENC_MAP_SIZE) return nullptr;
        return hw().ring.base();
    }
    int munmap(void*, size_t) override { return 0; }  // the ring is driver memory

private:
    // One audio block becomes one audio entry, accepted at the rate the
    // codec consumes it.
    long push_audio(const uint8_t* pcm)
    {
        Hw& h = hw();
        if (!pcm) return -1;
        int size;
        Clock::time_point due;
        struct timeval tv;
        {
            std::lock_guard<std::mutex> l(h.m);
            if (!h.started) return -1;
            size = h.audio_frame_size;
            if (!h.audio_started) {
                h.audio_started = true;
                h.audio_start = Clock::now();
                h.audio_blocks = 0;
                struct timeval t0;
                board_gettimeofday(&t0);
                h.audio_t0_sec = (int32_t)t0.tv_sec;
                h.audio_t0_usec = (int32_t)t0.tv_usec;
                h.audio_clock_off = board_clock_offset();
            }
            if (int64_t off = board_clock_offset(); off != h.audio_clock_off) {
                h.audio_t0_sec += (int32_t)(off - h.audio_clock_off);
                h.audio_clock_off = off;
            }
            double block_us = size / 2.0 * 1e6 / 22050.0;
            due = h.audio_start + std::chrono::microseconds((int64_t)(h.audio_blocks * block_us / h.speed.load()));
            int64_t us = h.audio_t0_usec + (int64_t)(h.audio_blocks * block_us);
            tv.tv_sec = h.audio_t0_sec + us / 1000000;
            tv.tv_usec = us % 1000000;
            h.audio_blocks++;
        }
        std::this_thread::sleep_until(due);
        FSH fsh;
        fsh_clear(&fsh);
        fsh_set_ch_res_len(&fsh, 0, 0, (uint32_t)(FSH_SIZE + size));
        fsh_set_vl_al(&fsh, 0, (uint32_t)size);
        fsh.sec = (int32_t)tv.tv_sec;
        fsh.msec = (uint16_t)(tv.tv_usec / 1000);
        if (!h.ring.write(fsh, pcm, (size_t)size, nullptr, 0, 0)) return -1;
        h.audio_count++;
        return 0;
    }
};

class ManagerDevice : public BoardDevice {
public:
    long ioctl(unsigned long req, void* arg) override
    {
        if (req != VPU_MGR_SET_CLOCK || !arg) {
            errno = ENOTTY;
            return -1;
        }
        std::lock_guard<std::mutex> l(hw().m);
        memcpy(&hw().clock, arg, sizeof(VpuClock));
        return 0;
    }
};

// ---- /dev/fb0, /dev/overlay, /dev/composite -------------------------------

// The frame buffer /dev/fb0 is the simulated board's own (board/sim/dev),
// shared with the user interface; the recorder only sets its blending.

class AcceptDevice : public BoardDevice {
public:
    explicit AcceptDevice(std::vector<unsigned long> reqs) : reqs_(std::move(reqs)) {}
    long ioctl(unsigned long req, void*) override
    {
        for (unsigned long r : reqs_)
            if (r == req) return 0;
        errno = ENOTTY;
        return -1;
    }

private:
    std::vector<unsigned long> reqs_;
};

struct AutoRegister {
    AutoRegister()
    {
        hw().speed.store(env_speed());
        board_sim_hw_register();
    }
} g_auto_register;

}  // namespace

void board_sim_hw_register()
{
    for (int i = 0; i < 4; i++) {
        char path[32];
        snprintf(path, sizeof path, "/dev/video%d", i);
        board_dev_register(path, [i](int) { return std::make_unique<VideoDevice>(i); });
    }
    board_dev_register("/dev/vpu_enc", [](int) { return std::make_unique<EncoderDevice>(); });
    board_dev_register("/dev/vpu_mgr", [](int) { return std::make_unique<ManagerDevice>(); });
    board_dev_register("/dev/overlay", [](int) {
        return std::make_unique<AcceptDevice>(std::vector<unsigned long>{OVERLAY_SET_POSITION, OVERLAY_VSYNC_ON});
    });
    board_dev_register("/dev/composite", [](int) {
        return std::make_unique<AcceptDevice>(
            std::vector<unsigned long>{COMPOSITE_START, COMPOSITE_SET_IMAGE, COMPOSITE_END});
    });
}

void board_sim_hw_unregister()
{
    for (const char* p : {"/dev/video0", "/dev/video1", "/dev/video2", "/dev/video3", "/dev/vpu_enc", "/dev/vpu_mgr",
                          "/dev/overlay", "/dev/composite"})
        board_dev_unregister(p);
}

void board_sim_hw_reset()
{
    Hw& h = hw();
    for (auto& e : h.enc) e.reset();  // joins the thread
    std::lock_guard<std::mutex> l(h.m);
    for (auto& c : h.cap) c = CaptureState{};
    h.param = VpuEncParam{};
    h.param_set = false;
    h.started = false;
    h.audio_started = false;
    h.audio_frame_size = 4096;
    for (int i = 0; i < 2; i++) h.frames[i] = h.dropped[i] = h.late[i] = 0;
    h.audio_count = 0;
    h.rear_next = Clock::time_point{};
    h.ring.reset();
}

double board_sim_speed() { return hw().speed.load(); }
void board_sim_set_speed(double speed) { hw().speed.store(speed > 0 ? speed : 1.0); }

void board_sim_set_rear_camera(bool present)
{
    std::lock_guard<std::mutex> l(hw().m);
    hw().rear_fallback = present;
    hw().rear_next = Clock::time_point{};
}

BoardSimHwStats board_sim_hw_stats()
{
    Hw& h = hw();
    BoardSimHwStats s{};
    for (int i = 0; i < 2; i++) {
        s.frames[i] = h.frames[i];
        s.dropped[i] = h.dropped[i];
        s.late[i] = h.late[i];
    }
    s.audio_blocks = h.audio_count;
    return s;
}
