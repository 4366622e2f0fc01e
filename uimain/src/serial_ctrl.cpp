/*
 * Keeps the serial link alive and turns received frames into key and jack signals. The thread
 * opens the port, waits for input, collects bytes until a frame is whole, checks it and emits the
 * signals itself. An error on the port does not end the loop but asks for a reopen, which the next
 * round carries out. Commands are written straight to the shared descriptor from the caller's
 * thread, and waitFrame lets a caller sleep until the next main-power frame.
 */
#include "serial_ctrl.h"

#include "dev.h"
#include "sys_ctrl.h"
#include "ui_log.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kPort = "/dev/ttyTCC2";
}

SerialCtrl::SerialCtrl() : MMSThread("MMSThread") {}

SerialCtrl::~SerialCtrl()
{
    if (fd > 0) closeSerial();
}

void SerialCtrl::sendM3Command(unsigned char cmd, unsigned char arg)
{
    int f = fd;
    // While the port is closed or due for a reopen, a command is dropped and the caller is not
    // told.
    if (f <= 0 || reopen) return;
    uint8_t tx[M3_CMD_SIZE];
    buildM3Command(cmd, arg, tx);
    memcpy(txFrame, tx, sizeof tx);
    // The bytes go out singly with a short pause after each. A failed byte is logged and the rest
    // are still sent.
    for (size_t i = 0; i < M3_CMD_SIZE; i++) {
        if (write(f, &tx[i], 1) != 1) UI_LOG(name.c_str(), "command %d not written", cmd);
        usleep(5);
    }
}

int SerialCtrl::openSerial(const char* path, termios* saved, int speed)
{
    int f = board_open(path, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (f < 0) return f;
    tcgetattr(f, saved);
    configSerial(f, speed);
    return f;
}

void SerialCtrl::configSerial(int f, int speed)
{
    termios t;
    // Starting from zero gives raw mode: no line editing, echo or newline translation, which would
    // alter the bytes of a frame.
    memset(&t, 0, sizeof t);
    t.c_cflag = (tcflag_t)speed | CS8 | CREAD | CLOCAL;
    cfsetispeed(&t, (speed_t)speed);
    cfsetospeed(&t, (speed_t)speed);
    t.c_cc[VMIN] = 7;
    t.c_cc[VTIME] = 0;
    tcflush(f, TCIFLUSH);
    tcflush(f, TCIOFLUSH);
    tcsetattr(f, TCSANOW, &t);
}

void SerialCtrl::closeSerial()
{
    // The exchange hands the descriptor to one caller only, so quit() and the ending thread cannot
    // both close it.
    int f = fd.exchange(0);
    if (f <= 0) return;
    tcsetattr(f, TCSANOW, &savedTermios);
    board_close(f);
}

void SerialCtrl::flushSerial()
{
    int f = fd;
    if (f <= 0) return;
    tcflush(f, TCIFLUSH);
    tcflush(f, TCIOFLUSH);
}

void SerialCtrl::reOpenSerial()
{
    closeSerial();
    // Bytes left from the old connection would otherwise be joined to the first ones of the new
    // connection.
    assembler.clear();
    for (;;) {
        UI_LOG(name.c_str(), "Try ReOpen Serial Port");
        int f = openSerial(kPort, &savedTermios, B19200);
        if (f > 0) {
            fd = f;
            break;
        }
        sysSleepMs(500);
    }
    reopen = 0;
}

void SerialCtrl::quit()
{
    quitFlag = 1;
    closeSerial();
}

void SerialCtrl::serial_rx(const uint8_t* f)
{
    bool idOk = f[0] == M3_FRAME_ID;
    // The checksum covers the first six bytes and is compared with the seventh. After either error
    // the port buffers and the collected bytes are dropped, so that collecting starts afresh.
    if (!idOk || m3Checksum(f, 6) != f[6]) {
        flushSerial();
        assembler.clear();
        UI_LOG(name.c_str(), idOk ? "M3-COMMUNICATION : CHECKSUM ERROR" : "M3-COMMUNICATION : ID ERROR");
        fprintf(stderr, "[0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X] [0x%02X]\n", f[0], f[1], f[2], f[3],
                f[4], f[5], f[6]);
        return;
    }
    // The power key wins when both key bits are set, and a short key is ignored in a frame that
    // carries the version flag.
    if (f[1] & M3_FLAG_POWER_KEY) powerKeySignal.emit();
    else if ((f[1] & M3_FLAG_SHORT_KEY) && !(f[1] & M3_FLAG_VERSION)) shortKeySignal.emit();
    bool mainPower = (f[1] & M3_FLAG_MAIN_POWER) != 0;
    // This is emitted for each valid frame, changed or not, so handlers must cope with repeats.
    jackSignal.emit(mainPower);
    if (mainPower) {
        std::lock_guard<std::mutex> l(frameMutex);
        frameCount++;
        frameCond.notify_all();
    }
}

bool SerialCtrl::waitFrame(unsigned ms)
{
    std::unique_lock<std::mutex> l(frameMutex);
    // The count is taken under the lock, so only a frame that arrives after the call ends the
    // wait. A spurious wake-up leaves it unchanged and the wait goes on; a time-out returns false.
    uint64_t seen = frameCount;
    return frameCond.wait_for(l, std::chrono::milliseconds(ms), [&] { return frameCount != seen; });
}

// A frame handed over in pieces is collected until it is whole.
void SerialCtrl::readPort()
{
    uint8_t buf[M3_FRAME_SIZE];
    // Only the missing bytes are asked for, so a read never runs into the next frame: with 3 bytes
    // pending it asks for M3_FRAME_SIZE - 3.
    ssize_t n = read(fd, buf, M3_FRAME_SIZE - assembler.pending());
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        UI_LOG(name.c_str(), "%s:%d : read error\n", __FILE__, __LINE__);
        setReopen();
        return;
    }
    if (n == 0) {
        UI_LOG(name.c_str(), "Read Size Error:%d.", 0);
        setReopen();
        return;
    }
    assembler.feed(buf, (size_t)n);
    if (!assembler.complete()) return;
    uint8_t frame[M3_FRAME_SIZE];
    memcpy(frame, assembler.frame(), M3_FRAME_SIZE);
    assembler.clear();
    memcpy(rxFrame, frame, M3_FRAME_SIZE);
    serial_rx(frame);
}

void SerialCtrl::threadMain()
{
    while (!quitFlag) {
        int f = openSerial(kPort, &savedTermios, B19200);
        if (f > 0) {
            fd = f;
            break;
        }
        sysSleepMs(500);
    }
    while (!quitFlag) {
        if (reopen) reOpenSerial();
        int f = fd;
        // FD_SET on a descriptor of FD_SETSIZE or more would write outside the set.
        if (f <= 0 || f >= FD_SETSIZE) {
            setReopen();
            sysSleepMs(500);
            continue;
        }
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(f, &rd);
        // The limit of 1 s lets the loop look at quitFlag and reopen even when the line is quiet.
        timeval tv{1, 0};
        int r = select(f + 1, &rd, nullptr, nullptr, &tv);
        if (r < 0) {
            if (errno == EINTR) continue;
            UI_LOG(name.c_str(), "SERIAL SELECT ERROR =========================>>>>>");
            setReopen();
            continue;
        }
        if (r == 0) continue;
        readPort();
    }
    closeSerial();
    UI_LOG(name.c_str(), "Quit");
}
