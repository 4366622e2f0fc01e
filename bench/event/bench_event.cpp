// Benchmark: the recorder's NMEA parser and pynmea2 (under /usr/bin/python3)
// on the same sentences in one run: the receiver's parser on a receiver's
// output (RMC, GGA, GSA), then the GGA, GLL, GSV and ZDA decoders with
// pynmea2 made to read the same fields (it decodes lazily); and the CPU the
// G-sensor thread takes while it samples a live value node for a while.
//
//   bench_event [sentences] [gsensor seconds]
#include <fcntl.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "event/event_gsensor.h"
#include "event/event_nmea.h"
#include "core/config.h"

namespace {

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string with_checksum(const std::string& body)
{
    unsigned c = 0;
    for (char ch : body) c ^= (unsigned char)ch;
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X", c);
    return "$" + body + tail;
}

// A receiver's output: RMC, GGA and GSA each second along a drive.
std::vector<std::string> sentences(int n)
{
    std::mt19937 rng(14);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<std::string> out;
    double lat = 37.4, lon = 127.1;
    for (int i = 0; (int)out.size() < n; i++) {
        lat += 0.0001 * u(rng);
        lon += 0.0001 * u(rng);
        char t[16], la[32], lo[32], body[200];
        snprintf(t, sizeof t, "%02d%02d%02d.00", (i / 3600) % 24, (i / 60) % 60, i % 60);
        snprintf(la, sizeof la, "%02d%07.4f", (int)lat, (lat - (int)lat) * 60);
        snprintf(lo, sizeof lo, "%03d%07.4f", (int)lon, (lon - (int)lon) * 60);
        snprintf(body, sizeof body, "GPRMC,%s,A,%s,N,%s,E,%.2f,%.1f,261226,,,A", t, la, lo, 40 * u(rng), 360 * u(rng));
        out.push_back(with_checksum(body));
        snprintf(body, sizeof body, "GPGGA,%s,%s,N,%s,E,1,08,0.9,40.0,M,19.0,M,,", t, la, lo);
        out.push_back(with_checksum(body));
        out.push_back(with_checksum("GPGSA,A,3,04,05,09,12,17,20,24,28,,,,,1.6,0.9,1.3"));
    }
    out.resize((size_t)n);
    return out;
}

// The sentences the decoders beside the table read: a fix, a position, a
// sky of twelve satellites in three parts and the date, each second.
std::vector<std::string> decoder_sentences(int n)
{
    std::mt19937 rng(15);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<std::string> out;
    double lat = 37.4, lon = 127.1, alt = 40;
    for (int i = 0; (int)out.size() < n; i++) {
        lat += 0.0001 * u(rng);
        lon += 0.0001 * u(rng);
        alt += u(rng) - 0.5;
        char t[16], la[32], lo[32], body[200];
        snprintf(t, sizeof t, "%02d%02d%02d.00", (i / 3600) % 24, (i / 60) % 60, i % 60);
        snprintf(la, sizeof la, "%02d%07.4f", (int)lat, (lat - (int)lat) * 60);
        snprintf(lo, sizeof lo, "%03d%07.4f", (int)lon, (lon - (int)lon) * 60);
        snprintf(body, sizeof body, "GPGGA,%s,%s,N,%s,E,1,08,0.9,%.1f,M,19.0,M,,", t, la, lo, alt);
        out.push_back(with_checksum(body));
        snprintf(body, sizeof body, "GPGLL,%s,N,%s,E,%s,A,A", la, lo, t);
        out.push_back(with_checksum(body));
        for (int part = 1; part <= 3; part++) {
            std::string b = "GPGSV,3," + std::to_string(part) + ",12";
            for (int k = 0; k < 4; k++) {
                char sat[32];
                snprintf(sat, sizeof sat, ",%02d,%02d,%03d,%02d", part * 4 + k, (int)(90 * u(rng)), (int)(359 * u(rng)),
                         (int)(50 * u(rng)));
                b += sat;
            }
            out.push_back(with_checksum(b));
        }
        snprintf(body, sizeof body, "GPZDA,%s,26,12,2026,00,00", t);
        out.push_back(with_checksum(body));
    }
    out.resize((size_t)n);
    return out;
}

int decode(const char* line, gps_fix_data* r)
{
    char buf[NMEA_MAX_LINE + 1];
    char* f[NMEA_MAX_FIELDS];
    int n = nmea_split(line, buf, f);
    if (n < 0) return 0;
    switch (f[0][2]) {
    case 'G':
        if (f[0][3] == 'G') return nmea_decode_gga(n, f, r);
        if (f[0][3] == 'L') return nmea_decode_gll(n, f, r);
        return nmea_decode_gsv(n, f, r);
    case 'Z': return nmea_decode_zda(n, f, r);
    }
    return 0;
}

// pynmea2's sentences per second on a file of sentences: parsing only (0),
// reading every field the decoders take (1), or only those of the
// receiver's parser, which leaves GGA alone (2).
double pynmea2_rate(const std::string& file, int read_fields)
{
    std::string cmd = "/usr/bin/python3 -c '\n"
                      "import sys, time, pynmea2\n"
                      "lines = open(sys.argv[1]).read().split()\n"
                      "full = sys.argv[2] != \"0\"\n"
                      "receiver = sys.argv[2] == \"2\"\n"
                      "def fields(m):\n"
                      "    t = m.sentence_type\n"
                      "    if receiver and t == \"GGA\": return None\n"
                      "    if t == \"GGA\": return (m.timestamp, m.latitude, m.longitude, m.gps_qual, m.num_sats, "
                      "m.horizontal_dil, m.altitude, m.geo_sep)\n"
                      "    if t == \"GLL\": return (m.latitude, m.longitude, m.timestamp, m.status, m.faa_mode)\n"
                      "    if t == \"GSV\": return [getattr(m, n + str(k)) for k in range(1, 5) for n in "
                      "(\"sv_prn_num_\", \"elevation_deg_\", \"azimuth_\", \"snr_\")]\n"
                      "    if t == \"ZDA\": return (m.timestamp, m.datestamp)\n"
                      "    if t == \"RMC\": return (m.timestamp, m.status, m.latitude, m.longitude, "
                      "m.spd_over_grnd, m.true_course, m.datestamp)\n"
                      "    if t == \"GSA\": return (m.mode_fix_type, m.pdop, m.hdop, m.vdop, m.sv_id01, m.sv_id12)\n"
                      "t0 = time.perf_counter()\n"
                      "for l in lines:\n"
                      "    m = pynmea2.parse(l)\n"
                      "    if full: fields(m)\n"
                      "print(len(lines) / (time.perf_counter() - t0))\n' " +
                      file + " " + std::to_string(read_fields);
    FILE* p = popen(cmd.c_str(), "r");
    double rate = 0;
    if (!p || fscanf(p, "%lf", &rate) != 1) rate = 0;
    if (p) pclose(p);
    return rate;
}

void report(const char* what, int n, double ours, double theirs)
{
    printf("NMEA: %d sentences (%s)\n", n, what);
    printf("  recorder         %12.0f sentences/s\n", ours);
    if (theirs > 0)
        printf("  pynmea2          %12.0f sentences/s   ratio %.1fx (goal: at least 20x)\n", theirs, ours / theirs);
    else
        printf("  pynmea2          not available (python3-nmea2 under /usr/bin/python3)\n");
}

void write_lines(const std::string& file, const std::vector<std::string>& lines)
{
    FILE* f = fopen(file.c_str(), "w");
    if (!f) return;
    for (auto& l : lines) fprintf(f, "%s\n", l.c_str());
    fclose(f);
}

// CPU seconds of every thread of this process but the calling one: here
// only the G-sensor thread runs beside main. Read from each thread's own
// CPU clock (the kernel's per-thread clock id of a task id), which counts
// nanoseconds where /proc's ticks would show a light thread as 0.
double other_threads_cpu_s()
{
    double total = 0;
    const long self = (long)gettid();
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        long tid = atol(e->d_name);
        if (tid <= 0 || tid == self) continue;
        const clockid_t clock = (clockid_t)((~(unsigned long)tid << 3) | 6);
        struct timespec ts;
        if (clock_gettime(clock, &ts) == 0) total += ts.tv_sec + ts.tv_nsec / 1e9;
    }
    closedir(d);
    return total;
}

}  // namespace

