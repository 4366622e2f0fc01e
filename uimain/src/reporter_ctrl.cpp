/*
 * Reads input events from the grabbed report device on a thread of its own and hands the low eight
 * bits of each raw event out as signals. The signals run on that thread, so a slow handler delays
 * the next report. Shutdown sets the quit flag first and writes to the wake pipe second, so the
 * woken loop finds the flag already set.
 */
#include "reporter_ctrl.h"

#include "dev.h"
#include "ui_log.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

ReporterCtrl* pReporterCtrl = nullptr;

ReporterCtrl::ReporterCtrl() : MMSThread("ReporterCtrl")
{
    // -1 in both ends means no pipe: the wake-up write and the closes skip it, and poll watches
    // the device alone.
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe[0] = wakePipe[1] = -1;
}

ReporterCtrl::~ReporterCtrl()
{
    ReporterClose();
    // The pipe ends may only be closed after the join, because the thread polls one of them until
    // it ends.
    join();
    for (int p : wakePipe)
        if (p >= 0) close(p);
}

int ReporterCtrl::ReporterOpen()
{
    fd = board_open(REPORT_DEVICE, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        UI_LOG(name.c_str(), "could not open device: %s\n", REPORT_DEVICE);
        fd = -1;
        return 0;
    }
    if (board_ioctl(fd, EVIOCGRAB, (void*)1) != 0) {
        UI_LOG(name.c_str(), "could not grab device: %s\n", REPORT_DEVICE);
        board_close(fd);
        fd = -1;
        return 0;
    }
    return 1;
}

void ReporterCtrl::ReporterClose()
{
    // Closing the descriptor under a blocked read would let the number be
    // reused; the reader is woken instead and closes it on its way out.
    quitFlag.store(1);
    if (wakePipe[1] >= 0) (void)!write(wakePipe[1], "q", 1);
}

void ReporterCtrl::handleReport(uint32_t bits)
{
    // Each bit is tested on its own, so one event can raise several signals: 0x22 reports the rear
    // camera as inserted, then the GPS link as connected.
    if (bits & 0x01) UI_LOG(name.c_str(), "REPORT_NOCAPTURE");
    if (bits & 0x02) {
        UI_LOG(name.c_str(), "REPORT_RCAMINSERT");
        rearCameraLiveSignal.emit(true);
        rearCameraSignal.emit(true);
    }
    if (bits & 0x04) {
        UI_LOG(name.c_str(), "REPORT_RCAMREMOVE");
        rearCameraLiveSignal.emit(false);
        rearCameraSignal.emit(false);
    }
    if (bits & 0x08) reportBit3Signal.emit();
    if (bits & 0x10) mmcRemovedSignal.emit();
    if (bits & 0x20) {
        UI_LOG(name.c_str(), "REPORT_GPSCONN");
        gpsLinkSignal.emit(true);
    }
    if (bits & 0x40) {
        UI_LOG(name.c_str(), "REPORT_GPSDISCONN");
        gpsLinkSignal.emit(false);
    }
    if (bits & 0x80) {
        UI_LOG(name.c_str(), "REPORT_UARTOE");
        uartOverrunSignal.emit();
    }
}

void ReporterCtrl::threadMain()
{
    ReporterOpen();
    // A failed open leaves -1 here, and the thread ends without a retry.
    if (fd <= 0) return;
    while (!quitFlag.load()) {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        int n = poll(p, wakePipe[0] >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || quitFlag.load()) break;
        if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        ReportInputEvent ev;
        ssize_t got = board_read(fd, &ev, sizeof ev);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) break;
        if (got == 0) {
            if (p[0].revents & POLLHUP) break;  // a writer that went away stays away
            continue;
        }
        if (got != (ssize_t)sizeof ev) break;
        if (ev.type == EV_MSC && ev.code == MSC_RAW && !quitFlag.load()) handleReport((uint32_t)ev.value & 0xFF);
    }
    board_close(fd);
    fd = 0;
}
