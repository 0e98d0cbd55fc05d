#include "rtsp_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

static std::atomic<int> g_level{RTSP_LOG_DEBUG};

void rtsp_set_log_level(int level) { g_level.store(level, std::memory_order_relaxed); }
int rtsp_get_log_level() { return g_level.load(std::memory_order_relaxed); }

void rtsp_log_print(int level, const char* unit, int line, const char* func, const char* fmt, ...) {
    if (level > rtsp_get_log_level()) return;
    static const char* const kWords[] = {"ERROR", "WARN ", "INFO ", "DEBUG"};
    char msg[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // Text from the network can reach a message; control characters are
    // written as \xHH so a peer cannot forge or garble log lines.
    char out[4096 * 4 + 128];
    int o = snprintf(out, sizeof out, "[%s %s:%d:%s] ", kWords[level < 0 ? 0 : level > 3 ? 3 : level], unit, line, func);
    for (const char* p = msg; *p && o < (int)sizeof out - 6; p++) {
        unsigned char c = (unsigned char)*p;
        if (c < 0x20 || c == 0x7F) {
            o += snprintf(out + o, sizeof out - (size_t)o, "\\x%02X", c);
        } else {
            out[o++] = (char)c;
        }
    }
    out[o++] = '\n';
    // One write per line keeps lines whole when other threads print too.
    fwrite(out, 1, (size_t)o, stdout);
    fflush(stdout);
}
