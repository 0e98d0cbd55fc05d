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

    LogLevel level = LInfo;
    int line = 0;
    // Repeats counted against this record by the repeat filter.
    int repeat = 0;
    std::string file;  // without directories
    std::string function;
    std::string threadName;
    struct timeval time {};

private:
    bool gotContent_ = false;
    std::string content_;
};

using LogContextPtr = std::shared_ptr<LogContext>;

class Logger : public std::enable_shared_from_this<Logger>, public noncopyable {
public:
    static Logger& getInstance();
    // The same logger through a cached pointer; what the log macros pass.
    static Logger* getLogger();

    explicit Logger(const std::string& name);
    ~Logger();

    // Stores the channel under its name, replacing one of the same name.
    void add(const std::shared_ptr<LogChannel>& channel);
    void del(const std::string& name);
    std::shared_ptr<LogChannel> get(const std::string& name);
    void setWriter(const std::shared_ptr<LogWriter>& writer);
    // A status flag for others to set and read; the logger itself ignores it.
    void setFileLogging(bool on);
    bool isFileLogging() const;
    // The level of the channel whose name sorts last; trace without channels.
    LogLevel getLevel() const;
    const std::string& getName() const { return name_; }

    // Hands a finished record over: to the writer when there is one, else to
    // the channels on the calling thread.
    void write(const LogContextPtr& ctx);
    // Repeat filter and delivery to every channel; runs on the writer's thread.
    void writeChannels(const LogContextPtr& ctx);

private:
    void deliver(const LogContextPtr& ctx);

    std::string name_;
    LogContextPtr lastRecord_;
    std::shared_ptr<LogWriter> writer_;  // read and replaced with atomic_load/atomic_store
    std::map<std::string, std::shared_ptr<LogChannel>> channels_;
    // Recursive: a channel may log (a file it cannot open) while being written
    // to, and without a writer that record comes straight back here.
    mutable std::recursive_mutex channelsMutex_;
    std::atomic<bool> fileLogging_{false};
};

class LogChannel : public noncopyable {
public:
    LogChannel(const std::string& name, LogLevel level = LTrace);
    virtual ~LogChannel();
    virtual void write(const Logger& logger, const LogContextPtr& ctx) = 0;
    const std::string& name() const { return name_; }
    LogLevel level() const { return level_; }
    void setLevel(LogLevel level) { level_ = level; }

    // Writes one line: time, level letter, and with detail the process,
    // thread and source position; colour by level on a terminal.
    virtual void format(const Logger& logger, std::ostream& ost, const LogContextPtr& ctx, bool enableColor = true,
                        bool enableDetail = true);

    // Local time as "%d-%02d-%02d %02d:%02d:%02d.%03d".
    static std::string formatLogTime(const timeval& tv);

protected:
    std::string name_;
    LogLevel level_;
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

// Writes records on its own thread, "async log"; nothing queued is lost when
// it is destroyed.
class AsyncLogWriter : public LogWriter {
public:
    AsyncLogWriter();
    ~AsyncLogWriter() override;
    void write(const LogContextPtr& ctx, Logger& logger) override;

private:
    void run();
    void flushAll();
    void post();

    bool exitFlag_ = false;  // guarded by semMutex_
    std::mutex semMutex_;
    std::condition_variable semCv_;
    std::size_t semCount_ = 0;
    std::mutex pendingMutex_;
    std::list<std::pair<LogContextPtr, Logger*>> pending_;
    std::thread thread_;
};

// The stream form: the record is handed over when the handle ends.
class LogContextCapture {
public:
    LogContextCapture(Logger* logger, LogLevel level, const char* file, const char* function, int line);
    LogContextCapture(const LogContextCapture& that);
    ~LogContextCapture();

    template <typename T>
    LogContextCapture& operator<<(T&& data) {
        if (ctx_) *ctx_ << std::forward<T>(data);
        return *this;
    }
    LogContextCapture& operator<<(std::ostream& (*f)(std::ostream&));

private:
    LogContextPtr ctx_;
    Logger* logger_;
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