int main(int argc, char** argv)
{
    const int n = argc > 1 ? atoi(argv[1]) : 300000;
    const int gs_seconds = argc > 2 ? atoi(argv[2]) : 10;
    auto lines = sentences(n);

    // The recorder's parser: best of three passes.
    double best = 1e9;
    volatile double sink = 0;
    for (int rep = 0; rep < 3; rep++) {
        gps_fix_data r;
        memset(&r, 0, sizeof r);
        double t0 = now_s();
        for (auto& l : lines) nmea_parse_sentence(l.c_str(), &r);
        best = std::min(best, now_s() - t0);
        sink = sink + r.latitude;
    }
    const double ours = n / best;

    // pynmea2 on the same sentences, timed inside Python (parse only).
    char tmpl[] = "/tmp/bench_event.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string file = dir + "/sentences.nmea";
    write_lines(file, lines);
    report("receiver parser; RMC, GGA, GSA; pynmea2 parses only", n, ours, pynmea2_rate(file, 0));
    report("receiver parser; RMC, GGA, GSA; pynmea2 reads the fields the recorder decodes", n, ours,
           pynmea2_rate(file, 2));

    // The decoders beside the table; pynmea2 reads the same fields.
    auto more = decoder_sentences(n);
    best = 1e9;
    for (int rep = 0; rep < 3; rep++) {
        gps_fix_data r;
        memset(&r, 0, sizeof r);
        double t0 = now_s();
        for (auto& l : more) decode(l.c_str(), &r);
        best = std::min(best, now_s() - t0);
        sink = sink + r.altitude;
    }
    std::string file2 = dir + "/decoders.nmea";
    write_lines(file2, more);
    report("GGA, GLL, GSV, ZDA decoders; pynmea2 reads the same fields", n, n / best, pynmea2_rate(file2, 1));

    // The G-sensor thread on a value node that changes every 10 ms.
    board_set_root(dir);
    std::string node = dir + GSENSOR_DIR;
    std::string mk = "mkdir -p " + node;
    if (system(mk.c_str()) != 0) return 1;
    for (const char* name : {"name", "enable", "bandwidth", "delay", "range"}) {
        FILE* nf = fopen((node + "/" + name).c_str(), "w");
        if (nf) fclose(nf);
    }
    auto put = [&](int16_t x, int16_t y, int16_t z) {
        uint8_t b[6] = {(uint8_t)x, (uint8_t)(x >> 8), (uint8_t)y, (uint8_t)(y >> 8), (uint8_t)z, (uint8_t)(z >> 8)};
        std::string tmp = node + "/.value";
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ssize_t w = write(fd, b, 6);
            (void)w;
            close(fd);
            rename(tmp.c_str(), (node + "/value").c_str());
        }
    };
    put(0, 0, 256);
    GetSystemConfig()->Sensor.nSenseGsensor = 3;  // the defaults: every sample is judged
    GetSystemConfig()->Sensor.nSenseParkGsensor = 2;
    if (!create_gsensor_check_thread()) return 1;
    std::mt19937 rng(7);
    const double c0 = other_threads_cpu_s(), t0 = now_s();
    while (now_s() - t0 < gs_seconds) {
        put((int16_t)(rng() % 7 - 3), (int16_t)(rng() % 7 - 3), (int16_t)(256 + rng() % 7 - 3));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double thread_cpu = other_threads_cpu_s() - c0;
    const double wall = now_s() - t0;
    stop_gsensor_check_thread();
    printf("G-sensor thread: %.3f ms CPU per second of sampling (%.3f%% of one core) over %.0f s\n",
           thread_cpu / wall * 1000, thread_cpu / wall * 100, wall);
    std::string rm = "rm -rf " + dir;
    if (system(rm.c_str()) != 0) return 1;
    return sink == 12345.0;
}
