// The playback readers judged by an independent reader: ffprobe's packet
// list of the same file (recorder-made and ffmpeg-made), plus hand-built
// headers and stream files for the edge cases.
#include "board.h"
#include "playback/playback_avidec.h"
#include "core/qma_malloc.h"
#include "recording.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace {

// Runs the AVI and stream-file readers over files whose content is known independently and
// compares what comes back. The fixture holds one pb_reader_state: open() resets it and opens a
// file under the temporary board root, the read functions advance positions kept inside it, and
// TearDown closes it. AVI files come from write_recording or ffmpeg, some of them cut short or
// patched, and frame sizes are checked against ffprobe's list in file order. The header cases
// leave that state alone and pass hand-built bytes to avi_read_header.
struct Packet {
    int size;
    bool key;
};

// ffprobe's packets of one stream, in file order.
std::vector<Packet> ffprobe_packets(const std::string& path, const char* stream)
{
    // The exit status is not looked at: a failed ffprobe shows up as an empty list, so callers
    // have to check for one before they trust a comparison.
    std::string out;
    run_capture({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "packet=size,flags", "-of",
                 "csv=p=0", path},
                &out);
    std::vector<Packet> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // A line such as "1234,K__" gives size 1234, because atoi stops at the comma, and the K
        // marks a key frame. Lines without a positive size are dropped.
        int size = atoi(line.c_str());
        if (size > 0) v.push_back({size, line.find('K') != std::string::npos});
    }
    return v;
}

class Readers : public ::testing::Test {
protected:
    void TearDown() override { pb_close_file(&pb); }
    // Takes the path as the board sees it: "/rec.avi" here is dir + "/rec.avi" for the functions
    // that work on host paths.
    int open(const std::string& path)
    {
        memset(&pb, 0, sizeof pb);
        // After the memset both descriptors would be 0, which is a valid descriptor, so they are
        // set to -1 before the open.
        pb.file.fdv = pb.file.fda = -1;
        pb.file_type = 1;
        return pb_open_file(&pb, path.c_str(), 0);
    }
    // Must stay declared before dir, whose initialiser calls root.path(); members are initialised
    // in declaration order.
    TempBoardRoot root{"storage_pbread_"};
    std::string dir = root.path();
    pb_reader_state pb{};
};

TEST(AviProbe, SignaturePairs)
{
    // Bytes 0 to 3 and 8 to 11 decide together; the size between them is left zero. The texts
    // contain zero bytes, so the length 12 is passed explicitly and strlen would not do.
    struct Case {
        const char* head;
        int want;
    } cases[] = {
        {"RIFF\0\0\0\0AVI ", 1}, {"RIFF\0\0\0\0AVIX", 1}, {"RIFF\0\0\0\0AVI\x19", 1}, {"ON2 \0\0\0\0ON2f", 1},
        {"RIFF\0\0\0\0AMV ", 1}, {"RIFF\0\0\0\0WAVE", 0}, {"RIFX\0\0\0\0AVI ", 0},    {"JUNK\0\0\0\0AVI ", 0},
    };
    for (const Case& c : cases) {
        AVProbeData p = {reinterpret_cast<const uint8_t*>(c.head), 12};
        EXPECT_EQ(avi_probe_signature(&p), c.want) << std::string(c.head, 4) << "/" << std::string(c.head + 8, 4);
    }
    // Four bytes match the first half of a signature but end before the second half at byte 8, so
    // the probe has to go by the given length.
    AVProbeData shortp = {reinterpret_cast<const uint8_t*>("RIFF"), 4};
    EXPECT_EQ(avi_probe_signature(&shortp), 0);
}

