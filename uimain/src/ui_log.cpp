/*
 * Builds each log line from a prefix and the formatted message, ends it with the escape sequence
 * that resets the colour, and writes it to standard error.
 */
#include "ui_log.h"

#include "mmsbase.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

void emit(const std::string& prefix, const char* fmt, va_list ap)
{
    // vsnprintf cuts a longer message to 1023 characters and still terminates it.
    char text[1024];
    vsnprintf(text, sizeof text, fmt, ap);
    // One write keeps lines of different threads whole.
    std::string line = prefix + text + "\r\n\33[0m";
    fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void uiLogLine(const char* name, const char* method, int line, const char* fmt, ...)
{
    char prefix[256];
    snprintf(prefix, sizeof prefix, "\33[22;35m[<<%8d>> %s:%s:%d] ", (int)(getMTimeStamp() % 1000000u),
             name, method, line);
    va_list ap;
    va_start(ap, fmt);
    emit(prefix, fmt, ap);
    va_end(ap);
}

void uiLogShort(const char* method, int line, const char* fmt, ...)
{
    char prefix[128];
    snprintf(prefix, sizeof prefix, "[%s:%d] ", method, line);
    va_list ap;
    va_start(ap, fmt);
    emit(prefix, fmt, ap);
    va_end(ap);
}
