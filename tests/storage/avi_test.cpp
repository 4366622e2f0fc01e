// AVI container: layout, independent reading with ffprobe/ffmpeg, write
// errors, and the index rebuild of interrupted files.
#include "board.h"
#include "fixture.h"
#include "container/aviio.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

uint32_t le32(const std::vector<uint8_t>& d, size_t o) { return d[o] | (d[o + 1] << 8) | (d[o + 2] << 16) | ((uint32_t)d[o + 3] << 24); }
std::string cc(const std::vector<uint8_t>& d, size_t o) { return std::string((const char*)&d[o], 4); }

struct Fixtures {
    std::string dir;
    std::vector<H264Frame> cam1, cam2;
};

Fixtures& fixtures()
{
    static Fixtures f = [] {
        Fixtures x;
        TempDir tmp("storage_fix_");
        x.dir = tmp.path();
        x.cam1 = make_h264(x.dir, 320, 240, 30, 90, 30);
        x.cam2 = make_h264(x.dir, 160, 128, 15, 45, 15);
        return x;
    }();
    return f;
}

// What a recording holds, for comparison with what the readers extract.
struct Expected {
    std::vector<uint8_t> pcm, fsh1, fsh2, video1;
    int frames1 = 0, frames2 = 0, audio_chunks = 0;
};

struct RecOptions {
    bool two = false;
    int width1 = 320;  // declared width of camera 1
    double fps1 = 30.0, fps2 = 15.0;
    int user_type = 0;
    int64_t start_ms = 1700000000000LL;
    int seconds = 3;
    bool finish = true;
    int cam2_from = 1;  // first camera 1 entry after which camera 2 runs
    bool rewrite = true;
    bool audio = true;  // audio chunks written (the stream is declared either way)
    bool frame_put = false;  // each frame with its header in one put, as the writers do
};

// Writes entries in the writers' order: audio, video, FSH; camera 2
// entries (15 fps) after every second camera 1 entry.
Expected write_recording(const std::string& path, const RecOptions& o, avi_handle** keep = nullptr)
{
    Fixtures& fx = fixtures();
    Expected e;
    avi_handle* h = AVI_create_file(path.c_str());
    EXPECT_NE(h, nullptr) << AVI_error_text();
    if (!h) return e;
    AVI_set_video_stream(h, 0, o.width1, 240, o.fps1, "H264");
    if (o.two) AVI_set_video_stream(h, 1, 160, 128, o.fps2, "H264");
    AVI_set_audio_stream(h, 1, 22050, 16, 1);
    AVI_set_user_stream(h, o.user_type);
    EXPECT_EQ(AVI_rewrite_header(h), 0);
    int n1 = o.seconds * 30;
    int k2 = 0;
    for (int i = 0; i < n1; ++i) {
        const H264Frame& f = fx.cam1[(size_t)i % fx.cam1.size()];
        int64_t t = o.start_ms + i * 1000 / 30;
        std::vector<uint8_t> pcm = make_pcm(1470, i);
        if (o.audio) {
            EXPECT_EQ(AVI_put_audio(h, pcm.data(), (int)pcm.size()), 0);
            e.pcm.insert(e.pcm.end(), pcm.begin(), pcm.end());
            e.audio_chunks++;
        }
        e.video1.insert(e.video1.end(), f.data.begin(), f.data.end());
        FSH s = make_fsh(0, i, t, (uint32_t)f.data.size(), 1470, f.key, 30, i % 30);
        if (o.frame_put) {
            EXPECT_EQ(AVI_put_frame(h, 0, f.data.data(), (int)f.data.size(), f.key, &s, FSH_SIZE, 0), 0);
        } else {
            EXPECT_EQ(AVI_put_video(h, 0, f.data.data(), (int)f.data.size(), f.key), 0);
            EXPECT_EQ(AVI_put_user(h, 0, &s, FSH_SIZE), 0);
        }
        e.fsh1.insert(e.fsh1.end(), (uint8_t*)&s, (uint8_t*)&s + FSH_SIZE);
        e.frames1++;
        if (o.two && i >= o.cam2_from && i % 2 == 1) {
            const H264Frame& g = fx.cam2[(size_t)k2 % fx.cam2.size()];
            FSH s2 = make_fsh(1, k2, t + 5, (uint32_t)g.data.size(), 0, g.key, 15, k2 % 15);
            if (o.frame_put) {
                EXPECT_EQ(AVI_put_frame(h, 1, g.data.data(), (int)g.data.size(), g.key, &s2, FSH_SIZE, 0), 0);
            } else {
                EXPECT_EQ(AVI_put_video(h, 1, g.data.data(), (int)g.data.size(), g.key), 0);
                EXPECT_EQ(AVI_put_user(h, 1, &s2, FSH_SIZE), 0);
            }
            e.fsh2.insert(e.fsh2.end(), (uint8_t*)&s2, (uint8_t*)&s2 + FSH_SIZE);
            e.frames2++;
            k2++;
        }
        if (f.key && o.rewrite) {
            EXPECT_EQ(AVI_rewrite_header(h), 0);
        }
    }
    if (keep) {
        *keep = h;
        return e;
    }
    if (o.finish) {
        EXPECT_EQ(AVI_release_file(h), 0) << AVI_error_text();
    }
    return e;
}

