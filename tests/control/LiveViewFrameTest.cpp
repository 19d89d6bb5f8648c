// Live-view frames as the camera encodes them (the byte strings come from Python's `struct`): the header and image
// offset rules, the tagged metadata with its bounds, and the focus items' geometry.
#include "control/IPPTLiveViewStreamReader.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

using namespace libkavro;
using kavro_test::ScopedLogCapture;

namespace {

// Turns a spaced hex string into the byte vector that the reader takes. bytesFromHex yields
// std::byte values, which don't convert to uint8_t implicitly, so each goes through
// std::to_integer.
std::vector<uint8_t> bytes(std::string_view hex) {
    std::vector<uint8_t> out;
    for (const auto b : bytesFromHex(hex)) out.push_back(std::to_integer<uint8_t>(b));
    return out;
}

// An expected point as a fraction of the view's width and height. Values may pass 1: crossRight
// ends at y = 1.05, because an item centred on the edge is not clipped.
struct Corner {
    float x;
    float y;
};

// One row of the parse table. The test compares imageSize only when valid is true, but it checks
// items in both cases, so a rejected frame must yield no focus items.
struct FrameCase {
    std::string name;
    std::string hex;
    bool valid;
    size_t imageSize;
    // Handed unchanged to liveViewFocusItems. The centred cross gives the same box under any
    // quarter turn, so only off-centre rows can show a wrong rotation.
    std::optional<ImageOrientation> orientation;
    // Focus items as type and top-left and bottom-right corners.
    std::vector<std::tuple<StreamFocusItemType, Corner, Corner>> items;
    // An empty text demands nothing; it does not assert that the reader stayed quiet.
    std::string warning; // a WARN the reader must log, when not empty
};

// Numbers are little-endian. The image offset is the word at byte 16, and metadata elements (tag,
// length, payload) follow from byte 20. In crossCentre the offset is 0x5c = 92: 20 header bytes, 8
// for tag and length, 64 for the block. Its cross (320, 240) of 640 x 480 is (0.5, 0.5), widened
// by 0.05 each way. RIGHT maps (x, y) to (1 - y, x), so crossRight's (1, 0.5) becomes (0.5, 1). In
// hugeCrossList the payload starts at 28, and adding 0xfffffff8 in 32 bits would wrap to 20,
// seemingly inside the frame.
const std::vector<FrameCase> Frames{
    {"exact20", "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 14 00 00 00", true, 0, std::nullopt, {}, ""},
    {"short19",
     "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 14 00 00",
     false,
     0,
     std::nullopt,
     {},
     "IPPTLiveViewData: not enough bytes in metadata header"},
    {"offsetZero",
     "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ff d8 ff d9 00 00 00 00 00 00 00 00 00 00 00 00 00 "
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
     false,
     0,
     std::nullopt,
     {},
     "IPPTLiveViewData: invalid image data offset 0"},
    {"offsetPastEnd",
     "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 19 00 00 00 ff d8 ff d9",
     false,
     0,
     std::nullopt,
     {},
     "IPPTLiveViewData: invalid image data offset 25"},
    {"crossAbsent",
     "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 5c 00 00 00 04 00 00 00 40 00 00 00 00 00 00 00 00 00 00 00 00 "
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 70 17 00 00 a0 0f 00 00 00 00 00 00 00 00 "
     "00 00 80 02 00 00 e0 01 00 00 ff ff ff ff ff ff ff ff ff d8 ff d9",
     true,
     4,
     std::nullopt,
     {},
     ""},
    {"crossCentre",
     "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 5c 00 00 00 04 00 00 00 40 00 00 00 00 00 00 00 00 00 00 00 00 "
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 70 17 00 00 a0 0f 00 00 00 00 00 00 00 00 "
     "00 00 80 02 00 00 e0 01 00 00 40 01 00 00 f0 00 00 00 ff d8 ff d9",
     true,
     4,
     std::nullopt,
     {{StreamFocusItemType::CROSS, {0.45f, 0.45f}, {0.55f, 0.55f}}},
     ""},
    {"crossRight",
     "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 5c 00 00 00 04 00 00 00 40 00 00 00 00 00 00 00 00 00 00 00 00 "
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 70 17 00 00 a0 0f 00 00 00 00 00 00 00 00 "
     "00 00 80 02 00 00 e0 01 00 00 80 02 00 00 f0 00 00 00 ff d8 ff d9",
     true,
     4,
     ImageOrientation::RIGHT,
     {{StreamFocusItemType::CROSS, {0.45f, 0.95f}, {0.55f, 1.05f}}},
     ""},
    // A frame 64 x 96 centred at (160, 120) of 640 x 480: its centre turns a quarter to (0.75, 0.25), its size
    // (0.1, 0.2) stays.
    {"frame36",
     "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 88 00 00 00 04 00 00 00 40 00 00 00 00 00 00 00 00 00 00 00 00 "
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 70 17 00 00 a0 0f 00 00 00 00 00 00 00 00 "
     "00 00 80 02 00 00 e0 01 00 00 ff ff ff ff ff ff ff ff 0d 00 00 00 24 00 00 00 07 00 00 00 a0 00 00 00 00 00 00 "
     "00 78 00 00 00 00 00 00 00 40 00 00 00 00 00 00 00 60 00 00 00 00 00 00 00 ff d8 ff d9",
     true,
     4,
     ImageOrientation::RIGHT,
     {{StreamFocusItemType::FRAME, {0.70f, 0.15f}, {0.80f, 0.35f}}},
     ""},
    {"frame35",
     "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 93 00 00 00 04 00 00 00 40 00 00 00 00 00 00 00 00 00 00 00 00 "
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 70 17 00 00 a0 0f 00 00 00 00 00 00 00 00 "
     "00 00 80 02 00 00 e0 01 00 00 ff ff ff ff ff ff ff ff 0d 00 00 00 23 00 00 00 07 00 00 00 40 01 00 00 00 00 00 "
     "00 f0 00 00 00 00 00 00 00 40 00 00 00 00 00 00 00 30 00 00 00 00 00 00 01 00 00 00 04 00 00 00 09 00 00 00 ff "
     "d8 ff d9",
     true,
     4,
     std::nullopt,
     {},
     "IPPTLiveViewStreamMetadata: received AFFrameList of 31 frame bytes, which is not a multiple of the element size"},
    {"framesWithoutBlock",
     "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 40 00 00 00 0d 00 00 00 24 00 00 00 07 00 00 00 40 01 00 00 00 "
     "00 00 00 f0 00 00 00 00 00 00 00 40 00 00 00 00 00 00 00 30 00 00 00 00 00 00 00 ff d8 ff d9",
     true,
     4,
     std::nullopt,
     {},
     ""},
    {"zeroReference",
     "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 88 00 00 00 04 00 00 00 40 00 00 00 00 00 00 00 00 00 00 00 00 "
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 70 17 00 00 a0 0f 00 00 00 00 00 00 00 00 "
     "00 00 00 00 00 00 00 00 00 00 40 01 00 00 f0 00 00 00 0d 00 00 00 24 00 00 00 07 00 00 00 40 01 00 00 00 00 00 "
     "00 f0 00 00 00 00 00 00 00 40 00 00 00 00 00 00 00 30 00 00 00 00 00 00 00 ff d8 ff d9",
     true,
     4,
     std::nullopt,
     {},
     ""},
    {"hugeCrossList",
     "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 1c 00 00 00 08 00 00 00 f8 ff ff ff ff d8 ff d9",
     true,
     4,
     std::nullopt,
     {},
     ""},
    {"hugeUnknown",
     "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 28 00 00 00 0c 00 00 00 ff ff ff ff 01 00 00 00 04 00 00 00 05 "
     "00 00 00 ff d8 ff d9",
     true,
     4,
     std::nullopt,
     {},
     ""},
};

// The corners come from float divisions and offsets, so they are compared with a tolerance. The
// row's name goes into the message because all rows share these two lines.
void expectNear(PointFloat2d actual, Corner expected, const std::string& name) {
    EXPECT_NEAR(actual.x, expected.x, 1e-5) << name;
    EXPECT_NEAR(actual.y, expected.y, 1e-5) << name;
}

// Runs each row through one read and one conversion to focus items. zeroReference is a valid frame
// although its reference size is 0 x 0: it must give no items rather than divide by zero.
TEST(LiveViewFrame, FramesParseAsTheirTableSays) {
    for (const auto& c : Frames) {
        // A new capture and a new reader for each row, so that neither a warning nor metadata left
        // by an earlier row can satisfy this one.
        ScopedLogCapture log;
        IPPTLiveViewStreamReader reader;
        const auto frame = bytes(c.hex);
        EXPECT_EQ(reader.read(frame), c.valid) << c.name;
        if (c.valid) {
            EXPECT_EQ(reader.image().length(), c.imageSize) << c.name;
        }
        // Also called after a failed read. FOUND is passed in so that the loop below can check
        // that every item carries the state on.
        const auto items = liveViewFocusItems(reader.metadata(), c.orientation, AutoFocusState::FOUND);
        // Must be an ASSERT: the loop indexes c.items by the actual count and would run past its
        // end if more items came back than expected. A failure here ends the whole test, so later
        // rows don't run.
        ASSERT_EQ(items.size(), c.items.size()) << c.name;
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].type, std::get<0>(c.items[i])) << c.name;
            EXPECT_EQ(items[i].state, AutoFocusState::FOUND) << c.name;
            expectNear(items[i].topLeft, std::get<1>(c.items[i]), c.name);
            expectNear(items[i].bottomRight, std::get<2>(c.items[i]), c.name);
            // Exact equality is meant here: the right-hand corners share one x and the bottom
            // corners one y, so the item stays an upright rectangle even after a turn.
            EXPECT_EQ(items[i].topRight.x, items[i].bottomRight.x) << c.name;
            EXPECT_EQ(items[i].bottomLeft.y, items[i].bottomRight.y) << c.name;
        }
        if (!c.warning.empty()) {
            // The wait is zero, so the warning must already have been logged when the calls above
            // returned.
            EXPECT_TRUE(log.waitFor(c.warning, std::chrono::seconds(0))) << c.name;
        }
    }
}

