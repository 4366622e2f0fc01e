/*
 * Wraps two System V message queues whose messages are addressed by a mailbox number carried in
 * mtype. msgq_init has to run first, since the other calls use the stored ids directly. Sending
 * never waits: a full queue gives -1. Receiving blocks unless nowait is set.
 */
#include "core/msgq.h"

#include "board.h"

#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

int g_msgq_id = -1;
int g_msgq_id_b = -1;

int msgq_init()
{
    g_msgq_id = msgget(board_ipc_key(SYS_MSGQ_KEY), IPC_CREAT | 0666);
    g_msgq_id_b = msgget(board_ipc_key(SYS_MSGQ_KEY_B), IPC_CREAT | 0666);
    return 1;
}

int msgq_send(SysMsg* msg) { return msgsnd(g_msgq_id, msg, SYS_MSG_PAYLOAD, IPC_NOWAIT); }

int msgq_recv(SysMsg* msg, int mailbox, int nowait)
{
    return (int)msgrcv(g_msgq_id, msg, SYS_MSG_PAYLOAD, mailbox, nowait ? IPC_NOWAIT : 0);
}

int msgq_flush(int mailbox)
{
    SysMsg m;
    // Ends when msgrcv returns -1, which IPC_NOWAIT makes it do once the mailbox is empty.
    while (msgq_recv(&m, mailbox, 1) > 0) {
    }
    return 1;
}

int msgq_send_b(SysMsgB* msg) { return msgsnd(g_msgq_id_b, msg, SYS_MSG_PAYLOAD_B, IPC_NOWAIT); }

int msgq_recv_b(SysMsgB* msg, int mailbox, int nowait)
{
    return (int)msgrcv(g_msgq_id_b, msg, SYS_MSG_PAYLOAD_B, mailbox, nowait ? IPC_NOWAIT : 0);
}

int msgq_remove() { return msgctl(g_msgq_id, IPC_RMID, nullptr); }

int msgq_close()
{
    msgq_remove();
    g_msgq_id = -1;
    return 1;
}

int msgq_post(int mailbox, int code, int value, const char* file, int line)
{
    SysMsg m;
    memset(&m, 0, sizeof m);
    // msgsnd accepts only a type above 0, so mailbox numbers start at 1.
    m.mtype = mailbox;
    m.cmd = code;
    m.value = value;
    if (msgq_send(&m) == -1) {
        fprintf(stderr, "%s:%d::msgsnd error : \n", file, line);
        return 0;
    }
    return 1;
}

int app_send_message(int mailbox, int code)
{
    msgq_post(mailbox, code, 0, "system/system.app.c", __LINE__);
    return 1;
}

void msgq_set_text(SysMsg* msg, const char* text)
{
    strncpy(msg->text, text ? text : "", SYS_MSG_TEXT_LEN - 1);
    // strncpy adds no terminator when the text fills the space.
    msg->text[SYS_MSG_TEXT_LEN - 1] = '\0';
}
