// Playback engine. Threads: the command loop (start, change, seek, stop),
// the supervisor and the two readers. Each reader does its file I/O under
// its own I/O lock, so the command loop can move or close a reader's file
// only between two reads; a seek or a file change first asks the readers to
// pause and waits a bounded time, and every path that paused a reader wakes
// it again.
#include "playback/playback_manager.h"

#include "board.h"
#include "hal/plume/hal_audio.h"
#include "hal/plume/hal_capture.h"
#include "hal/plume/hal_decoder.h"
#include "playback/playback_avidec.h"
#include "core/qma_malloc.h"
#include "core/config.h"
#include "core/debug.h"
#include "core/msgq.h"
#include "sys_msg.h"
#include "core/tick.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define PB_LOG(...) DPRINT(1, __VA_ARGS__)
#define PB_FILE "playback/playback.manager"

namespace {

constexpr int kPauseWaitMs = 2000;    // a reader answers a pause request within this
constexpr int kIdleWaitMs = 3000;     // both readers idle before a file change
constexpr int kLongestSleepMs = 2000;  // sleeps computed from file values are clamped

// Handshake between a requester and one reader, with both flags guarded by m. The requester sets
// request and wake() clears it, while paused belongs to the reader, which raises it in take_pause
// and lowers it on leaving.
struct ReaderPause {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    bool request = false;
    bool paused = false;
};

// State of one playback, from playback_start to playback_stop. The have_ flags record which
// pthread_create calls succeeded, because a pthread_t has no portable empty value and joining one
// that was not created is undefined. The struct is cleared with memset, so its members must stay
// plain data.
struct play_manager {
    int thread_result;
    int running;
    pb_reader_state rs;
    pthread_t supervisor, audio, video;
    bool have_supervisor, have_audio, have_video;
};

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;  // start, stop, position
// Where both I/O locks are held, g_vio is taken before g_aio: in the supervisor, in
// playback_change_file and in pb_video_position_reached. Taking them the other way round could
// deadlock against these.
pthread_mutex_t g_vio = PTHREAD_MUTEX_INITIALIZER;    // the video reader's file I/O
pthread_mutex_t g_aio = PTHREAD_MUTEX_INITIALIZER;    // the audio reader's file I/O
ReaderPause g_vpause, g_apause;
play_manager* g_pm = nullptr;
std::atomic<int> g_state{PLAY_STATE_STOP};
std::atomic<int> g_thread_flag{0};
std::atomic<int> g_idle[2]{{0}, {0}};  // video, audio
// g_selected is the camera asked for and g_last_selected the one the video reader last switched
// to. A difference between them is what makes the reader run apply_camera_change.
std::atomic<int> g_selected{0};
std::atomic<int> g_last_selected{0};
// 1 from the start of a camera change until the video reader has finished that round;
// playback_switch_channel refuses another switch meanwhile.
std::atomic<int> g_resolution_pending{0};
// Set by the first file change and cleared by playback_stop, so the first-frame delay applies just
// to the file opened by playback_start.
std::atomic<int> g_file_changed{0};
// 1 asks the audio reader to hold its next chunk back while a camera change sets the resolution
// flag.
std::atomic<int> g_audio_status{0};
// Rates of the open file and the last applied to the multiplexer: set by
// the command loop, read by the video reader.
std::atomic<int> g_file_fps[2] = {-1, -1};
std::atomic<int> g_applied_fps[2] = {0, 0};
int g_start_count = 0;

// Sleeps ms in slices, ending early once the threads are told to stop.
void sliced_sleep(int ms)
{
    if (ms > kLongestSleepMs) ms = kLongestSleepMs;
    while (ms > 0 && g_thread_flag.load()) {
        // With 120 ms the slices are 50, 50 and 20, so a stop is noticed after about one slice.
        // When g_thread_flag is already 0 the call returns without sleeping.
        int step = ms < 50 ? ms : 50;
        sleep_msec(step);
        ms -= step;
    }
}

void start_line(const char* name)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", PB_FILE, name, (long)syscall(SYS_gettid));
}

// Withdraws the request and returns without waiting for the reader to leave take_pause. Calling it
// when nothing is parked is harmless and just logs, which lets stop and file change call it
// unconditionally.
void wake(ReaderPause& p, const char* not_paused)
{
    pthread_mutex_lock(&p.m);
    if (!p.paused && not_paused) PB_LOG("%s", not_paused);
    p.request = false;
    pthread_cond_broadcast(&p.c);
    pthread_mutex_unlock(&p.m);
}
void wakeup_read_video() { wake(g_vpause, " read video thread is not pause\n"); }
void wakeup_read_audio() { wake(g_apause, " read audio thread is not pause\n"); }

