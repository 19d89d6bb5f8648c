#pragma once

#include "disk/HeldFolder.h"
#include "files/ExifDataSource.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libkavro {

// The JPEG marker segments the metadata code looks at.
enum class SegmentType : uint32_t {
    SOI = 1,        // 0xD8
    SOS = 2,        // 0xDA
    SOF0 = 3,       // 0xC0, the baseline frame header with the image size
    APP0 = 4,       // 0xE0
    APP1_EXIF = 5,  // APP1 beginning "Exif" and two zero bytes
    APP1_XMP = 6,   // APP1 beginning with the XMP namespace signature
    APP2 = 7,       // 0xE2
    EOI = 8,        // 0xD9
    APP1_OTHER = 9, // any other APP1 (extended XMP, foreign data): never read or replaced as XMP
};

struct Segment {
    SegmentType type{};
    uint32_t position = 0;             // offset of the segment's 0xFF marker byte
    uint16_t length = 0;               // the length field as read (counts itself, not the marker); 0 for APP0
    std::optional<size_t> dataStart{}; // APP1 only: the first byte after the length field
    std::optional<size_t> dataSize{};  // APP1 only: length - 2

    friend bool operator==(const Segment&, const Segment&) = default;
};

// The segments of a JPEG file that the metadata code needs, found in its first 100,000 bytes, and
// the rewrite of a JPEG file with new Exif and XMP segments.
//
// - The segment list is made once, by the constructor; a rewrite does not update it.
// - Nothing throws for malformed input: problems are log lines and a shorter segment list.
// - A rewrite goes through a new file that replaces the original only when it is complete; it closes
//   the stream of the shared `File`, whose owner must open the file again before reading it.
// Used by the thread that owns its Exif object.
class Jpeg {
public:
    static constexpr size_t scanLimit = 100000;
    // The largest payload of one segment: its length field counts itself and is 16 bits wide.
    static constexpr size_t maxSegmentPayload = 65535 - 2;

    Jpeg(std::shared_ptr<ExifDataSource> source, std::shared_ptr<File> file);

    void findSegments();
    // The TIFF header inside the first Exif segment.
    std::optional<size_t> getExifTiffStart() const;
    // The XMP packet of the first XMP segment, from "<?xpacket" to the segment's last ">".
    std::optional<std::string> getXmpXml() const;
    std::optional<Segment> getSegment(SegmentType type) const;

    // Rewrites the file with `tiff` as its Exif segment and `xmp` as its XMP segment (each replacing
    // the first segment of its kind, or inserted after SOI), copying every other byte unchanged. The
    // new file is made in `tempDirectory` when given, else next to the file. Returns true only when
    // the file was replaced; a block too large for one segment is refused and nothing is written.
    // `store` is the store whose folders the file may lie in (see `ReplacementFile`).
    bool replaceMetadata(std::optional<std::vector<uint8_t>> tiff, std::optional<std::string> xmp,
                         std::optional<std::filesystem::path> tempDirectory, const StoreRoot& store = {});

    std::optional<uint16_t> width{};
    std::optional<uint16_t> height{};
    std::vector<Segment> segments{};
    std::shared_ptr<ExifDataSource> source;
    std::shared_ptr<File> file;
};

// "Exif" and two zero bytes: the start of an Exif APP1 payload.
inline constexpr std::string_view exifSegmentHeader{"Exif\0\0", 6};
// The XMP basic schema's namespace and a zero byte: the start of an XMP APP1 payload.
inline constexpr std::string_view xmpSegmentSignature{"http://ns.adobe.com/xap/1.0/\0", 29};

} // namespace libkavro
