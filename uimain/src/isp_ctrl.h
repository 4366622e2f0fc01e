// IspCtrl: downloads one register file to the front image processor over
// its loader port (/dev/ttyTCC3) as one image of type 0x81: the
// "#DOWNLOAD=" header, the image, the loader's replies up to "#END".
#pragma once

#include <cstdint>
#include <string>

class IspCtrl {
public:
    IspCtrl();
    ~IspCtrl();
    IspCtrl(const IspCtrl&) = delete;
    IspCtrl& operator=(const IspCtrl&) = delete;

    // 1 when the exchange ran to its end (also when the file could not be
    // read), 0 on a failure; the port is closed and the image freed.
    int changeRegisterFile(const char* path);

    // ---- the download helpers
    static const char* getTimeStamp(char* buffer, int size);
    int ispSerialOpen(const char* path, int baud);
    // The whole file into the image buffer; its length, 0 on failure.
    int ispBinaryOpen(const char* path);
    static void ispByteToHex(unsigned byte, char* high, char* low);
    // The 25-byte header into out; returns 1.
    static int ispMakeDownloadHeader(int type, unsigned length, unsigned sum, char* out);
    int serialport_write(int fd, const uint8_t* data, int length);
    // Up to the terminator (stored), max bytes or the polls used up (1 ms
    // each); NUL-terminated except after a read error. The buffer holds
    // max + 1 bytes.
    void ispSerialRead(int fd, char* buffer, int terminator, int max, int polls);
    void ispSerialClose(int fd);

    // The empty polls a reply may take (5000 on the board; tests shorten it).
    int replyPolls = 5000;

private:
    void freeImage();
    std::string name = "IspCtrl";
    uint8_t* image = nullptr;
};
