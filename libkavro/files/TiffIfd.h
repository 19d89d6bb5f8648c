#pragma once

#include "foundation/ByteOrder.h"
#include "foundation/RawDataReader.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace libkavro {

class DataSource;
class ExifDataSource;

// The TIFF 6.0 field types. Any other number may stand in a file; such entries are skipped.
enum class TiffDataFormat : uint16_t {
    BYTE = 1,
    ASCII = 2,
    SHORT = 3,
    LONG = 4,
    RATIONAL = 5,
    SBYTE = 6,
    UNDEFINED = 7,
    SSHORT = 8,
    SLONG = 9,
    SRATIONAL = 10,
    FLOAT = 11,
    DOUBLE = 12,
};

// The byte size of one value of each field type.
inline constexpr std::array<std::pair<TiffDataFormat, uint8_t>, 12> ExifDataFormatTable{{
    {TiffDataFormat::BYTE, 1},
    {TiffDataFormat::ASCII, 1},
    {TiffDataFormat::SHORT, 2},
    {TiffDataFormat::LONG, 4},
    {TiffDataFormat::RATIONAL, 8},
    {TiffDataFormat::SBYTE, 1},
    {TiffDataFormat::UNDEFINED, 1},
    {TiffDataFormat::SSHORT, 2},
    {TiffDataFormat::SLONG, 4},
    {TiffDataFormat::SRATIONAL, 8},
    {TiffDataFormat::FLOAT, 4},
    {TiffDataFormat::DOUBLE, 8},
}};

// The size of one value of `format`; no value for a number that is no TIFF field type.
std::optional<uint8_t> getDataFormatSize(TiffDataFormat format);

using TiffTag = uint16_t;

// The tags that point from a directory to the Exif and GPS directories, and the one holding an XMP packet.
constexpr TiffTag tagExifPointer = 34665, tagGpsPointer = 34853, tagXmp = 700;

struct TiffRational {
    uint32_t numerator = 0;
    uint32_t denominator = 0;

    friend bool operator==(const TiffRational&, const TiffRational&) = default;
};

// What a directory is within its file.
enum class TiffIfdType : uint32_t {
    OTHER = 0,      // a third or later directory of the main chain, or a maker-note directory
    MAIN_IMAGE = 1, // the first directory of the chain
    THUMBNAIL = 2,  // the second directory of the chain
    EXIF = 3,
    SUB_IFD = 4, // listed by tag 330
    GPS = 5,
};

// One twelve-byte directory entry and, once loaded, its value bytes.
//
// `rawValue` holds the entry's value/offset field exactly as the file has it: its four bytes are the
// little-endian encoding of `rawValue` (see `rawBytes`), whatever the entry's byte order. `data` is
// in the entry's byte order. The getters never throw: a shortage of bytes is a WARN line and no value.
// They decode through `RawDataReader`, as the directory parser does: the one bounded reader that
// already serves the MP4 reader, in either byte order, over memory or a file, so TIFF, Exif and JPEG
// bytes share its checks instead of indexing buffers themselves.
struct TiffIfdEntry {
    TiffTag tag = 0;
    TiffDataFormat format{};
    ByteOrder byteOrder{};
    uint32_t count = 0;
    uint32_t rawValue = 0;
    std::vector<uint8_t> data{};
    // count x the format's size. 64 bits wide, so that large values of TIFF and DNG files (XMP
    // packets, private data) are never cut short.
    uint64_t dataSize = 0;

    std::array<uint8_t, 4> rawBytes() const;
    // The value field read as an offset in the entry's byte order.
    uint32_t valueOffset() const;

    std::optional<uint32_t> getLong() const;
    std::optional<int32_t> getSLong() const;
    std::optional<uint16_t> getShort() const;
    std::optional<int16_t> getSShort() const;
    std::optional<std::string> getString() const;
    std::optional<std::vector<uint32_t>> getLongVector() const;

