#pragma once

// The plain records that describe what is stored on the camera and what the library learns about a picture or a
// video. Value types like the camera records: fields in a fixed order, operator== field by field (floats by IEEE
// rules, so a NaN equals nothing; vectors in order; unordered sets as sets), operator!= its negation. The one
// exception: MediaObjectInfo leaves `uniqueId` out of its comparison. Every field has an initializer, so a record
// can be built with designated initializers that name only some fields.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/Enums.h"
#include "foundation/OutOfLine.h"
#include "foundation/ValueTypes.h"

namespace libkavro {

// One place on the camera where a file's data lies.
struct FileLocation {
    uint32_t objectHandle = 0; // the PTP object that holds the data
    CameraStorage storage = CameraStorage::SD_CARD;
    bool embedded = false; // the data is a preview embedded in that object

    friend bool operator==(const FileLocation&, const FileLocation&) = default;
};

// The places of one file, in order: nearly always one, so that one is held in place and only more take the heap.
// Behaves as a vector of FileLocation as far as records use it; copies deeply, compares element by element.
class FileLocations {
public:
    FileLocations() = default;
    FileLocations(std::initializer_list<FileLocation> locations) { assign(locations.begin(), locations.end()); }
    FileLocations(const FileLocations& other) { assign(other.begin(), other.end()); }
    FileLocations(FileLocations&& other) noexcept { _take(other); }
    FileLocations& operator=(const FileLocations& other) {
        if (this != &other) assign(other.begin(), other.end());
        return *this;
    }
    FileLocations& operator=(FileLocations&& other) noexcept {
        if (this != &other) {
            _release();
            _take(other);
        }
        return *this;
    }
    ~FileLocations() { _release(); }

    void assign(const FileLocation* first, const FileLocation* last);
    void push_back(FileLocation location);
    void pop_back() { --_size; }
    void clear() { _size = 0; }

    bool empty() const { return _size == 0; }
    size_t size() const { return _size; }
    FileLocation* begin() { return _data(); }
    FileLocation* end() { return _data() + _size; }
    const FileLocation* begin() const { return _data(); }
    const FileLocation* end() const { return _data() + _size; }
    const FileLocation& operator[](size_t i) const { return _data()[i]; }

    friend bool operator==(const FileLocations& a, const FileLocations& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    bool _inPlace() const { return _capacity == 1; }
    FileLocation* _data() { return _inPlace() ? &_one : _many; }
    const FileLocation* _data() const { return _inPlace() ? &_one : _many; }
    // Room for `capacity` locations, those held kept.
    void _reserve(uint32_t capacity);
    void _release() noexcept;
    // Takes `other`'s locations and leaves it empty; this one holds nothing on the heap.
    void _take(FileLocations& other) noexcept;

    uint32_t _size = 0;
    uint32_t _capacity = 1; // 1: `_one` holds the location; more: `_many` points to that many
    union {
        FileLocation _one{};
        FileLocation* _many;
    };
};

// Removes the locations `remove` names; answers how many.
template <typename Predicate>
size_t erase_if(FileLocations& locations, Predicate remove) {
    const auto kept = std::remove_if(locations.begin(), locations.end(), remove);
    const auto removed = static_cast<size_t>(locations.end() - kept);
    for (size_t i = 0; i < removed; ++i) locations.pop_back();
    return removed;
}

// One JPEG preview embedded in an image file.
struct EmbeddedJpg {
    uint32_t width = 0;
    uint32_t height = 0;

    friend bool operator==(const EmbeddedJpg&, const EmbeddedJpg&) = default;
};

// A GPS position of an image.
struct Geolocation {
    float latitude = 0;  // degrees, negative south of the equator
    float longitude = 0; // degrees, negative west of Greenwich
    float altitude = 0;
    uint8_t altitudeRef = 0;
    float precision = 0;
    std::string timestamp{}; // UTC as ISO 8601, e.g. 2023-04-05T06:07:08Z

    friend bool operator==(const Geolocation&, const Geolocation&) = default;
};

// The Exif summary of an image: every member holds a plain value, an empty text or 0 where the image carries none.
struct ExifInfo {
    std::string make{};
    std::string model{};
    std::string lensMake{};
    std::string lensModel{};
    int32_t iso = 0;
    Rational exposureTime{};        // seconds; 0/0 when absent
    float aperture = 0;             // f-number
    float exposureBias = 0;         // EV
    bool rated = false;             // the image carries a rating above 0
    std::string dateTimeOriginal{}; // as the image stores it
    std::string dateTime{};         // ISO 8601 with offset
    ImageOrientation orientation = ImageOrientation::UNKNOWN;
    int32_t width = 0;
    int32_t height = 0;
    std::optional<Geolocation> location{};
    std::vector<EmbeddedJpg> embeddedJpgs{}; // in the order the Exif reader gives them

