// What a user's cache folder can hold (links out of it, files where folders go, folders nobody may list, a root
// that cannot be written), met by the store's start, purge and downloads.
#include "files/FileServiceImpl.h"
#include "files/MediaUtils.h"
#include "foundation/Utf.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace libkavro;
namespace fs = std::filesystem;
using kavro_test::TempDir;
using kavro_test::writeFile;
using Type = FileServiceImpl::DownloadType;

namespace {

// Every entry below `folder` (links as links, never followed) with its content or its target: what must stay as
// it is when it lies outside the store.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        const auto status = entry.symlink_status();
        if (fs::is_symlink(status))
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (fs::is_regular_file(status))
            entries[name] = kavro_test::readFile(entry.path());
        else
            entries[name] = "folder";
    }
    return entries;
}

// Whether every element from `root` down to `path`'s folder is a real folder, not a link.
bool liesInRealFolders(const fs::path& root, const fs::path& path) {
    fs::path at = root;
    for (const auto& element : path.parent_path().lexically_relative(root)) {
        at /= element;
        if (!fs::is_directory(fs::symlink_status(at))) return false;
    }
    return true;
}

// A download's bytes as a writer lays them down: a new file at the path the store answers.
bool writeNew(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && written;
}

struct DiskCase {
    const char* what;
    std::function<void(const fs::path& root, const fs::path& outside)> prepare;
    // Folders the store cannot list, checked for one WARN line each.
    std::vector<std::string> unlistable{};
};

// Start (the constructor and the temp purge the library object runs), a download of each type into the camera's
// folder, a purge: the store works, what it writes lies in real folders below the root, and nothing outside
// changes. Empty when all holds, else what did not.
std::string startDownloadAndPurge(const fs::path& root, const std::vector<std::string>& unlistable) {
    kavro_test::ScopedLogCapture logs;
    std::string faults;
    FileServiceImpl store(root, std::nullopt);
    store.purgeTempFiles();
    // Each walk of the start names what it skips, once.
    const auto lines = logs.takeLines();
    for (const auto& folder : unlistable) {
        const std::string named = "\"" + (root / folder).string() + "\"";
        const auto warnings = std::count_if(lines.begin(), lines.end(), [&](const kavro_test::LogLine& line) {
            return line.level == LogLevel::WARN && line.message.find(named) != std::string::npos &&
                   line.message.find("cannot list") != std::string::npos;
        });
        if (warnings != 1) faults += std::to_string(warnings) + " warnings name " + folder + "; ";
    }
    if (!store.setCameraId("CAM_1")) faults += "no camera folder; ";
    for (const Type type : {Type::CACHE, Type::TEMP}) {
        const fs::path path = store.getFilePath("new.jpg", type);
        const fs::path expected = root / (type == Type::CACHE ? "cached/CAM_1/new.jpg" : "temp/new.jpg");
        if (path != expected) faults += "answered " + path.string() + "; ";
        if (!writeNew(path, "camera bytes")) faults += "cannot write " + path.string() + "; ";
        if (!liesInRealFolders(root, path)) faults += path.string() + " lies behind a link; ";
        if (!store.addFile(path, type).success) faults += "not added " + path.string() + "; ";
    }
    if (store.getStatistics().cacheBytes != 12) faults += "cache counts other bytes; ";
    store.purge();
    for (const char* folder : {"temp", "cached", "cached/CAM_1"}) {
        if (!fs::is_directory(fs::symlink_status(root / folder))) faults += std::string(folder) + " no real folder; ";
    }
    if (fs::exists(fs::symlink_status(root / "cached/CAM_1/new.jpg"))) faults += "purge left the download; ";
    return faults;
}

