/*
 * Turns the bytes of a frame into a tree of elements and back. Reading takes the tag, picks the
 * reader for it and lets that kind's stream constructor consume the body; a table's constructor
 * calls back into the same reading step for its keys and values, one level deeper. Writing puts
 * the tag first and then the kind's body, in the form the matching constructor reads. Comparison
 * follows the same split, tag first and then the kind's own rule.
 */
#include "DoDozOR.h"

#include "DoDozORTable.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>

std::unique_ptr<DoDozOR> DoDozOR::_read(HostByteReader& stream, int enclosingTables) {
    using ElementReader = std::unique_ptr<DoDozOR> (*)(HostByteReader&, int enclosingTables);
    // Readers by tag, from 1 (nil) to 5 (table).
    static constexpr std::array<ElementReader, 5> readers = {
        [](HostByteReader&, int) -> std::unique_ptr<DoDozOR> { return std::make_unique<DoDozORNil>(); },
        [](HostByteReader& s, int) -> std::unique_ptr<DoDozOR> {
            // Plain new, because the stream constructors are private and std::make_unique could
            // not call them.
            return std::unique_ptr<DoDozOR>(new DoDozORNumber(s));
        },
        [](HostByteReader& s, int) -> std::unique_ptr<DoDozOR> {
            return std::unique_ptr<DoDozOR>(new DoDozORString(s));
        },
        [](HostByteReader& s, int) -> std::unique_ptr<DoDozOR> { return std::unique_ptr<DoDozOR>(new DoDozORData(s)); },
        [](HostByteReader& s, int enclosing) -> std::unique_ptr<DoDozOR> {
            // Bounds the recursion before the next table is built. The outermost table arrives
            // with 0 and the 32nd nested one with 31, so both are read; the 33rd arrives with 32
            // and throws.
            if (enclosing >= kMaxTableDepth) {
                throw HostStreamError();
            }
            return std::unique_ptr<DoDozOR>(new DoDozORTable(s, enclosing + 1));
        },
    };
    const std::int32_t tag = stream.readInt32();
    // Checked before the tag becomes an index: 5 picks the last reader, while 0 or 6 returns null
    // with the body left unread, since an unknown kind has no known length.
    if (tag < 1 || tag > static_cast<std::int32_t>(readers.size())) {
        return nullptr;
    }
    return readers[static_cast<std::size_t>(tag - 1)](stream, enclosingTables);
}

std::unique_ptr<DoDozOR> DoDozOR::createFromStream(HostByteReader& stream) {
    // Every length is bounded by the frame, so running out of memory here means the frame is one
    // the program cannot take; it is refused like any other bad frame.
    try {
        return _read(stream, 0);
    } catch (const std::bad_alloc&) {
        throw HostStreamError();
    } catch (const std::length_error&) {
        throw HostStreamError();
    }
}

bool DoDozOR::operator<(const DoDozOR& other) const {
    // Settling different tags here is what makes the static_cast in each _sameKindLess valid.
    if (_tag != other._tag) {
        return _tag < other._tag;
    }
    return _sameKindLess(other);
}

void DoDozOR::writeToStream(HostByteWriter& stream) const {
    stream.writeInt32(static_cast<std::int32_t>(_tag));
    _writeBody(stream);
}

// Nil

std::unique_ptr<DoDozOR> DoDozORNil::copy() const { return std::make_unique<DoDozORNil>(); }

std::string DoDozORNil::dumpToString() const { return "<Nil>"; }

// Number

DoDozORNumber::DoDozORNumber(HostByteReader& stream) : DoDozOR(DoDozORTag::Number), _value(stream.readDouble()) {}

bool DoDozORNumber::_sameKindLess(const DoDozOR& other) const {
    const double otherValue = static_cast<const DoDozORNumber&>(other)._value;
    // NaN compares false with everything, which would break the map's ordering: all NaNs are
    // one key, after every other number.
    if (std::isnan(_value) || std::isnan(otherValue)) {
        // Less only when this is a number and the other is NaN: 1 against NaN is true, NaN against
        // 1 and NaN against NaN are false.
        return !std::isnan(_value) && std::isnan(otherValue);
    }
    return _value < otherValue;
}

void DoDozORNumber::_writeBody(HostByteWriter& stream) const { stream.writeDouble(_value); }

std::unique_ptr<DoDozOR> DoDozORNumber::copy() const { return std::make_unique<DoDozORNumber>(_value); }

std::string DoDozORNumber::dumpToString() const {
    // The first call only measures. For 2.5 it returns 8, the length of "2.500000"; the buffer
    // gets 9 characters to hold the terminating NUL, which the resize then drops.
    const int length = std::snprintf(nullptr, 0, "%f", _value);
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%f", _value);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// String

DoDozORString::DoDozORString(HostByteReader& stream) : DoDozOR(DoDozORTag::String) {
    // The count includes the terminating NUL; a count of zero or less is an empty text.
    const std::int32_t count = stream.readInt32();
    if (count <= 0) {
        return;
    }
    const auto bytes = stream.readBytes(static_cast<std::size_t>(count));
    const auto* text = reinterpret_cast<const char*>(bytes.data());
    // Stops at the first NUL, or at the end of the bytes when there is none, so the bytes of "ab",
    // a NUL and "c" give "ab".
    _value.assign(text, ::strnlen(text, bytes.size()));
}

bool DoDozORString::_sameKindLess(const DoDozOR& other) const {
    return _value < static_cast<const DoDozORString&>(other)._value;
}

void DoDozORString::_writeBody(HostByteWriter& stream) const {
    // Measured to the first NUL so that the count matches what the reading constructor will keep.
    // "abc" is written as count 4, then its three characters and the NUL.
    const std::size_t length = ::strnlen(_value.c_str(), _value.size());
    stream.writeCount(length + 1);
    stream.writeBytes(std::as_bytes(std::span(_value.c_str(), length + 1)));
}

std::unique_ptr<DoDozOR> DoDozORString::copy() const { return std::make_unique<DoDozORString>(_value); }

std::string DoDozORString::dumpToString() const { return "<String Element: " + _value + ">"; }

// Data

DoDozORData::DoDozORData(const void* bytes, int size) : DoDozOR(DoDozORTag::Data) {
    // Null bytes are accepted with size 0 and give an empty block.
    if (size < 0 || (bytes == nullptr && size > 0)) {
        throw std::invalid_argument("DoDozORData: bad size or bytes");
    }
    const auto* first = static_cast<const std::byte*>(bytes);
    _bytes.assign(first, first + size);
}

DoDozORData::DoDozORData(HostByteReader& stream) : DoDozOR(DoDozORTag::Data) {
    const std::int32_t size = stream.readInt32();
    // Unlike a string's count, a negative size is refused; zero gives an empty block.
    if (size < 0) {
        throw HostStreamError();
    }
    const auto bytes = stream.readBytes(static_cast<std::size_t>(size));
    _bytes.assign(bytes.begin(), bytes.end());
}

// std::less gives a total order even for pointers to unrelated objects, which the built-in < does
// not promise.
bool DoDozORData::_sameKindLess(const DoDozOR& other) const { return std::less<const DoDozOR*>()(this, &other); }

void DoDozORData::_writeBody(HostByteWriter& stream) const {
    stream.writeInt32(size());
    stream.writeBytes(_bytes);
}

// The copy has equal bytes but its own identity, so it is a different table key from the original.
std::unique_ptr<DoDozOR> DoDozORData::copy() const { return std::make_unique<DoDozORData>(_bytes.data(), size()); }

std::string DoDozORData::dumpToString() const { return "<Data Element - size: " + std::to_string(size()) + ">"; }
