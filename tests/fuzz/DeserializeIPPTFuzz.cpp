// The vendor-PTP readers on camera bytes: the first byte picks the type to decode, the rest is the
// input. Every input must either decode inside its range or fail with the codec's exceptions.
#include "foundation/IPPTSerialization.h"
#include "foundation/Result.h"

#include <cstdlib>
#include <stdexcept>

using namespace libkavro;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// Reads T from [first, last); integers and integer arrays must write back to the very bytes read.
template <typename T>
void readPositional(const uint8_t* first, const uint8_t* last) {
    const auto [value, next] = deserializeIPPT<T>(first, last);
    require(next >= first && next <= last);
    if constexpr (IPPTInteger<T> || std::is_same_v<T, std::vector<uint16_t>> ||
                  std::is_same_v<T, std::vector<int64_t>>) {
        std::vector<uint8_t> written;
        serializeIPPT(value, std::back_inserter(written));
        require(written == std::vector<uint8_t>(first, next));
    }
}

template <typename T>
void readWhole(const uint8_t* first, const uint8_t* last) {
    (void)deserializeIPPT<T>(std::span<const uint8_t>(first, last));
}

void readValues(const uint8_t* first, const uint8_t* last) {
    const uint8_t* cursor = first;
    while (cursor < last) {
        const auto type = static_cast<IPPTDataType>(*cursor++);
        const uint8_t* before = cursor;
        if (!readIPPTValue(cursor, last, type)) require(cursor == before);
        require(cursor >= before && cursor <= last);
        if (cursor == before) break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t* first = data + 1;
    const uint8_t* last = data + size;
    try {
        switch (data[0] % 12) {
        case 0: readPositional<uint8_t>(first, last); break;
        case 1: readPositional<int16_t>(first, last); break;
        case 2: readPositional<uint32_t>(first, last); break;
        case 3: readPositional<int64_t>(first, last); break;
        case 4: readPositional<std::vector<uint16_t>>(first, last); break;
        case 5: readPositional<std::vector<int64_t>>(first, last); break;
        case 6: readPositional<std::vector<IPPTUint128>>(first, last); break;
        case 7: readPositional<std::string>(first, last); break;
        case 8: readPositional<IPPTObjectProperty>(first, last); break;
        case 9: readWhole<uint32_t>(first, last); break;
        case 10: readWhole<std::vector<uint8_t>>(first, last); break;
        case 11: readValues(first, last); break;
        }
    } catch (const LibkavroException& e) {
        require(e.getResult().code == ResultCode::DATA_INVALID);
    } catch (const std::range_error&) {
        // units that are not valid UTF-16
    }
    return 0;
}
