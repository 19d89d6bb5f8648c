#pragma once

// What the MP4/QuickTime reader learns about a video file, and the header boxes it keeps while it walks
// the file. Plain values; every field has an initializer.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace libkavro::mpeg4 {

// The file-type box that opens every file the reader accepts.
struct FileTypeBox {
    std::string majorBrand{}; // right-trimmed
    int32_t minorVersion = 0;
    std::vector<std::string> compatibleBrands{}; // in file order, each right-trimmed

    friend bool operator==(const FileTypeBox&, const FileTypeBox&) = default;
};

struct Mpeg4VideoTrack {
    uint16_t width = 0;
    uint16_t height = 0;
    std::optional<std::string> codec{};   // the sample-entry code ("avc1", "hvc1"), or "ProRes"
    std::optional<std::string> profile{}; // e.g. "High", "Main 10@Main@5.1", "422 (HQ)"
    int32_t orientation = 0;              // quarter turns of the track matrix, 0 to 3

    friend bool operator==(const Mpeg4VideoTrack&, const Mpeg4VideoTrack&) = default;
};

struct Mpeg4AudioTrack {
    std::string codec{}; // the sample-entry code, e.g. "mp4a"
    uint8_t channels = 0;

    friend bool operator==(const Mpeg4AudioTrack&, const Mpeg4AudioTrack&) = default;
};

// The camera's own box in the user data. Its fields are passed on as read; only the first two are known to
// name the camera (make and model).
struct KavroMakerNote {
    std::string make{};  // 22-byte field, right-trimmed
    std::string model{}; // 30-byte field, right-trimmed
    std::string text3{}; // 10-byte field, right-trimmed
    std::string text4{}; // 10-byte field, right-trimmed
    std::array<uint16_t, 4> numbers{};
    std::optional<std::string> text1042{}; // directory tag 1042
    std::optional<uint32_t> number1055{};  // directory tag 1055, when stored as LONG

    friend bool operator==(const KavroMakerNote&, const KavroMakerNote&) = default;
};

struct Mpeg4Movie {
    std::optional<std::string> majorBrand{};
    std::vector<std::string> compatibleBrands{};
    std::optional<uint32_t> creationTime{}; // seconds since 1970-01-01 UTC, from the last track header
    double durationSeconds = 0;             // 0 until a movie header with a time scale is read
    std::optional<double> framesPerSecond{};
    std::optional<KavroMakerNote> makerNote{};
    std::vector<Mpeg4VideoTrack> videoTracks{}; // in file order
    std::vector<Mpeg4AudioTrack> audioTracks{}; // in file order

    friend bool operator==(const Mpeg4Movie&, const Mpeg4Movie&) = default;
};

// The header boxes, version 0 only, as stored (times in seconds since 1904-01-01; matrices as nine
// big-endian fixed-point numbers).
struct MovieHeaderBox {
    uint32_t flags = 0;
    uint32_t creationTime = 0;
    uint32_t modificationTime = 0;
    uint32_t timeScale = 0; // units per second
    uint32_t duration = 0;  // in time-scale units
    double rate = 0;
    double volume = 0;
    uint8_t matrix[36]{};
    uint32_t nextTrackId = 0;
};

struct TrackHeaderBox {
    uint32_t flags = 0;
    uint32_t creationTime = 0;
    uint32_t modificationTime = 0;
    uint32_t trackId = 0;
    uint32_t duration = 0;
    int16_t layer = 0;
    int16_t alternateGroup = 0;
    double volume = 0;
    uint8_t matrix[36]{};
    double width = 0; // pixels, 16.16 fixed point as stored
    double height = 0;
};

struct MediaHeaderBox {
    uint32_t flags = 0;
    uint32_t creationTime = 0;
    uint32_t modificationTime = 0;
    uint32_t timeScale = 0;
    uint32_t duration = 0;
    uint16_t language = 0;
    uint16_t quality = 0;
};

} // namespace libkavro::mpeg4
