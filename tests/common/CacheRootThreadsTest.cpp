#include "CacheRoot.h"
#include "PrivateFolder.h"
#include "disk/DownloadFile.h"
#include "files/FileServiceImpl.h"

#include "support/NameRacer.h"
#include "support/RaceTime.h"
#include "support/RacerProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sched.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A download claimed and dropped again while another party, a thread or a second process, keeps putting its own
// files at the claimed name: only the claimed file is ever deleted.
TEST(CacheRootThreadsTest, ADroppedClaimNeverDeletesAFileThatTookItsName) {
    for (const kavro_test::Racer by : {kavro_test::Racer::Thread, kavro_test::Racer::Process}) {
        SCOPED_TRACE(kavro_test::racerName(by));
        kavro_test::TempDir dir;
        const CacheRoot cache(dir.path());
        const auto race = kavro_test::raceForName(
            dir.path(), "1.JPG.incomplete",
            [&] {
                uint32_t number = 1;
                std::error_code error;
                auto download = cache.claimDownload(number, "JPG", error);
                return download && download->incompleteName() == "1.JPG.incomplete";
            },
            by);
        EXPECT_EQ(race.racerError, 0);
        EXPECT_GT(race.rounds, 0u);
        EXPECT_GT(race.placed, 0u);
        EXPECT_EQ(race.lost, 0u) << "of " << race.placed << " files placed, over " << race.rounds << " rounds";
    }
}

