// Loading a file's metadata: images judged by exiftool, videos by ffprobe, and the hand-built cases (the
// camera's maker-note box, heads of videos, files of neither kind).

#include "files/MetadataLoading.h"

#include "support/ExternalTool.h"
#include "support/ImageFixtures.h"
#include "support/Mp4Boxes.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/TiffBuilder.h"
#include "support/VideoFixtures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

using namespace libkavro;
using kavro_test::ExifToolTags;
using kavro_test::Probe;
using kavro_test::TempDir;

namespace {

// `exiftool -j -n -G1`: tags named by the directory that holds them ("IFD0:Make", "ExifIFD:FNumber").
ExifToolTags exifTool(const std::filesystem::path& path) {
    // With -n exiftool gives raw values, such as 6 for an orientation instead of a phrase, so they
    // can be compared as numbers.
    const auto output = kavro_test::runCommand("exiftool -j -n -G1 " + kavro_test::shellQuoted(path.string()));
    // The exception ends the test with exiftool's own message, instead of letting an empty set of
    // tags pass for a file without metadata.
    if (output.status != 0) throw std::runtime_error("exiftool failed on " + path.string() + ": " + output.text);
    return kavro_test::ExifToolJsonParser(output.text).parse();
}

// A missing tag gives no value, to match the library's empty fields. The parser may hold a text
// that looks like a number as a number, so that is turned back into text.
std::optional<std::string> text(const ExifToolTags& tags, const std::string& name) {
    const auto it = tags.find(name);
    if (it == tags.end()) return std::nullopt;
    if (const auto* value = std::get_if<std::string>(&it->second)) return *value;
    return fmt::format("{}", std::get<double>(it->second));
}
std::optional<double> number(const ExifToolTags& tags, const std::string& name) {
    const auto it = tags.find(name);
    if (it == tags.end()) return std::nullopt;
    // Throws when the tag holds text, so a tag of the wrong kind fails the test rather than
    // passing as missing.
    return std::get<double>(it->second);
}

Metadata load(const std::filesystem::path& path) {
    const LoadMetadataResult result = loadMetadataFromPath(path.string());
    if (!result) throw std::runtime_error("no metadata from " + path.string());
    // The first star gives a pointer, which is null after a failure, and the second the record.
    // The check above therefore has to come first.
    return **result;
}

TEST(MetadataLoadingTest, LoadsImagesAsExiftoolReadsThem) {
    for (const char* file : {"exif-le.jpg", "exif-be.jpg", "exif-le.tif", "exif-be.tif", "no-xmp.jpg", "plain.jpg"}) {
        SCOPED_TRACE(file);
        const auto path = kavro_test::imageFixture(file);
        const ExifToolTags tags = exifTool(path);
        const Metadata metadata = load(path);

        // "2023:04:05 06:07:08" with "+02:00" reads "2023-04-05T06:07:08+02:00".
        std::optional<std::string> composedDate;
        if (const auto original = text(tags, "ExifIFD:DateTimeOriginal"),
            offset = text(tags, "ExifIFD:OffsetTimeOriginal");
            original && offset) {
            // The part from index 8 on, "05 06:07:08", still has its blank, which lies at index 10
            // of the joined text and becomes the T. Without either tag the expected date stays
            // empty, since a time is reported with its offset or not at all.
            composedDate = original->substr(0, 4) + "-" + original->substr(5, 2) + "-" + original->substr(8) + *offset;
            (*composedDate)[10] = 'T';
        }
        // Both sides are optional, so a tag that the file lacks has to be missing from the record
        // as well.
        EXPECT_EQ(metadata.make, text(tags, "IFD0:Make"));
        EXPECT_EQ(metadata.model, text(tags, "IFD0:Model"));
        EXPECT_EQ(metadata.dateTime, composedDate);
        EXPECT_FALSE(metadata.video);
        EXPECT_FALSE(metadata.makerNoteText);
        EXPECT_FALSE(metadata.makerNoteNumber);
        ASSERT_TRUE(metadata.photo);
        const PhotoInfo& photo = *metadata.photo;
        EXPECT_EQ(photo.lensMake, text(tags, "ExifIFD:LensMake"));
        EXPECT_EQ(photo.lensModel, text(tags, "ExifIFD:LensModel"));
        // The expected sensitivity comes from this tag and not from the ISO tag that exiftool also
        // knows.
        const auto iso = number(tags, "ExifIFD:StandardOutputSensitivity");
        EXPECT_EQ(photo.iso, iso ? std::optional(static_cast<int32_t>(*iso)) : std::nullopt);
        const auto fNumber = number(tags, "ExifIFD:FNumber");
        EXPECT_EQ(photo.aperture, fNumber ? std::optional(static_cast<float>(*fNumber)) : std::nullopt);
        const auto exposure = number(tags, "ExifIFD:ExposureTime");
        // Both or neither must be there; the comparison below dereferences the library's value on
        // the strength of this.
        ASSERT_EQ(photo.exposureTime.has_value(), exposure.has_value());
        if (exposure) {
            // The numerator is made a double first, as dividing the integers would turn 1/250 into
            // 0.
            EXPECT_DOUBLE_EQ(double(photo.exposureTime->numerator) / photo.exposureTime->denominator, *exposure);
        }
        const auto bias = number(tags, "ExifIFD:ExposureCompensation");
        ASSERT_EQ(photo.exposureBias.has_value(), bias.has_value());
        if (bias) {
            EXPECT_FLOAT_EQ(*photo.exposureBias, static_cast<float>(*bias));
        }
        // A missing rating counts as 0, so the photo is rated only with a value above that.
        EXPECT_EQ(photo.rated, number(tags, "XMP-xmp:Rating").value_or(0) > 0);
        EXPECT_EQ(photo.dateTimeOriginal, text(tags, "ExifIFD:DateTimeOriginal"));
        EXPECT_EQ(photo.dateTime, composedDate);
        // Exif orientation 6: the picture's top lies on the right.
        EXPECT_EQ(photo.orientation,
                  number(tags, "IFD0:Orientation") == 6 ? ImageOrientation::RIGHT : ImageOrientation::UNKNOWN);
        // The expected sizes are those that the Exif tags state, not sizes measured from the
        // picture data.
        const auto width = number(tags, "ExifIFD:ExifImageWidth"), height = number(tags, "ExifIFD:ExifImageHeight");
        EXPECT_EQ(photo.width, width ? std::optional(static_cast<int32_t>(*width)) : std::nullopt);
        EXPECT_EQ(photo.height, height ? std::optional(static_cast<int32_t>(*height)) : std::nullopt);

        // The Composite value carries its sign, negative in the south, whereas the plain GPS tag
        // leaves the hemisphere to a second tag.
        const auto latitude = number(tags, "Composite:GPSLatitude");
        ASSERT_EQ(photo.location.has_value(), latitude.has_value());
        if (latitude) {
            std::string gpsTime = *text(tags, "Composite:GPSDateTime"); // "2023:01:02 10:05:30Z"
            // Positions 4 and 7 hold the colons of the date and 10 its blank, so the example
            // becomes "2023-01-02T10:05:30Z". The colons of the time stay.
            gpsTime[4] = gpsTime[7] = '-';
            gpsTime[10] = 'T';
            const Geolocation expected{
                .latitude = static_cast<float>(*latitude),
                .longitude = static_cast<float>(*number(tags, "Composite:GPSLongitude")),
                .altitudeRef = static_cast<uint8_t>(number(tags, "GPS:GPSAltitudeRef") ? 1 : 0),
                .timestamp = gpsTime,
            };
            EXPECT_EQ(photo.location, expected);
        }
        std::vector<EmbeddedJpg> previews;
        // At most one preview is expected, the one of IFD1. Either length tag shows that it
        // exists, and its size is read from the same directory.
        if (number(tags, "IFD1:ThumbnailLength") || number(tags, "IFD1:PreviewImageLength")) {
            previews.push_back({static_cast<uint32_t>(*number(tags, "IFD1:ImageWidth")),
                                static_cast<uint32_t>(*number(tags, "IFD1:ImageHeight"))});
        }
        EXPECT_EQ(photo.embeddedJpgs, previews);
    }
}

// The cases of one tag each, written by exiftool into a copy of a JPEG without metadata.
TEST(MetadataLoadingTest, ReadsRatingsOrientationsAndBareImages) {
    const TempDir folder;
    struct Case {
        const char* name;
        const char* exiftoolArguments;
        std::function<void(const Metadata&)> check;
    };
    const auto orientation = [](ImageOrientation expected) {
        // Captures by value, since the returned check runs long after the parameter is gone.
        return [expected](const Metadata& m) { EXPECT_EQ(m.photo->orientation, expected); };
    };
    // The arguments go through the shell as they are, which is why the model with a blank has
    // quotes of its own. The # makes exiftool write the raw number, so 9, which stands for no
    // orientation, can be stored too.
    const Case cases[] = {
        {"rating 0", "-XMP:Rating=0", [](const Metadata& m) { EXPECT_FALSE(m.photo->rated); }},
        {"rating 3", "-XMP:Rating=3", [](const Metadata& m) { EXPECT_TRUE(m.photo->rated); }},
        {"orientation 8", "-IFD0:Orientation#=8", orientation(ImageOrientation::LEFT)},
        {"orientation 9", "-IFD0:Orientation#=9", orientation(ImageOrientation::UNKNOWN)},
        {"make and model alone", "-Make=Maker -Model='Model One'",
         [](const Metadata& m) {
             EXPECT_EQ(m.make, "Maker");
             EXPECT_EQ(m.model, "Model One");
             EXPECT_FALSE(m.dateTime);
             EXPECT_EQ(m.photo, PhotoInfo{}); // every optional empty, not rated, orientation UNKNOWN, no previews
             EXPECT_FALSE(m.video);
         }},
    };
    for (const auto& [name, arguments, check] : cases) {
        SCOPED_TRACE(name);
        const auto path = folder / "image.jpg";
        // Copies over the file of the case before, so that no tag carries over into the next one.
        std::filesystem::copy_file(kavro_test::imageFixture("plain.jpg"), path,
                                   std::filesystem::copy_options::overwrite_existing);
        const auto written = kavro_test::runCommand(std::string("exiftool -q -overwrite_original ") + arguments + " " +
                                                    kavro_test::shellQuoted(path.string()));
        // A failed exiftool run would leave a plain image, and cases that expect empty values
        // could then pass for the wrong reason.
        ASSERT_EQ(written.status, 0) << written.text;
        const Metadata metadata = load(path);
        // The checks dereference the photo without asking, so it has to be there before they run.
        ASSERT_TRUE(metadata.photo);
        check(metadata);
    }
}

TEST(MetadataLoadingTest, ReadsTheMakerNoteOfAnImage) {
    const TempDir folder;
    // The builder puts known values into the note, so the expectations are literals and not
    // exiftool's reading.
    kavro_test::writeFileBytes(folder / "note.tif", kavro_test::tiffWithMakerNote(10, 0));
    const Metadata metadata = load(folder / "note.tif");
    EXPECT_EQ(metadata.make, "Mak");
    EXPECT_EQ(metadata.makerNoteText, "Serial 9");
    EXPECT_EQ(metadata.makerNoteNumber, 77);
}

TEST(MetadataLoadingTest, MapsExifOrientations) {
    // The mirrored orientations share the result of the turned ones: 2 counts as 1, 4 as 3, 5 as 6
    // and 7 as 8, as the enumeration has no mirrored values. Everything else tried, 0, 9, the
    // largest 16-bit number and no value, is UNKNOWN.
    const std::pair<std::optional<uint16_t>, ImageOrientation> cases[] = {
        // clang-format off
        {std::nullopt, ImageOrientation::UNKNOWN}, {0, ImageOrientation::UNKNOWN}, {1, ImageOrientation::TOP},
        {2, ImageOrientation::TOP},      {3, ImageOrientation::BOTTOM}, {4, ImageOrientation::BOTTOM},
        {5, ImageOrientation::RIGHT},    {6, ImageOrientation::RIGHT},  {7, ImageOrientation::LEFT},
        {8, ImageOrientation::LEFT},     {9, ImageOrientation::UNKNOWN}, {0xFFFF, ImageOrientation::UNKNOWN},
        // clang-format on
    };
    for (const auto& [orientation, expected] : cases) EXPECT_EQ(lookupExifOrientation(orientation), expected);
}

TEST(MetadataLoadingTest, LoadsVideosAsFfprobeReadsThem) {
    for (const char* file : {"h264-high-aac.mp4", "hevc-main.mp4", "prores-hq-twos.mov", "h264-rotate90.mp4"}) {
        SCOPED_TRACE(file);
        const auto path = kavro_test::videoFixtureFolder() / file;
        const Probe probe(path);
        const Metadata metadata = load(path);
        EXPECT_FALSE(metadata.make);
        EXPECT_FALSE(metadata.model);
        EXPECT_FALSE(metadata.photo);
        // ffprobe writes a box time as the library does.
        EXPECT_EQ(metadata.dateTime, probe.find("streams.0.tags.creation_time"));
        ASSERT_TRUE(metadata.video);
        const VideoInfo& video = *metadata.video;
        // A brand has four characters, and ffprobe shows the blanks that fill it up while the
        // library drops them. A brand of two characters gets 4 - 2 = 2 blanks back before the
        // comparison.
        EXPECT_EQ(video.majorBrand.value_or("").append(4 - video.majorBrand.value_or("").size(), ' '),
                  probe.at("format.tags.major_brand"));
        // ffprobe gives seconds as text. The cast cuts off what is left below a millisecond
        // instead of rounding, and the library has to do the same.
        EXPECT_EQ(video.durationMs, static_cast<int64_t>(std::stod(probe.at("format.duration")) * 1000));
        ASSERT_TRUE(video.frameRate);
        // The expected rate is the average, the number of frames over the duration. The tolerance
        // allows for ffprobe's rounded decimals.
        EXPECT_NEAR(*video.frameRate, std::stod(probe.stream(0, "nb_frames")) / std::stod(probe.at("format.duration")),
                    1e-4);
        ASSERT_EQ(video.videoTracks.size(), 1u);
        EXPECT_EQ(video.videoTracks[0].width, std::stoi(probe.stream(0, "width")));
        EXPECT_EQ(video.videoTracks[0].height, std::stoi(probe.stream(0, "height")));
        EXPECT_EQ(video.videoTracks[0].rotation, Rotation::NONE); // whatever the track matrix says
        std::vector<AudioTrackInfo> audio;
        // Holds only if there is a second stream and it is audio. Otherwise the list stays empty
        // and the library must report no audio track.
        if (probe.find("streams.1.codec_type") == "audio") {
            audio.push_back(
                {probe.stream(1, "codec_tag_string"), static_cast<uint16_t>(std::stoi(probe.stream(1, "channels")))});
        }
        EXPECT_EQ(video.audioTracks, audio);
    }
}

TEST(MetadataLoadingTest, AHeadOfAVideoNamesTheBytesItNeeds) {
    const TempDir folder;
    // In a faststart file the box with the metadata stands before the media data, so a head much
    // shorter than the file can be enough.
    const auto whole = kavro_test::videoFixtureFolder() / "h264-main-faststart.mp4";
    const auto bytes = kavro_test::readFileBytes(whole);
    const auto head = folder / "head.mp4";
    // Cuts the file so early that the metadata is not complete.
    kavro_test::writeFileBytes(head, {bytes.begin(), bytes.begin() + 64});

    const LoadMetadataResult partial = loadMetadataFromPath(head.string());
    ASSERT_FALSE(partial);
    // A head that is too short gives no partial record: the pointer is null, and the error says
    // how many bytes to fetch.
    EXPECT_EQ(*partial, nullptr);
    const auto needed = partial.error().bytesNeeded;
    ASSERT_TRUE(needed);
    // The code stays 0, so a caller has to look at bytesNeeded to tell a short head from other
    // failures.
    EXPECT_EQ(partial.error().code, 0);

    // The number counts from the start of the file, not on top of the 64 bytes already there. One
    // further attempt with exactly that many bytes must succeed and give the same record as the
    // whole file.
    kavro_test::writeFileBytes(head, {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*needed)});
    EXPECT_EQ(load(head), load(whole));
}

