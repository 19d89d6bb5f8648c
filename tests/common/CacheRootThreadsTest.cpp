#include "CacheRoot.h"

#include "support/NameRacer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <system_error>

namespace {

// A download claimed and dropped again while another party keeps putting its own files at the claimed name: only
// the claimed file is ever deleted.
TEST(CacheRootThreadsTest, ADroppedClaimNeverDeletesAFileThatTookItsName) {
    kavro_test::TempDir dir;
    const CacheRoot cache(dir.path());
    const auto race = kavro_test::raceForName(dir.path(), "1.JPG.incomplete", [&] {
        uint32_t number = 1;
        std::error_code error;
        auto download = cache.claimDownload(number, "JPG", error);
        return download && download->incompleteName() == "1.JPG.incomplete";
    });
    EXPECT_EQ(race.racerError, 0);
    EXPECT_GT(race.rounds, 0u);
    EXPECT_EQ(race.lost, 0u) << "of " << race.placed << " files placed, over " << race.rounds << " rounds";
}

} // namespace