    friend bool operator==(const ExifInfo&, const ExifInfo&) = default;
};

// One file of a media object in one format. A default FileInfo holds the defaults of a new file (see makeFileInfo).
// A catalogue holds a few of these per camera object: the rarely present parts are kept out of line and the fields
// are ordered so that no padding lies between them.
struct FileInfo {
    std::optional<std::string> uniqueId{};  // the file's unique image id once known; part of its cache file name
    std::string name{};                     // the file name on the camera
    FileLocations locations{};              // empty for a file that exists only embedded in another
    int64_t size = -1;                      // bytes; -1 while unknown
    std::optional<Milliseconds> duration{}; // carried, copied and compared only
    OutOfLine<ExifInfo> exif{};
    OutOfLine<std::string> extraText{}; // carried, copied and compared only
    uint32_t objectHandle = 0xFFFFFFFF;
    FileFormat format = FileFormat::RES320_THUMB;
    CameraStorage storage = CameraStorage::INTERNAL;
    int32_t width = -1;  // -1 while unknown
    int32_t height = -1; // -1 while unknown
    DownloadSupported downloadSupported = DownloadSupported::YES;
    bool embedded = false; // exists only as the preview embedded in another file

    friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// A new record for `format`: no unique id, object handle 0xFFFFFFFF, no locations, size, width and height -1,
// empty name, storage INTERNAL, not embedded, no Exif, no duration, download supported.
FileInfo makeFileInfo(FileFormat format);

// One camera object (one picture or one video) with every file in which the camera offers it.
struct MediaObjectInfo {
    std::string name{};         // the file name without extension
    std::string creationDate{}; // as the camera reports it; objects sort by it
    std::string id{};           // derived from the PTP object handles of its files; the catalogue's key
    ImageOrientation orientation = ImageOrientation::UNKNOWN;
    std::vector<FileInfo> files{}; // one per format in which the object is available
    std::optional<bool> favorite{};
    std::optional<std::string> uniqueId{}; // not compared: the same object may or may not have it yet

    // Compares every field but `uniqueId`.
    friend bool operator==(const MediaObjectInfo& a, const MediaObjectInfo& b);
};

// A filter for lists of object ids. With no include flag set the type test is skipped.
struct MediaFilter {
    std::optional<bool> favorite{}; // when set, keep only objects whose mark is set and equal to it
    bool includeDng = false;
    bool includeJpg = false;
    bool includeVideo = false;

    friend bool operator==(const MediaFilter&, const MediaFilter&) = default;
};

// A finished download or cache hit of one file.
struct LoadMediaResult {
    std::string path{};                    // the local path of the file
    std::optional<double> downloadSpeed{}; // megabytes per second (bytes per microsecond); empty when nothing moved
    LoadedFrom loadedFrom = LoadedFrom::CAMERA;
    RemovalRequirement removalRequirement = RemovalRequirement::MUST_BE_REMOVED;
    std::optional<int64_t> chunkSize{}; // the chunk size of a chunked download

    friend bool operator==(const LoadMediaResult&, const LoadMediaResult&) = default;
};

// The camera's storages and how it uses them.
struct StorageInfo {
    std::unordered_set<CameraStorage> storages{};
    StorageOption option = StorageOption::PTP_OFF;

    friend bool operator==(const StorageInfo&, const StorageInfo&) = default;
};

// Photo metadata: the values of ExifInfo, optional where an image may lack them, without make and model.
struct PhotoInfo {
    std::optional<std::string> lensMake{};
    std::optional<std::string> lensModel{};
    std::optional<int32_t> iso{};
    std::optional<float> aperture{};
    std::optional<Rational> exposureTime{};
    std::optional<float> exposureBias{};
    bool rated = false;
    std::optional<std::string> dateTimeOriginal{};
    std::optional<std::string> dateTime{};
    ImageOrientation orientation = ImageOrientation::UNKNOWN;
    std::optional<int32_t> width{};
    std::optional<int32_t> height{};
    std::optional<Geolocation> location{};
    std::vector<EmbeddedJpg> embeddedJpgs{};

    friend bool operator==(const PhotoInfo&, const PhotoInfo&) = default;
};

struct VideoTrackInfo {
    int16_t width = 0;
    int16_t height = 0;
    std::optional<std::string> codec{};
    std::optional<std::string> profile{};
    Rotation rotation = Rotation::NONE;

    friend bool operator==(const VideoTrackInfo&, const VideoTrackInfo&) = default;
};

struct AudioTrackInfo {
    std::string codec{}; // the sample format's four-character code, e.g. "mp4a"
    uint16_t channels = 0;

    friend bool operator==(const AudioTrackInfo&, const AudioTrackInfo&) = default;
};

// Video metadata from an MP4 or QuickTime file.
struct VideoInfo {
    std::optional<std::string> majorBrand{};
    std::vector<std::string> compatibleBrands{}; // in file order
    int64_t durationMs = 0;
    std::optional<float> frameRate{};
    std::vector<VideoTrackInfo> videoTracks{}; // in file order
    std::vector<AudioTrackInfo> audioTracks{}; // in file order

    friend bool operator==(const VideoInfo&, const VideoInfo&) = default;
};

// The metadata of one file: a photo carries `photo`, a video `video`.
struct Metadata {
    std::optional<std::string> make{};
    std::optional<std::string> model{};
    std::optional<std::string> dateTime{};
    std::optional<PhotoInfo> photo{};
    std::optional<VideoInfo> video{};
    std::optional<std::string> makerNoteText{}; // set only when not empty
    std::optional<int32_t> makerNoteNumber{};   // set only when present and not 0

    friend bool operator==(const Metadata&, const Metadata&) = default;
};

} // namespace libkavro
