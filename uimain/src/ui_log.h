// Diagnostics of uimain: one line on standard error,
// "\33[22;35m[<<%8d>> name:method:line] text\r\n\33[0m", the stamp being the
// milliseconds within the current 1000 seconds.
#pragma once

#include <string>

void uiLogLine(const char* name, const char* method, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// The shorter form of the send failures: "[method:line] text\r\n\33[0m".
void uiLogShort(const char* method, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

#define UI_LOG(name, ...) uiLogLine((name), __func__, __LINE__, __VA_ARGS__)
