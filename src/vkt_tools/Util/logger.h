#pragma once

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace toolkit {

class noncopyable {
protected:
    noncopyable() = default;
    ~noncopyable() = default;

public:
    noncopyable(const noncopyable&) = delete;
    noncopyable& operator=(const noncopyable&) = delete;
};

enum LogLevel { LTrace = 0, LDebug = 1, LInfo = 2, LWarn = 3, LError = 4 };

class Logger;
class LogChannel;
class LogWriter;

// One log record: made on the calling thread, written by the channels.
class LogContext : public std::ostringstream {
public:
    LogContext() = default;
    LogContext(LogLevel level, const char* file, const char* function, int line);

    // The record's text, taken from the stream once and kept.
    const std::string& content();

    LogLevel _level = LInfo;
    int _line = 0;
    int _repeat = 0;
    std::string _file;
    std::string _function;
    std::string _thread_name;
    struct timeval _tv {};

private:
    bool _got_content = false;
    std::string _content;
};

using LogContextPtr = std::shared_ptr<LogContext>;

class Logger : public std::enable_shared_from_this<Logger>, public noncopyable {
public:
    static Logger& getInstance();
    // The same logger through a cached pointer; what the log macros pass.
    static Logger* getLogger();

    explicit Logger(const std::string& name);
    ~Logger();

    void add(const std::shared_ptr<LogChannel>& channel);
    void del(const std::string& name);
    std::shared_ptr<LogChannel> get(const std::string& name);
    void setWriter(const std::shared_ptr<LogWriter>& writer);
    void setFileLogging(bool on);
    bool isFileLogging() const;
    LogLevel getLevel() const;
    const std::string& getName() const { return _logger_name; }

    // Hands a finished record over: to the writer when there is one, else to
    // the channels on the calling thread.
    void write(const LogContextPtr& ctx);
    // Repeat filter and delivery to every channel; runs on the writer's thread.
    void writeChannels(const LogContextPtr& ctx);

private:
    void writeChannels_l(const LogContextPtr& ctx);

    LogContextPtr _last_log;
    std::string _logger_name;
    std::shared_ptr<LogWriter> _writer;
    std::map<std::string, std::shared_ptr<LogChannel>> _channels;
    mutable std::mutex _channels_mutex;
    std::atomic<bool> _file_logging{false};
};

class LogChannel : public noncopyable {
public:
    LogChannel(const std::string& name, LogLevel level = LTrace);
    virtual ~LogChannel();
    virtual void write(const Logger& logger, const LogContextPtr& ctx) = 0;
    const std::string& name() const { return _name; }
    LogLevel level() const { return _level; }
    void setLevel(LogLevel level) { _level = level; }

    // Formats one line (see logger.cpp); used by every channel.
    virtual void format(const Logger& logger, std::ostream& ost, const LogContextPtr& ctx, bool enable_color = true,
                        bool enable_detail = true);

    static std::string printTime(const timeval& tv);

protected:
    std::string _name;
    LogLevel _level;
};

class ConsoleChannel : public LogChannel {
public:
    ConsoleChannel(const std::string& name = "ConsoleChannel", LogLevel level = LTrace);
    void write(const Logger& logger, const LogContextPtr& ctx) override;
};

class LogWriter : public noncopyable {
public:
    LogWriter() = default;
    virtual ~LogWriter() = default;
    virtual void write(const LogContextPtr& ctx, Logger& logger) = 0;
};

// Writes records on its own thread, "async log".
class AsyncLogWriter : public LogWriter {
public:
    AsyncLogWriter();
    ~AsyncLogWriter() override;
    void write(const LogContextPtr& ctx, Logger& logger) override;

private:
    void run();
    void flushAll();

    bool _exit_flag = false;
    std::mutex _sem_mutex;
    std::condition_variable _sem_cv;
    std::size_t _sem_count = 0;
    std::mutex _mutex;
    std::list<std::pair<LogContextPtr, Logger*>> _pending;
    std::thread _thread;
};

// The stream form: the record is handed over when the handle ends.
class LogContextCapture {
public:
    LogContextCapture(Logger* logger, LogLevel level, const char* file, const char* function, int line);
    LogContextCapture(const LogContextCapture& that);
    ~LogContextCapture();

    template <typename T>
    LogContextCapture& operator<<(T&& data) {
        if (_ctx) *_ctx << std::forward<T>(data);
        return *this;
    }
    LogContextCapture& operator<<(std::ostream& (*f)(std::ostream&));

private:
    LogContextPtr _ctx;
    Logger* _logger;
};

void printLog(Logger* logger, int level, const char* file, const char* function, int line, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
void printLogV(Logger* logger, int level, const char* file, const char* function, int line, const char* fmt,
               va_list ap);

}  // namespace toolkit

// printf form: PrintI("x=%d", x);  stream form: InfoL << "x=" << x;
#define PrintT(...) ::toolkit::printLog(::toolkit::Logger::getLogger(), ::toolkit::LTrace, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__)
#define PrintD(...) ::toolkit::printLog(::toolkit::Logger::getLogger(), ::toolkit::LDebug, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__)
#define PrintI(...) ::toolkit::printLog(::toolkit::Logger::getLogger(), ::toolkit::LInfo, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__)
#define PrintW(...) ::toolkit::printLog(::toolkit::Logger::getLogger(), ::toolkit::LWarn, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__)
#define PrintE(...) ::toolkit::printLog(::toolkit::Logger::getLogger(), ::toolkit::LError, __FILE__, __FUNCTION__, __LINE__, __VA_ARGS__)

#define WriteL(level) ::toolkit::LogContextCapture(::toolkit::Logger::getLogger(), level, __FILE__, __FUNCTION__, __LINE__)
#define TraceL WriteL(::toolkit::LTrace)
#define DebugL WriteL(::toolkit::LDebug)
#define InfoL WriteL(::toolkit::LInfo)
#define WarnL WriteL(::toolkit::LWarn)
#define ErrorL WriteL(::toolkit::LError)
