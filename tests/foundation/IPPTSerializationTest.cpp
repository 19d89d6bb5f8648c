/*
 * Checks the binary form of IPPT values in both directions. Written bytes are compared with what
 * Python's struct module packs and are then read back; further tests feed hand-written bytes to
 * the readers and compare values, end positions or error texts. Failures are expected as
 * LibkavroException, with DATA_INVALID for bad input and INVALID_PARAMETER for values that cannot
 * be written. The mixed property list serves both the golden comparison and the truncation test.
 */
#include "foundation/IPPTSerialization.h"
#include "foundation/Result.h"

#include "support/ByteText.h"
#include "support/IPPTBytes.h"
#include "support/Shell.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace libkavro;
using kavro_test::hexBytes;
using kavro_test::hexText;
using kavro_test::readWhole;
using kavro_test::serialized;

namespace {

// Takes the code as a plain number, so a row shows the same digits that appear on the wire.
IPPTObjectProperty property(uint32_t handle, uint16_t code, IPPTPropertyValue value) {
    return {handle, static_cast<IPPTObjectPropertyCode>(code), std::move(value)};
}

// Every value is written, compared with the bytes Python's struct module packs for it, and read back.
struct GoldenCase {
    std::string name;
    // Hides the value's type behind a closure, which lets integers, arrays and a property list
    // share one vector.
    std::function<std::vector<uint8_t>()> write;
    std::function<bool(const std::vector<uint8_t>&)> readsBack;
    std::string python; // an expression giving the expected bytes
};

// T is deduced from the argument and selects both the width written and the reader used, so rows
// need exact types such as int8_t{-128}. Each closure keeps its own copy of the value, because the
// parameter is gone by the time they run.
template <typename T>
GoldenCase golden(std::string name, T value, std::string python) {
    return {std::move(name), [value] { return serialized(value); },
            [value](const std::vector<uint8_t>& bytes) { return readWhole<T>(bytes) == value; }, std::move(python)};
}

// Mixes fixed-size, text and array values so that a wrong length in one entry would misplace the
// next. The Python expression of the "property list" case spells out these six entries by hand and
// must change with them.
const std::vector<IPPTObjectProperty> mixedList{
    property(1, 0xDC01, uint16_t{0x1234}),
    property(2, 0xDC02, std::string("AB")),
    property(3, 0xDC03, std::vector<uint32_t>{7, 0xFFFFFFFF}),
    property(4, 0xDC04, int64_t{-5}),
    property(5, 0xDC05, std::string()),
    property(6, 0xDC06, std::vector<int8_t>{-1, 1}),
};

// In the pack formats '<' means little-endian without padding. A property is its handle (4 bytes),
// code (2), data type (2) and value, so the first entry packs 1, 0xDC01, 4, 0x1234. Text starts
// with a one-byte count of UTF-16 units including the terminator: "AB" counts 3, whereas an empty
// text is the single byte 0.
std::vector<GoldenCase> goldenCases() {
    return {
        golden("int8", int8_t{-128}, "pack('<b', -128)"),
        golden("uint8", uint8_t{255}, "pack('<B', 255)"),
        golden("int16", int16_t{-2}, "pack('<h', -2)"),
        golden("uint16", uint16_t{0xBEEF}, "pack('<H', 0xBEEF)"),
        golden("utf16 unit", char16_t{0x20AC}, "pack('<H', 0x20AC)"),
        golden("int32", int32_t{-2147483647 - 1}, "pack('<i', -2**31)"),
        golden("uint32", uint32_t{0xDEADBEEF}, "pack('<I', 0xDEADBEEF)"),
        golden("int64", int64_t{-1234567890123}, "pack('<q', -1234567890123)"),
        golden("uint64", uint64_t{0x0123456789ABCDEF}, "pack('<Q', 0x0123456789ABCDEF)"),
        golden("int16 array", std::vector<int16_t>{-1, 2, 300}, "pack('<I3h', 3, -1, 2, 300)"),
        golden("uint8 array", std::vector<uint8_t>{1, 2, 255}, "pack('<I3B', 3, 1, 2, 255)"),
        golden("empty uint64 array", std::vector<uint64_t>{}, "pack('<I', 0)"),
        golden("int64 array", std::vector<int64_t>{-9, 9}, "pack('<I2q', 2, -9, 9)"),
        golden("property list", mixedList,
               "pack('<I', 6)"
               " + pack('<IHHH', 1, 0xDC01, 4, 0x1234)"
               " + pack('<IHHB', 2, 0xDC02, 0xFFFF, 3) + 'AB\\0'.encode('utf-16-le')"
               " + pack('<IHHI2I', 3, 0xDC03, 0x4006, 2, 7, 0xFFFFFFFF)"
               " + pack('<IHHq', 4, 0xDC04, 7, -5)"
               " + pack('<IHHB', 5, 0xDC05, 0xFFFF, 0)"
               " + pack('<IHHI2b', 6, 0xDC06, 0x4001, 2, -1, 1)"),
    };
}

// Runs Python once for all cases. The script prints one line of hex per case in table order, so
// the loop must take the lines in that same order.
TEST(IPPTSerialization, WritesWhatPythonStructPacksAndReadsItBack) {
    const auto cases = goldenCases();
    std::string script = "from struct import pack\nfor b in [\n";
    for (const auto& c : cases) script += "  " + c.python + ",\n";
    script += "]: print(b.hex())\n";
    // The script holds quotes and newlines, hence the quoting before it goes through the shell.
    std::istringstream expected(
        kavro_test::commandOutput(kavro_test::python() + " -c " + kavro_test::shellQuoted(script)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expectedHex;
        // Stops at the first missing line, for instance when Python did not run, instead of
        // comparing the remaining cases with nothing.
        ASSERT_TRUE(std::getline(expected, expectedHex));
        const auto bytes = c.write();
        // Python's hex has no spaces, so it is parsed and printed again to match the spaced form
        // of hexText.
        EXPECT_EQ(hexText(bytes), hexText(hexBytes(expectedHex)));
        EXPECT_TRUE(c.readsBack(bytes));
    }
}

// Spells the layout out without Python. The one-property list reads as count 1, handle 1, code
// 0xDC01, type 4 and value 0x1234, low byte first.
TEST(IPPTSerialization, FixedWireForms) {
    EXPECT_EQ(hexText(serialized(std::vector<uint16_t>{})), "00 00 00 00");
    EXPECT_EQ(hexText(serialized(std::vector<IPPTObjectProperty>{})), "00 00 00 00");
    EXPECT_EQ(hexText(serialized(std::vector<IPPTObjectProperty>{property(1, 0xDC01, uint16_t{0x1234})})),
              "01 00 00 00 01 00 00 00 01 dc 04 00 34 12");
    EXPECT_EQ(hexText(serialized(std::vector<uint16_t>{1, 2})), "02 00 00 00 01 00 02 00");
    // An empty 128-bit array can be written because only its count goes out; with elements it is
    // refused, as the test of failed writes shows.
    EXPECT_EQ(hexText(serialized(std::vector<IPPTUint128>{})), "00 00 00 00");
}

// Data after the value is no error for this reader: 4 count bytes and two 2-byte elements end at
// offset 8, and the returned pointer stands on the ff. readWhole, in contrast, rejects leftovers.
TEST(IPPTSerialization, PositionalReaderEndsAfterTheValue) {
    const auto bytes = hexBytes("02 00 00 00 01 00 02 00 ff");
    const auto [values, next] = deserializeIPPT<std::vector<uint16_t>>(bytes.data(), bytes.data() + bytes.size());
    EXPECT_EQ(values, (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(next, bytes.data() + 8);
}

// The same handle and code are put before each row, so only type and value vary. An array's type
// is 0x4000 plus the element type, as in 0x4009 for an array of type 0x0009. Sixteen ff bytes
// still equal IPPTUint128{}, so the 128-bit rows pin the size consumed and not the content.
TEST(IPPTSerialization, ReadsEveryDataTypeOfAProperty) {
    struct Case {
        std::string wire; // data type and value
        IPPTPropertyValue value;
    };
    const std::vector<Case> cases{
        {"01 00 ff", int8_t{-1}},
        {"02 00 ff", uint8_t{255}},
        {"03 00 fe ff", int16_t{-2}},
        {"05 00 fe ff ff ff", int32_t{-2}},
        {"06 00 01 00 00 00", uint32_t{1}},
        {"08 00 01 00 00 00 00 00 00 80", uint64_t{0x8000000000000001}},
        {"09 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", IPPTInt128{}},
        {"0a 00 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff", IPPTUint128{}},
        {"09 40 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", std::vector<IPPTInt128>{{}}},
        {"02 40 00 00 00 00", std::vector<uint8_t>{}},
        {"ff ff 02 e9 00 00 00", std::string("\xC3\xA9")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        const auto read = readWhole<IPPTObjectProperty>(hexBytes("07 00 00 00 01 dc " + c.wire));
        EXPECT_EQ(read.objectHandle, 7u);
        EXPECT_EQ(read.propertyCode, static_cast<IPPTObjectPropertyCode>(0xDC01));
        EXPECT_EQ(read.value, c.value);
    }
}

// Compares the message as well as the code, since many cases share one code and differ only in
// text. An exception of another type is not caught here and fails the calling test.
void expectFailure(const std::function<void()>& action, ResultCode code, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const LibkavroException& e) {
        EXPECT_EQ(std::string(e.what()), message);
        EXPECT_EQ(e.getResult().code, code);
    }
}

TEST(IPPTSerialization, RejectsMalformedInput) {
    const std::string insufficient = "Cannot parse IPPT data: insufficient bytes";
    using Reader = std::function<void(const std::vector<uint8_t>&)>;
    // The readers drop their results, which gives reads of different types one signature for the
    // table.
    const Reader u32 = [](const auto& b) { readWhole<uint32_t>(b); };
    const Reader u32Array = [](const auto& b) { readWhole<std::vector<uint32_t>>(b); };
    const Reader list = [](const auto& b) { readWhole<std::vector<IPPTObjectProperty>>(b); };
    const Reader one = [](const auto& b) { readWhole<IPPTObjectProperty>(b); };
    struct Case {
        std::string hex;
        Reader read;
        std::string message;
    };
    // Counts are checked against the bytes present: e8 03 00 00 announces 1000 elements where 6
    // bytes follow. Type 0xC001 shows that a stray high bit is not masked away, and the text row
    // announces 3 units but has only one.
    const std::vector<Case> cases{
        {"01 02 03 04 05", u32, "deserializeIPPT unexpectedly parsed only partial data"},
        {"01 02 03", u32, insufficient},
        {"", u32, insufficient},
        {"e8 03 00 00 01 00 00 00 02 00", u32Array, insufficient},
        {"ff ff ff ff", u32Array, insufficient},
        // A huge count must fail on the missing bytes, not reserve room for four billion entries.
        {"ff ff ff ff 01 00 00 00 01 dc 02 00 07", list, insufficient},
        {"01 00 00 00 01 dc 00 00 07", one, "Cannot deserialize a value of undefined type"},
        {"01 00 00 00 01 dc 11 00 07", one, "Invalid IPPT data type - neither basic nor array"},
        {"01 00 00 00 01 dc 00 40 00 00 00 00", one, "Invalid IPPT data type - array with invalid element type"},
        {"01 00 00 00 01 dc 0b 40 00 00 00 00", one, "Invalid IPPT data type - array with invalid element type"},
        {"01 00 00 00 01 dc 01 c0 00 00 00 00", one, "Invalid IPPT data type - array with invalid element type"},
        {"01 00 00 00 01 dc ff ff 03 41 00", one, "Cannot parse IPPT string: insufficient bytes for characters"},
        {"01 00 00 00 01 dc 0a 00 00", one, insufficient},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        expectFailure([&] { c.read(hexBytes(c.hex)); }, ResultCode::DATA_INVALID, c.message);
    }
}

// Output goes out piece by piece, so a failure can leave a header or a count behind, and a caller
// has to discard it. Text is the exception here: 255 letters and the terminator make 256 units,
// too many for the count byte, and this is found before anything is written.
TEST(IPPTSerialization, FailedWritesKeepWhatWasAppended) {
    struct Case {
        std::string name;
        std::function<void(IPPTOutput)> write;
        std::string appended;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no value", [](IPPTOutput out) { serializeIPPT(property(1, 0xDC01, {}), out); }, "01 00 00 00 01 dc 00 00",
         "Cannot serialize property of undefined data type"},
        {"128-bit value", [](IPPTOutput out) { serializeIPPT(property(1, 0xDC01, IPPTInt128{}), out); },
         "01 00 00 00 01 dc 09 00", "Cannot serialize unsupported data type"},
        {"128-bit array", [](IPPTOutput out) { serializeIPPT(std::vector<IPPTUint128>(2), out); }, "02 00 00 00",
         "Cannot serialize unsupported data type"},
        {"long text", [](IPPTOutput out) { serializeIPPT(std::string(255, 'a'), out); }, "",
         "Cannot serialize IPPT string - it is too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes;
        // The vector lives outside the action, so the bytes appended before the exception can
        // still be inspected.
        expectFailure([&] { c.write(std::back_inserter(bytes)); }, ResultCode::INVALID_PARAMETER, c.message);
        EXPECT_EQ(hexText(bytes), c.appended);
    }
}

TEST(IPPTSerialization, EveryTruncationOfAListFailsCleanly) {
    // The list above and a 128-bit value, which the writer refuses, added by hand.
    auto bytes = serialized(mixedList);
    // Raises the count from 6 to 7 for the entry appended below. Changing the lowest byte alone is
    // enough while the count stays under 256.
    bytes[0] = static_cast<uint8_t>(mixedList.size() + 1);
    const auto unsupported = hexBytes("07 00 00 00 07 dc 0a 00 ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee");
    bytes.insert(bytes.end(), unsupported.begin(), unsupported.end());
    // Proves that the complete bytes parse, so the failures in the loop come from the cut alone.
    ASSERT_EQ(readWhole<std::vector<IPPTObjectProperty>>(bytes).back().value, IPPTPropertyValue(IPPTUint128{}));
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        // Each prefix is a separate vector, so its end is also the end of its storage and a memory
        // checker can notice a read beyond it.
        const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<long>(n));
        EXPECT_THROW(readWhole<std::vector<IPPTObjectProperty>>(prefix), LibkavroException) << n;
    }
}

// The cursor moves past the value on success only. Signed types come back as unsigned of the same
// width, so an INT32 of fe ff ff ff is 0xFFFFFFFE, and 128-bit values come back as their 16 raw
// bytes. Array, undefined and unknown types yield no value and leave the cursor in place, without
// an exception.
TEST(IPPTSerialization, ReadIPPTValue) {
    struct Case {
        IPPTDataType type;
        std::string hex;
        std::optional<IPPTRawValue> value;
        // For the text row this is 5: the count byte and two 2-byte units, with the ff left
        // unread.
        std::size_t consumed;
    };
    std::array<uint8_t, 16> raw{};
    raw.fill(0xAB);
    const std::vector<Case> cases{
        {DT_UINT16, "34 12", IPPTRawValue{uint16_t{0x1234}}, 2},
        {DT_INT8, "ff 00", IPPTRawValue{uint8_t{0xFF}}, 1},
        {DT_INT32, "fe ff ff ff", IPPTRawValue{uint32_t{0xFFFFFFFE}}, 4},
        {DT_UINT64, "01 00 00 00 00 00 00 00", IPPTRawValue{uint64_t{1}}, 8},
        {DT_UINT128, "ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab", IPPTRawValue{raw}, 16},
        {DT_STR, "02 41 00 00 00 ff", IPPTRawValue{std::string("A")}, 5},
        {DT_AUINT16, "34 12", std::nullopt, 0},
        {DT_UNDEF, "34 12", std::nullopt, 0},
        {static_cast<IPPTDataType>(0x1234), "34 12", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const auto bytes = hexBytes(c.hex);
        const uint8_t* cursor = bytes.data();
        EXPECT_EQ(readIPPTValue(cursor, bytes.data() + bytes.size(), c.type), c.value);
        EXPECT_EQ(cursor - bytes.data(), static_cast<long>(c.consumed));
    }
    for (const auto& c : cases) {
        const auto bytes = hexBytes(c.hex);
        // Tries each length shorter than the value needs. Even when the count of a text was
        // readable, the cursor must be back at the start; rows that consume nothing skip this
        // loop.
        for (std::size_t n = 0; n < c.consumed; ++n) {
            const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<long>(n));
            const uint8_t* cursor = prefix.data();
            EXPECT_THROW(readIPPTValue(cursor, prefix.data() + n, c.type), LibkavroException);
            EXPECT_EQ(cursor, prefix.data());
        }
    }
}

// Sends a type number to its C++ type and back: the callback receives the type as a tag, stores a
// default value of it, and getDataType reports the number. Equality shows that the two mappings
// agree.
TEST(IPPTSerialization, ResolveDataTypeNamesTheValueType) {
    using Resolver = IPPTCustomDeserializer<IPPTObjectProperty>;
    const auto resolved = [](uint16_t type) {
        IPPTPropertyValue value;
        Resolver::resolveDataType(type, [&]<typename T>(std::type_identity<T>) { value = T{}; });
        return value.getDataType();
    };
    for (const uint16_t type : {0x0001, 0x0006, 0x000A, 0x4001, 0x400A, 0xFFFF}) EXPECT_EQ(resolved(type), type);
    // These lie just outside the accepted ranges: 0x000B follows the last basic type 0x000A,
    // 0x4000 is an array without an element type, and 0xFFFE is next to the text type 0xFFFF.
    for (const uint16_t type : {0x0000, 0x000B, 0x4000, 0x8001, 0xFFFE})
        EXPECT_THROW(resolved(type), LibkavroException);
}

} // namespace
