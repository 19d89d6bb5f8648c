// Live view, one run: 1 MB-JPEG frames through the frame reader, the focus items and a listener against a plain
// memcpy of the same bytes; the latency from simcam's last frame byte to the listener's `onFrame` at 30 fps on the
// in-process USB road, split into the simulated road's own share (to the transport's answer) and the library's (from
// there to `onFrame`), each as median and 95th percentile, in rounds alternated with a memcpy of the same bytes, with
// the page faults per frame; and the threads started per 1,000 frames after the first, the resident memory and the
// thread count after 1,000 and 10,000 frames.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection/ConnectionServiceWrapper.h"
#include "control/IPPTControlServiceImpl.h"
#include "control/IPPTLiveViewStreamReader.h"
#include "db/DbServiceImpl.h"
#include "db/ToolServiceImpl.h"
#include "files/FileServiceImpl.h"
#include "library/LibraryServices.h"
#include "queue/engine/DeliveryLine.h"
#include "simcam/Camera.h"
#include "simcam/LiveViewOperations.h"
#include "simcam/VendorOperations.h"
#include "simcam/usb/SimUSBCameraDelegate.h"

// Every thread the process starts passes here: the count of thread starts.
std::atomic<uint64_t> threadsStarted{0};

// Defined in the program under the C name, this takes the place of the C library's function for
// dynamically linked callers, `std::thread` among them, and hands each call on to the real one.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                              void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // `RTLD_NEXT` finds the next definition after this one; a plain call to `pthread_create` would
    // come back here without end. The lookup is done once.
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    // Counted before the call, so a start that fails is counted as well.
    ++threadsStarted;
    return next(thread, attributes, body, argument);
}

