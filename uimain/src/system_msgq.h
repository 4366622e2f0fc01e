// SystemMsgQ: uimain's side of the system message queue. Its thread turns
// every status message on MBOX_UI into a framework event; its sends are the
// only way the user interface talks to the recorder.
#pragma once

#include "mmsbase.h"
#include "sys_msg.h"

#include <atomic>
#include <cstdint>
#include <string>

// One row of the code-to-event table.
enum class BridgeValue { None, Decimal, Text };
struct BridgeRow {
    int code;
    const char* logText;  // null: no log line
    const char* event;    // null: ends the thread (MSG_UI_CLOSED_TRAKUL)
    const char* status;
    BridgeValue valueKind;
    const char* valueText;  // for BridgeValue::Text
};

// The table, for the thread and for tests.
const BridgeRow* bridgeTable(size_t* count);
const BridgeRow* bridgeLookup(int code);

class SystemMsgQ : public MMSThread {
public:
    SystemMsgQ();
    ~SystemMsgQ() override = default;

    int openQ();
    int recvQ(SysMsg* buffer, int32_t mailbox, bool nowait);
    int flushQ(int32_t mailbox);
    int sendMsg(const SysMsg* msg);
    int sendQ(int32_t mailbox, int32_t code, int32_t value);
    // The player's path: at most 63 characters; a longer one is refused
    // (logged, nothing sent, -1), never cut to another file's name.
    int sendQ(int32_t mailbox, int32_t code, const char* text);
    int sendQChanged(int32_t value, uint8_t* cache);
    int Quit();
    int removeQ();
    uint8_t getState() const { return state.load(); }
    void setState(uint8_t v) { state.store(v); }

    void threadMain() override;

    int getQueueId() const { return queueId; }

private:
    int sendLocked(const SysMsg& m, const char* method, int line);

    std::atomic<uint8_t> quitFlag{0};
    std::string name = "SystemMsgQ";
    std::atomic<uint8_t> state{1};
    MMSMutex sendMutex{true};
    int queueId = -1;
    int spareQueueId = -1;
};

extern SystemMsgQ* pSystemMsgQ;
// The last value sent with MSG_UI_SET_LIVE_LAYER through sendQChanged.
extern uint8_t liveLayerState;
