// Cutting host frames out of standard input against the floor a plain memcpy of the same bytes
// sets: 10,000 small requests and one 1.5 MB frame, both arriving in 4 KB reads. The accumulator's
// time per byte should stay flat (cutting is linear: consumed bytes are never parsed again).
#include "AgRCMessageAccumulator.h"
#include "DoDozORTable.h"
#include "FrameWriter.h"
#include "LibkavroGlue.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kRead = 4096;

std::vector<std::byte> smallFrames() {
    std::vector<std::byte> stream;
    for (int i = 0; i < 10'000; ++i) {
        DoDozORTable data;
        data.Set("device_id", std::make_unique<DoDozORString>("0123456789abcdef"));
        const auto frame = FrameWriter::frameOf(DoDozORString(i % 2 ? "listDevices" : "getCameraSettings"), i, &data);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

std::vector<std::byte> largeFrame() {
    std::vector<unsigned char> bytes(1'500'000);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(i * 131);
    }
    DoDozORTable data;
    data.Set("data", std::make_unique<DoDozORData>(bytes.data(), static_cast<int>(bytes.size())));
    return FrameWriter::frameOf(DoDozORString("connectDevice"), 1, &data);
}

void accumulate(benchmark::State& state, const std::vector<std::byte>& stream) {
    // The accumulator logs each frame it cuts at debug level; the figure is the cutting, not the console.
    logger->set_level(spdlog::level::off);
    std::size_t messages = 0;
    // One accumulator for the whole run, as the program has one for its life.
    AgRCMessageAccumulator accumulator(nullptr);
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += kRead) {
            accumulator.formMessagesWithData(std::span(stream).subspan(at, std::min(kRead, stream.size() - at)));
            while (auto message = accumulator.getNextMessage()) {
                ++messages;
                benchmark::DoNotOptimize(message.get());
            }
        }
    }
    benchmark::DoNotOptimize(messages);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void copy(benchmark::State& state, const std::vector<std::byte>& stream) {
    std::vector<std::byte> target(stream.size());
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += kRead) {
            std::memcpy(target.data() + at, stream.data() + at, std::min(kRead, stream.size() - at));
        }
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

const std::vector<std::byte> kSmall = smallFrames();
const std::vector<std::byte> kLarge = largeFrame();

} // namespace

BENCHMARK_CAPTURE(accumulate, small_frames, kSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(copy, small_frames, kSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(accumulate, large_frame, kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(copy, large_frame, kLarge)->Unit(benchmark::kMicrosecond);