TEST(MetadataLoadingTest, ReadsTheCameraMakerNoteOfAVideo) {
    using namespace kavro_test::mp4;
    const TempDir folder;
    // The header's time counts seconds from the start of 1904. Taking off the 2,082,844,800
    // seconds up to 1970 leaves 1,703,980,800, which is midnight UTC on 31 December 2023, the date
    // expected below.
    const Bytes track =
        trak(tkhd(3'786'825'600, 64, 48), stsd({videoEntry("avc1", 64, 48, avcC(100))}), stts({{30, 1}}));
    const auto videoWith = [&](std::optional<std::string> noteText, uint32_t noteNumber) {
        Bytes values;
        // The field is 8 bytes wide: "SN 1234" takes 7 and a zero fills the last, which must not
        // appear in the text that is read.
        putText(values, noteText.value_or(""), 8, '\0');
        // The values follow the two entries of 12 bytes, so they start at 94 + 24 = 118. Another
        // entry in the note would move them by 12, and this sum has to move with it.
        const uint32_t valuesAt = 94 + 12 * 2;
        // An entry lists tag, type, count and value. Eight characters do not fit into the entry,
        // so the text's entry holds an offset, while the number stands in its entry directly.
        // Without a text the entry is left out altogether, which is not the same as an empty text.
        const Bytes note = noteText
                               ? kavr("Maker", "Camera One", {{1042, 2, 8, valuesAt}, {1055, 4, 1, noteNumber}}, values)
                               : kavr("Maker", "Camera One", {{1055, 4, 1, noteNumber}});
        // 12.3456 seconds
        const Bytes file = cat({ftyp(), box("moov", cat({mvhd(10'000, 123'456), track, box("udta", note)}))});
        kavro_test::writeFileBytes(folder / "clip.mov", file);
        return load(folder / "clip.mov");
    };
    struct Case {
        std::optional<std::string> noteText;
        uint32_t noteNumber;
        std::optional<std::string> expectedText;
        std::optional<int32_t> expectedNumber;
    };
    // An empty text and the number 0 both mean that nothing was noted and come out as no value. In
    // the last case the text's entry is missing, and the number must still be read.
    const Case cases[] = {
        {"SN 1234", 7, "SN 1234", 7},
        {"", 0, std::nullopt, std::nullopt},
        {std::nullopt, 1, std::nullopt, 1},
    };
    for (const auto& [noteText, noteNumber, expectedText, expectedNumber] : cases) {
        SCOPED_TRACE(noteText.value_or("(none)"));
        const Metadata metadata = videoWith(noteText, noteNumber);
        EXPECT_EQ(metadata.make, "Maker");
        EXPECT_EQ(metadata.model, "Camera One");
        EXPECT_EQ(metadata.makerNoteText, expectedText);
        EXPECT_EQ(metadata.makerNoteNumber, expectedNumber);
        EXPECT_EQ(metadata.dateTime, "2023-12-31T00:00:00.000000Z");
        ASSERT_TRUE(metadata.video);
        // 123,456 units at 10,000 a second are 12,345.6 milliseconds, of which the fraction is
        // dropped.
        EXPECT_EQ(metadata.video->durationMs, 12'345);
    }
}

// Sizes and durations a crafted file may hold: each reaches the record in range or not at all (0, the record's "not
// known"), never wrapped into another number.
TEST(MetadataLoadingTest, VideoSizesAndDurationsOutsideTheRecordsRangeAreDropped) {
    using namespace kavro_test::mp4;
    struct Case {
        const char* name;
        Bytes movieHeader;
        Bytes track;
        // Needs 64 bits: the longest duration below is about a thousand times what 32 bits can
        // hold.
        int64_t durationMs;
        int16_t width;
        int16_t height;
    };
    // 10,000 units at 1,000 a second, the ordinary duration for the cases that are about sizes.
    const Bytes tenSeconds = mvhd(1'000, 10'000);
    const auto avc = [](uint16_t width, uint16_t height) {
        return trak(tkhd(0, width, height), stsd({videoEntry("avc1", width, height, avcC(100))}));
    };
    // A ProRes entry without sizes of its own takes the track header's, 16.16 numbers that may be negative.
    const auto proRes = [](uint16_t width, uint16_t height) {
        return trak(tkhd(0, width, height), stsd({proResEntry("apcn", 0, 0)}));
    };
    // The record's sizes are signed 16-bit numbers, so 32,767 is the largest. Wrapped, 40,000
    // would read as -25,536 and 65,535 as -1; both must become 0. Width and height are judged
    // apart, so 3,840 stays beside a dropped height. In the track header 0xFFFF and 0x8000 stand
    // for -1 and -32,768. The longest duration, 4,294,967,295 seconds, must come through whole in
    // milliseconds, and a time scale of 0 must not be divided by.
    const Case cases[] = {
        {"the widest track the record holds", tenSeconds, avc(32'767, 2'160), 10'000, 32'767, 2'160},
        {"a track wider than the record holds", tenSeconds, avc(40'000, 2'160), 10'000, 0, 2'160},
        {"a track taller than the record holds", tenSeconds, avc(3'840, 65'535), 10'000, 3'840, 0},
        {"a negative track header size", tenSeconds, proRes(0xFFFF, 0x8000), 10'000, 0, 0},
        {"the longest duration a movie header holds", mvhd(1, 0xFFFF'FFFF), avc(64, 48), 4'294'967'295'000, 64, 48},
        {"a movie header without a time scale", mvhd(0, 10'000), avc(64, 48), 0, 64, 48},
    };
    const TempDir folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kavro_test::writeFileBytes(folder / "clip.mp4", cat({ftyp(), box("moov", cat({c.movieHeader, c.track}))}));
        const Metadata metadata = load(folder / "clip.mp4");
        ASSERT_TRUE(metadata.video);
        EXPECT_EQ(metadata.video->durationMs, c.durationMs);
        // The track itself is kept even when one or both of its sizes are dropped.
        ASSERT_EQ(metadata.video->videoTracks.size(), 1u);
        EXPECT_EQ(metadata.video->videoTracks[0].width, c.width);
        EXPECT_EQ(metadata.video->videoTracks[0].height, c.height);
    }
}

TEST(MetadataLoadingTest, FilesOfNeitherKindGiveAnError) {
    const TempDir folder;
    kavro_test::writeFileBytes(folder / "text.txt", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'});
    kavro_test::writeFileBytes(folder / "empty", {});
    // The last name is never written, so a missing file is covered along with one of another kind
    // and an empty one.
    for (const char* name : {"text.txt", "empty", "missing.mp4"}) {
        SCOPED_TRACE(name);
        const LoadMetadataResult result = loadMetadataFromPath((folder / name).string());
        EXPECT_FALSE(result);
        EXPECT_EQ(*result, nullptr);
        // All three give the default error and a null pointer, so a caller cannot tell from the
        // result whether the file was missing, empty or of another kind.
        EXPECT_EQ(result.error(), LoadMetadataError{});
    }
    const LoadMetadataResult success = LoadMetadataSuccess{};
    // Asking a success for its error throws, so the result has to be tested before error() is
    // called.
    EXPECT_THROW(success.error(), std::bad_variant_access);
}

} // namespace
