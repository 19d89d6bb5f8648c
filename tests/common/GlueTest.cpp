/*
 * Tests the layer between the application and libkavro: a resettable flag to wait on, the progress
 * and answer callbacks, the forwarding of library log lines, and the setup of the application log.
 * The logger, the answer timeout and the standard descriptors belong to the whole process, so each
 * test that changes one puts it back, by hand or through LoggerRestore and DescriptorCapture. Log
 * files are read after a flush, since lines may still be buffered before it.
 */
#include "LibkavroGlue.h"

#include "support/AppLogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using kavro_test::AppLogCapture;
using kavro_test::TempDir;
using libkavro::ProgressUpdate;
using libkavro::ProgressUpdateStatus;
using libkavro::ResultCode;

namespace {

// A newline at the end of the text adds no extra entry, but a blank line inside it stays as an
// empty string.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Puts the application log back as it was, after a test that set it up.
class LoggerRestore {
public:
    // Holding the shared_ptr keeps the earlier logger alive while the global one points elsewhere.
    LoggerRestore() : _previous(logger) {}
    ~LoggerRestore() { logger = _previous; }

private:
    std::shared_ptr<spdlog::logger> _previous;
};

// A descriptor (1: standard output, 2: standard error) sent to a file for the life of the object.
class DescriptorCapture {
public:
    // dup() must run before the constructor's dup2(), as it keeps the only way back to the
    // original target. Lines written through the descriptor then go to the file, whichever part of
    // the process writes them.
    DescriptorCapture(int descriptor, const std::filesystem::path& file)
        : _descriptor(descriptor), _saved(dup(descriptor)) {
        const int target = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(target, descriptor);
        // The descriptor now refers to the open file by itself, so this second one would only
        // leak.
        close(target);
    }
    ~DescriptorCapture() {
        // Putting the saved target back also closes the capture file.
        dup2(_saved, _descriptor);
        close(_saved);
    }

private:
    int _descriptor;
    int _saved;
};

TEST(GlueTest, ConditionVariableKeepsItsFlagUntilReset) {
    ConditionVariable condition;
    EXPECT_FALSE(condition.wait_for(20));
    condition.notify();
    // With no time to wait this can only succeed through the remembered flag, because notify()
    // came before the wait.
    EXPECT_TRUE(condition.wait_for(0));
    condition.wait(); // returns at once: the flag stays set
    condition.reset();
    EXPECT_FALSE(condition.wait_for(20));
}

TEST(GlueTest, ProgressCallbackKeepsEveryUpdateAndTheLastFinalOne) {
    ProgressCallbackImpl progress;
    // EXPECT_THROW checks only the type. The inner try compares the message and throws again so
    // that the outer check still sees the exception.
    EXPECT_THROW(
        {
            try {
                progress.blockUntilFinished(std::chrono::milliseconds(0));
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Progress Callback timeout");
                throw;
            }
        },
        std::runtime_error);
    progress.progress(uint16_t{40});
    progress.succeed(uint16_t{100});
    ASSERT_EQ(progress.updates().size(), 2u);
    EXPECT_EQ(progress.updates()[0].status, ProgressUpdateStatus::IN_PROGRESS);
    EXPECT_EQ(progress.finalUpdate()->code, ResultCode::SUCCESS);
    // A second final update is accepted: it takes the place of the success as the final one, and
    // the list keeps all three.
    progress.fail(ResultCode::CONNECTION_FAILED, "gone");
    EXPECT_EQ(progress.blockUntilFinished(std::chrono::milliseconds(0)).code, ResultCode::CONNECTION_FAILED);
    EXPECT_EQ(progress.updates().size(), 3u);
}

TEST(GlueTest, LibkavroCallbackWaitsBoundedAndKeepsTheAnswer) {
    AppLogCapture log;
    const auto previous = libkavroAnswerTimeout();
    // The timeout applies to all callbacks of the process, so it is shortened here and restored at
    // the end. The 30 ms appear again in the expected warning.
    setLibkavroAnswerTimeout(std::chrono::milliseconds(30));
    LibkavroCallback unanswered;
    EXPECT_FALSE(unanswered.waitForCall());
    EXPECT_EQ(unanswered.getResult().code, ResultCode::UNKNOWN_ERROR);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning: LibkavroCallback: no answer from libkavro within 30ms"});

    LibkavroCallback answered;
    answered.result(libkavro::makeStringResult("x"));
    EXPECT_TRUE(answered.waitForCall());
    // The first wait does not use up the answer; a second one returns true as well.
    EXPECT_TRUE(answered.waitForCall());
    EXPECT_EQ(answered.getResult().payload->stringValue, "x");
    setLibkavroAnswerTimeout(previous);
}

TEST(GlueTest, LibraryLinesGoToTheApplicationLogAtInfoAndTheUsbTransportsAtTheirOwnLevel) {
    using libkavro::LogLevel;
    struct Case {
        LogLevel level;
        std::string library;   // the line of the library's tag
        std::string transport; // the same line of the USB transport's tag
    };
    // The library's own tag comes out as LIBKAVRO at info, whatever its level, while
    // MacUSBCameraDelegate keeps its name and level. WARN is written as "warning" and FATAL as
    // "critical", which are spdlog's names.
    const std::vector<Case> cases{
        {LogLevel::TRACE, "info: LIBKAVRO: line", "trace: MacUSBCameraDelegate: line"},
        {LogLevel::DEBUG, "info: LIBKAVRO: line", "debug: MacUSBCameraDelegate: line"},
        {LogLevel::INFO, "info: LIBKAVRO: line", "info: MacUSBCameraDelegate: line"},
        {LogLevel::WARN, "info: LIBKAVRO: line", "warning: MacUSBCameraDelegate: line"},
        {LogLevel::ERROR, "info: LIBKAVRO: line", "error: MacUSBCameraDelegate: line"},
        {LogLevel::FATAL, "info: LIBKAVRO: line", "critical: MacUSBCameraDelegate: line"},
    };
    const auto previous = logger->level();
    // At a higher level the logger would drop the trace and debug lines of the transport before
    // they could be compared.
    logger->set_level(spdlog::level::trace);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        AppLogCapture log;
        Logger client;
        client.log(c.level, "libkavro", "line");
        client.log(c.level, "MacUSBCameraDelegate", "line");
        EXPECT_EQ(log.lines(), (std::vector<std::string>{c.library, c.transport}));
    }
    logger->set_level(previous);
}

