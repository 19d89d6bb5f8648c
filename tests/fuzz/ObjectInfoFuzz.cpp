// The camera's ObjectInfo dataset: every input parses within its bytes or is refused; the texts read are UTF-8, and
// bytes appended after a parsed dataset never change the fixed part or a string that was already whole.
#include "foundation/IPPTObjectInfo.h"
#include "foundation/Utf.h"

#include <cstdlib>
#include <span>
#include <stdexcept>
#include <vector>

using namespace libkavro;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool isUtf8(const std::string& text) {
    try {
        toUtf16(text);
        return true;
    } catch (const std::range_error&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto info = parseIPPTObjectInfo(std::span<const uint8_t>(data, size));
    if (!info) return 0;
    require(size > IPPTObjectInfoDataset::wireSize);
    require(isUtf8(info->filename) && isUtf8(info->captureDate) && isUtf8(info->modificationDate));
    std::vector<uint8_t> longer(data, data + size);
    longer.push_back(0xFF);
    const auto again = parseIPPTObjectInfo(longer);
    require(again && again->dataset == info->dataset && again->filename == info->filename);
    if (!info->modificationDate.empty()) require(*again == *info);
    return 0;
}
