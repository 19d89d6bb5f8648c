/*
 * Checks the value semantics of the camera and media records: equality, defaults, copying and
 * moving, duration conversion and the message list of a camera state. Equality is table-driven:
 * each row holds a deferred comparison of two records, and one loop runs them all and checks both
 * operators. The file record tests build on makeFileInfo and change single parts afterwards, so a
 * difference can be traced to the part that was touched. The message test needs its log capture in
 * place before the first change.
 */
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/CameraRecords.h"
#include "foundation/MediaRecords.h"
#include "support/LogCapture.h"

using namespace libkavro;
using namespace std::chrono_literals;

namespace {

// One row of the equality table. The operands stay inside the closure, so rows comparing quite
// different record types fit in one array.
struct EqualityCase {
    const char* what;
    bool equal;
    std::function<std::pair<bool, bool>()> compare; // {a == b, a != b}
};

// Both operands share one type T and are moved into the closure, which therefore owns them until
// the table is destroyed. The closure's call operator is const, so the records must be comparable
// through const operands.
template <typename T>
std::function<std::pair<bool, bool>()> compare(T a, T b) {
    return [a = std::move(a), b = std::move(b)] { return std::pair{a == b, a != b}; };
}

// A quiet NaN is unequal even to itself, which makes it the probe for records that compare floats
// by value rather than by their bytes.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Everything but the two arguments is fixed, so two objects built here can differ only in favorite
// and uniqueId.
MediaObjectInfo mediaObject(std::optional<bool> favorite, std::optional<std::string> uniqueId) {
    return {"IMG_0001", "2023-04-05T06:07:08", "17", ImageOrientation::TOP, {makeFileInfo(FileFormat::FULL_SIZE_JPG)},
            favorite,   std::move(uniqueId)};
}

// Puts the EXIF data one level down, to show that a file's equality reaches the nested record by
// value.
FileInfo fileWithExif(ExifInfo exif) {
    FileInfo info = makeFileInfo(FileFormat::FULL_SIZE_JPG);
    info.exif = std::move(exif);
    return info;
}

TEST(RecordsTest, EqualityFollowsTheFieldRules) {
    const SettingValueInfo autoAperture{SettingValue::APERTURE_AUTO, "APERTURE_AUTO"};
    const SettingValueInfo f28{SettingValue::APERTURE_F_2_8, "APERTURE_F_2_8"};
    // Rows come in contrasts that pin one rule each. Rational{1, 2} and Rational{2, 4} differ
    // because numerator and denominator are compared as they stand, and for the same reason 0/0
    // equals itself: nothing is divided. Order counts for setting values and compatible brands but
    // not for storages. An unset optional is distinct from a set one holding false or 0 s, while
    // uniqueId of a media object takes no part at all.
    const EqualityCase cases[] = {
        {"camera info differing in extraText2", false,
         compare(CameraInfo{.name = "cam", .extraText2 = "a"}, CameraInfo{.name = "cam", .extraText2 = "b"})},
        {"rationals are not reduced", false, compare(Rational{1, 2}, Rational{2, 4})},
        {"rationals 0/0", true, compare(Rational{0, 0}, Rational{0, 0})},
        {"no recording duration against 0 s", false,
         compare(CameraState(CaptureMode::VIDEO, std::nullopt, {}, {}),
                 CameraState(CaptureMode::VIDEO, Seconds{0s}, {}, {}))},
        {"recording durations of 5 s", true,
         compare(CameraState(CaptureMode::VIDEO, Seconds{5s}, {}, {}),
                 CameraState(CaptureMode::VIDEO, Seconds{5s}, {}, {}))},
        {"default camera state", true, compare(CameraState(), CameraState(CaptureMode::PHOTO, {}, {}, {}))},
        {"setting values in another order", false,
         compare(SettingResult{.values = {autoAperture, f28}}, SettingResult{.values = {f28, autoAperture}})},
        {"media objects differing only in uniqueId", true,
         compare(mediaObject(true, "a"), mediaObject(true, std::nullopt))},
        {"favourite unset against false", false, compare(mediaObject(std::nullopt, "a"), mediaObject(false, "a"))},
        {"new files of one format", true,
         compare(makeFileInfo(FileFormat::FULL_SIZE_JPG), makeFileInfo(FileFormat::FULL_SIZE_JPG))},
        {"new files of two formats", false,
         compare(makeFileInfo(FileFormat::FULL_SIZE_JPG), makeFileInfo(FileFormat::FULL_SIZE_DNG))},
        {"NaN apertures", false, compare(ExifInfo{.aperture = nan}, ExifInfo{.aperture = nan})},
        {"NaN aperture nested in a file", false,
         compare(fileWithExif(ExifInfo{.aperture = nan}), fileWithExif(ExifInfo{.aperture = nan}))},
        {"NaN in an optional float", false, compare(PhotoInfo{.exposureBias = nan}, PhotoInfo{.exposureBias = nan})},
        {"+0 and -0", true, compare(Geolocation{.latitude = 0.0F}, Geolocation{.latitude = -0.0F})},
        {"storages inserted in another order", true,
         compare(StorageInfo{.storages = {CameraStorage::SD_CARD, CameraStorage::SD_CARD2}},
                 StorageInfo{.storages = {CameraStorage::SD_CARD2, CameraStorage::SD_CARD}})},
        {"compatible brands in another order", false,
         compare(VideoInfo{.compatibleBrands = {"isom", "mp41"}}, VideoInfo{.compatibleBrands = {"mp41", "isom"}})},
        {"file durations compare their counts", true,
         compare(FileInfo{.duration = Milliseconds{1500ms}}, FileInfo{.duration = Milliseconds{1500ms}})},
        {"metadata differing deep in a video track", false,
         compare(Metadata{.video = VideoInfo{.videoTracks = {{1920, 1080, "avc1", {}, Rotation::NONE}}}},
                 Metadata{.video = VideoInfo{.videoTracks = {{1920, 1080, "avc1", {}, Rotation::ROTATED90}}}})},
    };
    for (const auto& c : cases) {
        // Both operators are evaluated on the same operands, so a != that is not the exact
        // negation of == fails here, also for NaN, where == is false and != must be true.
        const auto [equal, unequal] = c.compare();
        EXPECT_EQ(equal, c.equal) << c.what;
        EXPECT_EQ(unequal, !c.equal) << c.what;
    }
}

// Pins the values that stand for "not set yet". Size, width and height start at -1 rather than 0,
// so a real zero stays distinguishable from a value that was never filled in.
TEST(RecordsTest, NewFileInfoHoldsTheDefaultsOfAnUnknownFile) {
    const FileInfo info = makeFileInfo(FileFormat::VIDEO);
    EXPECT_EQ(info.uniqueId, std::nullopt);
    EXPECT_EQ(info.objectHandle, 0xFFFFFFFFU);
    EXPECT_TRUE(info.locations.empty());
    EXPECT_EQ(info.format, FileFormat::VIDEO);
    EXPECT_EQ(info.size, -1);
    EXPECT_EQ(info.name, "");
    EXPECT_EQ(info.storage, CameraStorage::INTERNAL);
    EXPECT_EQ(info.width, -1);
    EXPECT_EQ(info.height, -1);
    EXPECT_EQ(info.extraText, std::nullopt);
    EXPECT_FALSE(info.embedded);
    EXPECT_EQ(info.exif, std::nullopt);
    EXPECT_EQ(info.duration, std::nullopt);
    EXPECT_EQ(info.downloadSupported, DownloadSupported::YES);
}

// A file's copies are its own: the parts held out of line and the locations past the one held in place are copied,
// not shared, and a move leaves the source empty, whether it held none, one (in place) or several (on the heap).
TEST(RecordsTest, FileRecordsCopyAndMoveTheirPartsAsValues) {
    const auto locationsOf = [](const FileInfo& file) {
        return std::vector<FileLocation>(file.locations.begin(), file.locations.end());
    };
    // The counts cover each storage form of the location list: none, the one held in place, and
    // two sizes beyond it.
    for (const uint32_t count : {0U, 1U, 2U, 5U}) {
        FileInfo original = makeFileInfo(FileFormat::FULL_SIZE_JPG);
        std::vector<FileLocation> expected;
        for (uint32_t i = 0; i < count; ++i) {
            // The shift gives every location its own handle: 0x80000012, 0x80000022, 0x80000032
            // and so on. Odd indexes are embedded, so with five locations indexes 1 and 3 are,
            // which the erase step further down relies on.
            const FileLocation location{0x80000012 + (i << 4), CameraStorage::SD_CARD, i % 2 == 1};
            original.locations.push_back(location);
            expected.push_back(location);
        }
        original.exif = ExifInfo{.make = "maker", .iso = static_cast<int32_t>(count)};
        original.extraText = "extra";

        FileInfo copy = original;
        EXPECT_EQ(copy, original) << count;
        // Changes every kind of part through the copy: the list, the EXIF data and the text. Any
        // storage shared with the original would show up in the checks on the original below. For
        // a count of 1 the push also takes the copy from one location to several.
        copy.locations.push_back({0xC0000099, CameraStorage::INTERNAL, false});
        copy.exif->make = "other";
        *copy.extraText = "changed";
        EXPECT_EQ(locationsOf(original), expected) << count;
        EXPECT_EQ(original.exif->make, "maker") << count;
        EXPECT_EQ(*original.extraText, "extra") << count;
        EXPECT_NE(copy, original) << count;

        // The target has one location more than the source at this point, so assignment has to
        // drop the surplus as well as overwrite the rest.
        copy = original; // onto a record that holds more
        EXPECT_EQ(copy, original) << count;
        FileInfo moved = std::move(copy);
        EXPECT_EQ(moved, original) << count;
        EXPECT_TRUE(copy.locations.empty()) << count; // NOLINT(bugprone-use-after-move): a move leaves it empty
        // The return value is the number of locations removed. Embedded ones sit at odd indexes,
        // so count / 2 of them exist: 0, 0, 1 and 2 for the counts 0, 1, 2 and 5.
        EXPECT_EQ(erase_if(moved.locations, [](const FileLocation& l) { return l.embedded; }), count / 2) << count;
        // The same filter on a plain vector gives the reference. It keeps the order of the
        // survivors, so the comparison also demands that order from the location list.
        std::erase_if(expected, [](const FileLocation& l) { return l.embedded; });
        EXPECT_EQ(locationsOf(moved), expected) << count;

        // Clearing the part on the moved record must leave the original's EXIF data present, hence
        // the inequality below.
        moved.exif = std::nullopt;
        EXPECT_EQ(moved.exif, std::nullopt) << count;
        EXPECT_NE(moved.exif, original.exif) << count;
    }
}

// A chrono value converts to the record type implicitly, while the way back is spelled out as a
// conversion. The sign has to survive both ways, which the negative milliseconds check.
TEST(RecordsTest, DurationsConvertToAndFromChrono) {
    const Seconds seconds = 90s;
    EXPECT_EQ(seconds.count, 90);
    EXPECT_EQ(std::chrono::seconds(seconds), 90s);
    EXPECT_TRUE(seconds != 91s);
    EXPECT_FALSE(seconds != 90s);

    const Milliseconds millis = -250ms;
    EXPECT_EQ(millis.count, -250);
    EXPECT_EQ(std::chrono::milliseconds(millis), -250ms);
}

TEST(RecordsTest, CameraStateKeepsEachMessageOnceAndLogsOnlyChanges) {
    // Has to exist before the first addMessage, since the expected lines start with that call.
    kavro_test::ScopedLogCapture capture;
    CameraState state;

    state.addMessage(CameraMessage::CHANGE_TO_MF);
    state.addMessage(CameraMessage::SD_BROWSE_FAILED_TIMEOUT);
    // A repeated add must neither store nor log anything. Had it stored a second entry, the single
    // removal below could leave one behind.
    state.addMessage(CameraMessage::CHANGE_TO_MF);
    // This message was never added, so removing it is a no-op and must not appear in the log.
    state.removeMessage(CameraMessage::SD_BROWSE_FAILED_NO_SUCH_OBJECT);
    state.removeMessage(CameraMessage::CHANGE_TO_MF);

    EXPECT_EQ(state.messages, std::vector{CameraMessage::SD_BROWSE_FAILED_TIMEOUT});
    const std::vector<kavro_test::LogLine> expected{
        {LogLevel::DEBUG, "libkavro", "added CameraMessage CHANGE_TO_MF"},
        {LogLevel::DEBUG, "libkavro", "added CameraMessage SD_BROWSE_FAILED_TIMEOUT"},
        {LogLevel::DEBUG, "libkavro", "removed CameraMessage CHANGE_TO_MF"},
    };
    EXPECT_EQ(capture.takeLines(), expected);
}

} // namespace
