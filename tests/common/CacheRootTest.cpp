#include "CacheRoot.h"

#include "foundation/FileDescriptor.h"
#include "support/AppLogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using kavro_test::readFile;
using kavro_test::writeFile;
namespace fs = std::filesystem;

namespace {

TEST(CacheRootTest, ASecondProgramOnTheFolderIsRefused) {
    kavro_test::TempDir dir;
    CacheRoot first(dir.path());
    first.claimForThisProgram();
    CacheRoot second(dir.path());
    try {
        second.claimForThisProgram();
        ADD_FAILURE() << "claimed twice";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "the cache folder \"" + dir.path().string() + "\" is in use by another kavro-tether");
    }
    EXPECT_THROW(CacheRoot(dir / "missing"), std::runtime_error);
}

// Only what can be the program's own goes: a regular file with one link under an incomplete name.
TEST(CacheRootTest, LeftoversAreOnlyIncompleteFilesOfItsOwn) {
    kavro_test::TempDir dir;
    const fs::path cache = dir / "cache";
    fs::create_directory(cache);
    writeFile(dir / "photo.jpg", "outside");
    writeFile(cache / "1.JPG.incomplete", "cut");
    writeFile(cache / "2.JPG", "whole");
    fs::create_symlink(dir / "photo.jpg", cache / "3.JPG.incomplete");
    fs::create_hard_link(dir / "photo.jpg", cache / "4.JPG.incomplete");
    fs::create_directory(cache / "5.JPG.incomplete");
    ASSERT_EQ(::mkfifo((cache / "6.JPG.incomplete").c_str(), 0600), 0);
    writeFile(cache / ".incomplete", "no name before it");
    writeFile(cache / "KV000001.incomplete", "a camera's name"); // ends like an incomplete name, but is no download's
    writeFile(cache / "1.incomplete", "a temporary name of a camera's file without its own name");
    kavro_test::AppLogCapture log;
    CacheRoot root(cache);
    root.removeLeftovers();
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache / "1.JPG.incomplete")));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "info: TetherService: removing the incomplete download 1.JPG.incomplete an earlier run left"});
    for (const char* kept : {"2.JPG", "3.JPG.incomplete", "4.JPG.incomplete", "5.JPG.incomplete", "6.JPG.incomplete",
                             ".incomplete", "KV000001.incomplete", "1.incomplete"}) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(cache / kept))) << kept;
    }
    EXPECT_EQ(readFile(dir / "photo.jpg"), "outside");
}

