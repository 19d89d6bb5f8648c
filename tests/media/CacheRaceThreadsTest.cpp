// A second thread or process changes what lies below the cache root while loads run: folders swapped for links to a
// folder outside, the root exchanged, special files and links left at each name the store uses, fresh files deleted,
// other files renamed over a load's temporary ones.
#include "DownloadRig.h"

#include "files/FileServiceImpl.h"
#include "files/MediaUtils.h"
#include "support/HangGuard.h"
#include "support/ImageFixtures.h"
#include "support/RaceTime.h"
#include "support/RacerProcess.h"
#include "support/TempDir.h"
#include "support/TemporaryRacer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kavro_test;
using libkavro::FileFormat;
using libkavro::ResultCode;
namespace fs = std::filesystem;

namespace cache_race {

// Every entry below `folder` with what it holds (a link's target, a file's bytes).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> found;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = it->path().lexically_relative(folder);
        if (it->is_symlink()) {
            found[relative.string()] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            std::ifstream in(it->path(), std::ios::binary);
            found[relative.string()] = std::string(std::istreambuf_iterator<char>(in), {});
        } else {
            found[relative.string()] = "folder";
        }
    }
    return found;
}

enum class Mischief {
    SwapCameraFolder, // the camera's folder exchanged with a link to the outside folder
    SwapCached,       // "cached" exchanged with a link
    ExchangeRoot,     // the root itself exchanged with the outside folder, laid out as a root, and back
    ExchangeRootLink, // the root exchanged with a link to that folder, and back
    OverTemporaries,  // another's file renamed over each thumbnail's ".tmp" and head's ".loading" as it comes
    Fifo,             // a FIFO at each name the store uses
    Socket,           // a socket at each name
    SymbolicLink,     // a link to the outside file of the same name at each name
    HardLink,         // a second name of the outside file at each name
    DeleteFresh,      // the files at each name deleted as they come
};

struct Row {
    const char* what;
    Mischief mischief;
    Racer by = Racer::Thread;
};

} // namespace cache_race

using namespace cache_race;