namespace {

using namespace libkavro;
using Clock = std::chrono::steady_clock;

// A tag-4 block with an AF cross and one AF frame, as a camera sends with every frame.
std::vector<uint8_t> focusMetadata() {
    std::vector<uint8_t> meta;
    // Appends the value with its lowest byte first: 640, which is 0x280, becomes 80 02 00 00.
    const auto u32 = [&meta](uint32_t value) {
        for (int i = 0; i < 4; ++i) meta.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    // The second word of a block is the number of bytes after it: 12 zeros and the four values
    // below are 16 words, 64 bytes. A value added here needs that number changed too.
    u32(4);
    u32(64);
    for (int i = 0; i < 12; ++i) u32(0);
    u32(640); // AF reference
    u32(480);
    u32(320); // AF cross
    u32(240);
    // The second block by the same rule: the 1 and the eight words after it are 9 words, 36 bytes.
    u32(13);
    u32(36);
    u32(1);
    for (const uint32_t value : {320u, 0u, 240u, 0u, 64u, 0u, 48u, 0u}) u32(value);
    return meta;
}

// Adds up what it is handed so that the results are used, but reads only lengths and never the
// image bytes: the benchmark's time per byte is the reader's and the focus items', not the
// listener's.
class CountingListener : public StreamListener {
public:
    void onFrame(const RawBuffer& image, const std::optional<StreamMetadata>& metadata) override {
        bytes += image.length() + (metadata ? metadata->focusItems.size() : 0);
    }
    uint64_t bytes = 0;
};

void BM_FrameThroughReader(benchmark::State& state) {
    // Encoded once, outside the timed loop. One reader serves all iterations, as it would in a
    // running stream.
    const auto frame = simcam::encodeLiveViewFrame(focusMetadata(), 1 << 20, 1);
    IPPTLiveViewStreamReader reader;
    CountingListener listener;
    for (auto _ : state) {
        if (!reader.read(frame)) state.SkipWithError("frame refused");
        StreamMetadata metadata;
        // Orientation and focus state are fixed, so each iteration turns the same metadata into
        // the same items.
        metadata.focusItems = liveViewFocusItems(reader.metadata(), ImageOrientation::RIGHT, AutoFocusState::FOUND);
        listener.onFrame(reader.image(), metadata);
    }
    benchmark::DoNotOptimize(listener.bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_FrameThroughReader);

void BM_MemcpyOfTheFrame(benchmark::State& state) {
    // Encoded with the same arguments as for the reader, so both benchmarks report their rate over
    // the same number of bytes.
    const auto frame = simcam::encodeLiveViewFrame(focusMetadata(), 1 << 20, 1);
    std::vector<uint8_t> copy(frame.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), frame.data(), frame.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_MemcpyOfTheFrame);

// The number after `key` in /proc/self/status, or -1 when no line starts with it. The key must
// include the colon, at which `strtol` would otherwise stop and give 0. Leading blanks are skipped
// and a unit behind the number is ignored, so `VmRSS:` comes out in kB.
long statusValue(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return -1;
}

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// Stamps each frame's last byte as simcam fills it, the transport's answer, and the listener's arrival; counts frames.
struct Timeline {
    std::mutex mutex; // guards everything below
    std::condition_variable arrived;
    // This and `answered` hold the latest stamp only. The listener pairs them with the frame it
    // receives, which is right as long as one frame is under way at a time: last byte, answer,
    // `onFrame`, then the next request.
    Clock::time_point lastByte;
    Clock::time_point answered;
    std::vector<double> roadMs;    // last byte to the transport's answer
    std::vector<double> libraryMs; // the answer to `onFrame`
    uint64_t frames = 0;
};

class TimedListener : public StreamListener {
public:
    explicit TimedListener(std::shared_ptr<Timeline> timeline) : _timeline(std::move(timeline)) {}
    void onFrame(const RawBuffer&, const std::optional<StreamMetadata>&) override {
        // Taken before the lock, so that waiting for the mutex is not counted as the library's
        // time.
        const auto now = Clock::now();
        std::lock_guard lock(_timeline->mutex);
        // Both vectors and the count grow under one lock, so index i means the same frame in both
        // and `frames` equals their size.
        _timeline->roadMs.push_back(milliseconds(_timeline->answered - _timeline->lastByte));
        _timeline->libraryMs.push_back(milliseconds(now - _timeline->answered));
        ++_timeline->frames;
        _timeline->arrived.notify_all();
    }

private:
    std::shared_ptr<Timeline> _timeline;
};

// The in-process road, stamping the moment a frame request's answer leaves it for the library.
class StampingDelegate final : public simcam::SimUSBCameraDelegate {
public:
    explicit StampingDelegate(std::shared_ptr<Timeline> timeline) : _timeline(std::move(timeline)) {}
    USBPTPResponse sendRequest(uint32_t opcode, std::vector<uint32_t> params, std::vector<uint8_t> payload,
                               std::shared_ptr<ResponseFileWriter> writer) override {
        // The base class runs the whole exchange, filling the frame included, before it returns;
        // the stamp below therefore closes the road's share.
        auto response = SimUSBCameraDelegate::sendRequest(opcode, std::move(params), std::move(payload), writer);
        // Other requests pass unstamped, or one sent between a frame's answer and its `onFrame`
        // would move the border between the two shares.
        if (opcode == simcam::vop::KAGetStreamData) {
            std::lock_guard lock(_timeline->mutex);
            _timeline->answered = Clock::now();
        }
        return response;
    }

private:
    const std::shared_ptr<Timeline> _timeline;
};

// A camera with live view connected on the in-process USB road as the library object connects it.
struct LiveSetup {
    // Builds the camera, connects to it and returns once live view is confirmed. A step that fails
    // aborts the program, since a benchmark without frames would wait for ever.
    LiveSetup(uint32_t frameRate, uint32_t jpegSize) {
        std::string path = (std::filesystem::temp_directory_path() / "kavro-bench-XXXXXX").string();
        // `mkdtemp` writes the chosen name over the X's in place, so `path` is the folder's name
        // only after this call.
        if (!mkdtemp(path.data())) std::abort();
        folder = path;
        auto db = std::make_shared<DbServiceImpl>(folder);
        if (!db->initDB()) std::abort();
        simcam::registerVendorOperations(*camera);
        simcam::PropertyDesc externalShooting;
        externalShooting.code = 0xD018;
        externalShooting.factoryDefault = simcam::PtpValue::u32(0);
        externalShooting.current = simcam::PtpValue::u32(0);
        camera->addProperty(externalShooting);
        camera->update([](simcam::CameraState& state) { state.deviceInfo.model = "KAVRO RUVEL6-J"; });
        simcam::LiveViewScript script;
        script.jpegSize = jpegSize;
        simcam::registerLiveViewOperations(*camera, frameRate, script);
        // The frame handler again, stamping the moment its last byte is produced; one frame shared by every answer.
        const auto frame = std::make_shared<const std::vector<uint8_t>>(simcam::encodeLiveViewFrame({}, jpegSize, 7));
        camera->setLogKept(false); // nothing reads it
        // Has to follow `registerLiveViewOperations`, whose handler for this operation it stands
        // in for. `timeline = timeline` copies the shared pointer instead of capturing `this`, so
        // the handler keeps the timeline and the frame alive by itself.
        camera->registerOperation({simcam::vop::KAGetStreamData, false, true,
                                   [frame, timeline = timeline](simcam::CameraState&, const simcam::Request&) {
                                       simcam::DataIn data;
                                       data.size = frame->size();
                                       data.fill = [frame, timeline](uint64_t offset, std::span<uint8_t> out) {
                                           std::copy_n(frame->begin() + static_cast<long>(offset), out.size(),
                                                       out.begin());
                                           // True only for the piece that ends the frame. With
                                           // 1,000 bytes asked for in pieces of 512, the first
                                           // ends at 512 and is not stamped; the second, 488 bytes
                                           // at offset 512, ends at 1,000 and is. The copy comes
                                           // first, so the stamp marks bytes already delivered.
                                           if (offset + out.size() == frame->size()) {
                                               std::lock_guard lock(timeline->mutex);
                                               timeline->lastByte = Clock::now();
                                           }
                                       };
                                       return simcam::Reply::withData(std::move(data));
                                   }});
        // Attached only now, with operations, property and model in place, so that the connect
        // meets the finished camera.
        delegate->attach(camera, {nullptr, "Simulated Camera", 0x1234, "usb-1"});
        delegate->startBrowsing();
        Dependencies dependencies;
        dependencies.dbService = db;
        dependencies.toolService = std::make_shared<ToolServiceImpl>(db, folder);
        dependencies.fileService = std::make_shared<FileServiceImpl>(folder, std::nullopt);
        dependencies.listenerLine = DeliveryLine::make();
        dependencies.usbDelegate = delegate;
        dependencies.serviceFactory = makeServiceFactory();
        wrapper = std::make_shared<ConnectionServiceWrapper>(dependencies);
        CameraInfo info;
        info.name = "Simulated Camera";
        info.usb = true;
        struct Progress : ProgressCallback {
            void onUpdate(const ProgressUpdate&) override {}
        };
        wrapper->connect(info, "libkavro-usb", nullptr, std::make_shared<TimedListener>(timeline), nullptr, true,
                         std::make_shared<Progress>());
        // Checked as soon as `connect` returns, so this relies on the connect being finished by
        // then.
        if (wrapper->getConnectionState() != ConnectionState::CONNECTED) std::abort();
        // Turns the callback into something to wait for. The code is optional so that an answer
        // given before the wait begins is still seen, and a wakeup without an answer is not taken
        // for one.
        struct Answer : ResultCallback {
            void onResult(const Result& result) override {
                std::lock_guard lock(mutex);
                code = result.code;
                done.notify_all();
            }
            std::mutex mutex;
            std::condition_variable done;
            std::optional<ResultCode> code;
        };
        const auto answer = std::make_shared<Answer>();
        wrapper->getControlService()->enableLiveView(answer);
        // Locked only after the request: if the answer came on this thread, inside
        // `enableLiveView`, `onResult` would lock a mutex this thread already held.
        std::unique_lock lock(answer->mutex);
        answer->done.wait(lock, [&] { return answer->code.has_value(); });
        if (*answer->code != ResultCode::SUCCESS) std::abort();
    }
    ~LiveSetup() {
        // Disconnects first, since the database and the file services work in the folder removed
        // next.
        wrapper->disconnect(DisconnectMethod::NORMAL);
        std::filesystem::remove_all(folder);
    }
    // Blocks until `count` frames have arrived since the setup began, not since this call, and
    // returns at once if they have. There is no timeout: if the stream stops, so does the
    // benchmark.
    void waitForFrames(uint64_t count) {
        std::unique_lock lock(timeline->mutex);
        timeline->arrived.wait(lock, [&] { return timeline->frames >= count; });
    }

    std::string folder;
    // Must stay above `delegate`, whose initializer uses it: members are initialised in the order
    // they are declared.
    std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
    std::shared_ptr<simcam::Camera> camera = std::make_shared<simcam::Camera>();
    std::shared_ptr<StampingDelegate> delegate = std::make_shared<StampingDelegate>(timeline);
    std::shared_ptr<ConnectionServiceWrapper> wrapper;
};

// The one-minute load average, as the machine's business during a run.
double loadAverage() {
    std::ifstream loadavg("/proc/loadavg");
    // Stays 0 when the file cannot be read.
    double load = 0;
    loadavg >> load;
    return load;
}

// Takes a copy, because sorting would break the callers' frame order. The index is `share` times
// the size, cut to a whole number and held to the last element: of 200 values the median is the
// one at index 100 and the 95th percentile the one at index 190. `values` must not be empty, or
// `size() - 1` wraps around.
double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())))];
}