// An independent structural check of a finished file: RIFF length, every
// index entry on a chunk header with its id and length, before the index,
// and per-stream counts equal to the stream headers.
struct Check {
    bool ok = false;
    std::string why;
    std::map<std::string, int> counts;
    std::vector<uint32_t> lengths;  // strh length per stream
};

Check check_file(const std::vector<uint8_t>& d)
{
    Check c;
    auto fail = [&](std::string w) {
        c.why = w;
        return c;
    };
    if (d.size() < 2056 || cc(d, 0) != "RIFF" || cc(d, 8) != "AVI ") return fail("not riff");
    if (le32(d, 4) != d.size() - 8) return fail("riff length " + std::to_string(le32(d, 4)) + " vs " + std::to_string(d.size() - 8));
    if (cc(d, 2036) != "LIST" || cc(d, 2044) != "movi") return fail("movi");
    size_t idx = 2044 + le32(d, 2040);
    if (idx + 8 > d.size() || cc(d, idx) != "idx1") return fail("idx1 not behind movi");
    uint32_t n = le32(d, idx + 4) / 16;
    if (idx + 8 + 16 * (size_t)n != d.size()) return fail("file does not end with the index");
    for (size_t i = 0; i < n; ++i) {
        size_t e = idx + 8 + 16 * i;
        std::string id = cc(d, e);
        uint32_t off = le32(d, e + 8), len = le32(d, e + 12);
        if (off < 2048 || (size_t)off + 8 + len > idx) return fail("entry beyond the movie list: " + id);
        if (cc(d, off) != id || le32(d, off + 4) != len) return fail("entry not on its chunk: " + id);
        c.counts[id]++;
    }
    for (size_t p = 88; p + 12 < 2036;) {
        if (cc(d, p) == "LIST" && cc(d, p + 8) == "strl") {
            c.lengths.push_back(le32(d, p + 12 + 8 + 32));
            p += 8 + le32(d, p + 4);
        } else {
            break;
        }
    }
    c.ok = true;
    return c;
}

class AviTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(fixtures().cam1.empty()) << "ffmpeg/libx264 fixture";
    }
    std::string real(const std::string& logical) { return root + logical; }
    void write_error_ends_the_file_clean(bool frame_put);
    TempBoardRoot tmp{"storage_avi_"};
    std::string root = tmp.path();
};

