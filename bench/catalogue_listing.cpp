// The catalogue of 10,000 objects as the network road lists it: the whole listing into an empty catalogue (handles,
// 200 property-list pages decoded into it, ids, corrections and the date sort) against the floor of fetching the same
// answers through the same connection without decoding them, the two alternating (decoded, undecoded, decoded, ...);
// the date sort alone; and removed handles on catalogues of 1,000 and 10,000 objects, with their cost per event.
// Then at 10,000 and 50,000 objects, alternating over three rounds: the listing's time against the undecoded pages
// (their ratio) and against the bare records (the memory a listing keeps, built without a camera), the heap allocations
// per listed object (counted by this program's operator new: the listing thread's, and every thread's, simcam's
// included; the undecoded pages' beside them), the listing thread's page faults per listed object (each a first touch
// of memory the allocator took from the system), and the resident bytes per listed object once the listing is done, as
// the process holds them and after the allocator gave back what is free. Last, 20 relistings into a cleared catalogue:
// what each leaves resident at idle and what it leaves allocated.
//
// The connection's channels are plain loopback sockets and the camera keeps no log: neither the rigs' packet
// capture nor simcam's record of its transactions is the library's time or memory.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "PlainLoopback.h"
#include "connection/IPPTConnectionServiceImpl.h"
#include "foundation/MediaRecords.h"
#include "media/IPPTMediaServiceImpl.h"
#include "media/MediaObjectMap.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "simcam/CatalogueOperations.h"
#include "support/NetworkConnectRig.h"

namespace {

// Every allocation through operator new in this program, on any thread (simcam's serving thread among them), and
// those of the calling thread alone: the listing runs on the thread that asks for it.
std::atomic<uint64_t> allocations{0};
thread_local uint64_t threadAllocations = 0;

} // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    ++threadAllocations;
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
// g++ sees the deletes beside the standard news they replace and would call them a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

constexpr uint32_t Objects = 10'000;

uint32_t handleOf(uint32_t i) { return 0x80000000 | (i + 1) << 4 | 2; }

std::string dateOf(uint32_t i) {
    // Not in handle order, so that the sort has work to do.
    const uint32_t s = (i * 7919) % Objects;
    return fmt::format("20240101T{:02}{:02}{:02}.0", s / 3600, s / 60 % 60, s % 60);
}

// A field of /proc/self/status in bytes ("VmRSS").
double statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) * 1024;
    }
    throw std::runtime_error("no " + field);
}

// The page faults the calling thread met so far (first touches of new memory among them).
uint64_t threadPageFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<uint64_t>(usage.ru_minflt + usage.ru_majflt);
}

