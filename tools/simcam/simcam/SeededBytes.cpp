#include "simcam/SeededBytes.h"

namespace simcam {

namespace {

// splitmix64: cheap, and every 8-byte word of an object depends on both the seed and the word's index.
uint64_t wordAt(uint64_t seed, uint64_t index) {
    uint64_t z = seed + (index + 1) * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

} // namespace

uint8_t seededByte(uint64_t seed, uint64_t offset) {
    return static_cast<uint8_t>(wordAt(seed, offset / 8) >> (8 * (offset % 8)));
}

void fillSeeded(uint64_t seed, uint64_t offset, std::span<uint8_t> out) {
    size_t i = 0;
    while (i < out.size()) {
        const uint64_t position = offset + i;
        const uint64_t word = wordAt(seed, position / 8);
        for (uint64_t b = position % 8; b < 8 && i < out.size(); ++b, ++i) {
            out[i] = static_cast<uint8_t>(word >> (8 * b));
        }
    }
}

} // namespace simcam
