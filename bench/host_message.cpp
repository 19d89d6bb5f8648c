// The host message codec against the floor a plain memcpy of the same bytes sets: one message
// carrying a 50 MB data element, and one carrying a table of 10,000 small entries.
#include "DoDozORTable.h"
#include "HostMessage.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A decimal 50 MB, not 50 MiB. It fits an int, the type in which `DoDozORData` is given its length
// here.
constexpr int kDataBytes = 50 * 1000 * 1000;
constexpr int kTableEntries = 10'000;

// The bytes run through a fixed pattern: 131 is odd, so `i * 131` cut to one byte takes all 256
// values before it repeats, and each run gets the same payload.
std::unique_ptr<DoDozORTable> dataPayload() {
    std::vector<unsigned char> bytes(kDataBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(i * 131);
    }
    auto payload = std::make_unique<DoDozORTable>();
    payload->Set("data", std::make_unique<DoDozORData>(bytes.data(), kDataBytes));
    return payload;
}

// The keys `key0` to `key9999` all differ, so no `Set` can replace an earlier entry and the table
// holds the full 10,000.
std::unique_ptr<DoDozORTable> tablePayload() {
    auto payload = std::make_unique<DoDozORTable>();
    for (int i = 0; i < kTableEntries; ++i) {
        payload->Set(("key" + std::to_string(i)).c_str(), std::make_unique<DoDozORNumber>(i));
    }
    return payload;
}

// The message the decoding and copying runs work on. It takes the same arguments as the `write` in
// `encode`, so the rates of all four runs of a payload count the same bytes.
std::vector<std::byte> encoded(const DoDozOR& payload) {
    std::vector<std::byte> bytes;
    HostMessage::write(bytes, 7, DoDozORString("ok"), &payload);
    return bytes;
}

// Encodes into a buffer that keeps its capacity between runs, as a shell's send buffer would.
void encode(benchmark::State& state, const DoDozOR& payload) {
    std::vector<std::byte> bytes;
    for (auto _ : state) {
        // Drops the contents but not the capacity: only the first iteration pays for growing the
        // buffer.
        bytes.clear();
        HostMessage::write(bytes, 7, DoDozORString("ok"), &payload);
        benchmark::DoNotOptimize(bytes.data());
    }
    // Read after the loop, when `bytes` holds the last message; before it the size would be 0.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

void decode(benchmark::State& state, const std::vector<std::byte>& bytes) {
    for (auto _ : state) {
        // A new reader each time, so that every iteration decodes the message from its first byte.
        // The decoded message is destroyed at the end of the loop body, so freeing its elements is
        // timed too.
        HostByteReader reader(bytes);
        auto message = HostMessage::read(reader);
        benchmark::DoNotOptimize(message.payload.get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

// Copies into a buffer allocated once: the floor for encoding.
void memcpyReused(benchmark::State& state, const std::vector<std::byte>& bytes) {
    // The vector zero-fills its memory, so the pages are touched before the clock runs and the
    // loop times the copying alone.
    std::vector<std::byte> target(bytes.size());
    for (auto _ : state) {
        std::memcpy(target.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

// Copies into a freshly allocated buffer each time: the floor for decoding, which must hand out
// elements that own their bytes.
void memcpyFresh(benchmark::State& state, const std::vector<std::byte>& bytes) {
    for (auto _ : state) {
        // `malloc` and not a vector, which would write every byte twice, first as zero. With glibc
        // a block of 50 MB is mapped anew each time and unmapped by `free`, so its page faults
        // belong to this floor.
        auto* target = static_cast<std::byte*>(std::malloc(bytes.size()));
        std::memcpy(target, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(target);
        std::free(target);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

// Built at the first call and then shared. The benchmarks call this for an argument, before the
// timed loop is entered, so building the payload is never timed.
const DoDozORTable& dataMessage() {
    static const auto payload = dataPayload();
    return *payload;
}

const DoDozORTable& tableMessage() {
    static const auto payload = tablePayload();
    return *payload;
}

// Calls `dataMessage()` and so forces the payload to exist first; as plain globals the two would
// depend on their order in the file.
const std::vector<std::byte>& dataBytes() {
    static const auto bytes = encoded(dataMessage());
    return bytes;
}

const std::vector<std::byte>& tableBytes() {
    static const auto bytes = encoded(tableMessage());
    return bytes;
}

void BM_Data50MB_Encode(benchmark::State& state) { encode(state, dataMessage()); }
void BM_Data50MB_Decode(benchmark::State& state) { decode(state, dataBytes()); }
void BM_Data50MB_MemcpyReused(benchmark::State& state) { memcpyReused(state, dataBytes()); }
void BM_Data50MB_MemcpyFresh(benchmark::State& state) { memcpyFresh(state, dataBytes()); }
void BM_Table10k_Encode(benchmark::State& state) { encode(state, tableMessage()); }
void BM_Table10k_Decode(benchmark::State& state) { decode(state, tableBytes()); }
void BM_Table10k_MemcpyReused(benchmark::State& state) { memcpyReused(state, tableBytes()); }
void BM_Table10k_MemcpyFresh(benchmark::State& state) { memcpyFresh(state, tableBytes()); }

} // namespace

BENCHMARK(BM_Data50MB_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Data50MB_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Data50MB_MemcpyReused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Data50MB_MemcpyFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Table10k_Encode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Table10k_Decode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Table10k_MemcpyReused)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Table10k_MemcpyFresh)->Unit(benchmark::kMicrosecond);
