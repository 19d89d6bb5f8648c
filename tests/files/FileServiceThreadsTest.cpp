/*
 * Puts the file store under load from several threads, with disk space always granted so that only
 * the cache limit counts. One test lets writers download while the camera changes, then empties
 * the cache to find files the store lost track of. The other keeps exchanging store folders for
 * links and compares an outside folder before and after. Both stop their extra threads before the
 * final check, since a disk still changing would prove nothing.
 */
#include "disk/HeldFolder.h"
#include "files/FileServiceImpl.h"

#include "support/FileStoreFixtures.h"
#include "support/RaceTime.h"
#include "support/TempDir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <thread>
#include <unistd.h>

using namespace libkavro;
namespace fs = std::filesystem;
using Type = FileServiceImpl::DownloadType;

namespace {

class RoomyFileService : public FileServiceImpl {
public:
    using FileServiceImpl::FileServiceImpl;
    bool checkFreeDiskSpace(uint64_t) override { return true; }
};

// Downloads on several threads while the camera changes: the list stays in step with the disk.
TEST(FileServiceThreadsTest, ConcurrentDownloadsKeepTheListInStepWithTheDisk) {
    kavro_test::TempDir root;
    // Room for 20 files of 100 bytes, while the writers produce 100 files in all, so purges must
    // run during the writing.
    RoomyFileService store(root.path(), 2000);
    store.setCameraId("CAM_1");
    constexpr int writers = 4;
    constexpr int filesPerWriter = 25;
    // One count for each writer and one for the thread that changes the camera, so that all five
    // begin together.
    std::latch start(writers + 1);

    std::vector<std::jthread> threads;
    for (int writer = 0; writer < writers; ++writer) {
        // `writer` is captured by value because the loop variable changes while the thread runs.
        threads.emplace_back([&, writer] {
            start.arrive_and_wait();
            for (int i = 0; i < filesPerWriter; ++i) {
                const std::string name = fmt::format("w{}_{}.jpg", writer, i);
                // The camera may change right after this call, so the file can end up in the
                // previous camera's folder and must be listed all the same.
                const fs::path path = store.getFilePath(name, Type::CACHE);
                ASSERT_TRUE(store.ensureFreeSpace(100, Type::CACHE));
                kavro_test::writeSizedFile(path, 100);
                ASSERT_TRUE(store.addFile(path, Type::CACHE).success);
            }
        });
    }
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < 50; ++i) {
            store.setCameraId(i % 2 ? "CAM_1" : "CAM_2");
            store.getStatistics();
        }
    });
    // Destroying the `jthread`s joins them, so all writing is over before the check.
    threads.clear();

    // Every file on disk is listed: asking for the whole cache deletes them all.
    EXPECT_TRUE(store.ensureFreeSpace(2000, Type::CACHE));
    EXPECT_EQ(store.getStatistics().cacheFileCount, 0u);
}

// Every entry below `folder` with what it holds.
std::map<std::string, std::string> contentsBelow(const fs::path& folder) {
    std::map<std::string, std::string> found;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(folder).string();
        // Asked first, because `is_regular_file` follows links and would record the target's
        // content instead of the link.
        if (it->is_symlink()) {
            found[name] = "-> " + fs::read_symlink(it->path()).string();
        } else {
            found[name] = it->is_regular_file() ? kavro_test::readFile(it->path()) : "folder";
        }
    }
    return found;
}

// A second thread exchanges a store folder with a link to a folder outside, again and again, while the store
// starts, purges, lists and removes: nothing outside the root is deleted or written.
TEST(FileServiceThreadsTest, AFolderSwappedForALinkNeverLeadsTheStoreOutside) {
    // The exchanged folder is in turn each of the two store folders and a camera folder one level
    // deeper.
    for (const char* swapped : {"temp", "cached", "cached/CAM_1"}) {
        SCOPED_TRACE(swapped);
        kavro_test::TempDir root;
        kavro_test::TempDir outsideDir;
        const fs::path outside = outsideDir / "outside";
        fs::create_directories(outside / "sub");
        kavro_test::writeSizedFile(outside / "a.jpg", 10);
        kavro_test::writeSizedFile(outside / "sub" / "b.jpg", 10);
        const auto before = contentsBelow(outside);
        RoomyFileService store(root.path(), 1'000'000);
        store.setCameraId("CAM_1");

        std::atomic<bool> stop{false};
        std::jthread mischief([&] {
            for (unsigned turn = 0; !stop.load(); ++turn) {
                // Errors are expected here, since the store works on the same folders at the same
                // time; a failed step is simply tried again next turn.
                std::error_code ignored;
                const fs::path at = root / swapped;
                fs::rename(at, root / fmt::format("aside{}", turn), ignored);
                fs::create_directory_symlink(outside, at, ignored);
                std::this_thread::yield();
                // Only a link is removed, as the store may have made a real folder here meanwhile.
                // Removing the link does not touch its target.
                if (fs::is_symlink(at, ignored)) fs::remove(at, ignored);
            }
        });
        const auto end = std::chrono::steady_clock::now() + kavro_test::raceTime(std::chrono::milliseconds(500));
        // Goes on until the time is up, but for at least 20 rounds, so a slow machine still does
        // some work.
        for (int round = 0; std::chrono::steady_clock::now() < end || round < 20; ++round) {
            for (const Type type : {Type::TEMP, Type::CACHE}) {
                const fs::path path = store.getFilePath(fmt::format("a{}.jpg", round % 3), type);
                // The download's own write, through folders that follow no link, as the library's writers go.
                std::string name;
                std::error_code error;
                const HeldFolder folder = HeldFolder::openParentOf(path, name, error);
                NewFile file = folder.valid() ? folder.createFile(name, Disposition::New, error) : NewFile();
                // The file is added only after all ten bytes are written and `commit` reports no
                // error; a round disturbed by the exchange is skipped without failing the test.
                if (file && ::write(file.fd(), "0123456789", 10) == 10 && !file.commit()) store.addFile(path, type);
            }
            store.purgeTempFiles();
            if (round % 4 == 0) store.purge();
            store.ensureFreeSpace(10, Type::CACHE);
        }
        stop = true;
        mischief.join();
        EXPECT_EQ(contentsBelow(outside), before);
    }
}

} // namespace
