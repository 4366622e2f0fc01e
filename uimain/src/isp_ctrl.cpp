/*
 * Sends a register file to a loader over a serial port. changeRegisterFile runs the sequence: open
 * the port, load the file into the image buffer, sum its bytes, repeat a header until something
 * answers, send the image in paced pieces, then read the replies. The port is non-blocking, so
 * waiting is done by counted polls with short sleeps. The object owns the image buffer from
 * ispBinaryOpen until freeImage, and one object handles one download at a time.
 */
#include "isp_ctrl.h"

#include "board.h"
#include "clock.h"
#include "dev.h"
#include "ui_log.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr const char* kLoaderPort = "/dev/ttyTCC3";
constexpr int kImageType = 0x81;
// 10 characters of "#DOWNLOAD=", 2 of type, 8 of length, 4 of sum and a carriage return.
constexpr int kHeaderLen = 25;
constexpr int kReplyMax = 32;
constexpr int kPiece = 32;

// termios takes its own B constants, which need not equal the baud number.
speed_t speedCode(int baud)
{
    switch (baud) {
    case 4800: return B4800;
    case 9600: return B9600;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return (speed_t)baud;
    }
}

}  // namespace

IspCtrl::IspCtrl() { UI_LOG(name.c_str(), "Create"); }

IspCtrl::~IspCtrl()
{
    freeImage();
    uiLogLine(name.c_str(), "~IspCtrl", __LINE__, "Delete");
}

void IspCtrl::freeImage()
{
    free(image);
    // Clearing the pointer lets the destructor and repeated calls free again without harm.
    image = nullptr;
}

const char* IspCtrl::getTimeStamp(char* buffer, int size)
{
    // The text is 8 date digits, a dash and 6 time digits, so 16 bytes with the terminator is the
    // least that fits.
    if (!buffer || size < 16) return nullptr;
    memset(buffer, 0, (size_t)size);
    time_t now = board_time();
    struct tm t;
    localtime_r(&now, &t);
    snprintf(buffer, (size_t)size, "%4d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    return buffer;
}

int IspCtrl::ispSerialOpen(const char* path, int baud)
{
    // O_NOCTTY keeps the port from becoming the process's controlling terminal; O_NONBLOCK makes
    // reads return at once when nothing has arrived.
    int fd = board_open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        UI_LOG(name.c_str(), "serialport_init: Unable to open port ");
        return -1;
    }
    termios t;
    if (tcgetattr(fd, &t) < 0) {
        UI_LOG(name.c_str(), "serialport_init: Couldn't get term attributes");
        board_close(fd);
        return -1;
    }
    speed_t s = speedCode(baud);
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    // Eight data bits, no parity, one stop bit and no hardware handshake.
    t.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    // With software flow control on, certain received bytes would be swallowed and could halt the
    // output.
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // Line mode would hold bytes back until a line end, and echo would send the loader's own
    // replies back to it.
    t.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    // Output processing could turn a 0x0A inside the binary image into two bytes.
    t.c_oflag &= ~OPOST;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) < 0 || tcsetattr(fd, TCSAFLUSH, &t) < 0) {
        UI_LOG(name.c_str(), "init_serialport: Couldn't set term attributes");
        board_close(fd);
        return -1;
    }
    // Drops stale bytes, so that an old reply is not taken for an answer to the header.
    tcflush(fd, TCIOFLUSH);
    return fd;
}

// The image stays with the object after a successful load and must be released with freeImage; an
// image loaded earlier is freed first. An empty file gets no buffer and ends as a failure with 0.
int IspCtrl::ispBinaryOpen(const char* path)
{
    std::string real;
    FILE* f = board_resolve(path, &real) ? fopen(real.c_str(), "rb") : nullptr;
    if (!f) {
        UI_LOG(name.c_str(), "File error");
        return 0;
    }
    fseek(f, 0, SEEK_END);
    long len = ftell(f);
    fseek(f, 0, SEEK_SET);
    freeImage();
    image = len > 0 ? (uint8_t*)malloc((size_t)len) : nullptr;
    if (!image) {
        UI_LOG(name.c_str(), "Memory error");
        fclose(f);
        return 0;
    }
    if (fread(image, 1, (size_t)len, f) != (size_t)len) {
        UI_LOG(name.c_str(), "Reading error");
        freeImage();
        fclose(f);
        return 0;
    }
    fclose(f);
    return (int)len;
}

void IspCtrl::ispByteToHex(unsigned byte, char* high, char* low)
{
    static const char kDigits[] = "0123456789ABCDEF";
    *high = kDigits[(byte >> 4) & 0xF];
    *low = kDigits[byte & 0xF];
}

// out needs 25 bytes and gets no terminator. Type 0x81, length 0x1234 and sum 0xABCD give
// "#DOWNLOAD=8100001234ABCD" and a carriage return.
int IspCtrl::ispMakeDownloadHeader(int type, unsigned length, unsigned sum, char* out)
{
    memcpy(out, "#DOWNLOAD=", 10);
    ispByteToHex((unsigned)type & 0xFF, &out[10], &out[11]);
    // Shifts of 24, 16, 8 and 0 put the most significant byte of the length first.
    for (int i = 0; i < 4; i++) ispByteToHex((length >> (24 - 8 * i)) & 0xFF, &out[12 + 2 * i], &out[13 + 2 * i]);
    ispByteToHex((sum >> 8) & 0xFF, &out[20], &out[21]);
    ispByteToHex(sum & 0xFF, &out[22], &out[23]);
    out[24] = '\r';
    for (int i = 0; i < kHeaderLen; i++) printf("[%02d] = [%02X][%c]\n", i, (unsigned char)out[i], out[i]);
    return 1;
}

