#include "Util/logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "Util/util.h"

namespace toolkit {

namespace {

const char* const kLevelLetter[] = {"T", "D", "I", "W", "E"};
const char* const kLevelColor[] = {"\033[34m", "\033[32m", "\033[36m", "\033[33m", "\033[31m"};
const char* const kColorEnd = "\033[0m";

int clampLevel(int level) { return level < LTrace ? LTrace : (level > LError ? LError : level); }

Logger* g_defaultLogger = nullptr;

}  // namespace

// ---------------------------------------------------------------- LogContext

LogContext::LogContext(LogLevel level, const char* file, const char* function, int line)
    : _level(level), _line(line), _function(function ? function : "") {
    std::string f = file ? file : "";
    auto slash = f.rfind('/');
    _file = slash == std::string::npos ? f : f.substr(slash + 1);
    _thread_name = currentThreadName();
    gettimeofday(&_tv, nullptr);
}

const std::string& LogContext::content() {
    if (!_got_content) {
        _content = str();
        _got_content = true;
    }
    return _content;
}

// ---------------------------------------------------------------- Logger

Logger& Logger::getInstance() {
    static std::shared_ptr<Logger> logger(new Logger(executableName()));
    return *logger;
}

Logger* Logger::getLogger() {
    if (g_defaultLogger == nullptr) g_defaultLogger = &getInstance();
    return g_defaultLogger;
}

Logger::Logger(const std::string& name) : _logger_name(name) { _last_log = std::make_shared<LogContext>(); }

Logger::~Logger() {
    _writer.reset();
    {
        LogContextCapture(this, LInfo, __FILE__, "~Logger", __LINE__);
    }
    std::lock_guard<std::mutex> lock(_channels_mutex);
    _channels.clear();
}

void Logger::add(const std::shared_ptr<LogChannel>& channel) {
    std::lock_guard<std::mutex> lock(_channels_mutex);
    _channels[channel->name()] = channel;
}

void Logger::del(const std::string& name) {
    std::lock_guard<std::mutex> lock(_channels_mutex);
    _channels.erase(name);
}

std::shared_ptr<LogChannel> Logger::get(const std::string& name) {
    std::lock_guard<std::mutex> lock(_channels_mutex);
    auto it = _channels.find(name);
    return it == _channels.end() ? nullptr : it->second;
}

void Logger::setWriter(const std::shared_ptr<LogWriter>& writer) { _writer = writer; }

void Logger::setFileLogging(bool on) { _file_logging = on; }

bool Logger::isFileLogging() const { return _file_logging; }

LogLevel Logger::getLevel() const {
    std::lock_guard<std::mutex> lock(_channels_mutex);
    if (_channels.empty()) return LTrace;
    return _channels.rbegin()->second->level();
}

void Logger::write(const LogContextPtr& ctx) {
    if (_writer) {
        _writer->write(ctx, *this);
    } else {
        writeChannels(ctx);
    }
}

void Logger::writeChannels_l(const LogContextPtr& ctx) {
    std::lock_guard<std::mutex> lock(_channels_mutex);
    for (auto& chn : _channels) chn.second->write(*this, ctx);
    _last_log = ctx;
    _last_log->_repeat = 0;
}

void Logger::writeChannels(const LogContextPtr& ctx) {
    if (ctx->_line == _last_log->_line && ctx->_file == _last_log->_file &&
        ctx->content() == _last_log->content()) {
        ++_last_log->_repeat;
        long long ms = (static_cast<long long>(ctx->_tv.tv_sec) - _last_log->_tv.tv_sec) * 1000 +
                       (static_cast<long long>(ctx->_tv.tv_usec) - _last_log->_tv.tv_usec) / 1000;
        if (ms > 500) {
            ctx->_repeat = _last_log->_repeat;
            writeChannels_l(ctx);
        }
        return;
    }
    if (_last_log->_repeat) writeChannels_l(_last_log);
    writeChannels_l(ctx);
}

// ---------------------------------------------------------------- channels

LogChannel::LogChannel(const std::string& name, LogLevel level) : _name(name), _level(level) {}

LogChannel::~LogChannel() = default;

std::string LogChannel::printTime(const timeval& tv) {
    struct tm tm {};
    time_t sec = tv.tv_sec;
    localtime_r(&sec, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d.%03d", 1900 + tm.tm_year, 1 + tm.tm_mon, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

void LogChannel::format(const Logger& logger, std::ostream& ost, const LogContextPtr& ctx, bool enable_color,
                        bool enable_detail) {
    if (!enable_detail && ctx->content().empty()) return;
    int level = clampLevel(ctx->_level);
    if (enable_color) ost << kLevelColor[level];
    ost << printTime(ctx->_tv) << " " << kLevelLetter[level] << " ";
    if (enable_detail) {
        ost << logger.getName() << "[" << getpid() << "-" << ctx->_thread_name << "] " << ctx->_file << ":"
            << ctx->_line << " " << ctx->_function << " | ";
    }
    ost << ctx->content();
    if (enable_color) ost << kColorEnd;
    if (ctx->_repeat > 1) ost << "\r\n    Last message repeated " << ctx->_repeat << " times";
    ost << "\n";
    ost.flush();
}

ConsoleChannel::ConsoleChannel(const std::string& name, LogLevel level) : LogChannel(name, level) {}

void ConsoleChannel::write(const Logger& logger, const LogContextPtr& ctx) {
    if (_level > ctx->_level) return;
    format(logger, std::cout, ctx, true, true);
}

// ---------------------------------------------------------------- writer

AsyncLogWriter::AsyncLogWriter() { _thread = std::thread([this] { run(); }); }

AsyncLogWriter::~AsyncLogWriter() {
    {
        std::lock_guard<std::mutex> lock(_sem_mutex);
        _exit_flag = true;
        ++_sem_count;
    }
    _sem_cv.notify_one();
    _thread.join();
    flushAll();
}

void AsyncLogWriter::write(const LogContextPtr& ctx, Logger& logger) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _pending.emplace_back(ctx, &logger);
    }
    {
        std::lock_guard<std::mutex> lock(_sem_mutex);
        ++_sem_count;
    }
    _sem_cv.notify_one();
}

void AsyncLogWriter::run() {
    setThreadName("async log");
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(_sem_mutex);
            _sem_cv.wait(lock, [this] { return _sem_count > 0; });
            --_sem_count;
            if (_exit_flag) return;
        }
        flushAll();
    }
}

