// Thumbnail loads that patch in the Exif of the object's photo: what each answers, once, and what it leaves in the
// cache, on a camera that lists nothing but handles and on one whose small thumbnails are broken.

#include "DownloadRig.h"

#include "connection/ServiceFactory.h"
#include "simcam/Codes.h"
#include "support/ExternalTool.h"
#include "support/ImageFixtures.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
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

        // A second load answers from the cache, before it returns (no delivery of its 100 % under way: the
        // listener's line is held), without traffic.
        rig.camera().clearLog();
        const auto hold = rig.holdListener();
        ASSERT_TRUE(hold);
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

// The media service of a camera whose small thumbnails are broken: its thumbnail road finds none, as that camera's
// answer does, and leaves every other format to the camera.
class BrokenSmallThumbs : public libkavro::IPPTMediaServiceImpl {
public:
    using IPPTMediaServiceImpl::IPPTMediaServiceImpl;
    libkavro::SubTask makeLoadThumbNailSubTask(const std::shared_ptr<libkavro::MediaObjectInfo>& object,
                                               const libkavro::FileInfo& file,
                                               const std::shared_ptr<libkavro::LoadProgress>& progress) override {
        if (file.format == FileFormat::SMALL_THUMB)
            return libkavro::SubTask::make(libkavro::Result(ResultCode::DOES_NOT_EXIST, libkavro::makeResultPayload()));
        return IPPTMediaServiceImpl::makeLoadThumbNailSubTask(object, file, progress);
    }
};

TEST(ThumbnailLoad, ASmallThumbnailRetriedAsLargeAnswersOnceWithTheLargeOne) {
    const std::map<libkavro::FeatureFlag, std::set<libkavro::CameraModel>> flags{
        {libkavro::FeatureFlag::EPPN_NUBREX_USE_LARGE_THUMB_WHEN_SMALL_THUMB_IS_BROKEN,
         {libkavro::CameraModel::KAVRO_NUBREX}}};
    DownloadRig rig(Road::NETWORK, "KAVRO HESMO7", flags);
    auto factory = std::make_shared<libkavro::ServiceFactory>(*rig.dependencies().serviceFactory);
    factory->createMediaService = [](const libkavro::Dependencies& dependencies,
                                     const std::shared_ptr<libkavro::IPPTConnectionServiceImpl>& connection) {
        auto service = std::make_shared<BrokenSmallThumbs>(dependencies, connection);
        const std::weak_ptr<BrokenSmallThumbs> weak = service;
        return libkavro::CreatedMediaService{service, [weak](std::function<void(int)> progress) {
                                                 const auto locked = weak.lock();
                                                 return locked && locked->browseMediaObjects(progress);
                                             }};
    };
    rig.dependencies().serviceFactory = factory;
    const std::vector<uint8_t> large{4, 5, 6, 7};
    auto entry = cameraFile(vendorHandle(1, 2), "R1.JPG", ShotDate, 4'000,
                            {u32Property(SmallThumbSize, 3), u32Property(LargeThumbSize, 4)});
    entry.thumbnails = {{0, {1, 2, 3}}, {1, large}};
    rig.add(entry);
    ASSERT_TRUE(rig.connect());
    ScopedLogCapture log;
    const auto load = rig.load(idOf(1), FileFormat::SMALL_THUMB);
    const auto result = load.waiter->wait();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->code, ResultCode::SUCCESS);
    rig.drainQueue();
    EXPECT_EQ(load.waiter->count(), 1u);
    EXPECT_EQ(loaded(result)->path, rig.downloadPath(idOf(1), FileFormat::LARGE_THUMB));
    EXPECT_EQ(loaded(result)->loadedFrom, LoadedFrom::CAMERA);
    auto bytes = readFileBytes(loaded(result)->path);
    bytes.resize(std::min(bytes.size(), large.size()));
    EXPECT_EQ(bytes, large);
    const auto messages = log.takeMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "MediaServiceImpl: could not load SmallThumb so instead trying to load LargeThumb"),
              1);
    std::vector<std::vector<uint32_t>> asked;
    for (const auto& container : rig.camera().received())
        if (container.type == simcam::ContainerType::COMMAND && container.code == simcam::op::GetThumb)
            asked.push_back(container.params());
    EXPECT_EQ(asked, (std::vector<std::vector<uint32_t>>{{vendorHandle(1, 2), 1}}));
}

} // namespace
} // namespace kavro_test
