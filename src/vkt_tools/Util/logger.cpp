/*
 * A logger that fans records out to named channels, either at once or through a background writer
 * thread. A LogContextCapture gathers one record's text and, when destroyed or ended by a stream
 * manipulator, hands it to Logger::write. Logger::write queues it on the writer if one is set and
 * otherwise delivers it directly. writeChannels folds runs of identical records into a repeat
 * count before each channel formats and writes them, and one recursive mutex guards the channel
 * table and the last-record state. AsyncLogWriter empties its queue on its own thread, woken by a
 * counter and condition variable, and flushes what is left when destroyed.
 */
#include "Util/logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include "Util/util.h"

namespace toolkit {

namespace {

const char* const kLevelLetter[] = {"T", "D", "I", "W", "E"};
const char* const kLevelColor[] = {"\033[34m", "\033[32m", "\033[36m", "\033[33m", "\033[31m"};
const char* const kColorEnd = "\033[0m";

// Pulls a level outside LTrace..LError to the nearer end so it can index the five-entry letter and
// colour tables.
int clampLevel(int level) { return level < LTrace ? LTrace : (level > LError ? LError : level); }

}  // namespace

// ---------------------------------------------------------------- LogContext

LogContext::LogContext(LogLevel level, const char* file, const char* function, int line)
    : level(level), line(line), function(function ? function : "") {
    const char* name = file ? file : "";
    // Keeps only the base name, so "src/a/b.cpp" is stored as "b.cpp"; a null file or function
    // becomes an empty string.
    const char* slash = std::strrchr(name, '/');
    this->file = slash ? slash + 1 : name;
    threadName = currentThreadName();
    // Time and thread name are taken when the record is created, not when it is written.
    gettimeofday(&time, nullptr);
}

const std::string& LogContext::content() {
    // The text is built on first use and cached; anything streamed into the record afterwards is
    // not seen by content().
    if (!gotContent_) {
        content_ = str();
        gotContent_ = true;
    }
    return content_;
}

// ---------------------------------------------------------------- Logger

Logger& Logger::getInstance() {
    // Created on first use and named after the executable; getLogger keeps its address after the
    // first call.
    static std::shared_ptr<Logger> logger(new Logger(executableName()));
    return *logger;
}

Logger* Logger::getLogger() {
    static Logger* cached = &getInstance();
    return cached;
}

Logger::Logger(const std::string& name) : name_(name), lastRecord_(std::make_shared<LogContext>()) {}

Logger::~Logger() {
    // The writer's destruction drains its queue; the closing record below then
    // goes straight to the channels.
    std::atomic_store(&writer_, std::shared_ptr<LogWriter>());
    {
        LogContextCapture(this, LInfo, __FILE__, "~Logger", 77);
    }
    std::lock_guard<std::recursive_mutex> lock(channelsMutex_);
    channels_.clear();
}

void Logger::add(const std::shared_ptr<LogChannel>& channel) {
    std::lock_guard<std::recursive_mutex> lock(channelsMutex_);
    channels_[channel->name()] = channel;
}

void Logger::del(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(channelsMutex_);
    channels_.erase(name);
}

std::shared_ptr<LogChannel> Logger::get(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(channelsMutex_);
    auto it = channels_.find(name);
    return it == channels_.end() ? nullptr : it->second;
}

void Logger::setWriter(const std::shared_ptr<LogWriter>& writer) { std::atomic_store(&writer_, writer); }

void Logger::setFileLogging(bool on) { fileLogging_ = on; }

bool Logger::isFileLogging() const { return fileLogging_; }

LogLevel Logger::getLevel() const {
    std::lock_guard<std::recursive_mutex> lock(channelsMutex_);
    // With no channels Trace is reported; otherwise the level of the channel last in name order.
    if (channels_.empty()) return LTrace;
    return channels_.rbegin()->second->level();
}

void Logger::write(const LogContextPtr& ctx) {
    // The writer pointer is read atomically, so setWriter and the destructor may swap it while
    // other threads log.
    if (auto writer = std::atomic_load(&writer_)) {
        writer->write(ctx, *this);
    } else {
        writeChannels(ctx);
    }
}

void Logger::deliver(const LogContextPtr& ctx) {
    std::lock_guard<std::recursive_mutex> lock(channelsMutex_);
    for (auto& chn : channels_) chn.second->write(*this, ctx);
    // The record just delivered becomes the reference for repeat detection, and its count is
    // cleared after the channels have printed it.
    lastRecord_ = ctx;
    lastRecord_->repeat = 0;
}

void Logger::writeChannels(const LogContextPtr& ctx) {
    std::lock_guard<std::recursive_mutex> lock(channelsMutex_);
    const LogContextPtr last = lastRecord_;
    // A record matching the previous one in file, line and text is counted rather than written,
    // unless more than 500 ms have passed since the last delivered one. If X is delivered and then
    // repeats twice within 500 ms, the count is 2 and nothing is written; when Y arrives, X is
    // delivered with "Last message repeated 2 times" and then Y.
    if (ctx->line == last->line && ctx->file == last->file && ctx->content() == last->content()) {
        ++last->repeat;
        long long ms = (static_cast<long long>(ctx->time.tv_sec) - last->time.tv_sec) * 1000 +
                       (static_cast<long long>(ctx->time.tv_usec) - last->time.tv_usec) / 1000;
        if (ms > 500) {
            ctx->repeat = last->repeat;
            deliver(ctx);
        }
        return;
    }
    if (last->repeat) deliver(last);
    deliver(ctx);
}

// ---------------------------------------------------------------- channels

LogChannel::LogChannel(const std::string& name, LogLevel level) : name_(name), level_(level) {}

LogChannel::~LogChannel() = default;

std::string LogChannel::formatLogTime(const timeval& tv) {
    struct tm tm = localTimeOf(tv.tv_sec);
    char buf[64];
    snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d.%03d", 1900 + tm.tm_year, 1 + tm.tm_mon, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

void LogChannel::format(const Logger& logger, std::ostream& ost, const LogContextPtr& ctx, bool enableColor,
                        bool enableDetail) {
    // Without detail an empty record prints nothing; with detail it still gets its header.
    if (!enableDetail && ctx->content().empty()) return;
    int level = clampLevel(ctx->level);
    if (enableColor) ost << kLevelColor[level];
    ost << formatLogTime(ctx->time) << " " << kLevelLetter[level] << " ";
    if (enableDetail) {
        ost << logger.getName() << "[" << getpid() << "-" << ctx->threadName << "] " << ctx->file << ":" << ctx->line
            << " " << ctx->function << " | ";
    }
    ost << ctx->content();
    if (enableColor) ost << kColorEnd;
    // Only counts above one get the note; a count of one prints the line again plainly.
    if (ctx->repeat > 1) ost << "\r\n    Last message repeated " << ctx->repeat << " times";
    ost << "\n";
    ost.flush();
}

ConsoleChannel::ConsoleChannel(const std::string& name, LogLevel level) : LogChannel(name, level) {}

void ConsoleChannel::write(const Logger& logger, const LogContextPtr& ctx) {
    if (ctx->level < level_) return;
    format(logger, std::cout, ctx, true, true);
}

// ---------------------------------------------------------------- writer

AsyncLogWriter::AsyncLogWriter() { thread_ = std::thread([this] { run(); }); }

AsyncLogWriter::~AsyncLogWriter() {
    {
        std::lock_guard<std::mutex> lock(semMutex_);
        // The flag is set under the mutex the thread checks, and post() then wakes the thread so
        // it sees the flag.
        exitFlag_ = true;
    }
    post();
    thread_.join();
    // Records queued after the thread's last pass are written here, on the destroying thread.
    flushAll();
}

void AsyncLogWriter::post() {
    {
        std::lock_guard<std::mutex> lock(semMutex_);
        // A counting semaphore: each post allows one pass, and a pass takes every queued record,
        // so extra counts only cause empty passes.
        ++semCount_;
    }
    semCv_.notify_one();
}

void AsyncLogWriter::write(const LogContextPtr& ctx, Logger& logger) {
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        pending_.emplace_back(ctx, &logger);
    }
    post();
}

void AsyncLogWriter::run() {
    setThreadName("async log");
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(semMutex_);
            // The flag is checked before waiting, so after the final post the thread makes one
            // more flush and returns on the next turn of the loop.
            if (exitFlag_) return;
            semCv_.wait(lock, [this] { return semCount_ > 0; });
            --semCount_;
        }
        flushAll();
    }
}

