/*
 * Turns the bytes of a device info dataset into an `IPPTDeviceInfo` by moving a single cursor
 * through them from the first field to the last.
 */
#include "connection/IPPTDeviceInfo.h"

#include "foundation/IPPTString.h"
#include "foundation/Result.h"

#include <stdexcept>

namespace libkavro {

IPPTDeviceInfo parseIPPTDeviceInfo(std::span<const uint8_t> bytes) {
    IPPTByteCursor cursor(bytes.data(), bytes.data() + bytes.size());
    IPPTDeviceInfo info;
    try {
        // Each read starts where the previous one stopped, so the order of these lines is the
        // format. The first three take 2, 4 and 2 bytes, which puts the description at offset 8;
        // after that text the offsets depend on the data.
        info.standardVersion = detail::readIPPT<uint16_t>(cursor);
        info.vendorExtensionId = detail::readIPPT<uint32_t>(cursor);
        info.vendorExtensionVersion = detail::readIPPT<uint16_t>(cursor);
        info.vendorExtensionDesc = detail::readIPPTString(cursor);
        info.functionalMode = detail::readIPPT<uint16_t>(cursor);
        info.operationsSupported = parseIPPTArray<uint16_t>(cursor);
        info.eventsSupported = parseIPPTArray<uint16_t>(cursor);
        info.devicePropertiesSupported = parseIPPTArray<uint16_t>(cursor);
        info.captureFormats = parseIPPTArray<uint16_t>(cursor);
        info.imageFormats = parseIPPTArray<uint16_t>(cursor);
        info.manufacturer = detail::readIPPTString(cursor);
        info.model = detail::readIPPTString(cursor);
        info.deviceVersion = detail::readIPPTString(cursor);
        info.serialNumber = detail::readIPPTString(cursor);
    } catch (const std::range_error&) {
        // An unpaired surrogate: the camera's text is as unusable as a short one.
        throw LibkavroException("Cannot parse IPPT data: invalid UTF-16 text", ResultCode::DATA_INVALID);
    }
    return info;
}

} // namespace libkavro
