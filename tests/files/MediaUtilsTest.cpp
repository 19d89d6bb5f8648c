/*
 * Checks the media helpers against tools outside the library: exiftool, md5sum and xxd, run
 * through the shell, give many of the expected values. A test puts a file into a temporary folder,
 * calls the helper, then compares the return value, the file's bytes and often the captured log,
 * which is emptied by reading it. The id tests share one layout, a 34-byte tail made of a two-byte
 * marker and 32 lower-case hex digits. The link tests place links above and below a store's root
 * to tell paths that are followed from those that are refused.
 */
#include "files/MediaUtils.h"

#include "support/FileStoreFixtures.h"
#include "support/ImageFixtures.h"
#include "support/LogCapture.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>

#include <sys/resource.h>

using namespace libkavro;
namespace fs = std::filesystem;
using kavro_test::commandOutputLine;
using kavro_test::readFile;
using kavro_test::shellQuoted;
using kavro_test::TempDir;
using kavro_test::writeFile;
using ::testing::Contains;
using ::testing::Not;

namespace {

// Two valid ids of the same length, so that a replaced tail differs from the old one in its text
// but not in its size.
const std::string idA = "0123456789abcdef0123456789abcdef";
const std::string idB = "fedcba9876543210fedcba9876543210";

// The smallest JPEG that exiftool accepts, given an ImageUniqueID and an XMP rating by exiftool itself.
void writeJpeg(const fs::path& path, const std::optional<std::string>& imageUniqueId, std::optional<int> rating = {}) {
    // The length 15 has to be given: the bytes contain zeros, and a string built from the bare
    // literal would end before the first of them, after four bytes.
    writeFile(path, std::string("\xFF\xD8\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00\x00\xFF\xD9", 15));
    std::string tags;
    if (imageUniqueId) {
        // The value goes into the shell command unquoted, so ids passed here must be free of
        // blanks and shell characters.
        tags += " -ImageUniqueID=" + *imageUniqueId;
    }
    if (rating) {
        tags += " -XMP-xmp:Rating=" + std::to_string(*rating);
    }
    // Without a tag exiftool is not run at all and the file stays at its bare 15 bytes. With one,
    // -overwrite_original keeps exiftool from leaving a backup copy in the folder.
    if (!tags.empty()) {
        commandOutputLine("exiftool -q -overwrite_original" + tags + " " + shellQuoted(path.string()));
    }
}

std::string exiftool(const std::string& tag, const fs::path& path) {
    // With -s3 exiftool prints the bare value without the tag's name, so the output can be
    // compared directly.
    return commandOutputLine("exiftool -s3 -" + tag + " " + shellQuoted(path.string()));
}

// The file's last 34 bytes in hexadecimal, as xxd prints them.
std::string tailHex(const fs::path& path) {
    // The 34 bytes are the two of the marker and the 32 of the id. xxd -p breaks its output after
    // 30 bytes, so tr has to join the two lines into one.
    return commandOutputLine("tail -c 34 " + shellQuoted(path.string()) + " | xxd -p | tr -d '\\n'");
}

std::string hexOf(const std::string& text) {
    // printf '%s' adds no newline, which would otherwise show up as a trailing 0a, and takes
    // percent signs in the text literally.
    return commandOutputLine("printf '%s' " + shellQuoted(text) + " | xxd -p | tr -d '\\n'");
}

// Takes the captured lines out of the log and keeps their texts. A second call returns just what
// was logged since the first, so a test that needs several checks on the same lines must keep the
// result.
std::vector<std::string> messages(kavro_test::ScopedLogCapture& logs) {
    std::vector<std::string> texts;
    for (const auto& line : logs.takeLines()) {
        texts.push_back(line.message);
    }
    return texts;
}

TEST(MediaUtilsPolicyTest, OnlyFullSizeDngAndVideoGoToTempAndMustBeRemoved) {
    // The formats are reached by their numbers, so one numbered above 9 stays untested until this
    // bound is raised.
    for (int number = 0; number <= 9; ++number) {
        const auto format = static_cast<FileFormat>(number);
        // One flag drives the three checks below because the policies must agree: what is not
        // cached is downloaded as TEMP, and whoever receives it has to remove it.
        const bool kept = format != FileFormat::FULL_SIZE_DNG && format != FileFormat::VIDEO;
        EXPECT_EQ(MediaUtils::fileFormatIsCachable(format), kept) << format;
        EXPECT_EQ(MediaUtils::getDownloadType(format),
                  kept ? FileServiceImpl::DownloadType::CACHE : FileServiceImpl::DownloadType::TEMP)
            << format;
        EXPECT_EQ(MediaUtils::getRemovalRequirement(format),
                  kept ? RemovalRequirement::DO_NOT_REMOVE : RemovalRequirement::MUST_BE_REMOVED)
            << format;
        // Here video stands alone: a full-size DNG goes to TEMP like a video, but needs no larger
        // head than the other formats.
        EXPECT_EQ(MediaUtils::getNeededFileHeadSizeByFormat(format), format == FileFormat::VIDEO ? 300'000u : 65'535u);
    }
}

TEST(MediaUtilsPolicyTest, CacheFileNames) {
    // Overrides the four fields that matter for the name and leaves the rest as the fixture fills
    // them.
    const auto info = [](std::optional<std::string> id, FileFormat format, std::string name, CameraStorage storage) {
        FileInfo file = makeFileInfo(format);
        file.uniqueId = std::move(id);
        file.name = std::move(name);
        file.storage = storage;
        return file;
    };
    struct Case {
        FileInfo file;
        std::optional<std::string> name;
    };
    // A name is the storage, a tag for thumbnail formats, the id and the file's name, joined by
    // dots; full-size JPEGs and videos have no tag. An unknown storage leaves its part empty, so
    // the name starts with a dot. Without an id, or with an empty file name, there is no cache
    // name. Slashes turn into underscores while dots stay: "../../x/L1.MP4" becomes
    // ".._.._x_L1.MP4", which after the separating dot begins with three dots.
    const Case cases[] = {
        {info(idA, FileFormat::SMALL_THUMB, "L1000123.DNG", CameraStorage::SD_CARD),
         "sdcard.ThumbS." + idA + ".L1000123.DNG"},
        {info(idA, FileFormat::FULL_SIZE_JPG, "L1000123.JPG", CameraStorage::SD_CARD),
         "sdcard." + idA + ".L1000123.JPG"},
        {info(idA, FileFormat::RES1920_THUMB, "L1.DNG", CameraStorage::CF_CARD), "cfcard.Thumb1920." + idA + ".L1.DNG"},
        {info(idA, FileFormat::LARGE_THUMB, "L1.DNG", static_cast<CameraStorage>(9)), ".ThumbL." + idA + ".L1.DNG"},
        {info(std::nullopt, FileFormat::SMALL_THUMB, "L1000123.DNG", CameraStorage::SD_CARD), std::nullopt},
        {info(idA, FileFormat::SMALL_THUMB, "", CameraStorage::SD_CARD), std::nullopt},
        // Names from the camera or a file's tail never make a path.
        {info(idA, FileFormat::VIDEO, "../../x/L1.MP4", CameraStorage::INTERNAL),
         "internal." + idA + "..._.._x_L1.MP4"},
        {info("ab/cd", FileFormat::VIDEO, "L1.MP4", CameraStorage::EXTERNAL), "external.ab_cd.L1.MP4"},
    };
    for (const auto& [file, name] : cases) {
        EXPECT_EQ(MediaUtils::getCacheFilename(file), name);
    }
    // The same unknown storage that gives an empty part in a cache name reads as "sdcard" here, so
    // the two fallbacks must not be merged.
    EXPECT_EQ(MediaUtils::cameraStorageToString(static_cast<CameraStorage>(9)), "sdcard");
    EXPECT_EQ(MediaUtils::cameraStorageToString(CameraStorage::SD_CARD2), "sdcard2");
}

TEST(MediaUtilsPolicyTest, CleanAppFilenameDropsUnderscoresAndLowerCaseLetters) {
    // Digits, capitals, dots and blanks stay, so "a b" shrinks to its blank. The two bytes of the
    // UTF-8 letter at the end of the last name are not ASCII letters and must both survive, or the
    // text would no longer be valid UTF-8. The first pair names the type that the braced ones
    // after it take.
    for (const auto& [name, cleaned] : {std::pair{"L1000123_abc.DNG", "L1000123.DNG"},
                                        {"a b", " "},
                                        {"IMG_0001.JPG", "IMG0001.JPG"},
                                        {"", ""},
                                        {"caf\xC3\xA9", "\xC3\xA9"}}) {
        EXPECT_EQ(MediaUtils::cleanAppFilename(name), cleaned) << name;
    }
}

TEST(MediaUtilsPolicyTest, VideoDownloadsDependOnSizeAndCameraFlags) {
    using F = CameraFlag;
    using D = DownloadSupported;
    // Shifting a plain int by 31 would not give this positive value, hence the 64-bit one. The
    // limits are 2,147,483,648 and 4,294,967,296 bytes, and the cases test the last size below
    // each limit and the limit itself.
    constexpr int64_t twoGiB = int64_t{1} << 31;
    constexpr int64_t fourGiB = int64_t{1} << 32;
    struct Case {
        FileFormat format;
        int64_t size;
        std::vector<CameraFlag> flags;
        DownloadSupported expected;
    };
    // Formats other than video are supported at any size tried, even an unknown one of -1. A video
    // needs VIDEO_DOWNLOAD and a size above 0. Below 2 GiB that is enough; from exactly 2 GiB on
    // it also needs a flag for over 2 or over 4 GB, and from exactly 4 GiB on the one for over 4
    // GB. Where that flag is missing, an AFTER_UPDATE flag covering the size gives
    // WITH_FIRMWARE_UPDATE: at 4 GiB the one for 2 GB does not help, so the answer is NEVER.
    const Case cases[] = {
        {FileFormat::FULL_SIZE_JPG, -1, {}, D::YES},
        {FileFormat::FULL_SIZE_DNG, fourGiB * 4, {}, D::YES},
        {FileFormat::VIDEO, 0, {F::VIDEO_DOWNLOAD, F::VIDEO_OVER_4GB}, D::NEVER},
        {FileFormat::VIDEO, 1000, {}, D::NEVER},
        {FileFormat::VIDEO, twoGiB - 1, {F::VIDEO_DOWNLOAD}, D::YES},
        {FileFormat::VIDEO, twoGiB, {F::VIDEO_DOWNLOAD}, D::NEVER},
        {FileFormat::VIDEO, twoGiB, {F::VIDEO_DOWNLOAD, F::VIDEO_OVER_2GB_AFTER_UPDATE}, D::WITH_FIRMWARE_UPDATE},
        {FileFormat::VIDEO, twoGiB, {F::VIDEO_DOWNLOAD, F::VIDEO_OVER_4GB_AFTER_UPDATE}, D::WITH_FIRMWARE_UPDATE},
        {FileFormat::VIDEO, fourGiB - 1, {F::VIDEO_DOWNLOAD, F::VIDEO_OVER_2GB}, D::YES},
        {FileFormat::VIDEO, fourGiB - 1, {F::VIDEO_DOWNLOAD, F::VIDEO_OVER_4GB}, D::YES},
        {FileFormat::VIDEO, fourGiB, {F::VIDEO_DOWNLOAD, F::VIDEO_OVER_2GB, F::VIDEO_OVER_2GB_AFTER_UPDATE}, D::NEVER},
        {FileFormat::VIDEO,
         fourGiB,
         {F::VIDEO_DOWNLOAD, F::VIDEO_OVER_2GB, F::VIDEO_OVER_4GB_AFTER_UPDATE},
         D::WITH_FIRMWARE_UPDATE},
        {FileFormat::VIDEO, fourGiB, {F::VIDEO_DOWNLOAD, F::VIDEO_OVER_4GB}, D::YES},
        {FileFormat::VIDEO, fourGiB, {F::VIDEO_OVER_4GB}, D::NEVER},
    };
    for (const auto& [format, size, flags, expected] : cases) {
        // The second member of the configuration stays empty, so the flags alone decide the
        // outcome.
        EXPECT_EQ(MediaUtils::isDownloadSupported(CameraConfiguration{flags, {}}, format, size), expected)
            << format << " of " << size << " bytes with " << flags.size() << " flags";
    }
}

TEST(MediaUtilsIdTest, UniqueIdsAre32LowerCaseHexDigits) {
    // The wrong ids miss the rule by one thing at a time: 31 digits, 33 digits, capitals, a final
    // g, and no text at all.
    for (const auto& [id, valid] : {std::pair{idA, true},
                                    {idA.substr(1), false},
                                    {idA + "0", false},
                                    {"0123456789ABCDEF0123456789ABCDEF", false},
                                    {"0123456789abcdef0123456789abcdeg", false},
                                    {"", false}}) {
        EXPECT_EQ(MediaUtils::isUniqueId(id), valid) << id;
    }
}

TEST(MediaUtilsIdTest, GeneratedIdsAreTheMd5OfLowerCasedNameAndNumbers) {
    const auto md5sum = [](const std::string& text) {
        // md5sum prints the digest followed by a file name, here a dash for standard input, so cut
        // keeps the first field.
        return commandOutputLine("printf '%s' " + shellQuoted(text) + " | md5sum | cut -d' ' -f1");
    };
    // The hashed text is the lower-cased name with both numbers in decimal right behind it and
    // nothing between them: "l1000123.dng", "1700000000" and "4096". A negative number keeps its
    // sign, so -1 and 0 give "-10" in the next case.
    EXPECT_EQ(MediaUtils::generateUniqueId("L1000123.DNG", 1700000000, 4096), md5sum("l1000123.dng17000000004096"));
    EXPECT_EQ(MediaUtils::generateUniqueId("Img.JPG", -1, 0), md5sum("img.jpg-10"));
    // Texts that just fill the id's working buffer and that outgrow it.
    for (const size_t nameLength : {117, 118, 119, 400}) {
        const std::string name(nameLength, 'N');
        EXPECT_EQ(MediaUtils::generateUniqueId(name, 1700000000, 1),
                  md5sum(std::string(nameLength, 'n') + "17000000001"))
            << nameLength;
    }
    // The second scheme hashes the lower-cased name and a single number. The underscore is part of
    // the hashed text, unlike in cleanAppFilename, which drops it.
    EXPECT_EQ(MediaUtils::generateUniqueIdV2("IMG_0001.JPG", -42), md5sum("img_0001.jpg-42"));
    EXPECT_TRUE(MediaUtils::isUniqueId(MediaUtils::generateUniqueIdV2("x", 0)));
}

TEST(MediaUtilsFileTest, SizesAndExistence) {
    TempDir root;
    writeFile(root / "file", std::string(123, 'x'));
    fs::create_symlink(root / "file", root / "link");
    // The link can be made although its target does not exist, which gives a name that is present
    // in the folder but leads to no file.
    fs::create_symlink(root / "missing", root / "dangling");
    struct Case {
        fs::path path;
        int64_t size;
        bool exists;
    };
    // Links are followed: the good one reports the 123 bytes of its target, and the dangling one
    // counts as missing although the link itself is there. An absent file and an empty path have
    // the size -1, which keeps them apart from an empty file.
    const Case cases[] = {
        {root / "file", 123, true},
        {root / "link", 123, true},
        {root / "dangling", -1, false},
        {root / "missing", -1, false},
        {"", -1, false},
    };
    for (const auto& [path, size, exists] : cases) {
        EXPECT_EQ(MediaUtils::getFileSize(path.string()), size) << path;
        EXPECT_EQ(MediaUtils::fileExists(path), exists) << path;
    }
    // A folder counts as existing too, so fileExists alone does not prove that there is a file to
    // read.
    EXPECT_TRUE(MediaUtils::fileExists(root.path()));
}

// Gives each tail test a folder and a log capture of its own, since googletest builds a new
// fixture object for every test.
class MediaUtilsTailTest : public ::testing::Test {
protected:
    // Has to stay above `file`: members are initialised in the order of their declaration, and the
    // path is built from this folder.
    TempDir root;
    kavro_test::ScopedLogCapture logs;
    const fs::path file = root / "image.bin";
    // Long enough to hold a tail, but without a marker, so reading it must find no id.
    const std::string plainBytes = std::string(100, 'p');
    // The first two bytes of a tail, which tailHex shows as "b3c3".
    const std::string marker = "\xB3\xC3";
};

TEST_F(MediaUtilsTailTest, ReadsTheIdOfTheLast34Bytes) {
    struct Case {
        std::optional<std::string> bytes; // no file without
        std::optional<std::string> id;
        std::optional<std::string> error;
    };
    // The first file is nothing but a tail, 2 + 32 = 34 bytes, the smallest size that can hold
    // one. The third has the right marker and length, 2 + 4 + 28, but its text is no id and must
    // not be returned. With 33 bytes the file is one short, which is logged as an error, whereas a
    // longer file without a marker simply has no id.
    const Case cases[] = {
        {marker + idA, idA, std::nullopt},
        {plainBytes + marker + idA, idA, std::nullopt},
        {plainBytes + marker + "/../" + std::string(28, '\n'), std::nullopt, std::nullopt}, // no unique id: no tail
        {std::string(33, 'x'), std::nullopt, "MediaUtils: error reading unique id - file is too small"},
        {plainBytes, std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, "MediaUtils: error reading unique id - could not open file"},
    };
    for (const auto& [bytes, id, error] : cases) {
        // The file of the case before must go, or the case without bytes would read that one
        // instead of a missing file.
        fs::remove(file);
        if (bytes) {
            writeFile(file, *bytes);
        }
        EXPECT_EQ(MediaUtils::getSdkHeaderUniqueImageId(file.string()), id);
        const auto lines = messages(logs);
        if (error) {
            EXPECT_THAT(lines, Contains(*error));
        }
        if (bytes) {
            // Reading must leave these files as they were. The one read that does write is the
            // move of an Exif id, tested further down.
            EXPECT_EQ(readFile(file), *bytes);
        }
    }
}

TEST_F(MediaUtilsTailTest, WritesReplacesAndRemovesTheTail) {
    writeFile(file, plainBytes);
    // Asserted rather than expected, since the checks after it make no sense on a file without a
    // tail.
    ASSERT_TRUE(MediaUtils::setSdkHeaderUniqueImageId(file.string(), idA));
    EXPECT_EQ(fs::file_size(file), plainBytes.size() + 34);
    EXPECT_EQ(tailHex(file), "b3c3" + hexOf(idA));
    EXPECT_THAT(messages(logs), Contains("MediaUtils: wrote uniqueId " + idA + " to " + file.string()));

    ASSERT_TRUE(MediaUtils::setSdkHeaderUniqueImageId(file.string(), idB));
    // A second write replaces the tail: the size stays at 100 + 34 = 134 bytes, where appending
    // would have made it 168.
    EXPECT_EQ(fs::file_size(file), plainBytes.size() + 34);
    EXPECT_EQ(tailHex(file), "b3c3" + hexOf(idB));

    // An id of 31 digits is refused for its length before anything is written; the removal below
    // still finds the whole tail of idB.
    EXPECT_FALSE(MediaUtils::setSdkHeaderUniqueImageId(file.string(), idA.substr(1)));
    EXPECT_THAT(messages(logs), Contains("MediaUtils: error setting unique id - value has the wrong length"));
    EXPECT_FALSE(MediaUtils::setSdkHeaderUniqueImageId((root / "missing").string(), idA));
    EXPECT_THAT(messages(logs), Contains("MediaUtils: error setting unique id - file does not exist"));
    // The failed write must not have created the file it was asked to tag.
    EXPECT_FALSE(fs::exists(root / "missing"));

    // Removal cuts exactly the 34 bytes, which gives back the original content. A second removal
    // finds no tail and has to leave the last bytes alone, or it would eat into the file.
    ASSERT_TRUE(MediaUtils::removeSdkHeaderUniqueImageId(file));
    EXPECT_EQ(readFile(file), plainBytes);
    EXPECT_FALSE(MediaUtils::removeSdkHeaderUniqueImageId(file));
    EXPECT_THAT(messages(logs), Contains("MediaUtils: failed to remove header id - id not found"));
    EXPECT_EQ(readFile(file), plainBytes);
}

// About one file in 65,536 ends in the marker by chance: its bytes are image data, never a tail to replace or cut.
TEST_F(MediaUtilsTailTest, AFileEndingInTheMarkerByChanceGetsItsTailAppended) {
    // The endings are all 34 bytes long, 2 + 30 + 2, 2 + 31 + 1 and 2 + 32, so the marker sits
    // exactly where that of a real tail would. What rules them out is the text behind it.
    const std::string endings[] = {
        marker + std::string(30, '\0') + "\xFF\xD9", // a JPEG's last bytes
        marker + idA.substr(0, 31) + "g",            // all but one a unique id's characters
        marker + "0123456789ABCDEF0123456789ABCDEF", // upper case
    };
    for (const auto& ending : endings) {
        const std::string image = plainBytes + ending;
        writeFile(file, image);
        // A marker without a valid id reads as no tail, and removal must come to the same answer:
        // cutting here would take 34 bytes off the image.
        EXPECT_EQ(MediaUtils::getSdkHeaderUniqueImageId(file.string()), std::nullopt);
        EXPECT_FALSE(MediaUtils::removeSdkHeaderUniqueImageId(file));
        EXPECT_EQ(readFile(file), image);

        // The first write has to append, from 134 to 168 bytes. The second one finds a real tail
        // and replaces it, and the removal then stops at the image's own ending instead of cutting
        // that as well.
        ASSERT_TRUE(MediaUtils::setSdkHeaderUniqueImageId(file.string(), idA));
        EXPECT_EQ(readFile(file), image + marker + idA);
        EXPECT_EQ(MediaUtils::getSdkHeaderUniqueImageId(file.string()), idA);
        ASSERT_TRUE(MediaUtils::setSdkHeaderUniqueImageId(file.string(), idB));
        EXPECT_EQ(readFile(file), image + marker + idB);
        ASSERT_TRUE(MediaUtils::removeSdkHeaderUniqueImageId(file));
        EXPECT_EQ(readFile(file), image);
    }
    // Such an id would be written as a tail that reads as none, and each later write would append another.
    EXPECT_FALSE(MediaUtils::setSdkHeaderUniqueImageId(file.string(), "0123456789ABCDEF0123456789ABCDEF"));
    EXPECT_THAT(messages(logs), Contains("MediaUtils: error setting unique id - value is not a unique id"));
    // The file still holds the image of the last round, so its content is the plain bytes and the
    // third ending, unchanged by the refused write.
    EXPECT_EQ(readFile(file), plainBytes + endings[2]);
}

TEST_F(MediaUtilsTailTest, MovesAnExifImageUniqueIdIntoTheTail) {
    writeJpeg(file, idA);
    // Taken before the first read of the tail id, because that read changes the file.
    const auto before = fs::file_size(file);
    EXPECT_EQ(MediaUtils::getCameraUniqueImageId(file.string()), exiftool("ImageUniqueID", file));

    // Not a pure read: finding no tail but an Exif id of the right form, it appends that id as a
    // tail and returns it. Callers must expect the file to grow by 34 bytes.
    EXPECT_EQ(MediaUtils::getSdkHeaderUniqueImageId(file.string()), idA);
    EXPECT_EQ(fs::file_size(file), before + 34);
    EXPECT_EQ(tailHex(file), "b3c3" + hexOf(idA));
    EXPECT_EQ(exiftool("ImageUniqueID", file), idA); // still a sound JPEG
    EXPECT_THAT(messages(logs), Contains("MediaUtils: successful id migration ✅"));
    // The second read finds the tail and must not append another, so the size stays the same.
    EXPECT_EQ(MediaUtils::getSdkHeaderUniqueImageId(file.string()), idA);
    EXPECT_EQ(fs::file_size(file), before + 34);

    // Only unique ids move.
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    // Capitals make this no unique id. The tail lookup finds nothing and writes nothing, while
    // getCameraUniqueImageId returns the Exif value without judging its form.
    writeJpeg(file, upper);
    const std::string bytes = readFile(file);
    EXPECT_EQ(MediaUtils::getSdkHeaderUniqueImageId(file.string()), std::nullopt);
    EXPECT_EQ(readFile(file), bytes);
    EXPECT_EQ(MediaUtils::getCameraUniqueImageId(file.string()), upper);
}

TEST_F(MediaUtilsTailTest, CameraIdsWinOverTailIds) {
    struct Case {
        std::optional<std::string> exifId;
        std::optional<std::string> tailId;
        bool useCameraIds;
        std::optional<std::string> expected;
        // Whether the file still ends in a 34-byte tail after the call; looking up an id can
        // remove one.
        bool tailRemains;
    };
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    // With camera ids in use and one present, that id is returned and a tail with another id is
    // cut off. With camera ids off, the tail's id is returned and stays. Without an Exif id the
    // tail serves as the fallback. A camera id in capitals is returned as it is, and no tail is
    // written for it.
    const Case cases[] = {
        {idA, idB, true, idA, false},
        {idA, idB, false, idB, true},
        {std::nullopt, idB, true, idB, true},
        {upper, std::nullopt, true, upper, false},
        {std::nullopt, std::nullopt, true, std::nullopt, false},
    };
    for (const auto& [exifId, tailId, useCameraIds, expected, tailRemains] : cases) {
        writeJpeg(file, exifId);
        // Measured before the tail is added, so that the size afterwards tells whether the tail is
        // still there.
        const auto jpegSize = fs::file_size(file);
        if (tailId) {
            ASSERT_TRUE(MediaUtils::setSdkHeaderUniqueImageId(file.string(), *tailId));
        }
        // Empties the log of what writing the tail left there, so that the count below covers
        // getUniqueImageId alone.
        messages(logs);
        EXPECT_EQ(MediaUtils::getUniqueImageId(file.string(), useCameraIds), expected);
        EXPECT_EQ(fs::file_size(file), jpegSize + (tailRemains ? 34 : 0)) << expected.value_or("none");
        // Falling back to a tail id although camera ids were asked for is worth a warning, and
        // then exactly one line is expected.
        const bool warned = tailId && useCameraIds && !exifId;
        EXPECT_EQ(messages(logs).size() == 1 && warned, warned);
    }
}

// Lets a file grow to `limit` bytes at most while it lives, as a full disk would.
class ScopedFileSizeLimit {
public:
    // The limit holds for the whole process and is inherited by commands it starts, so anything
    // that calls exiftool has to run before an object of this class exists.
    explicit ScopedFileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &previous);
        // A write beyond the limit raises this signal, whose default action ends the process. With
        // the signal ignored the write fails with an error instead, which is what the library has
        // to handle.
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = previous;
        // The hard limit stays as it was, because a process without privileges could not raise it
        // again in the destructor.
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Restores the limit first and the signal's handling second, so that there is no moment with a
    // low limit and a deadly signal.
    ~ScopedFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }
    // A copy would restore the old limit when it dies, while the original still counts on the
    // lowered one.
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    rlimit previous{};
    void (*previousHandler)(int);
};

