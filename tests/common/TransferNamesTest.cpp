#include "TransferNames.h"

#include "foundation/FileDescriptor.h"
#include "foundation/StringUtils.h"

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
        // Only a download's own incomplete name is the program's; a camera's name that ends so is the camera's.
        {"KV000001.incomplete", false, true},
        {"1.incomplete", false, true},
        {"DSC.JPG.incomplete", false, true},
        {"1.JPG.incomplete", false, false},
        {"12..incomplete", false, false},
        {std::string(255, 'K'), false, true},
        {std::string(256, 'K'), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isPlaceholderName(c.name), c.placeholder) << c.name;
        EXPECT_EQ(isUsableCacheFileName(c.name), c.usable) << c.name;
    }
}

// A camera's name too long for the file system becomes a file name as the library fits an over-long folder name:
// its head (cut before a character, never inside one), "_", the MD5 of the whole name and its extension; logged.
TEST(TransferNamesTest, AnOverLongCameraNameIsShortenedWithADigestOfTheWhole) {
    std::string name = "KV";
    for (int i = 0; i < 129; ++i) name += "\xC3\xA9"; // 'e' with an acute accent, two bytes in UTF-8
    name += ".JPG";
    ASSERT_EQ(name.size(), 264u);
    kavro_test::AppLogCapture log;
    const auto fitted = usableCacheFileName(name);
    ASSERT_TRUE(fitted);
    EXPECT_LE(fitted->size(), 255u);
    EXPECT_TRUE(fitted->ends_with("_" + libkavro::calcMD5(name) + ".JPG")) << *fitted;
    EXPECT_EQ(fitted->substr(0, 2), "KV");
    const std::string head = fitted->substr(0, fitted->size() - 37);
    EXPECT_EQ(head.size() % 2, 0u) << "a character cut in two"; // "KV" and whole two-byte characters
    EXPECT_TRUE(isUsableCacheFileName(*fitted));
    EXPECT_TRUE(log.contains("warning: TetherService: the camera's name " + name +
                             " is 264 bytes, too long for a file name; the image is kept as " + *fitted));
    // Names that fit, or that are unusable either way, are left as they are.
    EXPECT_EQ(usableCacheFileName("KV000001.JPG"), std::optional<std::string>("KV000001.JPG"));
    EXPECT_EQ(usableCacheFileName("../" + name), std::nullopt);
    EXPECT_EQ(usableCacheFileName("1.JPG.incomplete"), std::nullopt);
}

} // namespace
