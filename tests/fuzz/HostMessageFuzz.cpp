// Feeds arbitrary bytes to the host message reader. Whatever it accepts must write back, read
// again to the same size, dump and copy; whatever it refuses must be refused with the stream error.
#include "DoDozOR.h"
#include "HostMessage.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

std::vector<std::byte> encode(const HostMessage& message) {
    std::vector<std::byte> bytes;
    HostMessage::write(bytes, message.id, *message.name, message.payload.get());
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    HostByteReader reader(std::as_bytes(std::span(data, size)));
    HostMessage message;
    try {
        message = HostMessage::read(reader);
    } catch (const HostStreamError&) {
        return 0;
    }
    const auto bytes = encode(message);
    HostByteReader again(bytes);
    const auto reread = HostMessage::read(again);
    if (again.remaining() != 0 || encode(reread).size() != bytes.size()) {
        std::abort();
    }
    const auto copy = message.payload->copy();
    if (copy->dumpToString().size() != message.payload->dumpToString().size()) {
        std::abort();
    }
    return 0;
}
