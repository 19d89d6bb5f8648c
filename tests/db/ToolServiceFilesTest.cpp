/*
 * Checks how the tool service reads, rates and remembers image files. Fixtures are copied into a
 * scratch folder and, where a test needs other tags, rewritten by exiftool; the service's
 * summaries and written ratings are then compared with what exiftool reads from the same files.
 * ExifToolView turns exiftool's tags into the expected summary, so the reading rules are stated
 * there a second time, apart from the library. The last tests cover the metadata cache: that
 * answers, failures included, stay as first read, and which entry goes when the cache is full.
 */
#include "db/FifoCache.h"
#include "db/ToolServiceImpl.h"
#include "files/MediaUtils.h"
#include "support/ExternalTool.h"
#include "support/ImageFixtures.h"
#include "support/SettingsDbFixture.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/TiffBuilder.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

using namespace libkavro;
using kavro_test::imageFixture;
using kavro_test::readFileBytes;
using kavro_test::writeFileBytes;

namespace {

// `exiftool -j -n -G1` of each file, in one run: tags named by their directory ("IFD0:Make", "ExifIFD:ISO",
// "GPS:GPSAltitudeRef").
std::vector<kavro_test::ExifToolTags> exifToolTagsByDirectory(const std::vector<std::string>& paths) {
    // With -n exiftool prints plain numbers in place of descriptions, which is what lets
    // ExifToolView calculate with them.
    std::string command = "exiftool -q -j -n -G1"; // quiet: no count of the files read amid the JSON
    for (const auto& path : paths) command.append(" ").append(kavro_test::shellQuoted(path));
    const auto output = kavro_test::runCommand(command);
    if (output.status != 0) throw std::runtime_error("exiftool failed: " + output.text);
    auto all = kavro_test::ExifToolJsonParser(output.text).parseAll();
    // Callers pair tags[i] with paths[i], so a missing or misplaced answer must end the test here
    // and not lead to a comparison of two different files.
    if (all.size() != paths.size()) throw std::runtime_error("exiftool read " + std::to_string(all.size()) + " files");
    for (size_t i = 0; i < paths.size(); ++i) {
        if (all[i]["SourceFile"] != kavro_test::ExifToolValue(paths[i]))
            throw std::runtime_error("exiftool answered out of order at " + paths[i]);
    }
    return all;
}

// The summary as exiftool's reading of the same file gives it.
struct ExifToolView {
    explicit ExifToolView(kavro_test::ExifToolTags tags) : tags(std::move(tags)) {}

    // A missing tag reads as empty text. A tag that was parsed as a number makes std::get throw,
    // so a wrong type fails the test and does not pass as absent.
    std::string text(const std::string& tag) const {
        const auto found = tags.find(tag);
        return found == tags.end() ? "" : std::get<std::string>(found->second);
    }
    std::optional<double> number(const std::string& tag) const {
        const auto found = tags.find(tag);
        if (found == tags.end()) return std::nullopt;
        return std::get<double>(found->second);
    }
    bool has(const std::string& tag) const { return tags.contains(tag); }

