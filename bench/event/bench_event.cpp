// Benchmark: the recorder's NMEA parser and pynmea2 (under /usr/bin/python3)
// on the same sentences in one run, and the CPU the G-sensor thread takes
// while it samples a live value node for a while.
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

// CPU seconds of every thread of this process but the calling one: here
// only the G-sensor thread runs beside main.
double other_threads_cpu_s()
{
    double total = 0;
    const long self = (long)gettid();
    const double tck = (double)sysconf(_SC_CLK_TCK);
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        long tid = atol(e->d_name);
        if (tid <= 0 || tid == self) continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
        FILE* f = fopen(path.c_str(), "r");
        if (!f) continue;
        char buf[1024];
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        const char* p = strrchr(buf, ')');
        unsigned long ut = 0, st = 0;
        if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) == 2)
            total += (ut + st) / tck;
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
    FILE* f = fopen(file.c_str(), "w");
    for (auto& l : lines) fprintf(f, "%s\n", l.c_str());
    fclose(f);
    std::string cmd = "/usr/bin/python3 -c '\n"
                      "import sys, time, pynmea2\n"
                      "lines = open(sys.argv[1]).read().split()\n"
                      "t0 = time.perf_counter()\n"
                      "for l in lines: pynmea2.parse(l)\n"
                      "print(len(lines) / (time.perf_counter() - t0))\n' " +
                      file;
    FILE* p = popen(cmd.c_str(), "r");
    double theirs = 0;
    if (!p || fscanf(p, "%lf", &theirs) != 1) theirs = 0;
    if (p) pclose(p);
    printf("NMEA: %d sentences (RMC, GGA, GSA)\n", n);
    printf("  recorder parser  %12.0f sentences/s\n", ours);
    if (theirs > 0)
        printf("  pynmea2          %12.0f sentences/s   ratio %.1fx (goal: at least 20x)\n", theirs, ours / theirs);
    else
        printf("  pynmea2          not available (python3-nmea2 under /usr/bin/python3)\n");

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