TEST_F(MediaUtilsTailTest, FailedWritesAreReportedAndLeaveTheFileAsItWas) {
    writeFile(file, plainBytes);
    {
        // The file may grow from 100 to 110 bytes, but the tail needs 134. The write can break off
        // in the middle, and the ten bytes that fit have to be taken back. The block ends the
        // limit before exiftool is run again.
        ScopedFileSizeLimit limit(plainBytes.size() + 10); // room for a part of the tail only
        EXPECT_FALSE(MediaUtils::setSdkHeaderUniqueImageId(file.string(), idA));
    }
    EXPECT_THAT(messages(logs), Contains("MediaUtils: error setting unique id - could not write to file"));
    EXPECT_EQ(readFile(file), plainBytes);

    // An Exif id that could not be moved is still the file's id, but no tail: neither a write nor a removal
    // may take the image's last bytes for one.
    writeJpeg(file, idA);
    const std::string jpeg = readFile(file);
    // Set to the file's present size, so not one byte can be appended. It stays in force to the
    // end of the test, which is why the JPEG was written and read before it.
    ScopedFileSizeLimit limit(jpeg.size());
    // The id is returned even though the move failed, so a caller cannot conclude from an id that
    // the file has a tail.
    EXPECT_EQ(MediaUtils::getSdkHeaderUniqueImageId(file.string()), idA);
    EXPECT_THAT(messages(logs), Contains("MediaUtils: id migration failed"));
    EXPECT_FALSE(MediaUtils::setSdkHeaderUniqueImageId(file.string(), idB));
    EXPECT_FALSE(MediaUtils::removeSdkHeaderUniqueImageId(file));
    EXPECT_THAT(messages(logs), Contains("MediaUtils: failed to remove header id - id not found"));
    // After a failed move, a failed write and a refused removal the image must be the same byte
    // for byte.
    EXPECT_EQ(readFile(file), jpeg);
}