// A minimal header written by hand: RIFF, hdrl with avih, stream headers
// and formats as listed, then an empty movi list.
std::vector<uint8_t> hand_header(uint32_t usec, const std::vector<std::pair<std::string, uint32_t>>& chunks,
                                 int streams_in_avih)
{
    std::vector<uint8_t> body;
    // Appends least significant byte first, as RIFF stores numbers: 40000 (0x9C40) becomes 40 9C
    // 00 00.
    auto u32 = [](std::vector<uint8_t>& v, uint32_t x) {
        for (int i = 0; i < 4; i++) v.push_back((uint8_t)(x >> (8 * i)));
    };
    auto id = [](std::vector<uint8_t>& v, const char* s) { v.insert(v.end(), s, s + 4); };
    std::vector<uint8_t> hdrl;
    id(hdrl, "hdrl");
    id(hdrl, "avih");
    u32(hdrl, 56);
    // Fourteen words make the 56 bytes announced above; the four not listed are zero. Word 0 is
    // the frame time in microseconds and word 6 the stream count, which a case may set to disagree
    // with the headers that follow.
    uint32_t avih[14] = {usec, 0, 0, 0, 10, 0, (uint32_t)streams_in_avih, 0, 320, 240};
    for (uint32_t x : avih) u32(hdrl, x);
    for (auto& [kind, scale] : chunks) {
        // A format chunk ignores the scale of its pair and has a fixed 40 byte body. Chunks go out
        // in the order listed, which lets a case put strf before its strh.
        if (kind == "strf") {
            id(hdrl, "strf");
            u32(hdrl, 40);
            for (int i = 0; i < 10; i++) u32(hdrl, i == 0 ? 40 : i == 1 ? 320 : i == 2 ? 240 : 0);
            continue;
        }
        id(hdrl, "strh");
        u32(hdrl, 56);
        id(hdrl, kind.c_str());
        id(hdrl, "H264");
        // Word 3 is the scale and word 4 the rate. A zero scale gets a zero rate too, so the
        // reader finds no usable timing in the stream header. With the two ids before and the two
        // words after, the body is 4 + 4 + 40 + 8 = 56 bytes.
        for (int i = 0; i < 10; i++) u32(hdrl, i == 3 ? scale : i == 4 ? (scale ? 30000 : 0) : 0);
        u32(hdrl, 0);
        u32(hdrl, 0);
    }
    id(body, "AVI ");
    id(body, "LIST");
    u32(body, (uint32_t)hdrl.size());
    body.insert(body.end(), hdrl.begin(), hdrl.end());
    id(body, "LIST");
    // A list's size counts its four-byte type, so an empty movi has size 4.
    u32(body, 4);
    id(body, "movi");
    std::vector<uint8_t> file;
    id(file, "RIFF");
    u32(file, (uint32_t)body.size());
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// Returns whatever the reader left in priv_data, which starts as null; a caller that gets a header
// has to release it with QMA_FREE.
AVIHeader* read_header_of(const std::vector<uint8_t>& bytes, const std::string& path, int* result)
{
    write_file(path, bytes);
    FILE* f = fopen(path.c_str(), "rb");  // the header reader takes an open stream
    AVFormatContext ctx = {nullptr, f, nullptr};
    *result = avi_read_header(&ctx);
    fclose(f);
    return static_cast<AVIHeader*>(ctx.priv_data);
}

TEST_F(Readers, HeaderScalesAndRefusals)
{
    // Expected timing is scale over rate in seconds: 1001/30000 is 29.97 frames a second,
    // 40000/1000000 taken from avih is 25, and 1/25 is the fallback when both are zero. Refused
    // rows leave scale and rate unused.
    struct Case {
        const char* name;
        uint32_t usec;
        std::vector<std::pair<std::string, uint32_t>> chunks;
        int avih_streams;
        int want;  // 0 read, -1 refused
        uint32_t scale, rate;
    } cases[] = {
        {"own scale", 40000, {{"vids", 1001}, {"strf", 0}}, 1, 0, 1001, 30000},
        {"scale 0 takes avih", 40000, {{"vids", 0}, {"strf", 0}}, 1, 0, 40000, 1000000},
        {"scale and avih 0", 0, {{"vids", 0}, {"strf", 0}}, 1, 0, 1, 25},
        {"strf before strh", 40000, {{"strf", 0}, {"vids", 1001}}, 1, -1, 0, 0},
        {"unknown stream type", 40000, {{"midi", 1001}}, 1, -1, 0, 0},
        {"count disagrees with avih", 40000, {{"vids", 1001}}, 2, -1, 0, 0},
        {"no stream", 40000, {}, 0, -1, 0, 0},
    };
    for (const Case& c : cases) {
        int r = 0;
        AVIHeader* h = read_header_of(hand_header(c.usec, c.chunks, c.avih_streams), dir + "/h.avi", &r);
        EXPECT_EQ(r, c.want) << c.name;
        if (r == 0 && h) {
            EXPECT_EQ(h->st[0].scale, c.scale) << c.name;
            EXPECT_EQ(h->st[0].rate, c.rate) << c.name;
            EXPECT_GT(h->movi_start, 0) << c.name;
        }
        if (h) QMA_FREE(h);
    }
    // More stream headers than the object holds are refused, not written past it.
    std::vector<std::pair<std::string, uint32_t>> many(21, {"vids", 1001});
    // avih announces 21 streams as well, so a mismatch in the count cannot be what causes this
    // refusal.
    int r = 0;
    AVIHeader* h = read_header_of(hand_header(40000, many, 21), dir + "/many.avi", &r);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(h, nullptr);
}

TEST_F(Readers, RecorderFileMatchesFfprobe)
{
    std::string path = dir + "/rec.avi";
    Recording rec = write_recording(dir, "/rec.avi", true, 3);
    ASSERT_EQ(open("/rec.avi"), 0);
    EXPECT_EQ(pb.stream_count, 2);
    EXPECT_EQ(pb.width[0], 320);
    EXPECT_EQ(pb.height[1], 128);
    // The total counts camera 0's frames only, 90 for three seconds, not those of both cameras.
    EXPECT_EQ(pb.total_frames, rec.frames0);
    EXPECT_NEAR(pb.frame_msec[0], 1000.0 / 30, 0.5);
    EXPECT_NEAR(pb.frame_msec[1], 1000.0 / 15, 0.5);

    static std::vector<uint8_t> buf(PB_FRAME_BUFFER);
    for (int cam = 0; cam < 2; cam++) {
        std::vector<Packet> want = ffprobe_packets(path, cam == 0 ? "v:0" : "v:1");
        ASSERT_FALSE(want.empty());
        // The reader starts at the first key frame.
        size_t first = 0;
        while (first < want.size() && !want[first].key) first++;
        ASSERT_EQ(fseeko(pb.file.fpv, 0, SEEK_SET), 0);
        ASSERT_EQ(fseeko(pb.file.fpv, AVI_HEADER_BYTES, SEEK_SET), 0);
        // Camera 0's pass leaves the file position at the end and its key search finished, so each
        // camera starts again behind the header with its own search reset.
        pb.key_found[cam] = 0;
        std::vector<int> got;
        int n;
        while ((n = read_avi_video(&pb, buf.data(), (int)buf.size(), cam)) > 0) got.push_back(n);
        ASSERT_EQ(got.size(), want.size() - first) << "camera " << cam;
        for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], want[first + i].size) << "camera " << cam << " #" << i;
    }
    std::vector<Packet> audio = ffprobe_packets(path, "a:0");
    int chunks = 0, n;
    // There is no seek before this loop: the audio reader keeps its own position, so the video
    // passes must not have cost it any chunks.
    while ((n = read_avi_audio_chunk(&pb, buf.data(), (int)buf.size())) > 0) {
        ASSERT_LT((size_t)chunks, audio.size());
        EXPECT_EQ(n, audio[(size_t)chunks].size);
        // The buffer starts with a frame header, yet n equals that header's audio length, so the
        // return value leaves the header out. read_stream_audio differs: it returns FSH_SIZE + 50
        // for 50 bytes of sound.
        const FSH* h = reinterpret_cast<const FSH*>(buf.data());
        EXPECT_EQ(h->start_code, FSH_START_CODE);
        EXPECT_EQ((int)fsh_al(h), n);  // plays what was read, never more
        chunks++;
    }
    EXPECT_EQ(chunks, rec.audio_chunks);
    EXPECT_EQ((size_t)chunks, audio.size());
}

