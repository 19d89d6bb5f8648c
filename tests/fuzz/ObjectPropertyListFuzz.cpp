// Object-property lists from the camera: any input either decodes or fails with DATA_INVALID (or a
// range error for bad UTF-16); a decoded list that can be written again reads back equal.
#include "foundation/IPPTSerialization.h"
#include "foundation/Result.h"

#include <cstdlib>
#include <stdexcept>

using namespace libkavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<IPPTObjectProperty> list;
    try {
        list = deserializeIPPT<std::vector<IPPTObjectProperty>>(std::span<const uint8_t>(data, size));
    } catch (const LibkavroException& e) {
        if (e.getResult().code != ResultCode::DATA_INVALID) std::abort();
        return 0;
    } catch (const std::range_error&) {
        return 0;
    }
    std::vector<uint8_t> written;
    try {
        serializeIPPT(list, std::back_inserter(written));
    } catch (const LibkavroException&) {
        return 0; // 128-bit values and texts too long in UTF-8 cannot be written
    }
    if (deserializeIPPT<std::vector<IPPTObjectProperty>>(written) != list) std::abort();
    return 0;
}
