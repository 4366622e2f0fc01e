// board-sim-msg: the launcher's message-queue helper. Until uimain runs on
// the simulated board it plays uimain's part towards the recorder: the
// start configuration, single commands and waiting for replies.
//
//   board-sim-msg configure [--cameras 1|2] [--acc 0|1] [--utc N] [--no-autostart]
//   board-sim-msg send CODE [VALUE [TEXT]]
//   board-sim-msg expect CODE [TIMEOUT_MS]
//   board-sim-msg alsa DIR [--speaker-file]   the sound card's ALSA configuration
#include "board.h"
#include "sys_msg.h"
#ifdef BOARD_SIM_ALSA
#include "sim_hw.h"
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <thread>
#include <vector>

namespace {

// Filled by open_queue, which has to succeed before anything is sent or received.
int g_queue = -1;

bool open_queue()
{
    // IPC_CREAT lets either side start first: the queue is made when absent, else the existing one
    // is opened.
    g_queue = msgget(board_ipc_key(SYS_MSGQ_KEY), IPC_CREAT | 0666);
    if (g_queue < 0) {
        fprintf(stderr, "board-sim-msg: msgget: %s\n", strerror(errno));
        return false;
    }
    return true;
}

bool send(int code, int value, const char* text = nullptr)
{
    SysMsg m;
    // The full payload is sent even without a text, so unused bytes must not carry stack contents.
    memset(&m, 0, sizeof m);
    m.mtype = MBOX_SYSTEM;
    m.cmd = code;
    m.value = value;
    if (text) {
        strncpy(m.text, text, SYS_MSG_TEXT_LEN - 1);
        // strncpy writes no terminator when the text fills the space; a longer text is cut to
        // SYS_MSG_TEXT_LEN - 1 bytes.
        m.text[SYS_MSG_TEXT_LEN - 1] = '\0';
    }
    // With IPC_NOWAIT a full queue is an error at once rather than a wait for a reader.
    if (msgsnd(g_queue, &m, SYS_MSG_PAYLOAD, IPC_NOWAIT) != 0) {
        fprintf(stderr, "board-sim-msg: msgsnd %d: %s\n", code, strerror(errno));
        return false;
    }
    return true;
}

bool parse_int(const char* s, int* out)
{
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, hexadecimal and octal: "0x10" is 16 and "010" is 8.
    long v = strtol(s, &end, 0);
    // errno catches a number too large for long, *end catches trailing text such as "12x", and the
    // range test keeps the cast to int from changing the value.
    if (errno || !end || *end || v < INT32_MIN || v > INT32_MAX) return false;
    *out = (int)v;
    return true;
}

int camera_count_from_board()
{
    std::string text;
    // A board without this node counts as having one camera, as does a node that reads as 0.
    if (!board_read_node("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check", &text, 16)) return 1;
    return atoi(text.c_str()) != 0 ? 2 : 1;
}

int configure(int argc, char** argv)
{
    int cameras = 0, acc = 1, utc = 81;
    bool no_autostart = false;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        // Picks the variable the option fills. It is null for an unknown word, which then ends in
        // the error branch, as does an option whose number is missing or malformed.
        int* target = a == "--cameras" ? &cameras : a == "--acc" ? &acc : a == "--utc" ? &utc : nullptr;
        if (a == "--no-autostart") {
            no_autostart = true;
        } else if (target && i + 1 < argc && parse_int(argv[i + 1], target)) {
            ++i;
        } else {
            fprintf(stderr, "board-sim-msg configure: bad argument %s\n", a.c_str());
            return 2;
        }
    }
    // 0 stands for "not given", so an explicit --cameras 0 also asks the board.
    if (cameras == 0) cameras = camera_count_from_board();
    if (utc < 0 || utc > 98) utc = 81;
    if (!open_queue()) return 1;
    // Stale replies of an earlier recorder are dropped first.
    SysMsg m;
    // Runs until msgrcv finds the mailbox empty and returns -1. A leftover reply could otherwise
    // satisfy a later expect for the same code.
    while (msgrcv(g_queue, &m, SYS_MSG_PAYLOAD, MBOX_UI, IPC_NOWAIT) > 0) {
    }
    struct Item {
        int code, value;
    };
    // The start configuration of the user interface, in its order; the
    // lane values are the settings record's defaults.
    std::vector<Item> items = {
        {MSG_UI_SET_UTC_OFFSET, utc},   {MSG_UI_SET_PARKING_REC, 0},  {MSG_UI_SET_MEMORYRATIO, 0},
        {MSG_UI_SET_PARKING_QUALITY, 0}, {MSG_UI_SET_CAMERA_COUNT, cameras}, {MSG_UI_SET_ACC, acc},
        {MSG_LDWS_SET_TOP_LINE, 130},   {MSG_LDWS_SET_BOTTOM_LINE, 200}, {MSG_LDWS_SET_LEFT_TIRE, 180},
        {MSG_LDWS_SET_RIGHT_TIRE, 300}, {MSG_LDWS_SET_LEFT_OFFSET, 5}, {MSG_LDWS_SET_RIGHT_OFFSET, 5},
        {MSG_LDWS_SET_DONE, 0},         {MSG_LDWS_SET_ENABLE, 0},
    };
    // Messages of one type leave the queue in the order sent, so this one is received ahead of the
    // settings.
    if (no_autostart) items.insert(items.begin(), {MSG_UI_REC_NO_AUTOSTART, 1});
    for (const Item& it : items)
        if (!send(it.code, it.value)) return 1;
    // Sent last, and only if every setting was queued: a failure above returns early, leaving the
    // earlier items in the queue without this end mark.
    if (!send(MSG_UI_CONFIG_DONE, 0)) return 1;
    printf("board-sim-msg: start configuration sent (%d camera%s, ACC %d)\n", cameras, cameras == 1 ? "" : "s", acc);
    return 0;
}

