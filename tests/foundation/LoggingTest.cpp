/*
 * These tests follow a log line from its two entry points, logMessage and LogStream, to the
 * installed LogClient, and then check the text that DefaultLogger writes to standard output. The
 * library keeps only a weak reference to the client, and a lock covers the call into it; several
 * tests turn on when that lock and the last strong reference are let go. The client is shared by
 * the whole process, so a test that installs one must not leave it in place for the next.
 */
#include "foundation/Logging.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace libkavro;
using kavro_test::LogLine;
using kavro_test::ScopedLogCapture;
using kavro_test::ScopedStdoutCapture;

namespace {

TEST(LogStreamTest, EachFactorySendsOneLineWithItsLevelAndTag) {
    struct Case {
        std::function<LogStream(const std::string&)> factory;
        LogLevel level;
    };
    const Case cases[] = {
        {LogStream::trace, LogLevel::TRACE}, {LogStream::debug, LogLevel::DEBUG}, {LogStream::info, LogLevel::INFO},
        {LogStream::warn, LogLevel::WARN},   {LogStream::error, LogLevel::ERROR},
    };
    ScopedLogCapture capture;
    for (const auto& c : cases) {
        // The stream is a temporary, so its destructor sends the collected text at the end of this
        // statement, before takeLines runs on the next.
        c.factory("QHandler") << "dropping task " << 42;
        EXPECT_EQ(capture.takeLines(), (std::vector<LogLine>{{c.level, "QHandler", "dropping task 42"}}));
    }
    // Nothing is streamed here, yet a line with an empty message is still sent.
    LogStream::warn(DefaultLogTag);
    EXPECT_EQ(capture.takeLines(), (std::vector<LogLine>{{LogLevel::WARN, "libkavro", ""}}));
}

// Covers both ways of having no client: none installed, and one installed whose owner has let it
// go. In neither case may logging fail.
TEST(LogClientTest, LinesWithoutALiveClientAreDropped) {
    logMessage(LogLevel::ERROR, "nobody listens", DefaultLogTag);
    LogStream::error(DefaultLogTag) << "nobody listens";

    auto client = std::make_shared<kavro_test::RecordingLogClient>();
    std::weak_ptr<kavro_test::RecordingLogClient> watch = client;
    setLogClient(client);
    client.reset(); // only a weak reference is installed
    EXPECT_TRUE(watch.expired());
    logMessage(LogLevel::ERROR, "client is gone", DefaultLogTag);
    setLogClient(nullptr);
}

class ThrowingLogClient : public LogClient {
public:
    void log(LogLevel, const std::string&, const std::string&) override { throw std::runtime_error("sink failed"); }
};

// The same exception takes two paths. logMessage passes it on to its caller, while LogStream sends
// from its destructor, where an escaping exception would end the process, and so has to swallow
// it.
TEST(LogClientTest, AFailingClientNeitherEndsTheProcessNorKeepsTheLock) {
    auto client = std::make_shared<ThrowingLogClient>();
    setLogClient(client);
    EXPECT_THROW(logMessage(LogLevel::INFO, "first", DefaultLogTag), std::runtime_error);
    LogStream::error(DefaultLogTag) << "from a destructor"; // swallowed, no terminate

    ScopedLogCapture capture; // would deadlock if the lock were still held
    logMessage(LogLevel::INFO, "after", DefaultLogTag);
    EXPECT_EQ(capture.takeLines().size(), 1u);
}

// Holds the last strong reference elsewhere and lets it go during its own call, so that the
// library's reference becomes the last; the destructor then logs through the library.
class SelfReleasingClient : public LogClient {
public:
    // Keeps a reference to the test's own pointer, not a copy. A copied shared_ptr would make the
    // client own itself, and it would never be destroyed.
    explicit SelfReleasingClient(std::shared_ptr<LogClient>& owner) : owner(owner) {}
    ~SelfReleasingClient() override { logMessage(LogLevel::DEBUG, "client destroyed", DefaultLogTag); }
    void log(LogLevel, const std::string&, const std::string&) override { owner.reset(); }

private:
    std::shared_ptr<LogClient>& owner;
};

// During the call log() clears owner, leaving the library's temporary reference as the last. When
// that goes, the destructor calls logMessage again, which needs the same lock. That second line
// reaches nobody, because the weak reference has already expired.
TEST(LogClientTest, TheLastReferenceIsDroppedAfterTheLockIsReleased) {
    std::shared_ptr<LogClient> owner;
    owner = std::make_shared<SelfReleasingClient>(owner);
    setLogClient(owner);
    logMessage(LogLevel::INFO, "last line", DefaultLogTag); // deadlocks if destroyed under the lock
    // An empty owner proves that log() really ran, so the test cannot pass just because the line
    // was dropped.
    EXPECT_EQ(owner, nullptr);
    setLogClient(nullptr);
}

// Matches one line of the console logger; groups: thread, time, level, tag, message.
const std::regex
    lineFormat(R"(\[([^\]]+)\]\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)\]\[(\[not found\]|[^\]]+)\]\[(.*)\] (.*)\n)");

// Whole seconds in the logger's own layout. The fields have fixed width and run from year to
// second, so comparing two such strings as text also compares their times.
std::string utcNow() {
    return fmt::format("{:%FT%TZ}",
                       fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
}

TEST(DefaultLoggerTest, WritesOneBracketedLineWithTheTimeInUtc) {
    // A zone far from UTC, so that a local time cannot pass for the UTC one.
    std::string previousTz = std::getenv("TZ") ? std::getenv("TZ") : "";
    // An unset TZ and an empty one are different settings, so the flag, not the saved string,
    // decides how to restore it.
    bool hadTz = std::getenv("TZ") != nullptr;
    // The sign in a POSIX zone string is reversed: KTM-5:45 lies 5 hours 45 minutes ahead of UTC,
    // so noon UTC would show as 17:45 if local time were written.
    setenv("TZ", "KTM-5:45", 1);
    tzset();

    ScopedStdoutCapture out;
    auto before = utcNow();
    DefaultLogger().log(LogLevel::WARN, "libkavro", "disk is full");
    auto after = utcNow();

    // The zone goes back before the first ASSERT, which returns from the test on failure and would
    // leave later tests in the wrong zone.
    hadTz ? setenv("TZ", previousTz.c_str(), 1) : unsetenv("TZ");
    tzset();

    std::smatch line;
    // The match results point into this string, so it needs a name and must outlive them.
    auto text = out.text();
    ASSERT_TRUE(std::regex_match(text, line, lineFormat)) << text;
    std::ostringstream threadId;
    threadId << std::this_thread::get_id();
    EXPECT_EQ(line[1], threadId.str());
    EXPECT_GE(line[2].str(), before);
    EXPECT_LE(line[2].str(), after);
    EXPECT_EQ(line[3], "Warn");
    EXPECT_EQ(line[4], "libkavro");
    EXPECT_EQ(line[5], "disk is full");
}

// Runs `write` on a fresh logger with standard output captured; returns the level field of the
// one line written, or "" when nothing was written.
std::string levelWritten(const std::function<void(DefaultLogger&)>& write, LogLevel threshold = LogLevel::TRACE) {
    ScopedStdoutCapture out;
    DefaultLogger logger(threshold);
    write(logger);
    std::smatch line;
    auto text = out.text();
    // Silence is a valid result, the sign that the threshold held the line back, so it is told
    // apart before the pattern is tried.
    if (text.empty()) {
        return "";
    }
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(std::regex_match(text, line, lineFormat)) << text;
    return line[3];
}

// A line is written when its level is at or above the threshold: with INFO, DEBUG yields nothing
// while INFO itself passes. Level 7 has no name but is still written, with the placeholder "[not
// found]", whose own brackets are why the line pattern lists it separately.
TEST(DefaultLoggerTest, LevelNamesAndThreshold) {
    struct Case {
        LogLevel threshold;
        LogLevel level;
        std::string written;
    };
    const Case cases[] = {
        // clang-format off
        {LogLevel::TRACE, LogLevel::TRACE, "Trace"},  {LogLevel::TRACE, LogLevel::DEBUG, "Debug"},
        {LogLevel::TRACE, LogLevel::INFO, "Info"},    {LogLevel::TRACE, LogLevel::WARN, "Warn"},
        {LogLevel::TRACE, LogLevel::ERROR, "Error"},  {LogLevel::TRACE, LogLevel::FATAL, "Fatal"},
        {LogLevel::TRACE, LogLevel{7}, "[not found]"}, {LogLevel::INFO, LogLevel::DEBUG, ""},
        {LogLevel::INFO, LogLevel::INFO, "Info"},     {LogLevel::INFO, LogLevel::WARN, "Warn"},
        // clang-format on
    };
    for (const auto& c : cases) {
        auto write = [&](DefaultLogger& logger) { logger.log(c.level, "libkavro", "text"); };
        EXPECT_EQ(levelWritten(write, c.threshold), c.written) << static_cast<int>(c.level);
    }
}

TEST(DefaultLoggerTest, ShorthandsWriteAtTheirOwnLevel) {
    EXPECT_EQ(levelWritten([](DefaultLogger& l) { l.logInfo("m", "t"); }), "Info");
    EXPECT_EQ(levelWritten([](DefaultLogger& l) { l.logDebug("m", "t"); }), "Debug");
    EXPECT_EQ(levelWritten([](DefaultLogger& l) { l.logError("m", "t"); }), "Error");
    // The comma runs setLogLevel first, so the threshold is already ERROR when logInfo is called.
    EXPECT_EQ(levelWritten([](DefaultLogger& l) { l.setLogLevel(LogLevel::ERROR), l.logInfo("m", "t"); }), "");
}

// A tag is shortened only when libkavro is followed by a class and a function: the return type and
// namespace go, and a parameter list becomes "()". With one scope, as in libkavro::f(a::b), the
// namespace stays, and the "::" inside the parameters does not count. Tags from other namespaces
// keep even their parameters.
TEST(DefaultLoggerTest, ShortensTagsThatNameLibraryFunctions) {
    const std::pair<std::string, std::string> cases[] = {
        {"libkavro", "libkavro"},
        {"void libkavro::QHandler::run(int)", "QHandler::run()"},
        {"void libkavro::IPPTOperation::settleExecution(bool)", "IPPTOperation::settleExecution()"},
        {"libkavro::QHandler::run", "QHandler::run"},
        {"libkavro::QHandler", "libkavro::QHandler"},
        {"other::Class::run(int)", "other::Class::run(int)"},
        {"libkavro::f(a::b)", "libkavro::f()"},
        {"", ""},
    };
    for (const auto& [tag, written] : cases) {
        ScopedStdoutCapture out;
        DefaultLogger().log(LogLevel::INFO, tag, "m");
        std::smatch line;
        auto text = out.text();
        ASSERT_TRUE(std::regex_match(text, line, lineFormat)) << text;
        EXPECT_EQ(line[4], written) << tag;
    }
}

} // namespace
