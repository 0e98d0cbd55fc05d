/*
 * Tests the logger from record layout to its worker thread. Records come from printLog,
 * LogContextCapture and the macros, or from record, which builds a context with a fixed time that
 * is handed straight to writeChannels. RecordingChannel keeps each record's formatted line, its
 * text, repeat count and microseconds, and its thread name, all under one mutex. The tests compare
 * these with expected layouts, with case tables for repeat folding, and with channel levels and
 * names. Each test makes its own Logger except the macro test, which adds and removes a channel on
 * the process-wide instance.
 */
#include "Util/logger.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <iostream>
#include <regex>
#include <thread>
#include <vector>

#include "Util/util.h"
#include "test_timing.h"

namespace {

using namespace toolkit;

// Keeps every record it is given, and the formatted line of each.
class RecordingChannel : public LogChannel {
public:
    // Colour off by default keeps lines plain for exact text matches.
    explicit RecordingChannel(const std::string& name = "rec", LogLevel level = LTrace, bool color = false)
        : LogChannel(name, level), color_(color) {}
    void write(const Logger& logger, const LogContextPtr& ctx) override {
        // The channel drops records below its own level itself; LevelFilterAndNameOrder relies on
        // this check.
        if (ctx->level < level_) return;
        // The lock matters when an AsyncLogWriter calls write from its own thread while the test
        // later reads the vectors under the same mutex.
        std::lock_guard<std::mutex> lock(mutex);
        std::ostringstream line;
        format(logger, line, ctx, color_, true);
        lines.push_back(line.str());
        // Keeping the microseconds shows which record's time reached the channel once repeats are
        // folded.
        records.push_back({ctx->content(), ctx->repeat, ctx->time.tv_usec});
        threads.push_back(ctx->threadName);
    }
    struct Seen {
        std::string text;
        int repeat;
        long usec;
        bool operator==(const Seen& o) const { return text == o.text && repeat == o.repeat && usec == o.usec; }
    };
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<Seen> records;
    std::vector<std::string> threads;

private:
    bool color_;
};

std::ostream& operator<<(std::ostream& os, const RecordingChannel::Seen& s) {
    // Printed in milliseconds to match the units of the repeat case tables.
    return os << "{" << s.text << ", repeat " << s.repeat << ", t " << s.usec / 1000 << "ms}";
}

// ms is split into whole seconds added to a fixed base and a remainder in microseconds. For
// example, 1250 gives base + 1 s and 250000 µs. Times then do not depend on the clock, so the 500
// ms window is exact.
LogContextPtr record(const std::string& text, int line, long ms, LogLevel level = LInfo, const char* file = "/src/a.cpp") {
    auto ctx = std::make_shared<LogContext>(level, file, "fn", line);
    *ctx << text;
    ctx->time.tv_sec = 1741348800 + ms / 1000;
    ctx->time.tv_usec = (ms % 1000) * 1000;
    return ctx;
}

TEST(LoggerLine, LayoutMatchesTheLogFormat) {
    Logger logger("camera_app");
    auto chn = std::make_shared<RecordingChannel>();
    logger.add(chn);
    // The expected header is the time to milliseconds, the level letter, the logger name,
    // [pid-thread], the file's last path part with its line, the function, then "| " and the text.
    printLog(&logger, LWarn, "/home/build/src/rtsp/rtsp_service.cpp", "startService", 42, "port %d busy", 554);
    std::thread([&] {
        // The thread is named so its name shows after the pid in the second header.
        setThreadName("NOTICECENTER_00");
        LogContextCapture(&logger, LError, "x.cpp", "listener", 7) << "state " << 3 << ' ' << 1.5;
    }).join();
    ASSERT_EQ(chn->lines.size(), 2u);

    const std::string pid = std::to_string(getpid());
    std::regex layout(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} W camera_app\[)" + pid +
                      R"(-[^\]]+\] rtsp_service\.cpp:42 startService \| port 554 busy\n$)");
    EXPECT_TRUE(std::regex_match(chn->lines[0], layout)) << chn->lines[0];
    EXPECT_NE(chn->lines[1].find(" E camera_app[" + pid + "-NOTICECENTER_00] x.cpp:7 listener | state 3 1.5\n"),
              std::string::npos)
        << chn->lines[1];
}

TEST(LoggerLine, TimeIsLocalWithMilliseconds) {
    setenv("TZ", "UTC", 1);
    tzset();
    // The extra 3661 s show as 1 h 1 min 1 s on the clock. The 45999 µs become .045, so
    // milliseconds are cut off, not rounded.
    timeval tv{1741348800 + 3661, 45999};
    EXPECT_EQ(LogChannel::formatLogTime(tv), "2025-03-07 13:01:01.045");
    unsetenv("TZ");
    tzset();
}

