// The chunked download of one large seeded object by `loadMediaObject`, over PTP/IP loopback (chunks of 1,000,000
// and 32,000,000 bytes) and the in-process USB delegate (100,000, and 100,000,000 as with the large-chunk flag),
// each against a plain GetObject of the same object through the same transport into a ResponseFileWriter, the two
// alternating (GetObject, load, GetObject, load): MB/s and their ratio. Then the peak resident memory above idle of
// loads of 200 MB and of the large object at each chunk size (one chunk plus a fixed margin, the same for both
// sizes), the heap bytes one chunk request holds and the time to make the 42,950 of a file just under 4 GiB. Last,
// chunk counts in the hundreds of thousands (1-byte chunks of 1 MB, 1,000-byte chunks of 100 MB) on both roads:
// peak resident memory above idle, the time until the first request reaches the camera beside a GetObject's, and
// the throughput against GetObject (GetObject, load, GetObject). And per road, chunks of 1 KB (of 10 MB), 100 KB and
// 1 MB (of 100 MB) against GetObject, alternating over three rounds (the best of each): the ratio, and each way's
// wall and CPU time per chunk in µs (the GetObject's for as many bytes as a chunk holds), side by side. And per road,
// photos of 1 MB, 25 MB and 200 MB downloaded into the cache against a GetObject of the same bytes, an application's
// listener hearing their progress: the ratio, each way's CPU time per download and the threads a download starts.
//
// KAVRO_BENCH_DOWNLOAD_MB sets the large object's size in MB (1000 by default); files go to TMPDIR.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PlainLoopback.h"
#include "connection/IPPTConnectionServiceImpl.h"
#include "disk/DownloadFile.h"
#include "disk/ResponseFileWriter.h"
#include "foundation/ThreadStarts.h"
#include "media/IPPTMediaServiceImpl.h"
#include "media/MediaObjectFiles.h"
#include "media/ObjectHandles.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "settings/InternalResultCallback.h"
#include "simcam/CatalogueOperations.h"
#include "simcam/Faults.h"
#include "support/ConnectRig.h"
#include "support/NetworkConnectRig.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr double Megabyte = 1e6;
constexpr uint64_t SmallObject = 200ULL * 1000 * 1000;
// A video (format nibble 9): it goes to the store's temporary folder, outside the cache's size limit.
constexpr uint32_t LargeHandle = 0x80000019;
constexpr uint32_t SmallHandle = 0x80000029;
constexpr uint32_t OneMegabyteHandle = 0x80000039;
constexpr uint32_t HundredMegabyteHandle = 0x80000049;
constexpr uint32_t TenMegabyteHandle = 0x80000059;
// Photos (format nibble 2): they go to the cache, as a card's JPEGs do.
constexpr uint32_t OneMegabytePhoto = 0x80000062;
constexpr uint32_t TwentyFiveMegabytePhoto = 0x80000072;
constexpr uint32_t TwoHundredMegabytePhoto = 0x80000082;

uint64_t largeObjectSize() {
    const char* text = std::getenv("KAVRO_BENCH_DOWNLOAD_MB");
    return (text ? std::stoull(text) : 1000ULL) * 1000 * 1000;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
double statusKilobytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1));
    }
    throw std::runtime_error("no " + field);
}

// CPU seconds of every thread of the process (the camera's included): the work, apart from the waits a loaded
// machine adds.
double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Resets the peak resident size to the current one (Linux clear_refs 5).
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

simcam::ObjectEntry video(uint32_t handle, uint64_t size) {
    simcam::ObjectEntry entry;
    entry.handle = handle;
    entry.filename = fmt::format("BENCH{:04X}.{}", handle & 0xFFFF, (handle & 0xF) == 2 ? "JPG" : "MP4");
    entry.captureDate = "20240101T101010.0";
    entry.size = size;
    entry.seed = handle;
    return entry;
}