// One reader takes four frames in a row, and the order matters: each later frame shows that values
// of the one before are replaced or reset.
TEST(LiveViewFrame, FrameMetadataKeepsWhatTheFrameSays) {
    IPPTLiveViewStreamReader reader;
    // Tag 7 with four payload bytes; the offset 0x20 is 32 = 20 + 8 + 4.
    ASSERT_TRUE(reader.read(bytes("01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 20 00 00 00 07 00 00 00 04 00 00 00 "
                                  "01 02 03 63 ff d8 ff d9")));
    EXPECT_EQ(reader.metadata().recordingSeconds(), 3723); // 1 h 2 min 3 s, the fourth byte unused
    // This frame holds only the autofocus block and no tag 7, so the recording time of 3723 can
    // reach the next check only if the reader failed to reset it.
    ASSERT_TRUE(reader.read(
        bytes("01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 5c 00 00 00 04 00 00 00 40 00 00 00 00 00 00 00 00 00 "
              "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 70 17 00 00 a0 0f 00 00 "
              "00 00 00 00 00 00 00 00 80 02 00 00 e0 01 00 00 40 01 00 00 f0 00 00 00 ff d8 ff d9")));
    EXPECT_EQ(reader.metadata().recordingSeconds(), 0) << "the previous frame's values are reset";
    // Guards the dereferences below, since the block is absent when a frame doesn't carry it.
    ASSERT_TRUE(reader.metadata().afBlock);
    EXPECT_EQ(reader.metadata().afBlock->sensorWidth(), 6000u);
    EXPECT_EQ(reader.metadata().afBlock->sensorHeight(), 4000u);
    ASSERT_TRUE(reader.read(bytes(
        "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 88 00 00 00 04 00 00 00 40 00 00 00 00 00 00 00 00 00 00 00 "
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 70 17 00 00 a0 0f 00 00 00 00 00 00 "
        "00 00 00 00 80 02 00 00 e0 01 00 00 ff ff ff ff ff ff ff ff 0d 00 00 00 24 00 00 00 07 00 00 00 40 01 00 00 "
        "00 00 00 00 f0 00 00 00 00 00 00 00 40 00 00 00 00 00 00 00 30 00 00 00 00 00 00 00 ff d8 ff d9")));
    // The list's length is 0x24 = 36: one leading word, here 7, then 32 bytes for each frame, so
    // (36 - 4) / 32 = 1. The leading word is kept apart as afFrameWord.
    ASSERT_EQ(reader.metadata().afFrames.size(), 1u);
    EXPECT_EQ(reader.image().length(), 4u) << "each frame's image replaces the last";
    EXPECT_EQ(reader.metadata().afFrameWord, 7u);
    // An element of tag 12 claims 0xffffffff bytes, and a well-formed tag 1 element with value 5
    // follows it. Had the reader carried on past the bad length, value1 would be 5.
    ASSERT_TRUE(reader.read(bytes("01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 28 00 00 00 0c 00 00 00 ff ff ff ff "
                                  "01 00 00 00 04 00 00 00 05 00 00 00 ff d8 ff d9")));
    EXPECT_EQ(reader.metadata().value1, 0u) << "an element that runs past the frame ends the metadata";
}

