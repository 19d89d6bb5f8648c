/*
 * Checks the time conversions, the download speed and its log line, and the stream copy. Speeds
 * depend on the running clock, so they are tested as ranges from a start time set in the past. The
 * copy tests compare the returned count with what was requested and expect one error line when it
 * falls short.
 */
#include "foundation/StreamCopy.h"
#include "foundation/TimeUtils.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace libkavro;
using namespace std::chrono;
using kavro_test::LogLine;

namespace {

TEST(TimeUtils, Timeval) {
    const auto t = timevalFromChrono(microseconds(2'500'000));
    EXPECT_EQ(t.tv_sec, 2);
    EXPECT_EQ(t.tv_usec, 500'000);
    // Seconds and microseconds both carry the sign: -1.5 s becomes -1 s and -500000 µs, not -2 s
    // and +500000 µs.
    const auto negative = timevalFromChrono(microseconds(-1'500'000));
    EXPECT_EQ(negative.tv_sec, -1);
    EXPECT_EQ(negative.tv_usec, -500'000);
}

TEST(TimeUtils, DownloadSpeed) {
    // 5,000,000 bytes in 2.5 s make 2.0 MB/s. Time passing until the call can only lower the
    // speed, so 2.0 is the upper bound.
    const auto start = steady_clock::now() - milliseconds(2500);
    const double speed = calculateDownloadSpeed(start, 5'000'000);
    EXPECT_LE(speed, 2.0);
    EXPECT_GT(speed, 1.5); // the clock moved on a little since `start`
    EXPECT_EQ(calculateDownloadSpeed(start, 0), 0.0);

    kavro_test::ScopedLogCapture logs;
    logDownloadSpeed(start, 0, true);
    logDownloadSpeed(start, 5'000'000, false);
    const auto lines = logs.takeLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (LogLine{LogLevel::DEBUG, "libkavro", "integral download completed @ 0.00 MB/s"}));
    // The leading digit may be 1 or 2, as a speed just below 2 can be rounded to 2.00.
    EXPECT_TRUE(std::regex_match(lines[1].message, std::regex(R"(partial download completed @ [12]\.\d\d MB/s)")))
        << lines[1].message;

    const DurationTimer timer;
    const double first = timer.stop();
    EXPECT_GE(first, 0.0);
    EXPECT_LE(first, timer.stop()); // measured from the same start each time
}

TEST(StreamCopy, CopiesUpToTheRequestedBytes) {
    std::string source(300'000, '\0');
    // The period of 251 does not line up with power-of-two block sizes, so a block copied twice or
    // left out changes the output.
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i % 251);
    kavro_test::ScopedLogCapture logs;
    {
        std::istringstream in(source);
        std::ostringstream out;
        EXPECT_EQ(copyStream(in, out, 200'000), 200'000u);
        EXPECT_EQ(out.str(), source.substr(0, 200'000));
        EXPECT_TRUE(logs.takeLines().empty());
        EXPECT_EQ(copyStream(in, out, 0), 0u);
    }
    {
        std::istringstream in(source);
        std::ostringstream out;
        // Asking for more than the source holds still delivers all 300,000 bytes, and the
        // shortfall is logged as a read failure.
        EXPECT_EQ(copyStream(in, out, 400'000), 300'000u);
        EXPECT_EQ(out.str(), source);
        EXPECT_EQ(logs.takeLines(), (std::vector<LogLine>{{LogLevel::ERROR, "libkavro",
                                                           "failed to read, we copy less bytes than requested"}}));
    }
}

TEST(StreamCopy, StopsAtAWriteFailure) {
    const std::string source(300'000, 'x');
    std::istringstream in(source);
    // Linux's /dev/full opens normally but fails writes as if the disk were full.
    std::ofstream full("/dev/full", std::ios::binary);
    kavro_test::ScopedLogCapture logs;
    EXPECT_LT(copyStream(in, full, source.size()), source.size());
    EXPECT_TRUE(full.bad());
    EXPECT_EQ(logs.takeLines(), (std::vector<LogLine>{{LogLevel::ERROR, "libkavro",
                                                       "failed to write, we copy less bytes than requested"}}));
    EXPECT_GT(in.tellg(), 0); // it stopped instead of reading the rest
    EXPECT_LT(in.tellg(), static_cast<std::streamoff>(source.size()));
}

} // namespace
