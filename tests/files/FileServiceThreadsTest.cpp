#include "files/FileServiceImpl.h"

#include "support/FileStoreFixtures.h"
#include "support/TempDir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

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
    RoomyFileService store(root.path(), 2000);
    store.setCameraId("CAM_1");
    constexpr int writers = 4;
    constexpr int filesPerWriter = 25;
    std::latch start(writers + 1);

    std::vector<std::jthread> threads;
    for (int writer = 0; writer < writers; ++writer) {
        threads.emplace_back([&, writer] {
            start.arrive_and_wait();
            for (int i = 0; i < filesPerWriter; ++i) {
                const std::string name = fmt::format("w{}_{}.jpg", writer, i);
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
    threads.clear();

    // Every file on disk is listed: asking for the whole cache deletes them all.
    EXPECT_TRUE(store.ensureFreeSpace(2000, Type::CACHE));
    EXPECT_EQ(store.getStatistics().cacheFileCount, 0u);
}

} // namespace
