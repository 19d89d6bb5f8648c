#include "TransferNames.h"

#include "support/AppLogCapture.h"
#include "support/HangGuard.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>

#include <optional>
#include <string>
#include <vector>

using kavro_test::TempDir;

namespace {

TEST(TransferNamesTest, ExtensionIsTheTextAfterTheLastDot) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"IMG_0001.JPG", "JPG"}, {"a.b.DNG", "DNG"}, {"NODOT", ""}, {"TRAILING.", ""}, {".hidden", "hidden"}, {"", ""},
    };
    for (const auto& [name, extension] : cases) EXPECT_EQ(getFileExtension(name), extension) << name;
}

// `count` filler bytes, then `tail`.
std::string afterFiller(size_t count, std::string_view tail) {
    std::string text(count, 'f');
    text.append(tail);
    return text;
}

TEST(TransferNamesTest, FilenameIsFoundInTheFirst5000BytesOfALargerFile) {
    struct Case {
        std::string head; // the file's first bytes; the rest up to `size` is filler
        size_t size;
        std::optional<std::string> found;
    };
    const std::string name = "xxxxKV000123.JPG";
    const std::vector<Case> cases = {
        {name, 5001, "KV000123.JPG"},
        {name, 5000, std::nullopt},                             // a file of exactly 5000 bytes is never searched
        {"xxKV000777.DNG__KV000888.JPG", 6000, "KV000888.JPG"}, // ".JPG" wins even behind a ".DNG"
        {"xxKV000777.DNG", 6000, "KV000777.DNG"},
        {"xx.jpg.dng", 6000, std::nullopt},              // case matters
        {"ABC.JPG", 6000, std::nullopt},                 // fewer than eight characters before the match
        {afterFiller(4998, ".JPG"), 6000, std::nullopt}, // the match must lie inside the 5000 bytes
        {afterFiller(4988, "KV000999.JPG"), 6000, "KV000999.JPG"},
        {std::string("A\0BCDEFG.JPG", 12), 6000, std::string("A\0BCDEFG.JPG", 12)},
    };
    TempDir folder;
    for (const auto& c : cases) {
        std::string content = c.head;
        content.resize(c.size, 'f');
        kavro_test::writeFile(folder / "file", content);
        kavro_test::AppLogCapture log;
        EXPECT_EQ(getFilename(folder / "file"), c.found) << c.head.substr(0, 30);
        EXPECT_EQ(log.count("error: TetherService: could not find filename in file " + (folder / "file").string()),
                  c.found ? 0u : 1u);
    }
    EXPECT_EQ(getFilename(folder / "missing"), std::nullopt);
}

// What took the name after the download was written is read only when it is a regular file: a FIFO would block the
// transfer thread for ever, and a link leads to another's file.
TEST(TransferNamesTest, OnlyARegularFileAtTheNameIsRead) {
    TempDir folder;
    std::string content = "xxxxKV000123.JPG";
    content.resize(6000, 'f');
    kavro_test::writeFile(folder / "photo", content);
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(folder / "photo", folder / "link");
    std::filesystem::create_directory(folder / "folder");
    for (const char* name : {"fifo", "link", "folder"}) {
        auto read = std::async(std::launch::async, [&] { return getFilename(folder / name); });
        EXPECT_EQ(kavro_test::returnedWithin(read, std::chrono::seconds(30), name), std::nullopt) << name;
    }
    EXPECT_EQ(getFilename(folder / "photo"), "KV000123.JPG");
}

TEST(TransferNamesTest, PlaceholderAndUsableNames) {
    struct Case {
        std::string name;
        bool placeholder;
        bool usable;
    };
    const std::vector<Case> cases = {
        {"IMG_0001.JPG", false, true},
        {"L0009999.JPG", true, true},
        {"xL0970000x", true, true},
        {"../x.JPG", false, false},
        {"/abs.JPG", false, false},
        {"C:\\y.JPG", false, false},
        {"..", false, false},
        {"", false, false},
        {std::string("a\nb.JPG"), false, false},
        {"CACHED", false, false},
        {"Temp", false, false},
        {"libkavro.SQLITE-wal", false, false},
        {"libkavro.sqlite", false, false},
        {"cached.JPG", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isPlaceholderName(c.name), c.placeholder) << c.name;
        EXPECT_EQ(isUsableCacheFileName(c.name), c.usable) << c.name;
    }
}

} // namespace