// The reader's side of the handshake: parks while a pause is requested.
void take_pause(ReaderPause& p, const char* woke)
{
    pthread_mutex_lock(&p.m);
    if (p.request) {
        p.paused = true;
        // The wait is cut into 100 ms turns so that a cleared g_thread_flag ends it even without a
        // broadcast; testing request again also covers spurious wakeups.
        while (p.request && g_thread_flag.load()) {
            timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            ts.tv_nsec += 100 * 1000000L;
            // Carries into seconds because timedwait rejects a nanosecond field of 1000000000 or
            // more: 950000000 plus 100000000 becomes one second more and 50000000.
            if (ts.tv_nsec >= 1000000000L) ts.tv_sec++, ts.tv_nsec -= 1000000000L;
            pthread_cond_timedwait(&p.c, &p.m, &ts);
        }
        p.paused = false;
        PB_LOG("%s", woke);
    }
    pthread_mutex_unlock(&p.m);
}

// The requester's side: true once the reader has parked, or cannot read
// (no open file, not playing), within the bound.
bool request_pause(ReaderPause& p, bool (*quiet)(), const char* done)
{
    pthread_mutex_lock(&p.m);
    // The request stays set when this function times out, so the caller must call the matching
    // wakeup whatever the result.
    p.request = true;
    pthread_mutex_unlock(&p.m);
    for (int waited = 0; waited < kPauseWaitMs; waited += 10) {
        pthread_mutex_lock(&p.m);
        bool paused = p.paused;
        pthread_mutex_unlock(&p.m);
        // p.m is released before quiet() runs, as quiet() takes an I/O lock and the handshake
        // mutex should not be held while waiting for a read to finish.
        if (paused || quiet()) {
            PB_LOG("%s", done);
            return true;
        }
        sleep_msec(10);
    }
    return false;
}

bool video_open(const pb_reader_state& rs);
bool audio_open(const pb_reader_state& rs);

// A reader that cannot read needs no pause handshake.
bool video_quiet()
{
    // The state is tested before the lock, so a paused or stopped playback counts as quiet without
    // waiting for the reader's I/O.
    if (!g_pm || g_state.load() != PLAY_STATE_PLAY) return true;
    pthread_mutex_lock(&g_vio);
    bool open = video_open(g_pm->rs);
    pthread_mutex_unlock(&g_vio);
    return !open;
}
bool audio_quiet()
{
    if (!g_pm || g_state.load() != PLAY_STATE_PLAY) return true;
    pthread_mutex_lock(&g_aio);
    bool open = audio_open(g_pm->rs);
    pthread_mutex_unlock(&g_aio);
    return !open;
}

// The file type decides which handle counts: the stdio stream for AVI, the descriptor for a stream
// file, where -1 means closed. The caller holds the matching I/O lock, since a reader may close
// its file at the end of data.
bool video_open(const pb_reader_state& rs) { return rs.file_type == 1 ? rs.file.fpv != nullptr : rs.file.fdv >= 0; }
bool audio_open(const pb_reader_state& rs) { return rs.file_type == 1 ? rs.file.fpa != nullptr : rs.file.fda >= 0; }

// The caller holds g_vio, or has joined the readers. Each handle is reset once released, so a
// second call does nothing; the AVI index and the key-frame table go with the video side because
// playback_seek looks them up under the same lock.
void close_video(pb_reader_state& rs)
{
    play_file& f = rs.file;
    if (f.fpv) fclose(f.fpv), f.fpv = nullptr;
    if (f.fdv >= 0) close(f.fdv), f.fdv = -1;
    if (rs.file_type == 1) {
        if (rs.avi) AVI_release_file(rs.avi);
        rs.avi = nullptr;
        free(rs.keyframes);
        rs.keyframes = nullptr;
        rs.keyframe_count = 0;
    }
}
void close_audio(pb_reader_state& rs)
{
    play_file& f = rs.file;
    if (f.fpa) fclose(f.fpa), f.fpa = nullptr;
    if (f.fda >= 0) close(f.fda), f.fda = -1;
}

// Reads the rates of the file's cameras and sets the multiplexer's output
// rate to the selected camera's when it changed.
void playback_update_fps(const char* path)
{
    int res = 0;
    // The rates are looked up by path outside g_vio, so the video reader is not held up meanwhile.
    // As the function takes g_vio itself, its callers must have released that lock.
    g_file_fps[0] = __get_fps_of_decoderfile(path, 0, &res);
    pthread_mutex_lock(&g_vio);
    g_pm->rs.resolution_flag = res;
    bool more = g_pm->rs.stream_count > 1 || g_pm->rs.file_type != 1;
    pthread_mutex_unlock(&g_vio);
    if (more) {
        g_file_fps[1] = __get_fps_of_decoderfile(path, 1, nullptr);
        PB_LOG("......... [%s:%d] avi, front fps:%d, rear fps:%d ........\n", PB_FILE, __LINE__, g_file_fps[0].load(),
               g_file_fps[1].load());
    } else {
        PB_LOG("......... [%s:%d] avi, front fps:%d ........\n", PB_FILE, __LINE__, g_file_fps[0].load());
    }
    int sel = g_selected.load();
    // Either camera's rate differing from the applied pair triggers the update. playback_stop
    // resets the applied pair to 0, so the next start sets the output rate again even when the
    // file has the same positive rate as the last one.
    if (g_file_fps[0] != g_applied_fps[0] || g_file_fps[1] != g_applied_fps[1]) {
        if (g_file_fps[sel] > 0) hal_display_set_fps(g_file_fps[sel]);
        g_applied_fps[0] = g_file_fps[0].load();
        g_applied_fps[1] = g_file_fps[1].load();
    }
}

