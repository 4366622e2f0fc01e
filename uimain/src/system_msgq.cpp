/*
 * Carries messages over a System V queue on which mtype serves as the mailbox number. For incoming
 * ones, threadMain blocks on MBOX_UI, looks the code up in kTable and sends the event that the row
 * describes. For outgoing ones, both sendQ forms and Quit fill a zeroed SysMsg and pass it to
 * sendLocked, which sends one at a time. openQ has to come first, as queueId is -1 until then.
 */
#include "system_msgq.h"

#include "board.h"
#include "mmsevent.h"
#include "ui_log.h"

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

SystemMsgQ* pSystemMsgQ = nullptr;
uint8_t liveLayerState = 0;

namespace {

constexpr const char* REC = "ZELTINPUTEVENT.RECORDER";
constexpr const char* PLAYER = "ZELTINPUTEVENT.PLAYER";
constexpr const char* LDWS = "ZELTINPUTEVENT.LDWS";
using V = BridgeValue;

// Row order is free: bridgeLookup scans for the code and takes the first match. MSG_UI_PLAYER_POS
// with value 42 becomes a PLAYER event with status "pos" and value "42"; MSG_UI_REC_EVT gives
// status "rec" and the fixed value "evt", whatever number came with it.
constexpr BridgeRow kTable[] = {
    {MSG_UI_ACC_NOTEQUAL, "MSG_UI_ACC_NOTEQUAL", REC, "accnotequal", V::None, nullptr},
    {MSG_UI_REC_STOP_CFM, "MSG_UI_REC_STOP_CFM", REC, "stopcfm", V::None, nullptr},
    {MSG_UI_REC_RESTART_CFM, "MSG_UI_REC_RESTART_CFM", REC, "startcfm", V::None, nullptr},
    {MSG_UI_CLOSED_TRAKUL, "MSG_UI_CLOSED_TRAKUL", nullptr, nullptr, V::None, nullptr},
    {MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM, "MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM", REC, "rrestartcfm",
     V::None, nullptr},
    {MSG_UI_SWITCH_PARK_CFM, "MSG_UI_SWITCH_PARK_CFM", REC, "parking", V::None, nullptr},
    {MSG_UI_SWITCH_NOR_CFM, "MSG_UI_SWITCH_NOR_CFM", REC, "drive", V::None, nullptr},
    {MSG_UI_PLAYER_SWITCH_CFM, nullptr, PLAYER, "switch", V::Decimal, nullptr},
    {MSG_UI_PLAYER_STOPPED, nullptr, PLAYER, "stop", V::None, nullptr},
    {MSG_UI_PLAYER_QUIT, nullptr, PLAYER, "quit", V::None, nullptr},
    {MSG_UI_PLAYER_POS, nullptr, PLAYER, "pos", V::Decimal, nullptr},
    {MSG_UI_PLAYER_FPS, nullptr, PLAYER, "fps", V::Decimal, nullptr},
    {MSG_UI_PLAYER_FRAMES, nullptr, PLAYER, "frames", V::Decimal, nullptr},
    {MSG_UI_PLAYER_CAPTURE_CFM, nullptr, PLAYER, "capture", V::None, nullptr},
    {MSG_UI_DISK_READONLY, "MSG_UI_DISK_READONLY", REC, "readonly", V::None, nullptr},
    {MSG_UI_REC_READY, "MSG_UI_REC_READY", REC, "ready", V::None, nullptr},
    {MSG_UI_REC_NOR, nullptr, REC, "rec", V::Text, "nor"},
    {MSG_UI_REC_NOREND, nullptr, REC, "rec", V::Text, "norend"},
    {MSG_UI_REC_MOT, nullptr, REC, "rec", V::Text, "mot"},
    {MSG_UI_REC_MOTEND, nullptr, REC, "rec", V::Text, "motend"},
    {MSG_UI_REC_EVT, nullptr, REC, "rec", V::Text, "evt"},
    {MSG_UI_REC_EVTEND, nullptr, REC, "rec", V::Text, "evtend"},
    {MSG_UI_REC_CAPEND, nullptr, REC, "rec", V::Text, "capend"},
    {MSG_LDWS_ENABLE_STATE, nullptr, LDWS, "ldenable", V::Decimal, nullptr},
    {MSG_LDWS_WARNING, nullptr, LDWS, "ldwarning", V::Decimal, nullptr},
    {MSG_FCWS_WARNING, nullptr, LDWS, "fcwarning", V::Decimal, nullptr},
};

}  // namespace

const BridgeRow* bridgeTable(size_t* count)
{
    *count = sizeof kTable / sizeof kTable[0];
    return kTable;
}

const BridgeRow* bridgeLookup(int code)
{
    for (const BridgeRow& r : kTable)
        if (r.code == code) return &r;
    return nullptr;
}

SystemMsgQ::SystemMsgQ() : MMSThread("SystemMsgQ") {}

int SystemMsgQ::openQ()
{
    // IPC_CREAT without IPC_EXCL opens the queue if it already exists, along with the messages
    // still in it.
    queueId = msgget(board_ipc_key(SYS_MSGQ_KEY), IPC_CREAT | 0666);
    spareQueueId = msgget(board_ipc_key(SYS_MSGQ_KEY_B), IPC_CREAT | 0666);
    if (queueId < 0) UI_LOG(name.c_str(), "msgget %d: %s", SYS_MSGQ_KEY, strerror(errno));
    return 1;
}

