#pragma once

#include "foundation/IPPTByteCursor.h"
#include "foundation/IPPTString.h"
#include "foundation/IPPTTypes.h"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace libkavro {

// The vendor-PTP codec of the blocks every payload is made of: little-endian integers of 1, 2, 4 or
// 8 bytes, arrays (a u32 count, then the elements), PTP strings (IPPTString.h) and object-property
// lists (a u32 count, then per property the u32 handle, the u16 property code, the u16 data type and
// the value).
//
// - Writers append to a byte vector and return the position after what they wrote, so they chain.
//   A writer that fails throws INVALID_PARAMETER and leaves what it appended before the failure.
// - Positional readers decode from [first, last) and return the value with the position after it;
//   whole-buffer readers also insist that every byte was used. Readers never read outside their
//   range, never reserve memory for elements whose bytes are not there, and throw DATA_INVALID.
// - Nothing keeps state: any thread may use the codec on its own buffers.

template <typename T>
concept IPPTInteger = std::integral<T> && !std::same_as<T, bool> &&
                      (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

template <typename T>
concept IPPTEnum = std::is_enum_v<T> && IPPTInteger<std::underlying_type_t<T>>;

// Customisation points for types without a built-in form: `serialize(value, out)` returns the
// output position; `deserialize(first, last)` returns the value and the position after it.
template <typename T>
struct IPPTCustomSerializer;
template <typename T>
struct IPPTCustomDeserializer;

template <typename T>
concept IPPTCustomSerializable = requires(const T& value, IPPTOutput out) {
    { IPPTCustomSerializer<T>::serialize(value, out) } -> std::same_as<IPPTOutput>;
};

// ---- writers

template <IPPTInteger T>
IPPTOutput serializeIPPT(T value, IPPTOutput out) {
    using Unsigned = std::make_unsigned_t<T>;
    const auto bits = static_cast<Unsigned>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) *out++ = static_cast<uint8_t>(bits >> (8 * i));
    return out;
}

template <IPPTEnum E>
IPPTOutput serializeIPPT(E value, IPPTOutput out) {
    return serializeIPPT(static_cast<std::underlying_type_t<E>>(value), out);
}

template <IPPTCustomSerializable T>
IPPTOutput serializeIPPT(const T& value, IPPTOutput out) {
    return IPPTCustomSerializer<T>::serialize(value, out);
}

// An array, or an object-property list: the count, then each element.
template <typename T>
IPPTOutput serializeIPPT(const std::vector<T>& values, IPPTOutput out) {
    if (values.size() > std::numeric_limits<uint32_t>::max())
        throwIPPTWriteError("Cannot serialize IPPT array - it is too long");
    out = serializeIPPT(static_cast<uint32_t>(values.size()), out);
    for (const T& value : values) out = serializeIPPT(value, out);
    return out;
}

template <IPPTDataType Type>
struct IPPTCustomSerializer<IPPTUnsupportedDataType<Type>> {
    static IPPTOutput serialize(const IPPTUnsupportedDataType<Type>&, IPPTOutput) {
        throwIPPTWriteError("Cannot serialize unsupported data type");
    }
};

template <>
struct IPPTCustomSerializer<IPPTObjectProperty> {
    // A value holding no alternative at all throws std::bad_variant_access.
    static IPPTOutput serialize(const IPPTObjectProperty& property, IPPTOutput out);
};

// ---- readers

template <IPPTDataType Type>
struct IPPTCustomDeserializer<IPPTUnsupportedDataType<Type>> {
    // Skips the 16 bytes of the value; only the marker remains.
    static std::pair<IPPTUnsupportedDataType<Type>, const uint8_t*> deserialize(const uint8_t* first,
                                                                                const uint8_t* last) {
        IPPTByteCursor cursor(first, last);
        cursor.take(16);
        return {{}, cursor.position()};
    }
};

template <>
struct IPPTCustomDeserializer<IPPTObjectProperty> {
    static std::pair<IPPTObjectProperty, const uint8_t*> deserialize(const uint8_t* first, const uint8_t* last);

    // Calls `visitor(std::type_identity<T>{})` with the value type T that the wire data type `type`
    // names: a scalar for 1 to 10, an array for 0x4001 to 0x400A, text for 0xFFFF. Any other code
    // throws DATA_INVALID.
    template <typename Visitor>
    static void resolveDataType(uint16_t type, Visitor&& visitor);

private:
    // The alternative of IPPTPropertyValue that holds values of `type` (1 to 21); throws otherwise.
    static std::size_t _alternativeOf(uint16_t type);
};

