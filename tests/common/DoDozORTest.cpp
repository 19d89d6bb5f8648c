/*
 * Checks the byte format of DoDozOR elements in both directions, the order and lookup of table
 * keys, and the dumps, conversions and copies. Most cases are rows of hex text: encode() turns an
 * element into bytes through a HostByteWriter, and createFromStream() builds one from a
 * HostByteReader. Reading has three outcomes that the tests keep apart: an element, a null pointer
 * for an unknown tag at the top level, and a HostStreamError for bytes that cannot form an
 * element. Each element starts with a 4-byte tag, and the expected numbers are little-endian.
 */
#include "DoDozOR.h"
#include "DoDozORTable.h"
#include "support/HexBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using ElementFactory = std::function<std::unique_ptr<DoDozOR>()>;

std::vector<std::byte> encode(const DoDozOR& element) {
    std::vector<std::byte> bytes;
    HostByteWriter writer(bytes);
    element.writeToStream(writer);
    return bytes;
}

// One string key whose value is an empty table. Its bytes are spelled out in the last row of
// kEncodings, and the copy test starts from it too.
std::unique_ptr<DoDozORTable> devicesTable() {
    auto table = std::make_unique<DoDozORTable>();
    table->Set("devices", std::make_unique<DoDozORTable>());
    return table;
}

// Builds from the innermost table outwards. The depth counts tables, so 1 is a single empty table
// and 3 is that table wrapped twice; a depth below 1 still gives one table.
std::unique_ptr<DoDozOR> nestedTables(int depth) {
    std::unique_ptr<DoDozOR> inner = std::make_unique<DoDozORTable>();
    for (int i = 1; i < depth; ++i) {
        auto outer = std::make_unique<DoDozORTable>();
        outer->Set(std::make_unique<DoDozORNumber>(1), std::move(inner));
        // The move into Set() left inner empty, so it has to take over the new outer table before
        // the next pass or the return.
        inner = std::move(outer);
    }
    return inner;
}

struct EncodingCase {
    const char* name;
    ElementFactory make;
    const char* hex;
    // False where writing loses part of the value: "a\0b" is written as "a" with its NUL, so the
    // dumps before and after are not compared.
    bool readsBackTheSame;
};

// A string's count includes its closing NUL: "ok" has count 3 and the empty string count 1. Data
// carries its plain size without a terminator. A table carries its number of pairs, then key and
// value in turn, so "devices" appears with count 8, followed by the 8 bytes of an empty table.
const EncodingCase kEncodings[] = {
    {"nil", [] { return std::make_unique<DoDozORNil>(); }, "01 00 00 00", true},
    {"number", [] { return std::make_unique<DoDozORNumber>(1.5); }, "02 00 00 00 00 00 00 00 00 00 f8 3f", true},
    {"negative zero", [] { return std::make_unique<DoDozORNumber>(-0.0); }, "02 00 00 00 00 00 00 00 00 00 00 80",
     true},
    {"empty string", [] { return std::make_unique<DoDozORString>(""); }, "03 00 00 00 01 00 00 00 00", true},
    {"string", [] { return std::make_unique<DoDozORString>("ok"); }, "03 00 00 00 03 00 00 00 6f 6b 00", true},
    {"string cut at its NUL", [] { return std::make_unique<DoDozORString>(std::string("a\0b", 3)); },
     "03 00 00 00 02 00 00 00 61 00", false},
    {"data", [] { return std::make_unique<DoDozORData>("\x01\x02\x03", 3); }, "04 00 00 00 03 00 00 00 01 02 03", true},
    {"empty data", [] { return std::make_unique<DoDozORData>(nullptr, 0); }, "04 00 00 00 00 00 00 00", true},
    {"empty table", [] { return std::make_unique<DoDozORTable>(); }, "05 00 00 00 00 00 00 00", true},
    {"devices table", [] { return devicesTable(); },
     "05 00 00 00 01 00 00 00 03 00 00 00 08 00 00 00 64 65 76 69 63 65 73 00 05 00 00 00 00 00 00 00", true},
};

TEST(DoDozORTest, EncodesEachKindAndReadsItBack) {
    for (const auto& c : kEncodings) {
        SCOPED_TRACE(c.name);
        const auto element = c.make();
        const auto bytes = encode(*element);
        EXPECT_EQ(hexFromBytes(bytes), c.hex);

        HostByteReader reader(bytes);
        const auto read = DoDozOR::createFromStream(reader);
        ASSERT_NE(read, nullptr);
        // An element must use up exactly its own bytes. In a table the next key or value starts
        // where the previous one ended, so one byte too many or too few would shift everything
        // after it.
        EXPECT_EQ(reader.remaining(), 0u);
        EXPECT_EQ(read->tag(), element->tag());
        if (c.readsBackTheSame) {
            EXPECT_EQ(read->dumpToString(), element->dumpToString());
        }
    }
}