void AsyncLogWriter::flushAll() {
    std::list<std::pair<LogContextPtr, Logger*>> taken;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        // Swapping out the whole queue keeps the lock short; channels are written without holding
        // it.
        taken.swap(pending_);
    }
    for (auto& item : taken) item.second->writeChannels(item.first);
}

// ---------------------------------------------------------------- front ends

LogContextCapture::LogContextCapture(Logger* logger, LogLevel level, const char* file, const char* function,
                                     int line)
    : ctx_(std::make_shared<LogContext>(level, file, function, line)), logger_(logger) {}

// The record travels with the copy, so it is handed over exactly once.
LogContextCapture::LogContextCapture(const LogContextCapture& that) : ctx_(that.ctx_), logger_(that.logger_) {
    // Clearing the source's record stops both the copy's destructor and the original's from
    // writing it.
    const_cast<LogContextCapture&>(that).ctx_.reset();
}

LogContextCapture::~LogContextCapture() {
    if (ctx_ && logger_) logger_->write(ctx_);
}

LogContextCapture& LogContextCapture::operator<<(std::ostream& (*f)(std::ostream&)) {
    if (ctx_ && logger_) {
        // std::endl and friends end the record early rather than adding a line break.
        logger_->write(ctx_);
    }
    // After the record is ended the capture is empty, so its destructor writes nothing more.
    ctx_.reset();
    return *this;
}

void printLogV(Logger* logger, int level, const char* file, const char* function, int line, const char* fmt,
               va_list ap) {
    LogContextCapture info(logger, static_cast<LogLevel>(clampLevel(level)), file, function, line);
    char* text = nullptr;
    int n = vasprintf(&text, fmt, ap);
    if (n < 0) return;  // nothing was allocated; the record goes out with empty text
    // An empty result appends nothing, and the empty record is still written when info goes out of
    // scope.
    if (n > 0) info << text;
    free(text);
}

void printLog(Logger* logger, int level, const char* file, const char* function, int line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    printLogV(logger, level, file, function, line, fmt, ap);
    va_end(ap);
}

}  // namespace toolkit
