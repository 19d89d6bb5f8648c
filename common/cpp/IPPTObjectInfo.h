#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace libkavro {

// The fixed part of a PTP ObjectInfo dataset as the camera sends it: 52 bytes, little-endian, kept as received.
#pragma pack(push, 1)
struct IPPTObjectInfoDataset {
    uint32_t storageId;
    uint16_t objectFormat;
    uint16_t protectionStatus;
    uint32_t objectCompressedSize;
    uint16_t thumbFormat;
    uint32_t thumbCompressedSize;
    uint32_t thumbPixWidth;
    uint32_t thumbPixHeight;
    uint32_t imagePixWidth;
    uint32_t imagePixHeight;
    uint32_t imageBitDepth;
    uint32_t parentObject;
    uint16_t associationType;
    uint32_t associationDesc;
    uint32_t sequenceNumber;
};
#pragma pack(pop)
static_assert(sizeof(IPPTObjectInfoDataset) == 52);

// An announced object's info as the tether program reads it: the fixed part, then the dataset's first three
// strings (file name, capture date, modification date), each as UTF-8.
struct IPPTObjectInfo {
    IPPTObjectInfoDataset dataset{};
    std::string filename;
    std::string modificationDate;
    std::string captureDate;
};

// Decodes a GetObjectInfo answer, reading nothing outside `bytes`. No value for fewer than 52 bytes or a file name
// that does not lie whole within them; a date that runs past the end stays empty, as does everything after it.
std::optional<IPPTObjectInfo> parseIPPTObjectInfo(std::span<const uint8_t> bytes);

} // namespace libkavro
