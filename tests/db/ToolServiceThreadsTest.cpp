/*
 * Compares the answers one shared ToolServiceImpl gives to four concurrent threads with answers
 * worked out beforehand, on a single thread, through MediaUtils directly. Each thread counts its
 * own mismatches, and the counts are asserted only after the concurrent part.
 */
#include "db/ToolServiceImpl.h"
#include "files/MediaUtils.h"
#include "support/ImageFixtures.h"
#include "support/SettingsDbFixture.h"
#include "support/TempDir.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

using namespace libkavro;

namespace {

// Several threads share one tool service: the metadata cache fills and evicts while names, methods and
// properties are looked up and written.
TEST(ToolServiceThreads, SharedServiceAnswersEveryThreadAlike) {
    kavro_test::SettingsDb settings;
    kavro_test::TempDir scratch;
    // Declared last, so it is destroyed before the settings and the folder it was built on.
    ToolServiceImpl tools(settings.service, scratch.path().string());

    std::vector<std::string> paths;
    std::vector<std::optional<Metadata>> expected;
    for (const char* fixture : {"exif-le.jpg", "exif-be.tif", "no-xmp.jpg", "plain.jpg"}) {
        paths.push_back(kavro_test::imageFixture(fixture).string());
        const auto loaded = MediaUtils::loadMetadataFromPath(paths.back());
        // Holds the metadata by value, so the threads compare contents; a failed load is expected
        // as nullopt.
        expected.push_back(loaded ? std::optional<Metadata>(**loaded) : std::nullopt);
    }
    paths.push_back((scratch / "missing.jpg").string());
    expected.push_back(std::nullopt);

    constexpr int threadCount = 4;
    constexpr int rounds = 30;
    // One slot per thread, so counting needs no lock.
    std::vector<int> failures(threadCount, 0);
    kavro_test::runTogether(threadCount, [&](int t) {
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t i = 0; i < paths.size(); ++i) {
                // Thread t starts at path t: of the five paths, thread 3 takes 3, 4, 0, 1, 2. A
                // mismatch adds 1.
                failures[t] +=
                    tools.loadMetadataFromPath(paths[(i + t) % paths.size()]) != expected[(i + t) % paths.size()];
            }
            // Paths of their own, so the cache also grows while the others read it.
            failures[t] +=
                tools.loadMetadataFromPath((scratch / fmt::format("none-{}-{}", t, round)).string()) != std::nullopt;
            failures[t] += tools.getCameraModel("KAVRO ORVAN5 Skotan") != CameraModel::KAVRO_TEVU;
            failures[t] += tools.getConnectionMethods("KAVRO HESMO6") != std::vector{ConnectionMethod::BLUETOOTH};
            // A key per thread, since another thread's write to a shared key could land before the
            // read back.
            tools.setProperty("thread" + std::to_string(t), std::to_string(round));
            failures[t] += tools.getProperty("thread" + std::to_string(t), "") != std::to_string(round);
        }
    });
    for (int t = 0; t < threadCount; ++t) {
        EXPECT_EQ(failures[t], 0) << t;
    }
}

} // namespace