// A download set aside by its rename or removal (".N.EXT.incomplete.removing.<pid>.<n>") and left there by a stop is
// judged by what it holds: a whole image (bytes) is restored under its temporary name, or the next free number, and
// reported; an empty one (a removal empties its file first) goes; anything else set aside stays.
TEST(CacheRootTest, ADownloadLeftSetAsideIsRestoredWhenItHoldsBytes) {
    kavro_test::TempDir dir;
    writeFile(dir / ".7.JPG.incomplete.removing.4242.0", "a whole image");
    writeFile(dir / ".8.JPG.incomplete.removing.4242.1", "");
    writeFile(dir / "9.JPG", "an earlier image");
    writeFile(dir / ".9.JPG.incomplete.removing.4242.2", "another whole image");
    writeFile(dir / ".KV1.JPG.removing.4242.3", "not a download's");
    writeFile(dir / ".7.JPG.incomplete.removing.x.4", "not a name the folder makes");
    kavro_test::AppLogCapture log;
    CacheRoot root(dir.path());
    root.removeLeftovers();
    EXPECT_EQ(readFile(dir / "7.JPG"), "a whole image");
    EXPECT_EQ(readFile(dir / "9.JPG"), "an earlier image");
    EXPECT_EQ(readFile(dir / "10.JPG"), "another whole image");
    for (const char* gone : {".7.JPG.incomplete.removing.4242.0", ".8.JPG.incomplete.removing.4242.1",
                             ".9.JPG.incomplete.removing.4242.2"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / gone))) << gone;
    }
    EXPECT_TRUE(fs::exists(dir / ".KV1.JPG.removing.4242.3"));
    EXPECT_TRUE(fs::exists(dir / ".7.JPG.incomplete.removing.x.4"));
    EXPECT_TRUE(log.contains("warning: TetherService: restored .7.JPG.incomplete.removing.4242.0 (13 bytes), a whole "
                             "download an earlier run left at its rename, as " +
                             (dir / "7.JPG").string()));
    EXPECT_TRUE(log.contains("warning: TetherService: restored .9.JPG.incomplete.removing.4242.2 (19 bytes), a whole "
                             "download an earlier run left at its rename, as " +
                             (dir / "10.JPG").string()));
    EXPECT_TRUE(log.contains(
        "info: TetherService: removing .8.JPG.incomplete.removing.4242.1, which an earlier run left on its way out"));

    // A download let go is emptied before it goes, so that a stop in its removal leaves nothing to restore.
    uint32_t number = 20;
    std::error_code error;
    auto dropped = root.claimDownload(number, "JPG", error);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->file()->writeAt(0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("cut"), 3)));
    ASSERT_TRUE(dropped->file()->flush());
    struct stat held {};
    ASSERT_EQ(::fstat(dropped->file()->descriptor(), &held), 0);
    const libkavro::FileDescriptor kept(::dup(dropped->file()->descriptor()));
    dropped.reset();
    ASSERT_EQ(::fstat(kept.get(), &held), 0);
    EXPECT_EQ(held.st_size, 0);
    EXPECT_FALSE(fs::exists(dir / "20.JPG.incomplete"));
}

// A download's number passes over every taken name; an extension no name can hold is dropped; a download let go
// takes its file with it, and one completed leaves only its image.
TEST(CacheRootTest, ClaimsTheNextFreeNumberAndCompletesWhole) {
    kavro_test::TempDir dir;
    writeFile(dir / "1.JPG", "earlier");
    writeFile(dir / "2.JPG.incomplete", "another's");
    CacheRoot cache(dir.path());
    uint32_t number = 1;
    std::error_code error;
    {
        auto dropped = cache.claimDownload(number, "JPG", error);
        ASSERT_TRUE(dropped) << error.message();
        EXPECT_EQ(number, 3u);
        EXPECT_EQ(dropped->temporaryName(), "3.JPG");
        EXPECT_EQ(dropped->incompleteName(), "3.JPG.incomplete");
        EXPECT_TRUE(fs::is_regular_file(dir / "3.JPG.incomplete"));
    }
    EXPECT_FALSE(fs::exists(dir / "3.JPG.incomplete"));

    const std::string longest(233, 'E');
    for (const auto& [extension, temporary] : {std::pair{longest, "3." + longest},
                                               {longest + "E", std::string("3.")},
                                               {std::string("a/b"), std::string("3.")}}) {
        auto download = cache.claimDownload(number, extension, error);
        ASSERT_TRUE(download) << error.message();
        EXPECT_EQ(download->temporaryName(), temporary);
    }

    auto download = cache.claimDownload(number, "JPG", error);
    ASSERT_TRUE(download) << error.message();
    const std::string image = "image";
    ASSERT_TRUE(download->file()->writeAt(0, std::span(reinterpret_cast<const uint8_t*>(image.data()), image.size())));
    ASSERT_TRUE(download->file()->close());
    EXPECT_FALSE(cache.complete(*download, "KV000001.JPG"));
    download.reset();
    EXPECT_EQ(readFile(dir / "KV000001.JPG"), "image");
    EXPECT_EQ(readFile(dir / "1.JPG"), "earlier");
    EXPECT_EQ(readFile(dir / "2.JPG.incomplete"), "another's");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

} // namespace