int expect(int code, int timeout_ms)
{
    if (!open_queue()) return 1;
    // The steady clock keeps the deadline in place when the wall clock is changed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    SysMsg m;
    while (std::chrono::steady_clock::now() < deadline) {
        // msgrcv has no timeout of its own, so this polls without blocking and sleeps 10 ms only
        // when the mailbox is empty.
        if (msgrcv(g_queue, &m, SYS_MSG_PAYLOAD, MBOX_UI, IPC_NOWAIT) > 0) {
            printf("board-sim-msg: ui %d value %d\n", m.cmd, m.value);
            // Other replies are printed and consumed, so a later expect will not see them.
            if (m.cmd == code) return 0;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fprintf(stderr, "board-sim-msg: no %d on the UI mailbox within %d ms\n", code, timeout_ms);
    return 1;
}

int usage()
{
    fprintf(stderr,
            "usage: board-sim-msg configure [--cameras 1|2] [--acc 0|1] [--utc N] [--no-autostart]\n"
            "       board-sim-msg send CODE [VALUE [TEXT]]\n"
            "       board-sim-msg expect CODE [TIMEOUT_MS]\n"
            "       board-sim-msg alsa DIR [--speaker-file]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // Exit status is 0 for success, 1 for a failed operation and 2 for wrong usage.
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (cmd == "configure") return configure(argc - 2, argv + 2);
    if (cmd == "send" && argc >= 3) {
        int code = 0, value = 0;
        // argc is tested before argv[3] is touched; without a VALUE the message carries 0.
        if (!parse_int(argv[2], &code) || (argc >= 4 && !parse_int(argv[3], &value))) return usage();
        if (!open_queue()) return 1;
        return send(code, value, argc >= 5 ? argv[4] : nullptr) ? 0 : 1;
    }
    if (cmd == "expect" && argc >= 3) {
        int code = 0, timeout = 5000;
        if (!parse_int(argv[2], &code) || (argc >= 4 && !parse_int(argv[3], &timeout))) return usage();
        return expect(code, timeout);
    }
#ifdef BOARD_SIM_ALSA
    if (cmd == "alsa" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "--speaker-file"))) {
        // The condition above has already checked the fourth word, so argc == 4 alone means
        // --speaker-file was given.
        std::string conf = board_sim_alsa_setup(argv[2], 0, argc == 4);
        if (conf.empty()) {
            fprintf(stderr, "board-sim-msg: cannot write the ALSA configuration in %s\n", argv[2]);
            return 1;
        }
        printf("%s\n", conf.c_str());
        return 0;
    }
#endif
    return usage();
}
