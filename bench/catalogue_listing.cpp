// The catalogue of 10,000 objects as the network road lists it: the whole listing into an empty catalogue (handles,
// 200 property-list pages decoded into it, ids, corrections and the date sort) against the floor of fetching the same
// answers through the same connection without decoding them, the two alternating (decoded, undecoded, decoded, ...);
// the date sort alone; and removed handles on catalogues of 1,000 and 10,000 objects, with their cost per event.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "connection/IPPTConnectionServiceImpl.h"
#include "media/IPPTMediaServiceImpl.h"
#include "media/MediaObjectMap.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "simcam/CatalogueOperations.h"
#include "support/NetworkConnectRig.h"

namespace {

constexpr uint32_t Objects = 10'000;

uint32_t handleOf(uint32_t i) { return 0x80000000 | (i + 1) << 4 | 2; }

std::string dateOf(uint32_t i) {
    // Not in handle order, so that the sort has work to do.
    const uint32_t s = (i * 7919) % Objects;
    return fmt::format("20240101T{:02}{:02}{:02}.0", s / 3600, s / 60 % 60, s % 60);
}

// A camera of `objects` JPG objects, connected without the listing.
struct Listed {
    explicit Listed(uint32_t objects = Objects) : objects(objects) {
        simcam::registerCatalogueOperations(*rig.camera);
        for (uint32_t i = 0; i < objects; ++i) {
            simcam::ObjectEntry entry;
            entry.handle = handleOf(i);
            entry.filename = fmt::format("L{:07}.JPG", i);
            entry.captureDate = dateOf(i);
            entry.size = 5'000'000 + i;
            rig.camera->addObject(entry);
        }
        const auto update = rig.connect(true);
        ok = update && update->code == libkavro::ResultCode::SUCCESS;
        connection = std::dynamic_pointer_cast<libkavro::IPPTConnectionServiceImpl>(rig.wrapper->getDelegate());
        media = std::dynamic_pointer_cast<libkavro::IPPTMediaServiceImpl>(rig.wrapper->getMediaService());
        ok = ok && connection && media;
    }
    // Lets the catalogue go, as a reconnect does before it lists.
    void clear() {
        media->setInitialized();
        media->initialize(true);
    }
    // Lists the camera into an empty catalogue, as a connect does.
    bool list() { return media->browseMediaObjects({}) && media->getAllMediaObjectIds().size() == objects; }
    // Lists the camera again from an empty catalogue.
    bool relist() {
        clear();
        return list();
    }
    const uint32_t objects;
    kavro_test::NetworkConnectRig rig;
    std::shared_ptr<libkavro::IPPTConnectionServiceImpl> connection;
    std::shared_ptr<libkavro::IPPTMediaServiceImpl> media;
    bool ok = false;
};

// The listing into an empty catalogue, as at a connect. Letting the previous catalogue go (a reconnect's part, not
// the listing's) is timed apart, as `clear_ms`.
void BM_ListingDecoded(benchmark::State& state) {
    Listed listed;
    if (!listed.ok) return state.SkipWithError("no connection");
    std::chrono::duration<double, std::milli> clearing{};
    for (auto _ : state) {
        state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        listed.clear();
        clearing += std::chrono::steady_clock::now() - start;
        state.ResumeTiming();
        if (!listed.list()) return state.SkipWithError("the listing failed");
    }
    state.counters["objects"] = Objects;
    state.counters["clear_ms"] = benchmark::Counter(clearing.count(), benchmark::Counter::kAvgIterations);
}

void BM_SameAnswersUndecoded(benchmark::State& state) {
    Listed listed;
    if (!listed.ok) return state.SkipWithError("no connection");
    using libkavro::IPPTOpCode;
    for (auto _ : state) {
        auto handles = libkavro::IPPTQOperationBuilder()
                           .operationCode(IPPTOpCode::GetObjectHandles)
                           .arguments({0xFFFFFFFF})
                           .build(listed.connection)
                           ->executeTyped();
        benchmark::DoNotOptimize(handles);
        uint32_t next = 0;
        int pages = 0;
        do {
            auto page = libkavro::IPPTQOperationBuilder()
                            .operationCode(IPPTOpCode::KAGetObjectPropList)
                            .arguments({next, 50, 0, 0x80, 1})
                            .build(listed.connection);
            const auto result = page->executeTyped();
            benchmark::DoNotOptimize(result);
            next = page->responseParams.size() >= 2 ? page->responseParams[0] : 0;
            ++pages;
        } while (next != 0);
        if (pages != static_cast<int>(Objects / 50)) return state.SkipWithError("wrong page count");
    }
}

void BM_DateSortOfTheCatalogue(benchmark::State& state) {
    std::vector<std::shared_ptr<libkavro::MediaObjectInfo>> objects;
    for (uint32_t i = 0; i < Objects; ++i) {
        auto object = std::make_shared<libkavro::MediaObjectInfo>();
        object->id = fmt::format("0x{:x}", i + 1);
        object->creationDate = dateOf(i);
        objects.push_back(object);
    }
    for (auto _ : state) {
        state.PauseTiming();
        libkavro::MediaObjectMap map;
        for (const auto& object : objects) map.add(object);
        state.ResumeTiming();
        map.sortByDate();
        benchmark::DoNotOptimize(map);
    }
}

void BM_RemovedHandles(benchmark::State& state) {
    const auto objects = static_cast<uint32_t>(state.range(0));
    Listed listed(objects);
    if (!listed.ok) return state.SkipWithError("no connection");
    for (auto _ : state) {
        state.PauseTiming();
        if (!listed.relist()) return state.SkipWithError("the listing failed");
        state.ResumeTiming();
        for (uint32_t i = 0; i < objects; ++i) listed.media->removeObjectHandle(handleOf(i));
    }
    if (!listed.media->getAllMediaObjectIds().empty()) state.SkipWithError("objects left");
    state.counters["events"] = objects;
    state.counters["us_per_event"] =
        benchmark::Counter(objects * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Rounds of the listing and its floor, one after the other, so that a change of the machine's load meets both.
const bool registered = [] {
    for (int round = 1; round <= 3; ++round) {
        benchmark::RegisterBenchmark(fmt::format("BM_ListingDecoded/round:{}", round).c_str(), BM_ListingDecoded)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
        benchmark::RegisterBenchmark(fmt::format("BM_SameAnswersUndecoded/round:{}", round).c_str(),
                                     BM_SameAnswersUndecoded)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    benchmark::RegisterBenchmark("BM_DateSortOfTheCatalogue", BM_DateSortOfTheCatalogue)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    for (int round = 1; round <= 2; ++round) {
        benchmark::RegisterBenchmark(fmt::format("BM_RemovedHandles/round:{}", round).c_str(), BM_RemovedHandles)
            ->Arg(1'000)
            ->Arg(10'000)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    return true;
}();

} // namespace
