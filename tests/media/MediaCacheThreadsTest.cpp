// Preloads of many objects on one task, cached-file paths, rotation through the crop client and the file writer.

#include "DownloadRig.h"

#include "support/ImageFixtures.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace kavro_test {
namespace {

namespace fs = std::filesystem;
using libkavro::FileFormat;
using libkavro::ResultCode;

// A JPG with its thumbnails when `thumbed`, with none otherwise.
simcam::ObjectEntry jpg(uint32_t objectId, bool thumbed) {
    // An object without thumbnail properties still becomes a valid JPG entry, as the list stays
    // empty.
    std::vector<simcam::ObjectProperty> thumbs;
    if (thumbed) thumbs = {u32Property(SmallThumbSize, 1024), u32Property(LargeThumbSize, 1024)};
    // The handle is built with 2 for a JPG, while the tests pass 1 for a DNG. Both kinds of one
    // object number are reached through the same idOf(), so jpg(1, true) and P1.DNG are two files
    // of one media object.
    return cameraFile(vendorHandle(objectId, 2), "P" + std::to_string(objectId) + ".JPG", ShotDate, 4096, thumbs);
}

TEST(MediaCache, APreloadLoadsTheFirstFormatEachObjectHasAndAnswersOnce) {
    // Every object has thumbnails; only the DNGs have either of these.
    const std::vector<FileFormat> thumbs{FileFormat::VIDEO, FileFormat::FULL_SIZE_DNG};
    // `loads` is both the number of read commands expected and, when 0, the sign that no task is
    // handed back. `lines` must all be logged, but other messages may appear beside them.
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        std::vector<FileFormat> formats;
        ResultCode code;
        size_t loads;
        std::vector<std::string> lines;
    };
    // None of the three objects has a VIDEO file, so objects 1 and 3 fall through to the second
    // format, their DNG, and object 2, a lone JPG, has neither. The first case therefore makes 2
    // loads, counts 1 failure and ends in OPERATION_FAILED although two files arrived. An unknown
    // id counts as a failure in the same way. An empty id list is a success, while an empty format
    // list is refused as INVALID_PARAMETER.
    const std::vector<Case> cases{
        {"three, the second a JPG",
         {idOf(1), idOf(2), idOf(3)},
         thumbs,
         ResultCode::OPERATION_FAILED,
         2,
         {"Preloading 3 images...", "Failed to preload 1 images because the requested formats were not available.",
          "Finished preloading 3 images, 1 images failed to download."}},
        {"an unknown id",
         {idOf(0x77), idOf(1)},
         thumbs,
         ResultCode::OPERATION_FAILED,
         1,
         {"Finished preloading 2 images, 1 images failed to download."}},
        {"all there",
         {idOf(1), idOf(3)},
         thumbs,
         ResultCode::SUCCESS,
         2,
         {"Finished preloading 2 images, 0 images failed to download."}},
        {"no ids", {}, thumbs, ResultCode::SUCCESS, 0, {}},
        {"no formats", {idOf(1)}, {}, ResultCode::INVALID_PARAMETER, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case keeps the files and commands of one case out of the next one's
        // counts.
        DownloadRig rig(Road::NETWORK);
        rig.add(cameraFile(vendorHandle(1, 1), "P1.DNG", ShotDate, 4096));
        rig.add(jpg(2, false));
        rig.add(cameraFile(vendorHandle(3, 1), "P3.DNG", ShotDate, 4096));
        ASSERT_TRUE(rig.connect());
        // Capturing starts after the connect, so the lines checked come from the preload.
        ScopedLogCapture log;
        const auto waiter = std::make_shared<ResultWaiter>();
        const auto task =
            rig.media()->preloadMediaObjectFiles(c.ids, c.formats, std::nullopt, libkavro::Priority::NORMAL, waiter);
        // The task is null exactly when nothing is loaded. The waiter must be answered even then,
        // which the next checks rely on.
        EXPECT_EQ(task == nullptr, c.loads == 0);
        const auto result = waiter->wait();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, c.code);
        // Each 4096-byte file is expected to take a single partial read, so commands and loaded
        // files are the same number.
        EXPECT_EQ(rig.commandCount(simcam::op::GetPartialObject), c.loads);
        const auto messages = log.takeMessages();
        for (const auto& line : c.lines) EXPECT_TRUE(logged(messages, line)) << line;
        // wait() can return on the first answer, so the queue is drained before counting;
        // otherwise a late second answer could be missed.
        rig.drainQueue();
        EXPECT_EQ(waiter->count(), 1u);
    }
}