TEST(LoggerLine, ColourByLevelAndRepeatNote) {
    Logger logger("app");
    auto chn = std::make_shared<RecordingChannel>("rec", LTrace, true);
    logger.add(chn);
    // Both arrays are indexed by the level value, so the loop assumes LTrace is 0 and the levels
    // run without gaps to LError.
    const char* colours[] = {"\x1b[34m", "\x1b[32m", "\x1b[36m", "\x1b[33m", "\x1b[31m"};
    const char* letters[] = {"T", "D", "I", "W", "E"};
    for (int level = LTrace; level <= LError; ++level) {
        logger.writeChannels(record("text", 10 + level, 0, static_cast<LogLevel>(level)));
        const std::string& line = chn->lines.back();
        EXPECT_EQ(line.rfind(colours[level], 0), 0u) << level;
        EXPECT_NE(line.find(std::string(".000 ") + letters[level] + " app["), std::string::npos) << line;
        // The closing escape sequence comes after the text and before the newline.
        EXPECT_NE(line.find("| text\x1b[0m\n"), std::string::npos) << line;
    }

    std::ostringstream plain;
    auto ctx = record("again", 1, 0);
    // A repeat count set by hand adds the note on its own line, after "\r\n", with that count.
    ctx->repeat = 4;
    chn->format(logger, plain, ctx, false, true);
    EXPECT_NE(plain.str().find("| again\r\n    Last message repeated 4 times\n"), std::string::npos);

    // Without detail only time, letter and text; an empty text gives nothing.
    std::ostringstream brief;
    chn->format(logger, brief, record("short", 1, 0), false, false);
    EXPECT_TRUE(std::regex_match(brief.str(), std::regex(R"(\S+ \S+ I short\n)"))) << brief.str();
    std::ostringstream none;
    // In the brief form an empty text gives no output at all.
    // LoggerLine.EmptyFormatStillGivesAHeader shows that the detailed form still prints its
    // header.
    chn->format(logger, none, record("", 1, 0), false, false);
    EXPECT_EQ(none.str(), "");
}

TEST(LoggerLine, EmptyFormatStillGivesAHeader) {
    Logger logger("app");
    auto chn = std::make_shared<RecordingChannel>();
    logger.add(chn);
    const char* empty = "";
    printLog(&logger, LInfo, "f.cpp", "fn", 3, "%s", empty);
    ASSERT_EQ(chn->lines.size(), 1u);
    // The header is still written, ending in "| " followed by the newline.
    EXPECT_NE(chn->lines[0].find("f.cpp:3 fn | \n"), std::string::npos);
}

TEST(LoggerLine, UnnamedThreadShowsItsId) {
    Logger logger("app");
    auto chn = std::make_shared<RecordingChannel>();
    logger.add(chn);
    std::string id;
    std::thread([&] {
        setThreadName("");
        // With an empty name, the header shows pthread_self as an unsigned number.
        id = std::to_string(static_cast<unsigned long long>(pthread_self()));
        LogContextCapture(&logger, LInfo, "f.cpp", "fn", 1) << "x";
    }).join();
    ASSERT_EQ(chn->lines.size(), 1u);
    EXPECT_NE(chn->lines[0].find("-" + id + "] "), std::string::npos) << chn->lines[0];
}

// Records as (text, line, time in ms); what reaches the channel as (text,
// repeat count at delivery, time). The note is printed only for counts above 1.
TEST(LoggerRepeat, FoldsRepeatsWithin500Ms) {
    struct In {
        std::string text;
        int line;
        long ms;
    };
    using Out = RecordingChannel::Seen;
    // In the first case, a at 0 goes out at once with repeat 0, and a at 100 is held. b at 200
    // first sends a with repeat 1 and the earlier time 0, then sends b.
    struct Case {
        const char* name;
        std::vector<In> in;
        std::vector<Out> out;
    } cases[] = {
        {"twice within 500 ms, then another",
         {{"a", 1, 0}, {"a", 1, 100}, {"b", 2, 200}},
         {{"a", 0, 0}, {"a", 1, 0}, {"b", 0, 200000}}},
        {"three times within 500 ms, then another",
         {{"a", 1, 0}, {"a", 1, 100}, {"a", 1, 300}, {"b", 2, 400}},
         {{"a", 0, 0}, {"a", 2, 0}, {"b", 0, 400000}}},
        {"once within 500 ms and once 800 ms after the first",
         {{"a", 1, 0}, {"a", 1, 300}, {"a", 1, 800}},
         {{"a", 0, 0}, {"a", 2, 800000}}},
        {"exactly 500 ms later is still a repeat",
         {{"a", 1, 0}, {"a", 1, 500}, {"a", 1, 501}},
         {{"a", 0, 0}, {"a", 2, 501000}}},
        {"same text on another line is not a repeat",
         {{"a", 1, 0}, {"a", 2, 10}},
         {{"a", 0, 0}, {"a", 0, 10000}}},
        {"different text on the same line is not a repeat",
         {{"a", 1, 0}, {"b", 1, 10}},
         {{"a", 0, 0}, {"b", 0, 10000}}},
        {"a repeat delivered late starts counting anew",
         {{"a", 1, 0}, {"a", 1, 600}, {"a", 1, 700}, {"b", 2, 800}},
         {{"a", 0, 0}, {"a", 1, 600000}, {"a", 1, 600000}, {"b", 0, 800000}}},
    };
    // In the third case, a at 800 is beyond 500 ms from the first a, so it goes out itself
    // carrying count 2. The late case shows a at 600 going out at once with count 1, and that
    // count delivered again when b arrives.
    for (const auto& c : cases) {
        Logger logger("app");
        auto chn = std::make_shared<RecordingChannel>();
        logger.add(chn);
        for (const auto& in : c.in) logger.writeChannels(record(in.text, in.line, in.ms));
        EXPECT_EQ(chn->records, c.out) << c.name;
    }
}

