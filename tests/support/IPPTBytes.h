#pragma once

#include "foundation/IPPTSerialization.h"

#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

namespace kavro_test {

// The vendor-PTP bytes of `value`.
std::vector<uint8_t> serialized(const auto& value) {
    std::vector<uint8_t> bytes;
    libkavro::serializeIPPT(value, std::back_inserter(bytes));
    return bytes;
}

// Decodes `bytes` as T from a heap copy of exactly their size, so that ASan sees any read past the end.
template <typename T>
T readWhole(const std::vector<uint8_t>& bytes) {
    const std::vector<uint8_t> exact(bytes);
    return libkavro::deserializeIPPT<T>(std::span<const uint8_t>(exact));
}

} // namespace kavro_test