// Start, loads (chunked, thumbnails, heads), ratings and ids, removal: whatever the second thread does, a folder
// outside the root is unchanged, every load is answered exactly once and within a bound, and no load answers
// SUCCESS for a file that holds other bytes than the camera's.
TEST(CacheRace, LoadsKeepToTheRootAndAnswerOnceWhateverLiesThere) {
    const std::vector<Row> rows{
        {"the camera folder exchanged with a link", Mischief::SwapCameraFolder},
        {"cached exchanged with a link", Mischief::SwapCached},
        {"the root exchanged with another folder", Mischief::ExchangeRoot},
        {"the root exchanged with another folder by a second process", Mischief::ExchangeRoot, Racer::Process},
        {"the root exchanged with a link by a second process", Mischief::ExchangeRootLink, Racer::Process},
        {"another's files renamed over the temporary ones by a second process", Mischief::OverTemporaries,
         Racer::Process},
        {"a FIFO at each name", Mischief::Fifo},
        {"a socket at each name", Mischief::Socket},
        {"a symbolic link at each name", Mischief::SymbolicLink},
        {"a hard link at each name", Mischief::HardLink},
        {"fresh files deleted", Mischief::DeleteFresh},
    };
    const auto perRow = raceTime(std::chrono::milliseconds(700));
    for (const Road road : {Road::NETWORK, Road::USB}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(roadName(road)) + ": " + row.what);
            DownloadRig rig(road);
            const std::vector<uint32_t> objects{1, 2};
            std::map<std::string, std::vector<uint8_t>> jpgBytes;
            for (const uint32_t object : objects) {
                auto entry = cameraFile(vendorHandle(object, 2), "R" + std::to_string(object) + ".JPG", ShotDate,
                                        120'000 + object,
                                        {u32Property(SmallThumbSize, 1024), u32Property(LargeThumbSize, 1024)});
                jpgBytes[idOf(object)] = objectBytes(entry);
                rig.add(std::move(entry));
            }
            ASSERT_TRUE(rig.connect());
            // Every name the store uses for these objects, and the folders on the way.
            std::vector<fs::path> names;
            for (const uint32_t object : objects) {
                for (const FileFormat format :
                     {FileFormat::FULL_SIZE_JPG, FileFormat::SMALL_THUMB, FileFormat::LARGE_THUMB}) {
                    const fs::path path = rig.downloadPath(idOf(object), format);
                    ASSERT_FALSE(path.empty());
                    for (const char* suffix : {"", ".part", ".tmp", ".head"}) names.push_back(path.string() + suffix);
                }
            }
            // The final names: an image, a thumbnail or a head holds the camera's bytes or is not there.
            std::set<fs::path> finals;
            std::set<fs::path> folders;
            for (const fs::path& name : names) {
                if (!hasTemporarySuffix(name.filename().string(), {".part", ".tmp"})) finals.insert(name);
                folders.insert(name.parent_path());
            }
            const fs::path cameraFolder = names.front().parent_path();
            const fs::path cached = cameraFolder.parent_path();
            const fs::path root = cached.parent_path();

            // Outside the root: a folder holding a file of each name the store uses, and a sub-folder.
            TempDir outsideDir;
            const fs::path outside = outsideDir / "outside";
            fs::create_directories(outside / "sub");
            for (const fs::path& name : names) writeFile(outside / name.filename(), "the user's " + name.string());
            writeFile(outside / "sub" / "photo.jpg", "the user's photo");
            fs::create_directory_symlink(outside, outside / "sub" / "loop");
            const fs::path link = outsideDir / "link";
            fs::create_directory_symlink(outside, link);
            if (row.mischief == Mischief::ExchangeRoot || row.mischief == Mischief::ExchangeRootLink) {
                // Where a path by the root's name leads while the two are exchanged.
                fs::create_directories(outside / cameraFolder.lexically_relative(root));
                fs::create_directories(outside / "temp");
            }
            const auto before = snapshot(outside);

            // Back at once each turn, so the row ends with both where they were; raw calls alone, so that a forked
            // child may run it.
            const fs::path& exchangedWith = row.mischief == Mischief::ExchangeRootLink ? link : outside;
            const auto exchangeRoot = [&](uint64_t& exchanges) {
                if (::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, exchangedWith.c_str(), RENAME_EXCHANGE) == 0) {
                    ++exchanges;
                    ::sched_yield();
                    ::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, exchangedWith.c_str(), RENAME_EXCHANGE);
                }
                ::sched_yield();
                return true;
            };
            // Stopped and reaped however the row ends, a failed assertion included.
            std::optional<RacerProcess<uint64_t>> exchanger;
            std::optional<RacerProcess<OverTemporaries>> overTemporaries;
            if (row.by == Racer::Process && row.mischief == Mischief::OverTemporaries) {
                overTemporaries.emplace(
                    TemporaryRacer(std::vector<fs::path>(folders.begin(), folders.end()), {".tmp", ".loading"}));
                ASSERT_TRUE(overTemporaries->started());
            } else if (row.by == Racer::Process) {
                exchanger.emplace(exchangeRoot);
                ASSERT_TRUE(exchanger->started());
            }
            // Stopped and joined however the row ends, a failed assertion included.
            std::jthread mischief([&](const std::stop_token& stop) {
                if (row.by == Racer::Process) return;
                unsigned turn = 0;
                while (!stop.stop_requested()) {
                    std::error_code ignored;
                    ++turn;
                    switch (row.mischief) {
                    case Mischief::SwapCameraFolder:
                    case Mischief::SwapCached: {
                        const fs::path& swapped = row.mischief == Mischief::SwapCached ? cached : cameraFolder;
                        fs::rename(swapped, root / ("aside" + std::to_string(turn)), ignored);
                        fs::create_directory_symlink(outside, swapped, ignored);
                        std::this_thread::yield();
                        if (fs::is_symlink(swapped, ignored)) fs::remove(swapped, ignored);
                        break;
                    }
                    case Mischief::ExchangeRoot:
                    case Mischief::ExchangeRootLink: {
                        uint64_t exchanges = 0;
                        exchangeRoot(exchanges);
                        break;
                    }
                    case Mischief::DeleteFresh:
                        for (const fs::path& name : names) fs::remove(name, ignored);
                        break;
                    default:
                        for (const fs::path& name : names) {
                            if (fs::exists(fs::symlink_status(name, ignored))) continue;
                            const fs::path target = outside / name.filename();
                            if (row.mischief == Mischief::Fifo) ::mkfifo(name.c_str(), 0600);
                            if (row.mischief == Mischief::Socket) {
                                // A socket's path is short: bound nearby, then moved to the name.
                                const fs::path bound = outsideDir / "socket";
                                fs::remove(bound, ignored);
                                kavro_test::leaveSocket(bound);
                                fs::rename(bound, name, ignored);
                            }
                            if (row.mischief == Mischief::SymbolicLink) fs::create_symlink(target, name, ignored);
                            if (row.mischief == Mischief::HardLink) fs::create_hard_link(target, name, ignored);
                        }
                        break;
                    }
                    std::this_thread::yield();
                }
            });

            size_t loads = 0;
            std::vector<std::shared_ptr<ResultWaiter>> answers;
            const auto end = std::chrono::steady_clock::now() + perRow;
            // A racer that meets a temporary file only by chance goes on until it has, on a loaded machine too.
            const auto latest = end + 10 * perRow;
            const auto raced = [&] {
                return !overTemporaries || !othersFilesBelow(root).empty() || std::chrono::steady_clock::now() > latest;
            };
            while (std::chrono::steady_clock::now() < end || loads < 12 || !raced()) {
                const uint32_t object = objects[loads % objects.size()];
                const std::string id = idOf(object);
                const FileFormat format = std::vector<FileFormat>{FileFormat::FULL_SIZE_JPG, FileFormat::SMALL_THUMB,
                                                                  FileFormat::LARGE_THUMB}[(loads / 2) % 3];
                ++loads;
                // A cache hit is answered on the caller's own thread: a FIFO found there must not hold it.
                auto started = std::async(std::launch::async, [&] { return rig.load(id, format, 50'000); });
                const auto load = returnedWithin(started, std::chrono::seconds(20), "loadMediaObject");
                ASSERT_TRUE(load.waiter->waitForCount(1, std::chrono::seconds(20))) << "a load never answered";
                const auto result = load.waiter->wait();
                answers.push_back(load.waiter);
                // Another's file is never answered, whatever the format.
                if (loaded(result)) {
                    std::ifstream answered(loaded(result)->path, std::ios::binary);
                    std::string head(OthersMark.size(), '\0');
                    answered.read(head.data(), static_cast<std::streamsize>(head.size()));
                    EXPECT_NE(head, OthersMark) << loaded(result)->path;
                }
                if (loads % 5 == 0) {
                    // Ids and removals go through the same names.
                    const std::string jpg = rig.downloadPath(id, FileFormat::FULL_SIZE_JPG);
                    rig.media()->setUniqueImageId(jpg, std::string(32, 'a'));
                    rig.dependencies().fileService->removeFile(jpg);
                }
                if (row.mischief == Mischief::OverTemporaries) {
                    // Each load of this row downloads again: its thumbnail, its file and its head go.
                    const std::string path = rig.downloadPath(id, format);
                    for (const char* suffix : {"", ".head"}) rig.dependencies().fileService->removeFile(path + suffix);
                }
                if (format != FileFormat::FULL_SIZE_JPG || !loaded(result)) continue;
                // A file answered holds the camera's bytes, when it is still there as a file of its own.
                struct stat status {};
                const std::string path = loaded(result)->path;
                if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) continue;
                const auto& expected = jpgBytes[id];
                std::ifstream in(path, std::ios::binary);
                std::vector<uint8_t> held(expected.size());
                in.read(reinterpret_cast<char*>(held.data()), static_cast<std::streamsize>(held.size()));
                if (in.gcount() == static_cast<std::streamsize>(held.size())) {
                    EXPECT_EQ(held, expected) << path;
                }
            }
            rig.drainQueue();
            mischief.request_stop();
            mischief.join();
            if (exchanger) {
                const auto exchanges = exchanger->stop();
                ASSERT_TRUE(exchanges) << "the second process died";
            }
            for (const auto& answer : answers) EXPECT_EQ(answer->count(), 1u) << "a load answered more than once";
            if (overTemporaries) {
                const auto over = overTemporaries->stop();
                ASSERT_TRUE(over) << "the second process died";
                EXPECT_EQ(over->error, 0);
                EXPECT_GT(over->placed, 0u) << "the second process never met a temporary file";
                // Each of its files is still there, none under a final name: put back, or kept aside.
                size_t kept = 0;
                for (const fs::path& file : othersFilesBelow(root)) {
                    EXPECT_EQ(finals.count(file), 0u) << file;
                    kept += file.filename() != "other.fresh";
                }
                EXPECT_EQ(kept, over->placed) << loads << " loads";
            }
            // A second start purges the temporary folder and lists the cache again.
            rig.dependencies().fileService->purgeTempFiles();
            const auto after = snapshot(outside);
            for (const auto& [name, held] : before) {
                const auto found = after.find(name);
                EXPECT_TRUE(found != after.end() && found->second == held)
                    << name << " changed (" << loads << " loads)";
            }
            EXPECT_EQ(after.size(), before.size());
        }
    }
}