TEST_F(Readers, KeyFrameLookup)
{
    std::string path = dir + "/rec.avi";
    write_recording(dir, "/rec.avi", true, 4);
    ASSERT_EQ(open("/rec.avi"), 0);
    ASSERT_GT(pb.keyframe_count, 0);
    std::vector<uint8_t> all = read_file(path);
    for (int percent : {0, 25, 50, 75}) {
        int64_t off = find_keyframe_offset(&pb, percent, 0);
        ASSERT_GE(off, 0) << percent;
        // The offset names a chunk header of camera 0 whose data is a key frame.
        ASSERT_LT((size_t)off + 13, all.size());
        EXPECT_EQ(memcmp(&all[(size_t)off], pb.file.video_id[0], 4), 0) << percent;
        // An H.264 start code followed by 0x67, a sequence parameter set, which opens a key frame
        // here. It sits 8 bytes in, behind the chunk's id and size.
        static const uint8_t sps[5] = {0, 0, 0, 1, 0x67};
        EXPECT_EQ(memcmp(&all[(size_t)off + 8], sps, 5), 0) << percent;
        // It is the first such entry at or after the percentage of the index.
        int64_t start = (int64_t)percent * pb.keyframe_count / 100;
        // The index also lists other streams and non-key frames, so the expected entry is searched
        // from the start. With 200 entries, 25 % starts at entry 50.
        for (int64_t i = start; i < pb.keyframe_count; i++) {
            if (memcmp(pb.keyframes[i].id, pb.file.video_id[0], 4) == 0 && pb.keyframes[i].flags) {
                EXPECT_EQ(off, pb.keyframes[i].offset);
                break;
            }
        }
    }
    // 100 % starts one past the last entry, so nothing is left to find.
    EXPECT_EQ(find_keyframe_offset(&pb, 100, 0), -1);
    // The last index entries are camera 1's or audio: none of camera 0 after 99 %.
    int64_t last0 = -1;
    for (int64_t i = 0; i < pb.keyframe_count; i++)
        if (memcmp(pb.keyframes[i].id, pb.file.video_id[0], 4) == 0) last0 = i;
    // Rounds up to a percentage that starts behind camera 0's last entry. With 200 entries and the
    // last at 190, 191 * 100 / 200 + 1 is 96, which starts at entry 192. A result of 100 or more
    // is left to the check above.
    int beyond = (int)((last0 + 1) * 100 / pb.keyframe_count) + 1;
    if (beyond < 100) {
        EXPECT_EQ(find_keyframe_offset(&pb, beyond, 0), -1);
    }
}

