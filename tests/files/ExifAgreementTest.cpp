// The Exif reader against exiftool on files exiftool wrote.
#include "files/Exif.h"

#include "support/ExternalTool.h"
#include "support/ImageFixtures.h"
#include "support/Shell.h"
#include "support/TempDir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace libkavro;
using kavro_test::ExifToolValue;

namespace {

using Read = std::function<std::optional<ExifToolValue>(const ExifResult&)>;

// Widens the field to double so that it lands in the numeric side of the variant, where
// expectSameValue allows a tolerance. An absent field stays absent, which the rows need to tell
// "no tag" from zero.
template <typename T>
std::optional<ExifToolValue> number(const std::optional<T>& value) {
    if (!value) return std::nullopt;
    return static_cast<double>(*value);
}
std::optional<ExifToolValue> text(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return *value;
}
// Divides the pair as doubles. With isSigned, both halves are first read as 32-bit signed numbers:
// a numerator held as 4294967295 over 3 gives -1/3, not 1431655765.
std::optional<ExifToolValue> quotient(const std::optional<TiffRational>& value, bool isSigned = false) {
    if (!value) return std::nullopt;
    if (isSigned)
        return static_cast<double>(static_cast<int32_t>(value->numerator)) / static_cast<int32_t>(value->denominator);
    // The numerator is cast before the division; dividing the integers would turn an exposure of
    // 1/250 into 0.
    return static_cast<double>(value->numerator) / value->denominator;
}
std::optional<ExifToolValue> degrees(const std::optional<std::vector<TiffRational>>& parts) {
    if (!parts || parts->size() != 3) return std::nullopt;
    const auto part = [&](size_t i) { return static_cast<double>((*parts)[i].numerator) / (*parts)[i].denominator; };
    return part(0) + part(1) / 60 + part(2) / 3600;
}
// "2023-04-05T06:07:08..." as exiftool prints dates: "2023:04:05 06:07:08...".
std::optional<ExifToolValue> exifToolDate(const std::optional<std::string>& iso) {
    // 19 is the length of "2023-04-05T06:07:08". A shorter string passes through unchanged, which
    // also keeps the fixed positions written below inside the string; an absent one stays absent.
    if (!iso || iso->size() < 19) return text(iso);
    std::string date = *iso;
    // Only the two date dashes and the T at position 10 are replaced, so the time, any fraction
    // and any zone after it are compared as the reader wrote them.
    date[4] = date[7] = ':';
    date[10] = ' ';
    return date;
}

// Each row: the exiftool tag and what the reader gives for it. A tag exiftool does not print must be
// absent from the reader's result too.
const std::vector<std::pair<std::string, Read>> rows = {
    {"EXIF:Make", [](const ExifResult& r) { return text(r.make); }},
    {"EXIF:Model", [](const ExifResult& r) { return text(r.model); }},
    {"EXIF:ImageDescription", [](const ExifResult& r) { return text(r.imageDescription); }},
    {"EXIF:Orientation", [](const ExifResult& r) { return number(r.orientation); }},
    {"EXIF:Software", [](const ExifResult& r) { return text(r.software); }},
    {"EXIF:ModifyDate", [](const ExifResult& r) { return text(r.dateTime); }},
    {"EXIF:Copyright", [](const ExifResult& r) { return text(r.rightsNotice); }},
    {"EXIF:ExifImageWidth", [](const ExifResult& r) { return number(r.pixelXDimension); }},
    {"EXIF:ExifImageHeight", [](const ExifResult& r) { return number(r.pixelYDimension); }},
    {"EXIF:ExposureTime", [](const ExifResult& r) { return quotient(r.exposureTime); }},
    {"EXIF:FNumber", [](const ExifResult& r) { return quotient(r.fNumber); }},
    {"EXIF:ApertureValue",
     [](const ExifResult& r) -> std::optional<ExifToolValue> {
         // exiftool shows the APEX value as an f-number.
         const auto apex = quotient(r.apertureValue);
         if (!apex) return std::nullopt;
         // The f-number is 2 to the power of half the APEX value, so 4 gives f/4 and 5 gives about
         // f/5.66. The get cannot throw, because quotient only ever stores a double.
         return std::pow(2.0, std::get<double>(*apex) / 2);
     }},
    {"EXIF:ISO", [](const ExifResult& r) { return number(r.photographicSensitivity); }},
    {"EXIF:StandardOutputSensitivity", [](const ExifResult& r) { return number(r.standardOutputSensitivity); }},
    {"EXIF:ISOSpeed", [](const ExifResult& r) { return number(r.isoSpeed); }},
    {"EXIF:DateTimeOriginal", [](const ExifResult& r) { return text(r.dateTimeOriginal); }},
    {"EXIF:OffsetTimeOriginal", [](const ExifResult& r) { return text(r.offsetTimeOriginal); }},
    {"EXIF:ExposureCompensation", [](const ExifResult& r) { return quotient(r.exposureBiasValue, true); }},
    {"EXIF:LensMake", [](const ExifResult& r) { return text(r.lensMake); }},
    {"EXIF:LensModel", [](const ExifResult& r) { return text(r.lensModel); }},
    {"EXIF:ImageUniqueID", [](const ExifResult& r) { return text(r.imageUniqueId); }},
    {"EXIF:GPSLatitudeRef", [](const ExifResult& r) { return text(r.gps.latitudeRef); }},
    {"EXIF:GPSLatitude", [](const ExifResult& r) { return degrees(r.gps.latitude); }},
    {"EXIF:GPSLongitudeRef", [](const ExifResult& r) { return text(r.gps.longitudeRef); }},
    {"EXIF:GPSLongitude", [](const ExifResult& r) { return degrees(r.gps.longitude); }},
    {"EXIF:GPSAltitudeRef", [](const ExifResult& r) { return number(r.gps.altitudeRef); }},
    {"EXIF:GPSAltitude",
     [](const ExifResult& r) -> std::optional<ExifToolValue> {
         // The altitude is held as a list, and only a list of exactly one value is taken as an
         // altitude.
         if (!r.gps.altitude || r.gps.altitude->size() != 1) return std::nullopt;
         return quotient((*r.gps.altitude)[0]);
     }},
    {"EXIF:GPSDOP", [](const ExifResult& r) { return quotient(r.gps.dop); }},
    {"EXIF:GPSDateStamp", [](const ExifResult& r) { return text(r.gps.dateStamp); }},
    {"EXIF:GPSTimeStamp",
     [](const ExifResult& r) -> std::optional<ExifToolValue> {
         if (!r.gps.timeStamp) return std::nullopt;
         // Builds "06:07:08" from 6/1, 7/1, 8/1: each part is cut to a whole number by integer
         // division and padded to two digits, with a colon before every part but the first.
         std::string time;
         for (const auto& part : *r.gps.timeStamp)
             time += fmt::format("{}{:02}", time.empty() ? "" : ":", part.numerator / part.denominator);
         return time;
     }},
    {"Composite:GPSLatitude",
     [](const ExifResult& r) -> std::optional<ExifToolValue> {
         if (!r.composed.location) return std::nullopt;
         return r.composed.location->latitude;
     }},
    {"Composite:GPSLongitude",
     [](const ExifResult& r) -> std::optional<ExifToolValue> {
         if (!r.composed.location) return std::nullopt;
         return r.composed.location->longitude;
     }},
    {"Composite:GPSDateTime",
     [](const ExifResult& r) -> std::optional<ExifToolValue> {
         // A location without a time has an empty timestamp. It is turned into an absent value,
         // since an empty string would count as present and fail the row when exiftool prints no
         // such tag.
         if (!r.composed.location || r.composed.location->timestamp.empty()) return std::nullopt;
         return exifToolDate(r.composed.location->timestamp);
     }},
    {"Composite:SubSecDateTimeOriginal", [](const ExifResult& r) { return exifToolDate(r.composed.dateTimeOriginal); }},
    {"Composite:Aperture", [](const ExifResult& r) { return number(r.composed.fNumber); }},
    {"XMP:Rating", [](const ExifResult& r) { return number(r.xmp.rating); }},
    {"XMP:CreatorTool", [](const ExifResult& r) { return text(r.xmp.creatorTool); }},
    {"XMP:CreateDate", [](const ExifResult& r) { return exifToolDate(r.xmp.createDate); }},
    {"XMP:SerialNumber", [](const ExifResult& r) { return text(r.xmp.serialNumber); }},
    {"XMP:Lens", [](const ExifResult& r) { return text(r.xmp.lens); }},
};

// Numbers may differ by one millionth of exiftool's value, or by 0.000001 when that value is below
// 1; at 4000 this allows 0.004. Any other pair must be equal in type as well as content, so the
// text "1" does not match the number 1.
void expectSameValue(const ExifToolValue& ours, const ExifToolValue& theirs) {
    if (std::holds_alternative<double>(ours) && std::holds_alternative<double>(theirs))
        EXPECT_NEAR(std::get<double>(ours), std::get<double>(theirs),
                    1e-6 * std::max(1.0, std::abs(std::get<double>(theirs))));
    else
        EXPECT_EQ(ours, theirs);
}

class ExifAgreement : public testing::TestWithParam<std::string> {};

TEST_P(ExifAgreement, EveryValueMatchesExifTool) {
    const auto path = kavro_test::imageFixture(GetParam()).string();
    const auto tags = kavro_test::exifToolTags(path);
    const Exif exif(path);
    ASSERT_TRUE(exif.loaded);
    // Counts the rows where both sides had a value, for the floor checked at the end.
    size_t compared = 0;
    for (const auto& [key, read] : rows) {
        SCOPED_TRACE(key);
        const auto ours = read(exif.result);
        const auto theirs = tags.find(key);
        if (theirs == tags.end()) {
            EXPECT_FALSE(ours.has_value());
            continue;
        }
        // Fatal, because the value is dereferenced next. A differing value is only recorded, and
        // the remaining rows still run.
        ASSERT_TRUE(ours.has_value());
        expectSameValue(*ours, theirs->second);
        ++compared;
    }
    // The composed ISO prefers the standard output sensitivity, then the ISO speed.
    if (tags.count("EXIF:StandardOutputSensitivity")) {
        // The composed ISO has no row in the table, so it is compared here.
        EXPECT_EQ(exif.result.composed.iso, exif.result.standardOutputSensitivity);
    }
    // Rows absent on both sides pass, so a fixture that yielded nothing would pass too. The full
    // fixtures must therefore really compare at least 35 of the 40 rows.
    if (GetParam().starts_with("exif-")) {
        EXPECT_GE(compared, 35u);
    }
}

TEST_P(ExifAgreement, PreviewsMatchExifTool) {
    const auto path = kavro_test::imageFixture(GetParam()).string();
    const auto tags = kavro_test::exifToolTags(path);
    Exif exif(path);
    // exiftool calls the JPEG's second-directory image a thumbnail, a reduced TIFF page a preview.
    const bool isJpeg = GetParam().ends_with(".jpg");
    // Serves both as the tag to look up and as the option that makes exiftool print the image.
    const std::string name = isJpeg ? "ThumbnailImage" : "PreviewImage";
    const std::string start = isJpeg ? "EXIF:ThumbnailOffset" : "EXIF:PreviewImageStart";
    const auto& previews = exif.result.embeddedJpgs;
    if (!tags.count("EXIF:" + name)) {
        EXPECT_TRUE(previews.empty());
        return;
    }
    // Fatal, since the first preview is indexed below.
    ASSERT_EQ(previews.size(), 1u);
    // exiftool shows the offset in the file, as the reader does.
    EXPECT_EQ(previews[0].offset, std::get<double>(tags.at(start)));
    kavro_test::TempDir folder;
    const auto ours = folder / "ours.jpg";
    ASSERT_TRUE(exif.extractEmbeddedJpg(previews[0], ours.string()));
    // With -b exiftool writes the raw image to its output, which is compared byte for byte with
    // the extracted file.
    const auto theirs = kavro_test::runCommand("exiftool -b -" + name + " " + kavro_test::shellQuoted(path));
    ASSERT_EQ(theirs.status, 0);
    const auto bytes = kavro_test::readFileBytes(ours);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), theirs.text);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ExifAgreement,
                         testing::Values("exif-le.jpg", "exif-be.jpg", "exif-le.tif", "exif-be.tif", "no-xmp.jpg",
                                         "plain.jpg"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "exif-le.jpg" becomes "exif_le_jpg". Fixture names must stay
                             // distinct after this replacement.
                             std::string name = info.param;
                             for (auto& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

} // namespace
