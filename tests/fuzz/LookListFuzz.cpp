// The camera's listing of its looks: any answer either yields looks or fails with DATA_INVALID (a name that is not
// UTF-16 included); nothing else escapes, and every look's id is the eight-digit form of a number.
#include "control/IPPTLooksManager.h"
#include "foundation/Result.h"

#include <cstdlib>

using namespace libkavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        for (const auto& [handle, look] : decodeLookList(std::span<const uint8_t>(data, size))) {
            if (look.id.size() < 8) std::abort();
        }
    } catch (const LibkavroException& e) {
        if (e.getResult().code != ResultCode::DATA_INVALID) std::abort();
    }
    return 0;
}
