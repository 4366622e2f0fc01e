// The recorder's wrappers around the system message queue.
#pragma once

#include "sys_msg.h"

extern int g_msgq_id;    // key 4753, -1 until opened
extern int g_msgq_id_b;  // key 8888, -1 until opened

int msgq_init();
int msgq_send(SysMsg* msg);
int msgq_recv(SysMsg* msg, int mailbox, int nowait);
int msgq_flush(int mailbox);
int msgq_send_b(SysMsgB* msg);
int msgq_recv_b(SysMsgB* msg, int mailbox, int nowait);
int msgq_remove();
int msgq_close();

// Sends {mailbox, code}; prints the "msgsnd error" line of system/system.app.c on failure.
int app_send_message(int mailbox, int code);
// Sends {mailbox, code, value}; prints the error line with the caller's position.
int msgq_post(int mailbox, int code, int value, const char* file, int line);
#define MSGQ_POST(mbox, code, value) msgq_post((mbox), (code), (value), __FILE__, __LINE__)

// Copies text into msg->text, always NUL-terminated within 64 bytes.
void msgq_set_text(SysMsg* msg, const char* text);