    void value(std::optional<uint32_t>& out) const { out = getLong(); }
    void value(std::optional<int32_t>& out) const { out = getSLong(); }
    void value(std::optional<uint16_t>& out) const { out = getShort(); }
    void value(std::optional<int16_t>& out) const { out = getSShort(); }
    void value(std::optional<std::string>& out) const { out = getString(); }
    void value(std::optional<TiffRational>& out) const;
    void value(std::optional<std::vector<TiffRational>>& out) const;
    void value(std::optional<uint8_t>& out) const;

    // The setters write little-endian, the order of every block this library writes.
    void setLong(uint32_t value);
    void setShort(uint16_t value);
    void setString(const std::string& value);

    // Re-encodes `data` and `rawValue` little-endian, value by value as the format says.
    void convertToLittleEndian();

    friend bool operator==(const TiffIfdEntry&, const TiffIfdEntry&) = default;

private:
    std::optional<RawDataReader> _readerFor(uint64_t needed, const char* what) const;
    template <typename T>
    std::optional<T> _number(const char* what) const;
};

// One TIFF image file directory: a count, twelve-byte entries and the offset of the next directory.
//
// Knows nothing of what tags mean. Parsing and loading never throw for short input (except the
// `DataSource` form of `loadEntryData`, which fails as its source does): a corrupt directory becomes
// an empty one, missing value bytes a shorter `data`.
class TiffIfd {
public:
    static constexpr uint64_t unlimited = std::numeric_limits<uint64_t>::max();
    // What one parsed entry takes in memory besides its out-of-line value: itself and the smallest heap block,
    // which holds its four inline bytes. Budgets count entries by it, so many small entries weigh as they cost.
    static constexpr uint64_t entryFootprint = sizeof(TiffIfdEntry) + 32;

    TiffIfd() = default;
    // Parses a directory whose first byte is the entry count.
    TiffIfd(TiffIfdType type, const std::string& name, ByteOrder byteOrder, std::span<const uint8_t> bytes);

    // Fills every entry's `data`; offsets count from `base`, the position of the TIFF header in the
    // source. Values are loaded while their sizes fit `budget` bytes in all; an entry beyond it keeps
    // no data (one WARN line). Returns the bytes loaded.
    uint64_t loadEntryData(const std::shared_ptr<ExifDataSource>& source, size_t base, uint64_t budget = unlimited);
    // The same over a `DataSource`; throws `DataSource::ReadError` for a value outside the source.
    uint64_t loadEntryData(DataSource& source, size_t base, uint64_t budget = unlimited);

    TiffIfdEntry* findEntry(TiffTag tag);
    const TiffIfdEntry* findEntry(TiffTag tag) const;
    // The first entry of `tag`, only when it is of format LONG.
    std::optional<uint32_t> getLong(TiffTag tag) const;
    // The first entry of `tag`, or a new empty one of that tag and format appended.
    TiffIfdEntry& createEntry(TiffTag tag, TiffDataFormat format);
    void removeEntry(TiffTag tag);

    // 12 bytes an entry and 6 for the count and next offset; past 5,460 entries that is more than 16 bits hold.
    static uint32_t calculateIfdSize(uint32_t count);
    uint32_t getSize() const;

    // Appends the directory, little-endian and with a next offset of 0, to `directory`, and its
    // out-of-line values to `valueData`. `nextDataOffset` is where `valueData` continues, counted
    // from the TIFF header; it is advanced past the values written.
    void toBytes(std::vector<uint8_t>& directory, std::vector<uint8_t>& valueData, uint32_t& nextDataOffset) const;

    // Re-encodes every entry little-endian.
    void convertToLittleEndian();

    TiffIfdType type{};
    std::string name{};
    ByteOrder byteOrder{};
    uint16_t entryCount = 0;
    std::vector<TiffIfdEntry> entries{};
    uint32_t nextIfdOffset = 0;

private:
    template <typename Read>
    uint64_t _loadEntryData(size_t base, uint64_t budget, Read read);
};

// `value` as two bytes in `order` (big-endian: high byte first).
std::array<uint8_t, 2> tiff_encode_short(uint16_t value, ByteOrder order);

} // namespace libkavro
