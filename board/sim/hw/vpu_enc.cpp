// The encoder device /dev/vpu_enc and its manager /dev/vpu_mgr: the
// encoder's parameters, start and stop, the wait for the next entry, the
// audio blocks the recorder pushes, and the output ring mapped at offset 0.
#include "devices.h"
#include "encoder_channel.h"
#include "hw_state.h"

#include "board.h"
#include "clock.h"
#include "fsh.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace simhw {

namespace {

// Serves the recorder's encoder and clock requests by storing them in the one state object behind
// hw(), guarded for the most part by its mutex h.m. Parameters are copied in, start sets a flag
// and calls encoders_ensure, and stop clears the flag again. Audio takes its own path: each pushed
// block gets a due time and a timestamp under the lock, sleeps until it is due, then enters the
// same ring that mmap hands to the caller. Audio is refused until start has been requested.
// Separately, the ring's counters are published as a small text file, at most once a second.
class EncoderDevice : public BoardDevice {
public:
    long ioctl(unsigned long req, void* arg) override
    {
        Hw& h = hw();
        switch (req) {
        case VPU_ENC_SET_PARAM: {
            if (!arg) return -1;
            std::lock_guard<std::mutex> l(h.m);
            // Copies sizeof h.param bytes, so arg must point to a block at least that large; the
            // caller may reuse it afterwards.
            memcpy(&h.param, arg, sizeof h.param);
            h.param_set = true;
            return 0;
        }
        case VPU_ENC_WAIT_STREAM:
            // Waits without holding h.m, so other requests can go on meanwhile. The result is 0
            // whether or not an entry came within 500 ms, so the caller has to look in the ring
            // itself.
            h.ring.wait(std::chrono::milliseconds(500));
            return 0;
        case VPU_ENC_START: {
            std::lock_guard<std::mutex> l(h.m);
            h.started = true;
            encoders_ensure();
            return 0;
        }
        case VPU_ENC_STOP: {
            std::lock_guard<std::mutex> l(h.m);
            h.started = false;
            // Makes the first block after a restart take a fresh time origin instead of continuing
            // the old count.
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
                // Zero or negative means keep the current rate, GOP or bitrate; the two quantiser
                // bounds below are taken exactly as given.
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
                // The size is in bytes and must fit the audio length field of an entry, so it is
                // checked here, before push_audio relies on it.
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
        // The ring is mapped whole from its start or in a shorter length, never from an offset.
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
            // When the board's clock is set during a recording, only the timestamp origin moves by
            // the difference; the pacing runs on Clock and is unaffected.
            if (int64_t off = board_clock_offset(); off != h.audio_clock_off) {
                h.audio_t0_sec += (int32_t)(off - h.audio_clock_off);
                h.audio_clock_off = off;
            }
            // Two bytes make a sample at 22050 Hz: 2048 bytes are 1024 samples, about 46440 us.
            double block_us = size / 2.0 * 1e6 / 22050.0;
            // Both times are computed from the block count, so rounding does not add up. Only the
            // due time is divided by the speed: with 2048-byte blocks at speed 4, block 10 is due
            // after about 116 ms but stamped about 464 ms after the origin.
            due = h.audio_start + std::chrono::microseconds((int64_t)(h.audio_blocks * block_us / h.speed.load()));
            int64_t us = h.audio_t0_usec + (int64_t)(h.audio_blocks * block_us);
            tv.tv_sec = h.audio_t0_sec + us / 1000000;
            tv.tv_usec = us % 1000000;
            h.audio_blocks++;
        }
        // Sleeps after h.m is released, so stop and parameter changes need not wait for the block.
        // A due time already past returns at once.
        std::this_thread::sleep_until(due);
        FSH fsh;
        fsh_clear(&fsh);
        // The entry length counts header plus payload, while the video length is 0 and the audio
        // length is the payload alone.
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

}  // namespace

std::unique_ptr<BoardDevice> encoder_device() { return std::make_unique<EncoderDevice>(); }
std::unique_ptr<BoardDevice> manager_device() { return std::make_unique<ManagerDevice>(); }

// The encoder's counters as a text node in the board root, refreshed once
// a second while it encodes, so the launcher and tests see the pipeline
// run from outside the process ("frames0 N", "frames1 N", "dropped0 N",
// "dropped1 N", "audio N", one a line).
namespace {
constexpr char kEncStats[] = "/var/run/vpu_enc.stats";
}  // namespace

void enc_stats_refresh()
{
    static std::mutex m;
    static Clock::time_point next{};
    std::unique_lock<std::mutex> l(m, std::try_to_lock);
    if (!l.owns_lock() || Clock::now() < next) return;
    // Set before the file work, so a failed attempt also waits a second before the next.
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
    // fclose comes first in the expression so the file is closed even after a failed fputs; it
    // also reports errors from flushing the buffer.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
}

}  // namespace simhw