int open_playfile(const char* path)
{
    int r = pb_open_file(&g_pm->rs, path, 0);
    if (r == 0) PB_LOG(" open playfile : %s \n", path);
    return r;
}

// Only the first frame after an open is delayed here; the multiplexer's
// decoder mode paces the rest.
void playback_frame_delay(int c)
{
    pb_reader_state& rs = g_pm->rs;
    float* S = rs.video_start;
    float* T = rs.frame_msec;
    // Whole milliseconds, so a frame time of 33.3 compares equal to 33 and one of 66.7 to 66.
    auto n = [&](int k) { return (int)T[k]; };
    auto sleep_for = [](double ms) { sliced_sleep(ms > 0 ? (int)ms : 0); };
    // A negative start value marks the delay as done. Both cameras' values are used up in one
    // call, so later frames return here.
    if (S[c] < 0) return;
    PB_LOG(c == 0 ? " g_video_start[0] : %f, g_frame_msec[0] : %f\n" : " g_video_start[1] : %f, g_frame_msec[1] : %f\n",
           S[c], T[c]);
    if (rs.stream_count <= 1 && rs.file_type == 1) {
        if (S[0] == 0) sleep_for(T[0]);
        else if (S[0] > 0) sleep_for(n(0) == 33 ? S[0] * T[0] : T[0]);
        S[0] = -1;
        return;
    }
    // a is the selected camera and b the other one; their sleeps add up. With c 0, both start
    // values 0 and both frame times 33.3 ms, the reader sleeps 33 ms twice.
    int a = c, b = 1 - c;
    bool cam0 = c == 0;
    auto fits_a = [&](int k) { return cam0 ? (k == 33 || k == 40) : k == 33; };
    if (S[a] >= 0) {
        if (S[a] == 0) {
            int k = n(a);
            if (cam0 ? (k == 33 || k == 40 || k == 66 || k == 67) : k == 33) sleep_for(T[a]);
        } else if (S[a] > 3) {
            sleep_for(fits_a(n(a)) ? S[a] * T[a] : T[a]);
        } else if (S[a] >= 1) {
            // From 1 to 3 the start value counts double: 2 at 33.3 ms gives 2 * 2 * 33.3, or 133
            // ms, whereas 4 takes the branch above and gives the same 133 ms. A value between 0
            // and 1 causes no sleep.
            sleep_for(fits_a(n(a)) ? 2 * S[a] * T[a] : T[a]);
        }
        S[a] = -1;
    }
    if (S[b] >= 0) {
        if (S[b] == 0) {
            int k = n(b);
            if (cam0 ? (k == 33 || k == 66 || k == 67) : k == 33) sleep_for(T[b]);
        } else {
            // A flat wait for the other camera, whatever its positive start value: at 33.3 ms
            // about 100 ms when camera 0 is selected and 166 ms when camera 1 is.
            sleep_for((cam0 ? 3 : 5) * T[b]);
        }
        S[b] = -1;
    }
}

void rate_switch(int sel)
{
    // The flush waits 1500 ms before it empties the decoder, and the rate changes after that,
    // while the state is PAUSE and readers that look at it hold off. Cameras at 30 and 15 get a
    // new rate, two cameras at 30 do not.
    playback_flush_decoder(1500);
    g_state.store(PLAY_STATE_PAUSE);
    if (g_file_fps[0] != g_file_fps[1] && g_file_fps[sel] > 0) hal_display_set_fps(g_file_fps[sel]);
    g_state.store(PLAY_STATE_PLAY);
}

