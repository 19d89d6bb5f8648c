#include "disk/DownloadFile.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

using kavro_test::readFile;
using kavro_test::writeFile;
using libkavro::DownloadFile;

namespace {

constexpr uint64_t Page = 4096;

std::string pattern(size_t size, size_t from) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((from + i) * 7 % 251);
    return bytes;
}

std::span<const uint8_t> span(const std::string& bytes) {
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// Whatever the sizes of the writes, and wherever a resumed file began, the disk only ever holds a beginning of what
// was written, ends at a page boundary between writes once a page was passed, and holds all of it, byte exact, once
// closed; a cut back into the buffered bytes or into those on the disk goes on from there.
TEST(DownloadFile, WritesWholePagesAndEndsByteExact) {
    struct Case {
        const char* name;
        size_t resumed;              // bytes the file held before
        std::vector<size_t> writes;  // sizes, in order
        std::optional<size_t> cutAt; // after the writes, cut back to this size, then write them once more
    };
    const std::vector<Case> cases{
        {"chunks of 100,000 bytes", 0, {100'000, 100'000, 100'000, 100'000}, std::nullopt},
        {"resumed off a page", 1'500, {100'000, 100'000, 100'000}, std::nullopt},
        {"small writes fill the buffer", 0, std::vector<size_t>(600, 1'000), std::nullopt},
        {"small and large mixed", 0, {10, 70'000, 3, 300'000, 5, DownloadFile::BufferBytes, 1}, std::nullopt},
        {"a cut into the buffered bytes", 0, {100'000, 1'000}, 100'500},
        {"a cut into the bytes on the disk", 0, {100'000, 100'000}, 50'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kavro_test::TempDir dir;
        const auto path = (dir / "file.part").string();
        std::string expected = pattern(c.resumed, 0);
        if (c.resumed) writeFile(path, expected);
        std::string error;
        const auto file = DownloadFile::openToResume({}, path, error);
        ASSERT_TRUE(file) << error;
        ASSERT_EQ(file->openedSize(), c.resumed);
        const auto write = [&] {
            for (const size_t size : c.writes) {
                const std::string bytes = pattern(size, expected.size());
                ASSERT_TRUE(file->writeAt(expected.size(), span(bytes)));
                expected += bytes;
                ASSERT_TRUE(file->holds(expected.size()));
                const auto onDisk = std::filesystem::file_size(path);
                if (onDisk > c.resumed + Page) {
                    EXPECT_EQ(onDisk % Page, 0u);
                }
                EXPECT_LE(expected.size() - onDisk, DownloadFile::BufferBytes);
            }
            const std::string onDisk = readFile(path);
            EXPECT_EQ(onDisk, expected.substr(0, onDisk.size()));
        };
        write();
        if (c.cutAt) {
            ASSERT_TRUE(file->cutTo(*c.cutAt));
            expected.resize(*c.cutAt);
            EXPECT_TRUE(file->holds(expected.size()));
            write();
        }
        ASSERT_TRUE(file->close());
        EXPECT_EQ(readFile(path), expected);
        EXPECT_FALSE(file->changed());
    }
}

// A file cut shorter than the bytes on the disk, or grown, by anyone else is changed for the cut too: nothing is
// grown back with zeros, nothing written after.
TEST(DownloadFile, ACutOfAFileSomeoneElseChangedDoesNothing) {
    for (const bool shorter : {true, false}) {
        SCOPED_TRACE(shorter ? "cut shorter" : "grown");
        kavro_test::TempDir dir;
        const auto path = dir / "file.part";
        std::string error;
        const auto file = DownloadFile::create({}, path.string(), error);
        ASSERT_TRUE(file) << error;
        const std::string bytes = pattern(DownloadFile::DirectBytes, 0); // straight to the disk
        ASSERT_TRUE(file->writeAt(0, span(bytes)));
        ASSERT_EQ(std::filesystem::file_size(path), bytes.size());
        if (shorter) {
            std::filesystem::resize_file(path, Page);
        } else {
            writeFile(path, readFile(path) + "x");
        }
        const auto before = readFile(path);
        EXPECT_FALSE(file->cutTo(2 * Page));
        EXPECT_TRUE(file->changed());
        EXPECT_FALSE(file->writeAt(bytes.size(), span(bytes)));
        file->close();
        EXPECT_EQ(readFile(path), before);
    }
}

// A file closed, deleted by someone else and replaced at its name by a new one (which the file system may give the
// freed inode number): the removal of the first leaves the new one.
TEST(DownloadFile, RemovalAfterACloseLeavesAFileThatTookItsName) {
    kavro_test::TempDir dir;
    const auto path = dir / "file.part";
    std::string error;
    const auto file = DownloadFile::create({}, path.string(), error);
    ASSERT_TRUE(file) << error;
    ASSERT_TRUE(file->close());
    std::filesystem::remove(path);
    writeFile(path, "someone else's");
    EXPECT_EQ(file->removeOwn(), std::errc::file_exists);
    EXPECT_EQ(readFile(path), "someone else's");
}

} // namespace
