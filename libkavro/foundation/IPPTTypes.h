#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

namespace libkavro {

// PTP data-type codes. A code read from the camera may hold any 16-bit number; the decoders decide
// what is valid.
enum IPPTDataType : uint16_t {
    DT_UNDEF = 0x0000,
    DT_INT8 = 0x0001,
    DT_UINT8 = 0x0002,
    DT_INT16 = 0x0003,
    DT_UINT16 = 0x0004,
    DT_INT32 = 0x0005,
    DT_UINT32 = 0x0006,
    DT_INT64 = 0x0007,
    DT_UINT64 = 0x0008,
    DT_INT128 = 0x0009,
    DT_UINT128 = 0x000A,
    DT_AINT8 = 0x4001,
    DT_AUINT8 = 0x4002,
    DT_AINT16 = 0x4003,
    DT_AUINT16 = 0x4004,
    DT_AINT32 = 0x4005,
    DT_AUINT32 = 0x4006,
    DT_AINT64 = 0x4007,
    DT_AUINT64 = 0x4008,
    DT_AINT128 = 0x4009,
    DT_AUINT128 = 0x400A,
    DT_STR = 0xFFFF,
};
// Set in the code of an array of the scalar type in the low bits.
inline constexpr uint16_t IPPTArrayTypeBit = 0x4000;

// The enumerator name of the scalar codes 0 to 10; the empty text for every other code.
std::string_view toString(IPPTDataType type);
// The enumerator name, or the code in hex ("0x4002") where it has none: for a message about any code.
std::string dataTypeName(IPPTDataType type);
std::ostream& operator<<(std::ostream& out, IPPTDataType type);

// Byte sizes of the scalar data types. A constant table: lookups never insert, so any thread may
// read it at any time.
class IPPTDataTypeSizes {
public:
    // The size of `type`, or nothing for the array codes, DT_STR and unknown numbers.
    constexpr std::optional<int32_t> find(IPPTDataType type) const {
        for (const auto& [code, size] : rows)
            if (code == type) return size;
        return std::nullopt;
    }
    // The size of `type`; 0 for a type without a row.
    constexpr int32_t operator[](IPPTDataType type) const { return find(type).value_or(0); }
    constexpr std::size_t size() const { return rows.size(); }

private:
    static constexpr std::array<std::pair<IPPTDataType, int32_t>, 11> rows{{
        {DT_UNDEF, 0},
        {DT_INT8, 1},
        {DT_UINT8, 1},
        {DT_INT16, 2},
        {DT_UINT16, 2},
        {DT_INT32, 4},
        {DT_UINT32, 4},
        {DT_INT64, 8},
        {DT_UINT64, 8},
        {DT_INT128, 16},
        {DT_UINT128, 16},
    }};
};

inline constexpr IPPTDataTypeSizes IPPTDataTypeToSize{};

// Stands for a 128-bit value, which the library accepts on input but cannot represent: a decoded
// value keeps only the fact that one was there.
template <IPPTDataType Type>
struct IPPTUnsupportedDataType {
    friend constexpr bool operator==(IPPTUnsupportedDataType, IPPTUnsupportedDataType) { return true; }
};

using IPPTInt128 = IPPTUnsupportedDataType<DT_INT128>;
using IPPTUint128 = IPPTUnsupportedDataType<DT_UINT128>;

namespace detail {
using IPPTPropertyVariant =
    std::variant<std::monostate, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, IPPTInt128,
                 IPPTUint128, std::vector<int8_t>, std::vector<uint8_t>, std::vector<int16_t>, std::vector<uint16_t>,
                 std::vector<int32_t>, std::vector<uint32_t>, std::vector<int64_t>, std::vector<uint64_t>,
                 std::vector<IPPTInt128>, std::vector<IPPTUint128>, std::string>;
}

// A decoded property value. The alternative's index is its data type: 0 to 10 the scalar codes,
// 11 to 20 the arrays 0x4001 to 0x400A, 21 the UTF-8 text of DT_STR.
struct IPPTPropertyValue : detail::IPPTPropertyVariant {
    static constexpr std::size_t FirstArrayIndex = 11, TextIndex = 21;

    using detail::IPPTPropertyVariant::IPPTPropertyVariant;
    using detail::IPPTPropertyVariant::operator=;

    IPPTDataType getDataType() const;

    const detail::IPPTPropertyVariant& variant() const { return *this; }
    friend bool operator==(const IPPTPropertyValue& a, const IPPTPropertyValue& b) {
        return a.variant() == b.variant();
    }
};
static_assert(
    std::is_same_v<std::variant_alternative_t<IPPTPropertyValue::FirstArrayIndex, detail::IPPTPropertyVariant>,
                   std::vector<int8_t>> &&
    std::is_same_v<std::variant_alternative_t<IPPTPropertyValue::TextIndex, detail::IPPTPropertyVariant>, std::string>);

// PTP object property codes; the catalogue and the looks manager name the values they use.
enum class IPPTObjectPropertyCode : uint16_t;

// Writes the code as "0x" and four lower-case hexadecimal digits.
std::ostream& operator<<(std::ostream& out, IPPTObjectPropertyCode code);

// One entry of an object-property list; its data type is always `value.getDataType()`.
struct IPPTObjectProperty {
    uint32_t objectHandle = 0;
    IPPTObjectPropertyCode propertyCode{};
    IPPTPropertyValue value;

    friend bool operator==(const IPPTObjectProperty&, const IPPTObjectProperty&) = default;
};

} // namespace libkavro

// The data type formats as its name, as operator<< writes it. It stays beside the type, unlike the other formatters
// (foundation/Formatters.h): the enumeration is unscoped, so without it fmt would quietly print the number.
template <>
struct fmt::formatter<libkavro::IPPTDataType> : fmt::formatter<fmt::string_view> {
    fmt::format_context::iterator format(libkavro::IPPTDataType type, fmt::format_context& ctx) const;
};
