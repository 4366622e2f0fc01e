/*
 * Brings up the video encoder and the encoded-frame queue, takes the encoder down again, and
 * serves the size and quantiser tables. EncoderInit must open the encoder first, because the queue
 * is set up on the descriptor it returns. Two atomic flags carry state between threads, while the
 * streaming state is asked from the capture layer at each call.
 */
#include "encoder/encoder_manager.h"
#include "encoder/data_queue.h"
#include "encoder/encoder_video.h"
#include "hal/plume/hal_capture.h"

#include "core/devinfo.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

struct ResolutionRow {
    EncoderResolution pal, ntsc;
};

// Only rows 2 to 4 differ by standard: index 2 is 720x576 for PAL and 720x480 otherwise.
constexpr ResolutionRow kResolutions[ENCODER_RESOLUTION_COUNT] = {
    {{1920, 1080}, {1920, 1080}}, {{1280, 720}, {1280, 720}}, {{720, 576}, {720, 480}},
    {{720, 288}, {720, 240}},     {{360, 288}, {360, 240}},   {{800, 480}, {800, 480}},
    {{640, 480}, {640, 480}},
};

struct QuantRow {
    int init, min, max;
};
constexpr QuantRow kQuantFhd = {24, 24, 50};
constexpr QuantRow kQuantHd = {10, 10, 50};
constexpr QuantRow kQuantOther = {20, 20, 50};

std::atomic<int> g_encoder_running{0};
std::atomic<int> g_front_status{1};

}  // namespace

int EncoderInit(void)
{
    int fd = EncoderVideoInit();
    if (data_queue_init(GetNetworkEnable(), fd, ENCODER_PRE_EVENT_SEC) <= 0) {
        printf("ERROR: Init data queue.");
        fflush(stdout);
        exit(0);
    }
    // Set last, so whoever polls EncoderIsRunning goes on only once the queue exists.
    g_encoder_running = 1;
    return 1;
}

int EncoderStopAll(void)
{
    for (int ch = 0; ch < MAX_CAMERA_CHANNEL; ++ch) EncoderVideoStop(ch);
    EncoderVideoClose();
    g_encoder_running = 0;
    return 1;
}

int EncoderGetResolution(EncoderResolution* size, int index, int pal)
{
    if (!size || index < 0 || index >= ENCODER_RESOLUTION_COUNT) return 0;
    *size = pal ? kResolutions[index].pal : kResolutions[index].ntsc;
    return 1;
}

// Every index but 0 and 1, negative ones too, gets 20, 20, 50; null outputs are skipped.
int EncoderGetQuantDefaults(int index, int* init_quant, int* min_quant, int* max_quant)
{
    const QuantRow& q = index == 0 ? kQuantFhd : index == 1 ? kQuantHd : kQuantOther;
    if (init_quant) *init_quant = q.init;
    if (min_quant) *min_quant = q.min;
    if (max_quant) *max_quant = q.max;
    return 0;
}

int EncoderIsRunning(void) { return g_encoder_running == 1 ? 1 : 0; }
void EncoderVideoSetFrontStatus(int value) { g_front_status = value; }
int EncoderVideoGetFrontStatus(void) { return g_front_status; }
int EncoderVideoIsStreaming(void) { return hal_capture_get_state(0) == 1 ? 1 : 0; }
