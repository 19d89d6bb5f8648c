// Thumbnail loads that patch in the Exif of the object's photo: what each answers, once, and what it leaves in the
// cache, on a camera that lists nothing but handles and on one whose small thumbnails are broken.

#include "DownloadRig.h"

#include "simcam/Codes.h"
#include "support/ExternalTool.h"
#include "support/ImageFixtures.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavro_test {
namespace {

using libkavro::FileFormat;
using libkavro::LoadedFrom;
using libkavro::ResultCode;

// The camera's files of one shot: the handles, the one whose thumbnails the camera serves for the shot and the one
// whose head carries the shot's Exif.
struct Shot {
    const char* name;
    std::vector<simcam::ObjectEntry> files;
};

std::vector<Shot> shots() {
    const auto thumb = readFileBytes(imageFixture("plain.jpg"));
    const auto head = readFileBytes(imageFixture("exif-le.jpg"));
    const std::vector<simcam::ObjectProperty> large{u32Property(LargeThumbSize, static_cast<uint32_t>(thumb.size()))};
    auto jpg = cameraFile(vendorHandle(1, 2), "L1.JPG", ShotDate, head.size(), large);
    jpg.head = head;
    jpg.thumbnails = {{1, thumb}};
    auto pairDng = cameraFile(vendorHandle(2, 1), "L2.DNG", ShotDate, 90'000, large);
    pairDng.thumbnails = {{1, thumb}};
    auto pairJpg = cameraFile(vendorHandle(2, 2), "L2.JPG", ShotDate, head.size(), large);
    pairJpg.head = head;
    pairJpg.thumbnails = {{1, thumb}};
    return {{"JPG", {jpg}}, {"DNG+JPG", {pairDng, pairJpg}}};
}

// A camera that refuses the vendor object property list lists handles only: a load learns its files' names, sizes
// and so their unique ids from its own property requests.
TEST(ThumbnailLoad, ALargeThumbnailOnACameraListingOnlyHandlesAnswersWhatItFetched) {
    for (const auto& shot : shots()) {
        SCOPED_TRACE(shot.name);
        DownloadRig rig(Road::NETWORK);
        for (const auto& file : shot.files) rig.add(file);
        rig.camera().injectFault(simcam::vop::KAGetObjectPropList,
                                 simcam::Fault::respond(simcam::rc::OperationNotSupported, 1000));
        ASSERT_TRUE(rig.connect());
        const std::string id = libkavro::getObjectIdFromHandleAsString(shot.files.front().handle);
        const auto store = rig.dependencies().fileService;
        const size_t cachedBefore = store->getStatistics().cacheFileCount;

        const auto first = rig.load(id, FileFormat::LARGE_THUMB);
        const auto result = first.waiter->wait();
        ASSERT_TRUE(result);
        ASSERT_EQ(result->code, ResultCode::SUCCESS);
        rig.drainQueue();
        EXPECT_EQ(first.waiter->count(), 1u);
        const std::string path = loaded(result)->path;
        EXPECT_EQ(loaded(result)->loadedFrom, LoadedFrom::CAMERA);

        // The thumbnail, with the photo's Exif, tagged with its unique id, kept by the file store beside the head.
        const auto object = rig.media()->getObjectInfo(id);
        const auto uniqueId = libkavro::getFileInfo(*object, FileFormat::LARGE_THUMB)->uniqueId;
        ASSERT_TRUE(uniqueId);
        EXPECT_EQ(rig.media()->getUniqueImageId(path), uniqueId);
        EXPECT_EQ(exifToolTags(path).at("EXIF:Model"),
                  exifToolTags(imageFixture("exif-le.jpg").string()).at("EXIF:Model"));
        EXPECT_EQ(store->getStatistics().cacheFileCount, cachedBefore + 2) << "the thumbnail and the head";

        // A second load answers from the cache, before it returns, without traffic.
        rig.camera().clearLog();
        const auto second = rig.load(id, FileFormat::LARGE_THUMB);
        EXPECT_EQ(second.answeredAtOnce, 1u);
        EXPECT_FALSE(second.task);
        EXPECT_EQ(loaded(second.waiter->wait())->loadedFrom, LoadedFrom::CACHE);
        EXPECT_EQ(loaded(second.waiter->wait())->path, path);
        rig.drainQueue();
        EXPECT_EQ(second.waiter->count(), 1u);
        EXPECT_EQ(rig.commandCount(0), 0u);
    }
}

} // namespace
} // namespace kavro_test
