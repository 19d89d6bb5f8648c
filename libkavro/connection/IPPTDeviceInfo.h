#pragma once

#include "foundation/IPPTByteCursor.h"
#include "foundation/IPPTSerialization.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace libkavro {

// The camera's PTP DeviceInfo dataset as the connection keeps it: one member per dataset field, in the
// dataset's order, texts in UTF-8. Every member is zero or empty until the first parse.
struct IPPTDeviceInfo {
    uint16_t standardVersion = 0;
    uint32_t vendorExtensionId = 0;
    uint16_t vendorExtensionVersion = 0;
    std::string vendorExtensionDesc{};
    uint16_t functionalMode = 0;
    std::vector<uint16_t> operationsSupported{};
    std::vector<uint16_t> eventsSupported{};
    std::vector<uint16_t> devicePropertiesSupported{};
    std::vector<uint16_t> captureFormats{};
    std::vector<uint16_t> imageFormats{};
    std::string manufacturer{};
    std::string model{};
    std::string deviceVersion{};
    std::string serialNumber{};

    friend bool operator==(const IPPTDeviceInfo&, const IPPTDeviceInfo&) = default;
};

// One PTP array at the cursor (a uint32 count, then that many elements), which then stands behind it. An array
// whose elements run past the end throws LibkavroException DATA_INVALID.
template <typename T>
std::vector<T> parseIPPTArray(IPPTByteCursor& cursor) {
    return detail::readIPPT<std::vector<T>>(cursor);
}

// Reads a whole dataset. Bytes after the serial number are ignored. A dataset shorter than its counts and strings
// claim, or a text that is no valid UTF-16, throws LibkavroException DATA_INVALID; nothing is read beyond the end.
IPPTDeviceInfo parseIPPTDeviceInfo(std::span<const uint8_t> bytes);

} // namespace libkavro
