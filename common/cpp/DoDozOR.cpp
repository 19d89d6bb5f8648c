#include "DoDozOR.h"

#include "DoDozORTable.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace {

using ElementReader = std::unique_ptr<DoDozOR> (*)(HostByteReader&, int enclosingTables);

// A count of bytes as written in front of a string or data body.
std::int32_t _int32Count(std::size_t count) {
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("host message element too large");
    }
    return static_cast<std::int32_t>(count);
}

bool _sameIdentityLess(const void* self, const void* other) {
    return std::less<const void*>()(self, other);
}

} // namespace

// Readers by tag, from 1 (nil) to 5 (table).
std::unique_ptr<DoDozOR> DoDozOR::_read(HostByteReader& stream, int enclosingTables) {
    static constexpr std::array<ElementReader, 5> readers = {
        [](HostByteReader&, int) -> std::unique_ptr<DoDozOR> { return std::make_unique<DoDozORNil>(); },
        [](HostByteReader& s, int) -> std::unique_ptr<DoDozOR> { return std::unique_ptr<DoDozOR>(new DoDozORNumber(s)); },
        [](HostByteReader& s, int) -> std::unique_ptr<DoDozOR> { return std::unique_ptr<DoDozOR>(new DoDozORString(s)); },
        [](HostByteReader& s, int) -> std::unique_ptr<DoDozOR> { return std::unique_ptr<DoDozOR>(new DoDozORData(s)); },
        [](HostByteReader& s, int enclosing) -> std::unique_ptr<DoDozOR> {
            if (enclosing >= kMaxTableDepth) {
                throw HostStreamError();
            }
            return std::unique_ptr<DoDozOR>(new DoDozORTable(s, enclosing + 1));
        },
    };
    const std::int32_t tag = stream.readInt32();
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
        return !std::isnan(_value) && std::isnan(otherValue);
    }
    return _value < otherValue;
}

void DoDozORNumber::_writeBody(HostByteWriter& stream) const { stream.writeDouble(_value); }

std::unique_ptr<DoDozOR> DoDozORNumber::copy() const { return std::make_unique<DoDozORNumber>(_value); }

std::string DoDozORNumber::dumpToString() const {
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
    _value.assign(text, ::strnlen(text, bytes.size()));
}

bool DoDozORString::_sameKindLess(const DoDozOR& other) const {
    return _value < static_cast<const DoDozORString&>(other)._value;
}

void DoDozORString::_writeBody(HostByteWriter& stream) const {
    const std::size_t length = ::strnlen(_value.c_str(), _value.size());
    stream.writeInt32(_int32Count(length + 1));
    stream.writeBytes(std::as_bytes(std::span(_value.c_str(), length + 1)));
}

std::unique_ptr<DoDozOR> DoDozORString::copy() const { return std::make_unique<DoDozORString>(_value); }

std::string DoDozORString::dumpToString() const { return "<String Element: " + _value + ">"; }

// Data

DoDozORData::DoDozORData(const void* bytes, int size) : DoDozOR(DoDozORTag::Data) {
    if (size < 0 || (bytes == nullptr && size > 0)) {
        throw std::invalid_argument("DoDozORData: bad size or bytes");
    }
    const auto* first = static_cast<const std::byte*>(bytes);
    _bytes.assign(first, first + size);
}

DoDozORData::DoDozORData(HostByteReader& stream) : DoDozOR(DoDozORTag::Data) {
    const std::int32_t size = stream.readInt32();
    if (size < 0) {
        throw HostStreamError();
    }
    const auto bytes = stream.readBytes(static_cast<std::size_t>(size));
    _bytes.assign(bytes.begin(), bytes.end());
}

bool DoDozORData::_sameKindLess(const DoDozOR& other) const { return _sameIdentityLess(this, &other); }

void DoDozORData::_writeBody(HostByteWriter& stream) const {
    stream.writeInt32(size());
    stream.writeBytes(_bytes);
}

