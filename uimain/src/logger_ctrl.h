// LoggerCtrl: uimain's event log on the card, one file per hour of running
// under /mnt/SD0/log/, at most 48 old files kept.
#pragma once

#include "mmsbase.h"

#include <atomic>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

constexpr const char* LOG_DIR = "/mnt/SD0/log/";
constexpr int LOG_KEEP_FILES = 48;

class LoggerCtrl : public MMSThread {
public:
    // periodMs and reportMs: the file period (3600 s) and the voltage
    // report (30 s); tests shorten them.
    explicit LoggerCtrl(unsigned periodMs = 3600u * 1000u, unsigned reportMs = 30000u);
    ~LoggerCtrl() override;

    void setVoltage(double volts, double temperature);
    bool isStarted() const { return started.load(); }
    void writeLog(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void reportVoltage();
    void stopLogging();
    void removeOldLogs();
    int getNextFile();
    void threadMain() override;

    // The file being written now ("" for standard error).
    std::string currentFile();

private:
    void writeLocked(const char* tag, const char* format, va_list ap);
    void openNextLocked();
    void writeRaw(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

    std::string name = "LoggerCtrl";
    FILE* file = stderr;
    std::string fileName;
    double temperature = 0;
    std::atomic<double> voltage{0};
    MMSMutex writeMutex{true};
    MMSTimer reportTimer{false};
    std::mutex wakeMutex;
    std::condition_variable wake;
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    unsigned periodMs;
};

extern LoggerCtrl* pLoggerCtrl;