TEST(MediaUtilsRatingTest, ReadsAndWritesTheXmpRating) {
    TempDir root;
    kavro_test::ScopedLogCapture logs;
    const fs::path jpeg = root / "rated.jpg";
    writeJpeg(jpeg, std::nullopt, 3);
    // Written by exiftool and read by the library; the next step goes the other way, so an error
    // made alike in reading and writing would still show.
    EXPECT_EQ(MediaUtils::getImageRating(jpeg.string()), std::optional<uint8_t>(3));
    EXPECT_EQ(exiftool("XMP-xmp:Rating", jpeg), "3");

    // Without a folder for temporary files the rating is written into the file in place.
    EXPECT_TRUE(MediaUtils::setImageRating(jpeg.string(), 5, std::nullopt));
    EXPECT_EQ(exiftool("XMP-xmp:Rating", jpeg), "5");
    EXPECT_EQ(MediaUtils::getImageRating(jpeg.string()), std::optional<uint8_t>(5));

    const fs::path plain = root / "plain.bin";
    // A file without Exif data has no rating, and it is not given one: the write fails and leaves
    // the content alone.
    writeFile(plain, std::string(100, 'p'));
    EXPECT_EQ(MediaUtils::getImageRating(plain.string()), std::nullopt);
    EXPECT_FALSE(MediaUtils::setImageRating(plain.string(), 1, std::nullopt));
    EXPECT_THAT(messages(logs), Contains("setImageRating: could not find valid exif information in file"));
    EXPECT_EQ(readFile(plain), std::string(100, 'p'));
}

