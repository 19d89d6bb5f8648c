#include "ImageTransfer.h"

#include "simcam/Codes.h"
#include "support/AppLogCapture.h"
#include "support/FileSizeLimit.h"
#include "support/RecordedMessages.h"
#include "support/TransferCameraRig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using kavro_test::AppLogCapture;
using kavro_test::RecordedMessage;
using kavro_test::TransferCameraRig;
namespace recorded = kavro_test::recordedMessages;
namespace fs = std::filesystem;

namespace {

constexpr auto FileFormatJpg = static_cast<libkavro::SettingValue>(483);
constexpr auto FileFormatDngJpg = static_cast<libkavro::SettingValue>(484);
constexpr uint16_t GetObjectInfo = 0x1008, GetPartialObject = 0x101B, EndTransfer = 0x9007;

struct Object {
    Object(std::string name, uint64_t size = 6000, std::string head = {})
        : name(std::move(name)), size(size), head(std::move(head)) {}
    std::string name;
    uint64_t size;
    std::string head;
};

// A camera and the transfer into a folder "cache" inside the rig's temporary folder, so that anything written
// beside the cache shows.
struct TransferScene {
    TransferScene() { recorded::clear(); }

    // The transfer holds its folder from its construction on.
    static fs::path madeFolder(const fs::path& folder) {
        fs::create_directory(folder);
        return folder;
    }

    // Shoots once per object and transfers each, as the camera's events would have it.
    void transferEach(const std::vector<Object>& objects, libkavro::SettingValue fileFormat = FileFormatJpg) {
        for (const auto& object : objects) {
            rig.queueObject(object.name, object.size, seedOf(object), object.head);
            rig.shoot();
            transfer.run(fileFormat);
        }
    }

    static uint64_t seedOf(const Object& object) { return std::hash<std::string>()(object.name) ^ object.size; }

    // The names of the "objectWasAdded" messages, each checked against its "fileDownloadComplete" and the bytes.
    std::vector<std::string> reportedNames(const std::vector<Object>& objects, uint32_t firstCaptureId = 2) {
        const auto messages = recorded::all();
        std::vector<std::string> names;
        EXPECT_EQ(messages.size(), 2 * objects.size());
        for (size_t i = 0; i + 1 < messages.size() && i / 2 < objects.size(); i += 2) {
            const RecordedMessage& added = messages[i];
            const RecordedMessage& complete = messages[i + 1];
            EXPECT_EQ(added.name, "objectWasAdded");
            EXPECT_EQ(complete.name, "fileDownloadComplete");
            EXPECT_EQ(added.id, 0);
            EXPECT_EQ(added.number("capture_id"), firstCaptureId + i / 2);
            EXPECT_EQ(complete.number("capture_id"), firstCaptureId + i / 2);
            EXPECT_EQ(added.text("image_orientation"), "BC");
            const std::string name = added.text("file_name");
            EXPECT_EQ(complete.text("file_path"), (cacheDirectory / name).string());
            const Object& object = objects[i / 2];
            EXPECT_EQ(kavro_test::readFile(cacheDirectory / name),
                      TransferCameraRig::objectBytes(object.size, seedOf(object), object.head))
                << name;
            names.push_back(name);
        }
        return names;
    }

