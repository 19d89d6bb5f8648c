#include "CacheRoot.h"

#include "support/AppLogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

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
    kavro_test::AppLogCapture log;
    CacheRoot root(cache);
    root.removeLeftovers();
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache / "1.JPG.incomplete")));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "info: TetherService: removing the incomplete download 1.JPG.incomplete an earlier run left"});
    for (const char* kept :
         {"2.JPG", "3.JPG.incomplete", "4.JPG.incomplete", "5.JPG.incomplete", "6.JPG.incomplete", ".incomplete"}) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(cache / kept))) << kept;
    }
    EXPECT_EQ(readFile(dir / "photo.jpg"), "outside");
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