// Runs the test in a time zone with daylight-saving time whose standard time is UTC+1.
class MediaUtilsTimeTest : public ::testing::Test {
protected:
    // The time of a UTC+1 wall clock, computed without mktime.
    static time_t standardTime(int year, int month, int day, int hour, int minute, int second) {
        std::tm fields = kavro_test::wallClockFields(year, month, day, hour, minute, second);
        // timegm takes the fields as UTC, and a clock at UTC+1 reaches the same reading an hour
        // earlier: 03:04:05 there is 02:04:05 UTC.
        return ::timegm(&fields) - 3600;
    }

    // In this notation the sign is reversed, so CET-1 is one hour ahead of UTC. Summer time runs
    // from the last Sunday of March to the last Sunday of October. As a member the zone is set
    // before the test body runs and stays until it ends.
    const kavro_test::ScopedZone zone{"CET-1CEST,M3.5.0,M10.5.0/3"};
    kavro_test::ScopedLogCapture logs;
};

TEST_F(MediaUtilsTimeTest, ReadsThreeFormsAsLocalStandardTime) {
    const time_t morning = standardTime(2024, 1, 2, 3, 4, 5);
    struct Case {
        std::string stamp;
        time_t expected;
        bool warned;
    };
    // Noon on 1 July must become 11:00 UTC; applying summer time would give 10:00. A date followed
    // by a blank instead of a T counts as that day's midnight and is the one case with a warning.
    // A stamp cut short, one with letters in a number's place and an empty one give 0 without a
    // warning, so 0 has to be read as no time.
    const Case cases[] = {
        {"2024-01-02T03:04:05", morning, false},
        {"2024:01:02 03:04:05", morning, false},
        {"20240102T030405.0", morning, false},
        {"2024 1 2T 3 4 5.0", morning, false}, // number places that are not all digits are read as before
        {"20240701T120000.0", standardTime(2024, 7, 1, 12, 0, 0), false}, // summer, still standard time
        {"2024-01-02 03:04:05", standardTime(2024, 1, 2, 0, 0, 0), true}, // read up to the blank only
        {"2024-01-02T03:04", 0, false},
        {"2024ab02T030405.0", 0, false},
        {"", 0, false},
    };
    for (const auto& [stamp, expected, warned] : cases) {
        EXPECT_EQ(MediaUtils::getTimeFromStamp(stamp), expected) << stamp;
        // Takes the lines of this stamp alone, so a warning from one case cannot be counted for
        // the next.
        const auto lines = messages(logs);
        if (warned) {
            EXPECT_THAT(lines, Contains("MediaUtils: could not parse time stamp \"" + stamp + "\""));
        } else {
            EXPECT_TRUE(lines.empty()) << stamp;
        }
    }
}

} // namespace