    // Leaves exposureTime at its default; expectSameSummary does not compare it, and the summary
    // test checks it by fixed fractions.
    ExifInfo summary() const {
        ExifInfo info;
        info.make = text("IFD0:Make");
        info.model = text("IFD0:Model");
        info.lensMake = text("ExifIFD:LensMake");
        info.lensModel = text("ExifIFD:LensModel");
        // The first tag present wins, so the order of the list is the order of preference for the
        // ISO value.
        for (const char* tag : {"ExifIFD:StandardOutputSensitivity", "ExifIFD:ISOSpeed", "ExifIFD:ISO"}) {
            if (const auto iso = number(tag)) {
                info.iso = static_cast<int32_t>(*iso);
                break;
            }
        }
        const auto fNumber = number("ExifIFD:FNumber") ? number("ExifIFD:FNumber") : number("ExifIFD:ApertureValue");
        // The f-number is cut, not rounded, to one decimal: 2.8284 becomes 28.284, then 28, then
        // 2.8. The added 1e-6 keeps a product such as 55.9999999 from falling to 55.
        info.aperture = static_cast<float>(std::floor(fNumber.value_or(0) * 10 + 1e-6) / 10);
        info.exposureBias = static_cast<float>(number("ExifIFD:ExposureCompensation").value_or(0));
        info.rated = number("XMP-xmp:Rating").value_or(0) > 0;
        info.dateTimeOriginal = text("ExifIFD:DateTimeOriginal");
        const std::string offset = text("ExifIFD:OffsetTimeOriginal");
        // Both parts must have their full length, otherwise dateTime keeps its default.
        // "2023:01:02 10:05:30" with "+01:00" becomes "2023-01-02T10:05:30+01:00".
        if (info.dateTimeOriginal.size() == 19 && offset.size() == 6) {
            const std::string_view t = info.dateTimeOriginal;
            info.dateTime =
                fmt::format("{}-{}-{}T{}{}", t.substr(0, 4), t.substr(5, 2), t.substr(8, 2), t.substr(11), offset);
        }
        // Indexed by the Exif orientation 1 to 8, where a mirrored position shares the side of its
        // plain partner: 1 and 2 are TOP, 5 and 6 RIGHT. Entry 0 is a filler, and the range check
        // below keeps a value such as 9 from reading past the end.
        static const ImageOrientation sides[] = {
            ImageOrientation::UNKNOWN, ImageOrientation::TOP,    ImageOrientation::TOP,
            ImageOrientation::BOTTOM,  ImageOrientation::BOTTOM, ImageOrientation::RIGHT,
            ImageOrientation::RIGHT,   ImageOrientation::LEFT,   ImageOrientation::LEFT};
        const int orientation = static_cast<int>(number("IFD0:Orientation").value_or(0));
        info.orientation = orientation >= 1 && orientation <= 8 ? sides[orientation] : ImageOrientation::UNKNOWN;
        info.width = static_cast<int32_t>(number("ExifIFD:ExifImageWidth").value_or(0));
        info.height = static_cast<int32_t>(number("ExifIFD:ExifImageHeight").value_or(0));
        if (has("Composite:GPSLatitude") && has("Composite:GPSLongitude")) {
            std::string stamp = text("Composite:GPSDateTime"); // "2023:01:02 10:05:30Z"
            // 19 characters of date and time plus the "Z". Any other length, such as the empty
            // text of a missing stamp, is passed on unchanged.
            if (stamp.size() == 20) {
                stamp[4] = stamp[7] = '-';
                stamp[10] = 'T';
            }
            // altitudeRef tells whether the tag is present, not what it holds: it is 1 even when
            // the tag's own value is 0.
            info.location = Geolocation{.latitude = static_cast<float>(*number("Composite:GPSLatitude")),
                                        .longitude = static_cast<float>(*number("Composite:GPSLongitude")),
                                        .altitudeRef = static_cast<uint8_t>(has("GPS:GPSAltitudeRef")),
                                        .timestamp = stamp};
        }
        if (has("IFD1:ThumbnailOffset") || has("IFD1:PreviewImageStart")) {
            // Both sizes are dereferenced without a check, so a fixture with a picture in IFD1
            // must carry its width and height there too.
            info.embeddedJpgs.push_back({static_cast<uint32_t>(*number("IFD1:ImageWidth")),
                                         static_cast<uint32_t>(*number("IFD1:ImageHeight"))});
        }
        return info;
    }

    kavro_test::ExifToolTags tags;
};

class ToolFiles : public ::testing::Test {
protected:
    kavro_test::SettingsDb settings;
    kavro_test::TempDir scratch;
    kavro_test::ScopedLogLines log;
    // Members are initialised in the order they are declared: scratch has to come before
    // toolFolder, and toolFolder before tools.
    std::string toolFolder = (scratch / "tools").string();
    ToolServiceImpl tools{settings.service, toolFolder};

    // Runs after the member initialisers, so tools is given the path before the folder exists.
    ToolFiles() { std::filesystem::create_directory(toolFolder); }