    std::vector<std::string> cacheEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(cacheDirectory)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    TransferCameraRig rig;
    fs::path cacheDirectory = madeFolder(rig.cache / "cache");
    ImageTransfer transfer{rig.access, rig.rig.delegate, cacheDirectory};
    std::optional<kavro_test::FileSizeLimit> fullDisk; // set by a test to fail the writes past it
};

struct TransferTest : testing::Test, TransferScene {};

TEST_F(TransferTest, NamesEachFileByTheCameraOrByWhatItHolds) {
    struct Case {
        const char* what;
        std::vector<Object> objects;
        std::vector<std::string> names;
    };
    const std::string named = "xxxxKV000123.JPG";
    const std::vector<Case> cases = {
        {"camera names", {{"KV000001.JPG"}, {"KV000002.DNG"}}, {"KV000001.JPG", "KV000002.DNG"}},
        {"no dot", {{"L0009999"}}, {"1."}},
        {"placeholder, name inside", {{"L0009999.JPG", 6000, named}}, {"KV000123.JPG"}},
        {"placeholder inside too", {{"L0970000.JPG", 6000, "xxxxL0970000.JPG"}}, {"1.JPG"}},
        {"placeholder, file of 5000 bytes", {{"L0009999.JPG", 5000, named}}, {"1.JPG"}},
        {"numbers go on", {{"L0009999.JPG"}, {"L0009999.DNG"}, {"L0009999.JPG"}}, {"1.JPG", "2.DNG", "3.JPG"}},
    };
    for (const auto& c : cases) {
        TransferScene fresh;
        fresh.transferEach(c.objects);
        EXPECT_EQ(fresh.reportedNames(c.objects), c.names) << c.what;
        for (const auto& message : recorded::all()) {
            if (message.name == "objectWasAdded") {
                EXPECT_EQ(message.number("has_sidecar"), 0) << c.what;
            }
        }
    }
}

TEST_F(TransferTest, PairsShareTheirNumberAndReportTheSidecar) {
    const std::vector<Object> objects = {{"L0009999.DNG"}, {"L0009999.JPG"}, {"L0009999.DNG"}, {"L0009999.JPG"}};
    rig.rig.camera->update(
        [](simcam::CameraState& state) { state.capture.fileFormat = simcam::CaptureScript::FileFormat::DNG_JPG; });
    for (size_t i = 0; i < objects.size(); i += 2) {
        rig.queueObject(objects[i].name, objects[i].size, seedOf(objects[i]));
        rig.queueObject(objects[i + 1].name, objects[i + 1].size, seedOf(objects[i + 1]));
        rig.shoot();
        transfer.run(FileFormatDngJpg);
        transfer.run(FileFormatDngJpg);
    }
    EXPECT_EQ(reportedNames(objects), (std::vector<std::string>{"1.DNG", "1.JPG", "2.DNG", "2.JPG"}));
    for (const auto& message : recorded::all()) {
        if (message.name == "objectWasAdded") {
            EXPECT_EQ(message.number("has_sidecar"), 1);
        }
    }
    // Each transfer is the info, the object (one piece) and the end.
    const std::vector<uint16_t> one = {GetObjectInfo, GetPartialObject, EndTransfer};
    std::vector<uint16_t> expected;
    for (int shot = 0; shot < 2; ++shot) {
        expected.push_back(0x9004);
        expected.insert(expected.end(), one.begin(), one.end());
        expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_EQ(rig.receivedCodes(), expected);
}

TEST_F(TransferTest, HostileNamesStayInsideTheCacheUnderTemporaryNames) {
    const std::vector<Object> objects = {
        {"../x.JPG"},
        {"/abs.JPG"},
        {"C:\\y.JPG"},
        {".."},
        {""},
        {"a\x01z.JPG"},
        {"CACHED"},
        {"libkavro.sqlite"},
        {"L0009999.JPG", 6000, "xx../../ev.JPG"},
        {"x.a/b"},
        {"." +
         std::string(253, 'E')}, // the longest a camera sends: no number and ".incomplete" fit beside its extension
    };
    transferEach(objects);
    EXPECT_EQ(reportedNames(objects), (std::vector<std::string>{"1.JPG", "2.JPG", "3.JPG", "4.", "5.", "6.JPG", "7.",
                                                                "8.sqlite", "9.JPG", "10.", objects.back().name}));
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(rig.cache.path())) beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"cache"});
}

