// Diagnostics of the RTSP server library: one line per message on standard
// output, "[LEVEL unit:line:function] text". The library stands on its own and
// does not use the application's logger.
#pragma once

enum rtsp_log_level { RTSP_LOG_ERROR = 0, RTSP_LOG_WARN = 1, RTSP_LOG_INFO = 2, RTSP_LOG_DEBUG = 3 };

// Messages above this level are not printed (default: everything).
void rtsp_set_log_level(int level);
int rtsp_get_log_level();

void rtsp_log_print(int level, const char* unit, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Only the library's own sources include this header.
// Each source file defines RTSP_LOG_UNIT to the unit name its lines carry.
#define rtsp_err(fmt, ...) rtsp_log_print(RTSP_LOG_ERROR, RTSP_LOG_UNIT, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define rtsp_warn(fmt, ...) rtsp_log_print(RTSP_LOG_WARN, RTSP_LOG_UNIT, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define rtsp_info(fmt, ...) rtsp_log_print(RTSP_LOG_INFO, RTSP_LOG_UNIT, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define rtsp_dbg(fmt, ...) rtsp_log_print(RTSP_LOG_DEBUG, RTSP_LOG_UNIT, __LINE__, __func__, fmt, ##__VA_ARGS__)