// A camera of `objects` JPG objects, connected over plain loopback channels without the listing.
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
        auto dependencies = rig.dependencies;
        dependencies.transportFactory = std::make_shared<kavro_bench::PlainLoopbackFactory>(rig.server->port());
        connection = std::make_shared<libkavro::IPPTConnectionServiceImpl>(dependencies);
        libkavro::CameraInfo info;
        info.protocol = libkavro::Protocol::IPPT;
        info.name = "simcam";
        const auto recorder = std::make_shared<kavro_test::ProgressRecorder>();
        connection->connect(info, "libkavro-ptpip", nullptr, nullptr, nullptr, true, recorder);
        const auto finals = recorder->finalUpdates();
        ok = finals.size() == 1 && finals.front().code == libkavro::ResultCode::SUCCESS;
        media = std::dynamic_pointer_cast<libkavro::IPPTMediaServiceImpl>(connection->getMediaService());
        ok = ok && media;
        rig.camera->setLogKept(false);
    }
    ~Listed() {
        if (connection) connection->disconnect(libkavro::DisconnectMethod::NORMAL);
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

// The listing's pages fetched through the same connection, undecoded; false when their count is not the listing's.
bool fetchUndecoded(Listed& listed) {
    using libkavro::IPPTOpCode;
    auto handles = libkavro::IPPTQOperationBuilder()
                       .operationCode(IPPTOpCode::GetObjectHandles)
                       .arguments({0xFFFFFFFF})
                       .build(listed.connection)
                       ->executeTyped();
    benchmark::DoNotOptimize(handles);
    uint32_t next = 0;
    uint32_t pages = 0;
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
    return pages == (listed.objects + 49) / 50;
}

void BM_SameAnswersUndecoded(benchmark::State& state) {
    Listed listed;
    if (!listed.ok) return state.SkipWithError("no connection");
    for (auto _ : state) {
        if (!fetchUndecoded(listed)) return state.SkipWithError("wrong page count");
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

// The memory a listing keeps, built bare on the calling thread and timed: per object its record, its three files,
// its date text and its main file's unique id text, allocated and written as a listing does them, then let go (not
// timed). No camera and no decoding: what taking and first touching that much new memory costs on this machine, which
// bounds a listing from below beside its undecoded pages.
double bareRecordsMilliseconds(uint32_t objects) {
    using libkavro::FileFormat;
    std::vector<std::shared_ptr<libkavro::MediaObjectInfo>> records;
    const auto start = std::chrono::steady_clock::now();
    records.reserve(objects);
    for (uint32_t i = 0; i < objects; ++i) {
        auto record = std::make_shared<libkavro::MediaObjectInfo>();
        record->id = "0x" + std::to_string(i + 1);
        record->files.reserve(3);
        for (const auto format : {FileFormat::FULL_SIZE_JPG, FileFormat::LARGE_THUMB, FileFormat::SMALL_THUMB}) {
            record->files.push_back(libkavro::makeFileInfo(format));
        }
        record->creationDate.assign(dateOf(0).size(), '0');
        record->files.front().uniqueId.emplace(32, '0');
        records.push_back(std::move(record));
    }
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(records.data());
    return elapsed.count();
}

// The listing of `range(0)` objects against its undecoded pages, alternating over three rounds, with the allocations
// per listed object. Then one listing more from a trimmed heap for the resident bytes per listed object: as the
// process holds them once the listing is done, and after the allocator gave back what is free.
void BM_ListingPerObject(benchmark::State& state) {
    const auto objects = static_cast<uint32_t>(state.range(0));
    Listed listed(objects);
    if (!listed.ok) return state.SkipWithError("no connection");
    constexpr int Rounds = 3;
    using Clock = std::chrono::steady_clock;
    const auto milliseconds = [](Clock::duration duration) {
        return std::chrono::duration<double, std::milli>(duration).count();
    };
    for (auto _ : state) {
        double undecoded = 0;
        double listing = 0;
        double bareRecords = 0;
        uint64_t undecodedAllocations = 0;
        uint64_t listingAllocations = 0;
        uint64_t listingThreadAllocations = 0;
        uint64_t listingFaults = 0;
        for (int round = 0; round < Rounds; ++round) {
            uint64_t before = allocations.load();
            auto start = Clock::now();
            if (!fetchUndecoded(listed)) return state.SkipWithError("wrong page count");
            undecoded += milliseconds(Clock::now() - start);
            undecodedAllocations += allocations.load() - before;
            listed.clear();
            bareRecords += bareRecordsMilliseconds(objects);
            before = allocations.load();
            const uint64_t threadBefore = threadAllocations;
            const uint64_t faultsBefore = threadPageFaults();
            start = Clock::now();
            if (!listed.list()) return state.SkipWithError("the listing failed");
            listing += milliseconds(Clock::now() - start);
            listingFaults += threadPageFaults() - faultsBefore;
            listingAllocations += allocations.load() - before;
            listingThreadAllocations += threadAllocations - threadBefore;
        }
        listed.clear();
        malloc_trim(0);
        const double idle = statusBytes("VmRSS");
        if (!listed.list()) return state.SkipWithError("the listing failed");
        const double resident = statusBytes("VmRSS") - idle;
        malloc_trim(0);
        const double held = statusBytes("VmRSS") - idle;
        const double listedObjects = Rounds * static_cast<double>(objects);
        state.counters["listing_ms"] = listing / Rounds;
        state.counters["undecoded_ms"] = undecoded / Rounds;
        state.counters["ratio"] = listing / undecoded;
        state.counters["bare_records_ms"] = bareRecords / Rounds;
        state.counters["allocs_per_object"] = static_cast<double>(listingThreadAllocations) / listedObjects;
        state.counters["faults_per_object"] = static_cast<double>(listingFaults) / listedObjects;
        state.counters["all_threads_allocs_per_object"] = static_cast<double>(listingAllocations) / listedObjects;
        state.counters["undecoded_allocs_per_object"] = static_cast<double>(undecodedAllocations) / listedObjects;
        state.counters["rss_B_per_object"] = resident / objects;
        state.counters["held_B_per_object"] = held / objects;
    }
}

// Relistings of 10,000 objects, each into a cleared catalogue which is cleared again: the growth from the first to
// the last, per relisting, of the resident size at idle and of the bytes allocated and not freed; then as many again,
// each followed by the allocator giving back what is free, for the growth of the resident size left after that.
void BM_Relistings(benchmark::State& state) {
    const auto relistings = static_cast<int>(state.range(0));
    Listed listed;
    if (!listed.ok) return state.SkipWithError("no connection");
    // The growth per relisting of `measure()` after each relisting, trimmed or not.
    const auto growth = [&](bool trimmed, const auto& measure) {
        double first = 0;
        double last = 0;
        for (int i = 0; i < relistings; ++i) {
            if (!listed.relist()) throw std::runtime_error("the listing failed");
            listed.clear();
            if (trimmed) malloc_trim(0);
            last = measure();
            if (i == 0) first = last;
        }
        return (last - first) / 1024 / (relistings - 1);
    };
    const auto resident = [] { return statusBytes("VmRSS"); };
    try {
        for (auto _ : state) {
            state.counters["rss_kB_per_relisting"] = growth(false, resident);
            state.counters["allocated_kB_per_relisting"] =
                growth(false, [] { return static_cast<double>(mallinfo2().uordblks); });
            state.counters["trimmed_rss_kB_per_relisting"] = growth(true, resident);
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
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
    for (const int objects : {10'000, 50'000}) {
        benchmark::RegisterBenchmark("BM_ListingPerObject", BM_ListingPerObject)
            ->Arg(objects)
            ->ArgName("objects")
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    benchmark::RegisterBenchmark("BM_Relistings", BM_Relistings)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(1);
    return true;
}();

} // namespace