std::unique_ptr<DoDozOR> DoDozORData::copy() const { return std::make_unique<DoDozORData>(_bytes.data(), size()); }

std::string DoDozORData::dumpToString() const { return "<Data Element - size: " + std::to_string(size()) + ">"; }

// Table

namespace {
// The smallest pair on the wire: a nil key and a nil value.
constexpr std::size_t kMinPairBytes = 8;
} // namespace

DoDozORTable::DoDozORTable(HostByteReader& stream, int depth) : DoDozOR(DoDozORTag::Table) {
    const std::int32_t count = stream.readInt32();
    if (count > 0 && static_cast<std::size_t>(count) > stream.remaining() / kMinPairBytes) {
        throw HostStreamError();
    }
    for (std::int32_t i = 0; i < count; ++i) {
        auto key = _read(stream, depth);
        auto value = _read(stream, depth);
        // An unknown tag leaves nothing to order or store.
        if (!key || !value) {
            throw HostStreamError();
        }
        // Writers send keys in ascending order, so a key after the last one goes in at the end
        // without a search. A repeated key keeps the first key element and takes the later value.
        if (_entries.empty() || *std::prev(_entries.end())->first < *key) {
            _entries.emplace_hint(_entries.end(), std::move(key), std::move(value));
        } else if (auto found = _entries.find(*key); found != _entries.end()) {
            found->second = std::move(value);
        } else {
            _entries.emplace(std::move(key), std::move(value));
        }
    }
}

void DoDozORTable::Set(std::unique_ptr<DoDozOR> key, std::unique_ptr<DoDozOR> value) {
    if (!key || !value) {
        throw std::invalid_argument("DoDozORTable::Set: null key or value");
    }
    if (auto found = _entries.find(*key); found != _entries.end()) {
        _entries.erase(found);
    }
    _entries.emplace(std::move(key), std::move(value));
}

void DoDozORTable::Set(const char* key, std::unique_ptr<DoDozOR> value) {
    if (!key) {
        throw std::invalid_argument("DoDozORTable::Set: null key");
    }
    Set(std::make_unique<DoDozORString>(key), std::move(value));
}

const DoDozOR* DoDozORTable::elementForKey(const DoDozOR& key) const {
    const auto found = _entries.find(key);
    return found == _entries.end() ? nullptr : found->second.get();
}

const DoDozOR* DoDozORTable::elementForKey(const std::string& key) const { return elementForKey(DoDozORString(key)); }

const DoDozOR* DoDozORTable::elementForKey(const char* key) const { return elementForKey(DoDozORString(key)); }

const DoDozOR* DoDozORTable::elementForKey(int key) const { return elementForKey(DoDozORNumber(key)); }

std::string DoDozORTable::toString() const {
    std::string text;
    for (const auto& [key, value] : _entries) {
        text += value->dumpToString();
    }
    return text;
}

std::unique_ptr<DoDozOR> DoDozORTable::copy() const {
    auto table = std::make_unique<DoDozORTable>();
    for (const auto& [key, value] : _entries) {
        auto valueCopy = value->copy();
        table->_entries.emplace(key->copy(), std::move(valueCopy));
    }
    return table;
}

std::string DoDozORTable::dumpToString() const {
    std::string text = "<Table Element - size: " + std::to_string(_entries.size()) + ">\n";
    for (const auto& [key, value] : _entries) {
        text += '\t' + key->dumpToString() + '\t' + value->dumpToString() + '\n';
    }
    return text;
}

bool DoDozORTable::_sameKindLess(const DoDozOR& other) const { return _sameIdentityLess(this, &other); }

void DoDozORTable::_writeBody(HostByteWriter& stream) const {
    stream.writeInt32(_int32Count(_entries.size()));
    for (const auto& [key, value] : _entries) {
        key->writeToStream(stream);
        value->writeToStream(stream);
    }
}