// rs is the reader's copy of the file's geometry, taken under its lock.
void apply_camera_change(int sel, pb_reader_state& rs)
{
    // Runs on the video reader with g_vio released: a branch below locks that non-recursive mutex
    // itself, and the flush wait would otherwise keep the command loop from the file.
    g_resolution_pending.store(1);
    if (rs.file_type != 1) {
        PB_LOG("change Resolution .....\n");
        playback_flush_decoder(1500);
        if (g_file_fps[sel] > 0) hal_display_set_fps(g_file_fps[sel]);
    } else if (rs.stream_count > 1) {
        // One matching dimension is enough to take the plain rate switch; 1920x1080 against
        // 1280x720 differs in both and goes through the resolution path.
        if (rs.width[0] == rs.width[1] || rs.height[0] == rs.height[1]) {
            rate_switch(sel);
        } else {
            PB_LOG("change Resolution .....\n");
            int flag = sel == 1 && (int)rs.frame_msec[0] == 40;
            pthread_mutex_lock(&g_vio);
            g_pm->rs.resolution_flag = flag;
            pthread_mutex_unlock(&g_vio);
            // Raised before the switch and cleared after it, so an audio chunk read in between is
            // held back in the audio reader.
            if (flag) g_audio_status.store(1);
            rate_switch(sel);
            g_audio_status.store(0);
        }
    }
    // Recorded after the switch so the reader's comparison matches again; without it the change
    // would run again every round.
    g_last_selected.store(sel);
    MSGQ_POST(MBOX_UI, MSG_UI_PLAYER_SWITCH_CFM, sel);
}

// Both readers: the start line and buffer, and each round's wait while the
// playback is not playing. reader_playing is false when the round is over.
uint8_t* reader_begin(const char* name, const char* thread)
{
    pthread_setname_np(pthread_self(), name);
    start_line(thread);
    auto* buf = static_cast<uint8_t*>(QMA_ALLOC(PB_FRAME_BUFFER));
    if (!buf) printf(" memory allocation is failed.");
    return buf;
}
bool reader_running() { return g_thread_flag.load() && g_state.load() != PLAY_STATE_STOP; }
bool reader_playing(int idle)
{
    // Reports the reader idle before sleeping, which is what playback_change_file polls for. The
    // 100 ms nap keeps a paused reader from spinning.
    if (g_state.load() != PLAY_STATE_PLAY) {
        g_idle[idle].store(1);
        sliced_sleep(100);
        return false;
    }
    g_idle[idle].store(0);
    return true;
}

void* t_proc_playback_read_video(void*)
{
    uint8_t* buf = reader_begin("t_pb_read_video", "t_proc_playback_read_video");
    if (!buf) return nullptr;
    while (reader_running()) {
        if (!reader_playing(0)) continue;
        pb_reader_state& rs = g_pm->rs;
        take_pause(g_vpause, "video file is WAKEUP\n");
        // The park may have lasted across a stop or a pause, so both flags are tested again before
        // the file is touched.
        if (!g_thread_flag.load() || g_state.load() != PLAY_STATE_PLAY) continue;
        pthread_mutex_lock(&g_vio);
        if (!video_open(rs)) {
            pthread_mutex_unlock(&g_vio);
            sliced_sleep(100);
            continue;
        }
        int sel = g_selected.load();
        if (sel != g_last_selected.load()) {
            // The copy lets apply_camera_change read sizes and frame times without the lock. Its
            // pointers still belong to rs and must not be used or freed through the copy.
            pb_reader_state geometry = rs;
            pthread_mutex_unlock(&g_vio);
            apply_camera_change(sel, geometry);
            pthread_mutex_lock(&g_vio);
            // The command loop could close or replace the file while the lock was released, so it
            // is checked again. Leaving here has to clear the pending flag, or
            // playback_switch_channel would keep refusing.
            if (!video_open(rs)) {
                pthread_mutex_unlock(&g_vio);
                g_resolution_pending.store(0);
                continue;
            }
        }
        int n = rs.file_type == 1 ? read_avi_video(&rs, buf, PB_FRAME_BUFFER, sel)
                                  : read_stream_video(&rs, buf, PB_FRAME_BUFFER, sel);
        if (n > 0) {
            bool avi = rs.file_type == 1;
            const FSH* h = reinterpret_cast<const FSH*>(buf);
            // An AVI read asks for the selected camera's frame, while a frame of a stream file
            // carries its own channel in the FSH header. The range check guards the two-entry
            // key_found array.
            int cam = avi ? sel : (int)fsh_ch(h);
            // Taken before the lock is released, because a seek or a channel switch may clear
            // key_found at any moment after that. Frames without it are not pushed to the decoder.
            bool key = cam >= 0 && cam < 2 && rs.key_found[cam];
            pthread_mutex_unlock(&g_vio);
            if (!g_file_changed.load()) playback_frame_delay(sel);
            if (avi) {
                if (key) hal_decoder_push_stream(buf, n);
            } else if (key) {
                // For a stream file the FSH header is skipped and the length comes from it; the
                // AVI branch passes the buffer from its start with the length read.
                hal_decoder_push_stream(buf + FSH_SIZE, (int)fsh_vl(h));
            } else {
                PB_LOG("----- vop_type = %d, [find_i=%d]\n", (int)fsh_vop(h), 0);
            }
        } else if (n < 0 || rs.file_type != 1) {
            PB_LOG(" try. video file close\n");
            close_video(rs);
            pthread_mutex_unlock(&g_vio);
            MSGQ_POST(MBOX_UI, MSG_UI_PLAYER_STOPPED, 0);
            PB_LOG(" ok. video file close\n");
        } else {
            pthread_mutex_unlock(&g_vio);
        }
        g_resolution_pending.store(0);
    }
    QMA_FREE(buf);
    return nullptr;
}

