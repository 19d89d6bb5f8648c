// Random bytes cut into random reads: the accumulator must queue the same messages as when the
// bytes come in one read, keep its buffer bounded, and never hand out a message without elements.
// Messages are compared by their dumps with each table's entries sorted (see canonicalDump).
#include "AgRCMessageAccumulator.h"
#include "DoDozORTable.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

// An element's dump with every table's entries sorted: data and table keys order by their
// addresses, so two reads of the same bytes may hold such entries in either order.
std::string canonicalDump(const DoDozOR& element) {
    if (element.tag() != DoDozORTag::Table) {
        return element.dumpToString();
    }
    const auto& table = static_cast<const DoDozORTable&>(element);
    std::vector<std::string> entries;
    for (const auto& [key, value] : table.entries()) {
        entries.push_back('\t' + canonicalDump(*key) + '\t' + canonicalDump(*value) + '\n');
    }
    std::sort(entries.begin(), entries.end());
    std::string text = "<Table Element - size: " + std::to_string(entries.size()) + ">\n";
    for (const auto& entry : entries) {
        text += entry;
    }
    return text;
}

std::vector<std::string> messagesOf(AgRCMessageAccumulator& accumulator) {
    std::vector<std::string> messages;
    while (auto message = accumulator.getNextMessage()) {
        if (!message->name || !message->data) {
            std::abort();
        }
        messages.push_back(std::to_string(message->id) + " " + canonicalDump(*message->name) + " " +
                           canonicalDump(*message->data));
    }
    return messages;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Dropped frames are logged; keep the fuzzer's output quiet.
    spdlog::register_logger(std::make_shared<spdlog::logger>("main", std::make_shared<spdlog::sinks::null_sink_mt>()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte seeds the read sizes: 1 to 256 bytes, varying from read to read.
    unsigned seed = data[0];
    const auto bytes = std::as_bytes(std::span(data + 1, size - 1));

    AgRCMessageAccumulator whole(nullptr);
    whole.formMessagesWithData(bytes);
    const auto expected = messagesOf(whole);

    AgRCMessageAccumulator chunked(nullptr);
    std::vector<std::string> got;
    for (std::size_t at = 0; at < bytes.size();) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(1 + (seed >> 16) % 256, bytes.size() - at);
        chunked.formMessagesWithData(bytes.subspan(at, n));
        at += n;
        if (chunked.bufferedByteCount() > 4 + static_cast<std::size_t>(AgRCMessageAccumulator::kMaxFrameLength) + n) {
            std::abort();
        }
        for (auto& message : messagesOf(chunked)) {
            got.push_back(std::move(message));
        }
    }
    if (got != expected) {
        std::abort();
    }
    return 0;
}
