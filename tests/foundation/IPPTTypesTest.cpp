/*
 * These tests fix the numeric side of the IPPT types: which type code a property value reports,
 * how wide each type is, and which names belong to which codes. The last test covers Copyable,
 * which fills a packed struct straight from wire bytes. Most expectations are literal numbers, so
 * renumbering an enum or editing a table shows up here rather than in the exchange with a device.
 */
#include "foundation/IPPTTypes.h"
#include "foundation/Copyable.h"
#include "foundation/Formatters.h"
#include "foundation/IPPTCodeNames.h"
#include "foundation/Result.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace libkavro;

namespace {

// The code follows from the type held, not from its content. An array reports its element's code
// plus 0x4000, so int8_t 0x0001 becomes 0x4001, and an empty vector or string still reports its
// own type.
TEST(IPPTPropertyValue, DataTypeFollowsTheAlternative) {
    const std::vector<std::pair<IPPTPropertyValue, uint16_t>> cases{
        {IPPTPropertyValue{}, 0x0000},
        {int8_t{-1}, 0x0001},
        {uint32_t{1}, 0x0006},
        {uint64_t{1}, 0x0008},
        {IPPTInt128{}, 0x0009},
        {IPPTUint128{}, 0x000A},
        {std::vector<int8_t>{1}, 0x4001},
        {std::vector<int16_t>{}, 0x4003},
        {std::vector<IPPTUint128>{{}, {}}, 0x400A},
        {std::string("text"), 0xFFFF},
        {std::string(), 0xFFFF},
    };
    for (const auto& [value, type] : cases) EXPECT_EQ(value.getDataType(), type) << value.index();
}

TEST(IPPTDataType, SizesAndNames) {
    EXPECT_EQ(IPPTDataTypeToSize.size(), 11u);
    const std::vector<std::tuple<uint16_t, std::optional<int32_t>, std::string>> cases{
        // clang-format off
        {0x0000, 0, "DT_UNDEF"},      {0x0001, 1, "DT_INT8"},     {0x0004, 2, "DT_UINT16"},
        {0x0006, 4, "DT_UINT32"},     {0x0007, 8, "DT_INT64"},    {0x0009, 16, "DT_INT128"},
        {0x000A, 16, "DT_UINT128"},   {0x000B, std::nullopt, ""}, {0x4004, std::nullopt, ""},
        {0xFFFF, std::nullopt, ""},
        // clang-format on
    };
    for (const auto& [code, size, name] : cases) {
        const auto type = static_cast<IPPTDataType>(code);
        // find and operator[] differ for a code the table lacks: find gives no value, operator[]
        // gives 0. Since DT_UNDEF is a real entry of size 0, only find can tell it from an unknown
        // code such as 0x000B.
        EXPECT_EQ(IPPTDataTypeToSize.find(type), size) << code;
        EXPECT_EQ(IPPTDataTypeToSize[type], size.value_or(0)) << code;
        // The brackets belong to the format string, so an unknown data type must come out as "[]",
        // an empty name. An object property code, checked after the loop, prints as hex digits
        // instead.
        EXPECT_EQ(fmt::format("[{}]", type), "[" + name + "]");
    }
    EXPECT_EQ(fmt::format("{}", static_cast<IPPTObjectPropertyCode>(0xDC01)), "0xdc01");
}

TEST(IPPTCodeNames, TablesNameTheirCodes) {
    // Adding or removing a table entry means changing the count here too; the count catches an
    // accidental entry that the spot checks below would miss.
    EXPECT_EQ(IPPTCodeNames::opCodeToString.size(), 64u);
    EXPECT_EQ(IPPTCodeNames::packetTypeToString.size(), 14u);
    EXPECT_EQ(IPPTCodeNames::respCodeToString.size(), 37u);
    EXPECT_EQ(IPPTCodeNames::evtCodeToString.size(), 17u);

    EXPECT_EQ(IPPTCodeNames::opCodeToString.at(static_cast<IPPTOpCode>(0x9036)), "KASetDateTime");
    EXPECT_EQ(IPPTCodeNames::opCodeToString.at(static_cast<IPPTOpCode>(0x902E)), "KaGetCredentials");
    EXPECT_EQ(IPPTCodeNames::opCodeToString.at(static_cast<IPPTOpCode>(0x1000)), "Undefined");
    EXPECT_EQ(IPPTCodeNames::opCodeToString.at(IPPTOpCode::GetPartialObject), "GetPartialObject");
    EXPECT_EQ(IPPTCodeNames::packetTypeToString.at(static_cast<IPPTPacketType>(0)), "Unknown");
    EXPECT_EQ(IPPTCodeNames::respCodeToString.at(static_cast<IPPTResponseCode>(0x2000)), "Undefined");
    EXPECT_EQ(IPPTCodeNames::respCodeToString.at(IPPTResponseCode::DeviceBusy), "Device Busy");
    EXPECT_EQ(IPPTCodeNames::evtCodeToString.at(0xC801), "Object propert changed");
    EXPECT_EQ(IPPTCodeNames::evtCodeToString.at(0x400E), "Unreported status");

    // These codes must stay absent: code that looks up a name has to allow for a code without one,
    // even for a declared enumerator such as PTCancel.
    EXPECT_FALSE(IPPTCodeNames::opCodeToString.contains(static_cast<IPPTOpCode>(0x9001)));
    EXPECT_FALSE(IPPTCodeNames::packetTypeToString.contains(IPPTPacketType::PTCancel));
    EXPECT_FALSE(IPPTCodeNames::respCodeToString.contains(static_cast<IPPTResponseCode>(0x2021)));
    EXPECT_FALSE(IPPTCodeNames::respCodeToString.contains(static_cast<IPPTResponseCode>(0xA801)));
    EXPECT_FALSE(IPPTCodeNames::evtCodeToString.contains(0x400F));
}

#pragma pack(push, 1)
// Packing makes this 2 + 4 + 1 = 7 bytes with id at offset 2, as the bytes lie on the wire. With
// usual alignment id would move to offset 4 and read the wrong bytes.
struct FixedPart : Copyable<FixedPart> {
    uint16_t version;
    uint32_t id;
    uint8_t flag;
};
#pragma pack(pop)

TEST(Copyable, CopiesWireBytesInsideBothBounds) {
    // The eighth byte, 0xFF, lies beyond the struct and must not matter. The fields are
    // little-endian: 34 12 reads as 0x1234.
    const std::vector<uint8_t> bytes{0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0x01, 0xFF};
    const auto whole = FixedPart::from(bytes, sizeof(FixedPart));
    EXPECT_EQ(uint16_t(whole.version), 0x1234); // copied out: packed fields do not bind to references
    EXPECT_EQ(uint32_t(whole.id), 0x12345678u);
    EXPECT_EQ(uint8_t(whole.flag), 1);

    // A length shorter than the struct is allowed: only version is filled, and the fields not
    // reached are zero.
    const auto head = FixedPart::from(bytes, 2);
    EXPECT_EQ(uint16_t(head.version), 0x1234);
    EXPECT_EQ(uint32_t(head.id), 0u);

    FixedPart record = whole;
    // Asking for 7 bytes from a source of 0 to 6 must throw, which is the bound on the source
    // side.
    for (std::size_t n = 0; n < sizeof(FixedPart); ++n) {
        const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<long>(n));
        EXPECT_THROW(record.copy(prefix, sizeof(FixedPart)), LibkavroException) << n;
    }
    // The source does hold these 8 bytes, so here it is the size of the struct that sets the
    // bound. The record must come through all the refused copies with its id unchanged.
    EXPECT_THROW(record.copy(bytes, sizeof(FixedPart) + 1), LibkavroException);
    EXPECT_EQ(uint32_t(record.id), uint32_t(whole.id));
}

} // namespace
