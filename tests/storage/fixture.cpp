/*
 * Makes test data and reads it back with the help of outside programs. run_capture is what starts
 * a child: make_h264 has ffmpeg write an H.264 file through it, loads that file with read_file and
 * cuts it into frames, while probe parses the stream list that ffprobe prints. When the child
 * fails, both return an empty vector, so a caller has to check for that. make_pcm and make_fsh
 * start no child.
 */
#include "fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

int run_capture(const std::vector<std::string>& argv, std::string* out, bool with_stderr)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        if (with_stderr) dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        // Reached only when exec fails; _exit skips the stdio flush that would write the parent's
        // buffered output a second time.
        _exit(127);
    }
    // The parent has to drop its own write end, or the read below would never see end of file.
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    close(fds[0]);
    int st = 0;
    // Waiting comes after the pipe is drained: a child with more output than the pipe holds would
    // block in write and never exit.
    waitpid(pid, &st, 0);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<H264Frame> make_h264(const std::string& dir, int w, int h, int fps, int frames, int gop, int kbps)
{
    std::string path = dir + "/fixture_" + std::to_string(w) + "x" + std::to_string(h) + ".h264";
    char size[32], rate[16];
    snprintf(size, sizeof size, "%dx%d", w, h);
    snprintf(rate, sizeof rate, "%d", fps);
    std::string src = std::string("testsrc=size=") + size + ":rate=" + rate;
    // Equal keyint and min-keyint with scenecut off put the key frames at exact multiples of gop;
    // repeat-headers puts the parameter sets before each of them, and the splitter below takes
    // those as a boundary.
    std::string params = "keyint=" + std::to_string(gop) + ":min-keyint=" + std::to_string(gop) +
                         ":scenecut=0:bframes=0:slices=1:repeat-headers=1";
    if (kbps > 0) {
        std::string k = std::to_string(kbps);
        params += ":bitrate=" + k + ":vbv-maxrate=" + k + ":vbv-bufsize=" + k;
        src += ",noise=alls=30:allf=t+u";
    }
    int r = run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", src, "-frames:v", std::to_string(frames),
                         "-c:v", "libx264", "-preset", "ultrafast", "-threads", "1", "-x264-params", params,
                         "-pix_fmt", "yuv420p", "-f", "h264", path});
    std::vector<H264Frame> out;
    if (r != 0) return out;
    std::vector<uint8_t> s = read_file(path);
    // NAL start positions (including the start code).
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // Takes the extra zero of a four-byte start code into the NAL: for 00 00 00 01 at
            // offset 0 the match is at i = 1 and the start is 0.
            size_t st = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            starts.push_back(st);
            i += 2;
        }
    }
    starts.push_back(s.size());
    H264Frame cur;
    bool have_slice = false;
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        size_t a = starts[k], b = starts[k + 1];
        size_t hdr = s[a + 2] == 1 ? a + 3 : a + 4;
        int type = s[hdr] & 0x1F;
        bool slice = type == 1 || type == 5;
        bool first_mb = slice && hdr + 1 < b && (s[hdr + 1] & 0x80);  // first_mb_in_slice == 0
        // A new frame begins only once the current one holds a slice, so SPS, PPS and SEI ahead of
        // a slice stay in its frame.
        if (have_slice && (type == 7 || type == 9 || type == 6 || first_mb)) {
            out.push_back(cur);
            cur = H264Frame();
            have_slice = false;
        }
        cur.data.insert(cur.data.end(), s.begin() + (long)a, s.begin() + (long)b);
        if (type == 5) cur.key = true;
        if (slice) have_slice = true;
    }
    if (have_slice) out.push_back(cur);
    return out;
}

static int rm_one(const char* p, const struct stat*, int, struct FTW*) { return remove(p); }

void remove_tree(const std::string& dir)
{
    // FTW_DEPTH gives a folder after its contents, when remove can succeed; FTW_PHYS removes links
    // themselves, not what they point to.
    if (!dir.empty()) nftw(dir.c_str(), rm_one, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::vector<uint8_t> d;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return d;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) d.insert(d.end(), buf, buf + n);
    fclose(f);
    return d;
}

void write_file(const std::string& path, const std::vector<uint8_t>& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

std::vector<uint8_t> make_pcm(int bytes, int seed)
{
    std::vector<uint8_t> d((size_t)bytes);
    uint32_t x = 0x9E3779B9u * (uint32_t)(seed + 1);
    for (auto& b : d) {
        // Unsigned wrap-around is the modulus; the top byte is taken because the low bits of such
        // a generator repeat quickly.
        x = x * 1664525u + 1013904223u;
        b = (uint8_t)(x >> 24);
    }
    return d;
}

FSH make_fsh(int ch, int seq, int64_t ms, uint32_t vl, uint32_t al, bool key, int fps, int fc)
{
    FSH f;
    fsh_clear(&f);
    // seqnum keeps the low 8 bits while x uses the full seq: 256 gives seqnum 0 and x 64.
    f.seqnum = (uint8_t)seq;
    fsh_set_ch_res_len(&f, (uint32_t)ch, 0, 72 + vl + al);
    // 12345 ms becomes sec 12 and msec 345.
    f.sec = (int32_t)(ms / 1000);
    f.msec = (uint16_t)(ms % 1000);
    fsh_set_codectype(&f, 1);
    fsh_set_vl_al(&f, vl, al);
    fsh_set_vop_fps(&f, key ? 1 : 0, (uint32_t)fps);
    fsh_set_fc(&f, (uint32_t)fc);
    f.state |= 0x02;
    f.x = 0.25f * (float)seq;
    f.y = -1.0f;
    f.z = 9.81f;
    f.speed = 42.5f;
    f.lati = 37.5f;
    f.longi = 127.0f;
    f.time = f.sec;
    return f;
}

std::vector<ProbeStream> probe(const std::string& path)
{
    std::string out;
    std::vector<ProbeStream> v;
    int r = run_capture({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                         "stream=index,codec_type,codec_name,nb_frames,nb_read_packets", "-of", "compact=p=0:nk=0",
                         path},
                        &out);
    if (r != 0) return v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // -1 stands for what ffprobe did not report; a line that gives no index is dropped at the
        // end.
        ProbeStream s{-1, "", "", -1, -1};
        std::istringstream f(line);
        std::string kv;
        while (std::getline(f, kv, '|')) {
            size_t eq = kv.find('=');
            if (eq == std::string::npos) continue;
            std::string k = kv.substr(0, eq), val = kv.substr(eq + 1);
            if (k == "index") s.index = atoi(val.c_str());
            else if (k == "codec_type") s.type = val;
            else if (k == "codec_name") s.codec = val;
            else if (k == "nb_frames") s.nb_frames = val == "N/A" ? -1 : atol(val.c_str());
            else if (k == "nb_read_packets") s.nb_read_packets = val == "N/A" ? -1 : atol(val.c_str());
        }
        if (s.index >= 0) v.push_back(s);
    }
    return v;
}
