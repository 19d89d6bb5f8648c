#include "disk/DownloadFile.h"
#include "disk/HeldFolder.h"

#include "support/NameRacer.h"
#include "support/RaceTime.h"
#include "support/RacerProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>

namespace {

// A file made and dropped again while another party keeps putting its own files at the name: the drop deletes the
// file it made or nothing, never one that took the name between its look and its delete; also where renames cannot
// refuse to replace.
TEST(HeldFolderThreadsTest, DiscardNeverDeletesAFileThatTookTheNameMeanwhile) {
    for (const bool noReplace : {true, false}) {
        SCOPED_TRACE(noReplace ? "with RENAME_NOREPLACE" : "without RENAME_NOREPLACE");
        libkavro::HeldFolder::refuseRenameNoReplace(!noReplace);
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
    libkavro::HeldFolder::refuseRenameNoReplace(false);
}

} // namespace

namespace {

// A download's file renamed to its image name while another party, a thread or a second process, keeps renaming
// files of its own over the download's name: the image name takes the download's bytes or the rename fails;
// another's file is never moved there nor answered.
TEST(HeldFolderThreadsTest, AFileRenamedOverADownloadNeverTakesItsImageName) {
    for (const kavro_test::Racer by : {kavro_test::Racer::Thread, kavro_test::Racer::Process}) {
        SCOPED_TRACE(kavro_test::racerName(by));
        kavro_test::TempDir dir;
        const auto part = dir / "x.part";
        const auto image = dir / "x.JPG";
        // Two files of the racer's own take turns, each renamed over the download's name by a second link, in bursts
        // with pauses of varying length, so that some land between the download's look at its name and its rename.
        // Raw calls on paths made beforehand: a forked child may run the turn too.
        const std::string fresh = (dir / "racer.fresh").string();
        const std::string own[] = {(dir / "racer.a").string(), (dir / "racer.b").string()};
        for (const auto& path : own) kavro_test::writeFile(path, "racer's");
        struct Tally {
            uint64_t placed = 0;
        };
        const auto turn = [&](Tally& tally) {
            if (::link(own[tally.placed % 2].c_str(), fresh.c_str()) != 0 ||
                ::rename(fresh.c_str(), part.c_str()) != 0) {
                return false;
            }
            ++tally.placed;
            for (volatile uint64_t spin = 0; spin < (tally.placed * 7919) % 20000;) spin = spin + 1;
            return true;
        };
        Tally threadTally;
        std::optional<std::jthread> racerThread;
        std::optional<kavro_test::RacerProcess<Tally>> racerProcess;
        if (by == kavro_test::Racer::Thread) {
            // Stopped and joined however the row ends, a failed assertion included.
            racerThread.emplace([&](const std::stop_token& stop) {
                while (!stop.stop_requested() && turn(threadTally)) {
                }
            });
        } else {
            racerProcess.emplace(turn);
            ASSERT_TRUE(racerProcess->started());
        }
        uint64_t rounds = 0;
        uint64_t answeredForOthers = 0;
        const auto end = std::chrono::steady_clock::now() + kavro_test::raceTime();
        while (std::chrono::steady_clock::now() < end) {
            std::filesystem::remove(part);
            std::string error;
            const auto file = libkavro::DownloadFile::create({}, part.string(), error);
            ASSERT_TRUE(file) << error;
            const std::string bytes = "camera's";
            if (!file->writeAt(0, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) ||
                !file->close()) {
                file->removeOwn();
                continue;
            }
            if (!file->moveTo(image.string())) {
                ++rounds;
                if (kavro_test::readFile(image) != bytes) ++answeredForOthers;
            } else {
                file->removeOwn();
            }
            std::filesystem::remove(image);
        }
        uint64_t placed = 0;
        if (racerThread) {
            racerThread->request_stop();
            racerThread->join();
            placed = threadTally.placed;
        } else {
            const auto tally = racerProcess->stop();
            ASSERT_TRUE(tally) << "the racing process died";
            placed = tally->placed;
        }
        EXPECT_GT(placed, 0u);
        EXPECT_GT(rounds, 0u);
        EXPECT_EQ(answeredForOthers, 0u) << "of " << rounds << " renames, with " << placed << " files placed";
    }
}

} // namespace
