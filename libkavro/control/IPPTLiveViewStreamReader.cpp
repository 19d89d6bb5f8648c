/*
 * Splits one live-view frame into header fields, tagged metadata and image bytes, then turns the
 * metadata into focus items for display. One reader walks the frame front to back: the header
 * reads leave it at byte 20, where the metadata parse goes on. The image offset and the geometry
 * are checked only after that parse, and the image is copied last. A refused frame therefore
 * leaves new metadata beside the previous image, so both may be used together only after a read
 * that returned true.
 */
#include "control/IPPTLiveViewStreamReader.h"

#include "foundation/Logging.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <numbers>

namespace libkavro {

namespace {

// The fixed size of each value whose stated length is not used; 0 for the tags read by their length.
constexpr std::array<uint32_t, 12> FixedValueSizes{0, 4, 4, 4, 64, 4, 16, 4, 0, 4, 4, 8};
constexpr uint32_t AfCrossTag = 8;
constexpr uint32_t AfFrameTag = 13;
// Lies past the twelve entries of `FixedValueSizes`, so the table lookup has to test its bound
// before indexing.
constexpr uint32_t AfCrossWithExtrasTag = 17;
constexpr uint32_t AfFrameSize = 32;

} // namespace

uint32_t IPPTLiveViewStreamMetadata::AfBlock::_uint32At(size_t position) const {
    // Each byte is widened before its shift, so a top byte of 0x80 or more stays unsigned. Bytes
    // 80 07 00 00 (hex) give 0x780, which is 1920. `position` may be at most 60, as four bytes are
    // read from a block of 64.
    return static_cast<uint32_t>(bytes[position]) | static_cast<uint32_t>(bytes[position + 1]) << 8 |
           static_cast<uint32_t>(bytes[position + 2]) << 16 | static_cast<uint32_t>(bytes[position + 3]) << 24;
}

int64_t IPPTLiveViewStreamMetadata::recordingSeconds() const {
    if (!recordingTime) return 0;
    // The fourth byte is not used. Bytes 1, 2, 3 give 3600 + 120 + 3 = 3723 seconds.
    return (*recordingTime)[0] * int64_t{3600} + (*recordingTime)[1] * int64_t{60} + (*recordingTime)[2];
}

bool IPPTLiveViewStreamMetadata::holdsItsGeometry() const {
    if (!afBlock) return true; // nothing of the frame's geometry is used without it
    const auto& block = *afBlock;
    const uint32_t width = block.afReferenceWidth();
    const uint32_t height = block.afReferenceHeight();
    for (const uint32_t size : {block.sensorWidth(), block.sensorHeight(), width, height}) {
        if (size > MaxDimension) return false;
    }
    if (width == 0 || height == 0) return true; // no focus item is made
    // The value is widened to int64_t because an int32_t compared with a uint32_t would turn
    // unsigned, and a negative coordinate would look huge. Both ends count as inside: with a size
    // of 1000, 0 and 1000 pass, -1 and 1001 do not.
    const auto inside = [](int64_t value, uint32_t size) { return value >= 0 && value <= size; };
    // A cross with -1 on either axis goes unchecked, which is sound only because
    // `liveViewFocusItems` skips it by the same test. Change the two conditions together.
    if (block.afCrossX() != -1 && block.afCrossY() != -1 &&
        (!inside(block.afCrossX(), width) || !inside(block.afCrossY(), height)))
        return false;
    // Centre and size are tested separately, so a frame centred on the edge may reach beyond the
    // reference. An empty list passes.
    return std::ranges::all_of(afFrames, [&](const AfFrame& frame) {
        return inside(frame.s1, width) && inside(frame.s3, height) && frame.u1 <= width && frame.u3 <= height;
    });
}

namespace {

// A value of fixed size (see `FixedValueSizes`), whose bytes are there.
void readFixedValue(IPPTLiveViewStreamMetadata& metadata, uint32_t tag, RawDataReader& reader) {
    // The caller has checked that the bytes are there. Each case must consume exactly the size its
    // tag has in `FixedValueSizes`, or the next tag would be read from the wrong place. If a tag
    // comes twice, the later value wins.
    switch (tag) {
    case 1: metadata.value1 = reader.getUint32(); break;
    case 2: metadata.value2 = reader.getInt32(); break;
    case 3: metadata.value3 = reader.getInt32(); break;
    case 4:
        metadata.afBlock.emplace().bytes.fill(0);
        reader.copyTo(metadata.afBlock->bytes.data(), 64);
        break;
    case 5: metadata.value5 = reader.getUint32(); break;
    case 6: reader.copyTo(metadata.value6.data(), metadata.value6.size()); break;
    case 7: reader.copyTo(metadata.recordingTime.emplace().data(), 4); break;
    case 9: metadata.value9 = reader.getUint32(); break;
    case 10: metadata.value10 = reader.getUint32(); break;
    case 11:
        // Two reads in stream order make up the 8 bytes of this tag.
        metadata.value11a = reader.getUint32();
        metadata.value11b = reader.getUint32();
        break;
    default: break;
    }
}

// The autofocus crosses of `length` bytes, there in the frame; false when they do not fit their element size.
bool readAfCrosses(IPPTLiveViewStreamMetadata& metadata, uint32_t tag, uint32_t length, RawDataReader& reader) {
    const uint32_t size = tag == AfCrossTag ? 8 : 16;
    // A list too short for a single element ends the whole parse, as the caller returns on false.
    if (length < size) return false;
    // 24 bytes give three crosses of tag 8, and 48 bytes give three of tag 17.
    metadata.afCrosses.resize(length / size);
    for (auto& cross : metadata.afCrosses) {
        if (tag == AfCrossTag) {
            // Braces evaluate their items left to right, so x is read before y. Replacing the
            // whole element also clears `a` and `b` left by a tag 17 earlier in the same frame.
            cross =
                IPPTLiveViewStreamMetadata::AFCross{reader.getInt32(), reader.getInt32(), std::nullopt, std::nullopt};
        } else {
            // The stream order a, x, b, y differs from the order of the struct's fields, so these
            // reads must not be rearranged to match it.
            cross.a = reader.getInt32();
            cross.x = reader.getInt32();
            cross.b = reader.getInt32();
            cross.y = reader.getInt32();
        }
    }
    return true;
}

// The autofocus frames of `length` bytes, there in the frame; false when they do not fit their element size.
bool readAfFrames(IPPTLiveViewStreamMetadata& metadata, uint32_t length, RawDataReader& reader) {
    // Must come before the subtractions below: `length` is unsigned, and 3 - 4 would wrap to a
    // huge count.
    if (length < 4) {
        LogStream::warn(DefaultLogTag) << "IPPTLiveViewStreamMetadata: received AFFrameList of insufficient size "
                                       << length;
        return false;
    }
    if ((length - 4) % AfFrameSize != 0) {
        LogStream::warn(DefaultLogTag) << "IPPTLiveViewStreamMetadata: received AFFrameList of " << (length - 4)
                                       << " frame bytes, which is not a multiple of the "
                                       << "element size";
        return false;
    }
    metadata.afFrameWord = reader.getUint32();
    // The leading word takes 4 bytes and each frame 32, so a length of 68 gives two frames and a
    // length of 4 an empty list.
    metadata.afFrames.resize((length - 4) / AfFrameSize);
    for (auto& frame : metadata.afFrames) {
        frame.s1 = reader.getInt32();
        frame.s2 = reader.getInt32();
        frame.s3 = reader.getInt32();
        frame.s4 = reader.getInt32();
        frame.u1 = reader.getUint32();
        frame.u2 = reader.getUint32();
        frame.u3 = reader.getUint32();
        frame.u4 = reader.getUint32();
    }
    return true;
}

} // namespace

void IPPTLiveViewStreamMetadata::read(RawDataReader& reader) {
    *this = IPPTLiveViewStreamMetadata{};
    // Gives 0 once the cursor is at or past the end, where a plain unsigned subtraction could
    // wrap.
    const auto left = [&reader] {
        return reader.totalBytes() > reader.cursor ? reader.totalBytes() - reader.cursor : 0;
    };
    // A tag and its length take 8 bytes; a shorter tail is ignored. Each round consumes at least
    // these 8, so the loop ends on any input.
    while (left() >= 8) {
        const uint32_t tag = reader.getUint32();
        const uint32_t length = reader.getUint32();
        // The reader spans the whole frame, image included, and the image offset plays no part
        // here. Tag 0 is the regular way to stop ahead of other data.
        if (tag == 0) return;
        if (tag < FixedValueSizes.size() && FixedValueSizes[tag] != 0) {
            // The size comes from the table, not from `length`: tag 4 moves the cursor by 64
            // whatever length was stated. Values read before an early return are kept.
            if (left() < FixedValueSizes[tag]) return;
            readFixedValue(*this, tag, reader);
            continue;
        }
        // Comparing with the bytes left, rather than adding `length` to the cursor, cannot
        // overflow for a length near the uint32_t limit.
        if (length > left()) return; // a value that would run past the frame
        if (tag == AfCrossTag || tag == AfCrossWithExtrasTag) {
            if (!readAfCrosses(*this, tag, length, reader)) return;
        } else if (tag == AfFrameTag) {
            if (!readAfFrames(*this, length, reader)) return;
        } else {
            reader.skip(length);
        }
    }
}

bool IPPTLiveViewStreamReader::read(std::span<const uint8_t> frame) {
    if (frame.size() < HeaderSize) {
        LogStream::warn(DefaultLogTag) << "IPPTLiveViewData: not enough bytes in metadata header";
        return false;
    }
    RawDataReader reader(frame, LSB_FIRST);
    // The widths 1, 1, 2, 2, 4, 4, 2 and 4 add up to `HeaderSize`, so the metadata starts right
    // after the last read.
    _field1 = reader.getUint8();
    _field2 = reader.getUint8();
    _field3 = reader.getUint16();
    _field4 = reader.getUint16();
    _field5 = reader.getUint32();
    _field6 = reader.getUint32();
    _field7 = reader.getUint16();
    _imageDataOffset = reader.getUint32();
    _metadata.read(reader);
    // An offset equal to the frame size passes and gives an empty image.
    if (_imageDataOffset == 0 || _imageDataOffset > frame.size()) {
        LogStream::warn(DefaultLogTag) << "IPPTLiveViewData: invalid image data offset " << _imageDataOffset;
        return false;
    }
    if (!_metadata.holdsItsGeometry()) {
        // The block is present here, since `holdsItsGeometry` returns true without one.
        const auto& block = *_metadata.afBlock;
        LogStream::warn(DefaultLogTag) << fmt::format(
            "IPPTLiveViewData: frame geometry out of range - sensor {}x{}, AF reference {}x{}, AF cross ({}, {}), {} "
            "AF frames",
            block.sensorWidth(), block.sensorHeight(), block.afReferenceWidth(), block.afReferenceHeight(),
            block.afCrossX(), block.afCrossY(), _metadata.afFrames.size());
        return false;
    }
    const auto image = frame.subspan(_imageDataOffset);
    _image.resize(0); // keeps the storage for the next frame
    _image.append(image.size(), [&image](uint8_t* out) { std::copy(image.begin(), image.end(), out); });
    return true;
}

ImageOrientation mapImageOrientation(SettingValue value) {
    switch (value) {
    case SettingValue::ORIENTATION_TOP: return ImageOrientation::TOP;
    case SettingValue::ORIENTATION_RIGHT: return ImageOrientation::RIGHT;
    case SettingValue::ORIENTATION_BOTTOM: return ImageOrientation::BOTTOM;
    case SettingValue::ORIENTATION_LEFT: return ImageOrientation::LEFT;
    // UNKNOWN sets no angle in `liveViewFocusItems`, so it leaves the items unturned, just like
    // TOP or no orientation.
    default: return ImageOrientation::UNKNOWN;
    }
}

std::vector<StreamFocusItem> liveViewFocusItems(const IPPTLiveViewStreamMetadata& metadata,
                                                std::optional<ImageOrientation> orientation, AutoFocusState state) {
    std::vector<StreamFocusItem> items;
    if (!metadata.afBlock) return items;
    const auto& block = *metadata.afBlock;
    const float width = static_cast<float>(block.afReferenceWidth());
    const float height = static_cast<float>(block.afReferenceHeight());
    // Has to precede the divisions below, as `holdsItsGeometry` lets a zero reference through.
    if (block.afReferenceWidth() == 0 || block.afReferenceHeight() == 0) return items;

    std::optional<float> angle;
    if (orientation == ImageOrientation::RIGHT) angle = static_cast<float>(90.0 * std::numbers::pi / 180.0);
    if (orientation == ImageOrientation::BOTTOM) angle = static_cast<float>(180.0 * std::numbers::pi / 180.0);
    if (orientation == ImageOrientation::LEFT) angle = static_cast<float>(270.0 * std::numbers::pi / 180.0);
    const auto rotated = [&angle](PointFloat2d p) {
        if (!angle) return p;
        // Turns about the middle of the picture. With RIGHT, (0.7, 0.5) has dx 0.2 and dy 0, and
        // lands on (0.5, 0.7).
        const float dx = p.x - 0.5f;
        const float dy = p.y - 0.5f;
        const float c = std::cos(*angle);
        const float s = std::sin(*angle);
        return PointFloat2d{dx * c - dy * s + 0.5f, dx * s + dy * c + 0.5f};
    };

    if (block.afCrossX() != -1 && block.afCrossY() != -1) {
        const PointFloat2d centre{static_cast<float>(block.afCrossX()) / width,
                                  static_cast<float>(block.afCrossY()) / height};
        // The cross has no size in the metadata, so it gets a fixed tenth of the picture each way.
        // Its centre is a fraction: 300 of 1000 becomes 0.3.
        items.emplace_back(StreamFocusItemType::CROSS, rotated(centre), SizeFloat2d{0.1f, 0.1f}, state);
    }
    for (const auto& frame : metadata.afFrames) {
        const PointFloat2d centre{static_cast<float>(frame.s1) / width, static_cast<float>(frame.s3) / height};
        const SizeFloat2d size{static_cast<float>(frame.u1) / width, static_cast<float>(frame.u3) / height};
        items.emplace_back(StreamFocusItemType::FRAME, rotated(centre), size, state);
    }
    return items;
}

} // namespace libkavro
