#include "CameraAccess.h"

#include "simcam/Codes.h"
#include "support/AppLogCapture.h"
#include "support/FileSizeLimit.h"
#include "support/Shell.h"
#include "support/TransferCameraRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using kavro_test::AppLogCapture;
using kavro_test::FileSizeLimit;
using kavro_test::TransferCameraRig;

namespace {

TEST(CameraAccessTest, PropertyReadsTakeExactlyFourBytes) {
    TransferCameraRig rig;
    const std::vector<std::pair<simcam::PtpValue, std::optional<std::string>>> cases = {
        {simcam::PtpValue::u32(400), "400"},
        {simcam::PtpValue::u32(0xFFFFFFFF), "4294967295"},
        {simcam::PtpValue::u16(400), std::nullopt},
        {simcam::PtpValue{simcam::dt::UINT64, uint64_t{400}}, std::nullopt},
    };
    for (const auto& [value, text] : cases) {
        rig.addProperty(0xD610, value);
        EXPECT_EQ(rig.access->getSensitivity(), text);
    }
    simcam::Fault empty;
    empty.truncateDataTo = 0;
    rig.rig.camera->injectFault(simcam::op::GetDevicePropValue, empty);
    EXPECT_EQ(rig.access->getSensitivity(), std::nullopt);
    rig.rig.camera->injectFault(simcam::op::GetDevicePropValue, simcam::Fault::respond(simcam::rc::GeneralError));
    EXPECT_EQ(rig.access->getSensitivity(), std::nullopt);

    rig.addProperty(0xD628, simcam::PtpValue::u32(30));
    EXPECT_EQ(rig.access->getBulbTimeSeconds(), 30u);
}

TEST(CameraAccessTest, NothingWithoutAVendorConnection) {
    CameraAccess access([] { return std::shared_ptr<libkavro::ConnectionServiceImpl>(); });
    kavro_test::TempDir folder;
    EXPECT_EQ(access.getSensitivity(), std::nullopt);
    EXPECT_EQ(access.getObjectInfo(), std::nullopt);
    EXPECT_FALSE(access.downloadFullImage(folder / "x"));
    EXPECT_FALSE(access.endRequestObjectTransfer());
    EXPECT_TRUE(folder.empty());
}

TEST(CameraAccessTest, ObjectInfoAndThumbOfTheAnnouncedObject) {
    TransferCameraRig rig;
    rig.queueObject("KV000001.DNG", 9000, 3);
    rig.shoot();
    const auto info = rig.access->getObjectInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->filename, "KV000001.DNG");
    EXPECT_EQ(info->dataset.objectCompressedSize, 9000u);
    EXPECT_TRUE(rig.access->downloadThumb(rig.cache / "thumb"));
    EXPECT_EQ(std::filesystem::file_size(rig.cache / "thumb"), simcam::ThumbnailSize);

    rig.rig.camera->injectFault(simcam::op::GetObjectInfo, simcam::Fault::respond(simcam::rc::GeneralError));
    EXPECT_EQ(rig.access->getObjectInfo(), std::nullopt);
    EXPECT_TRUE(rig.access->endRequestObjectTransfer());
    EXPECT_EQ(rig.access->getObjectInfo(), std::nullopt); // nothing announced any longer
}

TEST(CameraAccessTest, DownloadStreamsTheWholeObject) {
    TransferCameraRig rig;
    const uint64_t size = 700 * 1024 + 5;
    rig.queueObject("KV000001.JPG", size, 11, "\xFF\xD8\xFF\xE1");
    rig.shoot();
    AppLogCapture log;
    ASSERT_TRUE(rig.access->downloadFullImage(rig.cache / "1.JPG"));
    // cmp judges the file against the object the camera made.
    kavro_test::writeFile(rig.cache / "expected", TransferCameraRig::objectBytes(size, 11, "\xFF\xD8\xFF\xE1"));
    const auto judged = kavro_test::runCommand("cmp " + kavro_test::shellQuoted((rig.cache / "expected").string()) +
                                               " " + kavro_test::shellQuoted((rig.cache / "1.JPG").string()));
    EXPECT_EQ(judged.status, 0) << judged.text;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "info: downloading image to " + (rig.cache / "1.JPG").string() + "..");
    EXPECT_TRUE(lines[1].starts_with("info: successfully downloaded image in ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("ms")) << lines[1];
}

TEST(CameraAccessTest, AnIncompleteDownloadLeavesNoFile) {
    struct Case {
        const char* what;
        simcam::Fault fault;
        bool fullDisk;
        const char* error;
    };
    const auto fault = [](auto set) {
        simcam::Fault f;
        set(f);
        return f;
    };
    const std::vector<Case> cases = {
        {"unplugged mid-data", fault([](auto& f) { f.unplugAfter = 100000; }), false,
         "error downloading image with GetObject"},
        {"data cut short", fault([](auto& f) { f.cutDataAfter = 1000; }), false,
         "error downloading image with GetObject"},
        {"refused after the data", fault([](auto& f) { f.responseAfterData = simcam::rc::GeneralError; }), false,
         "error downloading image with GetObject"},
        // No byte came: the disk is not to blame.
        {"refused before any data", simcam::Fault::respond(simcam::rc::GeneralError), false,
         "error downloading image with GetObject: no byte came for "},
        {"empty object", fault([](auto& f) { f.truncateDataTo = 0; }), false,
         "error downloading image with GetObject: no byte came for "},
        // The file, the operation and the system's error.
        {"full disk", simcam::Fault{}, true, "error writing image to disk: "},
    };
    for (const auto& c : cases) {
        TransferCameraRig rig;
        rig.queueObject("KV000001.JPG", 300 * 1024, 1);
        rig.shoot();
        if (c.fault.respondWith || c.fault.unplugAfter || c.fault.cutDataAfter || c.fault.responseAfterData ||
            c.fault.truncateDataTo)
            rig.rig.camera->injectFault(simcam::op::GetObject, c.fault);
        AppLogCapture log;
        bool downloaded = false;
        {
            std::optional<FileSizeLimit> limit;
            if (c.fullDisk) limit.emplace(64 * 1024);
            downloaded = rig.access->downloadFullImage(rig.cache / "1.JPG");
        }
        EXPECT_FALSE(downloaded) << c.what;
        EXPECT_FALSE(std::filesystem::exists(rig.cache / "1.JPG")) << c.what;
        const auto lines = log.lines();
        const std::string expected = std::string("error: ") + c.error;
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.starts_with(expected); }))
            << c.what << ": " << testing::PrintToString(lines);
        if (c.fullDisk) {
            EXPECT_TRUE(log.contains(expected + (rig.cache / "1.JPG").string() + ": File too large"))
                << testing::PrintToString(lines);
        }
    }
}

} // namespace