// `RUSAGE_SELF` covers all threads of the process, so the camera's faults are counted along with
// the library's.
long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Rounds of frames alternated with as many copies of the frame's bytes into a warm buffer, the floor, so that the
// machine's load drifts over both alike.
void BM_LatencyAt30Fps(benchmark::State& state) {
    constexpr uint32_t JpegSize = 1 << 20;
    constexpr int Rounds = 4;
    constexpr uint64_t FramesPerRound = 50;
    // Encoded with the arguments `LiveSetup` uses for its frame, so the copies are exactly as long
    // as the frames.
    const size_t frameBytes = simcam::encodeLiveViewFrame({}, JpegSize, 7).size();
    const std::vector<uint8_t> source(frameBytes, 0x5A);
    std::vector<uint8_t> copy(frameBytes);
    for (auto _ : state) {
        state.counters["load_before"] = loadAverage();
        // 30000 stands for the 30 fps of the benchmark's name: the rate is given in thousandths of
        // a frame per second.
        LiveSetup setup(30000, JpegSize);
        setup.waitForFrames(1); // the first frame's buffers are new everywhere
        std::vector<double> road;
        std::vector<double> library;
        std::vector<double> total;
        std::vector<double> copies;
        long faults = 0;
        for (int round = 0; round < Rounds; ++round) {
            // Where this round's samples begin. Frames that arrive during the copies of the round
            // before are left out: if a round ends with 51 samples and 3 more arrive meanwhile,
            // the next begins at 54, waits for 104 frames and reads 54 to 103.
            size_t first = 0;
            {
                // The stream keeps running, and a listener adding a sample may move the vector's
                // storage, so even its size is read under the lock.
                std::lock_guard lock(setup.timeline->mutex);
                first = setup.timeline->roadMs.size();
            }
            // Spans only the wait for the frames, so faults met during the copies are not charged
            // to them.
            const long faultsBefore = minorFaults();
            setup.waitForFrames(first + FramesPerRound);
            faults += minorFaults() - faultsBefore;
            {
                std::lock_guard lock(setup.timeline->mutex);
                for (size_t i = first; i < first + FramesPerRound; ++i) {
                    road.push_back(setup.timeline->roadMs[i]);
                    library.push_back(setup.timeline->libraryMs[i]);
                    // Summed frame by frame, since the percentiles of the totals are not the sums
                    // of the two shares' percentiles.
                    total.push_back(road.back() + library.back());
                }
            }
            for (uint64_t i = 0; i < FramesPerRound; ++i) {
                // Each copy is timed singly, which gives the floor as many samples as the frames
                // have and the same percentiles.
                const auto start = Clock::now();
                std::memcpy(copy.data(), source.data(), frameBytes);
                benchmark::ClobberMemory();
                copies.push_back(milliseconds(Clock::now() - start));
            }
        }
        state.counters["frames"] = static_cast<double>(total.size());
        state.counters["median_ms"] = percentile(total, 0.5);
        state.counters["p95_ms"] = percentile(total, 0.95);
        state.counters["road_median_ms"] = percentile(road, 0.5);
        state.counters["road_p95_ms"] = percentile(road, 0.95);
        state.counters["library_median_ms"] = percentile(library, 0.5);
        state.counters["library_p95_ms"] = percentile(library, 0.95);
        state.counters["memcpy_median_ms"] = percentile(copies, 0.5);
        state.counters["memcpy_p95_ms"] = percentile(copies, 0.95);
        // A ratio of two medians, which may come from different frames; it is not the median of
        // each frame's share.
        state.counters["library_share"] = percentile(library, 0.5) / percentile(total, 0.5);
        state.counters["library_to_memcpy"] = percentile(library, 0.5) / percentile(copies, 0.5);
        state.counters["faults_per_frame"] = static_cast<double>(faults) / static_cast<double>(total.size());
        state.counters["load_after"] = loadAverage();
    }
}
// One iteration holds the whole run: the first frame and four rounds of 50, at 30 fps close to 7
// seconds. A further iteration would overwrite the counters.
BENCHMARK(BM_LatencyAt30Fps)->Iterations(1)->Unit(benchmark::kSecond);