struct ReadCase {
    const char* name;
    const char* hex;
    const char* dump; // null: no element
    // Where the reader stands afterwards. The extra ff at the end of the string rows must stay
    // unread.
    std::size_t consumed;
};

// A string is cut at its first NUL, but its whole count is consumed: 61 00 62 63 with count 4
// gives "a" and 4 + 4 + 4 = 12 bytes. A count of zero or below (fb ff ff ff is -5) gives an empty
// string after 8 bytes. An unknown tag consumes only its own 4 bytes. Two pairs of a one-letter
// string and a nil take 8 + 2 * 14 = 36 bytes, and the dump shows them sorted.
const ReadCase kReads[] = {
    {"string count zero", "03 00 00 00 00 00 00 00 ff", "<String Element: >", 8},
    {"string count negative", "03 00 00 00 fb ff ff ff ff", "<String Element: >", 8},
    {"string with an early NUL", "03 00 00 00 04 00 00 00 61 00 62 63 ff", "<String Element: a>", 12},
    {"string without a NUL", "03 00 00 00 02 00 00 00 61 62 ff", "<String Element: ab>", 10},
    {"tag zero", "00 00 00 00 01 00 00 00", nullptr, 4},
    {"negative tag", "ff ff ff ff 01 00 00 00", nullptr, 4},
    {"tag above table", "06 00 00 00 01 00 00 00", nullptr, 4},
    {"table count negative", "05 00 00 00 ff ff ff ff 01 00 00 00", "<Table Element - size: 0>\n", 8},
    {"table with keys out of order",
     "05 00 00 00 02 00 00 00"
     " 03 00 00 00 02 00 00 00 62 00 01 00 00 00 03 00 00 00 02 00 00 00 61 00 01 00 00 00",
     "<Table Element - size: 2>\n\t<String Element: a>\t<Nil>\n\t<String Element: b>\t<Nil>\n", 36},
    // The repeated key keeps the first key (-0) and takes the later value.
    {"table with a repeated key",
     "05 00 00 00 02 00 00 00"
     " 02 00 00 00 00 00 00 00 00 00 00 80 01 00 00 00"
     " 02 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00 02 00 00 00 78 00",
     "<Table Element - size: 1>\n\t-0.000000\t<String Element: x>\n", 46},
};

TEST(DoDozORTest, ReadsLenientBodiesAndUnknownTagsAsTheWriterIntends) {
    for (const auto& c : kReads) {
        SCOPED_TRACE(c.name);
        const auto bytes = bytesFromHex(c.hex);
        HostByteReader reader(bytes);
        const auto read = DoDozOR::createFromStream(reader);
        if (c.dump) {
            ASSERT_NE(read, nullptr);
            EXPECT_EQ(read->dumpToString(), c.dump);
        } else {
            EXPECT_EQ(read, nullptr);
        }
        // Checked for null results as well, since the position is all that tells a caller how far
        // the reader went.
        EXPECT_EQ(reader.position(), c.consumed);
    }
}

struct MalformedCase {
    const char* name;
    const char* hex;
};

// Sizes are tried just past the available bytes and at ff ff ff 7f, which is 2147483647, where
// adding to the size or allocating before the check would go wrong. A negative data size is an
// error, although a negative string count reads as empty. An unknown tag is an error inside a
// table, although it gives null at the top level, because a pair needs both its elements.
const MalformedCase kMalformed[] = {
    {"no bytes", ""},
    {"short tag", "01 00"},
    {"short number", "02 00 00 00 00 00 f8 3f"},
    {"short string count", "03 00 00 00 05 00"},
    {"string count beyond the frame", "03 00 00 00 05 00 00 00 61 62 00"},
    {"string count at the maximum", "03 00 00 00 ff ff ff 7f 61"},
    {"negative data size", "04 00 00 00 ff ff ff ff"},
    {"data size beyond the frame", "04 00 00 00 04 00 00 00 01 02 03"},
    {"data size at the maximum", "04 00 00 00 ff ff ff 7f 01"},
    {"table count beyond the frame", "05 00 00 00 02 00 00 00 01 00 00 00 01 00 00 00"},
    {"table count at the maximum", "05 00 00 00 ff ff ff 7f 01 00 00 00 01 00 00 00"},
    {"table ends inside its pairs", "05 00 00 00 01 00 00 00 01 00 00 00"},
    {"unknown tag as a key", "05 00 00 00 01 00 00 00 09 00 00 00 01 00 00 00"},
    {"unknown tag as a value", "05 00 00 00 01 00 00 00 01 00 00 00 09 00 00 00"},
};

