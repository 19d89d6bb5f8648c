// Unique image ids of the listed catalogue by the camera's scheme (md5sum judging each digest), ids read from and
// written into image files (xxd and exiftool judging), and camera file names that try to leave the cache.

#include "CatalogueRig.h"

#include "files/MediaUtils.h"
#include "media/MediaObjectFiles.h"
#include "simcam/Codes.h"
#include "support/ExternalTool.h"
#include "support/ImageFixtures.h"
#include "support/LogCapture.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/ThreadSync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavro_test {
namespace {

using libkavro::FileFormat;
using libkavro::Protocol;
using libkavro::ResultCode;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `printf %s` adds no newline, which would change the digest. The cut to 32 characters keeps the
// hex digits and drops the file name column that md5sum prints after them.
std::string md5sum(const std::string& text) {
    return commandOutputLine("printf %s " + shellQuoted(text) + " | md5sum").substr(0, 32);
}

const std::string Date = "20240101T101010.0";
// The two files differ in size as well as in extension, so a digest shows which of them was the
// reference.
constexpr uint64_t DngSize = 3000;
constexpr uint64_t JpgSize = 2000;

// Each row connects a fresh rig to a camera holding one DNG plus JPG shot, compares the id of
// every listed file with a digest built here, then asks the same catalogue to migrate older ids.
TEST(CatalogueIds, EachCameraGetsTheIdsOfItsScheme) {
    // The time comes from the library's own conversion, so this test pins where the time stands in
    // the digest, not whether the conversion is right.
    const std::string t = std::to_string(libkavro::MediaUtils::getTimeFromStamp(Date));
    // The ids of one DNG plus JPG shot by scheme: per file, or one id from a reference file for all its files.
    const std::map<FileFormat, std::string> perFile{
        {FileFormat::FULL_SIZE_DNG, md5sum("l1000123.dng" + t + "3000")},
        {FileFormat::FULL_SIZE_JPG, md5sum("l1000123.jpg" + t + "2000")},
        {FileFormat::LARGE_THUMB, md5sum("l1000123.jpg" + t + "700")},
        {FileFormat::SMALL_THUMB, md5sum("l1000123.jpg" + t + "100")},
    };
    // Ids from a reference file leave out the time: lower-case name, then size, so "l1000123.dng"
    // and 3000 are hashed as "l1000123.dng3000".
    const std::string fromDng = md5sum("l1000123.dng3000");
    const std::string fromJpg = md5sum("l1000123.jpg2000");
    // Here the leading "l" of the name gives way to "do0" before hashing: "l1000123" becomes
    // "do01000123".
    const std::string renamed = md5sum("do01000123.dng3000");
    // The camera's sixteen bytes are 1 to 16. The id holds the first eleven in reverse order, 0B
    // down to 01, and has zeros where bytes 12 to 16 would stand.
    const std::string camera = "00000000000B0A090807060504030201";
    using FF = std::map<libkavro::FeatureFlag, std::set<libkavro::CameraModel>>;
    // The model set stays empty, yet the PlainModel rows below expect the flag to take effect.
    const FF cameraIds{{libkavro::FeatureFlag::IPPT_USE_CAMERA_PROVIDED_UNIQUE_IMAGE_IDS, {}}};
    struct Case {
        std::string model; // its camera flags: PlainModel 0; TRODA none; RUVEL 1; NUBREX 0 and 10
        Protocol protocol;
        FF featureFlags;
        bool identifier;                     // the camera lists PersistentUniqueObjectIdentifier
        std::optional<std::string> allFiles; // the one id of every file; per file when empty
        // Set where the flag asks for the camera's ids but the camera lists none: the files then
        // stay without an id instead of falling back to a digest.
        bool noIds;
        std::string migrated; // what L1000_123.DNG of the DNG's size migrates to
    };
    const std::string ruvel = "KAVRO RUVEL (Nr 045)";
    const std::string troda = "KAVRO TRODA (Nr 441)";
    const std::string nubrex = "e97fa28e7254b85ad00357e186010951";
    // Two rows are easy to misread. RUVEL has per-file ids but migrates to the JPG's digest,
    // although the lookup passes the DNG's name and size. NUBREX keeps its renamed digest even
    // when the flag is set and the camera sends an id.
    const std::vector<Case> cases{
        {PlainModel, Protocol::IPPT, {}, true, std::nullopt, false, fromDng},
        {ruvel, Protocol::IPPT, {}, true, std::nullopt, false, fromJpg},
        {troda, Protocol::EPPN, {}, false, fromJpg, false, fromDng},
        {PlainModel, Protocol::EPPC, {}, false, fromDng, false, fromDng},
        {nubrex, Protocol::IPPT, {}, false, renamed, false, fromDng},
        {nubrex, Protocol::IPPT, cameraIds, true, renamed, false, fromDng},
        {PlainModel, Protocol::IPPT, cameraIds, true, camera, false, fromDng},
        {PlainModel, Protocol::IPPT, cameraIds, false, std::nullopt, true, fromDng},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + " " + std::to_string(static_cast<int>(c.protocol)) + " " +
                     std::to_string(c.featureFlags.size()) + std::to_string(c.identifier));
        CatalogueRig rig(nullptr, c.model);
        // These are the large and small thumbnail sizes, the 700 and 100 that end the thumbnails'
        // digests above.
        std::vector<simcam::ObjectProperty> dngProperties{u32Property(0xDC82, 700), u32Property(0xD850, 100)};
        if (c.identifier) {
            std::vector<uint8_t> bytes;
            for (uint8_t b = 1; b <= 16; ++b) bytes.push_back(b);
            dngProperties.push_back({0xDC41, 0x000A, bytes});
        }
        // Both handles carry the number 0x9, so the two files join into one object. The DNG alone
        // gets the extra properties, yet the camera's id is expected on the JPG too.
        rig.add(cameraFile(vendorHandle(0x9, 1), "L1000123.DNG", Date, DngSize, dngProperties));
        rig.add(cameraFile(vendorHandle(0x9, 2), "L1000123.JPG", Date, JpgSize));
        // Capturing has to start before the connect, because the missing id is logged while the
        // catalogue is being listed.
        ScopedLogCapture log;
        const auto update = rig.connect(nullptr, std::make_shared<ProgressRecorder>(), c.protocol, c.featureFlags);
        ASSERT_TRUE(update);
        ASSERT_EQ(update->code, ResultCode::SUCCESS);
        const auto object = rig.object("0x9");
        ASSERT_TRUE(object);
        for (const auto& file : object->files) {
            SCOPED_TRACE(static_cast<int>(file.format));
            if (c.noIds) {
                EXPECT_FALSE(file.uniqueId);
            } else if (c.allFiles) {
                EXPECT_EQ(file.uniqueId, c.allFiles);
            } else if (perFile.contains(file.format)) {
                EXPECT_EQ(file.uniqueId, perFile.at(file.format));
            }
        }
        if (c.noIds) {
            EXPECT_THAT(log.takeMessages(),
                        testing::Contains("MediaServiceImpl: FATAL - cameraProvidedUniqueId is missing"));
        }
        // The older name has an underscore that the camera's name lacks, and still finds the shot.
        // The size must match exactly: one byte more gives no id.
        EXPECT_EQ(rig.media()->migrateUniqueId("L1000_123.DNG", DngSize), c.migrated);
        EXPECT_EQ(rig.media()->migrateUniqueId("L1000_123.DNG", DngSize + 1), std::nullopt);
        if (c.identifier && !c.featureFlags.empty() && !c.allFiles) continue;
        if (c.identifier) {
            // Per-file ids of earlier versions migrate to the camera's id.
            const auto map = rig.media()->migrateToCameraUniqueIds({perFile.at(FileFormat::FULL_SIZE_DNG), "other"});
            // "other" belongs to no listed file, so it is absent from the result rather than
            // mapped to itself. The first rows show that this works without the feature flag as
            // well.
            EXPECT_EQ(map, (std::map<std::string, std::string>{{perFile.at(FileFormat::FULL_SIZE_DNG), camera}}));
        }
    }
}