// Every prefix of every frame is read within its bytes: valid exactly when the header is whole and the offset lies
// inside, and every focus item finite.
TEST(LiveViewFrame, EveryTruncationStaysInBounds) {
    ScopedLogCapture log;
    // Shared by all prefixes of all frames, so short input also meets a reader that has just
    // handled a longer frame.
    IPPTLiveViewStreamReader reader;
    for (const auto& c : Frames) {
        const auto frame = bytes(c.hex);
        // Runs from the empty input up to and including the whole frame.
        for (size_t size = 0; size <= frame.size(); ++size) {
            const std::span<const uint8_t> prefix(frame.data(), size);
            const bool valid = reader.read(prefix);
            // For crossCentre, with its offset of 92 and 96 bytes in all, sizes 0 to 91 are
            // invalid and 92 to 96 valid; at 92 the image is empty. The size test comes first, so
            // the offset doesn't count until the header is whole. The formula leaves out the
            // geometry rule, so a row with out-of-range geometry added to Frames would break it.
            EXPECT_EQ(valid, size >= 20 && reader.imageDataOffset() != 0 && reader.imageDataOffset() <= size)
                << c.name << " cut to " << size;
            // Items are asked for after failed reads too, and with a turn, so that the rotation
            // also runs on whatever metadata a cut frame leaves.
            for (const auto& item :
                 liveViewFocusItems(reader.metadata(), ImageOrientation::LEFT, AutoFocusState::UNKNOWN)) {
                for (const auto& corner : {item.topLeft, item.topRight, item.bottomRight, item.bottomLeft})
                    EXPECT_TRUE(std::isfinite(corner.x) && std::isfinite(corner.y)) << c.name << " cut to " << size;
            }
        }
    }
}

