/*
 * Parses a TIFF directory from bytes, loads the values of its entries, decodes or edits them, and
 * writes the directory back little-endian. The constructor fills the entries with tag, format,
 * count and raw value field; loadEntryData then gives them the data that the getters decode. An
 * entry's dataSize steers both loading and writing: up to four bytes sit in the value field
 * itself, more lie elsewhere at the offset it holds. A big-endian directory must go through
 * convertToLittleEndian after loading and before toBytes, which copies value bytes as they are.
 */
#include "files/TiffIfd.h"

#include "files/ExifDataSource.h"
#include "foundation/DataSource.h"
#include "foundation/Logging.h"
#include "foundation/RawDataReader.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

namespace libkavro {

namespace {
constexpr size_t entrySize = 12;

void warnIfd(const char* message) { LogStream::warn(DefaultLogTag) << message; }

void warnCorrupt() { warnIfd("TiffIfdEntry: IFD directory is corrupt, aborting"); }

TiffRational readRational(RawDataReader& reader) {
    // Each read moves the reader on, so the numerator, which comes first in the data, is taken in
    // a statement of its own.
    const uint32_t numerator = reader.getUint32();
    return {numerator, reader.getUint32()};
}

void appendShort(std::vector<uint8_t>& out, uint16_t value) {
    const auto bytes = tiff_encode_short(value, LSB_FIRST);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void appendLong(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

bool isOneOf(TiffDataFormat format, std::initializer_list<TiffDataFormat> formats) {
    return std::find(formats.begin(), formats.end(), format) != formats.end();
}

// The width of the units that byte order applies to: a rational is two 32-bit numbers.
size_t swapUnit(TiffDataFormat format) {
    switch (format) {
    case TiffDataFormat::SHORT:
    case TiffDataFormat::SSHORT: return 2;
    case TiffDataFormat::LONG:
    case TiffDataFormat::SLONG:
    case TiffDataFormat::FLOAT:
    case TiffDataFormat::RATIONAL:
    case TiffDataFormat::SRATIONAL: return 4;
    case TiffDataFormat::DOUBLE: return 8;
    // One-byte formats have no byte order; convertToLittleEndian leaves the data of unit 1
    // untouched.
    default: return 1;
    }
}
} // namespace

std::optional<uint8_t> getDataFormatSize(TiffDataFormat format) {
    for (const auto& [known, size] : ExifDataFormatTable)
        if (known == format) return size;
    // No size makes the directory parser drop the entry, since the length of its value cannot be
    // known.
    return std::nullopt;
}

std::array<uint8_t, 2> tiff_encode_short(uint16_t value, ByteOrder order) {
    const auto low = static_cast<uint8_t>(value), high = static_cast<uint8_t>(value >> 8);
    return order == LSB_FIRST ? std::array<uint8_t, 2>{low, high} : std::array<uint8_t, 2>{high, low};
}

// ---- TiffIfdEntry

std::array<uint8_t, 4> TiffIfdEntry::rawBytes() const {
    return {static_cast<uint8_t>(rawValue), static_cast<uint8_t>(rawValue >> 8), static_cast<uint8_t>(rawValue >> 16),
            static_cast<uint8_t>(rawValue >> 24)};
}

// Big-endian field bytes 00 00 00 1A are held as rawValue 0x1A000000 and come out here as 26. The
// result means something only when dataSize is above 4; otherwise the field holds the value
// itself.
uint32_t TiffIfdEntry::valueOffset() const { return get_long(rawBytes().data(), byteOrder); }

// Reads `needed` bytes of `data` through the one bounded reader of outside bytes; without them the
// getter named `what` reports the shortage and gives nothing.
std::optional<RawDataReader> TiffIfdEntry::_readerFor(uint64_t needed, const char* what) const {
    RawDataReader reader(data, byteOrder);
    if (reader.hasBytesAvailable(needed)) return reader;
    warnIfd(fmt::format("TiffIfdEntry: not enough bytes to {}", what).c_str());
    return std::nullopt;
}

// The 32-bit getters accept the 16-bit format of the same sign too, widened; the 16-bit getters look
// at the length before the format, so they report a shortage whatever the format.
template <typename T>
std::optional<T> TiffIfdEntry::_number(const char* what) const {
    constexpr bool isSigned = std::is_signed_v<T>;
    constexpr bool wide = sizeof(T) == 4;
    const bool ofWideFormat = wide && format == (isSigned ? TiffDataFormat::SLONG : TiffDataFormat::LONG);
    const bool accepted = ofWideFormat || format == (isSigned ? TiffDataFormat::SSHORT : TiffDataFormat::SHORT);
    // A wide getter gives up silently on a foreign format, before the length is looked at.
    if (wide && !accepted) return std::nullopt;
    auto reader = _readerFor(ofWideFormat ? 4 : 2, what);
    // For the 16-bit getters the format counts only here, after a possible shortage has been
    // logged.
    if (!reader || !accepted) return std::nullopt;
    if (ofWideFormat) return static_cast<T>(reader->getUint32());
    // Reading through the signed 16-bit type keeps the sign when widening: SSHORT 0xFFFE becomes
    // -2 in getSLong, not 65534.
    return isSigned ? static_cast<T>(reader->getInt16()) : static_cast<T>(reader->getUint16());
}

std::optional<uint32_t> TiffIfdEntry::getLong() const { return _number<uint32_t>("getLong"); }
std::optional<int32_t> TiffIfdEntry::getSLong() const { return _number<int32_t>("getSLong"); }
std::optional<uint16_t> TiffIfdEntry::getShort() const { return _number<uint16_t>("getShort"); }
std::optional<int16_t> TiffIfdEntry::getSShort() const { return _number<int16_t>("getSShort"); }

std::optional<std::string> TiffIfdEntry::getString() const {
    if (!isOneOf(format, {TiffDataFormat::BYTE, TiffDataFormat::ASCII, TiffDataFormat::UNDEFINED})) return std::nullopt;
    // The text ends at the first zero byte or at the end of data; count is not consulted. Trailing
    // white space goes, leading stays: "ab ", a zero and "cd" give "ab".
    const auto end = std::find(data.begin(), data.end(), uint8_t{0});
    std::string text(data.begin(), end);
    const auto last = text.find_last_not_of(" \t\n\v\f\r");
    // Text of nothing but white space has no last character to keep, so it is erased from position
    // 0 and the result is an empty string, not a missing one.
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

std::optional<std::vector<uint32_t>> TiffIfdEntry::getLongVector() const {
    if (format != TiffDataFormat::LONG) return std::nullopt;
    // The product is formed in 64 bits because count comes from the file and may be near 2^32.
    // Checking it before the vector is made keeps a false count from causing a huge allocation.
    auto reader = _readerFor(uint64_t{count} * 4, "getLongVector");
    if (!reader) return std::nullopt;
    std::vector<uint32_t> values(count);
    for (auto& value : values) value = reader->getUint32();
    return values;
}

void TiffIfdEntry::value(std::optional<TiffRational>& out) const {
    out.reset();
    // Goes by the eight bytes alone, whatever the format; a caller that cares must check it.
    if (auto reader = _readerFor(8, "get rational")) out = readRational(*reader);
}

void TiffIfdEntry::value(std::optional<std::vector<TiffRational>>& out) const {
    // Set before the check, so a shortage leaves an empty vector here, where the other overloads
    // leave no value. Callers must test for emptiness too.
    out.emplace();
    auto reader = _readerFor(uint64_t{count} * 8, "get rational vector");
    if (!reader) return;
    out->reserve(count);
    for (uint32_t i = 0; i < count; ++i) out->push_back(readRational(*reader));
}

void TiffIfdEntry::value(std::optional<uint8_t>& out) const {
    out.reset();
    if (auto reader = _readerFor(1, "get byte")) out = reader->getUint8();
}

// Changes the value alone: count, format and dataSize are the caller's to set, and toBytes goes by
// dataSize when it picks between rawValue and data.
void TiffIfdEntry::setLong(uint32_t value) {
    rawValue = value;
    data.clear();
    appendLong(data, value);
}

void TiffIfdEntry::setShort(uint16_t value) {
    rawValue = value;
    data.clear();
    appendShort(data, value);
}

void TiffIfdEntry::setString(const std::string& value) {
    data.assign(value.begin(), value.end());
    count = static_cast<uint32_t>(value.size());
    dataSize = value.size();
    format = TiffDataFormat::ASCII;
}

// Needs loaded data, because an inline value is converted there and then copied back into
// rawValue. A second call does nothing, as the first one sets byteOrder.
void TiffIfdEntry::convertToLittleEndian() {
    if (byteOrder == LSB_FIRST) return;
    const size_t unit = swapUnit(format);
    const bool inlineValue = dataSize < 5;
    // Inline values fill only the first dataSize bytes of the field; the rest is padding.
    const size_t valueBytes = inlineValue ? std::min<size_t>(dataSize, data.size()) : data.size();
    RawDataReader values(std::span<const uint8_t>(data).first(valueBytes), byteOrder);
    // Converts in place: a value is read whole before its bytes are overwritten, and both
    // positions advance by the same unit. Leftover bytes too few for a unit stay as they are.
    for (auto at = data.begin(); unit > 1 && values.hasBytesAvailable(unit);) {
        const uint64_t value = unit == 2 ? values.getUint16() : unit == 4 ? values.getUint32() : values.getUint64();
        for (size_t shift = 0; shift < 8 * unit; shift += 8) *at++ = static_cast<uint8_t>(value >> shift);
    }
    if (inlineValue) {
        // One big-endian SHORT 0x0102 has field bytes 01 02 00 00; the loop turns them into 02 01
        // 00 00, and rawValue becomes 0x0102.
        auto bytes = rawBytes();
        std::copy_n(data.begin(), std::min<size_t>(4, data.size()), bytes.begin());
        rawValue = get_long(bytes.data(), LSB_FIRST);
    } else {
        // The offset is decoded in the old byte order, so byteOrder may change only after this.
        rawValue = valueOffset();
    }
    byteOrder = LSB_FIRST;
}

// ---- TiffIfd

TiffIfd::TiffIfd(TiffIfdType type, const std::string& name, ByteOrder byteOrder, std::span<const uint8_t> bytes)
    : type(type), name(name), byteOrder(byteOrder) {
    RawDataReader reader(bytes, byteOrder);
    if (!reader.hasBytesAvailable(2)) {
        warnCorrupt();
        return;
    }
    entryCount = reader.getUint16();
    for (size_t i = 0; i < entryCount; ++i) {
        // Covers a whole entry, so the reads below need no checks of their own. One cut-off entry
        // discards those parsed before it.
        if (!reader.hasBytesAvailable(entrySize)) {
            entryCount = 0;
            entries.clear();
            warnCorrupt();
            return;
        }
        TiffIfdEntry entry;
        entry.tag = reader.getUint16();
        entry.format = static_cast<TiffDataFormat>(reader.getUint16());
        entry.byteOrder = byteOrder;
        entry.count = reader.getUint32();
        // The value field stays as the file has it: read little-endian, its bytes come back unchanged.
        reader.order = LSB_FIRST;
        entry.rawValue = reader.getUint32();
        reader.order = byteOrder;
        const auto size = getDataFormatSize(entry.format);
        // A dropped entry still counts in entryCount, which keeps the file's number, so entries
        // can be shorter; loop over entries itself.
        if (!size) continue;
        // Three SHORT values take 3 * 2 = 6 bytes, so the raw value is an offset; two take 4 and
        // sit inline.
        entry.dataSize = uint64_t{entry.count} * *size;
        entries.push_back(std::move(entry));
    }
    // When the bytes end right after the entries, the next offset counts as 0, meaning no further
    // directory.
    nextIfdOffset = reader.hasBytesAvailable(4) ? reader.getUint32() : 0;
}

template <typename Read>
uint64_t TiffIfd::_loadEntryData(size_t base, uint64_t budget, Read read) {
    uint64_t used = 0;
    bool overBudget = false;
    for (auto& entry : entries) {
        if (entry.dataSize < 5) {
            // All four field bytes are kept, padding included, and they do not count against the
            // budget.
            const auto bytes = entry.rawBytes();
            entry.data.assign(bytes.begin(), bytes.end());
            continue;
        }
        // Subtracting avoids the overflow that adding to used could cause. With a budget of 100
        // and sizes 60, 50 and 30, the second is skipped, the third still loads, and 90 is
        // returned.
        if (entry.dataSize > budget - used) {
            entry.data.clear();
            overBudget = true;
            continue;
        }
        entry.data = read(uint64_t{base} + entry.valueOffset(), entry.dataSize);
        used += entry.data.size();
    }
    if (overBudget)
        LogStream::warn(DefaultLogTag) << "TiffIfdEntry: values of " << name << " exceed the size limit, not loaded";
    return used;
}

uint64_t TiffIfd::loadEntryData(const std::shared_ptr<ExifDataSource>& source, size_t base, uint64_t budget) {
    return _loadEntryData(base, budget, [&](uint64_t offset, uint64_t length) {
        // Where size_t has 32 bits, base plus offset can exceed it; the cast would then wrap to a
        // wrong position, so the value stays empty instead.
        if (offset > std::numeric_limits<size_t>::max()) return std::vector<uint8_t>{};
        return source->getBytes(static_cast<size_t>(offset), static_cast<size_t>(length));
    });
}

uint64_t TiffIfd::loadEntryData(DataSource& source, size_t base, uint64_t budget) {
    return _loadEntryData(base, budget, [&](uint64_t offset, uint64_t length) {
        const uint8_t* bytes = source.data(offset, length);
        return std::vector<uint8_t>(bytes, bytes + length);
    });
}

// The pointer goes stale once entries grows or shrinks, as do references from createEntry.
TiffIfdEntry* TiffIfd::findEntry(TiffTag tag) {
    const auto found =
        std::find_if(entries.begin(), entries.end(), [tag](const auto& entry) { return entry.tag == tag; });
    return found == entries.end() ? nullptr : &*found;
}

const TiffIfdEntry* TiffIfd::findEntry(TiffTag tag) const { return const_cast<TiffIfd*>(this)->findEntry(tag); }

std::optional<uint32_t> TiffIfd::getLong(TiffTag tag) const {
    const auto* entry = findEntry(tag);
    // Stricter than the entry's own getLong, which would widen a SHORT.
    if (!entry || entry->format != TiffDataFormat::LONG) return std::nullopt;
    return entry->getLong();
}

TiffIfdEntry& TiffIfd::createEntry(TiffTag tag, TiffDataFormat format) {
    // An existing entry keeps its own format, which may differ from the one asked for.
    if (auto* entry = findEntry(tag)) return *entry;
    TiffIfdEntry entry;
    entry.tag = tag;
    entry.format = format;
    entry.byteOrder = byteOrder;
    return entries.emplace_back(std::move(entry));
}

void TiffIfd::removeEntry(TiffTag tag) {
    // Removes all entries of the tag, while findEntry sees just the first.
    std::erase_if(entries, [tag](const auto& entry) { return entry.tag == tag; });
    entryCount = static_cast<uint16_t>(entries.size());
}

uint32_t TiffIfd::calculateIfdSize(uint32_t count) { return static_cast<uint32_t>(entrySize * count + 6); }

uint32_t TiffIfd::getSize() const { return calculateIfdSize(static_cast<uint32_t>(entries.size())); }

void TiffIfd::toBytes(std::vector<uint8_t>& directory, std::vector<uint8_t>& valueData,
                      uint32_t& nextDataOffset) const {
    appendShort(directory, static_cast<uint16_t>(entries.size()));
    for (const auto& entry : entries) {
        appendShort(directory, entry.tag);
        appendShort(directory, static_cast<uint16_t>(entry.format));
        appendLong(directory, entry.count);
        if (entry.dataSize < 5) {
            const auto bytes = entry.rawBytes();
            directory.insert(directory.end(), bytes.begin(), bytes.end());
            continue;
        }
        // TIFF wants values at even offsets. At 27 a zero byte is added and the value starts at
        // 28; six bytes then move the next offset to 34. valueData and nextDataOffset must advance
        // together, or the written offsets miss their values.
        if (nextDataOffset % 2 != 0) {
            valueData.push_back(0);
            ++nextDataOffset;
        }
        appendLong(directory, nextDataOffset);
        valueData.insert(valueData.end(), entry.data.begin(), entry.data.end());
        nextDataOffset += static_cast<uint32_t>(entry.data.size());
    }
    appendLong(directory, 0);
}

void TiffIfd::convertToLittleEndian() {
    for (auto& entry : entries) entry.convertToLittleEndian();
    // Entries that createEntry adds later take this order.
    byteOrder = LSB_FIRST;
}

} // namespace libkavro
