#pragma once

#include "foundation/ByteOrder.h"
#include "foundation/DataSource.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace libkavro {

// A cursor over a `DataSource` with typed getters, for PTP payloads (little-endian), TIFF (either
// order) and MP4/QuickTime files (big-endian).
//
// - Every getter reads at `cursor`, decodes in `order` and advances the cursor by its width.
// - A read that does not lie wholly inside the source throws `DataSource::ReadError` and leaves
//   the cursor where it was; callers that want to avoid the throw test `hasBytesAvailable` first.
// - Positioning never wraps: `skip` before the start or past 2^64 throws `ReadError`; `goTo` and
//   `skip` may move past the end, where reads then fail.
// - `order` may be changed between reads (TIFF readers switch it after the header).
class RawDataReader {
public:
    RawDataReader(std::span<const uint8_t> bytes, ByteOrder order);
    // Throws `ReadError` when the file cannot be opened.
    RawDataReader(const std::filesystem::path& path, ByteOrder order);

    uint8_t getUint8();
    uint16_t getUint16();
    int16_t getInt16();
    uint32_t getUint32();
    int32_t getInt32();
    uint64_t getUint64();
    double getFixedPoint16_16();
    double getFixedPoint8_8();

    void get(uint8_t& out) { out = getUint8(); }
    void get(int8_t& out) { out = static_cast<int8_t>(getUint8()); }
    void get(uint16_t& out) { out = getUint16(); }
    void get(int16_t& out) { out = getInt16(); }
    void get(uint32_t& out) { out = getUint32(); }
    void get(int32_t& out) { out = getInt32(); }
    void get(std::optional<int32_t>& out) { out = getInt32(); }
    void get(float& out);
    void get(double& out);

    // Exactly `n` bytes as text, zero bytes included.
    std::string getString(uint64_t n);
    void get(std::string& out, uint64_t n) { out = getString(n); }
    // `n` bytes as text without trailing blanks and zero bytes (fixed-width text fields).
    void getTrimmed(std::string& out, uint64_t n);
    // A field of `fieldSize` bytes: a count byte, then the text. A count larger than the field is
    // cut to the field. The cursor moves by `fieldSize`.
    std::string getPascalString(uint8_t fieldSize);
    // A field of `fieldSize` bytes: a count byte, then up to `count` UTF-16 units in `order`,
    // stopping at a zero unit; the count is cut to the field. Returns UTF-8, surrogate pairs
    // combined; an unpaired surrogate becomes U+FFFD. The cursor moves by `fieldSize`.
    std::string getPascalUtf16String(uint8_t fieldSize);
    void copyTo(void* destination, uint64_t n);

    bool hasBytesAvailable(uint64_t n) const { return source->contains(cursor, n); }
    uint64_t totalBytes() const { return source->size; }
    void goTo(uint64_t offset) { cursor = offset; }
    void skip(int64_t n);

    const std::shared_ptr<DataSource> source;
    uint64_t cursor = 0;
    ByteOrder order;

private:
    // The `n` bytes at the cursor, which then advances past them.
    const uint8_t* _take(uint64_t n);
};

} // namespace libkavro