// A frame whose autofocus block names sizes or points its coordinates cannot hold is dropped whole; the largest it
// can hold, and points on its edges, pass.
TEST(LiveViewFrame, GeometryTheFrameCannotHoldDropsTheFrame) {
    struct Case {
        std::string name;
        std::array<uint32_t, 8> block;                 // sensor w, h, -, -, AF reference w, h, cross x, y
        std::vector<std::array<uint32_t, 4>> afFrames; // centre x, y, width, height
        bool valid;
    };
    // Up to 2^24 a 32-bit float holds every whole number exactly; 2^24 + 1 would round to its
    // neighbour.
    constexpr uint32_t Max = 1u << 24;
    const uint32_t none = 0xFFFFFFFF; // the cross's "absent"
    // The bounds are inclusive, and they limit a frame's centre and its size separately: in
    // "largest" a frame as wide as the view is centred on the edge, so half of it lies outside,
    // and it still passes. 0xFFFFFFFF means absent only for the cross; as a sensor size it is out
    // of range. The cross's -2 is 0xFFFFFFFE, not the absent mark, so it is judged as a coordinate
    // and rejected.
    const std::vector<Case> cases{
        {"largest", {Max, Max, 0, 0, Max, Max, Max, Max}, {{Max, 0, Max, Max}}, true},
        {"cross absent", {6000, 4000, 0, 0, 640, 480, none, none}, {}, true},
        {"sensor wide", {none, none, 0, 0, 640, 480, none, none}, {}, false},
        {"sensor high", {6000, Max + 1, 0, 0, 640, 480, none, none}, {}, false},
        {"reference wide", {6000, 4000, 0, 0, Max + 1, 480, none, none}, {}, false},
        {"cross outside", {6000, 4000, 0, 0, 640, 480, 641, 240}, {}, false},
        {"cross negative", {6000, 4000, 0, 0, 640, 480, 320, static_cast<uint32_t>(-2)}, {}, false},
        {"frame centre outside", {6000, 4000, 0, 0, 640, 480, none, none}, {{320, 481, 10, 10}}, false},
        {"frame wider than the view", {6000, 4000, 0, 0, 640, 480, none, none}, {{320, 240, 641, 10}}, false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> metadata{0x04, 0, 0, 0, 0x40, 0, 0, 0};
        // 32 zero bytes and the eight words of the case make up the 64 (0x40) bytes announced
        // above.
        metadata.resize(metadata.size() + 32, 0);
        // Appends the value low byte first whatever the host's byte order: 6000 = 0x1770 becomes
        // 70 17 00 00.
        const auto word = [&metadata](uint32_t value) {
            for (int shift = 0; shift < 32; shift += 8) metadata.push_back(static_cast<uint8_t>(value >> shift));
        };
        for (const uint32_t value : c.block) word(value);
        // Without frames the element is left out altogether, not written with an empty list.
        if (!c.afFrames.empty()) {
            word(13);
            word(static_cast<uint32_t>(4 + 32 * c.afFrames.size()));
            word(7);
            for (const auto& f : c.afFrames) {
                // Each field takes eight bytes, the value and then a zero word, which gives the 32
                // bytes per frame counted in the length.
                for (const uint32_t value : {f[0], 0u, f[1], 0u, f[2], 0u, f[3], 0u}) word(value);
            }
        }
        std::vector<uint8_t> frame{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        // Can be computed only once the metadata is complete. It gives 20 + 72 = 92 without a
        // frame list and 20 + 72 + 44 = 136 with one frame, the same offsets as in the Frames
        // table.
        const auto offset = static_cast<uint32_t>(20 + metadata.size());
        for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<uint8_t>(offset >> shift));
        frame.insert(frame.end(), metadata.begin(), metadata.end());
        frame.insert(frame.end(), {0xFF, 0xD8, 0xFF, 0xD9});
        // Created anew before each read, so a geometry warning from an earlier case can't pass for
        // this one's.
        ScopedLogCapture log;
        IPPTLiveViewStreamReader reader;
        EXPECT_EQ(reader.read(frame), c.valid) << c.name;
        if (!c.valid) {
            EXPECT_TRUE(log.waitForStart("IPPTLiveViewData: frame geometry out of range", std::chrono::milliseconds(0)))
                << c.name;
        }
    }
}

TEST(LiveViewFrame, OrientationSettingMapsToImageOrientation) {
    // UNKNOWN must stay UNKNOWN and not fall back to a direction.
    const std::vector<std::pair<SettingValue, ImageOrientation>> cases{
        {SettingValue::ORIENTATION_TOP, ImageOrientation::TOP},
        {SettingValue::ORIENTATION_RIGHT, ImageOrientation::RIGHT},
        {SettingValue::ORIENTATION_BOTTOM, ImageOrientation::BOTTOM},
        {SettingValue::ORIENTATION_LEFT, ImageOrientation::LEFT},
        {SettingValue::UNKNOWN, ImageOrientation::UNKNOWN},
    };
    for (const auto& [value, orientation] : cases) EXPECT_EQ(mapImageOrientation(value), orientation) << value;
}

} // namespace
