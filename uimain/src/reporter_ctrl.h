// ReporterCtrl: owns the board's report device and turns each report bit
// into a signal (rear camera, GPS link, card removal, serial overrun).
#pragma once

#include "mmsbase.h"

#include <sigc++/sigc++.h>

#include <atomic>
#include <cstdint>
#include <string>

constexpr const char* REPORT_DEVICE = "/dev/input/event1";

// The input event of the board's 32-bit platform, 16 bytes.
struct ReportInputEvent {
    uint32_t sec;
    uint32_t usec;
    uint16_t type;
    uint16_t code;
    int32_t value;
};
static_assert(sizeof(ReportInputEvent) == 16, "input event of the 32-bit board");

class ReporterCtrl : public MMSThread {
public:
    ReporterCtrl();
    ~ReporterCtrl() override;

    int ReporterOpen();
    // Ends the read loop; the thread closes the device itself.
    void ReporterClose();
    void threadMain() override;

    sigc::signal<void> mmcRemovedSignal;
    sigc::signal<void> reportBit3Signal;
    sigc::signal<void, bool> gpsLinkSignal;
    sigc::signal<void> uartOverrunSignal;
    sigc::signal<void, bool> rearCameraSignal;
    sigc::signal<void, bool> rearCameraLiveSignal;

    // Acts on the report bits of one event (the loop's step 5).
    void handleReport(uint32_t bits);

private:
    std::string name = "ReporterCtrl";
    std::atomic<int32_t> quitFlag{0};
    int fd = 0;
    int wakePipe[2] = {-1, -1};
};

extern ReporterCtrl* pReporterCtrl;