TEST(DoDozORTest, RefusesMalformedBytesWithTheStreamError) {
    for (const auto& c : kMalformed) {
        SCOPED_TRACE(c.name);
        const auto bytes = bytesFromHex(c.hex);
        HostByteReader reader(bytes);
        EXPECT_THROW(DoDozOR::createFromStream(reader), HostStreamError);
    }
}

TEST(DoDozORTest, LimitsTableNesting) {
    // Exactly kMaxTableDepth tables can still be read, and one more is refused. The deeper one is
    // encoded without an error, so the limit is applied on reading and not on writing.
    const auto deepest = encode(*nestedTables(DoDozOR::kMaxTableDepth));
    HostByteReader reader(deepest);
    EXPECT_NE(DoDozOR::createFromStream(reader), nullptr);

    const auto tooDeep = encode(*nestedTables(DoDozOR::kMaxTableDepth + 1));
    HostByteReader tooDeepReader(tooDeep);
    EXPECT_THROW(DoDozOR::createFromStream(tooDeepReader), HostStreamError);
}

// Keeps the order of entries(), which is the order under test.
std::vector<std::string> keyDumps(const DoDozORTable& table) {
    std::vector<std::string> dumps;
    for (const auto& [key, value] : table.entries()) {
        dumps.push_back(key->dumpToString());
    }
    return dumps;
}

TEST(DoDozORTest, OrdersKeysByKindThenValue) {
    DoDozORTable table;
    // The keys go in unsorted, so insertion order cannot pass for sorted order.
    auto add = [&](std::unique_ptr<DoDozOR> key) { table.Set(std::move(key), std::make_unique<DoDozORNil>()); };
    add(std::make_unique<DoDozORTable>());
    add(std::make_unique<DoDozORString>("b"));
    // NaN is neither less than, greater than nor equal to any number, itself included. Ordering
    // keys with a plain < would therefore break the sorting, and the table needs a rule of its own
    // for it.
    add(std::make_unique<DoDozORNumber>(std::nan("")));
    add(std::make_unique<DoDozORData>("x", 1));
    add(std::make_unique<DoDozORNumber>(3));
    // As a signed char this byte is negative and would sort before "a"; as an unsigned one it is
    // 255 and sorts last among the strings.
    add(std::make_unique<DoDozORString>("\xff"));
    add(std::make_unique<DoDozORString>("ab"));
    add(std::make_unique<DoDozORNil>());
    add(std::make_unique<DoDozORNumber>(-std::numeric_limits<double>::infinity()));
    add(std::make_unique<DoDozORString>("a"));
    add(std::make_unique<DoDozORNumber>(-1));
    // Set() also takes over the new key, which is why "-nan" is expected below. Reading a stream
    // differs: there a repeated key keeps the first key and takes only the later value.
    add(std::make_unique<DoDozORNumber>(-std::nan("")));

    // All NaNs are one key (the later NaN replaced the first), after every other number; strings
    // compare as unsigned bytes.
    const std::vector<std::string> expected = {"<Nil>",
                                               "-inf",
                                               "-1.000000",
                                               "3.000000",
                                               "-nan",
                                               "<String Element: a>",
                                               "<String Element: ab>",
                                               "<String Element: b>",
                                               "<String Element: \xff>",
                                               "<Data Element - size: 1>",
                                               "<Table Element - size: 0>\n"};
    // Twelve keys were added and eleven are expected, because the two NaNs fall together.
    EXPECT_EQ(keyDumps(table), expected);

    DoDozORTable settings;
    for (const char* key : {"whiteBalance", "isoSpeed", "shutter", "aperture"}) {
        // Each value repeats its key, so the text below, which has one entry for each pair, shows
        // the key order directly.
        settings.Set(key, std::make_unique<DoDozORString>(key));
    }
    EXPECT_EQ(settings.toString(), "<String Element: aperture><String Element: isoSpeed>"
                                   "<String Element: shutter><String Element: whiteBalance>");
}