TEST(MediaCache, APreloadCountsAnswersFromTwoThreadsOnce) {
    DownloadRig rig(Road::NETWORK);
    constexpr uint32_t Objects = 24;
    for (uint32_t object = 1; object <= Objects; ++object) rig.add(jpg(object, true));
    ASSERT_TRUE(rig.connect());
    // Every other object is cached: its load answers on the calling thread while the worker answers the others.
    std::vector<std::string> ids;
    for (uint32_t object = 1; object <= Objects; ++object) {
        ids.push_back(idOf(object));
        // Even numbers are loaded ahead, 12 of the 24, and each load is waited for so that its
        // file is cached before the preload starts.
        if (object % 2 == 0) {
            ASSERT_EQ(rig.load(idOf(object), FileFormat::LARGE_THUMB).waiter->wait()->code, ResultCode::SUCCESS);
        }
    }
    // Forgets the 12 thumbnail commands of the loads above, which would otherwise be added to the
    // preload's own.
    rig.camera().clearLog();
    const auto waiter = std::make_shared<ResultWaiter>();
    rig.media()->preloadMediaObjectFiles(ids, {FileFormat::LARGE_THUMB}, std::nullopt, libkavro::Priority::NORMAL,
                                         waiter);
    const auto result = waiter->wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, ResultCode::SUCCESS);
    rig.drainQueue();
    EXPECT_EQ(waiter->count(), 1u);
    // Only the 12 odd objects may reach the camera: 24 / 2. A higher count would mean that a
    // cached thumbnail was fetched again.
    EXPECT_EQ(rig.commandCount(simcam::op::GetThumb), Objects / 2);
}

TEST(MediaCache, ACachedFileIsFoundOnlyWhereTheCacheKeepsIt) {
    DownloadRig rig(Road::NETWORK);
    rig.add(jpg(1, true));
    rig.add(cameraFile(vendorHandle(1, 1), "P1.DNG", ShotDate, 4096));
    rig.add(jpg(2, true));
    ASSERT_TRUE(rig.connect());
    const auto large = rig.load(idOf(1), FileFormat::LARGE_THUMB).waiter->wait();
    const auto dng = rig.load(idOf(1), FileFormat::FULL_SIZE_DNG).waiter->wait();
    // Both results are dereferenced below, so the test stops here if either load failed.
    ASSERT_TRUE(loaded(large) && loaded(dng));
    // The DNG is shown to be on disk first, so the empty answer for it below comes from its format
    // and not from a missing file.
    ASSERT_TRUE(fs::exists(loaded(dng)->path));
    struct Case {
        std::string id;
        FileFormat format;
        std::optional<std::string> path;
    };
    const std::vector<Case> cases{
        {idOf(1), FileFormat::LARGE_THUMB, loaded(large)->path},
        {idOf(1), FileFormat::FULL_SIZE_DNG, std::nullopt}, // downloaded, but never a cached format
        {idOf(2), FileFormat::LARGE_THUMB, std::nullopt},   // not loaded
        {idOf(2), FileFormat::VIDEO, std::nullopt},         // no such file
        {idOf(0x77), FileFormat::LARGE_THUMB, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + std::to_string(static_cast<int>(c.format)));
        EXPECT_EQ(rig.media()->getMediaObjectFileCacheUrl(c.id, c.format), c.path);
    }
}

