/*
 * Runs one of three endless jobs, chosen by mode: reading lines from a serial port, working out
 * how much each sensor axis has been shaken, or polling the card. The constructor prepares the
 * device and threadMain repeats the matching step. Results leave through sigc signals, which call
 * their handlers on this thread, so a slow handler delays the next reading. The line buffer and
 * the skip counter are globals, shared by all instances.
 */
#include "thread_ctrl.h"

#include "board.h"
#include "card.h"
#include "dev.h"
#include "sys_helpers.h"
#include "ui_log.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

char nmeaLine[NMEA_LINE_SIZE];
int32_t nmeaLineLength = 0;
// Steps at the start that emit nothing: at about 50 ms a sample this is 2.5 seconds, long enough
// to fill the sample window.
int32_t gsensorSkipCount = 50;

namespace {
constexpr const char* kGsensorDir = "/sys/devices/virtual/input/input0/";
}

ThreadCtrl::ThreadCtrl(int m) : MMSThread("MMSThread"), mode(m)
{
    if (mode == 0) gpsOpen();
    else if (mode == 1) initGsensor();
}

ThreadCtrl::~ThreadCtrl()
{
    if (mode == 0) gpsClose();
}

void ThreadCtrl::threadMain()
{
    for (;;) {
        if (mode == 0) gpsThreadLoop();
        else if (mode == 1) gsensorStep();
        else sdPollStep();
    }
}

// Returns 1 on every path; gpsFd tells whether a port was opened. O_NONBLOCK lets readNmeaLine
// return when no byte is waiting, and O_NOCTTY stops the port from becoming the controlling
// terminal.
int ThreadCtrl::gpsOpen()
{
    int fd = board_open("/dev/ttyTCC1", O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return 1;
    if (!isatty(fd)) {
        board_close(fd);
        return 1;
    }
    gpsFd = fd;
    printf("setting speed B9600, 8 bits, no parity\n");
    if (tcgetattr(fd, &savedTermios) != 0) return 1;
    newTermios = savedTermios;
    cfsetispeed(&newTermios, B9600);
    cfsetospeed(&newTermios, B9600);
    newTermios.c_cflag &= ~(tcflag_t)(PARENB | CRTSCTS | CSIZE);
    newTermios.c_cflag |= CS8 | CLOCAL | CREAD;
    // ICRNL turns CR into LF, so a line ended by CR LF arrives as that line and an empty one,
    // which readNmeaLine discards because it does not start with '$'.
    newTermios.c_iflag = ICRNL | IGNPAR;
    newTermios.c_oflag = 0;
    newTermios.c_lflag = ICANON;
    newTermios.c_cc[VMIN] = 1;
    newTermios.c_cc[VTIME] = 0;
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &newTermios);
    return 1;
}

void ThreadCtrl::gpsClose()
{
    if (gpsFd < 0) return;
    if (isatty(gpsFd)) {
        termios hang = newTermios;
        cfsetispeed(&hang, B0);
        cfsetospeed(&hang, B0);
        tcsetattr(gpsFd, TCSANOW, &hang);
    }
    savedTermios.c_cflag |= HUPCL;
    tcsetattr(gpsFd, TCSANOW, &savedTermios);
    board_close(gpsFd);
    gpsFd = -1;
}

void ThreadCtrl::gpsThreadLoop()
{
    // FD_SET with a descriptor of FD_SETSIZE or above would write outside the set.
    if (gpsFd < 0 || gpsFd >= FD_SETSIZE) {
        // No port: nothing to wait on, so wait as a time-out would.
        sleep(1);
        return;
    }
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(gpsFd, &rd);
    timeval tv{1, 0};
    int r = select(gpsFd + 1, &rd, nullptr, nullptr, &tv);
    if (r < 0) {
        UI_LOG(name.c_str(), "select: %s\n", strerror(errno));
        return;
    }
    if (r == 0) return;
    if (FD_ISSET(gpsFd, &rd)) readNmeaLine();
    else UI_LOG(name.c_str(), "ERR");
}