TEST(LoggerRepeat, NoteAppearsOnlyAboveOne) {
    Logger logger("app");
    auto chn = std::make_shared<RecordingChannel>();
    logger.add(chn);
    for (long ms : {0, 10, 20}) logger.writeChannels(record("x", 1, ms));
    logger.writeChannels(record("y", 2, 30));
    // The output is x, then x again with count 2 when y arrives, then y.
    ASSERT_EQ(chn->lines.size(), 3u);
    EXPECT_EQ(chn->lines[0].find("repeated"), std::string::npos);
    EXPECT_NE(chn->lines[1].find("| x\r\n    Last message repeated 2 times\n"), std::string::npos) << chn->lines[1];
}

TEST(LoggerChannels, LevelFilterAndNameOrder) {
    Logger logger("app");
    // With no channels the level is LTrace. Once channels are added it is the level of the channel
    // whose name sorts last: "FileLogChannel" sorts after "ConsoleChannel", giving LWarn.
    EXPECT_EQ(logger.getLevel(), LTrace);
    auto warn = std::make_shared<RecordingChannel>("FileLogChannel", LWarn);
    auto all = std::make_shared<RecordingChannel>("ConsoleChannel", LTrace);
    logger.add(warn);
    logger.add(all);
    EXPECT_EQ(logger.getLevel(), LWarn);  // the name that sorts last
    logger.writeChannels(record("debug", 1, 0, LDebug));
    logger.writeChannels(record("error", 2, 0, LError));
    EXPECT_EQ(all->records.size(), 2u);
    ASSERT_EQ(warn->records.size(), 1u);
    EXPECT_EQ(warn->records[0].text, "error");

    auto replacement = std::make_shared<RecordingChannel>("FileLogChannel", LInfo);
    // A channel with a name already present replaces the old one, and the logger's level follows
    // the new one.
    logger.add(replacement);
    EXPECT_EQ(logger.get("FileLogChannel"), replacement);
    EXPECT_EQ(logger.getLevel(), LInfo);

    logger.setFileLogging(true);
    EXPECT_TRUE(logger.isFileLogging());
    logger.setFileLogging(false);
    EXPECT_FALSE(logger.isFileLogging());
}

TEST(LoggerChannels, ConsoleWritesColouredLinesFromItsLevel) {
    Logger logger("app");
    logger.add(std::make_shared<ConsoleChannel>("ConsoleChannel", LWarn));
    std::ostringstream captured;
    // std::cout's buffer is restored before the checks, so output after this point reaches the
    // terminal again.
    auto* old = std::cout.rdbuf(captured.rdbuf());
    printLog(&logger, LDebug, "c.cpp", "fn", 1, "quiet");
    printLog(&logger, LError, "c.cpp", "fn", 2, "loud");
    std::cout.rdbuf(old);
    EXPECT_EQ(captured.str().find("quiet"), std::string::npos);
    EXPECT_EQ(captured.str().rfind("\x1b[31m", 0), 0u) << captured.str();
    EXPECT_NE(captured.str().find("c.cpp:2 fn | loud\x1b[0m\n"), std::string::npos);
}

