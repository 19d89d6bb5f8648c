/*
 * Decodes an object's info in two steps: one length check admits the whole fixed part, then the
 * strings are read one after another from the same reader. Each string starts where the previous
 * one ended, so the order of the reads is the wire format.
 */
#include "foundation/IPPTObjectInfo.h"

#include "foundation/IPPTString.h"
#include "foundation/RawDataReader.h"

#include <stdexcept>

namespace libkavro {

namespace {

// Reads field by field because the wire has no padding: the fields add up to 52 bytes, while the
// struct usually takes 56 in memory.
IPPTObjectInfoDataset readDataset(RawDataReader& reader) {
    IPPTObjectInfoDataset dataset;
    reader.get(dataset.storageId);
    reader.get(dataset.objectFormat);
    reader.get(dataset.protectionStatus);
    reader.get(dataset.objectCompressedSize);
    reader.get(dataset.thumbFormat);
    reader.get(dataset.thumbCompressedSize);
    reader.get(dataset.thumbPixWidth);
    reader.get(dataset.thumbPixHeight);
    reader.get(dataset.imagePixWidth);
    reader.get(dataset.imagePixHeight);
    reader.get(dataset.imageBitDepth);
    reader.get(dataset.parentObject);
    reader.get(dataset.associationType);
    reader.get(dataset.associationDesc);
    reader.get(dataset.sequenceNumber);
    return dataset;
}

// The next PTP string; none when it does not lie whole within the bytes or is no UTF-16.
std::optional<std::string> nextString(RawDataReader& reader) {
    // Only these two failures count as a missing string; other exceptions reach the caller.
    try {
        return readIPPTString(reader);
    } catch (const DataSource::ReadError&) {
        return std::nullopt;
    } catch (const std::range_error&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<IPPTObjectInfo> parseIPPTObjectInfo(std::span<const uint8_t> bytes) {
    RawDataReader reader(bytes, LSB_FIRST);
    if (!reader.hasBytesAvailable(IPPTObjectInfoDataset::wireSize)) return std::nullopt;
    IPPTObjectInfo info;
    info.dataset = readDataset(reader);
    auto filename = nextString(reader);
    if (!filename) return std::nullopt;
    info.filename = std::move(*filename);
    // The capture date comes first on the wire, although the struct declares it last. The second
    // date is tried only after the first succeeds, since otherwise its start is unknown.
    if (auto captureDate = nextString(reader)) {
        info.captureDate = std::move(*captureDate);
        if (auto modificationDate = nextString(reader)) info.modificationDate = std::move(*modificationDate);
    }
    return info;
}

} // namespace libkavro
