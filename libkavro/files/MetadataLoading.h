#pragma once

#include "foundation/Enums.h"
#include "foundation/MediaRecords.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace libkavro {

struct ExifResult;
namespace mpeg4 {
struct Mpeg4Movie;
}

// Why a file gave no metadata.
struct LoadMetadataError {
    int32_t code = 0; // always 0
    // The bytes from the start of the file that the MP4 reader needs to reach the end of its movie box, when
    // the file is a head that ends before it.
    std::optional<uint64_t> bytesNeeded{};

    friend bool operator==(const LoadMetadataError&, const LoadMetadataError&) = default;
};

struct LoadMetadataSuccess {
    Metadata metadata{};

    friend bool operator==(const LoadMetadataSuccess&, const LoadMetadataSuccess&) = default;
};

// The metadata of one file, or the error that tells why there is none.
class LoadMetadataResult {
public:
    LoadMetadataResult(LoadMetadataError error) : value(std::move(error)) {}
    LoadMetadataResult(LoadMetadataSuccess success) : value(std::move(success)) {}

    // True when the metadata is held.
    explicit operator bool() const { return std::holds_alternative<LoadMetadataSuccess>(value); }
    // The metadata, or null when the error is held.
    const Metadata* operator*() const {
        const auto* success = std::get_if<LoadMetadataSuccess>(&value);
        return success ? &success->metadata : nullptr;
    }
    Metadata* operator*() {
        auto* success = std::get_if<LoadMetadataSuccess>(&value);
        return success ? &success->metadata : nullptr;
    }
    // The error; throws std::bad_variant_access when the metadata is held.
    const LoadMetadataError& error() const { return std::get<LoadMetadataError>(value); }
    LoadMetadataError& error() { return std::get<LoadMetadataError>(value); }

    std::variant<LoadMetadataError, LoadMetadataSuccess> value;
};

// The metadata of a local image (JPEG, or TIFF and DNG, recognised by their first bytes) or video (MP4 and
// QuickTime). Never throws; problems are logged by the readers. A head of a video whose movie box lies partly
// beyond it gives an error naming the bytes needed.
LoadMetadataResult loadMetadataFromPath(const std::string& path);

// A movie as the public record holds it. A duration or a track side the record cannot hold is given as 0 (not
// known), never wrapped into another number.
Metadata videoMetadata(const mpeg4::Mpeg4Movie& movie);

// An Exif orientation (1 to 8) as the side the image's top lies on; mirrored forms count as their unmirrored
// neighbours. No value or any other number gives UNKNOWN.
ImageOrientation lookupExifOrientation(std::optional<uint16_t> orientation);

// The image's location and its previews' sizes as the public records hold them.
std::optional<Geolocation> geolocationFromExif(const ExifResult& exif);
std::vector<EmbeddedJpg> embeddedJpgsFromExif(const ExifResult& exif);

} // namespace libkavro