void* t_proc_playback_read_audio(void*)
{
    uint8_t* buf = reader_begin("t_pb_read_audio", "t_proc_playback_read_audio");
    if (!buf) return nullptr;
    while (reader_running()) {
        if (!reader_playing(1)) continue;
        pb_reader_state& rs = g_pm->rs;
        pthread_mutex_lock(&g_apause.m);
        // The request is looked at under the mutex, but the wait below happens without it, so a
        // wake in the meantime is not blocked; take_pause then finds no request and returns at
        // once.
        bool asked = g_apause.request;
        pthread_mutex_unlock(&g_apause.m);
        if (asked) {
            pthread_mutex_lock(&g_aio);
            int t = (int)rs.frame_msec[0];
            pthread_mutex_unlock(&g_aio);
            // Waits before parking: 1000 ms at a frame time of 66 or 67, otherwise 500 ms. This
            // has to stay below kPauseWaitMs, or playback_seek would give up before the reader
            // parks.
            sliced_sleep(t == 66 || t == 67 ? 1000 : 500);
            take_pause(g_apause, "audio file is WAKEUP\n");
            continue;
        }
        pthread_mutex_lock(&g_aio);
        if (!audio_open(rs)) {
            pthread_mutex_unlock(&g_aio);
            sliced_sleep(100);
            continue;
        }
        int n = rs.file_type == 1 ? read_avi_audio_chunk(&rs, buf, PB_FRAME_BUFFER)
                                  : read_stream_audio(&rs, buf, PB_FRAME_BUFFER, g_state.load() == PLAY_STATE_PLAY);
        if (n > 0) {
            pthread_mutex_unlock(&g_aio);
            if (g_audio_status.load() == 1) {
                PB_LOG(">>>>>>>>>>>>>>>>>>>>>>>> g_audio_status : %d <<<<<<<<<<<<<<<<<<<<<<\n", 1);
                // sliced_sleep caps this at kLongestSleepMs, so the hold lasts 2000 ms. It runs
                // without g_aio, and the chunk is safe in the reader's own buffer.
                sliced_sleep(3000);
            }
            const FSH* h = reinterpret_cast<const FSH*>(buf);
            hal_audio_output_play(buf + FSH_SIZE, (int)fsh_al(h));
        } else {
            // Unlike the video side, a result of 0 also closes the file here. The thread goes on
            // and picks up whatever file is opened next.
            PB_LOG("try. audio file close\n");
            close_audio(rs);
            pthread_mutex_unlock(&g_aio);
            PB_LOG("ok. audio file close\n");
        }
    }
    hal_audio_output_drain();
    QMA_FREE(buf);
    return nullptr;
}

void* ThreadProcPlayback(void*)
{
    pthread_setname_np(pthread_self(), "ThreadProcPlayback");
    start_line("ThreadProcPlayback");
    g_state.store(PLAY_STATE_PLAY);
    // The readers are created here, so their handles and flags are settled once this thread has
    // been joined; playback_stop relies on that.
    g_pm->have_audio = pthread_create(&g_pm->audio, nullptr, t_proc_playback_read_audio, nullptr) == 0;
    g_pm->have_video = pthread_create(&g_pm->video, nullptr, t_proc_playback_read_video, nullptr) == 0;
    while (g_thread_flag.load()) {
        int s = g_state.load();
        if (s == PLAY_STATE_STOP) break;
        if (s == PLAY_STATE_PLAY) {
            pthread_mutex_lock(&g_vio);
            pthread_mutex_lock(&g_aio);
            // Both locks are held so the two tests describe the same moment. With neither file
            // open there is nothing to wait for, and both readers are marked idle for
            // playback_change_file.
            bool closed = !video_open(g_pm->rs) && !audio_open(g_pm->rs);
            pthread_mutex_unlock(&g_aio);
            pthread_mutex_unlock(&g_vio);
            if (closed) g_idle[0].store(1), g_idle[1].store(1);
        }
        sliced_sleep(s == PLAY_STATE_PAUSE ? 200 : 100);
    }
    return nullptr;
}

void reset_reader_state(pb_reader_state& rs)
{
    memset(&rs, 0, sizeof rs);
    // After the memset the descriptors would be 0, which is a valid descriptor that close_video
    // and close_audio would close; -1 marks them as not open.
    rs.file.fdv = rs.file.fda = -1;
}

// The player path when it names a file of the card, else "".
std::string checked_player_path(const char* path)
{
    std::string host;
    // The text check comes first, so board_resolve sees just paths that passed it. The caller gets
    // the path as it was given, not the resolved host path.
    if (!playback_path_allowed(path) || !board_resolve(path, &host)) {
        printf("[%s:%d] refused player path \"%s\"\n", PB_FILE, __LINE__, path ? path : "(null)");
        return {};
    }
    return path;
}

}  // namespace