TEST(FileStoreDisk, WhatTheCacheFolderHoldsNeitherStopsTheStoreNorLeadsItOutOfTheRoot) {
    const auto link = [](const fs::path& target, const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::create_directory_symlink(target, at);
    };
    const std::vector<DiskCase> cases{
        {"temp is a link to a folder outside", [&](auto& root, auto& outside) { link(outside, root / "temp"); }},
        {"cached is a link to a folder outside", [&](auto& root, auto& outside) { link(outside, root / "cached"); }},
        {"the camera folder is a link to a folder outside",
         [&](auto& root, auto& outside) { link(outside, root / "cached/CAM_1"); }},
        {"links inside temp and cached",
         [&](auto& root, auto& outside) {
             link(outside, root / "temp/into-outside");
             fs::create_directories(root / "cached/CAM_1");
             fs::create_symlink(outside / "keep.txt", root / "cached/CAM_1/old.jpg");
             link(outside / "sub", root / "cached/CAM_2");
         }},
        {"a file where temp goes", [](auto& root, auto&) { writeFile(root / "temp", "x"); }},
        {"a file where cached goes", [](auto& root, auto&) { writeFile(root / "cached", "x"); }},
        {"a file where the camera folder goes",
         [](auto& root, auto&) {
             fs::create_directories(root / "cached");
             writeFile(root / "cached/CAM_1", "x");
         }},
        {"folders nobody may list in cached and temp",
         [](auto& root, auto&) {
             for (const char* folder : {"cached/CAM_2/locked", "temp/locked"}) {
                 fs::create_directories(root / folder);
                 writeFile(root / folder / "inside.jpg", "x");
                 fs::permissions(root / folder, fs::perms::none);
             }
         },
         {"cached/CAM_2/locked", "temp/locked"}},
        {"a root that cannot be written",
         [](auto& root, auto&) {
             fs::create_directories(root / "cached/CAM_1");
             fs::create_directories(root / "temp");
             writeFile(root / "temp/old.dng", "x");
             fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir base;
        const fs::path root = base / "store";
        const fs::path outside = base / "outside";
        fs::create_directories(root);
        fs::create_directories(outside / "sub");
        writeFile(outside / "keep.txt", "keep");
        writeFile(outside / "sub/deep.jpg", "deep");
        c.prepare(root, outside);
        const auto before = snapshot(outside);

        EXPECT_EQ(kavro_test::runUnprivileged({base.path()}, [&] { return startDownloadAndPurge(root, c.unlistable); }),
                  "");
        EXPECT_EQ(snapshot(outside), before);

        // The test's own clean-up must reach every folder again.
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add);
        for (const auto& folder : c.unlistable) fs::permissions(root / folder, fs::perms::owner_all);
    }
}

} // namespace

// Camera file names up to the longest a camera's file system takes get cache files of their own, with room for the
// suffixes of a download in progress.
TEST(FileStoreDisk, LongCameraFileNamesGetCacheFilesTheSystemTakes) {
    TempDir root;
    FileServiceImpl store(root.path(), std::nullopt);
    ASSERT_TRUE(store.setCameraId("CAM_1"));
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string euro = "\u20ac"; // three bytes
    struct Case {
        std::string cameraName;
        FileFormat format;
    };
    const std::vector<Case> cases{
        {"L1000123.JPG", FileFormat::FULL_SIZE_JPG},                                      // kept as it is
        {std::string(250, 'a') + ".JPG", FileFormat::FULL_SIZE_JPG},                      // 254 characters
        {std::string(250, 'a') + ".JPG", FileFormat::SMALL_THUMB},                        // a longer prefix
        {std::string(249, 'a') + "b.JPG", FileFormat::FULL_SIZE_JPG},                     // differs at the end only
        {std::string(200, 'a') + euro + euro + euro + ".DNG", FileFormat::FULL_SIZE_DNG}, // cut between characters
    };
    std::set<fs::path> paths;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cameraName);
        FileInfo file;
        file.uniqueId = id;
        file.name = c.cameraName;
        file.format = c.format;
        file.storage = CameraStorage::SD_CARD;
        const auto name = MediaUtils::getCacheFilename(file);
        ASSERT_TRUE(name);
        const fs::path path = store.getFilePath(*name, MediaUtils::getDownloadType(c.format));
        paths.insert(path);
        if (name->size() <= 250) {
            EXPECT_EQ(path.filename(), *name);
        }
        EXPECT_EQ(path.extension(), fs::path(c.cameraName).extension());
        EXPECT_NO_THROW(toUtf16(path.filename().string())); // whole characters only
        for (const char* suffix : {"", ".part", ".tmp"}) {
            EXPECT_TRUE(writeNew(path.string() + suffix, "x")) << suffix << ": " << std::strerror(errno);
        }
    }
    EXPECT_EQ(paths.size(), cases.size());
}