namespace {

TEST(MediaUtilsMetadataTest, MetadataCallsAreReachedThroughMediaUtils) {
    // These checks show just that the calls arrive; the mapping and the loading have tests of
    // their own in MetadataLoadingTest.cpp.
    EXPECT_EQ(MediaUtils::lookupExifOrientation(6), ImageOrientation::RIGHT);
    EXPECT_EQ(MediaUtils::lookupExifOrientation(std::nullopt), ImageOrientation::UNKNOWN);
    EXPECT_FALSE(MediaUtils::loadMetadataFromPath("/nonexistent/image.jpg"));
}

} // namespace

// A path the application hands in is the user's: a link on it (a folder on the way, the photo's own name) is
// followed. Below a store's root it is not: a camera folder there swapped for a link leads no write outside.
class MediaUtilsLinkTest : public ::testing::Test {
protected:
    // Rates the photo at `path` in place and by a rewrite, and writes, reads and removes its id tail.
    static void rateAndTag(const fs::path& path, const fs::path& real, const fs::path& temporary,
                           const libkavro::StoreRoot& store = {}) {
        // The calls get `path`, which may lead through links, while the tags are checked on
        // `real`. That proves the write reached the actual photo and not a copy at the link's
        // place.
        EXPECT_TRUE(MediaUtils::setImageRating(path.string(), 5, std::nullopt, store));
        EXPECT_EQ(exiftool("XMP-xmp:Rating", real), "5");
        EXPECT_TRUE(MediaUtils::setSdkHeaderUniqueImageId(path.string(), idA, store));
        EXPECT_EQ(MediaUtils::getSdkHeaderUniqueImageId(path.string(), store), idA);
        EXPECT_EQ(tailHex(real), "b3c3" + hexOf(idA));
        EXPECT_TRUE(MediaUtils::removeSdkHeaderUniqueImageId(path, store));
        // None after the removal also means that the photo has no Exif id, which this read would
        // otherwise have moved into a new tail.
        EXPECT_EQ(MediaUtils::getSdkHeaderUniqueImageId(path.string(), store), std::nullopt);
        // Starts over with a fixture photo, so that the 4 below can come from nothing but the
        // second write.
        fs::copy_file(kavro_test::imageFixture("no-xmp.jpg"), real, fs::copy_options::overwrite_existing);
        EXPECT_TRUE(MediaUtils::setImageRating(path.string(), 4, temporary.string(), store));
        EXPECT_EQ(exiftool("XMP-xmp:Rating", real), "4");
        // symlink_status looks at the name itself without following it: a rewrite that swaps files
        // must leave a regular file here.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real)));
    }