// Another party, a thread or a second process, swaps the cache folder again and again while the program starts: for a
// link to another folder, or by exchange with another real folder. The claim, the clean-up, the store's purge and
// both kinds of download act on the one folder the start opened: the other folder keeps its temp/ and gets nothing.
TEST(CacheRootThreadsTest, AStartDuringASwapOfItsFolderActsOnlyOnTheFolderItOpened) {
    namespace fs = std::filesystem;
    enum class Swap {
        Link,     // the cache folder's name taken by a link to the other folder, then given back
        Exchange, // the two folders exchanged at once (RENAME_EXCHANGE)
    };
    using kavro_test::Racer;
    const std::pair<Swap, Racer> rows[] = {{Swap::Link, Racer::Thread},
                                           {Swap::Link, Racer::Process},
                                           {Swap::Exchange, Racer::Thread},
                                           {Swap::Exchange, Racer::Process}};
    for (const auto& row : rows) {
        const Swap swap = row.first;
        const Racer by = row.second;
        SCOPED_TRACE(std::string(swap == Swap::Link ? "a link" : "an exchange") + " by " + kavro_test::racerName(by));
        kavro_test::TempDir dir;
        const fs::path cache = dir / "cache", other = dir / "other", aside = dir / "aside";
        // Puts the cache folder back at its name; a folder the start made there while the name was free goes.
        const auto putBack = [&] {
            std::error_code ignored;
            if (!fs::exists(aside, ignored)) return;
            if (fs::is_symlink(cache, ignored)) fs::remove(cache);
            fs::remove_all(cache);
            fs::rename(aside, cache);
        };
        const auto reset = [&] {
            putBack();
            for (const fs::path& folder : {cache, other}) {
                fs::remove_all(folder);
                fs::create_directories(folder / "temp");
                fs::permissions(folder, fs::perms::owner_all);
                kavro_test::writeFile(folder / "own.txt", "the folder's own");
                kavro_test::writeFile(folder / "temp" / "keep.jpg", "kept");
            }
        };
        const auto inodeOf = [](const fs::path& path) {
            struct stat found {};
            return ::lstat(path.c_str(), &found) == 0 ? found.st_ino : 0;
        };
        const auto namesIn = [](const fs::path& folder) {
            std::set<std::string> names;
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                names.insert(entry.path().lexically_relative(folder).string());
            }
            return names;
        };
        const std::set<std::string> untouched{"own.txt", "temp", "temp/keep.jpg"};
        size_t started = 0, refused = 0;
        const auto raceTime = kavro_test::raceTime(std::chrono::milliseconds(1000));
        const auto end = std::chrono::steady_clock::now() + raceTime;
        // A loaded machine may hold a racer mid-swap for a whole time slice: rounds go on until a start has met
        // the folder at its name, within a bound.
        const auto latest = end + 10 * raceTime;
        for (int round = 0; std::chrono::steady_clock::now() < end || round < 20 ||
                            (started == 0 && std::chrono::steady_clock::now() < latest);
             ++round) {
            reset();
            const auto otherInode = inodeOf(other);
            // Stopped and reaped however the round ends, a failed assertion included.
            std::optional<kavro_test::RacerProcess<uint64_t>> process;
            if (by == Racer::Process) {
                process.emplace([&](uint64_t& swaps) {
                    if (swap == Swap::Exchange) {
                        if (::renameat2(AT_FDCWD, cache.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0)
                            ++swaps;
                        return true;
                    }
                    // As the thread's swap, in raw calls; given back within the turn.
                    if (::rename(cache.c_str(), aside.c_str()) != 0) return true;
                    if (::symlink(other.c_str(), cache.c_str()) == 0) ++swaps;
                    ::sched_yield();
                    struct stat found {};
                    if (::lstat(cache.c_str(), &found) == 0 && S_ISLNK(found.st_mode)) ::unlink(cache.c_str());
                    ::rename(aside.c_str(), cache.c_str());
                    ::sched_yield(); // the folder at its name as long as the link was, or a start never meets it
                    return true;
                });
                ASSERT_TRUE(process->started());
            }
            std::jthread racer([&](const std::stop_token& stop) {
                while (by == Racer::Thread && !stop.stop_requested()) {
                    std::error_code ignored;
                    if (swap == Swap::Exchange) {
                        ::renameat2(AT_FDCWD, cache.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
                        continue;
                    }
                    fs::rename(cache, aside, ignored);
                    fs::create_directory_symlink(other, cache, ignored);
                    std::this_thread::yield();
                    if (fs::is_symlink(cache, ignored)) fs::remove(cache, ignored);
                    fs::rename(aside, cache, ignored);
                }
            });
            ino_t heldInode = 0;
            try {
                const libkavro::HeldFolder held = makePrivateFolder(cache);
                struct stat found {};
                ASSERT_EQ(::fstat(held.fd(), &found), 0);
                heldInode = found.st_ino;
                CacheRoot root(held);
                root.claimForThisProgram();
                root.removeLeftovers();
                libkavro::FileServiceImpl store(held, std::nullopt);
                store.purgeTempFiles();
                // The library's download into its temporary folder, as its writers go: by the path the store answers.
                std::string error;
                const auto file = libkavro::DownloadFile::create(
                    store.storeRoot(),
                    store.getFilePath("shot.jpg", libkavro::FileServiceImpl::DownloadType::TEMP).string(), error);
                ASSERT_TRUE(file) << error;
                const std::vector<uint8_t> bytes(1000, 7);
                EXPECT_TRUE(file->writeAt(0, bytes) && file->close());
                // The program's own download, claimed and completed.
                uint32_t number = 1;
                std::error_code claimed;
                auto download = root.claimDownload(number, "JPG", claimed);
                ASSERT_TRUE(download) << claimed.message();
                EXPECT_TRUE(download->file()->writeAt(0, bytes) && download->file()->close());
                EXPECT_FALSE(root.complete(*download, "shot.JPG"));
                ++started;
            } catch (const std::runtime_error&) {
                ++refused; // a link at the name when it was opened: no start, nothing touched
            }
            racer.request_stop();
            racer.join();
            if (process) {
                ASSERT_TRUE(process->stop()) << "the second process died";
            }
            putBack();
            // The folder the start did not hold is as it was; the link's is never held.
            if (swap == Swap::Link) {
                EXPECT_NE(heldInode, otherInode);
            }
            const fs::path notHeld = inodeOf(cache) == heldInode || swap == Swap::Link ? other : cache;
            EXPECT_EQ(namesIn(notHeld), untouched) << "round " << round;
            EXPECT_EQ(kavro_test::readFile(notHeld / "temp" / "keep.jpg"), "kept");
        }
        EXPECT_GT(started, 0u) << refused << " starts refused";
    }
}

} // namespace