TEST(MediaCache, RotationGoesThroughTheCropClientAndWritesKeepOrReplaceAsAsked) {
    DownloadRig rig(Road::NETWORK);
    const auto crops = std::make_shared<RecordingCropClient>();
    rig.dependencies().cropClient = crops;
    ASSERT_TRUE(rig.connect());
    rig.media()->rotateCachedImage("/some/image.jpg", libkavro::ImageOrientation::LEFT);
    rig.media()->rotateCachedImage("", libkavro::ImageOrientation::LEFT);
    // Comparing the whole list also proves that the empty path never reached the crop client.
    EXPECT_EQ(crops->calls(), (std::vector<RecordingCropClient::Call>{{"/some/image.jpg", 0, 0, 0, 0}}));

    TempDir dir;
    const std::string existing = (dir / "existing").string();
    writeFileBytes(existing, {1, 2, 3});
    // Links planted where a file goes: what they name is never written.
    TempDir elsewhere;
    writeFileBytes(elsewhere / "photo.jpg", {6, 6, 6});
    // One link has a target and the other has none, which separates replacing a link from
    // following it to overwrite or create a file.
    fs::create_symlink(elsewhere / "photo.jpg", dir / "linked");
    fs::create_symlink(elsewhere / "planted.jpg", dir / "dangling");
    struct Case {
        const char* name;
        std::string path;
        std::vector<uint8_t> bytes;
        bool overwrite;
        bool answer;
        std::optional<std::vector<uint8_t>> content; // empty: nothing there
    };
    // The order matters: "kept" and "replaced" share one path, so the first must find {1, 2, 3}
    // before the second writes {9}. Keeping a file and being given no bytes both answer true
    // though nothing is written; only the missing folder answers false. The dangling link is
    // replaced even without overwrite, as no file exists behind it.
    const std::vector<Case> cases{
        {"no bytes", (dir / "none").string(), {}, true, true, std::nullopt},
        {"kept", existing, {9}, false, true, std::vector<uint8_t>{1, 2, 3}},
        {"replaced", existing, {9}, true, true, std::vector<uint8_t>{9}},
        {"new", (dir / "new").string(), {4, 5}, false, true, std::vector<uint8_t>{4, 5}},
        {"no folder", (dir / "missing" / "file").string(), {4}, true, false, std::nullopt},
        {"a link to a file elsewhere", (dir / "linked").string(), {7}, true, true, std::vector<uint8_t>{7}},
        {"a dangling link", (dir / "dangling").string(), {8}, false, true, std::vector<uint8_t>{8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rig.media()->writeToFile(c.path, c.bytes, c.overwrite), c.answer);
        EXPECT_EQ(fs::exists(c.path) ? std::optional(readFileBytes(c.path)) : std::nullopt, c.content);
        // exists() and the read above follow links, so they would also pass if the bytes had gone
        // through to the target. This check shows that the link itself gave way to a file.
        EXPECT_FALSE(fs::is_symlink(c.path));
    }
    EXPECT_EQ(readFileBytes(elsewhere / "photo.jpg"), (std::vector<uint8_t>{6, 6, 6}));
    EXPECT_FALSE(fs::exists(elsewhere / "planted.jpg"));
    std::set<std::string> left; // no temporary file stays behind
    for (const auto& entry : fs::directory_iterator(dir.path())) left.insert(entry.path().filename().string());
    // "none" and "missing" are absent too, so the writes that stored nothing created nothing.
    EXPECT_EQ(left, (std::set<std::string>{"dangling", "existing", "linked", "new"}));
}

// The camera's cache folder replaced by a link to a folder of the user's after the connect made it: the next load
// of each kind lands in a real camera folder below the root, and the user's folder stays as it was.
TEST(MediaCache, ACameraFolderTurnedIntoALinkLeadsNoLoadOutOfTheCache) {
    for (const Road road : {Road::NETWORK, Road::USB}) {
        SCOPED_TRACE(roadName(road));
        DownloadRig rig(road);
        rig.add(jpg(1, true));
        ASSERT_TRUE(rig.connect());
        TempDir users;
        writeFileBytes(users / "own.jpg", {1});
        for (const FileFormat format : {FileFormat::LARGE_THUMB, FileFormat::FULL_SIZE_JPG}) {
            const fs::path path = rig.downloadPath(idOf(1), format);
            const fs::path folder = path.parent_path();
            // The link can only be created once its name is free. remove_all() deletes a link
            // itself without entering its target, so the user's folder is not touched here.
            fs::remove_all(folder);
            fs::create_directory_symlink(users.path(), folder);
            const auto result = rig.load(idOf(1), format).waiter->wait();
            ASSERT_EQ(result->code, ResultCode::SUCCESS);
            EXPECT_EQ(loaded(result)->path, path.string());
            // symlink_status() does not follow links. The path text would be equal through the
            // link as well, so only these two checks prove that the folder and file are real.
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        }
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(users.path())) left.insert(entry.path().filename().string());
        // Checked after both formats, so a stray file from either load would show up beside
        // own.jpg.
        EXPECT_EQ(left, std::set<std::string>{"own.jpg"});
    }
}

} // namespace
} // namespace kavro_test