TEST(GlueTest, SetupLoggerAppendsTheBannerToTheLogFile) {
    LoggerRestore restore;
    TempDir folder;
    kavro_test::writeFile(folder / "kavro-tether.log", "earlier line\n");
    DescriptorCapture standardOutput(1, folder / "stdout");
    setupLogger((folder / "kavro-tether.log").string());
    logger->flush();
    EXPECT_EQ(logger->name(), "main");
    // spdlog refuses a second logger under a registered name, and setupLogger() runs several times
    // in this process. Each run therefore has to replace the earlier "main".
    EXPECT_EQ(spdlog::get("main"), logger);
    const auto lines = linesOf(kavro_test::readFile(folder / "kavro-tether.log"));
    // The earlier line, which shows that the file is appended to, and the five lines of the
    // banner.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "earlier line");
    const std::vector<std::string> banner = {"", std::string(33, '*'), "kavro-tether v2.3.2 started",
                                             std::string(33, '*'), ""};
    for (size_t i = 0; i < banner.size(); ++i) {
        // Only the end of the line is compared, since the time in front of it changes with each
        // run.
        EXPECT_TRUE(lines[i + 1].ends_with("[main] [info] " + banner[i])) << lines[i + 1];
    }
    EXPECT_EQ(kavro_test::readFile(folder / "stdout"), "");
}

// The log file rotates as spdlog's rotating file sink does: past its bound it becomes "kavro-tether.1.log", the older
// ones move up, and no more than the bound's number of them stay; the log goes on at its own name.
TEST(GlueTest, TheLogFileRotatesWithinItsBound) {
    LoggerRestore restore;
    TempDir folder;
    const std::string line(100, 'x');
    {
        DescriptorCapture standardError(2, folder / "stderr");
        setupLogger((folder / "kavro-tether.log").string());
        const LogFileBound bound;
        // Counts only the 100 characters of the message. The prefix and newline come on top, so
        // the output is more than 1.2 times the bound and at least one rotation is certain.
        for (std::size_t written = 0; written < bound.bytes + bound.bytes / 5; written += line.size()) {
            logger->info("{}", line);
        }
        logger->info("the last line");
        logger->flush();
    }
    const LogFileBound bound;
    EXPECT_LE(std::filesystem::file_size(folder / "kavro-tether.log"), bound.bytes);
    EXPECT_LE(std::filesystem::file_size(folder / "kavro-tether.1.log"), bound.bytes);
    EXPECT_FALSE(std::filesystem::exists(folder / "kavro-tether.2.log"));
    const auto current = linesOf(kavro_test::readFile(folder / "kavro-tether.log"));
    ASSERT_FALSE(current.empty());
    EXPECT_TRUE(current.back().ends_with("[main] [info] the last line")) << current.back();

    // A small bound: the oldest rotated file goes, and every file stays within it.
    setupLogger((folder / "small.log").string(), LogFileBound{1000, 2});
    // Each message has 49 characters, so 100 of them need at least 4900 bytes. The current file
    // and two rotated ones hold at most 3000, which forces the oldest lines out.
    for (int i = 0; i < 100; ++i) logger->info("line {:03} {}", i, std::string(40, 'y'));
    logger->flush();
    for (const char* name : {"small.log", "small.1.log", "small.2.log"}) {
        ASSERT_TRUE(std::filesystem::exists(folder / name)) << name;
        EXPECT_LE(std::filesystem::file_size(folder / name), 1000u) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "small.3.log"));
    EXPECT_TRUE(
        linesOf(kavro_test::readFile(folder / "small.log")).back().ends_with("line 099 " + std::string(40, 'y')));
}

TEST(GlueTest, AnUnopenableLogFileLeavesTheConsoleAndNamesTheFile) {
    LoggerRestore restore;
    TempDir folder;
    // A path that leads through a plain file cannot be opened whatever rights the user has,
    // whereas root could still write into a read-only folder.
    kavro_test::writeFile(folder / "plain-file", "");
    const auto path = (folder / "plain-file" / "kavro-tether.log").string(); // a file is no folder
    {
        // The captures end with this block, so messages from the checks below reach the real
        // output.
        DescriptorCapture standardOutput(1, folder / "stdout");
        DescriptorCapture standardError(2, folder / "stderr");
        setupLogger(path);
        ASSERT_TRUE(logger);
        logger->info("still logging");
        logger->flush();
    }
    EXPECT_EQ(logger->name(), "main");
    // The console alone remains; no file sink is kept for the path that failed.
    EXPECT_EQ(logger->sinks().size(), 1u);
    EXPECT_EQ(kavro_test::readFile(folder / "stdout"), "");
    const std::string console = kavro_test::readFile(folder / "stderr");
    EXPECT_NE(console.find("cannot open the log file " + path), std::string::npos) << console;
    EXPECT_NE(console.find("kavro-tether v2.3.2 started"), std::string::npos) << console;
    EXPECT_NE(console.find("still logging"), std::string::npos) << console;
}

} // namespace
