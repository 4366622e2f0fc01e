// SerialCtrl: the microcontroller port in factory-test mode. It reads and
// checks the status frames and turns the key and power bits into signals;
// the factory-test screen sends the polls and reads the last frame itself.
#pragma once

#include "mcu_frame.h"
#include "mmsbase.h"

#include <sigc++/sigc++.h>
#include <termios.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

class SerialCtrl : public MMSThread {
public:
    SerialCtrl();
    ~SerialCtrl() override;

    void sendM3Command(unsigned char cmd, unsigned char arg);
    int openSerial(const char* path, termios* saved, int speed);
    void configSerial(int fd, int speed);
    void closeSerial();
    void flushSerial();
    void reOpenSerial();
    void setReopen() { reopen = 1; }
    void quit();
    // Checks one whole frame and emits what it reports.
    void serial_rx(const uint8_t* frame);
    void threadMain() override;

    // Waits up to ms for a frame that reports main power; true when one came.
    bool waitFrame(unsigned ms);

    std::atomic<int32_t> fd{0};
    std::atomic<int32_t> quitFlag{0};
    termios savedTermios{};
    std::atomic<uint8_t> reopen{0};
    uint8_t rxFrame[M3_FRAME_SIZE] = {};
    uint8_t txFrame[M3_CMD_SIZE] = {};
    std::mutex frameMutex;
    std::condition_variable frameCond;
    std::string name = "SerialCtrl";
    sigc::signal<void> powerKeySignal;
    sigc::signal<void> shortKeySignal;
    sigc::signal<void, bool> jackSignal;

private:
    void readPort();
    M3FrameAssembler assembler;
    uint64_t frameCount = 0;
};