TEST(CatalogueIds, FileIdsAreTheTailUnlessTheCameraGivesItsOwn) {
    TempDir folder;
    const fs::path image = folder / "image.jpg";
    // The test writes into the image, so it works on a copy and leaves the fixture as it is.
    fs::copy_file(imageFixture("exif-le.jpg"), image);
    const std::string id = "00112233445566778899aabbccddeeff";
    const std::string exifId = exifToolTags(image.string()).count("EXIF:ImageUniqueID")
                                   ? std::get<std::string>(exifToolTags(image.string()).at("EXIF:ImageUniqueID"))
                                   : "";
    // The Exif id must differ from `id`, or the last check could not tell which of the two was
    // read.
    ASSERT_EQ(exifId, "0123456789abcdef0123456789abcdef");
    // The order matters: the first pass appends the tail, and the second runs on that same file,
    // so it shows that the Exif id is returned although a tail is present.
    for (const bool cameraIds : {false, true}) {
        SCOPED_TRACE(cameraIds);
        CatalogueRig rig;
        std::map<libkavro::FeatureFlag, std::set<libkavro::CameraModel>> flags;
        if (cameraIds) flags[libkavro::FeatureFlag::IPPT_USE_CAMERA_PROVIDED_UNIQUE_IMAGE_IDS] = {};
        ASSERT_EQ(rig.connect(nullptr, std::make_shared<ProgressRecorder>(), Protocol::IPPT, flags)->code,
                  ResultCode::SUCCESS);
        const auto before = fs::file_size(image);
        EXPECT_EQ(rig.media()->setUniqueImageId(image.string(), id), !cameraIds);
        if (!cameraIds) {
            // The tail is 34 bytes: two marker bytes, b3 c3, and the 32 characters of the id as
            // text.
            EXPECT_EQ(fs::file_size(image), before + 34);
            // xxd breaks its plain output after 30 bytes, so the line ends are removed on both
            // sides before comparing.
            EXPECT_EQ(commandOutputLine("xxd -p -s -34 " + shellQuoted(image.string()) + " | tr -d '\\n'"),
                      "b3c3" + commandOutputLine("printf %s " + id + " | xxd -p | tr -d '\\n'"));
            EXPECT_EQ(rig.media()->getUniqueImageId(image.string()), id);
        } else {
            EXPECT_EQ(fs::file_size(image), before);
            EXPECT_EQ(rig.media()->getUniqueImageId(image.string()), exifId);
        }
    }
}