// The application's listener, as a program has one: it hears each load's progress.
struct CountingListener final : libkavro::EventListener {
    std::atomic<uint64_t> events{0};

protected:
    void onEvent(const libkavro::Event&) override { events.fetch_add(1, std::memory_order_relaxed); }
};

// A camera with the large and the 200 MB object, connected over one road and catalogued.
struct Scene {
    explicit Scene(bool network) {
        simcam::Camera& camera = network ? *net.camera : *usb.camera;
        simcam::registerCatalogueOperations(camera);
        camera.addObject(video(LargeHandle, largeObjectSize()));
        camera.addObject(video(SmallHandle, SmallObject));
        camera.addObject(video(OneMegabyteHandle, 1'000'000));
        camera.addObject(video(HundredMegabyteHandle, 100'000'000));
        camera.addObject(video(TenMegabyteHandle, 10'000'000));
        camera.addObject(video(OneMegabytePhoto, 1'000'000));
        camera.addObject(video(TwentyFiveMegabytePhoto, 25'000'000));
        camera.addObject(video(TwoHundredMegabytePhoto, 200'000'000));
        this->camera = &camera;
        auto dependencies = network ? net.dependencies : usb.dependencies;
        if (network)
            dependencies.transportFactory = std::make_shared<kavro_bench::PlainLoopbackFactory>(net.server->port());
        connection = std::make_shared<libkavro::IPPTConnectionServiceImpl>(dependencies);
        libkavro::CameraInfo info;
        info.protocol = libkavro::Protocol::IPPT;
        info.name = network ? "simcam" : kavro_test::SimCameraRig::description.deviceName;
        info.usb = !network;
        const auto recorder = std::make_shared<kavro_test::ProgressRecorder>();
        connection->connect(info, network ? "libkavro-ptpip" : "libkavro-usb", listener, nullptr, nullptr, !network,
                            recorder);
        media = std::dynamic_pointer_cast<libkavro::IPPTMediaServiceImpl>(connection->getMediaService());
        if (!media) throw std::runtime_error("no connection");
        if (!network) {
            for (const uint32_t handle :
                 {LargeHandle, SmallHandle, OneMegabyteHandle, HundredMegabyteHandle, TenMegabyteHandle,
                  OneMegabytePhoto, TwentyFiveMegabytePhoto, TwoHundredMegabytePhoto}) {
                media->addObjectHandle(handle);
                auto callback = std::make_shared<libkavro::InternalResultCallback>();
                auto answer = callback->getResult();
                media->getMediaObjectInfo(libkavro::getObjectIdFromHandleAsString(handle), libkavro::Priority::NORMAL,
                                          callback);
                if (answer.get().code != libkavro::ResultCode::SUCCESS) throw std::runtime_error("not catalogued");
            }
        }
        // Once connected (the USB rig reads it while connecting): the camera's own record of every transaction is
        // no memory of the library's.
        camera.setLogKept(false);
    }
    ~Scene() { connection->disconnect(libkavro::DisconnectMethod::NORMAL); }

    // One load of the object's video in `chunk`-byte chunks; its seconds. The file is removed afterwards. With
    // `first`, also the seconds until its first request reached the camera.
    double load(uint32_t handle, std::optional<int64_t> chunk, double* first = nullptr) {
        const std::string id = libkavro::getObjectIdFromHandleAsString(handle);
        auto callback = std::make_shared<libkavro::InternalResultCallback>();
        auto answer = callback->getResult();
        const auto gate = first ? holdFirst(libkavro::IPPTOpCode::GetPartialObject) : nullptr;
        const double cpu = processCpuSeconds();
        const auto start = Clock::now();
        const auto format = (handle & 0xF) == 2 ? libkavro::FileFormat::FULL_SIZE_JPG : libkavro::FileFormat::VIDEO;
        media->loadMediaObject(id, format, callback, std::nullopt, chunk, std::nullopt);
        if (gate) *first = released(*gate, start);
        const auto result = answer.get();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        cpuSeconds = processCpuSeconds() - cpu;
        if (result.code != libkavro::ResultCode::SUCCESS || !result.payload || !result.payload->loadMediaResult)
            throw std::runtime_error(fmt::format("load failed: {}", static_cast<int>(result.code)));
        fs::remove(result.payload->loadMediaResult->path);
        return seconds;
    }

