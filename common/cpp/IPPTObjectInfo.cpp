/*
 * Decodes an object info answer in two steps: the fixed part is copied whole, then a cursor moves
 * through the strings behind it, each one starting where the last ended.
 */
#include "IPPTObjectInfo.h"

#include "foundation/IPPTString.h"

#include <cstring>
#include <exception>

namespace libkavro {

namespace {

// The next PTP string at `cursor`; no value when it does not lie whole before `end`.
std::optional<std::string> nextString(const uint8_t*& cursor, const uint8_t* end) {
    // A parse failure becomes an empty optional, so the caller can reject a bad file name yet
    // tolerate a bad date.
    try {
        return parseIPPTString(cursor, end);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<IPPTObjectInfo> parseIPPTObjectInfo(std::span<const uint8_t> bytes) {
    if (bytes.size() < sizeof(IPPTObjectInfoDataset)) return std::nullopt;
    IPPTObjectInfo info;
    std::memcpy(&info.dataset, bytes.data(), sizeof(IPPTObjectInfoDataset));
    const uint8_t* cursor = bytes.data() + sizeof(IPPTObjectInfoDataset);
    const uint8_t* const end = bytes.data() + bytes.size();
    auto filename = nextString(cursor, end);
    if (!filename) return std::nullopt;
    info.filename = std::move(*filename);
    // The capture date comes first in the bytes, though the struct declares it last. The
    // modification date is tried only after it, since its start is known only once the capture
    // date has been read.
    if (auto captureDate = nextString(cursor, end)) {
        info.captureDate = std::move(*captureDate);
        if (auto modificationDate = nextString(cursor, end)) info.modificationDate = std::move(*modificationDate);
    }
    return info;
}

} // namespace libkavro
