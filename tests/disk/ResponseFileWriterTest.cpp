/*
 * Drives ResponseFileWriter against real files in a temporary directory and against /dev/full,
 * checking what reaches the disk, what the progress callback hears and which log lines appear.
 * Bytes go in as chunks, as groups of pieces or as shared buffers held in memory, and a finishing
 * call (close, move or remove) settles the file. The file is opened by the first bytes and not by
 * the constructor, so finishing a writer that received none throws. Write errors do not throw as
 * they happen: they are logged, kept in failed(), and make a later move throw.
 */
#include "disk/ResponseFileWriter.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <span>

using namespace libkavro;
using kavro_test::LogLine;
using kavro_test::readFile;
using kavro_test::writeFile;

namespace {

// Counts upwards from `first` and wraps at 256, so chunk(4, 8) is 8, 9, 10, 11 and continues
// chunk(8, 0). Chunks that follow on like this show a lost, repeated or swapped piece as a break
// in the count.
std::vector<uint8_t> chunk(std::size_t n, uint8_t first) {
    std::vector<uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// GoogleTest builds a new fixture for each test, so no files or captured log lines carry over from
// one test to the next. Writers are locals of the test bodies and are gone before the directory
// is.
class ResponseFileWriterTest : public ::testing::Test {
protected:
    kavro_test::TempDir dir;
    kavro_test::ScopedLogCapture logs;
};

TEST_F(ResponseFileWriterTest, StreamsChunksAndReportsProgress) {
    std::vector<uint64_t> progress;
    const auto path = (dir / "object.tmp").string();
    ResponseFileWriter writer(
        path, [&](uint64_t n) { progress.push_back(n); }, false);
    std::string expected;
    // The chunks cover 0 to 9, 10 to 29 and 30 to 34. Progress is a running total and not a
    // chunk's size, hence 10, 30, 35 below.
    for (const auto& [n, first] : {std::pair{10, 0}, {20, 10}, {5, 30}}) {
        const auto bytes = chunk(n, static_cast<uint8_t>(first));
        writer.receiveBytes(bytes);
        expected.append(bytes.begin(), bytes.end());
    }
    // Called without a close first: the move itself must get the buffered bytes to disk, or the
    // file read below would be short.
    writer.move((dir / "object").string());
    EXPECT_EQ(progress, (std::vector<uint64_t>{10, 30, 35}));
    EXPECT_EQ(writer.bytesWritten(), 35u);
    EXPECT_FALSE(writer.failed());
    EXPECT_EQ(readFile(dir / "object"), expected);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(logs.takeLines().empty());
}

// Pieces handed over together reach the file in their order: buffered while they are small, else written with the
// buffered bytes in one gathered write (several system writes for many pieces); one progress report per hand-over.
TEST_F(ResponseFileWriterTest, WritesPiecesInOrderStraightFromWhereTheyLie) {
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
    };
    const std::vector<Case> cases = {
        {"small pieces, one empty", {10, 0, 20}},
        {"pieces past the buffer", {1000, DownloadFile::BufferBytes, 3}},
        {"more pieces than one system write takes", std::vector<size_t>(200, 2049)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's name doubles as its file name, so it must not contain a slash.
        const auto path = dir / c.name;
        std::vector<uint64_t> progress;
        ResponseFileWriter writer(
            path.string(), [&](uint64_t n) { progress.push_back(n); }, false);
        // Seven bytes already sit in the buffer when the pieces come, so each case also checks
        // that earlier bytes stay ahead of them.
        const auto staged = chunk(7, 1);
        writer.receiveBytes(staged);
        std::string expected(staged.begin(), staged.end());
        std::vector<std::vector<uint8_t>> sources;
        std::vector<std::span<const uint8_t>> pieces;
        for (const size_t size : c.sizes) {
            // The start value is taken before the push: 0, 3, 6 and so on. Modulo 256 these differ
            // for all 200 pieces of the last case, so swapped neighbours would show.
            sources.push_back(chunk(size, static_cast<uint8_t>(sources.size() * 3)));
            expected.append(sources.back().begin(), sources.back().end());
        }
        // The spans view the bytes owned by `sources`, which must stay alive and unchanged until
        // receivePieces returns.
        for (const auto& source : sources) pieces.emplace_back(source);
        writer.receivePieces(pieces);
        writer.close();
        EXPECT_FALSE(writer.failed());
        EXPECT_EQ(readFile(path), expected);
        // One report for the staged bytes and one for the whole group: 7, then 37 in the first
        // case (7 + 10 + 0 + 20).
        EXPECT_EQ(progress, (std::vector<uint64_t>{7, expected.size()}));
    }

    ResponseFileWriter full("/dev/full", nullptr, false);
    // One byte more than the buffer holds, so the write happens inside receivePieces and the
    // failure shows without a close.
    const std::vector<uint8_t> large(DownloadFile::BufferBytes + 1, 0x55);
    const std::span<const uint8_t> piece(large);
    full.receivePieces(std::span(&piece, 1));
    EXPECT_TRUE(full.failed());
    EXPECT_EQ(logs.takeLines(),
              (std::vector<LogLine>{{LogLevel::ERROR, "libkavro",
                                     "ResponseFileWriter: error writing to file /dev/full: No space left on device"}}));
}

TEST_F(ResponseFileWriterTest, AppendsOrTruncates) {
    writeFile(dir / "part", std::string(100, 'x'));
    ResponseFileWriter appending((dir / "part").string(), nullptr, true);
    appending.receiveBytes(chunk(10, 0));
    appending.close();
    EXPECT_EQ(std::filesystem::file_size(dir / "part"), 110u);
    // Counts what this writer added, not the 100 bytes that were there before.
    EXPECT_EQ(appending.bytesWritten(), 10u);

    // A file at the name is never truncated nor deleted: a new file goes at the next free name.
    ResponseFileWriter fresh((dir / "part").string(), nullptr, false);
    fresh.receiveBytes(chunk(3, 0));
    fresh.close();
    EXPECT_EQ(fresh.path(), (dir / "part.1").string());
    // The length is given because the first byte is zero, which would end a plain C string at
    // once.
    EXPECT_EQ(readFile(dir / "part.1"), std::string("\x00\x01\x02", 3));
    fresh.receiveBytes(chunk(2, 7)); // a finished writer opens a file again
    fresh.close();
    // Both `part` and `part.1` are taken by now, so the reopened writer moves on to `part.2`.
    EXPECT_EQ(readFile(dir / "part.2"), std::string("\x07\x08", 2));
    EXPECT_EQ(std::filesystem::file_size(dir / "part"), 110u);
}

TEST_F(ResponseFileWriterTest, NoOpenFile) {
    ResponseFileWriter writer((dir / "never").string(), nullptr, false);
    // None of the three may quietly succeed when no bytes ever came; a call that returns reaches
    // ADD_FAILURE.
    for (const auto& finish : std::vector<std::function<void()>>{
             [&] { writer.close(); }, [&] { writer.move((dir / "x").string()); }, [&] { writer.remove(); }}) {
        try {
            finish();
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "ResponseFileWriter: file not open");
        }
    }
    ResponseFileWriter unnamed("", nullptr, false);
    unnamed.receiveBytes(chunk(1, 0));
    EXPECT_TRUE(unnamed.failed());
    // The fatal level is a matter of logging here: the call still returns, and the caller learns
    // of the failure from failed().
    EXPECT_EQ(logs.takeLines(), (std::vector<LogLine>{
                                    {LogLevel::FATAL, "libkavro", "path should not be empty"},
                                    {LogLevel::ERROR, "libkavro", "ResponseFileWriter: cannot write to invalid file "},
                                }));
}

TEST_F(ResponseFileWriterTest, UnopenableFileFailsOnceAndIsNeverMoved) {
    const auto path = (dir / "missing" / "object.tmp").string();
    ResponseFileWriter writer(path, nullptr, false);
    writer.receiveBytes(chunk(4, 0));
    // The second chunk meets a writer that has already failed: it is dropped without another log
    // line.
    writer.receiveBytes(chunk(4, 0));
    EXPECT_TRUE(writer.failed());
    EXPECT_EQ(writer.bytesWritten(), 0u);
    EXPECT_EQ(logs.takeLines(),
              (std::vector<LogLine>{
                  {LogLevel::ERROR, "libkavro", "ResponseFileWriter: cannot write to invalid file " + path},
              }));
    // Unlike on a writer that received nothing, close returns here, since an open was attempted.
    writer.close();
    writer.receiveBytes(chunk(4, 0));
    EXPECT_THROW(writer.move((dir / "object").string()), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(dir / "object"));
}

// /dev/full accepts the open and refuses every write with ENOSPC: a real full disk.
TEST_F(ResponseFileWriterTest, FullDiskIsAFailureNotAShortFile) {
    ResponseFileWriter buffered("/dev/full", nullptr, false);
    buffered.receiveBytes(chunk(10, 0)); // fits the stream's buffer: the failure shows at the flush
    buffered.close();
    EXPECT_TRUE(buffered.failed());
    EXPECT_THROW(buffered.move((dir / "object").string()), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(dir / "object"));

    std::vector<uint64_t> progress;
    ResponseFileWriter large(
        "/dev/full", [&](uint64_t n) { progress.push_back(n); }, false);
    large.receiveBytes(std::vector<uint8_t>(1 << 20, 0x55));
    EXPECT_TRUE(large.failed());
    large.receiveBytes(std::vector<uint8_t>(10, 0x55));
    // The chunk whose write failed is still reported, while the ten bytes after the failure are
    // not. Progress therefore doesn't prove that bytes are on disk; failed() has to be asked.
    EXPECT_EQ(progress, (std::vector<uint64_t>{1 << 20}));
    large.close();

    const auto error = LogLine{LogLevel::ERROR, "libkavro",
                               "ResponseFileWriter: error writing to file /dev/full: No space left on device"};
    // One line per writer: neither the later chunk nor the closing calls repeat the error.
    EXPECT_EQ(logs.takeLines(), (std::vector<LogLine>{error, error}));
}

TEST_F(ResponseFileWriterTest, RenameAndRemoveFailures) {
    const auto path = (dir / "object.tmp").string();
    ResponseFileWriter writer(path, nullptr, false);
    writer.receiveBytes(chunk(4, 0));
    const auto destination = (dir / "missing" / "object").string();
    try {
        writer.move(destination);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "failed to rename temporary file from " + path + " to " + destination +
                                             " (errno " + std::to_string(ENOENT) + ")");
    }
    // A failed rename leaves the temporary file in place with its bytes flushed, so the data is
    // not lost.
    EXPECT_EQ(readFile(path).size(), 4u);

