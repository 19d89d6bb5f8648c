/*
 * Converts object properties to and from wire bytes, and reads single metadata values. In both
 * directions the u16 data type comes before the value: writing takes it from the alternative the
 * value holds, reading uses it to choose the C++ type to decode. Bounds checks are left to
 * IPPTByteCursor, which throws when bytes run out.
 */
#include "foundation/IPPTSerialization.h"

#include <cstring>

namespace libkavro {

IPPTOutput IPPTCustomSerializer<IPPTObjectProperty>::serialize(const IPPTObjectProperty& property, IPPTOutput out) {
    out = serializeIPPT(property.objectHandle, out);
    out = serializeIPPT(property.propertyCode, out);
    // The handle, property code and type, 8 bytes together, may already be in the output when the
    // value proves unwritable.
    out = serializeIPPT(static_cast<uint16_t>(property.value.getDataType()), out);
    return std::visit(
        [&]<typename T>(const T& value) -> IPPTOutput {
            if constexpr (std::is_same_v<T, std::monostate>)
                throwIPPTWriteError("Cannot serialize property of undefined data type");
            else if constexpr (std::is_same_v<T, std::string>)
                return serializeIPPT(std::string_view(value), out);
            else
                return serializeIPPT(value, out);
        },
        property.value.variant());
}

std::size_t IPPTCustomDeserializer<IPPTObjectProperty>::_alternativeOf(uint16_t type) {
    constexpr uint16_t arrayBit = IPPTArrayTypeBit;
    constexpr std::size_t firstArray = IPPTPropertyValue::FirstArrayIndex, text = IPPTPropertyValue::TextIndex;
    // Tested first, because type 0 would pass the next comparison and select the empty
    // alternative.
    if (type == DT_UNDEF) throwIPPTReadError("Cannot deserialize a value of undefined type");
    // The scalar alternatives stand in the order of their type codes, so the code is the index.
    if (type <= DT_UINT128) return type;
    // Must precede the array test: 0xFFFF has the array bit set too.
    if (type == DT_STR) return text;
    if ((type & arrayBit) != 0) {
        const uint16_t element = type & ~arrayBit;
        if (element < DT_INT8 || element > DT_UINT128)
            throwIPPTReadError("Invalid IPPT data type - array with invalid element type");
        // Element codes start at 1, hence the -1: 0x4006 has element 6 and gives firstArray + 5.
        return firstArray - 1 + element;
    }
    throwIPPTReadError("Invalid IPPT data type - neither basic nor array");
}

std::pair<IPPTObjectProperty, const uint8_t*>
IPPTCustomDeserializer<IPPTObjectProperty>::deserialize(const uint8_t* first, const uint8_t* last) {
    IPPTByteCursor cursor(first, last);
    IPPTObjectProperty property;
    property.objectHandle = detail::readIPPT<uint32_t>(cursor);
    property.propertyCode = detail::readIPPT<IPPTObjectPropertyCode>(cursor);
    const auto type = detail::readIPPT<uint16_t>(cursor);
    // The visitor runs for the one matching type and reads from the same cursor, so the position
    // returned below lies after the value.
    resolveDataType(type, [&]<typename T>(std::type_identity<T>) { property.value = detail::readIPPT<T>(cursor); });
    return {std::move(property), cursor.position()};
}

std::optional<IPPTRawValue> readIPPTValue(const uint8_t*& cursor, const uint8_t* end, IPPTDataType type) {
    IPPTByteCursor reader(cursor, end);
    std::optional<IPPTRawValue> value;
    switch (type) {
    // Signed types share the unsigned read: a DT_INT16 of -2, bytes FE FF, gives 65534.
    case DT_INT8:
    case DT_UINT8: value = detail::readIPPT<uint8_t>(reader); break;
    case DT_INT16:
    case DT_UINT16: value = detail::readIPPT<uint16_t>(reader); break;
    case DT_INT32:
    case DT_UINT32: value = detail::readIPPT<uint32_t>(reader); break;
    case DT_INT64:
    case DT_UINT64: value = detail::readIPPT<uint64_t>(reader); break;
    case DT_INT128:
    case DT_UINT128: {
        std::array<uint8_t, 16> bytes;
        // take checks that 16 bytes remain before the copy, which keeps them in wire order.
        std::memcpy(bytes.data(), reader.take(bytes.size()), bytes.size());
        value = bytes;
        break;
    }
    case DT_STR: value = detail::readIPPTString(reader); break;
    default: return std::nullopt;
    }
    // Written back only after a successful read, so a throw leaves the caller's cursor where it
    // was.
    cursor = reader.position();
    return value;
}

} // namespace libkavro