TEST(DoDozORTest, SetReplacesAnEqualKeyAndLookupsFindIt) {
    DoDozORTable table;
    table.Set(std::make_unique<DoDozORNumber>(1), std::make_unique<DoDozORString>("first"));
    // 1 and 1.0 are the same double, so this replaces "first" instead of adding an entry.
    table.Set(std::make_unique<DoDozORNumber>(1.0), std::make_unique<DoDozORString>("second"));
    table.Set(std::make_unique<DoDozORData>("same", 4), std::make_unique<DoDozORNil>());
    // Data keys with the same bytes do not count as equal. Both stay, which brings the count to 4:
    // the number, two data keys and "name". For the same reason the lookup with a third such key
    // finds nothing.
    table.Set(std::make_unique<DoDozORData>("same", 4), std::make_unique<DoDozORNil>());
    table.Set("name", std::make_unique<DoDozORNumber>(2));

    EXPECT_EQ(table.count(), 4u);
    ASSERT_NE(table.elementForKey(1), nullptr);
    EXPECT_EQ(std::string(*table.elementForKey(1)), "second");
    ASSERT_NE(table.elementForKey("name"), nullptr);
    EXPECT_EQ(double(*table.elementForKey(std::string("name"))), 2.0);
    EXPECT_EQ(table.elementForKey(DoDozORData("same", 4)), nullptr);
    EXPECT_EQ(table.elementForKey(2), nullptr);
    EXPECT_EQ(table.elementForKey("Name"), nullptr);

    EXPECT_THROW(table.Set(std::unique_ptr<DoDozOR>(), std::make_unique<DoDozORNil>()), std::invalid_argument);
    // The cast selects the overload for C strings; the line above covers the one that takes an
    // element.
    EXPECT_THROW(table.Set(static_cast<const char*>(nullptr), std::make_unique<DoDozORNil>()), std::invalid_argument);
    EXPECT_THROW(table.Set("key", nullptr), std::invalid_argument);
    // The refused calls must leave the table as it was, "key" with its null value included.
    EXPECT_EQ(table.count(), 4u);
}

// A conversion to another kind gives an empty string or 0.0 and does not parse: the string "5"
// becomes 0.0, not 5. A caller who must tell a stored 0 from a wrong kind has to look at the tag.
TEST(DoDozORTest, ConvertsOnlyItsOwnKind) {
    EXPECT_EQ(std::string(DoDozORNumber(5)), "");
    EXPECT_EQ(double(DoDozORString("5")), 0.0);
    EXPECT_EQ(std::string(DoDozORString("5")), "5");
    EXPECT_EQ(double(DoDozORNumber(5)), 5.0);
    EXPECT_EQ(std::string(DoDozORNil()), "");
}

TEST(DoDozORTest, DumpsNestedTablesForLogLines) {
    DoDozORTable device;
    device.Set("device_id", std::make_unique<DoDozORString>("0042"));
    device.Set("name", std::make_unique<DoDozORString>("Camera"));
    auto devices = std::make_unique<DoDozORTable>();
    // copy() puts a separate table into devices, since device itself is a local object that no
    // unique_ptr may own.
    devices->Set(std::make_unique<DoDozORNumber>(1), device.copy());
    DoDozORTable payload;
    payload.Set("devices", std::move(devices));
    // Large enough to show the fixed notation: 21 digits before the point and no exponent.
    payload.Set("size", std::make_unique<DoDozORNumber>(1e20));
    payload.Set("thumb", std::make_unique<DoDozORData>("abc", 3));

    // A pair is a tab, the key, a tab, the value and a newline, and nested tables get no deeper
    // indent. Three newlines follow "Camera": one ends its own pair, one the pair holding the
    // device, and one the pair holding the devices table.
    EXPECT_EQ(payload.dumpToString(), "<Table Element - size: 3>\n"
                                      "\t<String Element: devices>\t<Table Element - size: 1>\n"
                                      "\t1.000000\t<Table Element - size: 2>\n"
                                      "\t<String Element: device_id>\t<String Element: 0042>\n"
                                      "\t<String Element: name>\t<String Element: Camera>\n\n\n"
                                      "\t<String Element: size>\t100000000000000000000.000000\n"
                                      "\t<String Element: thumb>\t<Data Element - size: 3>\n");
}

TEST(DoDozORTest, CopiesDeeply) {
    auto original = devicesTable();
    original->Set("thumb", std::make_unique<DoDozORData>("abc", 3));
    const auto copy = original->copy();

    // Equal bytes show that the content is the same; the address checks below show that none of it
    // is shared.
    EXPECT_EQ(encode(*copy), encode(*original));
    const auto& copied = static_cast<const DoDozORTable&>(*copy);
    const auto* originalData = static_cast<const DoDozORData*>(original->elementForKey("thumb"));
    const auto* copiedData = static_cast<const DoDozORData*>(copied.elementForKey("thumb"));
    EXPECT_NE(copiedData->bytes().data(), originalData->bytes().data());
    EXPECT_NE(copied.elementForKey("devices"), original->elementForKey("devices"));

    // Replacing the entry destroys the original's nested table. A copy that only pointed to it
    // would now be left with a dangling pointer.
    original->Set("devices", std::make_unique<DoDozORNil>());
    EXPECT_EQ(copied.elementForKey("devices")->tag(), DoDozORTag::Table);
}

} // namespace
