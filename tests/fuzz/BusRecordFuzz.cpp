// Whatever a peer sends on the simulated USB bus, the record reader ends with an announcement and records within
// their limits, a clean end, or a BusError; it never reads past the bytes that arrived.
#include "simbus/Wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

using namespace simcam::bus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    // The first byte chooses whether the stream opens with an announcement, as a device's does.
    const bool announced = !input.empty() && (input[0] & 1) != 0;
    MemorySource source(input.empty() ? input : input.subspan(1));
    RecordReader reader(source);
    try {
        if (announced) {
            const auto announcement = reader.readAnnouncement();
            if (announcement && (announcement->productName.size() > MaxAnnouncedText ||
                                 announcement->devicePath.size() > MaxAnnouncedText)) {
                std::abort();
            }
        }
        while (auto record = reader.next()) {
            if (record->bytes.size() > MaxRecordPayload) std::abort();
            if (record->kind == RecordKind::END && !record->bytes.empty()) std::abort();
        }
    } catch (const BusError&) {
    }
    return 0;
}
