// The camera's DevicePropDesc dataset: every input parses within its bytes or is refused, and every offered value of a
// parsed result is named. The first input byte picks the property-code override.
#include "db/DbServiceImpl.h"
#include "settings/IPPTSettingUtils.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

using namespace libkavro;

namespace {

std::shared_ptr<DbService> database() {
    static const auto service = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "kavro-descriptor-fuzz-XXXXXX").string();
        if (!mkdtemp(folder.data())) std::abort();
        auto db = std::make_shared<DbServiceImpl>(folder);
        if (!db->initDB()) std::abort();
        return db;
    }();
    return service;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::optional<IPPTKavroPropCode> codeOverride;
    if (data[0] & 1) codeOverride = data[0] & 2 ? 0x500F : 0;
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    const auto result = IPPTSettingUtils::parseDevicePropDescResponse(database(), CameraModel::KAVRO_TRODA, bytes, 1024,
                                                                      -1024, codeOverride);
    if (result) {
        for (const auto& value : result->values) {
            if (value.name.empty()) std::abort();
        }
    }
    return 0;
}