TEST_F(Readers, KeyFramesOutsideTheFileAreNeverSeekTargets)
{
    write_recording(dir, "/rec.avi", false, 2);
    std::vector<uint8_t> f = read_file(dir + "/rec.avi");
    // Point every key entry of the file's own index far beyond its end.
    size_t idx = 0;
    // Searches backwards because the index follows the video data, where the same four bytes could
    // occur by chance.
    for (size_t i = f.size() - 8; i > AVI_HEADER_BYTES; i--)
        if (memcmp(&f[i], "idx1", 4) == 0) {
            idx = i + 8;
            break;
        }
    ASSERT_GT(idx, 0u);
    // An entry is 16 bytes: id, flags at 4, offset at 8, size at 12. memcpy is used because
    // entries need not be aligned.
    for (size_t e = idx; e + 16 <= f.size(); e += 16) {
        uint32_t flags;
        memcpy(&flags, &f[e + 4], 4);
        if (flags & AVI_IF_KEY) {
            uint32_t far = (uint32_t)f.size() * 4;
            memcpy(&f[e + 8], &far, 4);
        }
    }
    write_file(dir + "/far.avi", f);
    ASSERT_EQ(open("/far.avi"), 0);
    for (int p : {0, 10, 50, 90}) {
        int64_t off = find_keyframe_offset(&pb, p, 0);
        // Only the upper bound matters: -1 for "no key frame" passes as well.
        EXPECT_LT(off, (int64_t)f.size()) << p;
    }
}