TEST_F(TransferTest, NeverWritesOverOrThroughWhatTheCacheHolds) {
    kavro_test::writeFile(cacheDirectory / "1.JPG", "earlier");
    kavro_test::writeFile(rig.cache / "target", "outside");
    fs::create_symlink(rig.cache / "target", cacheDirectory / "2.JPG");
    kavro_test::writeFile(cacheDirectory / "KV000001.JPG", "replaced");

    const std::vector<Object> objects = {{"L0009999.JPG"}, {"KV000001.JPG"}};
    transferEach(objects);
    EXPECT_EQ(reportedNames(objects), (std::vector<std::string>{"3.JPG", "KV000001.JPG"}));
    EXPECT_EQ(kavro_test::readFile(cacheDirectory / "1.JPG"), "earlier");
    EXPECT_EQ(fs::read_symlink(cacheDirectory / "2.JPG"), rig.cache / "target");
    EXPECT_EQ(kavro_test::readFile(rig.cache / "target"), "outside");
    EXPECT_EQ(cacheEntries(), (std::vector<std::string>{"1.JPG", "2.JPG", "3.JPG", "KV000001.JPG"}));
}

// What the program does not hold whole is never retired on the camera: an info the transport gave up on, a fetch
// that broke off and a failed write leave the object announced, and the next pass takes it. The camera's own refusal
// of an info is its verdict, and a file kept under its temporary name is on disk: both are ended.
// Whether a line of the log begins with `start`.
bool logged(const AppLogCapture& log, const std::string& start) {
    const auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); });
}

TEST_F(TransferTest, OnlyWhatIsOnDiskIsRetiredOnTheCamera) {
    AppLogCapture log;
    const auto ends = [&] {
        const auto codes = rig.receivedCodes();
        return std::count(codes.begin(), codes.end(), EndTransfer);
    };
    const Object first{"KV000001.JPG"};
    rig.queueObject(first.name, first.size, seedOf(first));
    rig.shoot();
    // GeneralError is what the Windows transport answers for an exchange it gave up on.
    rig.rig.camera->injectFault(GetObjectInfo, simcam::Fault::respond(simcam::rc::GeneralError));
    transfer.run(FileFormatJpg);
    EXPECT_TRUE(log.contains("error: TetherService: failed to getObjectInfo"));
    simcam::Fault cut;
    cut.cutDataAfter = 100;
    rig.rig.camera->injectFault(GetPartialObject, cut);
    transfer.run(FileFormatJpg); // the temporary number and the id are used up
    EXPECT_TRUE(logged(log, "error: TetherService: KV000001.JPG of 6000 bytes not fetched from byte 0 on: "));
    EXPECT_TRUE(log.contains("error: TetherService: failed to download image"));
    fullDisk.emplace(1000);
    transfer.run(FileFormatJpg);
    fullDisk.reset();
    EXPECT_TRUE(logged(log, "error: TetherService: failed to write "));
    EXPECT_TRUE(recorded::all().empty());
    EXPECT_TRUE(cacheEntries().empty());
    EXPECT_EQ(ends(), 0);
    transfer.run(FileFormatJpg);
    EXPECT_EQ(reportedNames({first}, 4), std::vector<std::string>{"KV000001.JPG"});
    EXPECT_EQ(ends(), 1);

    recorded::clear();
    rig.queueObject("KV000002.JPG", 6000, 2);
    rig.shoot();
    rig.rig.camera->injectFault(GetObjectInfo, simcam::Fault::respond(simcam::rc::AccessDenied));
    transfer.run(FileFormatJpg);
    EXPECT_EQ(ends(), 2);

    // The final name is taken by a folder: the file keeps its temporary name and the host hears nothing.
    fs::create_directories(cacheDirectory / "KV000003.JPG" / "inside");
    rig.queueObject("KV000003.JPG", 6000, 3);
    rig.shoot();
    transfer.run(FileFormatJpg);
    EXPECT_TRUE(log.contains("error: TetherService: failed to rename, aborting"));
    EXPECT_TRUE(recorded::all().empty());
    EXPECT_EQ(cacheEntries(), (std::vector<std::string>{"4.JPG", "KV000001.JPG", "KV000003.JPG"}));
    EXPECT_EQ(ends(), 3);
    bool noneWaits = false;
    EXPECT_FALSE(rig.access->getObjectInfo(&noneWaits));
    EXPECT_TRUE(noneWaits);
}