extern "C" {

// Hooks of the readers.
void pb_keyframe_catchup(pb_reader_state* pb, int camera, int skipped)
{
    int T = (int)pb->frame_msec[camera];
    int k = 0;
    bool one_frame = false;
    if (camera == 0) {
        // k is added to the skipped frames: at 33.3 ms with 10 skipped the wait is (10 + 20) *
        // 33.3, or 999 ms. At 66.7 ms with k 30 and 5 skipped it would be 2334 ms, which
        // sliced_sleep cuts to 2000.
        if (T == 33) k = 20, PB_LOG(" >>>>>>>>>>>>>>>>>>>>>>>>> HD_30_FRAME_MSEC <<<<<<<<<<<<<<<<<<<<<<<<<<\n");
        else if ((T == 40 || T == 41) && pb->resolution_flag == 0) k = 0;
        else if (T == 66 || T == 67) k = pb->resolution_flag ? 25 : 30;
        else if (T == 50 || T == 51) one_frame = true;
        else return;
    } else {
        if (T == 33) k = 20;
        else if (T == 66 || T == 67) k = pb->resolution_flag == 1 ? 20 : 25;
        else if (T == 50 || T == 51) one_frame = true;
        else return;
    }
    PB_LOG(" skip_count : %f, frame_msec : %d, g_frame_msec[0]:%f, g_frame_msec[1]:%f, g_resolution_flag:%d\n",
           (double)skipped, T, pb->frame_msec[0], pb->frame_msec[1], pb->resolution_flag);
    double ms = one_frame ? pb->frame_msec[camera] : (double)(skipped + k) * pb->frame_msec[camera];
    sliced_sleep((int)ms);
}

// Called by the video reader (holding its I/O lock) at the selected
// camera's first key frame and at the end of the file: a paused audio
// reader resumes from the same place.
void pb_video_position_reached(pb_reader_state* pb, int64_t offset)
{
    pthread_mutex_lock(&g_apause.m);
    bool asked = g_apause.request;
    pthread_mutex_unlock(&g_apause.m);
    // No request means the audio is running on its own, and its position must not be moved.
    if (!asked) return;
    pthread_mutex_lock(&g_aio);
    // The caller already holds g_vio, so taking g_aio here keeps the lock order. The position is
    // set before the wake, so the parked reader continues from the new offset; a negative offset
    // wakes it where it was.
    if (pb->file.fpa && offset >= 0) fseeko(pb->file.fpa, offset, SEEK_SET);
    if (pb->file.fda >= 0 && offset >= 0) lseek(pb->file.fda, offset, SEEK_SET);
    pthread_mutex_unlock(&g_aio);
    wakeup_read_audio();
}

int playback_path_allowed(const char* path)
{
    static const char kCard[] = "/mnt/SD0/";
    if (!path) return 0;
    size_t len = strnlen(path, SYS_MSG_TEXT_LEN);
    // strnlen stops at the limit, so text without a terminator within SYS_MSG_TEXT_LEN bytes is
    // refused rather than scanned further.
    if (len == 0 || len >= SYS_MSG_TEXT_LEN) return 0;
    // The prefix is 9 characters long, and the bare directory itself is refused because it names
    // no file.
    if (strncmp(path, kCard, sizeof kCard - 1) != 0 || len == sizeof kCard - 1) return 0;
    // No component may climb out or be empty.
    for (const char* p = path + 1; *p;) {
        const char* e = strchr(p, '/');
        size_t n = e ? (size_t)(e - p) : strlen(p);
        // Works on the text alone: "/mnt/SD0/a.avi" passes, while "/mnt/SD0/../a" and
        // "/mnt/SD0//a" return 0. A name such as "..a" is allowed, as the dots are just part of
        // it.
        if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return 0;
        if (!e) break;
        p = e + 1;
    }
    return 1;
}

int init_playback()
{
    // Mutexes and conditions are initialised statically; nothing else to do.
    return 1;
}

int playback_start(const char* path)
{
    printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> 1:decoder start :: LOCK <<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n");
    pthread_mutex_lock(&g_mutex);
    board_write_node("/proc/sys/vm/drop_caches", "1");
    g_pm = static_cast<play_manager*>(QMA_ALLOC(sizeof(play_manager)));
    if (!g_pm) {
        printf(" memory allocation failed\n");
        pthread_mutex_unlock(&g_mutex);
        return 0;
    }
    memset(g_pm, 0, sizeof *g_pm);
    reset_reader_state(g_pm->rs);
    g_pm->rs.file_type = GetRecManAVI() == 1 ? 1 : 0;
    g_selected.store(0);
    g_last_selected.store(0);
    std::string logical = checked_player_path(path);
    // A refused or unopened path does not end the start: the handles stay closed, the readers
    // idle, and playback_change_file can open another file later.
    if (!logical.empty()) open_playfile(logical.c_str());
    if (!logical.empty()) playback_update_fps(logical.c_str());
    MSGQ_POST(MBOX_UI, MSG_UI_PLAYER_FPS, g_file_fps[0].load());
    hal_display_set_source(1);
    if (hal_decoder_open() != 0 || !hal_decoder_is_open())
        printf("[%s:%d] decoder could not be started\n", PB_FILE, __LINE__);
    hal_decoder_flush();
    hal_display_set_onoff(1);
    hal_audio_output_open();
    g_idle[0].store(0);
    g_idle[1].store(0);
    g_pm->running = 1;
    g_state.store(PLAY_STATE_PLAY);  // a command right after the start finds the playback playing
    // Must be set before the thread is created, since the supervisor, the readers and sliced_sleep
    // all treat 0 as the order to finish.
    g_thread_flag.store(1);
    g_pm->thread_result = pthread_create(&g_pm->supervisor, nullptr, ThreadProcPlayback, nullptr);
    g_pm->have_supervisor = g_pm->thread_result == 0;
    g_start_count++;
    pthread_mutex_unlock(&g_mutex);
    printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> 1:decoder start :: UNLOCK[cnt:%d] "
           "<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n",
           g_start_count);
    hal_decoder_set_debug(0);
    return g_pm->running;
}

