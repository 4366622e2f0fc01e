/*
 * Writes time-stamped event lines to a log file that is replaced at the end of each period, with
 * old files pruned at every switch. threadMain drives the cycle: it opens the first file, then
 * sleeps on the wake condition until the period ends or stopLogging is called. Other threads add
 * lines through writeLog, and a repeating timer adds the voltage. writeMutex guards file and
 * fileName, wakeMutex guards the stop; where both are needed, wakeMutex is taken first. file is
 * never null, because it falls back to stderr, which is not closed here.
 */
#include "logger_ctrl.h"

#include "board.h"
#include "clock.h"
#include "ui_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

LoggerCtrl* pLoggerCtrl = nullptr;

namespace {

struct tm localNow()
{
    time_t t = board_time();
    struct tm tm;
    localtime_r(&t, &tm);
    return tm;
}

}  // namespace

LoggerCtrl::LoggerCtrl(unsigned periodMs, unsigned reportMs) : MMSThread("LoggerCtrl"), periodMs(periodMs)
{
    // Reports can begin before threadMain has opened a file; those lines go to stderr.
    reportTimer.timeOut.connect(sigc::mem_fun(*this, &LoggerCtrl::reportVoltage));
    reportTimer.start(reportMs);
    std::string dir = board_path(LOG_DIR);
    struct stat st;
    if (!dir.empty() && stat(dir.c_str(), &st) != 0) mkdir(dir.c_str(), 0755);
}

LoggerCtrl::~LoggerCtrl()
{
    reportTimer.stop();
    if (file && file != stderr) fclose(file);
}

void LoggerCtrl::setVoltage(double volts, double temp)
{
    voltage.store(volts);
    temperature = temp;
}

// Takes no lock and ignores stopped, so the caller must hold writeMutex. This is how threadMain
// can still write the last line once writeLog has gone silent.
void LoggerCtrl::writeRaw(const char* tag, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    writeLocked(tag, format, ap);
    va_end(ap);
}

void LoggerCtrl::writeLocked(const char* tag, const char* format, va_list ap)
{
    struct tm tm = localNow();
    char stamp[16];
    snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The caller's hold on writeMutex keeps prefix and text together. If the prefix cannot be
    // written, the text is skipped.
    if (fprintf(file, "%s [%s] ", stamp, tag) > 0) vfprintf(file, format, ap);
    fflush(file);
}

void LoggerCtrl::writeLog(const char* tag, const char* format, ...)
{
    if (stopped.load()) return;
    writeMutex.lock();
    va_list ap;
    va_start(ap, format);
    writeLocked(tag, format, ap);
    va_end(ap);
    writeMutex.unlock();
}

void LoggerCtrl::reportVoltage() { writeLog("RPT", "V:%2.1f\n", voltage.load()); }

void LoggerCtrl::stopLogging()
{
    // With wakeMutex held, the flag cannot change between threadMain's test and its wait, so the
    // notify is not lost. The exchange makes a second call return at once.
    std::lock_guard<std::mutex> g(wakeMutex);
    if (stopped.exchange(true)) return;
    reportTimer.stop();
    wake.notify_all();
}

void LoggerCtrl::removeOldLogs()
{
    if (stopped.load()) return;
    std::string dir = board_path(LOG_DIR);
    DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    // Log names are a zero-padded date and time, so alphabetical order puts the oldest first.
    std::sort(names.begin(), names.end());
    const char* sep = "==========================================================";
    size_t first = 0;
    // With 50 names, two are deleted and 48 stay. first advances even when unlink fails, so the
    // loop ends.
    while (names.size() - first > (size_t)LOG_KEEP_FILES) {
        printf("%s\n", sep);
        for (size_t i = first; i < names.size(); ++i) printf("[%02zu] : %s\n", i - first, names[i].c_str());
        printf("%s\n", sep);
        std::string victim = dir + names[first];
        if (unlink(victim.c_str()) != 0) printf("delete Error %s\n", (LOG_DIR + names[first]).c_str());
        ++first;
    }
}

int LoggerCtrl::getNextFile()
{
    writeMutex.lock();
    openNextLocked();
    writeMutex.unlock();
    return 1;
}

void LoggerCtrl::openNextLocked()
{
    removeOldLogs();
    if (file && file != stderr) fclose(file);
    file = stderr;
    fileName.clear();
    // After a stop no new file is created, and output stays on stderr.
    if (stopped.load()) return;
    struct tm tm = localNow();
    char logical[64];
    snprintf(logical, sizeof logical, "/mnt/SD0/log/%04d%02d%02d_%02d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string path = board_path(logical);
    FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "w");
    if (!f) {
        printf("Can't open logfile [%s]", strerror(errno));
    } else {
        file = f;
        fileName = logical;
    }
    UI_LOG(name.c_str(), "%s", logical);
}

std::string LoggerCtrl::currentFile()
{
    writeMutex.lock();
    std::string n = fileName;
    writeMutex.unlock();
    return n;
}

void LoggerCtrl::threadMain()
{
    // Open and first line under one hold of the lock: every file starts
    // with its own header, whatever the other threads write.
    writeMutex.lock();
    openNextLocked();
    writeRaw("LOG-BOOTUP", "V:%d.%02d LOGGING START\n", 2, 42);
    writeMutex.unlock();
    started.store(true);
    // The stop is looked at under the wake lock only, so a stop that comes
    // while a file is being switched still ends the file with its last line.
    for (;;) {
        std::unique_lock<std::mutex> lk(wakeMutex);
        // The deadline is fixed once per period, so a wake-up without a stop goes back to waiting
        // for the same moment.
        auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(periodMs);
        while (!stopped.load())
            if (wake.wait_until(lk, deadline) == std::cv_status::timeout) break;
        if (stopped.load()) {
            // The one line written after the stop: the file's own end.
            writeMutex.lock();
            writeRaw("LOG-QUIT", "LOGGING EXIT\n");
            if (file != stderr) fclose(file);
            file = stderr;
            fileName.clear();
            writeMutex.unlock();
            break;
        }
        // Closing line, switch and header share one hold of the lock, so no other thread's line
        // falls between them. wakeMutex is still held as well, so stopLogging waits until the
        // header is written.
        writeMutex.lock();
        writeRaw("LOG-CLOSE", "lOGGING CLOSE\n");
        openNextLocked();
        writeRaw("LOG-NEXT", "V:%d.%02d LOGGING OPEN\n", 2, 42);
        writeMutex.unlock();
    }
    writeMutex.lock();
    if (file != stderr) fclose(file);
    file = stderr;
    writeMutex.unlock();
}