TEST_F(Readers, ChunkLargerThanTheBufferIsSkipped)
{
    std::string path = dir + "/rec.avi";
    write_recording(dir, "/rec.avi", false, 1);
    ASSERT_EQ(open("/rec.avi"), 0);
    std::vector<Packet> want = ffprobe_packets(path, "v:0");
    ASSERT_GT(want.size(), 3u);
    // A buffer just too small for the key frame: every later frame that fits is read.
    int limit = want[0].size - 1;
    std::vector<uint8_t> buf((size_t)limit);
    pb.key_found[0] = 1;  // past the key-frame search
    int n, reads = 0;
    // The loop stops at the first result that is not positive, so the reader has to step over an
    // oversized chunk within the same call; otherwise the count falls short.
    while ((n = read_avi_video(&pb, buf.data(), limit, 0)) > 0) {
        EXPECT_LE(n, limit);
        reads++;
    }
    int fitting = 0;
    for (auto& p : want) fitting += p.size <= limit;
    EXPECT_EQ(reads, fitting);
}

TEST_F(Readers, TruncatedFilesNeverReadPastTheirEnd)
{
    std::string path = dir + "/rec.avi";
    write_recording(dir, "/rec.avi", true, 1);
    std::vector<uint8_t> whole = read_file(path);
    static std::vector<uint8_t> buf(PB_FRAME_BUFFER);
    // The cuts run from an empty file, through the bare 12 byte RIFF start and the header area, to
    // a file that lacks just over one 16 byte index entry.
    for (size_t cut : {(size_t)0, (size_t)12, (size_t)100, (size_t)600, (size_t)2047, (size_t)2048, (size_t)2060,
                       whole.size() / 3, whole.size() / 2, whole.size() - 17}) {
        write_file(dir + "/cut.avi", std::vector<uint8_t>(whole.begin(), whole.begin() + (long)cut));
        int r = open("/cut.avi");
        if (r == 0) {
            int frames = 0;
            while (read_avi_video(&pb, buf.data(), (int)buf.size(), 0) > 0) frames++;
            while (read_avi_audio_chunk(&pb, buf.data(), (int)buf.size()) > 0) {
            }
            // One second at 30 frames a second holds 30 frames; more would mean frames made up
            // from beyond the cut.
            EXPECT_LE(frames, 30) << cut;
        } else {
            EXPECT_EQ(r, -2) << cut;
        }
        // The next open() clears pb with memset and would lose the handles still in it. TearDown
        // closes once more after the loop.
        pb_close_file(&pb);
    }
}

TEST_F(Readers, FfmpegMadeFile)
{
    std::string path = dir + "/ff.avi";
    std::string log;
    // Two seconds at 10 frames a second give 20 frames with a key frame at least every 5. The
    // bitstream filter writes start codes, as the recorder's files have.
    ASSERT_EQ(run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t",
                           "2", "-c:v", "libx264", "-g", "5", "-bf", "0", "-bsf:v", "h264_mp4toannexb", path},
                          &log, true),
              0)
        << log;
    ASSERT_EQ(open("/ff.avi"), 0);
    EXPECT_GE(pb.stream_count, 1);
    EXPECT_NEAR(pb.frame_msec[0], 100.0, 1.0);
    std::vector<Packet> want = ffprobe_packets(path, "v:0");
    static std::vector<uint8_t> buf(PB_FRAME_BUFFER);
    std::vector<int> got;
    int n;
    while ((n = read_avi_video(&pb, buf.data(), (int)buf.size(), 0)) > 0) got.push_back(n);
    ASSERT_FALSE(got.empty());
    ASSERT_LE(got.size(), want.size());
    // The reader may pass over frames before the first key frame, so the two lists are aligned at
    // their ends. The assertion before keeps this unsigned subtraction from wrapping.
    size_t skip = want.size() - got.size();
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], want[skip + i].size) << i;
}