namespace cache_race {

// Pads `text` to `size` bytes: a file an id tail or a resumed load would visibly grow.
std::string paddedTo(std::string text, size_t size) {
    text.resize(size, '.');
    return text;
}

} // namespace cache_race

// A second process exchanges the camera's folder with a real folder outside the root and back, over and over, while
// chunked loads, id writes, ratings and removals run: no file outside is made, changed or deleted, and each path a
// load last answered SUCCESS for holds the camera's bytes once the folders are back where they were.
TEST(CacheRace, CameraFolderExchangedWithAnOutsideFolderKeepsEveryWriteInTheStore) {
    const auto perRow = raceTime(std::chrono::milliseconds(1500));
    for (const Road road : {Road::NETWORK, Road::USB}) {
        SCOPED_TRACE(roadName(road));
        DownloadRig rig(road);
        const std::vector<uint32_t> objects{1, 2, 3};
        std::map<std::string, std::vector<uint8_t>> jpgBytes;
        for (const uint32_t object : objects) {
            auto entry =
                cameraFile(vendorHandle(object, 2), "R" + std::to_string(object) + ".JPG", ShotDate, 90'000 + object);
            jpgBytes[idOf(object)] = objectBytes(entry);
            rig.add(std::move(entry));
        }
        ASSERT_TRUE(rig.connect());
        const auto store = rig.dependencies().fileService;
        std::map<std::string, std::string> paths;
        for (const uint32_t object : objects)
            paths[idOf(object)] = rig.downloadPath(idOf(object), FileFormat::FULL_SIZE_JPG);
        const fs::path cameraFolder = fs::path(paths.begin()->second).parent_path();
        ASSERT_TRUE(fs::is_directory(cameraFolder));
        const std::vector<uint8_t> ratedJpeg = readFileBytes(imageFixture("exif-le.jpg"));
        const fs::path rated = cameraFolder / "rated.jpg";
        writeFileBytes(rated, ratedJpeg);

        // Outside: a real folder holding a file at each name the store uses there, a photo the ratings would find.
        TempDir outsideDir;
        const fs::path outside = outsideDir / "outside";
        fs::create_directories(outside);
        for (const auto& [id, path] : paths) {
            for (const char* suffix : {"", ".part", ".tmp", ".head"}) {
                const std::string name = fs::path(path).filename().string() + suffix;
                writeFile(outside / name, paddedTo("the user's " + name, 3000));
            }
        }
        writeFileBytes(outside / "rated.jpg", ratedJpeg);
        const auto before = snapshot(outside);

        // Raw calls alone, in a forked child; each turn leaves both folders where they were.
        RacerProcess<uint64_t> exchanger([&](uint64_t& exchanges) {
            if (::renameat2(AT_FDCWD, cameraFolder.c_str(), AT_FDCWD, outside.c_str(), RENAME_EXCHANGE) == 0) {
                ++exchanges;
                ::sched_yield();
                ::renameat2(AT_FDCWD, cameraFolder.c_str(), AT_FDCWD, outside.c_str(), RENAME_EXCHANGE);
            }
            ::sched_yield();
            return true;
        });
        ASSERT_TRUE(exchanger.started());

        std::map<std::string, std::string> lastAnswered; // by object: the path of its last SUCCESS, if it was one
        size_t loads = 0, successes = 0;
        const auto end = std::chrono::steady_clock::now() + perRow;
        while (std::chrono::steady_clock::now() < end || loads < 12) {
            const std::string id = idOf(objects[loads % objects.size()]);
            ++loads;
            // Each load downloads again: the store deletes the file first, through its own folder.
            store->removeFile(paths[id]);
            auto load = rig.load(id, FileFormat::FULL_SIZE_JPG, 20'000);
            ASSERT_TRUE(load.waiter->waitForCount(1, std::chrono::seconds(20))) << "a load never answered";
            const auto result = load.waiter->wait();
            if (loaded(result)) {
                ++successes;
                lastAnswered[id] = loaded(result)->path;
            } else {
                lastAnswered.erase(id);
            }
            rig.media()->setUniqueImageId(paths[id], std::string(32, 'a'));
            libkavro::MediaUtils::setImageRating(rated.string(), static_cast<uint8_t>(loads % 5), std::nullopt,
                                                 store->storeRoot());
        }
        rig.drainQueue();
        const auto exchanges = exchanger.stop();
        ASSERT_TRUE(exchanges) << "the second process died";
        EXPECT_GT(*exchanges, 0u);

        const auto after = snapshot(outside);
        for (const auto& [name, held] : before) {
            const auto found = after.find(name);
            EXPECT_TRUE(found != after.end() && found->second == held) << name << " changed (" << loads << " loads)";
        }
        for (const auto& [name, held] : after) EXPECT_TRUE(before.count(name)) << name << " made outside";
        size_t wrong = 0;
        for (const auto& [id, path] : lastAnswered) {
            const auto& expected = jpgBytes[id];
            std::vector<uint8_t> held;
            if (fs::is_regular_file(fs::symlink_status(path))) held = readFileBytes(path);
            if (held.size() < expected.size() || !std::equal(expected.begin(), expected.end(), held.begin())) ++wrong;
        }
        EXPECT_GT(successes, 0u) << "no load came through the race";
        EXPECT_EQ(wrong, 0u) << "SUCCESS answers whose path holds no camera bytes, of " << lastAnswered.size() << " ("
                             << successes << " of " << loads << " loads succeeded)";
    }
}

// The store reached by a second name: a bind mount of its "cached" folder, and one of a user's folder below a camera
// folder, in a mount namespace of the test thread's own. A path the application hands in through either name is below
// the root all the same, so the links planted there lead no id write and no rating out of the store.
TEST(CacheRace, SecondNameOfTheStoreFollowsNoLinkPlantedInside) {
    TempDir rootDir;
    TempDir outsideDir;
    const fs::path root = rootDir.path();
    libkavro::FileServiceImpl store(root, std::nullopt);
    ASSERT_TRUE(store.setCameraId("CAM_1"));
    const fs::path cached = root / "cached";
    const fs::path camera = cached / "CAM_1";
    const fs::path outside = outsideDir / "outside";
    fs::create_directories(outside);
    fs::create_directories(camera / "user");
    writeFileBytes(outside / "photo.jpg", readFileBytes(imageFixture("exif-le.jpg")));
    fs::create_symlink(outside / "photo.jpg", camera / "linked.jpg");
    fs::create_symlink(outside / "photo.jpg", camera / "user" / "inner.jpg");
    fs::create_directory_symlink(outside, cached / "away");
    const auto before = snapshot(outside);
    const fs::path second = outsideDir / "second";
    const fs::path third = outsideDir / "third";
    fs::create_directories(second);
    fs::create_directories(third);

    std::string skipped;
    std::vector<std::string> written;
    // Namespaces belong to a thread: this one's mounts are seen by it alone and go with it.
    std::thread mounted([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            skipped = std::string("no mount namespace of its own may be made here: ") + std::strerror(errno);
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(cached.c_str(), second.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount((camera / "user").c_str(), third.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            skipped = std::string("no bind mount may be made here: ") + std::strerror(errno);
            return;
        }
        for (const fs::path& path : {second / "CAM_1" / "linked.jpg", second / "away" / "photo.jpg",
                                     second / "CAM_1" / "user" / "inner.jpg", third / "inner.jpg"}) {
            if (libkavro::MediaUtils::setSdkHeaderUniqueImageId(path.string(), std::string(32, 'b'),
                                                                store.storeRoot())) {
                written.push_back("id at " + path.string());
            }
            if (libkavro::MediaUtils::setImageRating(path.string(), 5, std::nullopt, store.storeRoot())) {
                written.push_back("rating at " + path.string());
            }
        }
    });
    mounted.join();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    EXPECT_THAT(written, ::testing::IsEmpty());
    EXPECT_EQ(snapshot(outside), before);
}