// A length of 100 goes out as three pieces of 32 and a rest of 4; the 25-byte header is only a
// rest. A short write is not resumed but fails the call.
int IspCtrl::serialport_write(int fd, const uint8_t* data, int length)
{
    int pieces = length / kPiece;
    for (int i = 0; i < pieces; i++) {
        ssize_t n = write(fd, data + i * kPiece, kPiece);
        if (n != kPiece) {
            printf("\n[%d][%03d] serialport_write: couldn't write whole Binary (%d), (%d)\n", fd, i, (int)n, kPiece);
            return -1;
        }
        printf("#");
        if ((i + 1) % 20 == 0) printf("\n");
        // At 38400 baud, 32 bytes take about 8.3 ms on the wire, so a 10 ms pause lets the output
        // drain before the next non-blocking write.
        usleep(10 * 1000);
    }
    int rest = length % kPiece;
    if (rest > 0) {
        ssize_t n = write(fd, data + pieces * kPiece, (size_t)rest);
        if (n != rest) {
            printf("\n[%d] serialport_write: couldn't write whole Binary (%d), (%d)\n", fd, (int)n, rest);
            return -1;
        }
    }
    fflush(stdout);
    return 0;
}

void IspCtrl::ispSerialRead(int fd, char* buffer, int terminator, int max, int polls)
{
    int got = 0;
    while (got < max && polls > 0) {
        char c;
        ssize_t n = read(fd, &c, 1);
        // Leaves without writing the terminator, which is why the callers zero the buffer before
        // the call.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        if (n <= 0) {
            usleep(1000);
            // Only empty polls use up the budget; received bytes do not. At the default of 5000,
            // silence lasts at least 5 seconds before the call gives up.
            polls--;
            continue;
        }
        buffer[got++] = c;
        if (c == terminator) break;
    }
    buffer[got] = '\0';
}

void IspCtrl::ispSerialClose(int fd) { board_close(fd); }

int IspCtrl::changeRegisterFile(const char* path)
{
    char stamp[32];
    UI_LOG(name.c_str(), "%sstart", getTimeStamp(stamp, sizeof stamp));
    int fd = ispSerialOpen(kLoaderPort, 38400);
    if (fd < 0) {
        UI_LOG(name.c_str(), "couldn't open port");
        return 0;
    }
    // Shared exit for failures once the port is open: frees the image, closes the port and yields
    // 0 for the caller to return.
    auto fail = [&] {
        freeImage();
        ispSerialClose(fd);
        UI_LOG(name.c_str(), "Failure");
        return 0;
    };
    int length = ispBinaryOpen(path);
    if (length == 0) {
        UI_LOG(name.c_str(), "Binary Open Failure");
    } else {
        UI_LOG(name.c_str(), "\nStarting Updateing : %s Length[%08d][0x%08X]", path, length, length);
        unsigned sum = 0;
        // The checksum is the byte sum modulo 65536: 300 bytes of 0xFF add up to 76500, which is
        // sent as 10964 or 0x2AD4.
        for (int i = 0; i < length; i++) sum += image[i];
        sum &= 0xFFFF;
        char header[kHeaderLen];
        ispMakeDownloadHeader(kImageType, (unsigned)length, sum, header);
        char reply[kReplyMax + 1];
        bool answered = false;
        // The header is repeated up to five times until at least one byte comes back. What the
        // reply says is not examined; it only shows that the loader is listening, and the image
        // waits for that.
        for (int attempt = 0; attempt < 5 && !answered; attempt++) {
            if (serialport_write(fd, (const uint8_t*)header, kHeaderLen) < 0) return fail();
            memset(reply, 0, sizeof reply);
            ispSerialRead(fd, reply, '\n', kReplyMax, replyPolls);
            printf("RX_RESPONSE : %s\n", reply);
            answered = reply[0] != '\0';
        }
        if (!answered) return fail();
        if (serialport_write(fd, image, length) < 0) return fail();
        // Two replies must follow the image, and silence in either place is a failure. In the loop
        // after this one, silence merely ends the reading.
        for (int i = 0; i < 2; i++) {
            memset(reply, 0, sizeof reply);
            ispSerialRead(fd, reply, '\n', kReplyMax, replyPolls);
            printf("RX_RESPONSE  : %s", reply);
            if (reply[0] == '\0') return fail();
        }
        // The rest of the loader's talk, up to its end line; bounded, so a
        // loader that never stops talking cannot hold the call for ever.
        for (int i = 0; i < 64; i++) {
            memset(reply, 0, sizeof reply);
            ispSerialRead(fd, reply, '\n', kReplyMax, replyPolls);
            printf("RX_RESPONSE  : %s", reply);
            // ispSerialRead stores the newline it stops at, so the comparison has to include it.
            if (reply[0] == '\0' || strcmp(reply, "#END\n") == 0) break;
        }
        fflush(stdout);
    }
    freeImage();
    UI_LOG(name.c_str(), "%s::ispUpgradeMain end", getTimeStamp(stamp, sizeof stamp));
    ispSerialClose(fd);
    return 1;
}
