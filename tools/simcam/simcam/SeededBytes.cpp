#include "simcam/SeededBytes.h"

#include <bit>
#include <cstring>

namespace simcam {

namespace {

// splitmix64: cheap, and every 8-byte word of an object depends on both the seed and the word's index.
uint64_t wordAt(uint64_t seed, uint64_t index) {
    uint64_t z = seed + (index + 1) * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Words `index`, `index` + 1, ... of the object, into `out` (a whole number of words).
[[gnu::always_inline]] inline void fillWordsWith(uint64_t seed, uint64_t index, uint8_t* out, size_t words) {
    for (size_t i = 0; i < words; ++i) {
        const uint64_t word = wordAt(seed, index + i);
        std::memcpy(out + 8 * i, &word, 8);
    }
}

// A processor with 64-bit vector multiplies makes eight words at once, about six times as fast: the camera's sending
// of a large object is then bound by the socket, not by making its bytes. The same bytes either way. Chosen at the
// call, not by the loader: a resolver the loader runs comes before a sanitizer's runtime is ready.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) void fillWordsWide(uint64_t seed, uint64_t index,
                                                                                 uint8_t* out, size_t words) {
    fillWordsWith(seed, index, out, words);
}

bool hasWideMultiplies() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
    return has;
}
#endif

void fillWords(uint64_t seed, uint64_t index, uint8_t* out, size_t words) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (hasWideMultiplies()) {
        fillWordsWide(seed, index, out, words);
        return;
    }
#endif
    fillWordsWith(seed, index, out, words);
}

} // namespace

uint8_t seededByte(uint64_t seed, uint64_t offset) {
    return static_cast<uint8_t>(wordAt(seed, offset / 8) >> (8 * (offset % 8)));
}

void fillSeeded(uint64_t seed, uint64_t offset, std::span<uint8_t> out) {
    size_t i = 0;
    // Byte b of a word is bits 8b..8b+7: on a little-endian host whole words are their own bytes, so the middle
    // of a span is written a word at a time (the benchmarks' objects then cost the camera about a memcpy).
    if constexpr (std::endian::native == std::endian::little) {
        while (i < out.size() && (offset + i) % 8 != 0) {
            out[i] = seededByte(seed, offset + i);
            ++i;
        }
        const size_t words = (out.size() - i) / 8;
        fillWords(seed, (offset + i) / 8, out.data() + i, words);
        i += 8 * words;
    }
    while (i < out.size()) {
        const uint64_t position = offset + i;
        const uint64_t word = wordAt(seed, position / 8);
        for (uint64_t b = position % 8; b < 8 && i < out.size(); ++b, ++i) {
            out[i] = static_cast<uint8_t>(word >> (8 * b));
        }
    }
}

} // namespace simcam
