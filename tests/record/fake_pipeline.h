// Test fixtures of the recording tests: a fake encoded-frame queue (entries
// laid out as the encoder writes them: FSH, video bytes, audio bytes) and a
// fake AVI container and file manager that keep what was written in memory.
// Linking them in puts them in the recorder's table of outside functions
// (record_io.h): the queue always, the container and file manager when
// built with FAKE_CONTAINER.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fsh.h"

namespace fake {

// ---- queue ----
struct Entry {
    std::vector<uint8_t> bytes;  // FSH + payload
    const FSH* fsh() const { return reinterpret_cast<const FSH*>(bytes.data()); }
};
// Builds one entry as the encoder does.
std::unique_ptr<Entry> make_entry(int ch, int64_t t_ms, int vop, int fps, int fc, int vl, int al);

struct Queue {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Entry>> entries;
    struct Client {
        bool open = false;
        uint32_t mask = 0;
        size_t pos = 0;
        bool reset = false;
        bool want_key = false;
    } clients[10];
    int back_entries[10] = {30, 180, 30, 30, 30, 30, 30, 30, 30, 30};  // per session at a reset
    int pops = 0;
    int pop_wait_rounds = 100;  // 50 ms each while nothing new arrives
    void push(std::unique_ptr<Entry> e);
    void clear();
};
Queue& queue();

// Pushes frames of channel 0 (and 1) at fps in real time; frame times are
// the wall clock plus offset_ms.
struct Producer {
    std::atomic<bool> run{false}, paused{false};
    std::atomic<int64_t> offset_ms{0};
    std::atomic<int> frames{0};
    int fps = 30, channels = 1, vl = 200, al = 0;
    double speed = 1.0;
    // Real encoder output to loop through (access units, a key frame every
    // fps units); empty: dummy payloads of vl bytes.
    std::vector<std::vector<uint8_t>> units;
    std::atomic<int64_t> last_ms{0};  // time of the newest frame
    std::thread th;
    void start();
    void stop();
};
int64_t wall_ms();

// ---- AVI container and file manager ----
struct Chunk {
    char kind;  // 'v' video, '2' rear video, 'a' audio, 'u' FSH (front), 'U' FSH (rear)
    int64_t t_ms;
    int key;
};
struct File {
    std::string path, final_path;
    std::vector<Chunk> chunks;
    int user_type = -1;
    bool released = false, discarded = false, handed = false;
    double fps = 0;
    int status_at_release = -1;  // the record manager's status while it was closed
    // Times of the FSH chunks of a channel, in order.
    std::vector<int64_t> times(int ch) const;
};
struct Avi {
    std::mutex m;
    std::vector<File> files;
    int fail_creates = 0;              // the next n creates fail
    int64_t limit = 2000000000;        // container size limit
    std::vector<int> ui_codes;         // file codes as the file manager sends them
    // A slow card for the files of one folder ("/Event/"): a sleep per
    // chunk and at the close.
    std::string slow_folder;
    int chunk_delay_ms = 0, release_delay_ms = 0;
    void clear();
    // Files of a folder ("Driving", "Event", "Parking") handed over so far.
    std::vector<File> handed(const std::string& folder);
};
Avi& avi();

}  // namespace fake
