/*
 * Checks with tables of inputs how a name is turned into a single path component and when a path
 * counts as lying below a folder. Each converted name must itself be plain and survive
 * std::filesystem as one file name. The folder cases compare whole path elements, not text
 * prefixes.
 */
#include "files/PathComponent.h"

#include <gtest/gtest.h>

using namespace libkavro;
namespace fs = std::filesystem;

namespace {

TEST(PathComponentTest, PlainNamesStayAndOthersBecomeOneRecognisableComponent) {
    struct Case {
        std::string name;
        std::string plain;
    };
    const Case cases[] = {
        {"KAVROORVAN4_5012345", "KAVROORVAN4_5012345"},
        {"sdcard.ThumbS.0123.L1000123.DNG", "sdcard.ThumbS.0123.L1000123.DNG"},
        {"..x", "..x"},
        {"with blank %", "with blank %"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"../x", ".._x"},
        {"a/b", "a_b"},
        {"C:\\y", "C__y"},
        {"..", "__"},
        {".", "_"},
        {"", "_"},
        {std::string("n\0l", 3), "n_l"},
        {"line\nbreak\x7F", "line_break_"},
    };
    for (const auto& [name, plain] : cases) {
        EXPECT_EQ(toPlainPathComponent(name), plain) << name;
        // Ties the two functions together: a name is plain exactly when conversion leaves it
        // alone.
        EXPECT_EQ(isPlainPathComponent(name), name == plain) << name;
        EXPECT_TRUE(isPlainPathComponent(plain)) << name;
        EXPECT_EQ(fs::path(plain).filename().string(), plain) << name;
    }
}

TEST(PathComponentTest, BelowAFolderMeansBelowItElementByElement) {
    struct Case {
        fs::path path;
        fs::path folder;
        bool below;
    };
    // /r/cached2 shares the text of /r/cached but not the element, and a folder is not below
    // itself, with or without a trailing slash.
    const Case cases[] = {
        {"/r/cached/x", "/r/cached", true},  {"/r/cached/CAM_1/x", "/r/cached", true},
        {"/r/cached/x", "/r/cached/", true}, {"/r/cached2/x", "/r/cached", false},
        {"/r/cached", "/r/cached", false},   {"/r/cached/", "/r/cached", false},
        {"/r/temp/x", "/r/cached", false},   {"/r", "/r/cached", false},
    };
    for (const auto& [path, folder, below] : cases) {
        EXPECT_EQ(isBelowFolder(path, folder), below) << path << " in " << folder;
    }
}

} // namespace
