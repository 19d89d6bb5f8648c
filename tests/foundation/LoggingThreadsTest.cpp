/*
 * Eight threads log at once, first through the library to a client, then while the client is being
 * swapped, then straight to one DefaultLogger. The checks look for calls that overlap, lines that
 * are lost and lines that are mixed together. The exact counts rely on runTogether returning only
 * after all its bodies have finished.
 */
#include "foundation/Logging.h"
#include "support/LogCapture.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace libkavro;

namespace {

constexpr int threadCount = 8;
constexpr int linesPerThread = 200;

// Counts overlapping calls and appends to a plain string: both show a missing library lock
// (the string also to ThreadSanitizer).
class OverlapDetectingClient : public LogClient {
public:
    void log(LogLevel, const std::string&, const std::string& message) override {
        // The increment returns the number of calls now inside, so a second caller sees 2 and is
        // recorded even if the text happens to come out whole.
        if (++inCall > 1) {
            overlaps++;
        }
        text += message;
        text += '\n';
        --inCall;
    }

    std::atomic<int> inCall{0};
    std::atomic<int> overlaps{0};
    std::string text;
};

TEST(LoggingThreadsTest, LibraryLinesReachTheClientOneAtATime) {
    auto client = std::make_shared<OverlapDetectingClient>();
    setLogClient(client);
    kavro_test::runTogether(threadCount, [](int t) {
        for (int i = 0; i < linesPerThread; ++i) {
            // Alternating the two entry points within each thread checks that they exclude each
            // other, not just themselves.
            if (i % 2 == 0) {
                LogStream::info(DefaultLogTag) << "thread " << t << " line " << i;
            } else {
                logMessage(LogLevel::INFO, "thread " + std::to_string(t) + " line " + std::to_string(i), DefaultLogTag);
            }
        }
    });
    setLogClient(nullptr);

    EXPECT_EQ(client->overlaps, 0);
    std::istringstream lines(client->text);
    std::string line;
    int count = 0;
    for (; std::getline(lines, line); ++count) {
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(thread \d+ line \d+)"))) << line;
    }
    // 8 * 200 = 1600 lines: none lost, none split in two.
    EXPECT_EQ(count, threadCount * linesPerThread);
}

TEST(LoggingThreadsTest, InstallingAndRemovingClientsWhileOthersLog) {
    auto client = std::make_shared<kavro_test::RecordingLogClient>();
    kavro_test::runTogether(threadCount, [&](int t) {
        for (int i = 0; i < linesPerThread; ++i) {
            if (t == 0) {
                // Even rounds install the client and odd rounds remove it, so the others find it
                // present or absent at random.
                setLogClient(i % 2 ? nullptr : client);
            } else {
                LogStream::debug(DefaultLogTag) << "line " << i;
            }
        }
    });
    setLogClient(nullptr);
    // Only an upper bound can be given: seven threads write 7 * 200 = 1400 lines, and those sent
    // while no client is installed are dropped.
    EXPECT_LE(client->takeLines().size(), size_t{(threadCount - 1) * linesPerThread});
}

TEST(LoggingThreadsTest, ConsoleLinesStayWhole) {
    kavro_test::ScopedStdoutCapture out;
    DefaultLogger logger;
    kavro_test::runTogether(threadCount, [&](int t) {
        for (int i = 0; i < linesPerThread; ++i) {
            // This calls the logger directly, without logMessage and its lock, so DefaultLogger
            // alone has to keep each line in one piece.
            logger.log(LogLevel::INFO, "libkavro", "thread " + std::to_string(t) + " line " + std::to_string(i));
        }
    });

    const std::regex lineFormat(R"(\[[^\]]+\]\[[-0-9T:]+Z\]\[Info\]\[libkavro\] thread \d+ line \d+)");
    std::istringstream lines(out.text());
    std::string line;
    int count = 0;
    for (; std::getline(lines, line); ++count) {
        EXPECT_TRUE(std::regex_match(line, lineFormat)) << line;
    }
    EXPECT_EQ(count, threadCount * linesPerThread);
}

} // namespace
