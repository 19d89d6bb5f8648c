#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace libkavro {

// The fixed part of a PTP ObjectInfo dataset, field by field in the camera's order (little-endian on the wire).
struct IPPTObjectInfoDataset {
    // Its length on the wire.
    static constexpr std::size_t wireSize = 52;

    uint32_t storageId = 0;
    uint16_t objectFormat = 0;
    uint16_t protectionStatus = 0;
    uint32_t objectCompressedSize = 0;
    uint16_t thumbFormat = 0;
    uint32_t thumbCompressedSize = 0;
    uint32_t thumbPixWidth = 0;
    uint32_t thumbPixHeight = 0;
    uint32_t imagePixWidth = 0;
    uint32_t imagePixHeight = 0;
    uint32_t imageBitDepth = 0;
    uint32_t parentObject = 0;
    uint16_t associationType = 0;
    uint32_t associationDesc = 0;
    uint32_t sequenceNumber = 0;

    friend bool operator==(const IPPTObjectInfoDataset&, const IPPTObjectInfoDataset&) = default;
};

// An object's info as the library reads it: the fixed part, then the dataset's first three strings (file name,
// capture date, modification date), each as UTF-8. The keywords after them are not read.
struct IPPTObjectInfo {
    IPPTObjectInfoDataset dataset;
    std::string filename;
    std::string modificationDate;
    std::string captureDate;

    friend bool operator==(const IPPTObjectInfo&, const IPPTObjectInfo&) = default;
};

// Decodes a GetObjectInfo answer through the bounded reader; nothing outside `bytes` is read, whatever they hold.
// - No value when the fixed part or the file name does not lie whole within the bytes, or the name is no UTF-16.
// - A date that runs past the end or is no UTF-16 stays empty, as does the date after it: a camera that cuts its
//   answer short still names its file.
std::optional<IPPTObjectInfo> parseIPPTObjectInfo(std::span<const uint8_t> bytes);

} // namespace libkavro
