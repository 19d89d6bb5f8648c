#include "files/MetadataLoading.h"

#include "files/Exif.h"
#include "files/Mpeg4Parser.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

namespace libkavro {

namespace {

constexpr std::array<std::pair<uint16_t, ImageOrientation>, 8> exifOrientations{{
    {1, ImageOrientation::TOP},
    {2, ImageOrientation::TOP},
    {3, ImageOrientation::BOTTOM},
    {4, ImageOrientation::BOTTOM},
    {5, ImageOrientation::RIGHT},
    {6, ImageOrientation::RIGHT},
    {7, ImageOrientation::LEFT},
    {8, ImageOrientation::LEFT},
}};

// Stores `value` in an optional field of another numeric type.
template <typename Field, typename Value>
void copyNumber(std::optional<Field>& field, const std::optional<Value>& value) {
    if (value) field = static_cast<Field>(*value);
}

// Whole milliseconds of a duration read from a file; 0 (no duration) where the record cannot hold it. The movie
// header's 32-bit fields keep it below 2^32 seconds today; the check keeps a wider reading from ever wrapping.
int64_t wholeMilliseconds(double seconds) {
    const double milliseconds = std::trunc(seconds * 1000);
    constexpr double limit = 9'223'372'036'854'774'784.0; // the largest double below 2^63
    return std::isfinite(milliseconds) && std::abs(milliseconds) <= limit ? static_cast<int64_t>(milliseconds) : 0;
}

// A track side as the record's 16-bit signed field holds it; a larger one is not known (0) rather than negative.
int16_t trackSide(uint16_t side) {
    return side <= std::numeric_limits<int16_t>::max() ? static_cast<int16_t>(side) : int16_t{0};
}

Metadata imageMetadata(const ExifResult& exif) {
    Metadata metadata;
    metadata.make = exif.make;
    metadata.model = exif.model;
    metadata.dateTime = exif.composed.dateTimeOriginal;
    if (exif.makerNoteString && !exif.makerNoteString->empty()) metadata.makerNoteText = exif.makerNoteString;
    if (exif.makerNoteNumber && *exif.makerNoteNumber != 0) copyNumber(metadata.makerNoteNumber, exif.makerNoteNumber);

    PhotoInfo& photo = metadata.photo.emplace();
    photo.lensMake = exif.lensMake;
    photo.lensModel = exif.lensModel;
    copyNumber(photo.iso, exif.composed.iso);
    copyNumber(photo.aperture, exif.composed.fNumber);
    if (exif.exposureTime) photo.exposureTime = Rational{exif.exposureTime->numerator, exif.exposureTime->denominator};
    copyNumber(photo.exposureBias, exif.composed.exposureBias);
    photo.rated = exif.xmp.rating && *exif.xmp.rating > 0;
    photo.dateTimeOriginal = exif.dateTimeOriginal;
    photo.dateTime = exif.composed.dateTimeOriginal;
    photo.orientation = lookupExifOrientation(exif.orientation);
    copyNumber(photo.width, exif.pixelXDimension);
    copyNumber(photo.height, exif.pixelYDimension);
    photo.location = geolocationFromExif(exif);
    photo.embeddedJpgs = embeddedJpgsFromExif(exif);
    return metadata;
}

// Unix seconds as UTC text with microseconds, the form of the library's other time stamps:
// 2023-05-01T12:34:56.000000Z.
std::string utcText(uint32_t seconds) {
    return fmt::format("{:%FT%T}.000000Z", fmt::gmtime(static_cast<std::time_t>(seconds)));
}

} // namespace

Metadata videoMetadata(const mpeg4::Mpeg4Movie& movie) {
    Metadata metadata;
    if (const auto& note = movie.makerNote) {
        metadata.make = note->make;
        metadata.model = note->model;
        if (note->text1042 && !note->text1042->empty()) metadata.makerNoteText = note->text1042;
        if (note->number1055 && *note->number1055 != 0) copyNumber(metadata.makerNoteNumber, note->number1055);
    }
    if (movie.creationTime) metadata.dateTime = utcText(*movie.creationTime);

    VideoInfo& video = metadata.video.emplace();
    video.majorBrand = movie.majorBrand;
    video.compatibleBrands = movie.compatibleBrands;
    video.durationMs = wholeMilliseconds(movie.durationSeconds);
    copyNumber(video.frameRate, movie.framesPerSecond);
    for (const auto& track : movie.videoTracks) {
        // The track's orientation is not passed on: every track reads as not rotated.
        video.videoTracks.push_back(
            {trackSide(track.width), trackSide(track.height), track.codec, track.profile, Rotation::NONE});
    }
    for (const auto& track : movie.audioTracks) video.audioTracks.push_back({track.codec, track.channels});
    return metadata;
}

ImageOrientation lookupExifOrientation(std::optional<uint16_t> orientation) {
    if (!orientation) return ImageOrientation::UNKNOWN;
    for (const auto& [number, side] : exifOrientations) {
        if (number == *orientation) return side;
    }
    return ImageOrientation::UNKNOWN;
}

LoadMetadataResult loadMetadataFromPath(const std::string& path) {
    const Exif exif(path);
    if (exif.loaded) return LoadMetadataSuccess{imageMetadata(exif.result)};

    const mpeg4::Mpeg4Parser parser(path);
    if (const auto* error = std::get_if<mpeg4::Mpeg4Parser::LoadMetadataError>(&parser.result)) {
        return LoadMetadataError{0, error->bytesNeeded};
    }
    return LoadMetadataSuccess{videoMetadata(std::get<mpeg4::Mpeg4Movie>(parser.result))};
}

std::optional<Geolocation> geolocationFromExif(const ExifResult& exif) {
    const auto& location = exif.composed.location;
    if (!location) return std::nullopt;
    return Geolocation{
        .latitude = static_cast<float>(location->latitude),
        .longitude = static_cast<float>(location->longitude),
        .altitude = static_cast<float>(location->altitude),
        // Whether the image names a reference at all, not which one it names.
        .altitudeRef = static_cast<uint8_t>(exif.gps.altitudeRef ? 1 : 0),
        .precision = static_cast<float>(location->accuracy),
        .timestamp = location->timestamp,
    };
}

std::vector<EmbeddedJpg> embeddedJpgsFromExif(const ExifResult& exif) {
    std::vector<EmbeddedJpg> sizes;
    for (const ExifResult::EmbeddedJpg& preview : exif.embeddedJpgs) {
        sizes.push_back({static_cast<uint32_t>(preview.width), static_cast<uint32_t>(preview.height)});
    }
    return sizes;
}

} // namespace libkavro