TEST(LoggerCapture, HandsOverOnceWhenTheHandleEnds) {
    Logger logger("app");
    auto chn = std::make_shared<RecordingChannel>();
    logger.add(chn);
    {
        LogContextCapture capture(&logger, LInfo, "f.cpp", "fn", 1);
        capture << "a" << 1;
        // The copy writes into the same record, which is handed over once, when the last handle
        // ends, as "a1b".
        LogContextCapture copy(capture);
        copy << "b";
        EXPECT_TRUE(chn->records.empty());
    }
    ASSERT_EQ(chn->records.size(), 1u);
    EXPECT_EQ(chn->records[0].text, "a1b");
    // std::endl hands the record over at once, so the count is 2 right after this statement and
    // "dropped" never appears.
    LogContextCapture(&logger, LInfo, "f.cpp", "fn", 2) << "early" << std::endl << "dropped";
    ASSERT_EQ(chn->records.size(), 2u);
    EXPECT_EQ(chn->records[1].text, "early");
}

TEST(LoggerCapture, MacrosReachTheProcessLogger) {
    auto chn = std::make_shared<RecordingChannel>("zz macro test");
    Logger::getInstance().add(chn);
    EXPECT_EQ(Logger::getLogger(), &Logger::getInstance());
    // The process logger's name is set outside this file; the test only asserts it.
    EXPECT_EQ(Logger::getInstance().getName(), "logger_tests");
    PrintI("value %d", 5);
    WarnL << "stream " << 6;
    // Removing the channel before the checks keeps later tests from writing into it.
    Logger::getInstance().del("zz macro test");
    ASSERT_EQ(chn->lines.size(), 2u);
    EXPECT_NE(chn->lines[0].find(" I logger_tests["), std::string::npos);
    EXPECT_NE(chn->lines[0].find("logger_test.cpp:"), std::string::npos);
    // The macros fill in the source file, line and the enclosing function, which for a gtest case
    // is TestBody.
    EXPECT_NE(chn->lines[0].find(" TestBody | value 5\n"), std::string::npos) << chn->lines[0];
    EXPECT_NE(chn->lines[1].find(" W logger_tests["), std::string::npos);
}

TEST(AsyncWriter, WritesInOrderOnItsThreadAndDrainsOnDestruction) {
    Logger logger("app");
    auto chn = std::make_shared<RecordingChannel>();
    logger.add(chn);
    auto writer = std::make_shared<AsyncLogWriter>();
    logger.setWriter(writer);
    // After reset the logger holds the only reference, so setWriter(nullptr) below ends the
    // writer.
    writer.reset();

    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) printLog(&logger, LInfo, "f.cpp", "fn", i, "%d %d", t, i);
        });
    for (auto& th : threads) th.join();
    logger.setWriter(nullptr);  // destroys the writer, which drains its queue

    std::lock_guard<std::mutex> lock(chn->mutex);
    ASSERT_EQ(chn->records.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const auto& r : chn->records) {
        int t = 0, i = 0;
        ASSERT_EQ(sscanf(r.text.c_str(), "%d %d", &t, &i), 2);
        // Only each thread's own order is checked; how the threads interleave is not fixed.
        EXPECT_EQ(i, next[t]++) << "per-thread order";
    }
}

TEST(AsyncWriter, ChannelsRunOnAsyncLogThread) {
    Logger logger("app");
    struct ThreadChannel : LogChannel {
        ThreadChannel() : LogChannel("t") {}
        void write(const Logger&, const LogContextPtr&) override {
            std::lock_guard<std::mutex> lock(mutex);
            seen = currentThreadName();
            cv.notify_all();
        }
        std::mutex mutex;
        std::condition_variable cv;
        std::string seen;
    };
    auto chn = std::make_shared<ThreadChannel>();
    logger.add(chn);
    logger.setWriter(std::make_shared<AsyncLogWriter>());
    printLog(&logger, LInfo, "f.cpp", "fn", 1, "x");
    {
        std::unique_lock<std::mutex> lock(chn->mutex);
        ASSERT_TRUE(chn->cv.wait_for(lock, camera_test::bound(std::chrono::seconds(10)), [&] { return !chn->seen.empty(); }));
        // write saw the writer's thread name, not the name of the thread that called printLog.
        EXPECT_EQ(chn->seen, "async log");
    }
    logger.setWriter(nullptr);
}

TEST(LoggerLifetime, ClosingRecordAfterDrain) {
    auto chn = std::make_shared<RecordingChannel>();
    {
        Logger logger("app");
        logger.add(chn);
        logger.setWriter(std::make_shared<AsyncLogWriter>());
        printLog(&logger, LInfo, "f.cpp", "fn", 1, "last words");
    }
    // Destroying a logger that has a writer delivers the queued record and then a closing record
    // from ~Logger with empty text.
    ASSERT_EQ(chn->lines.size(), 2u);
    EXPECT_NE(chn->lines[0].find("| last words\n"), std::string::npos);
    EXPECT_NE(chn->lines[1].find(" I app["), std::string::npos);
    EXPECT_NE(chn->lines[1].find("logger.cpp:77 ~Logger | \n"), std::string::npos) << chn->lines[1];
}

}  // namespace
