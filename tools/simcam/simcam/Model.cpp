/*
 * Turns scripted camera data into PTP bytes and back, and decides whether a value may be set on a
 * property. The dataset encoders append their fields to one ByteWriter in wire order, so
 * reordering the calls changes what the host reads. Properties build on PtpValue, whose data type
 * selects both the variant alternative and the element width. Object contents are produced on
 * request from a stored head and a seed.
 */
#include "simcam/Model.h"

#include <algorithm>

#include "simcam/SeededBytes.h"

namespace simcam {

namespace {

// Integers compare by the signedness of their type.
bool lessThan(uint16_t dataType, uint64_t a, uint64_t b) {
    const size_t width = ptpElementWidth(dataType);
    const bool isSigned = (dataType & 0x1) == 1;
    if (!isSigned) return a < b;
    // Moves the element's top bit up to bit 63 and shifts back arithmetically, so the bits above
    // the element's width do not matter. For a one-byte type the shift is 56, and 0xFE becomes -2,
    // which sorts below 1.
    const auto sign = [width](uint64_t v) {
        const unsigned shift = static_cast<unsigned>(64 - 8 * width);
        return static_cast<int64_t>(v << shift) >> shift;
    };
    return sign(a) < sign(b);
}

} // namespace

size_t ptpElementWidth(uint16_t dataType) {
    // Dropping the array flag gives an array type the width of its element: 0x4006 becomes 0x0006,
    // four bytes.
    switch (dataType & ~dt::ARRAY) {
    case dt::INT8:
    case dt::UINT8: return 1;
    case dt::INT16:
    case dt::UINT16: return 2;
    case dt::INT32:
    case dt::UINT32: return 4;
    case dt::INT64:
    case dt::UINT64: return 8;
    default: return 0;
    }
}

void PtpValue::encode(ByteWriter& writer) const {
    // Strings must be handled before the array test: the PTP string type 0xFFFF has the array bit
    // set too. A type that disagrees with the stored alternative makes std::get throw.
    if (dataType == dt::STR) {
        writer.string(std::get<std::string>(value));
        return;
    }
    const size_t width = ptpElementWidth(dataType);
    if (dataType & dt::ARRAY) {
        const auto& values = std::get<std::vector<uint64_t>>(value);
        writer.u32(static_cast<uint32_t>(values.size()));
        for (auto v : values) writer.uint(v, width);
    } else {
        writer.uint(std::get<uint64_t>(value), width);
    }
}

std::vector<uint8_t> PtpValue::encode() const {
    ByteWriter writer;
    encode(writer);
    return writer.take();
}

PtpValue PtpValue::decode(uint16_t dataType, ByteReader& reader) {
    if (dataType == dt::STR) return text(reader.string());
    const size_t width = ptpElementWidth(dataType);
    // Has to come before the array branch, which divides by the width.
    if (width == 0) throw DecodeError("data type " + std::to_string(dataType) + " is not modelled");
    if (!(dataType & dt::ARRAY)) return PtpValue{dataType, reader.uint(width)};
    const uint32_t count = reader.u32();
    // Checked before the vector is allocated, so a huge count cannot demand memory the data does
    // not back. Dividing avoids overflow: with 10 bytes left and width 4, at most 2 elements fit.
    if (count > reader.remaining() / width)
        throw DecodeError("array of " + std::to_string(count) + " elements does not fit");
    std::vector<uint64_t> values(count);
    for (auto& v : values) v = reader.uint(width);
    return PtpValue{dataType, std::move(values)};
}

bool PropertyDesc::allows(const PtpValue& value) const {
    if (value.dataType != dataType()) return false;
    if (const auto* range = std::get_if<Range>(&form)) {
        const auto* v = std::get_if<uint64_t>(&value.value);
        const auto* min = std::get_if<uint64_t>(&range->min.value);
        const auto* max = std::get_if<uint64_t>(&range->max.value);
        const auto* step = std::get_if<uint64_t>(&range->step.value);
        if (!v || !min || !max || !step) return false; // a range form only makes sense for integers
        if (lessThan(dataType(), *v, *min) || lessThan(dataType(), *max, *v)) return false;
        // A step of 0 accepts everything between the bounds. Otherwise the distance from the
        // minimum counts, not the value itself: minimum 10 and step 5 accept 20 and refuse 22.
        return *step == 0 || (*v - *min) % *step == 0;
    }
    if (const auto* values = std::get_if<std::vector<PtpValue>>(&form)) {
        return std::find(values->begin(), values->end(), value) != values->end();
    }
    return true;
}

std::vector<uint8_t> PropertyDesc::encode() const {
    if (raw) return *raw;
    ByteWriter writer;
    writer.u16(code).u16(dataType()).u8(writable ? 1 : 0);
    factoryDefault.encode(writer);
    current.encode(writer);
    if (const auto* range = std::get_if<Range>(&form)) {
        // The form flag tells the host what follows: 1 for minimum, maximum and step, 2 for a u16
        // count and the listed values, 0 for nothing.
        writer.u8(1);
        range->min.encode(writer);
        range->max.encode(writer);
        range->step.encode(writer);
    } else if (const auto* values = std::get_if<std::vector<PtpValue>>(&form)) {
        writer.u8(2).u16(static_cast<uint16_t>(values->size()));
        for (const auto& v : *values) v.encode(writer);
    } else {
        writer.u8(0);
    }
    return writer.take();
}

std::vector<uint8_t> DeviceInfo::encode() const {
    if (raw) return *raw;
    ByteWriter writer;
    writer.u16(standardVersion).u32(vendorExtensionId).u16(vendorExtensionVersion).string(vendorExtensionDesc);
    writer.u16(functionalMode);
    writer.u16Array(operationsSupported).u16Array(eventsSupported).u16Array(devicePropertiesSupported);
    writer.u16Array(captureFormats).u16Array(imageFormats);
    writer.string(manufacturer).string(model).string(deviceVersion).string(serialNumber);
    return writer.take();
}

// The id is not among the written fields.
std::vector<uint8_t> StorageInfo::encode() const {
    ByteWriter writer;
    writer.u16(storageType).u16(filesystemType).u16(accessCapability);
    writer.u64(maxCapacity).u64(freeSpaceInBytes).u32(freeSpaceInImages);
    writer.string(description).string(volumeLabel);
    return writer.take();
}

// Splits the request at the end of the head. With a 10-byte head, offset 6 and 16 bytes wanted, 4
// bytes are copied and 12 are generated from offset 10. The object's size is not consulted, so
// callers keep the range within it.
void ObjectEntry::fill(uint64_t offset, std::span<uint8_t> out) const {
    size_t done = 0;
    if (offset < head.size()) {
        done = static_cast<size_t>(std::min<uint64_t>(head.size() - offset, out.size()));
        std::copy_n(head.begin() + static_cast<std::ptrdiff_t>(offset), done, out.begin());
    }
    fillSeeded(seed, offset + done, out.subspan(done));
}

std::vector<uint8_t> ObjectEntry::encode() const {
    ByteWriter writer;
    writer.u32(storageId).u16(format).u16(protection);
    writer.u32(size >= 0xFFFFFFFFULL ? 0xFFFFFFFF : static_cast<uint32_t>(size));
    writer.u16(0).u32(0).u32(0).u32(0); // no thumbnail
    // The third field, the bit depth, is 24 when a width is set and 0 otherwise.
    writer.u32(imageWidth).u32(imageHeight).u32(imageWidth ? 24 : 0);
    writer.u32(parent).u16(0).u32(0).u32(0); // no association, sequence 0
    writer.string(filename).string(captureDate).string(modificationDate).string("");
    return writer.take();
}

} // namespace simcam