void BM_MemoryAndThreadsOverFrames(benchmark::State& state) {
    for (auto _ : state) {
        LiveSetup setup(1'000'000, 100'000); // as fast as the worker asks
        // The threads of the connect and of starting live view come before the first frame, so
        // they stay out of the count.
        setup.waitForFrames(1);
        const uint64_t startedAtFirst = threadsStarted;
        // The first frame and 1,000 more, matching the 1,000 in the counter's name.
        setup.waitForFrames(1001);
        state.counters["threads_started_per_1000"] = static_cast<double>(threadsStarted - startedAtFirst);
        state.counters["rss_kb_1000"] = static_cast<double>(statusValue("VmRSS:"));
        state.counters["threads_1000"] = static_cast<double>(statusValue("Threads:"));
        // 10,000 frames in all, not 10,000 further ones. The growth from the earlier reading
        // includes the timeline's own samples: two doubles a frame, about 144 kB over 9,000
        // frames, before any spare capacity of the vectors.
        setup.waitForFrames(10000);
        state.counters["rss_kb_10000"] = static_cast<double>(statusValue("VmRSS:"));
        state.counters["threads_10000"] = static_cast<double>(statusValue("Threads:"));
    }
}
BENCHMARK(BM_MemoryAndThreadsOverFrames)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