    writer.receiveBytes(chunk(4, 0));
    // The name is asked of the writer again, because a file begun while `path` is taken can go to
    // another free name.
    std::filesystem::remove(writer.path());
    // A file that is already gone costs a warning and no exception.
    writer.remove();
    EXPECT_EQ(logs.takeLines(), (std::vector<LogLine>{{LogLevel::WARN, "libkavro",
                                                       "ResponseFileWriter: failed to remove temporary file (errno " +
                                                           std::to_string(ENOENT) + ")"}}));
}

} // namespace

namespace {

// Whole buffers wait in memory until `writeHeld`, keep their place among streamed chunks, and are let go once
// written; a removed file never writes them.
TEST_F(ResponseFileWriterTest, HeldBuffersAreWrittenLaterInTheirPlaceAndLetGo) {
    const auto path = dir / "held.tmp";
    ResponseFileWriter writer(path.string(), nullptr, false);
    writer.holdBuffers();
    auto first = std::make_shared<const std::vector<uint8_t>>(chunk(8, 0));
    const std::weak_ptr<const std::vector<uint8_t>> firstSeen = first;
    // Moved in, so that the writer holds the last reference; a copy kept here would stop
    // `firstSeen` from ever expiring.
    writer.receiveBuffer(std::move(first));
    EXPECT_EQ(writer.bytesHeld(), 8u);
    EXPECT_EQ(writer.bytesWritten(), 0u);
    EXPECT_FALSE(std::filesystem::exists(path));

    writer.receiveBytes(chunk(4, 8)); // streamed after the held buffer: written after it
    EXPECT_TRUE(firstSeen.expired());
    writer.receiveBuffer(std::make_shared<const std::vector<uint8_t>>(chunk(4, 12)));
    // The 8 held bytes and the 4 streamed ones; the last 4 are held and count once writeHeld has
    // run.
    EXPECT_EQ(writer.bytesWritten(), 12u);
    writer.writeHeld();
    writer.close();
    EXPECT_EQ(writer.bytesHeld(), 0u);
    const auto expected = chunk(16, 0);
    EXPECT_EQ(readFile(path), std::string(expected.begin(), expected.end()));

    ResponseFileWriter dropped((dir / "dropped.tmp").string(), nullptr, false);
    dropped.holdBuffers();
    dropped.receiveBytes(chunk(2, 0));
    dropped.receiveBuffer(std::make_shared<const std::vector<uint8_t>>(chunk(1 << 20, 0)));
    dropped.remove();
    // The 2 streamed bytes alone: remove discards the held megabyte instead of writing it first.
    EXPECT_EQ(dropped.bytesWritten(), 2u);
    EXPECT_FALSE(std::filesystem::exists(dir / "dropped.tmp"));
}

} // namespace