    // A copy of a fixture in the scratch folder, changed by exiftool's `arguments` when given.
    std::string variant(const std::string& fixture, const std::string& name, const std::string& arguments = "") {
        return variants({{fixture, name, arguments}}).front();
    }
    struct Variant {
        std::string fixture;
        std::string name;
        std::string arguments; // exiftool's, separated by single spaces; none leaves the copy as it is
    };
    // The copies, with the tags of each written by one exiftool run (one command per copy, `-execute` between).
    std::vector<std::string> variants(const std::vector<Variant>& wanted) {
        // Paths are returned in the order of `wanted`, including those of copies that exiftool
        // does not touch.
        std::vector<std::string> paths;
        std::ostringstream arguments; // one argument a line
        for (const auto& v : wanted) {
            const auto path = scratch / v.name;
            std::filesystem::copy_file(imageFixture(v.fixture), path,
                                       std::filesystem::copy_options::overwrite_existing);
            paths.push_back(path.string());
            if (v.arguments.empty()) continue;
            // Options end at -execute, so they are repeated for each copy. The doubled -q silences
            // warnings as well as messages, -n takes values as plain numbers (Orientation=3), and
            // -overwrite_original leaves no backup file beside the copy.
            arguments << "-q\n-q\n-n\n-overwrite_original\n";
            std::istringstream words(v.arguments);
            // Splitting at blanks means that a tag value cannot contain one. An argument that ends
            // in "=" deletes its tag.
            for (std::string word; words >> word;) arguments << word << '\n';
            arguments << path.string() << "\n-execute\n";
        }
        if (!arguments.str().empty()) {
            const auto file = scratch / "exiftool.args";
            kavro_test::writeFile(file, arguments.str());
            const auto output = kavro_test::runCommand("exiftool -@ " + kavro_test::shellQuoted(file.string()));
            // An ASSERT would not compile here, because it returns without a value and this
            // function has to return the paths.
            EXPECT_EQ(output.status, 0) << output.text;
        }
        return paths;
    }
};

void expectSameSummary(const ExifInfo& actual, const ExifInfo& expected, const std::string& file) {
    SCOPED_TRACE(file);
    EXPECT_EQ(actual.make, expected.make);
    EXPECT_EQ(actual.model, expected.model);
    EXPECT_EQ(actual.lensMake, expected.lensMake);
    EXPECT_EQ(actual.lensModel, expected.lensModel);
    EXPECT_EQ(actual.iso, expected.iso);
    EXPECT_FLOAT_EQ(actual.aperture, expected.aperture);
    EXPECT_NEAR(actual.exposureBias, expected.exposureBias, 1e-6);
    EXPECT_EQ(actual.rated, expected.rated);
    EXPECT_EQ(actual.dateTimeOriginal, expected.dateTimeOriginal);
    EXPECT_EQ(actual.dateTime, expected.dateTime);
    EXPECT_EQ(actual.orientation, expected.orientation);
    EXPECT_EQ(actual.width, expected.width);
    EXPECT_EQ(actual.height, expected.height);
    // Leaves this function alone, not the calling test, and guards the dereferences below.
    ASSERT_EQ(actual.location.has_value(), expected.location.has_value());
    if (expected.location) {
        EXPECT_NEAR(actual.location->latitude, expected.location->latitude, 1e-4);
        EXPECT_NEAR(actual.location->longitude, expected.location->longitude, 1e-4);
        EXPECT_EQ(actual.location->altitude, 0);
        EXPECT_EQ(actual.location->precision, 0);
        EXPECT_EQ(actual.location->altitudeRef, expected.location->altitudeRef);
        EXPECT_EQ(actual.location->timestamp, expected.location->timestamp);
    }
    EXPECT_EQ(actual.embeddedJpgs, expected.embeddedJpgs);
}

TEST_F(ToolFiles, ExifSummariesAgreeWithExiftool) {
    std::vector<std::string> files = {
        imageFixture("exif-le.jpg").string(), imageFixture("exif-be.jpg").string(),
        imageFixture("exif-le.tif").string(), imageFixture("exif-be.tif").string(),
        imageFixture("no-xmp.jpg").string(),  imageFixture("plain.jpg").string(),
    };
    // The variants reach branches the fixtures may not: a southern latitude with an eastern
    // longitude, a missing first choice for the ISO value, a date without its offset, an
    // orientation outside 1 to 8, and no GPS data.
    for (auto& path : variants({
             {"exif-le.jpg", "south-east.jpg",
              "-Orientation=3 -GPSLatitudeRef=S -GPSLongitudeRef=E -XMP:Rating=0 -ExposureTime=2.5"},
             {"exif-be.jpg", "fallbacks.jpg",
              "-StandardOutputSensitivity= -FNumber=5.6 -OffsetTimeOriginal= -Orientation=8"},
             {"exif-le.tif", "iso-only.tif",
              "-StandardOutputSensitivity= -ISOSpeed= -Orientation=9 -GPSAltitudeRef= -GPSDateStamp= "
              "-ExposureCompensation=1.3"},
             {"exif-be.jpg", "no-gps.jpg", "-GPS:all= -Orientation=2 -XMP:Rating=5"},
         })) {
        files.push_back(std::move(path));
    }
    const auto tags = exifToolTagsByDirectory(files);
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& file = files[i];
        const ExifInfo expected = ExifToolView(tags[i]).summary();
        const auto fromPath = tools.getExifInfoFromPath(file);
        ASSERT_TRUE(fromPath) << file;
        expectSameSummary(*fromPath, expected, file);
        // Compares whole summaries, so exposureTime is covered here for both ways of reading.
        EXPECT_EQ(tools.getExifInfoFromBytes(readFileBytes(file)), fromPath) << file;
    }
    // The exposure time as the reader reduced it.
    const auto fixture = tools.getExifInfoFromPath(imageFixture("exif-le.jpg").string());
    EXPECT_EQ(fixture->exposureTime, (Rational{1, 200}));
    // files[6] is south-east.jpg, the first variant after the six fixtures; its exposure of 2.5
    // seconds reduces to 5/2.
    EXPECT_EQ(tools.getExifInfoFromPath(files[6])->exposureTime, (Rational{5, 2}));
    for (const auto& [level, message] : log->lines()) {
        EXPECT_LT(level, LogLevel::ERROR) << message;
    }
}