// A delivered image whose transfer's end the camera refused is still offered: the next pass ends it without
// fetching or reporting it again, and takes the next image as usual.
TEST_F(TransferTest, ADeliveredImageWhoseEndFailedIsEndedOnceMore) {
    AppLogCapture log;
    const std::vector<Object> objects = {{"KV000001.JPG"}, {"KV000002.JPG"}};
    for (const auto& object : objects) rig.queueObject(object.name, object.size, seedOf(object));
    rig.shoot();
    rig.shoot();
    rig.rig.camera->injectFault(EndTransfer, simcam::Fault::respond(simcam::rc::AccessDenied));
    transfer.run(FileFormatJpg);
    EXPECT_TRUE(logged(log, "warning: TetherService: the end of KV000001.JPG's transfer did not reach the camera"));
    transfer.catchUp([] { return FileFormatJpg; });
    EXPECT_EQ(reportedNames(objects), (std::vector<std::string>{"KV000001.JPG", "KV000002.JPG"}));
    const auto codes = rig.receivedCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), GetPartialObject), 2);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), EndTransfer), 3);
}

// An object of many pieces arrives whole, each piece asked for where the last one ended, a short piece included.
TEST_F(TransferTest, AnObjectArrivesInPieces) {
    transfer.setPieceSize(1000);
    simcam::Fault shortPiece;
    shortPiece.truncateDataTo = 300;
    shortPiece.passFirst = 2;
    rig.rig.camera->injectFault(GetPartialObject, shortPiece);
    const std::vector<Object> objects = {{"KV000001.JPG", 5500}};
    transferEach(objects);
    EXPECT_EQ(reportedNames(objects), std::vector<std::string>{"KV000001.JPG"});
    const auto codes = rig.receivedCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), GetPartialObject), 7);
}