int playback_change_file(const char* path)
{
    // The readers see the state at the start of a round, finish the current one and report idle.
    // The wait below is bounded, so the I/O locks are still needed before the files are closed.
    g_state.store(PLAY_STATE_PAUSE);
    PB_LOG(" Try. pause to audio/video thread for goto prev file\n");
    for (int waited = 0; waited < kIdleWaitMs && !(g_idle[0].load() && g_idle[1].load()); waited += 100)
        sleep_msec(100);
    PB_LOG(" Ok. pause to audio/video thread for goto prev file\n");
    // Readers parked in a seek hand-over must not stay parked.
    wakeup_read_video();
    wakeup_read_audio();
    pthread_mutex_lock(&g_vio);
    pthread_mutex_lock(&g_aio);
    pb_reader_state& rs = g_pm->rs;
    close_video(rs);
    close_audio(rs);
    g_file_changed.store(1);
    std::string logical = checked_player_path(path);
    // -2 reports a refused path; otherwise the result of the open is returned. Either way the
    // state goes back to PLAY, and with no open file the readers wait.
    int r = logical.empty() ? -2 : open_playfile(logical.c_str());
    pthread_mutex_unlock(&g_aio);
    pthread_mutex_unlock(&g_vio);
    // Called after both locks are released, because it takes g_vio itself.
    if (!logical.empty()) playback_update_fps(logical.c_str());
    MSGQ_POST(MBOX_UI, MSG_UI_PLAYER_FPS, g_file_fps[0].load());
    g_state.store(PLAY_STATE_PLAY);
    return r;
}

int playback_play_file(const char* path)
{
    if (!g_pm) playback_start(path);
    else playback_change_file(path);
    return 0;
}

int playback_stop()
{
    if (g_pm) {
        pthread_mutex_lock(&g_mutex);
        printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> 2:decoder stop :: LOCK <<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n");
        // State and flag change before the wakeups, so a reader leaving take_pause finds the stop
        // and ends its loop instead of reading again.
        g_state.store(PLAY_STATE_STOP);
        g_thread_flag.store(0);
        g_selected.store(0);
        g_last_selected.store(0);
        g_file_fps[0] = g_file_fps[1] = -1;
        g_applied_fps[0] = g_applied_fps[1] = 0;
        g_file_changed.store(0);
        wakeup_read_video();
        wakeup_read_audio();
        // The supervisor created the readers: once it is joined their handles are known.
        if (g_pm->have_supervisor) pthread_join(g_pm->supervisor, nullptr);
        if (g_pm->have_video) pthread_join(g_pm->video, nullptr);
        if (g_pm->have_audio) pthread_join(g_pm->audio, nullptr);
        hal_display_set_onoff(0);
        hal_decoder_stop();
        hal_decoder_flush();
        // Both readers have been joined by now, so the files can be closed without the I/O locks.
        // g_mutex is still held, which keeps get_play_position away from g_pm until it is null.
        close_video(g_pm->rs);
        close_audio(g_pm->rs);
        QMA_FREE(g_pm);
        g_pm = nullptr;
        PB_LOG(" ok. end of decoding\n");
        pthread_mutex_unlock(&g_mutex);
        printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> 2:decoder stop :: UNLOCK <<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n");
    }
    MSGQ_POST(MBOX_UI, MSG_UI_PLAYER_QUIT, 0);
    return 1;
}

int get_play_state() { return g_pm ? g_state.load() : -1; }