void AsyncLogWriter::flushAll() {
    std::list<std::pair<LogContextPtr, Logger*>> taken;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        taken.swap(_pending);
    }
    for (auto& item : taken) item.second->writeChannels(item.first);
}

// ---------------------------------------------------------------- front ends

LogContextCapture::LogContextCapture(Logger* logger, LogLevel level, const char* file, const char* function,
                                     int line)
    : _ctx(std::make_shared<LogContext>(level, file, function, line)), _logger(logger) {}

LogContextCapture::LogContextCapture(const LogContextCapture& that) : _ctx(that._ctx), _logger(that._logger) {
    const_cast<LogContextCapture&>(that)._ctx.reset();
}

LogContextCapture::~LogContextCapture() {
    if (_ctx && _logger) _logger->write(_ctx);
}

LogContextCapture& LogContextCapture::operator<<(std::ostream& (*f)(std::ostream&)) {
    if (_ctx) {
        // A manipulator such as std::endl ends the record early.
        _logger->write(_ctx);
        _ctx.reset();
    }
    return *this;
}

void printLogV(Logger* logger, int level, const char* file, const char* function, int line, const char* fmt,
               va_list ap) {
    LogContextCapture info(logger, static_cast<LogLevel>(clampLevel(level)), file, function, line);
    char* text = nullptr;
    int n = vasprintf(&text, fmt, ap);
    if (n > 0 && text) info << text;
    free(text);
}

void printLog(Logger* logger, int level, const char* file, const char* function, int line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    printLogV(logger, level, file, function, line, fmt, ap);
    va_end(ap);
}

}  // namespace toolkit