// The two readers report failure differently: a path gives nullopt, while bytes give a default
// ExifInfo that a caller cannot tell from an image without tags. The last sample, FF D8, is just a
// JPEG start marker.
TEST_F(ToolFiles, UnknownContentGivesNoSummaryFromAFileAndEmptyValuesFromBytes) {
    const std::string text = (scratch / "notes.txt").string();
    kavro_test::writeFile(text, "Not an image, only some text.\n");
    EXPECT_EQ(tools.getExifInfoFromPath(text), std::nullopt);
    EXPECT_TRUE(
        log->contains(LogLevel::ERROR, "ToolServiceImpl::getExifInfoFromPath: failed to load exif from " + text));
    EXPECT_EQ(tools.getExifInfoFromPath((scratch / "missing.jpg").string()), std::nullopt);
    for (const std::vector<uint8_t>& bytes :
         {readFileBytes(text), std::vector<uint8_t>{}, std::vector<uint8_t>{0xFF, 0xD8}}) {
        EXPECT_EQ(tools.getExifInfoFromBytes(bytes), ExifInfo{});
    }
}

TEST_F(ToolFiles, RatingsAreWrittenWholeOrNotAtAll) {
    kavro_test::TiffBuilder b(LSB_FIRST);
    b.addIfd({b.ascii(271, "Maker"), b.shortEntry(256, 8), b.shortEntry(257, 8)}, true);
    const std::string tiffWithoutXmp = (scratch / "bare.tif").string();
    writeFileBytes(tiffWithoutXmp, b.build());
    const std::string text = (scratch / "notes.txt").string();
    kavro_test::writeFile(text, "Not an image, only some text.\n");
    // The tool folder itself holds the image: the temporary copy must not take the image's place.
    std::filesystem::copy_file(imageFixture("no-xmp.jpg"), std::filesystem::path(toolFolder) / "in-tools.jpg");

    struct Case {
        std::string path;
        int rating;
        bool written;
        std::string make = "Maker"; // as the fixture has it; must survive the rewrite
    };
    // Ratings 256 and 259 would become 0 and 3 if they were narrowed to eight bits before the
    // range check, so the check has to see the full int. Cases built by variant() get a copy of
    // their own because a rating changes the file. The bare TIFF shows that a valid rating can
    // still be refused.
    const std::vector<Case> cases = {
        {variant("exif-le.jpg", "le.jpg"), 5, true},
        {variant("exif-be.jpg", "be.jpg"), 0, true},
        {variant("exif-le.tif", "le.tif"), 2, true},
        {variant("no-xmp.jpg", "no-xmp.jpg"), 4, true},
        {variant("plain.jpg", "plain.jpg"), 1, true, ""},
        {(std::filesystem::path(toolFolder) / "in-tools.jpg").string(), 3, true},
        {variant("exif-le.jpg", "six.jpg"), 6, false},
        {variant("exif-le.jpg", "minus.jpg"), -1, false},
        {variant("exif-le.jpg", "wraps-to-zero.jpg"), 256, false},
        {variant("exif-le.jpg", "wraps-to-three.jpg"), 259, false},
        {tiffWithoutXmp, 3, false},
        {text, 3, false},
    };
    // Pointers into `cases` stay valid because the vector is const and cannot grow.
    std::vector<const Case*> written;
    for (const Case& c : cases) {
        const auto before = readFileBytes(c.path);
        EXPECT_EQ(tools.setImageRating(c.path, c.rating), c.written) << c.path << " " << c.rating;
        if (c.written) {
            written.push_back(&c);
        } else {
            EXPECT_EQ(readFileBytes(c.path), before) << c.path;
        }
    }
    // The written files as exiftool reads them, all in one run.
    std::vector<std::string> paths;
    for (const Case* c : written) paths.push_back(c->path);
    const auto tags = exifToolTagsByDirectory(paths);
    for (size_t i = 0; i < written.size(); ++i) {
        const ExifToolView after(tags[i]);
        // A rating of 0 has to be read back as 0; a tag that was not written gives nullopt and
        // fails.
        EXPECT_EQ(after.number("XMP-xmp:Rating"), written[i]->rating) << written[i]->path;
        EXPECT_EQ(after.text("IFD0:Make"), written[i]->make) << written[i]->path;
    }
    EXPECT_TRUE(log->contains(LogLevel::ERROR, "Exif: invalid rating 256, only values 0-5 are supported"));
    // Only the image the test put there: no temporary copy is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(toolFolder), {}), 1);
}