// Returns the payload bytes received, or -1 with errno set. A positive mailbox takes just the
// messages of that type, oldest first. Without MSG_NOERROR an oversized message fails with E2BIG
// and stays queued, which flushQ and threadMain both handle.
int SystemMsgQ::recvQ(SysMsg* buffer, int32_t mailbox, bool nowait)
{
    return (int)msgrcv(queueId, buffer, SYS_MSG_PAYLOAD, mailbox, nowait ? IPC_NOWAIT : 0);
}

int SystemMsgQ::flushQ(int32_t mailbox)
{
    SysMsg m;
    for (;;) {
        int n = recvQ(&m, mailbox, true);
        if (n > 0) continue;
        // A record too big for the payload would stay at the head for ever.
        if (n < 0 && errno == E2BIG &&
            msgrcv(queueId, &m, SYS_MSG_PAYLOAD, mailbox, IPC_NOWAIT | MSG_NOERROR) >= 0)
            continue;
        return 1;
    }
}

// IPC_NOWAIT makes a full queue fail with EAGAIN rather than stall the calling thread. The full
// payload size is sent, however little the message holds.
int SystemMsgQ::sendMsg(const SysMsg* msg) { return msgsnd(queueId, msg, SYS_MSG_PAYLOAD, IPC_NOWAIT); }

// The return value is that of unlock; a failed msgsnd shows in the log line, where method and line
// name the sender.
int SystemMsgQ::sendLocked(const SysMsg& m, const char* method, int line)
{
    sendMutex.lock();
    if (sendMsg(&m) == -1) uiLogShort(method, line, "msgsnd error");
    return sendMutex.unlock();
}

int SystemMsgQ::sendQ(int32_t mailbox, int32_t code, int32_t value)
{
    SysMsg m;
    memset(&m, 0, sizeof m);
    m.mtype = mailbox;
    m.cmd = code;
    m.value = value;
    return sendLocked(m, "sendQ", __LINE__);
}

int SystemMsgQ::sendQ(int32_t mailbox, int32_t code, const char* text)
{
    SysMsg m;
    memset(&m, 0, sizeof m);
    // A null text goes out as an empty one. The limit below keeps one place for the terminating
    // NUL, which the memset has already put there.
    size_t len = text ? strlen(text) : 0;
    if (len > SYS_MSG_TEXT_LEN - 1) {
        UI_LOG(name.c_str(), "text of %zu characters refused for code %d", len, code);
        return -1;
    }
    m.mtype = mailbox;
    m.cmd = code;
    if (len) memcpy(m.text, text, len);
    return sendLocked(m, "sendQ", __LINE__);
}

// The cache holds the last value passed on, so a repeated value puts nothing on the queue. The
// result is 0 in both cases.
int SystemMsgQ::sendQChanged(int32_t value, uint8_t* cache)
{
    if (value == *cache) return 0;
    sendQ(MBOX_SYSTEM, MSG_UI_SET_LIVE_LAYER, value);
    *cache = (uint8_t)value;
    return 0;
}

// The post wakes threadMain from its blocking receive, which setting quitFlag alone would not do.
// Messages already waiting in MBOX_UI are handled first.
int SystemMsgQ::Quit()
{
    SysMsg m;
    memset(&m, 0, sizeof m);
    m.mtype = MBOX_UI;
    m.cmd = MSG_UI_CLOSED_TRAKUL;
    return sendLocked(m, "Quit", __LINE__);
}

// Destroys the queue for every process that uses it; a receiver blocked on it wakes with EIDRM.
int SystemMsgQ::removeQ()
{
    msgctl(queueId, IPC_RMID, nullptr);
    return 1;
}

void SystemMsgQ::threadMain()
{
    UI_LOG(name.c_str(), "SystemMsgQ Running");
    SysMsg m;
    // Limits the log to one line per run of failures; the next message received rearms it.
    bool failing = false;
    while (!quitFlag.load()) {
        int n = recvQ(&m, MBOX_UI, false);
        if (n < 1) {
            if (n < 0 && errno == E2BIG) {
                // Someone put a record bigger than the payload on our
                // mailbox: take it off, or every receive fails on it again.
                msgrcv(queueId, &m, SYS_MSG_PAYLOAD, MBOX_UI, IPC_NOWAIT | MSG_NOERROR);
                UI_LOG(name.c_str(), "oversized message dropped");
            } else if (n < 0 && errno != EINTR) {
                if (!failing) UI_LOG(name.c_str(), "msgrcv: %s", strerror(errno));
                failing = true;
                usleep(100 * 1000);  // a queue that is gone must not spin the thread
            }
            continue;
        }
        failing = false;
        const BridgeRow* row = bridgeLookup(m.cmd);
        // A code without a row is dropped silently.
        if (!row) continue;
        if (!row->event) {
            UI_LOG(name.c_str(), "%s", row->logText);
            quitFlag.store(1);
            break;
        }
        if (row->logText) UI_LOG(name.c_str(), "%s", row->logText);
        MMSEvent ev(row->event);
        ev.setData("status", row->status);
        if (row->valueKind == BridgeValue::Decimal) ev.setData("value", iToStr(m.value));
        else if (row->valueKind == BridgeValue::Text) ev.setData("value", row->valueText);
        ev.send();
    }
    MMSEvent down("ZELTINPUTEVENT.SHUTDOWN");
    down.send();
}
