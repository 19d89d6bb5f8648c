/*
 * Names PTP data-type codes and derives the code of a decoded value from the variant alternative
 * it holds. Stream output and the fmt formatter both rely on toString, so array codes, DT_STR and
 * unknown numbers yield no name there; dataTypeName falls back to hex for them.
 */
#include "foundation/IPPTTypes.h"

#include "foundation/StringUtils.h"

#include <fmt/format.h>

namespace libkavro {

namespace {
// Indexed by the code itself, so the order must follow the enumerators.
constexpr std::array<std::string_view, 11> scalarNames{
    "DT_UNDEF",  "DT_INT8",  "DT_UINT8",  "DT_INT16",  "DT_UINT16",  "DT_INT32",
    "DT_UINT32", "DT_INT64", "DT_UINT64", "DT_INT128", "DT_UINT128",
};
}

std::string_view toString(IPPTDataType type) {
    return type < scalarNames.size() ? scalarNames[type] : std::string_view{};
}

std::string dataTypeName(IPPTDataType type) {
    const auto name = toString(type);
    return name.empty() ? "0x" + to_hex_string(type) : std::string(name);
}

std::ostream& operator<<(std::ostream& out, IPPTDataType type) { return out << toString(type); }

std::ostream& operator<<(std::ostream& out, IPPTObjectPropertyCode code) {
    return out << fmt::format("0x{:04x}", static_cast<uint16_t>(code));
}

IPPTDataType IPPTPropertyValue::getDataType() const {
    constexpr std::size_t firstArray = FirstArrayIndex, text = TextIndex;
    const std::size_t index = this->index();
    if (index < firstArray) return static_cast<IPPTDataType>(index);
    // Arrays start at DT_INT8, hence the + 1: std::vector<uint16_t> has index 14, and 14 - 11 + 1
    // = 4 gives 0x4004, DT_AUINT16.
    if (index < text) return static_cast<IPPTDataType>(IPPTArrayTypeBit | (index - firstArray + 1));
    if (index == text) return DT_STR;
    return DT_UNDEF; // valueless after a failed assignment
}

} // namespace libkavro

fmt::format_context::iterator fmt::formatter<libkavro::IPPTDataType>::format(libkavro::IPPTDataType type,
                                                                             fmt::format_context& ctx) const {
    return fmt::formatter<fmt::string_view>::format(libkavro::toString(type), ctx);
}
