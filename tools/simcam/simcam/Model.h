#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "simbus/Bytes.h"
#include "simcam/Codes.h"

// The camera's datasets as tests script them, and their PTP encoding.
namespace simcam {

// Width in bytes of one element of a PTP integer type or integer array type; 0 for the string and for
// types the camera does not model (128-bit integers).
size_t ptpElementWidth(uint16_t dataType);

// One value of a device property: an integer (its bits, two's complement for the signed types), an array
// of integers, or a string, always with its PTP data type.
struct PtpValue {
    uint16_t dataType = dt::UINT8;
    std::variant<uint64_t, std::vector<uint64_t>, std::string> value = uint64_t{0};

    static PtpValue integer(uint16_t dataType, int64_t value) { return {dataType, static_cast<uint64_t>(value)}; }
    static PtpValue u8(uint8_t value) { return {dt::UINT8, uint64_t{value}}; }
    static PtpValue u16(uint16_t value) { return {dt::UINT16, uint64_t{value}}; }
    static PtpValue u32(uint32_t value) { return {dt::UINT32, uint64_t{value}}; }
    static PtpValue text(std::string value) { return {dt::STR, std::move(value)}; }
    static PtpValue array(uint16_t elementType, std::vector<uint64_t> values) {
        return {static_cast<uint16_t>(dt::ARRAY | elementType), std::move(values)};
    }

    void encode(ByteWriter& writer) const;
    std::vector<uint8_t> encode() const;
    // Throws DecodeError when the bytes end too early or the type is not modelled.
    static PtpValue decode(uint16_t dataType, ByteReader& reader);

    bool operator==(const PtpValue&) const = default;
};

// A device property with its descriptor (DevicePropDesc) and current value. `raw`, when set, is sent as the
// descriptor instead of the encoded one (for what the encoder cannot say: a GetSet of 2, a count beyond the
// bytes); values are still read and written through `current`.
struct PropertyDesc {
    struct Range {
        PtpValue min, max, step;
        bool operator==(const Range&) const = default;
    };

    uint16_t code = 0;
    bool writable = true;
    PtpValue factoryDefault;
    PtpValue current;
    std::variant<std::monostate, Range, std::vector<PtpValue>> form;
    std::optional<std::vector<uint8_t>> raw{};

    uint16_t dataType() const { return current.dataType; }
    // Whether a value of the right type may be set: inside the range, or among the enumerated values.
    bool allows(const PtpValue& value) const;
    std::vector<uint8_t> encode() const;
};

// The DeviceInfo dataset. Lists left empty are filled from what the camera models: the registered
// operations and the properties it holds. `raw`, when set, is sent instead of the encoded dataset.
struct DeviceInfo {
    uint16_t standardVersion = 100;
    uint32_t vendorExtensionId = 0;
    uint16_t vendorExtensionVersion = 100;
    std::string vendorExtensionDesc;
    uint16_t functionalMode = 0;
    std::vector<uint16_t> operationsSupported;
    std::vector<uint16_t> eventsSupported;
    std::vector<uint16_t> devicePropertiesSupported;
    std::vector<uint16_t> captureFormats;
    std::vector<uint16_t> imageFormats;
    std::string manufacturer;
    std::string model = "Simulated Camera";
    std::string deviceVersion = "1.00";
    std::string serialNumber = "000000000001";
    std::optional<std::vector<uint8_t>> raw;

    std::vector<uint8_t> encode() const;
};

// The StorageInfo dataset of one storage.
struct StorageInfo {
    uint32_t id = 0x00010001;
    uint16_t storageType = 0x0004;    // removable RAM (a memory card)
    uint16_t filesystemType = 0x0002; // generic hierarchical
    uint16_t accessCapability = 0x0000;
    uint64_t maxCapacity = 64ULL << 30;
    uint64_t freeSpaceInBytes = 32ULL << 30;
    uint32_t freeSpaceInImages = 0xFFFFFFFF;
    std::string description = "SD";
    std::string volumeLabel;

    std::vector<uint8_t> encode() const;
};

// One property of an object as the object property lists carry it: code, data type and the value's encoding.
struct ObjectProperty {
    uint16_t code = 0;
    uint16_t dataType = dt::UINT8;
    std::vector<uint8_t> value;

    static ObjectProperty of(uint16_t code, const PtpValue& value) { return {code, value.dataType, value.encode()}; }
    bool operator==(const ObjectProperty&) const = default;
};

// One object on a storage. Its bytes are never stored whole: the first `head.size()` bytes are `head` (a file
// header a test wants the host to read), every later byte i is seededByte(seed, i).
struct ObjectEntry {
    uint32_t handle = 0; // 0: the camera assigns the next free handle
    uint32_t storageId = 0x00010001;
    uint16_t format = 0x3801; // EXIF/JPEG
    uint16_t protection = 0;
    uint64_t size = 0;
    uint64_t seed = 0;
    uint32_t imageWidth = 0;
    uint32_t imageHeight = 0;
    uint32_t parent = 0;
    std::string filename;
    std::string captureDate;
    std::string modificationDate;
    std::vector<uint8_t> head;
    // What GetThumb answers for this object, by size code; a code without bytes gets the default thumbnail.
    std::map<uint32_t, std::vector<uint8_t>> thumbnails;
    // Listed in the object property lists after those the fields above give (see CatalogueOperations.h).
    std::vector<ObjectProperty> properties;

    // Bytes [offset, offset + out.size()) of the object.
    void fill(uint64_t offset, std::span<uint8_t> out) const;

    // The ObjectInfo dataset; sizes of 4 GiB and more are announced as 0xFFFFFFFF.
    std::vector<uint8_t> encode() const;
};

} // namespace simcam
