/*
 * Decodes numbers, text and raw bytes from a data source at a moving position. Every read goes
 * through `_take`, which asks the source for a pointer to the bytes and then moves the cursor; a
 * decoding helper or a copy turns them into the result at once. The byte order is passed along at
 * each read, so changing `order` affects the next one. `skip` moves the cursor without touching
 * the source.
 */
#include "foundation/RawDataReader.h"

#include "foundation/StringUtils.h"
#include "foundation/Utf.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace libkavro {

RawDataReader::RawDataReader(std::span<const uint8_t> bytes, ByteOrder order)
    : source(std::make_shared<SpanDataSource>(bytes)), order(order) {}

RawDataReader::RawDataReader(const std::filesystem::path& path, ByteOrder order)
    : source(std::make_shared<FileDataSource>(path)), order(order) {}

// The source is asked before the cursor moves, so a throw leaves the position unchanged.
const uint8_t* RawDataReader::_take(uint64_t n) {
    const uint8_t* bytes = source->data(cursor, n);
    cursor += n;
    return bytes;
}

uint8_t RawDataReader::getUint8() { return *_take(1); }
uint16_t RawDataReader::getUint16() { return get_short(_take(2), order); }
int16_t RawDataReader::getInt16() { return get_sshort(_take(2), order); }
uint32_t RawDataReader::getUint32() { return get_long(_take(4), order); }
int32_t RawDataReader::getInt32() { return get_slong(_take(4), order); }
uint64_t RawDataReader::getUint64() { return get_ulonglong(_take(8), order); }
double RawDataReader::getFixedPoint16_16() { return get_fixed_point_16_16(_take(4), order); }
// The signed 16-bit value counts 256ths: 0x0180 is 384 and gives 1.5, 0xFF80 is -128 and gives
// -0.5.
double RawDataReader::getFixedPoint8_8() { return static_cast<double>(get_sshort(_take(2), order)) / 256.0; }
void RawDataReader::get(float& out) { out = get_float(_take(4), order); }
void RawDataReader::get(double& out) { out = get_double(_take(8), order); }

std::string RawDataReader::getString(uint64_t n) {
    const auto* bytes = reinterpret_cast<const char*>(_take(n));
    return std::string(bytes, n);
}

void RawDataReader::getTrimmed(std::string& out, uint64_t n) { out = rtrim(getString(n)); }

std::string RawDataReader::getPascalString(uint8_t fieldSize) {
    const uint8_t* field = _take(fieldSize);
    // An empty field has no count byte, so `field[0]` must not be read.
    if (fieldSize == 0) return {};
    // One byte goes to the count: in a field of 32 bytes, a count of 40 is cut to 31.
    const std::size_t count = std::min<std::size_t>(field[0], fieldSize - 1u);
    return std::string(reinterpret_cast<const char*>(field + 1), count);
}

std::string RawDataReader::getPascalUtf16String(uint8_t fieldSize) {
    const uint8_t* field = _take(fieldSize);
    if (fieldSize == 0) return {};
    // The count is in units of two bytes, so a field of 32 bytes holds at most 31 / 2 = 15 units
    // and its last byte is ignored.
    const std::size_t count = std::min<std::size_t>(field[0], (fieldSize - 1u) / 2);
    std::u16string units;
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t unit = get_char16(field + 1 + 2 * i, order);
        if (unit == 0) break;
        units.push_back(unit);
    }
    return toUtf8Lenient(units);
}

void RawDataReader::copyTo(void* destination, uint64_t n) {
    const uint8_t* bytes = _take(n);
    // `memcpy` must not get a null pointer even for zero bytes, hence the test.
    if (n > 0) std::memcpy(destination, bytes, n);
}

void RawDataReader::skip(int64_t n) {
    if (n < 0) {
        // Negating the smallest int64_t would overflow, so its magnitude, 2^63, is written out.
        const uint64_t back = n == std::numeric_limits<int64_t>::min() ? uint64_t{1} << 63 : static_cast<uint64_t>(-n);
        if (back > cursor)
            throw DataSource::ReadError(fmt::format("could not skip back {} bytes at offset {}", back, cursor));
        cursor -= back;
    } else {
        const auto ahead = static_cast<uint64_t>(n);
        // Compared by subtraction, because `cursor + ahead` could itself wrap and pass the test.
        if (ahead > std::numeric_limits<uint64_t>::max() - cursor)
            throw DataSource::ReadError(fmt::format("could not skip {} bytes at offset {}", ahead, cursor));
        cursor += ahead;
    }
}

} // namespace libkavro
