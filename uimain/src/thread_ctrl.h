// ThreadCtrl: the factory-test screen's worker, one job per instance: NMEA
// lines from the GPS port (mode 0), a shock figure per G-sensor axis
// (mode 1), or whether the card is mounted (mode 2).
#pragma once

#include "mmsbase.h"

#include <sigc++/sigc++.h>
#include <termios.h>

#include <cstdint>
#include <ctime>
#include <string>

struct GpsFixRecord {
    struct tm utc;
    int32_t fixMode;
};

constexpr int NMEA_LINE_SIZE = 256;
extern char nmeaLine[NMEA_LINE_SIZE];
extern int32_t nmeaLineLength;
extern int32_t gsensorSkipCount;

class ThreadCtrl : public MMSThread {
public:
    explicit ThreadCtrl(int mode);
    ~ThreadCtrl() override;

    void threadMain() override;
    int gpsOpen();
    void gpsClose();
    void gpsThreadLoop();
    void readNmeaLine();
    int initGsensor();
    void sampleGsensor();
    void smoothGsensor();
    void gsensorStep();
    void sdPollStep();

    sigc::signal<void, const char*, GpsFixRecord*> nmeaSignal;
    sigc::signal<void, int, int, int> gsensorSignal;
    sigc::signal<void, bool> sdSignal;

    // For tests: the outputs of the last computation.
    const int32_t* outputs() const { return output; }

    const int32_t mode;
    std::string name = "ThreadCtrl";
    GpsFixRecord gpsFix{};
    int gpsFd = -1;
    termios newTermios{}, savedTermios{};

private:
    int16_t raw[3] = {};
    double smoothed[3] = {};
    double prevSmoothed[3] = {};
    int32_t output[3] = {};
    int32_t maxima[3] = {}, minima[3] = {};
    uint8_t writeIndex = 0, sampleCount = 0, scanStart = 0;
    int32_t ring[3][20] = {};
    int32_t latest[3] = {};
};