    // A plain GetObject of the object into a file through the same transport; its seconds (and, with `first`,
    // those until the request reached the camera).
    double plain(uint32_t handle, double* first = nullptr) {
        const auto path = fs::temp_directory_path() / "bench_media_download.plain";
        auto operation = libkavro::IPPTQOperationBuilder()
                             .operationCode(libkavro::IPPTOpCode::GetObject)
                             .arguments({handle})
                             .build(connection);
        operation->responseFileWriter = std::make_shared<libkavro::ResponseFileWriter>(path.string(), nullptr, false);
        std::promise<bool> finished;
        auto succeeded = finished.get_future();
        operation->onFinished = [&finished, writer = operation->responseFileWriter](const auto& result) {
            writer->close();
            finished.set_value(result.status == libkavro::QCommandResult::Status::SUCCESS && !writer->failed());
        };
        const auto gate = first ? holdFirst(libkavro::IPPTOpCode::GetObject) : nullptr;
        // Through the connection's queue, as the load's chunks go: never beside another transaction.
        const double cpu = processCpuSeconds();
        const auto start = Clock::now();
        connection->getQueueService()->executeSubTask(libkavro::SubTask({operation}), libkavro::Priority::NORMAL,
                                                      libkavro::QTask::Tag::NONE);
        if (gate) *first = released(*gate, start);
        const bool ok = succeeded.get();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        cpuSeconds = processCpuSeconds() - cpu;
        if (!ok) throw std::runtime_error("GetObject failed");
        fs::remove(path);
        return seconds;
    }

    // The camera holds the next request of `code` at a gate until `released` opens it.
    std::shared_ptr<simcam::Gate> holdFirst(libkavro::IPPTOpCode code) {
        simcam::Fault hold;
        hold.gate = std::make_shared<simcam::Gate>();
        camera->injectFault(static_cast<uint16_t>(code), hold);
        return hold.gate;
    }
    // Seconds from `start` until the held request reached the camera, which then goes on.
    static double released(simcam::Gate& gate, Clock::time_point start) {
        gate.waitUntilReached();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        gate.open();
        return seconds;
    }

    kavro_test::NetworkConnectRig net;
    kavro_test::ConnectRig usb;
    std::shared_ptr<libkavro::IPPTConnectionServiceImpl> connection;
    std::shared_ptr<libkavro::IPPTMediaServiceImpl> media;
    const std::shared_ptr<CountingListener> listener = std::make_shared<CountingListener>();
    simcam::Camera* camera = nullptr;
    // The CPU seconds of the last `load` or `plain`, its file's removal left out.
    double cpuSeconds = 0;
};