int set_play_state(int value)
{
    if (value < 0 || value > 2) {
        PB_LOG(" Invalid play state value : %d\n", value);
        return 0;
    }
    if (!g_pm) {
        PB_LOG(" Not yet inited the play manager\n");
        return 0;
    }
    g_state.store(value);
    return 1;
}

int playback_switch_channel()
{
    // Refused while an earlier switch is being carried out, so the reader handles one change at a
    // time.
    if (!g_pm || g_state.load() != PLAY_STATE_PLAY || g_resolution_pending.load()) return -1;
    pb_reader_state& rs = g_pm->rs;
    pthread_mutex_lock(&g_vio);
    int sel = g_selected.load();
    int r = 0;
    if (rs.file_type == 1 ? rs.stream_count <= 1 : rs.stream_count != 2) {
        r = -1;
    } else {
        sel = rs.file_type == 1 ? (sel + 1) % rs.stream_count : 1 - sel;
        // Frames of the new camera are held back from the decoder while this is 0. It is cleared
        // before g_selected changes, under the lock the reader reads with.
        rs.key_found[sel] = 0;
        g_selected.store(sel);
    }
    pthread_mutex_unlock(&g_vio);
    return r;
}

int get_play_position()
{
    // start and stop hold g_mutex for long stretches, stop even while joining threads, so the
    // caller gets -1 instead of waiting.
    if (pthread_mutex_trylock(&g_mutex) != 0) return -1;
    int pos = -1;
    if (g_pm) {
        pthread_mutex_lock(&g_vio);
        const play_file& f = g_pm->rs.file;
        int fd = f.fpv ? fileno(f.fpv) : f.fdv;
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
            // ftello gives the position the reader has consumed, whereas the descriptor behind the
            // stream may be ahead by the buffered bytes. Byte 25000000 of 200000000 gives 12, the
            // fraction being dropped.
            int64_t at = f.fpv ? (int64_t)ftello(f.fpv) : (int64_t)lseek(fd, 0, SEEK_CUR);
            if (at >= 0) pos = (int)(at * 100 / st.st_size);
        }
        pthread_mutex_unlock(&g_vio);
    }
    pthread_mutex_unlock(&g_mutex);
    return pos;
}

int playback_seek(int percent)
{
    // The first and last percent of the file are out of reach: 2 to 98 is accepted, the rest
    // returns -1 before any reader is disturbed.
    if (percent < 2 || percent > 98 || !g_pm) return -1;
    pb_reader_state& rs = g_pm->rs;
    pthread_mutex_lock(&g_vio);
    bool open = video_open(rs);
    pthread_mutex_unlock(&g_vio);
    if (!open) {
        PB_LOG("ERROR. video fd=%d\n", -1);
        return -1;
    }
    bool vok = request_pause(g_vpause, video_quiet, "video file is PAUSE\n");
    // Asked for even when the video pause timed out; the code below wakes both readers, so neither
    // request is left standing.
    bool aok = request_pause(g_apause, audio_quiet, "audio file is PAUSE\n");
    int result = -1;
    if (vok && aok) {
        pthread_mutex_lock(&g_vio);
        if (rs.file_type != 1 || !rs.file.fpv) {
            PB_LOG(" AVI Video playfile is NULL\n");
        } else {
            int64_t off = find_keyframe_offset(&rs, percent, g_selected.load());
            if (off < 0) {
                PB_LOG("file_offset : %d\n", -1);
            } else {
                PB_LOG("file_size=%d, file_offset=%d, percent=%d\n", 0, (int)off, percent);
                int64_t old = ftello(rs.file.fpv);
                if (fseeko(rs.file.fpv, off, SEEK_SET) != 0) {
                    PB_LOG("Error. old offset=%d, change file offset %d : %s\n", (int)old, (int)off, strerror(errno));
                    fseeko(rs.file.fpv, old, SEEK_SET);
                } else {
                    // Cleared for both cameras so that the decoder gets nothing from the new place
                    // until the reader has found a key frame.
                    rs.key_found[0] = rs.key_found[1] = 0;
                    result = 0;
                }
            }
        }
        pthread_mutex_unlock(&g_vio);
    }
    // Woken on success and failure alike. On success the audio request stays set, which is how
    // pb_video_position_reached knows that it has to move and wake the audio reader.
    wakeup_read_video();
    // The audio reader resumes when the video reader reaches the next key
    // frame; on any failure, or with no audio left to play, at once.
    if (result != 0 || audio_quiet()) wakeup_read_audio();
    return result;
}

void playback_flush_decoder(int ms)
{
    if (ms > 0) {
        // The readers' flush waits end early when the playback stops.
        if (g_thread_flag.load()) sliced_sleep(ms);
        else sleep_msec(ms > kLongestSleepMs ? kLongestSleepMs : ms);
    }
    hal_decoder_flush();
}

}  // extern "C"