namespace detail {

template <typename T>
struct IPPTVectorTraits : std::false_type {};
template <typename E>
struct IPPTVectorTraits<std::vector<E>> : std::true_type {
    using Element = E;
};

template <typename T>
struct IsIPPTMarker : std::false_type {};
template <IPPTDataType Type>
struct IsIPPTMarker<IPPTUnsupportedDataType<Type>> : std::true_type {};

// Wire size of one element; for variable-size elements the smallest a well-formed one can have.
template <typename T>
constexpr std::size_t ipptMinimumWireSize() {
    if constexpr (IPPTInteger<T>)
        return sizeof(T);
    else if constexpr (IPPTEnum<T>)
        return sizeof(std::underlying_type_t<T>);
    else if constexpr (IsIPPTMarker<T>::value)
        return 16;
    else if constexpr (std::is_same_v<T, IPPTObjectProperty>)
        return 9;
    else
        return 1;
}

template <typename T>
constexpr bool ipptFixedWireSize = IPPTInteger<T> || IPPTEnum<T> || IsIPPTMarker<T>::value;

template <IPPTInteger T>
T loadIPPTInteger(const uint8_t* bytes) {
    using Unsigned = std::make_unsigned_t<T>;
    Unsigned bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bits |= static_cast<Unsigned>(static_cast<Unsigned>(bytes[i]) << (8 * i));
    return static_cast<T>(bits);
}

template <typename T>
T readIPPT(IPPTByteCursor& cursor) {
    if constexpr (IPPTInteger<T>) {
        return loadIPPTInteger<T>(cursor.take(sizeof(T)));
    } else if constexpr (IPPTEnum<T>) {
        return static_cast<T>(readIPPT<std::underlying_type_t<T>>(cursor));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return readIPPTString(cursor);
    } else if constexpr (IPPTVectorTraits<T>::value) {
        using Element = typename IPPTVectorTraits<T>::Element;
        const uint32_t count = readIPPT<uint32_t>(cursor);
        // The count comes from the camera: room is reserved only for elements whose bytes are there.
        const std::size_t fitting = cursor.remaining() / ipptMinimumWireSize<Element>();
        if (ipptFixedWireSize<Element> && count > fitting) cursor.fail(IPPTInsufficientBytes);
        T values;
        values.reserve(std::min<std::size_t>(count, fitting));
        if constexpr (IPPTInteger<Element>) {
            const uint8_t* bytes = cursor.take(count * sizeof(Element));
            for (uint32_t i = 0; i < count; ++i)
                values.push_back(loadIPPTInteger<Element>(bytes + i * sizeof(Element)));
        } else {
            for (uint32_t i = 0; i < count; ++i) values.push_back(readIPPT<Element>(cursor));
        }
        return values;
    } else {
        auto [value, next] = IPPTCustomDeserializer<T>::deserialize(cursor.position(), cursor.end());
        cursor.advanceTo(next);
        return std::move(value);
    }
}

} // namespace detail

// Decodes one T from [first, last): the value and the position right after it.
template <typename T>
std::pair<T, const uint8_t*> deserializeIPPT(const uint8_t* first, const uint8_t* last) {
    IPPTByteCursor cursor(first, last);
    T value = detail::readIPPT<T>(cursor);
    return {std::move(value), cursor.position()};
}

// Decodes one T that fills `bytes` exactly; bytes left over throw DATA_INVALID "deserializeIPPT
// unexpectedly parsed only partial data".
template <typename T>
T deserializeIPPT(std::span<const uint8_t> bytes) {
    IPPTByteCursor cursor(bytes.data(), bytes.data() + bytes.size());
    T value = detail::readIPPT<T>(cursor);
    if (cursor.remaining() != 0) throwIPPTReadError("deserializeIPPT unexpectedly parsed only partial data");
    return value;
}

template <typename Visitor>
void IPPTCustomDeserializer<IPPTObjectProperty>::resolveDataType(uint16_t type, Visitor&& visitor) {
    const std::size_t alternative = _alternativeOf(type);
    const auto visitIfResolved = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
        if (alternative == I) visitor(std::type_identity<std::variant_alternative_t<I, detail::IPPTPropertyVariant>>{});
    };
    // Alternative 0 (no value) is never resolved; the others are 1 to 21.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (visitIfResolved(std::integral_constant<std::size_t, I + 1>{}), ...);
    }
    (std::make_index_sequence<std::variant_size_v<detail::IPPTPropertyVariant> - 1>{});
}

// One value read for object metadata: nothing, u8, u16, u32, u64, 16 raw bytes or text.
using IPPTRawValue =
    std::variant<std::monostate, uint8_t, uint16_t, uint32_t, uint64_t, std::array<uint8_t, 16>, std::string>;

// Reads one value of `type` at `cursor` and moves the cursor past it. Integers are kept unsigned
// whatever the sign of their type; both 128-bit types give 16 raw bytes; DT_STR gives the text of a
// PTP string. DT_UNDEF, the array codes and unknown numbers give nothing and leave the cursor. A
// value running past `end` throws DATA_INVALID.
std::optional<IPPTRawValue> readIPPTValue(const uint8_t*& cursor, const uint8_t* end, IPPTDataType type);

} // namespace libkavro
