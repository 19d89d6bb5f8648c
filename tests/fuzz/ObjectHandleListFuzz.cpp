// GetObjectHandles answers from the camera: any input either yields exactly the handles its count names, read from
// its bytes, or is refused.
#include "media/ObjectHandles.h"

#include <cstdlib>
#include <cstring>
#include <span>

using namespace libkavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto handles = decodeObjectHandleList(std::span<const uint8_t>(data, size));
    if (!handles) return 0;
    if (size != 4 + 4 * handles->size()) std::abort();
    for (size_t i = 0; i < handles->size(); ++i) {
        uint32_t expected = 0;
        std::memcpy(&expected, data + 4 + 4 * i, 4); // the fuzzing hosts are little-endian
        if ((*handles)[i] != expected) std::abort();
    }
    return 0;
}
