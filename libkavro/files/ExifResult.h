#pragma once

#include "files/TiffIfd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace libkavro {

// The metadata read from an image file. Each tag-filled field is empty until a tag fills it.
struct ExifResult {
    struct XMP {
        std::optional<short> rating{};
        std::optional<std::string> creatorTool{};
        std::optional<std::string> modifyDate{};
        std::optional<std::string> createDate{};
        std::optional<std::string> serialNumber{};
        std::optional<std::string> lens{};

        friend bool operator==(const XMP&, const XMP&) = default;
    };

    struct GPS {
        std::optional<std::string> latitudeRef{};             // tag 1
        std::optional<std::vector<TiffRational>> latitude{};  // tag 2
        std::optional<std::string> longitudeRef{};            // tag 3
        std::optional<std::vector<TiffRational>> longitude{}; // tag 4
        std::optional<uint8_t> altitudeRef{};                 // tag 5
        std::optional<std::vector<TiffRational>> altitude{};  // tag 6
        std::optional<TiffRational> dop{};                    // tag 11
        std::optional<std::string> dateStamp{};               // tag 29
        std::optional<std::vector<TiffRational>> timeStamp{}; // tag 7

        friend bool operator==(const GPS&, const GPS&) = default;
    };

    // Values computed from several tags.
    struct Composed {
        struct GeoLocation {
            double latitude = 0;     // degrees, south negative
            double longitude = 0;    // degrees, west negative
            double altitude = 0;     // left 0 by the reader
            double accuracy = 0;     // left 0 by the reader
            std::string timestamp{}; // "2023-01-02T10:05:30Z", empty without GPS date and time

            friend bool operator==(const GeoLocation&, const GeoLocation&) = default;
        };

        std::optional<uint32_t> iso{};
        std::optional<std::string> dateTimeOriginal{}; // ISO 8601 with offset
        std::optional<double> fNumber{};
        std::optional<double> exposureBias{};
        std::optional<GeoLocation> location{};

        friend bool operator==(const Composed&, const Composed&) = default;
    };

    // Where an embedded preview image lies in the file.
    struct EmbeddedJpg {
        uint64_t offset = 0; // absolute byte offset in the file
        uint64_t length = 0;
        uint64_t width = 0;
        uint64_t height = 0;

        friend bool operator==(const EmbeddedJpg&, const EmbeddedJpg&) = default;
    };

    std::optional<uint16_t> bitsPerSample{};
    std::optional<std::string> make{};
    std::optional<std::string> model{};
    std::optional<std::string> imageDescription{};
    std::optional<uint16_t> orientation{};
    std::optional<std::string> software{};
    std::optional<std::string> dateTime{};
    std::optional<std::string> rightsNotice{};
    std::optional<uint32_t> pixelXDimension{};
    std::optional<uint32_t> pixelYDimension{};
    std::optional<TiffRational> exposureTime{};
    std::optional<TiffRational> apertureValue{};
    std::optional<TiffRational> fNumber{};
    std::optional<uint32_t> isoSpeed{};
    std::optional<uint32_t> photographicSensitivity{};
    std::optional<uint32_t> standardOutputSensitivity{};
    std::optional<std::string> dateTimeOriginal{};
    std::optional<std::string> offsetTimeOriginal{};
    std::optional<TiffRational> exposureBiasValue{};
    std::optional<std::string> lensMake{};
    std::optional<std::string> lensModel{};
    std::optional<std::string> imageUniqueId{};
    std::optional<std::string> makerNoteString{}; // maker-note tag 1042
    std::optional<uint32_t> makerNoteNumber{};    // maker-note tag 1052
    XMP xmp{};
    GPS gps{};
    Composed composed{};
    std::vector<EmbeddedJpg> embeddedJpgs{};

    friend bool operator==(const ExifResult&, const ExifResult&) = default;
};

} // namespace libkavro
