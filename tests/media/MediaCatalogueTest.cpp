// The catalogue's plain parts: the object map and its date order, the choice among a file's copies, the file
// tests, the camera's identifier, and the object property list decoder against bytes Python's struct writes.

#include "media/ListedHandles.h"
#include "media/MediaObjectFiles.h"
#include "media/MediaObjectMap.h"
#include "media/ObjectPropertyList.h"
#include "support/LogCapture.h"
#include "support/Shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

using namespace libkavro;
using kavro_test::commandOutputLine;

namespace {

std::shared_ptr<MediaObjectInfo> objectWith(std::string id, std::string date) {
    auto object = std::make_shared<MediaObjectInfo>();
    object->id = std::move(id);
    object->creationDate = std::move(date);
    return object;
}

TEST(MediaObjectMapTest, KeepsEachIdOnceInListOrder) {
    MediaObjectMap map;
    map.add(objectWith("0x1", ""));
    map.add(objectWith("0x2", ""));
    const auto again = objectWith("0x1", "2024-01-01T00:00:00");
    map.add(again);
    EXPECT_EQ(map.getAllMediaIds(), (std::vector<std::string>{"0x2", "0x1"}));
    EXPECT_NE(map.get("0x1"), again);
    EXPECT_TRUE(map.remove("0x1"));
    EXPECT_FALSE(map.remove("0x1"));
    EXPECT_EQ(map.get("0x1"), nullptr);
    EXPECT_EQ(map.getAllMediaIds(), std::vector<std::string>{"0x2"});
    map.clear();
    EXPECT_TRUE(map.empty());
}

// The sort moves objects, not the index's places: every id is still found, and removed from its sorted place.
TEST(MediaObjectMapTest, TheIndexFollowsTheSortAndRemovesInPlace) {
    MediaObjectMap map;
    map.add(objectWith("0x1", "20240103T000000.0"));
    map.add(objectWith("0x2", "20240101T000000.0"));
    map.add(objectWith("0x3", "20240102T000000.0"));
    map.sortByDate();
    EXPECT_EQ(map.getAllMediaIds(), (std::vector<std::string>{"0x1", "0x3", "0x2"}));
    EXPECT_TRUE(map.remove("0x3"));
    EXPECT_EQ(map.getAllMediaIds(), (std::vector<std::string>{"0x1", "0x2"}));
    for (const char* id : {"0x1", "0x2"}) EXPECT_EQ(map.get(id)->id, id);
    map.add(objectWith("0x3", ""));
    EXPECT_EQ(map.getAllMediaIds(), (std::vector<std::string>{"0x3", "0x1", "0x2"}));
}

// Lookups, repeated and in a row, answer the entry of their own id whatever changed the index in between (a removal,
// a clear, an addition that rehashes).
TEST(MediaObjectMapTest, LookupsFollowEveryChangeOfTheIndex) {
    MediaObjectMap map;
    const auto first = objectWith("0x1", "");
    map.add(first);
    EXPECT_EQ(map.get("0x1"), first);
    EXPECT_EQ(map.get("0x1"), first);
    EXPECT_EQ(map.get("0x2"), nullptr);
    EXPECT_EQ(map.get("0x1"), first);
    for (int i = 2; i < 1'000; ++i) map.add(objectWith("0x" + std::to_string(i), ""));
    EXPECT_EQ(map.get("0x1"), first);
    EXPECT_EQ(map.get("0x999")->id, "0x999");
    EXPECT_TRUE(map.remove("0x999"));
    EXPECT_EQ(map.get("0x999"), nullptr);
    EXPECT_EQ(map.get("0x1"), first);
    map.clear();
    EXPECT_EQ(map.get("0x1"), nullptr);
    const auto again = objectWith("0x1", "");
    map.add(again);
    EXPECT_EQ(map.get("0x1"), again);
}

// Removals leave holes that the catalogue closes up once they outnumber its objects: through every stage, the order,
// the lookups and the count stay those of the objects left, and an id removed can come back, at the end.
TEST(MediaObjectMapTest, RemovalsKeepOrderAndLookupsThroughEveryCloseUp) {
    MediaObjectMap map;
    std::vector<std::shared_ptr<MediaObjectInfo>> kept;
    for (int i = 0; i < 300; ++i) {
        kept.push_back(objectWith("0x" + std::to_string(i), ""));
        map.add(kept.back());
    }
    const auto check = [&](const std::string& stage) {
        std::vector<std::string> newestFirst;
        for (auto object = kept.rbegin(); object != kept.rend(); ++object) newestFirst.push_back((*object)->id);
        EXPECT_EQ(map.getAllMediaIds(), newestFirst) << stage;
        EXPECT_EQ(map.size(), kept.size()) << stage;
        EXPECT_EQ(static_cast<size_t>(std::distance(map.begin(), map.end())), kept.size()) << stage;
        for (const auto& object : kept) EXPECT_EQ(map.get(object->id), object) << stage << " " << object->id;
    };
    // Every second, then every second of those left, ... down to none; each stage passes a close-up.
    for (int stage = 0; !kept.empty(); ++stage) {
        std::vector<std::shared_ptr<MediaObjectInfo>> left;
        for (size_t i = 0; i < kept.size(); ++i) {
            if (i % 2 == 0) {
                EXPECT_TRUE(map.remove(kept[i]->id));
                EXPECT_EQ(map.get(kept[i]->id), nullptr);
            } else {
                left.push_back(kept[i]);
            }
        }
        kept = std::move(left);
        check("stage " + std::to_string(stage));
    }
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(map.remove("0x1"));
    kept = {objectWith("0x7", ""), objectWith("0x1", "")};
    for (const auto& object : kept) map.add(object);
    check("after all were removed");
}

// Times given by the caller sort as parsed ones do; times that are not one per object change nothing.
TEST(MediaObjectMapTest, SortsByTheTimesTheCallerParsed) {
    MediaObjectMap map;
    const std::vector<std::string> dates{"20240103T000000.0", "20240101T000000.0", "", "20240102T000000.0"};
    for (size_t i = 0; i < dates.size(); ++i) map.add(objectWith("0x" + std::to_string(i + 1), dates[i]));
    EXPECT_TRUE(map.remove("0x2")); // a hole the times pass over
    std::vector<std::time_t> times;
    for (const auto& object : map) times.push_back(creationTimeOf(*object));
    map.sortByDate(std::span(times).first(2));
    EXPECT_EQ(map.getAllMediaIds(), (std::vector<std::string>{"0x4", "0x3", "0x1"}));
    map.sortByDate(times);
    EXPECT_EQ(map.getAllMediaIds(), (std::vector<std::string>{"0x1", "0x4", "0x3"}));
}

// Dated, equally dated, undated and unparsable objects: the date order must be a strict weak order over every
// triple, or std::sort may read outside the list. The rule that compares a pair with a missing date by id
// alone is not one (dated A < dated C < undated B < A).
TEST(MediaObjectMapTest, TheDateOrderIsAStrictWeakOrderOverEveryTriple) {
    std::vector<std::shared_ptr<MediaObjectInfo>> objects;
    const std::vector<std::string> dates{"2024-01-01T10:00:00", "2024-01-01T09:00:00",
                                         "2024-01-01T10:00:00", "",
                                         "20240101T080000.0",   "garbage",
                                         "2023:12:31 23:59:59", ""};
    for (int i = 0; i < 20; ++i) {
        objects.push_back(objectWith("0x" + std::to_string(20 - i), dates[static_cast<size_t>(i) % dates.size()]));
    }
    const auto violations = [&](const std::function<bool(const MediaObjectInfo&, const MediaObjectInfo&)>& less) {
        int count = 0;
        for (const auto& a : objects) {
            if (less(*a, *a)) ++count;
            for (const auto& b : objects) {
                for (const auto& c : objects) {
                    if (less(*a, *b) && less(*b, *c) && !less(*a, *c)) ++count;
                    const bool ab = !less(*a, *b) && !less(*b, *a);
                    const bool bc = !less(*b, *c) && !less(*c, *b);
                    const bool ac = !less(*a, *c) && !less(*c, *a);
                    if (ab && bc && !ac) ++count;
                }
            }
        }
        return count;
    };
    EXPECT_EQ(violations(isCreatedBefore), 0);
    const auto partsRule = [](const MediaObjectInfo& a, const MediaObjectInfo& b) {
        if (!a.creationDate.empty() && !b.creationDate.empty()) {
            const auto ta = creationTimeOf(a);
            const auto tb = creationTimeOf(b);
            if (ta != tb) return ta < tb;
        }
        return a.id < b.id;
    };
    EXPECT_GT(violations(partsRule), 0);

    MediaObjectMap map;
    for (const auto& object : objects) map.add(object);
    map.sortByDate();
    const auto newestFirst = map.getAllMediaIds();
    for (size_t i = 1; i < newestFirst.size(); ++i) {
        EXPECT_FALSE(isCreatedBefore(*map.get(newestFirst[i - 1]), *map.get(newestFirst[i])))
            << newestFirst[i - 1] << " " << newestFirst[i];
    }
    // Missing and unparsable dates count as the earliest, ordered by id text among themselves.
    EXPECT_EQ(std::vector<std::string>(newestFirst.end() - 7, newestFirst.end()),
              (std::vector<std::string>{"0x9", "0x7", "0x5", "0x17", "0x15", "0x13", "0x1"}));
}

// Finding an object adds it at most once, and only then makes it; room reserved ahead changes no answer.
TEST(MediaObjectMapTest, GetOrAddMakesAnObjectOnlyForAnIdNotCatalogued) {
    MediaObjectMap map;
    map.reserve(3);
    int made = 0;
    const auto make = [&](std::string id) {
        return [&made, id] {
            ++made;
            return objectWith(id, "");
        };
    };
    const auto first = map.getOrAdd("0x1", make("0x1"));
    EXPECT_EQ(map.getOrAdd("0x1", make("0x1")), first);
    EXPECT_EQ(made, 1);
    // Past the room reserved, through rehashes, with a removal's mark in the table.
    for (int i = 2; i <= 100; ++i) map.getOrAdd("0x" + std::to_string(i), make("0x" + std::to_string(i)));
    EXPECT_TRUE(map.remove("0x50"));
    map.reserve(1'000);
    EXPECT_EQ(map.getOrAdd("0x1", make("0x1")), first);
    EXPECT_EQ(map.getOrAdd("0x50", make("0x50"))->id, "0x50");
    EXPECT_EQ(made, 101);
    EXPECT_EQ(map.size(), 100U);
    for (int i = 1; i <= 100; ++i) EXPECT_EQ(map.get("0x" + std::to_string(i))->id, "0x" + std::to_string(i));
    EXPECT_EQ(map.getAllMediaIds().front(), "0x50");
}

// The sort moves every object and leaves the holes of removals behind: the order is the date order, and lookups,
// removals and additions after it answer as on a catalogue built in that order.
TEST(MediaObjectMapTest, TheSortKeepsEveryLookupThroughHolesAndTies) {
    MediaObjectMap map;
    std::vector<std::shared_ptr<MediaObjectInfo>> kept;
    for (int i = 0; i < 300; ++i) {
        // Seven dates, so most objects tie and go by id; every fifth undated.
        const std::string date = i % 5 == 0 ? "" : "2024010" + std::to_string(1 + (i * 37) % 7) + "T000000.0";
        const auto object = objectWith("0x" + std::to_string(i), date);
        map.add(object);
        if (i % 3 == 0) {
            EXPECT_TRUE(map.remove(object->id));
        } else {
            kept.push_back(object);
        }
    }
    map.sortByDate();
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return isCreatedBefore(*a, *b); });
    std::vector<std::string> newestFirst;
    for (auto object = kept.rbegin(); object != kept.rend(); ++object) newestFirst.push_back((*object)->id);
    EXPECT_EQ(map.getAllMediaIds(), newestFirst);
    EXPECT_EQ(static_cast<size_t>(std::distance(map.begin(), map.end())), kept.size());
    for (const auto& object : kept) EXPECT_EQ(map.get(object->id), object) << object->id;
    EXPECT_EQ(map.get("0x3"), nullptr);
    EXPECT_TRUE(map.remove(kept.front()->id));
    EXPECT_EQ(map.get(kept.front()->id), nullptr);
    map.add(objectWith("0x3", ""));
    EXPECT_EQ(map.getAllMediaIds().front(), "0x3");
    EXPECT_EQ(map.size(), kept.size());
}

// A listing's pages name its handles mostly in the list's order, but any order, a handle not listed and a handle
// named twice must answer as a lookup would, and count each handle named once.
TEST(ListedHandlesTest, FindsEveryHandleInAnyOrderAndCountsEachNamedOnce) {
    MediaObjectInfo x;
    MediaObjectInfo y;
    MediaObjectInfo z;
    struct Case {
        std::string name;
        std::vector<uint32_t> questions;
        std::vector<MediaObjectInfo*> answers;
        size_t named;
    };
    const std::vector<Case> cases{
        {"in order", {0x12, 0x22, 0x32}, {&x, &y, &z}, 3},
        {"backwards", {0x32, 0x22, 0x12}, {&z, &y, &x}, 3},
        {"again and skipping", {0x12, 0x32, 0x12, 0x22, 0x22}, {&x, &z, &x, &y, &y}, 3},
        {"not listed", {0x11, 0x12, 0x42, 0x22, 0x02}, {nullptr, &x, nullptr, &y, nullptr}, 2},
        {"the last then past it", {0x32, 0x33}, {&z, nullptr}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListedHandles listed(4);
        // Out of order, and one handle given twice.
        listed.add(0x22, &y);
        listed.add(0x12, &x);
        listed.add(0x32, &z);
        listed.add(0x22, &y);
        listed.seal();
        std::vector<MediaObjectInfo*> answers;
        for (const uint32_t handle : c.questions) answers.push_back(listed.objectOf(handle));
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(listed.named(), c.named);
    }
    ListedHandles none(0);
    none.seal();
    EXPECT_EQ(none.objectOf(0x12), nullptr);
    none.nameOther(0x12);
    none.nameOther(0x12);
    none.nameOther(0x22);
    EXPECT_EQ(none.named(), 2U);
}

TEST(MediaObjectFilesTest, TheLocationReadIsTheBestOfFourCandidates) {
    const FileLocation sdA{0x80000012, CameraStorage::SD_CARD, false};
    const FileLocation sdB{0x80000022, CameraStorage::SD_CARD, false};
    const FileLocation inA{0xC0000012, CameraStorage::INTERNAL, false};
    const FileLocation inB{0xC0000022, CameraStorage::INTERNAL, false};
    const FileLocation sdEmbedded{0x80000011, CameraStorage::SD_CARD, true};
    const FileLocation cfEmbedded{0x40000011, CameraStorage::CF_CARD, true};
    const FileLocation inEmbeddedA{0xC0000011, CameraStorage::INTERNAL, true};
    const FileLocation inEmbeddedB{0xC0000021, CameraStorage::INTERNAL, true};
    struct Case {
        std::vector<FileLocation> locations;
        std::optional<FileLocation> read;
    };
    const std::vector<Case> cases{
        {{}, std::nullopt},
        {{sdA, inA}, inA},
        {{inA, sdA, inB}, inB},   // the last internal copy
        {{sdA, sdB}, sdA},        // the first other copy
        {{sdEmbedded, sdB}, sdB}, // a file before a preview
        {{inEmbeddedA, sdEmbedded, inEmbeddedB}, inEmbeddedB},
        {{sdEmbedded, cfEmbedded}, sdEmbedded},
    };
    for (const auto& c : cases) {
        FileInfo file = makeFileInfo(FileFormat::FULL_SIZE_JPG);
        file.locations.assign(c.locations.data(), c.locations.data() + c.locations.size());
        EXPECT_EQ(getFileLocation(file), c.read) << c.locations.size();
    }
}

TEST(MediaObjectFilesTest, FileTestsIdentifierAndHelpers) {
    FileInfo jpg = makeFileInfo(FileFormat::FULL_SIZE_JPG);
    jpg.embedded = true;
    EXPECT_TRUE(isEmbeddedJpg(jpg)); // no locations: its flag
    jpg.locations = {{0x80000011, CameraStorage::SD_CARD, true}, {0x80000012, CameraStorage::SD_CARD, false}};
    EXPECT_FALSE(isEmbeddedJpg(jpg));
    jpg.locations.pop_back();
    EXPECT_TRUE(isEmbeddedJpg(jpg));

    std::array<uint8_t, 16> identifier{};
    for (size_t i = 0; i < identifier.size(); ++i) identifier[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(getUniqueIdFromObjectIdentifier(identifier), "0000000000"
                                                           "0B0A090807060504030201");

    EXPECT_EQ(stripFileExtension("L1000123.DNG"), "L1000123");
    EXPECT_EQ(stripFileExtension("a.b.JPG"), "a.b");
    EXPECT_EQ(stripFileExtension("NOEXT"), "NOEXT");
    EXPECT_EQ(buildDataArrayPayload({0x80000012, 1}), (std::vector<uint8_t>{2, 0, 0, 0, 0x12, 0, 0, 0x80, 1, 0, 0, 0}));
    EXPECT_EQ(mapImageOrientation(6), ImageOrientation::RIGHT);
    EXPECT_EQ(mapImageOrientation(2), ImageOrientation::UNKNOWN);
}

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// An object property list as Python's struct writes it: a text, a 64-bit, a 16-bit and a 32-bit value and a
// 16-byte identifier, over two handles: the arguments to Python.
const char* const GoldenList = R"( -c '
import struct, sys
def text(s):
    units = s.encode("utf-16-le") + b"\0\0"
    return struct.pack("<B", len(units) // 2) + units
elements = [
    (0x80000012, 0xDC07, 0xFFFF, text("A.JPG")),
    (0x80000012, 0xDC04, 0x0008, struct.pack("<Q", 1234567890123)),
    (0x80000012, 0xDC8A, 0x0004, struct.pack("<H", 5)),
    (0x80000011, 0xD850, 0x0006, struct.pack("<I", 9000)),
    (0x80000011, 0xDC41, 0x000A, bytes(range(1, 17))),
]
out = struct.pack("<I", len(elements))
for handle, code, kind, value in elements:
    out += struct.pack("<IHH", handle, code, kind) + value
sys.stdout.write(out.hex())
')";

struct Applied {
    uint32_t handle;
    uint16_t code;
    IPPTRawValue value;
    bool operator==(const Applied&) const = default;
};

std::pair<std::vector<Applied>, size_t> decode(std::span<const uint8_t> bytes) {
    std::vector<Applied> applied;
    const size_t handles = decodeObjectPropertyList(bytes, [&](const ObjectPropertyElement& element) {
        applied.push_back({element.handle, element.code, element.value});
    });
    return {applied, handles};
}

TEST(ObjectPropertyListTest, DecodesGoldenBytesAndEndsCleanlyAtEveryTruncation) {
    const auto bytes = fromHex(commandOutputLine(kavro_test::python() + GoldenList));
    ASSERT_EQ(bytes.size(), 4u + 5 * 8 + 13 + 8 + 2 + 4 + 16);
    std::array<uint8_t, 16> identifier{};
    for (size_t i = 0; i < identifier.size(); ++i) identifier[i] = static_cast<uint8_t>(i + 1);
    const std::vector<Applied> all{
        {0x80000012, 0xDC07, std::string("A.JPG")}, {0x80000012, 0xDC04, uint64_t{1234567890123}},
        {0x80000012, 0xDC8A, uint16_t{5}},          {0x80000011, 0xD850, uint32_t{9000}},
        {0x80000011, 0xDC41, identifier},
    };
    EXPECT_EQ(decode(bytes), std::pair(all, size_t{2}));

    // Each cut keeps the elements that fit whole, in order, and nothing else.
    const std::vector<size_t> ends{4 + 8 + 13, 4 + 16 + 21, 4 + 24 + 23, 4 + 32 + 27, bytes.size()};
    kavro_test::ScopedLogCapture log;
    for (size_t length = 0; length < bytes.size(); ++length) {
        const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        size_t whole = 0;
        while (whole < ends.size() && ends[whole] <= length) ++whole;
        EXPECT_EQ(decode(cut),
                  std::pair(std::vector<Applied>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(whole)),
                            size_t{whole == 0   ? 0u
                                   : whole <= 3 ? 1u
                                                : 2u}))
            << length;
    }
    // Objects are counted once however their elements interleave.
    std::vector<uint8_t> interleaved{3, 0, 0, 0};
    for (const uint32_t handle : {0x80000012u, 0x80000011u, 0x80000012u}) {
        for (int shift = 0; shift < 32; shift += 8) interleaved.push_back(static_cast<uint8_t>(handle >> shift));
        interleaved.insert(interleaved.end(), {0x8A, 0xDC, 0x04, 0x00, 0x05, 0x00}); // Rating, u16 5
    }
    EXPECT_EQ(decode(interleaved).second, 2u);
    // A count beyond the bytes reserves nothing; an unknown data type ends the list.
    auto huge = bytes;
    huge[0] = huge[1] = huge[2] = huge[3] = 0xFF;
    EXPECT_EQ(decode(huge).first, all);
    auto unknown = bytes;
    unknown[4 + 8 + 13 + 6] = 0x06;
    unknown[4 + 8 + 13 + 7] = 0x40; // an array of u32, which the list never carries
    log.takeMessages();
    EXPECT_EQ(decode(unknown).first, std::vector<Applied>(all.begin(), all.begin() + 1));
    EXPECT_THAT(log.takeMessages(),
                testing::Contains("An unknown data type was received for an IPPT property - abort parsing!"));
}

} // namespace
