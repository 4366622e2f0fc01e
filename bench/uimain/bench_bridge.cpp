// Benchmark: latency from a record put on MBOX_UI (as the recorder sends
// it) to the framework event the bridge makes of it reaching a sign-up,
// one message at a time, and the rate of a burst of 1000.
//
//   bench_uimain [messages]    (run under unshare --ipc, or with BOARD_IPC_KEY_OFFSET)
#include "system_msgq.h"

#include "board.h"
#include "mmsevent.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/msg.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::mutex m;
std::condition_variable cv;
long seen = 0;
Clock::time_point lastSeen;

}  // namespace

int main(int argc, char** argv)
{
    int n = argc > 1 ? atoi(argv[1]) : 20000;
    SystemMsgQ q;
    q.openQ();
    q.flushQ(MBOX_UI);
    MMSEventSignup signup("ZELTINPUTEVENT");
    signup.getSignal()->connect([](MMSEvent* e) {
        if (e->getHeading() != "ZELTINPUTEVENT.PLAYER") return;
        std::lock_guard<std::mutex> g(m);
        ++seen;
        lastSeen = Clock::now();
        cv.notify_one();
    });
    signup.executeSignup();
    q.start();

    SysMsg rec;
    memset(&rec, 0, sizeof rec);
    rec.mtype = MBOX_UI;
    rec.cmd = MSG_UI_PLAYER_POS;
    std::vector<double> us;
    us.reserve((size_t)n);
    for (int i = 0; i < n; ++i) {
        rec.value = i;
        long before;
        {
            std::lock_guard<std::mutex> g(m);
            before = seen;
        }
        Clock::time_point t0 = Clock::now();
        if (msgsnd(q.getQueueId(), &rec, SYS_MSG_PAYLOAD, 0) != 0) {
            perror("msgsnd");
            return 1;
        }
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return seen > before; });
        us.push_back(std::chrono::duration<double, std::micro>(lastSeen - t0).count());
    }
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us[(size_t)(p * (double)(us.size() - 1))]; };
    printf("message to event, %d messages one at a time: median %.1f us, p99 %.1f us, max %.1f us\n", n, pct(0.5),
           pct(0.99), us.back());

    // A burst as the player's position reports come: 1000 queued at once.
    const int burst = 1000;
    long before;
    {
        std::lock_guard<std::mutex> g(m);
        before = seen;
    }
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < burst; ++i) {
        rec.value = i;
        while (msgsnd(q.getQueueId(), &rec, SYS_MSG_PAYLOAD, 0) != 0) {
        }
    }
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return seen >= before + burst; });
    }
    double ms = std::chrono::duration<double, std::milli>(lastSeen - t0).count();
    printf("burst of %d: %.2f ms, %.0f events/s\n", burst, ms, burst / (ms / 1000.0));
    q.Quit();
    q.join();
    q.removeQ();
    return 0;
}
