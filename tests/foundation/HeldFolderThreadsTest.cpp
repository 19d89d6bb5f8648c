#include "foundation/HeldFolder.h"

#include "support/NameRacer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <system_error>

namespace {

// A file made and dropped again while another party keeps putting its own files at the name: the drop deletes the
// file it made or nothing, never one that took the name between its look and its delete.
TEST(HeldFolderThreadsTest, DiscardNeverDeletesAFileThatTookTheNameMeanwhile) {
    kavro_test::TempDir dir;
    std::error_code error;
    const libkavro::HeldFolder held = libkavro::HeldFolder::openRoot(dir.path(), error);
    ASSERT_TRUE(held.valid()) << error.message();
    const auto race = kavro_test::raceForName(dir.path(), "1.JPG", [&] {
        std::error_code made;
        libkavro::NewFile file = held.createFile("1.JPG", libkavro::Disposition::New, made);
        if (!file) return false;
        file.discard();
        return true;
    });
    EXPECT_EQ(race.racerError, 0);
    EXPECT_GT(race.rounds, 0u);
    EXPECT_EQ(race.lost, 0u) << "of " << race.placed << " files placed, over " << race.rounds << " rounds";
}

} // namespace