// Every regular file below `root`.
std::set<fs::path> filesBelow(const fs::path& root) {
    std::set<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Directories are left out, so an empty folder that stays behind does not affect a
        // comparison.
        if (entry.is_regular_file()) files.insert(entry.path());
    }
    return files;
}

TEST(CatalogueIds, CameraFileNamesNeverLeaveTheStore) {
    // The name with a NUL needs its length of 7 spelled out, as a plain literal would end after
    // "N".
    const std::vector<std::string> names{
        "../../x.JPG", "a/b.JPG", "C:\\y.JPG", "..", "", std::string("N\0L.JPG", 7), "../../../../../../tmp/z.JPG"};
    CatalogueRig rig;
    for (size_t i = 0; i < names.size(); ++i) {
        rig.add(cameraFile(vendorHandle(static_cast<uint32_t>(i + 1), 2), names[i], Date, 100 + i));
    }
    const auto events = std::make_shared<EventCollector>();
    ASSERT_EQ(rig.connect(events)->code, ResultCode::SUCCESS);
    const auto store = rig.net.dependencies.fileService;
    const fs::path root = rig.net.storage.path();
    // "probe" is just a name to ask with; its path reveals the cache folder.
    const fs::path cacheFolder =
        store->getFilePath("probe", libkavro::FileServiceImpl::DownloadType::CACHE).parent_path();
    // Where a plain join of the camera's name would have landed: decoys that must stay.
    for (const auto& name : names) {
        const fs::path naive = (cacheFolder / name).lexically_normal();
        const auto relative = naive.lexically_relative(root);
        // A decoy is placed if the joined path stays below the test's root but outside the cache
        // folder itself. "a/b.JPG" gets one; ".." has no file name left after normalizing, and a
        // name that climbs out of the root is skipped so that the test writes nothing there.
        if (naive.has_filename() && !fs::exists(naive) && !relative.empty() && *relative.begin() != ".." &&
            naive.parent_path() != cacheFolder) {
            fs::create_directories(naive.parent_path());
            writeFileBytes(naive, {1, 2, 3});
        }
    }
    std::set<fs::path> downloads;
    for (const auto& id : rig.media()->getAllMediaObjectIds()) {
        const auto object = rig.object(id);
        ASSERT_TRUE(object);
        for (const auto& file : object->files) {
            for (const bool cacheOnly : {false, true}) {
                const std::string path = rig.media()->getDownloadPath(file, cacheOnly);
                if (path.empty()) continue;
                const fs::path folder = fs::path(path).parent_path();
                EXPECT_TRUE(
                    folder == cacheFolder ||
                    folder == store->getFilePath("probe", libkavro::FileServiceImpl::DownloadType::TEMP).parent_path())
                    << path;
                if (!cacheOnly) {
                    writeFileBytes(path, {7});
                    // Registering the file makes it a download the store knows, which the removal
                    // below is expected to delete.
                    ASSERT_TRUE(store->addFile(path, libkavro::FileServiceImpl::DownloadType::CACHE).success) << path;
                    downloads.insert(path);
                }
            }
        }
    }
    // Guards against an empty pass: if every path had come back empty, the checks in the loop
    // would have tested nothing.
    EXPECT_FALSE(downloads.empty());
    const auto before = filesBelow(root);
    // The removal that deletes an object's downloads (an ObjectRemoved takes the files off the object first).
    for (const auto& id : rig.media()->getAllMediaObjectIds()) rig.media()->removeObjectInfo(id);
    // One removal event is due per name, since each name was given a handle number of its own.
    ASSERT_TRUE(waitUntil([&] { return events->count(libkavro::EventType::OBJECT_REMOVED) == names.size(); }));
    std::set<fs::path> expected;
    for (const auto& file : before) {
        if (!downloads.contains(file)) expected.insert(file);
    }
    // Comparing the whole tree catches both mistakes at once: a download left behind and a decoy
    // or other file deleted.
    EXPECT_EQ(filesBelow(root), expected);
    EXPECT_TRUE(rig.media()->getAllMediaObjectIds().empty());
}

} // namespace
} // namespace kavro_test