// Another's doing while the image is written: a file of its own renamed over the claimed name, or the cache folder
// exchanged for another folder. The camera's bytes go only into the file claimed for them, in the folder held; the
// host hears of an image only where its path holds exactly the camera's bytes; nothing of another is written to or
// lost.
TEST(TransferOutsideTest, AnotherFileOrFolderAtTheClaimedNamesNeverTakesTheImage) {
    const std::string others(1400, 'o');
    const auto contentOf = [](const fs::path& path) {
        return fs::exists(fs::symlink_status(path)) ? kavro_test::readFile(path) : std::string("(none)");
    };
    const std::function<void(TransferScene&)> renameOthersOver = [&](TransferScene& scene) {
        kavro_test::writeFile(scene.rig.cache / "other", others);
        fs::rename(scene.rig.cache / "other", scene.cacheDirectory / "1.JPG.incomplete");
    };
    struct Case {
        const char* what;
        std::function<void(TransferScene&)> meddle;
        std::function<void(TransferScene&)> judge;
    };
    const std::vector<Case> cases = {
        {"a file renamed over the claimed name", renameOthersOver,
         [&](TransferScene& scene) { EXPECT_TRUE(contentOf(scene.cacheDirectory / "1.JPG.incomplete") == others); }},
        {"a file renamed over the claimed name, then a failed final write",
         [&](TransferScene& scene) {
             renameOthersOver(scene);
             scene.fullDisk.emplace(64 * 1024);
         },
         [&](TransferScene& scene) {
             scene.fullDisk.reset();
             EXPECT_TRUE(contentOf(scene.cacheDirectory / "1.JPG.incomplete") == others);
         }},
        {"the cache folder exchanged for another",
         [&](TransferScene& scene) {
             fs::rename(scene.cacheDirectory, scene.rig.cache / "moved");
             fs::create_directory(scene.cacheDirectory);
         },
         [&](TransferScene& scene) {
             EXPECT_TRUE(scene.cacheEntries().empty());
             for (const auto& entry : fs::directory_iterator(scene.rig.cache / "moved")) {
                 EXPECT_EQ(contentOf(entry.path()).size(), 200'000u) << entry.path();
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TransferScene scene;
        scene.transfer.setHooks({[&](const fs::path&) { c.meddle(scene); }});
        const std::vector<Object> objects = {{"KV000001.JPG", 200'000}};
        scene.transferEach(objects);
        const auto& object = objects.front();
        for (const auto& message : recorded::all()) {
            if (message.name != "fileDownloadComplete") continue;
            const std::string reported = contentOf(message.text("file_path"));
            EXPECT_TRUE(reported == TransferCameraRig::objectBytes(object.size, TransferScene::seedOf(object)))
                << message.text("file_path") << " reported with " << reported.size() << " other bytes";
        }
        c.judge(scene);
    }
}

// A cache path that goes through a link (a home behind a link, a temporary folder that is one) is the user's choice:
// every capture lands in the folder it leads to and is reported.
TEST(TransferOutsideTest, ACachePathThroughALinkServesEveryCapture) {
    TransferCameraRig rig;
    fs::create_directory(rig.cache / "real");
    fs::create_directory_symlink(rig.cache / "real", rig.cache / "via");
    recorded::clear();
    ImageTransfer transfer{rig.access, rig.rig.delegate, rig.cache / "via"};
    for (const uint64_t seed : {1, 2}) {
        const std::string name = "KV00000" + std::to_string(seed) + ".JPG";
        rig.queueObject(name, 6000, seed);
        rig.shoot();
        transfer.run(FileFormatJpg);
        EXPECT_TRUE(kavro_test::readFile(rig.cache / "real" / name) == TransferCameraRig::objectBytes(6000, seed));
    }
    EXPECT_EQ(recorded::all().size(), 4u);
}

// The camera answers OK to a piece cut short: no file, no message, the object stays announced and arrives whole at
// the next pass.
TEST(TransferSizeTest, AnObjectCutShortIsNoDownload) {
    TransferScene scene;
    AppLogCapture log;
    simcam::Fault cut;
    cut.cutDataAfter = 5000;
    scene.rig.rig.camera->injectFault(GetPartialObject, cut);
    const std::vector<Object> objects = {{"KV000001.JPG", 200'000}};
    scene.transferEach(objects);
    EXPECT_TRUE(recorded::all().empty());
    EXPECT_TRUE(scene.cacheEntries().empty());
    EXPECT_TRUE(log.contains("error: TetherService: failed to download image"));
    scene.transfer.run(FileFormatJpg);
    EXPECT_EQ(scene.reportedNames(objects, 3), std::vector<std::string>{"KV000001.JPG"});
}

// However a fetch breaks off, before any byte or after some, or the disk fills: no file stays in the cache, the host
// hears nothing, and the cause is logged.
TEST(TransferSizeTest, AnIncompleteDownloadLeavesNoFile) {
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
         "error: TetherService: failed to download image"},
        {"refused after the data", fault([](auto& f) { f.responseAfterData = simcam::rc::GeneralError; }), false,
         "error: TetherService: failed to download image"},
        {"refused before any data", simcam::Fault::respond(simcam::rc::GeneralError), false,
         "error: TetherService: failed to download image"},
        {"no byte of the object", fault([](auto& f) { f.truncateDataTo = 0; }), false,
         "error: TetherService: failed to download image"},
        {"full disk", simcam::Fault{}, true, "error: TetherService: failed to write "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TransferScene scene;
        AppLogCapture log;
        scene.rig.queueObject("KV000001.JPG", 300 * 1024, 1);
        scene.rig.shoot();
        if (!c.fullDisk) scene.rig.rig.camera->injectFault(GetPartialObject, c.fault);
        if (c.fullDisk) scene.fullDisk.emplace(64 * 1024);
        scene.transfer.run(FileFormatJpg);
        scene.fullDisk.reset();
        EXPECT_TRUE(scene.cacheEntries().empty()) << testing::PrintToString(scene.cacheEntries());
        EXPECT_TRUE(recorded::all().empty());
        EXPECT_TRUE(logged(log, c.error)) << testing::PrintToString(log.lines());
    }
}

} // namespace
