#include "TransferNames.h"

#include "foundation/FileDescriptor.h"

#include "support/AppLogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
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
        const libkavro::FileDescriptor file(::open((folder / "file").c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(getFilename(file.get(), "1.JPG.incomplete"), c.found) << c.head.substr(0, 30);
        EXPECT_EQ(log.count("error: TetherService: could not find filename in file 1.JPG.incomplete"),
                  c.found ? 0u : 1u);
    }
    EXPECT_EQ(getFilename(-1, "none"), std::nullopt);
    const libkavro::FileDescriptor notAFile(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(getFilename(notAFile.get(), "folder"), std::nullopt);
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