    TempDir root;
};

TEST_F(MediaUtilsLinkTest, AUsersPhotoReachedThroughALinkIsRatedAndTagged) {
    struct Case {
        const char* what;
        fs::path handed; // the path handed in, below `root`
    };
    const Case cases[] = {
        {"a linked folder on the way", fs::path("via") / "photos" / "photo.jpg"},
        {"a link at the photo's name", fs::path("photo-link.jpg")},
        {"a relative link on the way", fs::path("relative") / "photos" / "photo.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round needs an untouched photo. The links survive from the first round and lead to
        // the new files, since they hold paths.
        fs::remove_all(root / "real");
        fs::create_directories(root / "real" / "photos");
        fs::create_directories(root / "temporary");
        const fs::path real = root / "real" / "photos" / "photo.jpg";
        writeJpeg(real, std::nullopt, 3);
        // From the second round on the links exist already and creating them fails, which is meant
        // to be harmless.
        std::error_code ignored;
        fs::create_directory_symlink(root / "real", root / "via", ignored);
        // A relative target is resolved from the folder that holds the link, here `root`, and not
        // from the working directory.
        fs::create_directory_symlink("real", root / "relative", ignored);
        fs::create_symlink(real, root / "photo-link.jpg", ignored);
        rateAndTag(root / c.handed, real, root / "temporary");
    }
}

TEST_F(MediaUtilsLinkTest, BelowAStoresRootAHandedPathFollowsNoLink) {
    fs::create_directories(root / "real" / "cache");
    fs::create_directory_symlink(root / "real", root / "via");
    // The store's root is itself reached through a link. That link lies above the root, so it is
    // followed, while links below the root are not.
    FileServiceImpl store(root / "via" / "cache", std::nullopt);
    ASSERT_TRUE(store.setCameraId("CAM_1"));
    // The same folder spelled without the link, used to check and swap what the store sees through
    // "via".
    const fs::path camera = root / "real" / "cache" / "cached" / "CAM_1";
    writeJpeg(camera / "own.jpg", std::nullopt, 3);
    // Reached through the link above the root: the store's own file is the user's to rate and tag.
    rateAndTag(root / "via" / "cache" / "cached" / "CAM_1" / "own.jpg", camera / "own.jpg", root / "real",
               store.storeRoot());

    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    writeJpeg(outside / "own.jpg", std::nullopt, 3);
    const std::string before = readFile(outside / "own.jpg");
    // Swaps the camera folder for a link to a folder with a photo of the same name. Following the
    // link would therefore find a file and change it, rather than fail for lack of one.
    fs::rename(camera, root / "aside");
    fs::create_directory_symlink(outside, camera);
    // Both spellings are tried, so that the refusal does not depend on the path beginning with the
    // root as the store was given it.
    for (const fs::path& path : {camera / "own.jpg", root / "via" / "cache" / "cached" / "CAM_1" / "own.jpg"}) {
        SCOPED_TRACE(path.string());
        EXPECT_FALSE(MediaUtils::setImageRating(path.string(), 1, std::nullopt, store.storeRoot()));
        EXPECT_FALSE(MediaUtils::setSdkHeaderUniqueImageId(path.string(), idA, store.storeRoot()));
        EXPECT_FALSE(MediaUtils::removeSdkHeaderUniqueImageId(path, store.storeRoot()));
    }
    // The three calls above report failure; this shows that none of them touched the photo before
    // failing.
    EXPECT_EQ(readFile(outside / "own.jpg"), before);
}

// A user's link straight to a folder below a store's root (a "photos" link to a camera folder), a link at a photo's
// name into it, and a store whose root is reached through such a link (a cache path that is one): the stores' own
// files are rated and tagged through them, but from a store's folder on nothing is followed, so a link or a second
// name put there leads no write or read to the user's file outside.
TEST_F(MediaUtilsLinkTest, AUsersLinkIntoAStoreFollowsNothingBelowIt) {
    fs::create_directories(root / "cache");
    FileServiceImpl store(root / "cache", std::nullopt);
    ASSERT_TRUE(store.setCameraId("CAM_1"));
    const fs::path camera = root / "cache" / "cached" / "CAM_1";
    fs::create_directory_symlink(camera, root / "photos");
    fs::create_directories(camera / "nest");
    // The second store's root is a link to a folder inside the first store, so its files lie below
    // both roots.
    fs::create_directory_symlink(camera / "nest", root / "nested-cache");
    FileServiceImpl nested(root / "nested-cache", std::nullopt);
    ASSERT_TRUE(nested.setCameraId("CAM_2"));
    const fs::path nestedCamera = camera / "nest" / "cached" / "CAM_2";
    fs::create_directories(root / "temporary");
    writeJpeg(camera / "own.jpg", std::nullopt, 3);
    writeJpeg(nestedCamera / "own.jpg", std::nullopt, 3);
    fs::create_symlink(camera / "own.jpg", root / "own-link.jpg");
    const struct {
        fs::path handed, real;
    } own[] = {
        {root / "photos" / "own.jpg", camera / "own.jpg"},
        {root / "own-link.jpg", camera / "own.jpg"},
        {root / "nested-cache" / "cached" / "CAM_2" / "own.jpg", nestedCamera / "own.jpg"},
        {root / "photos" / "nest" / "cached" / "CAM_2" / "own.jpg", nestedCamera / "own.jpg"},
    };
    // The outer store's root is passed for the nested store's photos as well, and they must still
    // be rated and tagged.
    for (const auto& photo : own) {
        SCOPED_TRACE(photo.handed.string());
        rateAndTag(photo.handed, photo.real, root / "temporary", store.storeRoot());
    }

    const fs::path outside = root / "outside.jpg";
    writeJpeg(outside, std::nullopt, 3);
    // Kept to bring the photo back to the same state before each path below.
    const std::string fresh = readFile(outside);
    for (const fs::path& folder : {camera, nestedCamera}) {
        fs::create_symlink(outside, folder / "linked.jpg");
        // A hard link is no symbolic link but a second name for the same bytes. Writing in place
        // through it would change the user's photo although no link was followed.
        fs::create_hard_link(outside, folder / "second.jpg");
    }
    // A link outside the store that leads to a link inside it: the first step is the user's and
    // allowed, the second is not.
    fs::create_symlink(camera / "linked.jpg", root / "linked-link.jpg");
    for (const fs::path& path : {root / "photos" / "linked.jpg", root / "photos" / "second.jpg",
                                 root / "linked-link.jpg", root / "nested-cache" / "cached" / "CAM_2" / "linked.jpg",
                                 root / "nested-cache" / "cached" / "CAM_2" / "second.jpg",
                                 root / "photos" / "nest" / "cached" / "CAM_2" / "linked.jpg"}) {
        SCOPED_TRACE(path.string());
        // The user's own photo, outside any store, with a rating and an id of its own: rewritten in place, so that
        // its second name below the root stays one.
        writeFile(outside, fresh);
        // No store is passed here, so the photo is tagged although it has further names. Its tail
        // with idB also gives the refused read below something to find: none there means refused,
        // not absent.
        ASSERT_TRUE(MediaUtils::setSdkHeaderUniqueImageId(outside.string(), idB));
        const std::string before = readFile(outside);
        EXPECT_FALSE(MediaUtils::setImageRating(path.string(), 1, std::nullopt, store.storeRoot()));
        EXPECT_EQ(MediaUtils::getSdkHeaderUniqueImageId(path.string(), store.storeRoot()), std::nullopt);
        EXPECT_FALSE(MediaUtils::setSdkHeaderUniqueImageId(path.string(), idA, store.storeRoot()));
        EXPECT_FALSE(MediaUtils::removeSdkHeaderUniqueImageId(path, store.storeRoot()));
        // The return value is left open for the rewrite through a temporary folder; what counts is
        // that the photo outside keeps its bytes.
        MediaUtils::setImageRating(path.string(), 1, (root / "temporary").string(), store.storeRoot());
        EXPECT_EQ(readFile(outside), before);
    }
}
