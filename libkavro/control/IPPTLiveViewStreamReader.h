#pragma once

#include "foundation/Enums.h"
#include "foundation/RawBuffer.h"
#include "foundation/RawDataReader.h"
#include "foundation/SettingValue.h"
#include "foundation/Stream.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace libkavro {

// The tagged metadata of one live-view frame (`KAGetStreamData`), little-endian, from byte 20 on: elements of a
// uint32 tag, a uint32 length and the value. Known tags are read at their fixed layout; unknown ones skipped by
// their length.
//
// Guarantees: the parse never reads, skips or resizes past the frame: an element whose value (fixed, or counted
// from its length) does not fit in the bytes left ends the parse. Lists grow only as far as the frame's bytes
// allow. Every value is reset before each parse.
struct IPPTLiveViewStreamMetadata {
    // The largest size a frame may name: every whole number up to it is exact as a float, so a touch point
    // scaled by the sensor lands inside it.
    static constexpr uint32_t MaxDimension = 1U << 24;

    // The 64-byte block of tag 4: the touch-focus and AF coordinate ranges and the AF cross.
    struct AfBlock {
        std::array<uint8_t, 64> bytes; // zeroed when a block is read
        uint32_t sensorWidth() const { return _uint32At(32); }
        uint32_t sensorHeight() const { return _uint32At(36); }
        uint32_t afReferenceWidth() const { return _uint32At(48); }
        uint32_t afReferenceHeight() const { return _uint32At(52); }
        int32_t afCrossX() const { return static_cast<int32_t>(_uint32At(56)); }
        int32_t afCrossY() const { return static_cast<int32_t>(_uint32At(60)); }

    private:
        uint32_t _uint32At(size_t position) const;
    };
    struct AFCross {
        int32_t x = 0;
        int32_t y = 0;
        std::optional<int32_t> a;
        std::optional<int32_t> b;
    };
    // s1, s3: centre; u1, u3: width and height; all in AF reference units.
    struct AfFrame {
        int32_t s1 = 0, s2 = 0, s3 = 0, s4 = 0;
        uint32_t u1 = 0, u2 = 0, u3 = 0, u4 = 0;
    };

    // Resets every value, then parses from the reader's cursor to the end of its source.
    void read(RawDataReader& reader);
    // True when the tag-4 block's sizes are at most `MaxDimension` and, against a non-zero AF reference, the AF
    // cross and the AF frames' centres lie inside it and their sizes fit in it.
    bool holdsItsGeometry() const;
    // Hours, minutes and seconds of tag 7 in seconds; 0 without tag 7.
    int64_t recordingSeconds() const;

    uint32_t value1 = 0;
    int32_t value2 = 0;
    int32_t value3 = 0;
    std::optional<AfBlock> afBlock;
    uint32_t value5 = 0;
    std::array<uint8_t, 16> value6{};
    std::optional<std::array<uint8_t, 4>> recordingTime;
    std::vector<AFCross> afCrosses;
    uint32_t value9 = 0;
    uint32_t value10 = 0;
    uint32_t value11a = 0;
    uint32_t value11b = 0;
    uint32_t afFrameWord = 0;
    std::vector<AfFrame> afFrames;
};

// Splits one live-view frame into its header, metadata and JPEG image. Reused from frame to frame: the lists and
// the image buffer keep their storage. Not synchronised: one frame at a time.
class IPPTLiveViewStreamReader {
public:
    static constexpr size_t HeaderSize = 20;

    // True when the frame has a whole header, an image offset inside it (not 0) and geometry it can hold
    // (`IPPTLiveViewStreamMetadata::holdsItsGeometry`); the image is then the bytes from the offset to the end. The
    // metadata is parsed in either case.
    bool read(std::span<const uint8_t> frame);

    const IPPTLiveViewStreamMetadata& metadata() const { return _metadata; }
    const RawBuffer& image() const { return _image; }
    uint32_t imageDataOffset() const { return _imageDataOffset; }

private:
    uint8_t _field1 = 0;
    uint8_t _field2 = 0;
    uint16_t _field3 = 0;
    uint16_t _field4 = 0;
    uint32_t _field5 = 0;
    uint32_t _field6 = 0;
    uint16_t _field7 = 0;
    uint32_t _imageDataOffset = 0;
    IPPTLiveViewStreamMetadata _metadata;
    RawBuffer _image;
};

// The ORIENTATION setting's value as an image orientation; UNKNOWN for any other value.
ImageOrientation mapImageOrientation(SettingValue value);

// The focus items of a frame in normalised coordinates: the AF cross (unless it is (-1, -1)), then the AF frames,
// each centre turned about (0.5, 0.5) by the orientation (RIGHT 90°, BOTTOM 180°, LEFT 270°). Nothing without a
// tag-4 block or with an AF reference of 0 in either direction, so every item is finite.
std::vector<StreamFocusItem> liveViewFocusItems(const IPPTLiveViewStreamMetadata& metadata,
                                                std::optional<ImageOrientation> orientation, AutoFocusState state);

} // namespace libkavro
