// The catalogue as the network connect lists it from the simulated camera: the handles, the paged object
// property lists (every page read by tshark), the faults a camera may show on the way, the files of one shot and
// the corrections by model.

#include "CatalogueRig.h"
#include "DownloadRig.h"

#include "files/MediaUtils.h"
#include "foundation/ScopeGuard.h"
#include "media/MediaObjectFiles.h"
#include "media/ObjectHandles.h"
#include "simcam/Codes.h"
#include "support/LogCapture.h"
#include "support/ThreadSync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fmt/format.h>
#include <string>
#include <thread>
#include <vector>

namespace kavro_test {
namespace {

using libkavro::FileFormat;
using libkavro::MediaObjectInfo;
using libkavro::ProgressUpdateStatus;
using libkavro::ResultCode;

constexpr uint16_t KAGetObjectPropList = 0x9037;

// Seconds after 2024-01-01 00:00:00 as the camera's date text.
std::string dateAt(int seconds) {
    return fmt::format("20240101T{:02}{:02}{:02}.0", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::vector<FileFormat> formatsOf(const MediaObjectInfo& object) {
    std::vector<FileFormat> formats;
    for (const auto& file : object.files) formats.push_back(file.format);
    return formats;
}

const libkavro::FileInfo& fileOf(const MediaObjectInfo& object, FileFormat format) {
    const auto* file = libkavro::getFileInfo(object, format);
    if (!file) throw std::runtime_error("no file of that format");
    return *file;
}

// The property-list requests of the command channel, each answered in its transaction, as tshark reads them.
// Disconnects first, so that no keep-alive is half received when the capture is written.
size_t propListPages(CatalogueRig& rig) {
    if (rig.connection) rig.connection->disconnect(libkavro::DisconnectMethod::NORMAL);
    const Dissection dissection = rig.net.dissect();
    EXPECT_THAT(dissection.problems, testing::IsEmpty());
    const auto& command = dissection.streams.at(0);
    size_t pages = 0;
    for (auto each = command.begin(); each != command.end(); ++each) {
        if (each->type != "6" || each->code != std::to_string(KAGetObjectPropList)) continue;
        ++pages;
        EXPECT_NE(
            std::find_if(each, command.end(),
                         [&](const Decoded& d) { return d.type == "7" && d.transactionId == each->transactionId; }),
            command.end())
            << *each;
    }
    return pages;
}

std::vector<uint16_t> percentagesOf(const ProgressRecorder& recorder) {
    std::vector<uint16_t> reported;
    for (const auto& each : recorder.updates()) {
        if (each.status == ProgressUpdateStatus::IN_PROGRESS && each.progress) reported.push_back(*each.progress);
    }
    return reported;
}

// An application that takes its time over the first percentage: it waits there until `release` opens.
class SlowProgress : public ProgressRecorder {
public:
    Gate reached, release;

    void onUpdate(const libkavro::ProgressUpdate& update) override {
        ProgressRecorder::onUpdate(update);
        if (update.status != ProgressUpdateStatus::IN_PROGRESS || reached.isOpen()) return;
        reached.open();
        release.wait();
    }
};

TEST(CatalogueListing, ProgressReachesTheApplicationWhileTheListingRunsAndASlowOneHearsTheLatest) {
    CatalogueRig rig;
    for (uint32_t i = 1; i <= 500; ++i) rig.add(cameraFile(vendorHandle(i, 2), "A.JPG", dateAt(1), 10));
    // Ten pages of 10 % each; the sixth waits at the camera until the test opens it.
    const auto page = std::make_shared<simcam::Gate>();
    simcam::Fault held;
    held.gate = page;
    held.passFirst = 5;
    rig.net.camera->injectFault(KAGetObjectPropList, held);
    const auto recorder = std::make_shared<SlowProgress>();
    std::optional<libkavro::ProgressUpdate> update;
    std::jthread connecting([&] { update = rig.connect(nullptr, recorder); });
    const zun::ScopeGuard ended([&] {
        recorder->release.open();
        page->open();
    });

    // A percentage comes while the listing goes on; the application holds it meanwhile.
    ASSERT_TRUE(recorder->reached.wait(std::chrono::seconds(5))) << "no progress before the last page";
    ASSERT_TRUE(page->waitUntilReached(std::chrono::seconds(5)));
    recorder->release.open();
    // Still before the last page: the latest percentage (50, five pages), not the pages it missed one by one. The
    // percentage the application held may be any of the first five, as its delivery started.
    ASSERT_TRUE(waitUntil([&] { return percentagesOf(*recorder).back() == 50; }, std::chrono::seconds(5)))
        << testing::PrintToString(percentagesOf(*recorder));
    const auto heard = percentagesOf(*recorder);
    EXPECT_LE(heard.size(), 2u) << testing::PrintToString(heard);
    EXPECT_TRUE(recorder->finalUpdates().empty());

    page->open();
    connecting.join();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->code, ResultCode::SUCCESS);
    const auto reported = percentagesOf(*recorder);
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back(), 100);
    EXPECT_TRUE(std::ranges::is_sorted(reported) && std::ranges::adjacent_find(reported) == reported.end());
    // Nothing of the listing after the connect's answer.
    const auto all = recorder->updates();
    EXPECT_NE(all.back().status, ProgressUpdateStatus::IN_PROGRESS);
    EXPECT_EQ(rig.media()->getAllMediaObjectIds().size(), 500u);
}

TEST(CatalogueListing, PagesOfFiftyFillTheCatalogueWithProgressAndTheNewestFirst) {
    for (const int count : {0, 1, 50, 51, 2000}) {
        SCOPED_TRACE(count);
        CatalogueRig rig;
        for (int i = 0; i < count; ++i) {
            rig.add(cameraFile(vendorHandle(static_cast<uint32_t>(i + 1), 2), fmt::format("IMG_{:04}.JPG", i),
                               dateAt(i), 1000 + static_cast<uint64_t>(i)));
        }
        const auto recorder = std::make_shared<ProgressRecorder>();
        ScopedLogCapture log;
        const auto update = rig.connect(nullptr, recorder);
        ASSERT_TRUE(update);
        ASSERT_EQ(update->code, ResultCode::SUCCESS);
        if (count > 0) { // a camera that lists no thumbnail sizes: said of each thumbnail
            const std::string lead =
                "MediaServiceImpl: not enough metadata to accurately generate a full unique id for ";
            EXPECT_THAT(log.takeMessages(),
                        testing::IsSupersetOf({lead + "IMG_0000 LARGE_THUMB", lead + "IMG_0000 SMALL_THUMB"}));
        }

        std::vector<uint16_t> expected;
        for (int loaded = 50;; loaded += 50) {
            if (count == 0) break;
            const auto percent = static_cast<uint16_t>(std::min(loaded, count) * 100 / count);
            if (expected.empty() || expected.back() != percent) expected.push_back(percent);
            if (loaded >= count) break;
        }
        // Delivered while the listing goes on: an application slower than the pages hears the latest, so a
        // percentage may be passed over, never repeated or heard out of order; the last is always heard.
        const auto reported = percentagesOf(*recorder);
        EXPECT_TRUE(std::ranges::includes(expected, reported)) << testing::PrintToString(reported);
        EXPECT_TRUE(std::ranges::is_sorted(reported) && std::ranges::adjacent_find(reported) == reported.end());
        if (!expected.empty()) {
            ASSERT_FALSE(reported.empty());
            EXPECT_EQ(reported.back(), expected.back());
        }

        const auto ids = rig.media()->getAllMediaObjectIds();
        ASSERT_EQ(ids.size(), static_cast<size_t>(count));
        EXPECT_TRUE(rig.media()->isInitialized());
        if (count > 0) {
            EXPECT_EQ(ids.front(), libkavro::getObjectIdFromHandleAsString(vendorHandle(count, 2)));
            EXPECT_EQ(ids.back(), "0x1");
            EXPECT_EQ(rig.media()->getLatestMediaObjectId(), "0x1"); // the camera's first, before the sort
            const auto last = rig.object(ids.front());
            ASSERT_TRUE(last);
            EXPECT_EQ(last->name, fmt::format("IMG_{:04}", count - 1));
            EXPECT_EQ(fileOf(*last, FileFormat::FULL_SIZE_JPG).size, 1000 + count - 1);
        }
        // Every page, and the buffer reset after them.
        EXPECT_EQ(propListPages(rig), static_cast<size_t>(std::max(1, (count + 49) / 50)) + 1);
    }
}

// An ordinary camera's connect, listing and disconnect tell the user nothing to worry about: a property the camera
// lacks, its card's ordinary objects (thumbnails whose sizes come with their load) and the end of the closed
// connection are no warnings, so the lines a card of any size gives stay as they are.
TEST(CatalogueListing, AnOrdinaryConnectListingAndDisconnectLogNoWarnings) {
    for (const uint32_t count : {20u, 400u}) {
        SCOPED_TRACE(count);
        CatalogueRig rig;
        for (uint32_t i = 1; i <= count; ++i)
            rig.add(cameraFile(vendorHandle(i, i % 2 == 0 ? 2 : 1), fmt::format("IMG_{:04}.JPG", i), dateAt(1), 10));
        ScopedLogCapture log;
        ASSERT_EQ(rig.connect()->code, ResultCode::SUCCESS);
        ASSERT_EQ(rig.media()->getAllMediaObjectIds().size(), count);
        rig.connection->disconnect(libkavro::DisconnectMethod::NORMAL);
        std::vector<LogLine> warnings;
        for (auto& line : log.takeLines())
            if (line.level >= libkavro::LogLevel::WARN) warnings.push_back(std::move(line));
        EXPECT_THAT(warnings, testing::IsEmpty());
    }
    // The USB road lists nothing at its connect: its objects are catalogued as the camera announces them.
    DownloadRig usb(Road::USB);
    for (uint32_t i = 1; i <= 20; ++i)
        usb.add(cameraFile(vendorHandle(i, 2), fmt::format("IMG_{:04}.JPG", i), dateAt(1), 10));
    ScopedLogCapture log;
    ASSERT_TRUE(usb.connect());
    usb.connection->disconnect(libkavro::DisconnectMethod::NORMAL);
    std::vector<LogLine> warnings;
    for (auto& line : log.takeLines())
        if (line.level >= libkavro::LogLevel::WARN) warnings.push_back(std::move(line));
    EXPECT_THAT(warnings, testing::IsEmpty());
}

TEST(CatalogueListing, TheHandleListMustHoldExactlyItsCount) {
    struct Case {
        std::vector<uint8_t> data;
        bool connects;
        std::string error;
    };
    const std::vector<Case> cases{
        {{2, 0, 0, 0, 0x12, 0x10, 0, 0x80, 0x22, 0x10, 0, 0x80}, true, ""},
        {{2, 0, 0, 0, 0x12, 0x10, 0, 0x80, 0x22, 0x10, 0},
         false,
         "IPPTMediaServiceImpl: GetObjectHandles response contains invalid data size 7 for 2 objects"},
        {{3, 0, 0, 0, 0x12, 0x10, 0, 0x80, 0x22, 0x10, 0, 0x80},
         false,
         "IPPTMediaServiceImpl: GetObjectHandles response contains invalid data size 8 for 3 objects"},
        {{2, 0, 0}, false, "IPPTMediaServiceImpl: GetObjectHandles response is too short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.size());
        CatalogueRig rig;
        rig.net.camera->registerOperation(
            {simcam::op::GetObjectHandles, false, true, [data = c.data](simcam::CameraState&, const simcam::Request&) {
                 return simcam::Reply::withData(simcam::DataIn::bytes(data));
             }});
        ScopedLogCapture log;
        const auto update = rig.connect();
        ASSERT_TRUE(update);
        EXPECT_EQ(update->code, c.connects ? ResultCode::SUCCESS : ResultCode::CONNECTION_FAILED);
        if (c.connects) {
            EXPECT_EQ(rig.media()->getAllMediaObjectIds(), (std::vector<std::string>{"0x102", "0x101"}));
        } else {
            EXPECT_THAT(log.takeMessages(), testing::Contains(c.error));
        }
    }
}

TEST(CatalogueListing, ACameraWithoutThePropertyListStillGetsItsHandlesAndOtherFaultsEndTheListing) {
    struct Case {
        simcam::Fault fault;
        std::shared_ptr<simcam::CatalogueScript> script;
        bool connects;
        std::string log;
        size_t pages; // property-list requests, the reset included
    };
    const auto script = [](std::optional<uint32_t> repeat, std::optional<std::vector<uint32_t>> params) {
        auto made = std::make_shared<simcam::CatalogueScript>();
        made->repeatNextHandle = repeat;
        made->params = std::move(params);
        return made;
    };
    const std::string unsupported = "IPPTMediaServiceImpl: camera does not support KaGetObjectPropList";
    const std::vector<Case> cases{
        {simcam::Fault::respond(0x201D), nullptr, true, unsupported + " (0x201d)", 2},
        {simcam::Fault::respond(0x2005), nullptr, true, unsupported + " (0x2005)", 2},
        {simcam::Fault::respond(0xA808), nullptr, true, unsupported + " (0xa808)", 2},
        {simcam::Fault::respond(0xA807), nullptr, true, unsupported + " (0xa807)", 2},
        {simcam::Fault::respond(0x2002), nullptr, false, "", 1},
        {{},
         script(std::nullopt, std::vector<uint32_t>{0}),
         true,
         "IPPTMediaServiceImpl: browse failed - KAGetObjectPropList returned too few response parameters (1)",
         2},
        {{},
         script(std::nullopt, std::vector<uint32_t>{0, 0, 5}),
         true,
         "IPPTMediaServiceImpl: browse failed - KAGetObjectPropList returned unused parameters that are not equal to 0",
         2},
        // A camera that names its first page's successor again and again: the second time ends the listing.
        {{},
         script(vendorHandle(1, 2), std::nullopt),
         true,
         "IPPTMediaServiceImpl: KAGetObjectPropList named the next handle 0x80000012 a second time - ending the "
         "listing",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        CatalogueRig rig(c.script);
        for (uint32_t i = 1; i <= 60; ++i) rig.add(cameraFile(vendorHandle(i, 2), "A.JPG", dateAt(1), 10));
        if (c.fault.respondWith) rig.net.camera->injectFault(KAGetObjectPropList, c.fault);
        ScopedLogCapture log;
        const auto update = rig.connect();
        ASSERT_TRUE(update);
        ASSERT_EQ(update->code, c.connects ? ResultCode::SUCCESS : ResultCode::CONNECTION_FAILED);
        if (c.connects) {
            EXPECT_THAT(log.takeMessages(), testing::Contains(c.log));
            EXPECT_EQ(rig.media()->getAllMediaObjectIds().size(), 60u);
        }
        EXPECT_EQ(propListPages(rig), c.pages);
    }
}

// A camera that lies about its catalogue ends the listing within the bounds its handle list and the library set.
TEST(CatalogueListing, AMisbehavingCameraEndsTheListingWithinItsBounds) {
    struct Case {
        std::string name;
        simcam::CatalogueScript script;
        uint32_t objects; // on the camera
        size_t bound;     // objects one listing takes in
        std::string log;  // a WARN the listing must log, when not empty
        size_t pages;     // property-list requests, the reset included
        size_t ids;
    };
    const auto script = [](auto&& change) {
        simcam::CatalogueScript made;
        change(made);
        return made;
    };
    const auto endless = script([](auto& s) { s.freshNextPages = 1000; });
    const std::vector<Case> cases{
        {"endless", endless, 60, 1000,
         "IPPTMediaServiceImpl: KAGetObjectPropList asked for 2 pages, all that 60 objects need - ending the listing",
         3, 60},
        {"nothing new", script([](auto& s) { s.freshNextPages = 1000, s.listFromStart = true; }), 160, 1000,
         "IPPTMediaServiceImpl: KAGetObjectPropList page brought no new object - ending the listing", 3, 160},
        {"remaining stays", script([](auto& s) { s.remaining = 500; }), 160, 1000,
         "IPPTMediaServiceImpl: KAGetObjectPropList said 500 objects remain after 500 - ending the listing", 3, 160},
        {"handles it does not have", script([](auto& s) { s.extraHandles = 1000; }), 60, 100,
         "IPPTMediaServiceImpl: the camera named 1060 objects, more than the 100 one listing takes in - listing the "
         "first 100",
         3, 100},
        {"at the bound", {}, 60, 60, "", 3, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CatalogueRig rig(std::make_shared<simcam::CatalogueScript>(c.script));
        rig.net.dependencies.configuration.maxListedObjects = c.bound;
        for (uint32_t i = 1; i <= c.objects; ++i) rig.add(cameraFile(vendorHandle(i, 2), "A.JPG", dateAt(1), 10));
        ScopedLogCapture log;
        const auto update = rig.connect();
        ASSERT_TRUE(update);
        ASSERT_EQ(update->code, ResultCode::SUCCESS);
        const auto messages = log.takeMessages();
        if (!c.log.empty()) {
            EXPECT_THAT(messages, testing::Contains(c.log));
        }
        if (c.log.empty()) {
            EXPECT_THAT(messages, testing::Each(testing::Not(testing::AnyOf(testing::HasSubstr("ending the listing"),
                                                                            testing::HasSubstr("takes in")))));
        }
        EXPECT_EQ(rig.media()->getAllMediaObjectIds().size(), c.ids);
        EXPECT_EQ(propListPages(rig), c.pages);
    }
}

TEST(CatalogueListing, TheFilesOfOneShotMakeOneObjectNamedAfterItsFile) {
    const uint32_t dng = vendorHandle(0x123, 1);
    const uint32_t jpg = vendorHandle(0x123, 2);
    struct Case {
        std::vector<uint32_t> handles;
        std::vector<FileFormat> formats;
        bool embeddedJpg;
    };
    const std::vector<Case> cases{
        {{dng, jpg},
         {FileFormat::FULL_SIZE_DNG, FileFormat::LARGE_THUMB, FileFormat::SMALL_THUMB, FileFormat::FULL_SIZE_JPG},
         false},
        {{jpg}, {FileFormat::FULL_SIZE_JPG, FileFormat::LARGE_THUMB, FileFormat::SMALL_THUMB}, false},
        {{dng},
         {FileFormat::FULL_SIZE_DNG, FileFormat::LARGE_THUMB, FileFormat::SMALL_THUMB, FileFormat::FULL_SIZE_JPG},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handles.size() * 10 + (c.handles.front() & 0xF));
        CatalogueRig rig;
        for (const uint32_t handle : c.handles) {
            const bool isDng = (handle & 0xF) == 1;
            // The DNG is rated first; the JPG's later rating does not change the mark.
            rig.add(cameraFile(handle, isDng ? "L1000123.DNG" : "L1000123.JPG", dateAt(5), isDng ? 3000 : 2000,
                               {u16Property(0xDC8A, isDng ? 5 : 0), u32Property(0xDC82, 700)}));
        }
        const auto update = rig.connect();
        ASSERT_TRUE(update);
        ASSERT_EQ(update->code, ResultCode::SUCCESS);
        EXPECT_EQ(rig.media()->getAllMediaObjectIds(), std::vector<std::string>{"0x123"});
        const auto object = rig.object("0x123");
        ASSERT_TRUE(object);
        EXPECT_EQ(formatsOf(*object), c.formats);
        EXPECT_EQ(object->name, "L1000123");
        EXPECT_EQ(object->favorite, std::optional<bool>((c.handles.front() & 0xF) == 1));
        EXPECT_EQ(fileOf(*object, FileFormat::LARGE_THUMB).name, "L1000123.JPG");
        EXPECT_EQ(fileOf(*object, FileFormat::SMALL_THUMB).name, "L1000123.JPG");
        EXPECT_EQ(fileOf(*object, FileFormat::LARGE_THUMB).size, 700);
        EXPECT_EQ(fileOf(*object, FileFormat::FULL_SIZE_JPG).embedded, c.embeddedJpg);
        // A JPG file of its own keeps what its properties say; the preview is named after the shot.
        EXPECT_EQ(fileOf(*object, FileFormat::FULL_SIZE_JPG).size, c.embeddedJpg ? -1 : 2000);
        EXPECT_EQ(fileOf(*object, FileFormat::FULL_SIZE_JPG).name, "L1000123.JPG");
    }
}

TEST(CatalogueListing, ModelsCorrectTheirThumbnails) {
    struct Case {
        std::string model;
        uint32_t videoNibble;
        bool prasko; // else the models that drop a DNG's small thumbnail
    };
    // Names of the settings database for models 23 to 28.
    const std::vector<Case> cases{
        {"KAVRO ORVAN5", 9, true},
        {"e65984b5b9b0b491aed1224f444f6fbd", 9, true},
        {"657f2055fa7969fb63351710fec61f35", 9, true},
        {"e97fa28e7254b85ad00357e186010951", 8, false},
        {"8b4fd7c94c952f8cbb41ba0b7b1a1c50", 8, false},
        {"2d226ea5505dcdb4817e6d3b0c843a0d", 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        CatalogueRig rig(nullptr, c.model);
        // A DNG turned right with a medium thumbnail, one lying as taken, and a video.
        rig.add(cameraFile(vendorHandle(1, 1), "R.DNG", dateAt(1), 3000,
                           {u16Property(0xD800, 6), u32Property(0xD858, 90)}));
        rig.add(cameraFile(vendorHandle(2, 1), "T.DNG", dateAt(2), 3000,
                           {u16Property(0xD800, 1), u32Property(0xD858, 90)}));
        rig.add(cameraFile(vendorHandle(3, c.videoNibble), "V.MP4", dateAt(3), 9000));
        const auto update = rig.connect();
        ASSERT_TRUE(update);
        ASSERT_EQ(update->code, ResultCode::SUCCESS);
        const auto turned = rig.object("0x1");
        const auto upright = rig.object("0x2");
        const auto video = rig.object("0x3");
        ASSERT_TRUE(turned && upright && video);
        if (c.prasko) {
            EXPECT_EQ(std::pair(fileOf(*turned, FileFormat::LARGE_THUMB).width,
                                fileOf(*turned, FileFormat::LARGE_THUMB).height),
                      std::pair(1408, 2112));
            EXPECT_EQ(std::pair(fileOf(*turned, FileFormat::MEDIUM_THUMB).width,
                                fileOf(*turned, FileFormat::MEDIUM_THUMB).height),
                      std::pair(480, 720));
            EXPECT_EQ(std::pair(fileOf(*upright, FileFormat::LARGE_THUMB).width,
                                fileOf(*upright, FileFormat::LARGE_THUMB).height),
                      std::pair(2112, 1408));
            EXPECT_TRUE(libkavro::getFileInfo(*upright, FileFormat::SMALL_THUMB));
        } else {
            EXPECT_FALSE(libkavro::getFileInfo(*upright, FileFormat::SMALL_THUMB));
            EXPECT_EQ(fileOf(*upright, FileFormat::MEDIUM_THUMB).size, 90);
            EXPECT_EQ(fileOf(*upright, FileFormat::LARGE_THUMB).width, -1);
            ASSERT_TRUE(fileOf(*video, FileFormat::VIDEO).uniqueId);
            EXPECT_EQ(fileOf(*video, FileFormat::LARGE_THUMB).uniqueId, fileOf(*video, FileFormat::VIDEO).uniqueId);
        }
    }
}

TEST(CatalogueListing, FiltersAndDateSortsWorkOnTheListedCatalogue) {
    CatalogueRig rig;
    // 0x1 DNG only (embedded JPG), 0x2 JPG, 0x3 DNG plus JPG rated, 0x4 video rated 0, 0x5 JPG without a date.
    rig.add(cameraFile(vendorHandle(1, 1), "A.DNG", dateAt(30), 10));
    rig.add(cameraFile(vendorHandle(2, 2), "B.JPG", dateAt(10), 10));
    rig.add(cameraFile(vendorHandle(3, 1), "C.DNG", dateAt(20), 10, {u16Property(0xDC8A, 4)}));
    rig.add(cameraFile(vendorHandle(3, 2), "C.JPG", dateAt(20), 10));
    rig.add(cameraFile(vendorHandle(4, 9), "D.MP4", dateAt(10), 10, {u16Property(0xDC8A, 0)}));
    rig.add(cameraFile(vendorHandle(5, 2), "E.JPG", "", 10));
    ASSERT_EQ(rig.connect()->code, ResultCode::SUCCESS);
    const std::vector<std::string> all{"0x1", "0x2", "0x3", "0x4", "0x5", "0x9"};
    struct Case {
        libkavro::MediaFilter filter;
        std::vector<std::string> passed;
    };
    const std::vector<Case> cases{
        {{std::nullopt, false, false, false}, {}},
        {{true, false, false, false}, {"0x3"}},
        {{false, false, false, false}, {"0x4"}},
        {{std::nullopt, true, false, false}, {"0x1", "0x3"}},
        {{std::nullopt, false, true, false}, {"0x2", "0x3", "0x5"}},
        {{std::nullopt, false, false, true}, {"0x4"}},
        {{true, true, true, true}, {"0x3"}},
        {{false, false, true, true}, {"0x4"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rig.media()->filterMediaObjects(all, c.filter), c.passed)
            << c.filter.favorite.value_or(-1) << c.filter.includeDng << c.filter.includeJpg << c.filter.includeVideo;
    }
    // No date counts as the earliest; equal times go by id.
    EXPECT_EQ(rig.media()->sortMediaObjectsByDate(all, libkavro::SortDirection::ASCENDING),
              (std::vector<std::string>{"0x5", "0x2", "0x4", "0x3", "0x1"}));
    EXPECT_EQ(rig.media()->sortMediaObjectsByDate(all, libkavro::SortDirection::DESCENDING),
              (std::vector<std::string>{"0x1", "0x3", "0x4", "0x2", "0x5"}));
    EXPECT_EQ(rig.media()->getAllMediaObjectIds(), (std::vector<std::string>{"0x1", "0x3", "0x4", "0x2", "0x5"}));
}

} // namespace
} // namespace kavro_test