// Collects bytes into nmeaLine until a line end; the partial line is kept
// across calls, so a read that finds nothing (EAGAIN) or the end of input
// goes back to select instead of spinning here. The buffer keeps room for
// the terminating NUL: a line that would not fit is dropped.
void ThreadCtrl::readNmeaLine()
{
    while (nmeaLineLength < NMEA_LINE_SIZE - 1) {
        char c;
        ssize_t n = read(gpsFd, &c, 1);
        if (n != 1) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        nmeaLine[nmeaLineLength] = c;
        if (c == '\n' || c == '\r') {
            nmeaLine[nmeaLineLength + 1] = '\0';
            // Handlers get the shared buffer, line end included. The next line overwrites it, so
            // they must copy what they want to keep.
            if (nmeaLine[0] == '$') nmeaSignal.emit(nmeaLine, &gpsFix);
            nmeaLineLength = 0;
            return;
        }
        nmeaLineLength++;
        nmeaLine[nmeaLineLength] = '\0';
    }
    // Reached after 255 bytes without a line end. The rest of that line is collected from index 0
    // and dropped at its end unless it starts with '$'.
    nmeaLineLength = 0;
}

int ThreadCtrl::initGsensor()
{
    const char* nodes[][2] = {{"enable", "1"}, {"delay", "50"}, {"range", "0"}, {"bandwidth", "1"}, {"gather", "0"}};
    for (auto& n : nodes) board_write_node(std::string(kGsensorDir) + n[0], n[1]);
    memset(raw, 0, sizeof raw);
    memset(smoothed, 0, sizeof smoothed);
    memset(prevSmoothed, 0, sizeof prevSmoothed);
    memset(output, 0, sizeof output);
    memset(maxima, 0, sizeof maxima);
    memset(minima, 0, sizeof minima);
    memset(ring, 0, sizeof ring);
    memset(latest, 0, sizeof latest);
    writeIndex = sampleCount = scanStart = 0;
    return 1;
}

void ThreadCtrl::sampleGsensor()
{
    char buf[7];
    if (readSysfs((std::string(kGsensorDir) + "value").c_str(), buf, sizeof buf) != 0) {
        writeIndex = 0;
        sampleCount = 0;
        return;
    }
    memcpy(raw, buf, sizeof raw);
    for (int a = 0; a < 3; a++) {
        ring[a][writeIndex] = raw[a];
        latest[a] = raw[a];
    }
    scanStart = writeIndex;
    writeIndex = writeIndex >= 9 ? 0 : writeIndex + 1;
    // Eleven samples only fill the window of ten; the twelfth is the first to give figures. A
    // failed read sets the count back to 0 and the filling starts again.
    if (sampleCount <= 10) {
        sampleCount++;
        usleep(50 * 1000);
        return;
    }
    for (int a = 0; a < 3; a++) {
        maxima[a] = 0;
        minima[a] = 2048;
        for (int i = 0; i < 10; i++) {
            if (ring[a][i] > maxima[a]) maxima[a] = ring[a][i];
            if (ring[a][i] < minima[a]) minima[a] = ring[a][i];
        }
        output[a] = maxima[a] - minima[a];
    }
    // The order matters: smoothGsensor needs the plain swing in output, and the subtraction needs
    // prevSmoothed from the round before. A steady swing of 40 gives 40 at first and then 14,
    // since the first round smooths to 26.
    smoothGsensor();
    for (int a = 0; a < 3; a++) output[a] -= (int32_t)prevSmoothed[a];
    printf("BIASGAP[%3d %3d %3d]", output[0], output[1], output[2]);
    for (int a = 0; a < 3; a++) {
        if (output[a] < 0) output[a] = 0;
        prevSmoothed[a] = smoothed[a];
    }
    printf("[%3d %3d %3d]\n", output[0], output[1], output[2]);
    usleep(50 * 1000);
}

// Mixes nine tenths of the swing with one tenth of the previous smoothed value, takes the
// truncated root of 19.6 times that and caps it at the swing. Swing 40 after 0: s is 36, the root
// of 705.6 is 26.56, so v is 26. Swing 10 after 0 gives 13, capped to 10.
void ThreadCtrl::smoothGsensor()
{
    for (int a = 0; a < 3; a++) {
        double swing = output[a];
        double s = 0.9 * swing + 0.09999999999999998 * prevSmoothed[a];
        double v = (double)(int64_t)sqrt(s * (double)19.6f);
        if (v > swing) v = swing;
        smoothed[a] = v;
    }
}

void ThreadCtrl::gsensorStep()
{
    sampleGsensor();
    if (gsensorSkipCount > 0) {
        gsensorSkipCount--;
        return;
    }
    gsensorSignal.emit(output[0], output[1], output[2]);
}

// Emits on each poll, whether or not the state has changed.
void ThreadCtrl::sdPollStep()
{
    usleep(150 * 1000);
    sdSignal.emit(isSdMounted());
}