// The service gets a tool folder that does not exist, so the temporary copy for an image without
// XMP cannot be made. The call must report false and leave the bytes as they were.
TEST_F(ToolFiles, ARatingThatNeedsACopyLeavesTheImageAloneWhenNoCopyCanBeMade) {
    ToolServiceImpl homeless(settings.service, (scratch / "no-such-folder").string());
    const std::string image = variant("no-xmp.jpg", "no-xmp.jpg");
    const auto before = readFileBytes(image);
    EXPECT_FALSE(homeless.setImageRating(image, 4));
    EXPECT_EQ(readFileBytes(image), before);
}

TEST_F(ToolFiles, MetadataIsReadOnceAndRememberedFailuresIncluded) {
    const std::string photo = variant("exif-le.jpg", "photo.jpg");
    const std::string later = (scratch / "later.jpg").string();
    kavro_test::writeFile(later, "not yet an image");

    const auto first = tools.loadMetadataFromPath(photo);
    ASSERT_TRUE(first);
    const auto direct = MediaUtils::loadMetadataFromPath(photo);
    ASSERT_TRUE(direct);
    EXPECT_EQ(*first, **direct);
    EXPECT_EQ(tools.loadMetadataFromPath(later), std::nullopt);

    // Both files change; the answers do not.
    std::filesystem::copy_file(imageFixture("exif-be.tif"), later, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(imageFixture("plain.jpg"), photo, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(tools.loadMetadataFromPath(later), std::nullopt);
    EXPECT_EQ(tools.loadMetadataFromPath(photo), first);
    // A new service reads afresh.
    ToolServiceImpl fresh(settings.service, toolFolder);
    EXPECT_TRUE(fresh.loadMetadataFromPath(later));
    // Storing a key twice would log a "LimitedCache" warning, so its absence shows that the
    // repeated loads did not store again. rfind with position 0 tests for a prefix.
    for (const auto& [level, message] : log->lines()) {
        EXPECT_NE(message.rfind("LimitedCache", 0), 0u) << message;
    }
}

TEST(MetadataCache, ForgetsTheOldestEntryBeyondTenThousand) {
    kavro_test::ScopedLogLines log;
    FifoCache<std::string, std::optional<Metadata>, ToolServiceImpl::metadataCacheSize> cache;
    const Metadata first{.make = "first"};
    cache.store("/0", first);
    for (int i = 1; i < 10000; ++i) {
        cache.store(fmt::format("/{}", i), std::nullopt);
    }
    EXPECT_EQ(cache.size(), 10000u);
    EXPECT_TRUE(log->lines().empty());
    // lookup returns a null pointer for an unknown key; a pointer to an empty optional is a
    // remembered failure.
    ASSERT_NE(cache.lookup("/0"), nullptr);
    EXPECT_EQ(*cache.lookup("/0"), first);

    // A second store under the same key warns and keeps the first value.
    cache.store("/0", Metadata{.make = "second"});
    EXPECT_EQ(*cache.lookup("/0"), first);
    EXPECT_TRUE(log->contains(LogLevel::WARN, "LimitedCache: setting a key that already exists"));

    // The 10001st key pushes out "/0", although that key was looked up and stored again a moment
    // ago: age since the first store decides, not use.
    cache.store("/10000", std::nullopt);
    EXPECT_EQ(cache.size(), 10000u);
    EXPECT_EQ(cache.lookup("/0"), nullptr);
    ASSERT_NE(cache.lookup("/1"), nullptr);
    ASSERT_NE(cache.lookup("/10000"), nullptr);
    EXPECT_TRUE(log->contains(LogLevel::WARN, "LimitedCache: removed a key"));
    EXPECT_EQ(log->lines().size(), 2u);
}

} // namespace