TEST(AviRules, MicrosecondsPerFrame)
{
    struct {
        double fps;
        int width;
        uint32_t want;
    } cases[] = {
        {29.97, 1920, 33478}, {29.97, 800, 33367}, {0.0, 1920, 0},    {30.0, 1280, 33388},
        {30.0, 1920, 33444},  {25.0, 640, 40000},  {15.0, 1280, 66889}, {0.0005, 320, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(avi_usec_per_frame(c.fps, c.width), c.want) << c.fps << "@" << c.width;
}

TEST(AviRules, ErrorTexts)
{
    avi_last_error = 1;
    EXPECT_STREQ(AVI_error_text(), "aviio - AVI file size limit reached");
    avi_last_error = 12;
    EXPECT_STREQ(AVI_error_text(), "aviio - AVI file has no video data");
    avi_last_error = 99;
    EXPECT_STREQ(AVI_error_text(), "aviio - Unkown Error");
}

TEST_F(AviTest, HeaderLayoutOneAndTwoCameras)
{
    struct {
        bool two;
        size_t audio, data, junk;
        uint32_t junk_len, streams;
    } cases[] = {{false, 220, 328, 484, 1544, 3}, {true, 352, 460, 616, 1412, 4}};
    for (const auto& c : cases) {
        RecOptions o;
        o.two = c.two;
        o.seconds = 1;
        std::string path = c.two ? "/two.avi" : "/one.avi";
        write_recording(path, o);
        std::vector<uint8_t> d = read_file(real(path));
        ASSERT_GT(d.size(), 2048u);
        EXPECT_EQ(cc(d, c.audio), "LIST");
        EXPECT_EQ(cc(d, c.audio + 20), "auds");
        EXPECT_EQ(cc(d, c.data + 20), "dats");
        EXPECT_EQ(cc(d, c.junk), "JUNK");
        EXPECT_EQ(le32(d, c.junk + 4), c.junk_len);
        EXPECT_EQ(le32(d, 16), c.junk - 20);
        EXPECT_EQ(le32(d, 56), c.streams);
        EXPECT_EQ(le32(d, 44), 0x00010010u);
        Check k = check_file(d);
        ASSERT_TRUE(k.ok) << k.why;
        if (c.two) {
            EXPECT_EQ(k.counts["00dc"], 30);
            EXPECT_EQ(k.counts["01dc"], 15);
            EXPECT_EQ(k.counts["02wb"], 30);
            EXPECT_EQ(k.counts["03tx"], 30);
            EXPECT_EQ(k.counts["04tx"], 15);
        } else {
            EXPECT_EQ(k.counts["00dc"], 30);
            EXPECT_EQ(k.counts["01wb"], 30);
            EXPECT_EQ(k.counts["02tx"], 30);
        }
    }
}

TEST_F(AviTest, OddChunkIsPaddedAndLimitRefusesWithoutWriting)
{
    avi_handle* h = AVI_create_file("/odd.avi");
    ASSERT_NE(h, nullptr);
    AVI_set_video_stream(h, 0, 320, 240, 30, "H264");
    uint8_t odd[5] = {0, 0, 0, 1, 0x65};
    ASSERT_EQ(AVI_put_video(h, 0, odd, 5, 0), 0);
    EXPECT_EQ(h->write_pos, 2048 + 8 + 6);
    EXPECT_EQ(h->index[0].length, 5u);
    int32_t pos = h->write_pos;
    int count = h->index_count;
    h->write_pos = 1999999990;  // as if the file were nearly 2 GB
    EXPECT_EQ(AVI_put_video(h, 0, odd, 5, 0), -1);
    EXPECT_EQ(avi_last_error, AVI_ERR_SIZELIM);
    EXPECT_EQ(h->index_count, count);
    h->write_pos = pos;
    ASSERT_EQ(AVI_release_file(h), 0);
    std::vector<uint8_t> d = read_file(real("/odd.avi"));
    EXPECT_EQ(le32(d, 2052), 5u);
    EXPECT_EQ(d[2056 + 5], 0);  // pad byte
    EXPECT_TRUE(check_file(d).ok);
}

// A frame put with its header (and the sound waiting before it) in one
// write lays the file out byte for byte as chunk-by-chunk puts do.
TEST_F(AviTest, FramePutLaysOutTheSameBytes)
{
    for (bool two : {false, true}) {
        RecOptions o;
        o.two = two;
        write_recording("/chunks.avi", o);
        o.frame_put = true;
        write_recording("/frames.avi", o);
        std::vector<uint8_t> a = read_file(real("/chunks.avi")), b = read_file(real("/frames.avi"));
        ASSERT_GT(a.size(), 2048u);
        EXPECT_TRUE(a == b) << (two ? "two cameras" : "one camera");
        remove(real("/chunks.avi").c_str());
        remove(real("/frames.avi").c_str());
    }
}

// Sound waits in the buffer for the next frame's write, as long as the
// policy lets it; a hold of 0 sends it at once.
TEST_F(AviTest, SoundWaitsForTheFrameOnlyWithinTheHold)
{
    Fixtures& fx = fixtures();
    const H264Frame& f = fx.cam1[0];
    std::vector<uint8_t> pcm = make_pcm(1470, 1);
    FSH s = make_fsh(0, 0, 1700000000000LL, (uint32_t)f.data.size(), 1470, f.key, 30, 0);
    struct {
        int hold_ms;
        bool on_disk_before_frame;
    } cases[] = {{0, true}, {600000, false}};
    for (const auto& c : cases) {
        avi_flush_policy policy = {c.hold_ms, 0};
        avi_set_flush_policy(&policy);
        avi_handle* h = AVI_create_file("/hold.avi");
        ASSERT_NE(h, nullptr);
        AVI_set_video_stream(h, 0, 320, 240, 30, "H264");
        AVI_set_audio_stream(h, 1, 22050, 16, 1);
        AVI_set_user_stream(h, 0);
        ASSERT_EQ(AVI_rewrite_header(h), 0);
        ASSERT_EQ(AVI_put_audio(h, pcm.data(), 1470), 0);
        struct stat st;
        ASSERT_EQ(stat(real("/hold.avi").c_str(), &st), 0);
        EXPECT_EQ(st.st_size > 2048, c.on_disk_before_frame) << c.hold_ms;
        ASSERT_EQ(AVI_put_frame(h, 0, f.data.data(), (int)f.data.size(), f.key, &s, FSH_SIZE, 0), 0);
        ASSERT_EQ(stat(real("/hold.avi").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, h->write_pos) << c.hold_ms;
        ASSERT_EQ(AVI_release_file(h), 0);
        remove(real("/hold.avi").c_str());
    }
    avi_set_flush_policy(nullptr);
}

// After a file is made durable at an arbitrary moment (an event file, a
// second after its creation) the next key frame writes it back, since the
// key frame after it would come more than the interval later; a frame
// that is no key frame does not.
TEST_F(AviTest, KeyFrameAfterTheDurablePointWritesBack)
{
    Fixtures& fx = fixtures();
    std::vector<uint8_t> pcm = make_pcm(1470, 1);
    for (int key : {1, 0}) {
        avi_flush_policy policy = {100, 1000};
        avi_set_flush_policy(&policy);
        avi_handle* h = AVI_create_file("/pace.avi");
        ASSERT_NE(h, nullptr);
        AVI_set_video_stream(h, 0, 320, 240, 30, "H264");
        AVI_set_user_stream(h, 0);
        ASSERT_EQ(AVI_rewrite_header(h), 0);
        ASSERT_EQ(AVI_make_durable(h), 0);
        int syncs = avi_get_sync_count(h);
        // A third of a second into the group: the key frame a group
        // later would leave 1.3 s unwritten.
        usleep(300000);
        const H264Frame& f = fx.cam1[key ? 0 : 1];
        FSH s = make_fsh(0, 0, 1700000000000LL, (uint32_t)f.data.size(), 0, key, 30, 0);
        ASSERT_EQ(AVI_put_frame(h, 0, f.data.data(), (int)f.data.size(), key, &s, FSH_SIZE, 1700000000000LL), 0);
        EXPECT_EQ(avi_get_sync_count(h), syncs + key) << "key " << key;
        ASSERT_EQ(AVI_release_file(h), 0);
        remove(real("/pace.avi").c_str());
    }
    avi_set_flush_policy(nullptr);
}

TEST_F(AviTest, NeverTruncatesAnExistingFile)
{
    write_file(real("/exists.avi"), {1, 2, 3});
    EXPECT_EQ(AVI_create_file("/exists.avi"), nullptr);
    EXPECT_EQ(avi_last_error, AVI_ERR_OPEN);
    EXPECT_EQ(read_file(real("/exists.avi")).size(), 3u);
}

// ffprobe and ffmpeg read what we wrote: stream counts match the packets,
// audio and the FSH data stream come back bit for bit.
TEST_F(AviTest, IndependentReaderOneAndTwoCameras)
{
    for (bool two : {false, true}) {
        RecOptions o;
        o.two = two;
        std::string path = two ? "/r2.avi" : "/r1.avi";
        Expected e = write_recording(path, o);
        std::vector<ProbeStream> s = probe(real(path));
        ASSERT_EQ(s.size(), two ? 4u : 3u);
        EXPECT_EQ(s[0].codec, "h264");
        EXPECT_EQ(s[0].nb_frames, e.frames1);
        EXPECT_EQ(s[0].nb_read_packets, e.frames1);
        if (two) {
            EXPECT_EQ(s[1].type, "video");
            EXPECT_EQ(s[1].nb_frames, e.frames2);
            EXPECT_EQ(s[1].nb_read_packets, e.frames2);
        }
        const ProbeStream& a = s[two ? 2 : 1];
        const ProbeStream& u = s[two ? 3 : 2];
        EXPECT_EQ(a.type, "audio");
        EXPECT_EQ(a.codec, "pcm_s16le");
        EXPECT_EQ(a.nb_read_packets, e.audio_chunks);
        EXPECT_EQ(u.type, "data");
        EXPECT_EQ(u.nb_frames, e.frames1);
        EXPECT_EQ(u.nb_read_packets, e.frames1);

        std::string pcm = root + "/out.pcm", dat = root + "/out.dat", vid = root + "/out.h264";
        ASSERT_EQ(run_capture({"ffmpeg", "-v", "error", "-y", "-i", real(path), "-map", "0:a", "-f", "s16le", pcm}), 0);
        ASSERT_EQ(run_capture({"ffmpeg", "-v", "error", "-y", "-i", real(path), "-map", "0:d", "-c", "copy", "-f",
                               "data", dat}),
                  0);
        ASSERT_EQ(run_capture({"ffmpeg", "-v", "error", "-y", "-i", real(path), "-map", "0:v:0", "-c", "copy", "-f",
                               "h264", vid}),
                  0);
        EXPECT_TRUE(read_file(pcm) == e.pcm) << "audio differs";
        EXPECT_TRUE(read_file(dat) == e.fsh1) << "data stream differs";
        EXPECT_TRUE(read_file(vid) == e.video1) << "video differs";
    }
}

// The writers put measured frame rates into the header at close. When a
// camera ran a little faster than its H.264 stream's own timing says, a
// reader that follows the stream's clock sees two frames at one tick
// ("non monotonically increasing dts"): the header never claims more.
TEST_F(AviTest, HeaderRateNeverExceedsTheStreamsOwnTiming)
{
    Fixtures& fx = fixtures();
    EXPECT_NEAR(avi_h264_declared_fps(fx.cam1[0].data.data(), (int)fx.cam1[0].data.size()), 30.0, 1e-9);
    EXPECT_NEAR(avi_h264_declared_fps(fx.cam2[0].data.data(), (int)fx.cam2[0].data.size()), 15.0, 1e-9);
    EXPECT_EQ(avi_h264_declared_fps(fx.cam1[1].data.data(), (int)fx.cam1[1].data.size()), 0.0);  // no SPS
    struct {
        double fps1, fps2;  // measured rates handed to the header at close
        uint32_t scale1;    // camera 1's microseconds per frame in the header
    } cases[] = {{29.5, 14.6, 33898}, {30.0, 15.0, 33334}, {30.34, 15.4, 33334}, {31.0, 16.0, 33334}};
    for (const auto& c : cases) {
        RecOptions o;
        o.two = true;
        avi_handle* h = nullptr;
        write_recording("/rate.avi", o, &h);
        ASSERT_NE(h, nullptr);
        h->video[0].fps = c.fps1;
        h->video[1].fps = c.fps2;
        ASSERT_EQ(AVI_release_file(h), 0);
        std::vector<uint8_t> d = read_file(real("/rate.avi"));
        std::string ctx = std::to_string(c.fps1) + "/" + std::to_string(c.fps2);
        EXPECT_EQ(le32(d, 128), c.scale1) << ctx;
        EXPECT_EQ(le32(d, 32), c.scale1) << ctx;
        EXPECT_GE(le32(d, 260), 66667u) << ctx;  // camera 2 at most 15 fps
        std::string out;
        EXPECT_EQ(run_capture({"ffmpeg", "-v", "error", "-i", real("/rate.avi"), "-map", "0:v", "-f", "null", "-"},
                              &out, true),
                  0)
            << ctx;
        EXPECT_EQ(out, "") << ctx;
        remove(real("/rate.avi").c_str());
    }
}

TEST_F(AviTest, OwnReaderTablesAndKeyframeIndex)
{
    RecOptions o;
    o.two = true;
    Expected e = write_recording("/own.avi", o);
    avi_handle* h = AVI_open_for_reading("/own.avi", 1, 0);
    ASSERT_NE(h, nullptr) << AVI_error_text();
    EXPECT_EQ(h->video[0].frames, e.frames1);
    EXPECT_EQ(h->video[1].width, 160);
    EXPECT_EQ(h->audio_bytes, (int)e.pcm.size());
    std::vector<uint8_t> all, buf(1 << 20);
    for (int i = 0; i < h->video[0].frames; ++i) {
        int n = AVI_read_frame(h, buf.data(), (int)buf.size());
        ASSERT_GT(n, 0);
        all.insert(all.end(), buf.begin(), buf.begin() + n);
    }
    EXPECT_TRUE(all == e.video1);
    std::vector<uint8_t> pcm(e.pcm.size() + 100);
    AVI_set_audio_position(h, 1000);
    int got = AVI_read_audio(h, pcm.data(), (int)pcm.size());
    ASSERT_EQ(got, (int)e.pcm.size() - 1000);
    EXPECT_EQ(memcmp(pcm.data(), e.pcm.data() + 1000, (size_t)got), 0);
    AVI_release_file(h);

    int n = 0;
    avi_index_entry* keys = AVI_load_keyframe_index("/own.avi", &n);
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(n, 3 + 3);  // key frames of both cameras over 3 s
    free(keys);
}

// A damaged index naming a chunk beyond the file: the reader's index ends
// before it, so no size or offset from outside the file reaches a caller.
TEST_F(AviTest, IndexEntryBeyondTheFileEndsTheIndex)
{
    RecOptions o;
    Expected e = write_recording("/whole.avi", o);
    const std::vector<uint8_t> whole = read_file(real("/whole.avi"));
    const size_t idx = 2044 + le32(whole, 2040) + 8;
    std::vector<size_t> video;  // index entries of camera 1
    for (size_t at = idx; at + 16 <= whole.size(); at += 16)
        if (cc(whole, at) == "00dc") video.push_back(at);
    ASSERT_GT(video.size(), 6u);
    struct Case {
        const char* what;
        size_t field;  // 8 offset, 12 length
        uint32_t value;
    } cases[] = {
        {"length above 2^31", 12, 0x800046bcu},
        {"length past the end", 12, (uint32_t)whole.size()},
        {"offset past the end", 8, (uint32_t)whole.size() + 100},
        {"offset far beyond", 8, 0x7ffffff0u},
    };
    const size_t bad = 5;  // entries 0..4 of camera 1 stay good
    for (const Case& c : cases) {
        std::vector<uint8_t> d = whole;
        for (int b = 0; b < 4; ++b) d[video[bad] + c.field + b] = (uint8_t)(c.value >> (8 * b));
        write_file(real("/bad.avi"), d);
        avi_handle* h = AVI_open_for_reading("/bad.avi", 1, 0);
        ASSERT_NE(h, nullptr) << c.what << ": " << AVI_error_text();
        EXPECT_EQ(avi_get_video_frames(h), (int)bad) << c.what;
        std::vector<uint8_t> buf(1 << 20);
        for (int i = 0; i < avi_get_video_frames(h); ++i) {
            EXPECT_EQ(AVI_frame_size(h, i), (int)le32(whole, video[i] + 12)) << c.what << " frame " << i;
            EXPECT_EQ(AVI_read_frame(h, buf.data(), (int)buf.size()), (int)le32(whole, video[i] + 12)) << c.what;
        }
        EXPECT_EQ(AVI_read_frame(h, buf.data(), (int)buf.size()), -1) << c.what;
        AVI_release_file(h);
    }
    EXPECT_GT(e.frames1, (int)bad);
    // Nothing good before the bad entry: no video, the file is refused.
    std::vector<uint8_t> d = whole;
    d[idx + 12 + 3] = 0x80;  // the first entry's length
    write_file(real("/bad.avi"), d);
    EXPECT_EQ(AVI_open_for_reading("/bad.avi", 1, 0), nullptr);
    EXPECT_EQ(avi_last_error, AVI_ERR_NO_VIDS);
}

TEST_F(AviTest, UnfinishedFileHasNoKeyframeIndex)
{
    RecOptions o;
    avi_handle* h = nullptr;
    write_recording("/open.avi", o, &h);
    ASSERT_NE(h, nullptr);
    int n = 5;
    EXPECT_EQ(AVI_load_keyframe_index("/open.avi", &n), nullptr);
    EXPECT_EQ(n, 0);
    AVI_release_file(h);
}

// The card refuses writes (file size limit standing in for ENOSPC): the
// failed chunk has no index entry, later chunks are refused, and the file
// is closed clean with the frames the card holds.
TEST_F(AviTest, WriteErrorEndsTheFileClean)
{
    for (bool frame_put : {false, true}) {
        SCOPED_TRACE(frame_put ? "frame puts" : "chunk puts");
        write_error_ends_the_file_clean(frame_put);
        remove(real("/full.avi").c_str());
    }
}

void AviTest::write_error_ends_the_file_clean(bool frame_put)
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    Fixtures& fx = fixtures();
    avi_handle* h = AVI_create_file("/full.avi");
    ASSERT_NE(h, nullptr);
    AVI_set_video_stream(h, 0, 320, 240, 30, "H264");
    AVI_set_audio_stream(h, 1, 22050, 16, 1);
    AVI_set_user_stream(h, 0);
    ASSERT_EQ(AVI_rewrite_header(h), 0);
    struct rlimit lim = old;
    lim.rlim_cur = 40000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    int written = 0;
    bool failed = false;
    for (int i = 0; i < 90 && !failed; ++i) {
        const H264Frame& f = fx.cam1[(size_t)i];
        std::vector<uint8_t> pcm = make_pcm(1470, i);
        FSH s = make_fsh(0, i, 1700000000000LL + i * 33, (uint32_t)f.data.size(), 0, f.key, 30, i % 30);
        bool bad = AVI_put_audio(h, pcm.data(), 1470) != 0;
        if (!bad && frame_put)
            bad = AVI_put_frame(h, 0, f.data.data(), (int)f.data.size(), f.key, &s, FSH_SIZE, 0) != 0;
        else if (!bad)
            bad = AVI_put_video(h, 0, f.data.data(), (int)f.data.size(), f.key) || AVI_put_user(h, 0, &s, FSH_SIZE);
        if (bad) {
            failed = true;
        } else {
            written++;
        }
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(avi_last_error, AVI_ERR_WRITE);
    EXPECT_TRUE(avi_write_failed(h));
    EXPECT_LE(h->write_pos, 40000);
    for (int i = 0; i < h->index_count; ++i) EXPECT_LE((int64_t)h->index[i].offset + 8 + h->index[i].length, h->write_pos);
    EXPECT_EQ(AVI_put_user(h, 0, fx.cam1[0].data.data(), 72), -1);
    int frames = h->video[0].frames;
    EXPECT_LE(frames, written + 1);
    setrlimit(RLIMIT_FSIZE, &old);  // the index has room again
    EXPECT_EQ(AVI_release_file(h), 0);
    std::vector<uint8_t> d = read_file(real("/full.avi"));
    Check k = check_file(d);
    ASSERT_TRUE(k.ok) << k.why;
    EXPECT_EQ(k.counts["00dc"], frames);
    std::vector<ProbeStream> s = probe(real("/full.avi"));
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].nb_frames, frames);
    EXPECT_EQ(s[0].nb_read_packets, frames);
    EXPECT_EQ(s[2].nb_frames, s[2].nb_read_packets);
}

// A new file whose first bytes or first header the card refuses holds
// nothing: it is removed at once, never left under its temporary name.
TEST_F(AviTest, FileThatCannotBeStartedIsRemoved)
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    lim.rlim_cur = 1000;  // the 2048 bytes of header space do not fit
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    EXPECT_EQ(AVI_create_file("/small.avi"), nullptr);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(avi_last_error, AVI_ERR_WRITE);
    EXPECT_NE(access(real("/small.avi").c_str(), F_OK), 0) << "left on the card";

    // The header write fails: the file's descriptor turns read-only.
    avi_handle* h = AVI_create_file("/hdr.avi");
    ASSERT_NE(h, nullptr);
    AVI_set_video_stream(h, 0, 320, 240, 30, "H264");
    int fd = -1;
    for (int i = 3; i < 1024 && fd < 0; ++i) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", i);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0 && std::string(target, (size_t)n) == real("/hdr.avi")) fd = i;
    }
    ASSERT_GE(fd, 0);
    int ro = open(real("/hdr.avi").c_str(), O_RDONLY);
    ASSERT_EQ(dup2(ro, fd), fd);
    close(ro);
    EXPECT_EQ(AVI_rewrite_header(h), -1);  // the handle is gone
    EXPECT_EQ(avi_last_error, AVI_ERR_WRITE);
    EXPECT_NE(access(real("/hdr.avi").c_str(), F_OK), 0) << "left on the card";
}

// Cut-back: a copy of the handle taken earlier becomes the file's end.
TEST_F(AviTest, RestoreStateCutsBack)
{
    RecOptions o;
    o.seconds = 1;
    avi_handle* h = nullptr;
    write_recording("/cut.avi", o, &h);
    ASSERT_NE(h, nullptr);
    avi_handle copy = *h;
    int frames = h->video[0].frames;
    Fixtures& fx = fixtures();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(AVI_put_video(h, 0, fx.cam1[(size_t)i].data.data(), (int)fx.cam1[(size_t)i].data.size(), 0), 0);
    avi_handle other{};
    other.serial = h->serial + 1000;
    EXPECT_EQ(avi_restore_state(h, &other), -1);
    ASSERT_EQ(avi_restore_state(h, &copy), 0);
    ASSERT_EQ(AVI_release_file(h), 0);
    Check k = check_file(read_file(real("/cut.avi")));
    ASSERT_TRUE(k.ok) << k.why;
    EXPECT_EQ(k.counts["00dc"], frames);
}

#include "rebuild_cases.inc"

}  // namespace