TEST_F(Readers, StreamFileResynchronisesAfterGarbage)
{
    std::string path = dir + "/old.av2";
    std::vector<uint8_t> f(16, 0);
    // Appends a header and then vl video and al audio bytes, the layout the readers have to walk.
    auto add_frame = [&](int ch, int vop, int vl, int al) {
        FSH h = make_fsh(ch, 0, 1700000000000LL, (uint32_t)vl, (uint32_t)al, vop != 0, 30, 0);
        fsh_set_vop_fps(&h, (uint32_t)vop, 30);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
        f.insert(f.end(), p, p + FSH_SIZE);
        for (int i = 0; i < vl + al; i++) f.push_back((uint8_t)(i + ch));
    };
    add_frame(0, 1, 100, 50);
    f.push_back(0xAB);  // one garbage byte before the next header
    add_frame(0, 2, 80, 50);
    add_frame(1, 1, 40, 0);
    int64_t size = (int64_t)f.size();
    // Bytes 8 to 15 of the 16 byte file head hold the total size, so it can be filled in only
    // after the last frame.
    memcpy(&f[8], &size, 8);
    write_file(path, f);

    memset(&pb, 0, sizeof pb);
    pb.file.fdv = pb.file.fda = -1;
    pb.file_type = 0;
    ASSERT_EQ(pb_open_file(&pb, "/old.av2", 0), 0);
    static std::vector<uint8_t> buf(PB_FRAME_BUFFER);
    EXPECT_EQ(read_stream_video(&pb, buf.data(), (int)buf.size(), 0), FSH_SIZE + 100);
    // -1 means one call spent on resynchronising, not the end: a caller goes on after -1 and stops
    // at 0.
    EXPECT_EQ(read_stream_video(&pb, buf.data(), (int)buf.size(), 0), -1);  // the garbage byte
    EXPECT_EQ(read_stream_video(&pb, buf.data(), (int)buf.size(), 0), FSH_SIZE + 80);
    EXPECT_EQ(read_stream_video(&pb, buf.data(), (int)buf.size(), 0), 0);  // camera 1 only, then the end
    EXPECT_EQ(read_stream_audio(&pb, buf.data(), (int)buf.size(), 1), FSH_SIZE + 50);
    // A frame larger than the buffer is passed over.
    EXPECT_EQ(read_stream_audio(&pb, buf.data(), FSH_SIZE + 10, 1), -1);  // the garbage byte again
    // The second frame needs FSH_SIZE + 50 bytes, more than the FSH_SIZE + 10 offered, and camera
    // 1's frame carries no sound, so the end is reached.
    EXPECT_EQ(read_stream_audio(&pb, buf.data(), FSH_SIZE + 10, 1), 0);
}

}  // namespace

#include "playback/playutil.h"

namespace {

TEST(PlayUtil, FourCharacterTextsAndTheJpegDecode)
{
    char t[5];
    // The lowest byte comes first: 30 30 64 63 reads "00dc". The 16 bit form below fills up with
    // two spaces, so t always needs four characters and a terminator.
    pb_fourcc_text32(0x63643030, t);  // "00dc" as stored
    EXPECT_STREQ(t, "00dc");
    pb_fourcc_text32(0xE4E3B0B0, t);  // the high bit of every byte is dropped
    EXPECT_STREQ(t, "00cd");
    pb_fourcc_text16(0x7877, t);
    EXPECT_STREQ(t, "wx  ");

    TempDir tmp("storage_pbjpg_");
    std::string dir = tmp.path();
    std::string jpg = dir + "/p.jpg", log;
    ASSERT_EQ(run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1",
                           jpg},
                          &log, true),
              0)
        << log;
    int w = 0, h = 0;
    uint8_t* yuv = decode_jpeg_file(jpg.c_str(), &w, &h);
    ASSERT_NE(yuv, nullptr);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    // The picture is released with free, not QMA_FREE.
    free(yuv);
    EXPECT_EQ(decode_jpeg_file((dir + "/missing.jpg").c_str(), &w, &h), nullptr);
    // Begins like a JPEG, so unlike the missing file it can be opened and fails only while
    // decoding.
    write_file(dir + "/bad.jpg", std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0x00, 0x11});
    EXPECT_EQ(decode_jpeg_file((dir + "/bad.jpg").c_str(), &w, &h), nullptr);
}

}  // namespace
