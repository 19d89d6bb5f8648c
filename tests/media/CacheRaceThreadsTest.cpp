// A second thread or process changes what lies below the cache root while loads run: folders swapped for links to a
// folder outside, the root exchanged, special files and links left at each name the store uses, fresh files deleted,
// other files renamed over a load's temporary ones.
#include "DownloadRig.h"

#include "support/HangGuard.h"
#include "support/RaceTime.h"
#include "support/RacerProcess.h"
#include "support/TempDir.h"
#include "support/TemporaryRacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sched.h>
#include <set>
#include <string>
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
