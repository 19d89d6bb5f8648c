#pragma once

#include <cstdint>
#include <span>

namespace simcam {

// The content of a simulated object: byte `offset` of the object made from `seed` is a pure function of the
// two, so a test can check any byte it received without the camera ever holding the object.
uint8_t seededByte(uint64_t seed, uint64_t offset);

// Bytes [offset, offset + out.size()) of the object made from `seed`.
void fillSeeded(uint64_t seed, uint64_t offset, std::span<uint8_t> out);

} // namespace simcam