void BM_LoadAgainstGetObject(benchmark::State& state, bool network) {
    const int64_t chunk = state.range(0);
    try {
        Scene scene(network);
        const double size = static_cast<double>(largeObjectSize());
        for (auto _ : state) {
            double plain = 0;
            double loaded = 0;
            for (int round = 0; round < 2; ++round) {
                plain += scene.plain(LargeHandle);
                loaded += scene.load(LargeHandle, chunk);
            }
            state.counters["load_MBps"] = 2 * size / Megabyte / loaded;
            state.counters["getobject_MBps"] = 2 * size / Megabyte / plain;
            state.counters["ratio"] = plain / loaded;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

// Many small chunks: the object of `range(0)` bytes in `range(1)`-byte chunks, between two GetObjects of it.
void BM_ManyChunks(benchmark::State& state, bool network) {
    const auto size = static_cast<uint64_t>(state.range(0));
    const int64_t chunk = state.range(1);
    const uint32_t handle = size == 1'000'000 ? OneMegabyteHandle : HundredMegabyteHandle;
    try {
        Scene scene(network);
        for (auto _ : state) {
            double plainFirst = 0;
            double plain = scene.plain(handle, &plainFirst);
            malloc_trim(0);
            resetPeak();
            const double idle = statusKilobytes("VmRSS");
            double loadFirst = 0;
            const double loaded = scene.load(handle, chunk, &loadFirst);
            state.counters["peak_MB"] = (statusKilobytes("VmHWM") - idle) * 1024 / Megabyte;
            double plainAfterFirst = 0;
            plain += scene.plain(handle, &plainAfterFirst);
            plainFirst = (plainFirst + plainAfterFirst) / 2;
            state.counters["first_chunk_ms"] = loadFirst * 1000;
            state.counters["getobject_start_ms"] = plainFirst * 1000;
            state.counters["load_MBps"] = static_cast<double>(size) / Megabyte / loaded;
            state.counters["getobject_MBps"] = 2 * static_cast<double>(size) / Megabyte / plain;
            state.counters["ratio"] = plain / 2 / loaded;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

// Chunks of `range(0)` bytes against one GetObject of the same object, alternating over three rounds, each way's
// best round taken: on a loaded machine one stalled GetObject (a file write throttled behind the last round's dirty
// pages) would otherwise decide the ratio.
void BM_ChunkSizeAgainstGetObject(benchmark::State& state, bool network) {
    const int64_t chunk = state.range(0);
    const uint64_t size = chunk < 100'000 ? 10'000'000 : 100'000'000;
    const uint32_t handle = size == 10'000'000 ? TenMegabyteHandle : HundredMegabyteHandle;
    constexpr int Rounds = 3;
    try {
        Scene scene(network);
        for (auto _ : state) {
            double plain = 1e9;
            double loaded = 1e9;
            double plainCpu = 1e9;
            double loadedCpu = 1e9;
            for (int round = 0; round < Rounds; ++round) {
                plain = std::min(plain, scene.plain(handle));
                plainCpu = std::min(plainCpu, scene.cpuSeconds);
                loaded = std::min(loaded, scene.load(handle, chunk));
                loadedCpu = std::min(loadedCpu, scene.cpuSeconds);
            }
            const double chunks =
                static_cast<double>((size + static_cast<uint64_t>(chunk) - 1) / static_cast<uint64_t>(chunk));
            // Each way's own time per chunk, never their difference: two timings of about the same size differ by
            // less than a loaded machine's noise, which then printed as a negative cost.
            state.counters["load_us_per_chunk"] = loaded / chunks * 1e6;
            state.counters["getobject_us_per_chunk"] = plain / chunks * 1e6;
            state.counters["load_cpu_us_per_chunk"] = loadedCpu / chunks * 1e6;
            state.counters["getobject_cpu_us_per_chunk"] = plainCpu / chunks * 1e6;
            state.counters["load_MBps"] = static_cast<double>(size) / Megabyte / loaded;
            state.counters["getobject_MBps"] = static_cast<double>(size) / Megabyte / plain;
            state.counters["ratio"] = plain / loaded;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

// The floor of any request-and-answer road over loopback TCP on this machine: `count` round trips between two plain
// sockets on two threads, each a request of GetPartialObject's 30 bytes answered with `answer` bytes in one write
// and read as they come, as the library's receive buffer reads them; wall and CPU seconds.
std::pair<double, double> plainTcpRoundTrips(size_t count, size_t answer) {
    kavro_bench::PlainSocketPair sockets;
    std::thread camera([&] {
        std::vector<uint8_t> request(30);
        const std::vector<uint8_t> bytes(answer, 0x5A);
        for (size_t i = 0; i < count; ++i) {
            if (!sockets.camera.readExactly(request.data(), request.size())) return;
            if (!sockets.camera.writeAll(bytes.data(), bytes.size())) return;
        }
    });
    const std::vector<uint8_t> request(30, 0x06);
    std::vector<uint8_t> buffer(1 << 20);
    const double cpu = processCpuSeconds();
    const auto start = Clock::now();
    bool ok = true;
    for (size_t i = 0; i < count && ok; ++i) {
        ok = sockets.host.send(request.data(), static_cast<uint32_t>(request.size())) ==
             static_cast<int64_t>(request.size());
        for (size_t received = 0; ok && received < answer;) {
            const int64_t got = sockets.host.receiveSome(buffer.data(), static_cast<uint32_t>(buffer.size()));
            ok = got > 0;
            received += static_cast<size_t>(std::max<int64_t>(got, 0));
        }
    }
    const std::pair seconds{std::chrono::duration<double>(Clock::now() - start).count(), processCpuSeconds() - cpu};
    sockets.host.close(); // a camera still waiting for a request ends
    camera.join();
    if (!ok) throw std::runtime_error("the plain loopback connection failed");
    return seconds;
}

// Where a chunk's time goes (chunks of `range(0)` bytes): the GetPartialObject requests of 100 MB, made one after
// another four ways, alternating with one GetObject and one load of the object, over five rounds (the best of each):
// - road: the bare round trip on this thread, its data streamed to /dev/null (the camera, the transport, the
//   operation, and the writer's hand-off of the bytes);
// - file: the same, each chunk written at its offset of one open file, as the load writes its ".part";
// - queue: the same again, each request a task of the connection's queue that this thread waits for;
// - load: `loadMediaObject` in the same chunks.
// On the network road also `tcp`, the plain floor (`plainTcpRoundTrips`) of a chunk's answer as the camera sends it.
// Each in µs per chunk, of wall time and of the process's CPU time (`_cpu_us`); `getobject` is a GetObject's per
// chunk's bytes. KAVRO_BENCH_CHUNK_WAY names the one way to run, for a profiler.
void BM_ChunkRoundTrip(benchmark::State& state, bool network) {
    constexpr uint64_t Size = 100'000'000;
    const auto chunkBytes = static_cast<uint64_t>(state.range(0));
    const double chunkCount = static_cast<double>(Size / chunkBytes);
    constexpr int Rounds = 5;
    try {
        Scene scene(network);
        const auto path = (fs::temp_directory_path() / "bench_media_download.chunks").string();
        // One transaction; into `file` at the offset, or through the connection's queue.
        const auto request = [&](const std::shared_ptr<libkavro::DownloadFile>& file, uint64_t offset, bool queued) {
            auto operation = libkavro::IPPTQOperationBuilder()
                                 .operationCode(libkavro::IPPTOpCode::GetPartialObject)
                                 .arguments({HundredMegabyteHandle, static_cast<uint32_t>(offset),
                                             static_cast<uint32_t>(chunkBytes)})
                                 .build(scene.connection);
            operation->responseFileWriter = std::make_shared<libkavro::ResponseFileWriter>(file, offset, nullptr);
            bool ok = false;
            if (queued) {
                std::promise<bool> finished;
                auto succeeded = finished.get_future();
                operation->onFinished = [&finished, writer = operation->responseFileWriter](const auto& result) {
                    writer->close();
                    finished.set_value(result.status == libkavro::QCommandResult::Status::SUCCESS && !writer->failed());
                };
                scene.connection->getQueueService()->executeSubTask(
                    libkavro::SubTask({operation}), libkavro::Priority::NORMAL, libkavro::QTask::Tag::NONE);
                ok = succeeded.get();
            } else {
                const auto result = operation->executeTyped();
                operation->responseFileWriter->close();
                ok = result->status == libkavro::QCommandResult::Status::SUCCESS &&
                     !operation->responseFileWriter->failed();
            }
            if (!ok) throw std::runtime_error("GetPartialObject failed");
        };
        // Every chunk of the object into `target` (removed afterwards unless it is a device): wall and CPU seconds.
        const auto chunks = [&](const std::string& target, bool queued) {
            std::string error;
            const auto file = libkavro::DownloadFile::create({}, target, error);
            if (!file) throw std::runtime_error(error);
            const double cpu = processCpuSeconds();
            const auto start = Clock::now();
            for (uint64_t offset = 0; offset < Size; offset += chunkBytes) request(file, offset, queued);
            if (!file->close()) throw std::runtime_error("could not write " + target);
            const std::pair seconds{std::chrono::duration<double>(Clock::now() - start).count(),
                                    processCpuSeconds() - cpu};
            if (target != "/dev/null") fs::remove(target);
            return seconds;
        };
        const auto ofScene = [&](double seconds) { return std::pair{seconds, scene.cpuSeconds}; };
        const std::pair<const char*, std::function<std::pair<double, double>()>> ways[] = {
            {"getobject", [&] { return ofScene(scene.plain(HundredMegabyteHandle)); }},
            {"road", [&] { return chunks("/dev/null", false); }},
            {"file", [&] { return chunks(path, false); }},
            {"queue", [&] { return chunks(path, true); }},
            {"load", [&] { return ofScene(scene.load(HundredMegabyteHandle, static_cast<int64_t>(chunkBytes))); }},
            // Start data, the data packets, end data and the response around the chunk's bytes.
            {"tcp",
             [&] {
                 return plainTcpRoundTrips(Size / chunkBytes, chunkBytes + 20 + (chunkBytes / 32768 + 1) * 12 + 18);
             }},
        };
        const char* only = std::getenv("KAVRO_BENCH_CHUNK_WAY");
        const size_t wayCount = std::size(ways) - (network ? 0 : 1);
        for (auto _ : state) {
            // The best round of each: on a loaded machine the least disturbed one is nearest the work itself.
            std::vector<std::pair<double, double>> best(wayCount, {1e9, 1e9});
            for (int round = 0; round < Rounds; ++round) {
                for (size_t way = 0; way < wayCount; ++way) {
                    if (only && std::string(only) != ways[way].first) continue;
                    const auto [wall, cpu] = ways[way].second();
                    best[way] = {std::min(best[way].first, wall), std::min(best[way].second, cpu)};
                }
            }
            for (size_t way = 0; way < wayCount; ++way) {
                if (only && std::string(only) != ways[way].first) continue;
                state.counters[std::string(ways[way].first) + "_us"] = best[way].first / chunkCount * 1e6;
                state.counters[std::string(ways[way].first) + "_cpu_us"] = best[way].second / chunkCount * 1e6;
            }
            if (!only) {
                state.counters["ratio"] = best[0].first / best[4].first;
                // GetObject against the plain floor: the best the loopback's own round trip would let the ratio be.
                if (network) state.counters["floor_ratio"] = best[0].first / best[5].first;
            }
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

// A photo of `range(0)` bytes downloaded into the cache by `loadMediaObject` in the road's own chunks, against a plain
// GetObject of the same bytes into a file through the same transport, alternating (plain, load) over a round count
// that gives each size about the same bytes: the ratio of their total times (1 is as fast as the plain copy), each
// way's CPU time per download (the process's, the camera's included), and the threads each download starts.
void BM_DownloadToCache(benchmark::State& state, bool network) {
    const auto size = static_cast<uint64_t>(state.range(0));
    const uint32_t handle = size == 1'000'000    ? OneMegabytePhoto
                            : size == 25'000'000 ? TwentyFiveMegabytePhoto
                                                 : TwoHundredMegabytePhoto;
    const int rounds = size <= 1'000'000 ? 40 : size <= 25'000'000 ? 8 : 3;
    try {
        Scene scene(network);
        scene.load(handle, std::nullopt); // the first load makes the cache's folders
        for (auto _ : state) {
            double plain = 0;
            double loaded = 0;
            double plainCpu = 0;
            double loadedCpu = 0;
            uint64_t threads = 0;
            for (int round = 0; round < rounds; ++round) {
                plain += scene.plain(handle);
                plainCpu += scene.cpuSeconds;
                const uint64_t before = libkavro::threadStartsSoFar();
                loaded += scene.load(handle, std::nullopt);
                threads += libkavro::threadStartsSoFar() - before;
                loadedCpu += scene.cpuSeconds;
            }
            state.counters["ratio"] = plain / loaded;
            state.counters["load_ms"] = loaded / rounds * 1000;
            state.counters["getobject_ms"] = plain / rounds * 1000;
            state.counters["load_cpu_ms"] = loadedCpu / rounds * 1000;
            state.counters["getobject_cpu_ms"] = plainCpu / rounds * 1000;
            state.counters["threads_per_load"] = static_cast<double>(threads) / rounds;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

// Peak resident memory above idle, in MB, of one load of 200 MB and one of the large object.
void BM_PeakMemory(benchmark::State& state, bool network) {
    const int64_t chunk = state.range(0);
    try {
        Scene scene(network);
        for (auto _ : state) {
            for (const auto& [name, handle] :
                 {std::pair{"peak_200MB", SmallHandle}, std::pair{"peak_large", LargeHandle}}) {
                malloc_trim(0);
                resetPeak();
                const double idle = statusKilobytes("VmRSS");
                scene.load(handle, chunk);
                state.counters[name] = (statusKilobytes("VmHWM") - idle) * 1024 / Megabyte;
            }
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

// The heap bytes each chunk request holds, and the time to make every chunk request of a file just under 4 GiB in
// 100,000-byte chunks (42,950 of them) at once: what a download would hold if it made them all before the first
// ran (it makes a fixed few ahead).
void BM_QueueChunksOfFourGiB(benchmark::State& state) {
    constexpr uint64_t Total = 0xFFFFFFFFULL;
    constexpr uint64_t Chunk = 100'000;
    try {
        Scene scene(false);
        const auto object = scene.media->getObjectInfo(libkavro::getObjectIdFromHandleAsString(LargeHandle));
        const libkavro::FileInfo file = *libkavro::getFileInfo(*object, libkavro::FileFormat::VIDEO);
        const auto progress = std::make_shared<libkavro::LoadProgress>();
        std::string error;
        const auto part = libkavro::DownloadFile::create(
            {}, (fs::temp_directory_path() / "bench_media_download.part").string(), error);
        if (!part) throw std::runtime_error(error);
        fs::remove(part->path());
        for (auto _ : state) {
            std::vector<std::shared_ptr<libkavro::QCommand>> commands;
            const size_t before = mallinfo2().uordblks;
            const auto start = Clock::now();
            for (uint64_t offset = 0; offset < Total; offset += Chunk) {
                scene.media->loadMediaObjectPart(file, object, part, {}, std::min(Chunk, Total - offset), offset, Total,
                                                 commands, progress);
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            const size_t after = mallinfo2().uordblks;
            state.counters["chunks"] = static_cast<double>(commands.size());
            state.counters["queue_ms"] = seconds * 1000;
            state.counters["bytes_per_chunk"] =
                static_cast<double>(after - before) / static_cast<double>(commands.size());
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

BENCHMARK_CAPTURE(BM_LoadAgainstGetObject, network, true)
    ->Arg(1'000'000)
    ->Arg(32'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadAgainstGetObject, usb, false)
    ->Arg(100'000)
    ->Arg(100'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DownloadToCache, usb, false)
    ->Arg(1'000'000)
    ->Arg(25'000'000)
    ->Arg(200'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DownloadToCache, network, true)
    ->Arg(1'000'000)
    ->Arg(25'000'000)
    ->Arg(200'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChunkSizeAgainstGetObject, network, true)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChunkSizeAgainstGetObject, usb, false)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChunkRoundTrip, network, true)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChunkRoundTrip, usb, false)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakMemory, network, true)
    ->Arg(1'000'000)
    ->Arg(32'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakMemory, usb, false)
    ->Arg(100'000)
    ->Arg(100'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueChunksOfFourGiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ManyChunks, network, true)
    ->Args({1'000'000, 1})
    ->Args({100'000'000, 1'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ManyChunks, usb, false)
    ->Args({1'000'000, 1})
    ->Args({100'000'000, 1'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
