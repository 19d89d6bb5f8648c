// The programs' main job timed from outside: the built kavro-tether (macOS, standard input and output) and
// kavro-tether-win (Windows, named pipes and WPD), each started as a host starts it, against a simulated camera this
// process serves on a temporary USB bus.
// - A 100 MB object from the camera's RequestObjectTransfer to "fileDownloadComplete" at the host, against a plain bus
//   client of the same camera fetching it with GetObject into a file of the same folder through a fixed buffer, the
//   two alternated; and the program's peak resident memory above its idle size over those downloads.
// - A host request ("getCameraSettings") while the program writes a downloaded 100 MB object: the time from its
//   dispatch (its sending plus the program's fixed wait) to its answer, for the requests whose dispatch fell inside
//   one of the program's file writes (from the file's creation to its close, as inotify sees them).
// - A 5 MB capture in manual focus, "doCapture" sent to "fileDownloadComplete" received, less the camera's own time
//   in its transactions and the program's own fixed wait before it dispatches a request (0.05 s on macOS): what the
//   program adds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DoDozORTable.h"
#include "TetherHost.h"
#include "simbus/BusClient.h"
#include "simcam/CaptureOperations.h"
#include "simcam/VendorOperations.h"
#include "simcam/bus/BusServer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tether_host::TetherHost;

constexpr uint64_t LargeObjectSize = 100ULL * 1000 * 1000;
constexpr uint64_t CaptureSize = 5ULL * 1000 * 1000;
constexpr int Downloads = 5;
constexpr int LatencyDownloads = 20;
constexpr int Captures = 20;
constexpr size_t PlainBufferSize = 1 << 20;
constexpr double Megabyte = 1e6;

// A program of the build tree, found from this benchmark's place in it, and how its host runs it.
struct Program {
    fs::path path;
    bool pipes = false;                         // the Windows program's named pipes
    fs::path cacheFolder;                       // below the scratch folder
    std::chrono::milliseconds dispatchDelay{0}; // the program's own wait before it runs a request
};

fs::path buildTree() { return fs::canonical("/proc/self/exe").parent_path().parent_path(); }

Program macProgram() {
    return {buildTree() / "mac" / "kavro-tether" / "kavro-tether", false, fs::path("cache") / "org.kavro.kavro-tether",
            std::chrono::milliseconds(50)};
}

Program windowsProgram() {
    return {buildTree() / "windows" / "kavro-tether-win" / "kavro-tether-win", true, fs::path("kavro-tether"),
            std::chrono::milliseconds(0)};
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The nearest-rank percentile.
double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"); throws when the process has none.
double statusKilobytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1));
    }
    throw std::runtime_error("no " + field + " for process " + std::to_string(pid));
}

// The one-minute load average, as the machine's business during a run.
double loadAverage() {
    std::ifstream loadavg("/proc/loadavg");
    double load = 0;
    loadavg >> load;
    return load;
}

// The creation and the close after writing of every file made in a folder, from a thread of its own.
class WriteWindows {
public:
    struct Window {
        Clock::time_point created;
        Clock::time_point closed;
    };

    explicit WriteWindows(const fs::path& folder) : _fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (_fd < 0 || ::inotify_add_watch(_fd, folder.c_str(), IN_CREATE | IN_CLOSE_WRITE) < 0) {
            throw std::runtime_error("cannot watch " + folder.string());
        }
        _thread = std::thread([this] { _watch(); });
    }
    ~WriteWindows() {
        _stop = true;
        _thread.join();
        ::close(_fd);
    }
    WriteWindows(const WriteWindows&) = delete;
    WriteWindows& operator=(const WriteWindows&) = delete;

    std::vector<Window> windows() const {
        std::lock_guard lock(_mutex);
        return _closed;
    }

private:
    void _watch() {
        alignas(inotify_event) char buffer[4096];
        while (!_stop) {
            pollfd ready{_fd, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            const auto now = Clock::now();
            const ssize_t length = ::read(_fd, buffer, sizeof buffer);
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = event->len ? event->name : "";
                std::lock_guard lock(_mutex);
                if (event->mask & IN_CREATE) _open[name] = now;
                if ((event->mask & IN_CLOSE_WRITE) && _open.count(name)) {
                    _closed.push_back({_open[name], now});
                    _open.erase(name);
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    const int _fd;
    std::atomic<bool> _stop{false};
    mutable std::mutex _mutex; // guards the two members below; a leaf lock, the watcher's and the bench's
    std::map<std::string, Clock::time_point> _open;
    std::vector<Window> _closed;
    std::thread _thread;
};

class ScratchFolder {
public:
    ScratchFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/bench_tether_download.XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        _path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return _path; }

private:
    fs::path _path;
};

// The camera's own time: from each command reaching a handler to the handler's return or, with a data-in phase, to
// its last piece produced, every earlier piece by then written to the bus. What the program does between
// transactions, and the bus carrying the last piece and the response, is not in it.
class CameraTime {
public:
    // Times every operation the camera has registered so far.
    static std::shared_ptr<CameraTime> attach(simcam::Camera& camera) {
        auto times = std::make_shared<CameraTime>();
        std::vector<simcam::OperationSpec> specs;
        camera.update([&](simcam::CameraState& state) {
            for (uint16_t code : state.operations->codes()) specs.push_back(*state.operations->find(code));
        });
        for (auto spec : specs) {
            spec.handler = [times, inner = spec.handler](simcam::CameraState& state, const simcam::Request& request) {
                const size_t index = times->_begin(request.code);
                simcam::Reply reply = inner(state, request);
                times->_end(index);
                if (reply.data) {
                    reply.data->fill = [times, index, fill = std::move(reply.data->fill)](uint64_t offset,
                                                                                          std::span<uint8_t> out) {
                        fill(offset, out);
                        times->_end(index);
                    };
                }
                return reply;
            };
            camera.registerOperation(std::move(spec));
        }
        return times;
    }

    // The time of the transactions that began in [from, to].
    Clock::duration within(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard lock(_mutex);
        Clock::duration total{0};
        for (const auto& transaction : _transactions) {
            if (transaction.start >= from && transaction.start <= to) total += transaction.end - transaction.start;
        }
        return total;
    }

    // The end of the last transaction of `code` that began in [from, to]; `to` when there was none.
    Clock::time_point lastEnd(uint16_t code, Clock::time_point from, Clock::time_point to) const {
        std::lock_guard lock(_mutex);
        for (auto it = _transactions.rbegin(); it != _transactions.rend(); ++it) {
            if (it->code == code && it->start >= from && it->start <= to) return it->end;
        }
        return to;
    }

    bool waitForCount(uint16_t code, size_t count, Clock::time_point deadline) const {
        std::unique_lock lock(_mutex);
        return _changed.wait_until(lock, deadline, [&] {
            return static_cast<size_t>(
                       std::count_if(_transactions.begin(), _transactions.end(),
                                     [&](const auto& transaction) { return transaction.code == code; })) >= count;
        });
    }

private:
    struct Transaction {
        uint16_t code = 0;
        Clock::time_point start;
        Clock::time_point end;
    };

    size_t _begin(uint16_t code) {
        std::lock_guard lock(_mutex);
        const auto now = Clock::now();
        _transactions.push_back({code, now, now});
        return _transactions.size() - 1;
    }

    void _end(size_t index) {
        {
            std::lock_guard lock(_mutex);
            _transactions[index].end = Clock::now();
        }
        _changed.notify_all();
    }

    mutable std::mutex _mutex; // guards _transactions; a leaf lock, taken on the camera's thread and the bench's
    mutable std::condition_variable _changed;
    std::vector<Transaction> _transactions;
};

void addProperty(simcam::Camera& camera, uint16_t code, simcam::PtpValue value) {
    simcam::PropertyDesc property;
    property.code = code;
    property.factoryDefault = value;
    property.current = value;
    camera.addProperty(std::move(property));
}

// The demonstration's camera, in manual focus so that a capture is one release.
std::shared_ptr<simcam::Camera> makeCamera() {
    auto camera = std::make_shared<simcam::Camera>();
    camera->setLogKept(false); // nothing reads it
    simcam::DeviceInfo info;
    info.manufacturer = "KAVRO";
    info.model = "KAVRO TRODA7";
    camera->setDeviceInfo(info);
    camera->addStorage(simcam::StorageInfo{});
    simcam::registerCaptureOperations(*camera);
    simcam::registerVendorOperations(*camera);
    addProperty(*camera, 0xD018, simcam::PtpValue::u32(0));                           // external shooting
    addProperty(*camera, 0x500A, simcam::PtpValue::u16(2));                           // focus mode: manual
    addProperty(*camera, 0xD004, simcam::PtpValue::integer(simcam::dt::INT32, 2));    // file format: JPEG
    addProperty(*camera, 0x5013, simcam::PtpValue::u16(0));                           // drive mode: single
    addProperty(*camera, 0x5005, simcam::PtpValue::u16(0));                           // white balance: auto
    addProperty(*camera, 0x500E, simcam::PtpValue::u16(1));                           // exposure program: manual
    addProperty(*camera, 0xD610, simcam::PtpValue::u32(100));                         // ISO
    addProperty(*camera, 0xD60E, simcam::PtpValue::integer(simcam::dt::INT32, 1280)); // aperture
    addProperty(*camera, 0xD60C, simcam::PtpValue::integer(simcam::dt::INT32, 1816)); // exposure time
    camera->update([](simcam::CameraState& state) { state.capture.size = CaptureSize; });
    return camera;
}

// Its device path names its vendor id as Windows does, so both programs' stand-ins find it.
const simcam::bus::Announcement CameraAnnouncement{
    0x2E7A,
    0x0001,
    "KAVRO TRODA7",
    0x00100001,
    "\\\\?\\usb#vid_2e7a&pid_0001#00100001#{6ac27878-a6fa-4155-ba85-f98f491d4f33}",
    simcam::bus::DeviceKind::CAMERA,
    true};

std::string textAt(const tether_host::HostFrame& frame, const char* key) {
    const auto* table = dynamic_cast<const DoDozORTable*>(frame.data.get());
    const DoDozOR* element = table ? table->elementForKey(key) : nullptr;
    return element ? std::string(*element) : std::string();
}

fs::path madeFolder(fs::path path) {
    fs::create_directories(path);
    return path;
}

// A camera on a bus of its own; the program, once started, in a temporary home and cache folder.
struct Scene {
    explicit Scene(Program chosen) : program(std::move(chosen)) {}

    const fs::path& bus() const { return busFolder; }
    fs::path cacheFolder() const { return scratch.path() / program.cacheFolder; }

    // Starts the program and waits until it has connected the camera; the error, or empty.
    std::string startProgram() {
        TetherHost::Options options{program.path.string(),
                                    {},
                                    {{"HOME", scratch.path().string()},
                                     {"XDG_CACHE_HOME", (scratch.path() / "cache").string()},
                                     {"TMPDIR", scratch.path().string()},
                                     {simcam::bus::BusFolderVariable, bus().string()}}};
        if (program.pipes) options.pipes = madeFolder(scratch.path() / "pipes").string();
        host.emplace(std::move(options));
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        if (!host->expect("deviceAdded", 0, deadline)) {
            return "the program announced no camera: " + host->standardError();
        }
        // The camera is listed once its connect has read the capture settings (focus mode among them), so nothing
        // of the connect runs into the measurements.
        DoDozORTable empty;
        for (int32_t id = 100;; ++id) {
            if (!host->send(id, "listDevices", &empty)) return "the program took no request";
            const auto* listed = host->expect("ok", id, deadline);
            if (!listed) return "the program did not list its camera: " + host->standardError();
            const auto* table = dynamic_cast<const DoDozORTable*>(listed->data.get());
            const auto* devices = table ? dynamic_cast<const DoDozORTable*>(table->elementForKey("devices")) : nullptr;
            if (devices && devices->count() > 0) break;
        }
        if (!host->send(6, "connectDevice", &empty)) return "the program took no request";
        return {};
    }

    // The path of the next downloaded file, or empty when none came by `deadline`.
    fs::path awaitDownload(Clock::time_point deadline) {
        const auto* complete = host->expect("fileDownloadComplete", 0, deadline);
        return complete ? fs::path(textAt(*complete, "file_path")) : fs::path();
    }

    const Program program;
    ScratchFolder scratch;
    std::shared_ptr<simcam::Camera> camera = makeCamera();
    std::shared_ptr<CameraTime> cameraTime = CameraTime::attach(*camera);
    const fs::path busFolder = madeFolder(scratch.path() / "bus");
    std::optional<simcam::bus::BusServer> server{std::in_place, camera, bus(), CameraAnnouncement};
    // Declared last: the program is gone before its camera.
    std::optional<TetherHost> host;
};

// A bare host on the bus: commands out, the data-in phase copied into a file through one fixed buffer as its pieces
// arrive, the response awaited.
class PlainHost final : public simcam::bus::BusClient::Listener {
public:
    explicit PlainHost(const fs::path& socket) : _client(simcam::bus::BusClient::open(socket)) {
        if (!_client) throw std::runtime_error("the camera did not announce itself");
        _client->start(*this);
    }
    // The reader thread ends here, before the members it calls back into go.
    ~PlainHost() override { _client.reset(); }

    // Runs one transaction; data-in goes to `file` when it is open. The response code, or none.
    std::optional<uint16_t> transact(uint16_t code, std::vector<uint32_t> params, int file = -1) {
        {
            std::lock_guard lock(_mutex);
            _file = file;
            _header.clear();
            _filled = 0;
            _dataBytes = 0;
            _response.reset();
            _answered = false;
        }
        const auto command = simcam::Container::command(code, _nextTransactionId++, params).encode();
        if (!_client->send(simcam::bus::Pipe::BULK_OUT, command)) return std::nullopt;
        std::unique_lock lock(_mutex);
        _changed.wait_for(lock, std::chrono::seconds(120), [this] { return _answered || _gone; });
        return _response;
    }

    uint64_t dataBytes() const {
        std::lock_guard lock(_mutex);
        return _dataBytes;
    }

    void transferPiece(simcam::bus::Pipe pipe, std::span<const uint8_t> bytes) override {
        if (pipe != simcam::bus::Pipe::BULK_IN) return;
        std::lock_guard lock(_mutex);
        if (_header.size() < simcam::ContainerHeaderSize) {
            const size_t take = std::min(simcam::ContainerHeaderSize - _header.size(), bytes.size());
            _header.insert(_header.end(), bytes.begin(), bytes.begin() + static_cast<long>(take));
            bytes = bytes.subspan(take);
        }
        if (bytes.empty() || !_isData()) return;
        _dataBytes += bytes.size();
        while (!bytes.empty()) {
            const size_t take = std::min(PlainBufferSize - _filled, bytes.size());
            std::copy_n(bytes.begin(), take, _buffer.begin() + static_cast<long>(_filled));
            _filled += take;
            bytes = bytes.subspan(take);
            if (_filled == PlainBufferSize) _flush();
        }
    }

    void transferEnd(simcam::bus::Pipe pipe) override {
        if (pipe != simcam::bus::Pipe::BULK_IN) return;
        {
            std::lock_guard lock(_mutex);
            if (_isData()) {
                _flush();
            } else if (_header.size() == simcam::ContainerHeaderSize) {
                _response = simcam::ContainerHeader::decode(_header).code;
                _answered = true;
            }
            _header.clear();
        }
        _changed.notify_all();
    }

    void disconnected() override {
        {
            std::lock_guard lock(_mutex);
            _gone = true;
        }
        _changed.notify_all();
    }

private:
    bool _isData() const {
        return _header.size() == simcam::ContainerHeaderSize &&
               simcam::ContainerHeader::decode(_header).type == simcam::ContainerType::DATA;
    }

    // A failed write leaves the file short, which the caller sees.
    void _flush() {
        for (size_t written = 0; written < _filled && _file >= 0;) {
            const ssize_t count = ::write(_file, _buffer.data() + written, _filled - written);
            if (count <= 0) {
                _file = -1;
                break;
            }
            written += static_cast<size_t>(count);
        }
        _filled = 0;
    }

    std::unique_ptr<simcam::bus::BusClient> _client;
    uint32_t _nextTransactionId = 1; // the sending thread's alone

    mutable std::mutex _mutex; // guards every member below; a leaf lock, the reader thread's and the sender's
    std::condition_variable _changed;
    std::vector<uint8_t> _buffer = std::vector<uint8_t>(PlainBufferSize);
    size_t _filled = 0;
    int _file = -1;
    std::vector<uint8_t> _header;
    uint64_t _dataBytes = 0;
    std::optional<uint16_t> _response;
    bool _answered = false;
    bool _gone = false;
};

struct DownloadFigures {
    std::vector<double> plainRates; // MB/s
    std::vector<double> programRates;
    double peakAboveIdle = 0; // MB
};

// One download by the plain host, while no program holds the bus (it serves one host at a time).
std::string downloadPlainly(Scene& scene, uint32_t handle, DownloadFigures& figures) {
    PlainHost plain(scene.server->socketPath());
    if (plain.transact(simcam::op::OpenSession, {1}) != simcam::rc::OK) return "the plain host opened no session";
    fs::create_directories(scene.cacheFolder());
    const auto path = scene.cacheFolder() / "plain.bin";
    {
        const auto start = Clock::now();
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const auto code = plain.transact(simcam::op::GetObject, {handle}, file);
        const bool closed = file >= 0 && ::close(file) == 0;
        const auto elapsed = Clock::now() - start;
        std::error_code error;
        if (code != simcam::rc::OK || !closed || plain.dataBytes() != LargeObjectSize ||
            fs::file_size(path, error) != LargeObjectSize) {
            return "the plain download failed";
        }
        figures.plainRates.push_back(LargeObjectSize / Megabyte / seconds(elapsed));
        fs::remove(path);
    }
    if (plain.transact(simcam::op::CloseSession, {}) != simcam::rc::OK) return "the plain host closed no session";
    return {};
}

// Through the program, started for them and ended after them, two downloads: the first untimed, so that the timed
// second one finds the program as a long session does (its pooled buffers warm). `run` counts the program's runs
// before this one.
std::string downloadThroughTheProgram(Scene& scene, uint32_t handle, DownloadFigures& figures, int run) {
    if (auto error = scene.startProgram(); !error.empty()) return error;
    const pid_t pid = scene.host->pid();
    const double idle = statusKilobytes(pid, "VmRSS");
    for (int download = 0; download < 2; ++download) {
        const auto start = Clock::now();
        scene.camera->update([&](simcam::CameraState& camera) {
            camera.announced.push_back(handle);
            camera.queueEvent(simcam::ev::RequestObjectTransfer, {handle});
        });
        const auto file = scene.awaitDownload(Clock::now() + std::chrono::seconds(120));
        const auto elapsed = Clock::now() - start;
        std::error_code error;
        if (file.empty() || fs::file_size(file, error) != LargeObjectSize) {
            return "the program's download failed: " + scene.host->standardError();
        }
        if (download == 1) figures.programRates.push_back(LargeObjectSize / Megabyte / seconds(elapsed));
        // The transfer has ended with KAEndRequestObjectTransfer before the file was written; nothing of it may run
        // into the next download.
        if (!scene.cameraTime->waitForCount(simcam::vop::KAEndRequestObjectTransfer,
                                            static_cast<size_t>(2 * run + download + 1),
                                            Clock::now() + std::chrono::seconds(30))) {
            return "the program did not end the transfer";
        }
        fs::remove(file);
    }
    figures.peakAboveIdle = std::max(figures.peakAboveIdle, (statusKilobytes(pid, "VmHWM") - idle) * 1024 / Megabyte);
    scene.host.reset();
    scene.camera->endSession(); // the program's session ends with it, as a USB camera's does when its host lets go
    return {};
}

// The object every run downloads: one large JPG on the camera.
uint32_t addLargeObject(Scene& scene) {
    simcam::ObjectEntry object;
    object.filename = "BENCH_0001.JPG";
    object.size = LargeObjectSize;
    object.seed = 0x5EED;
    return scene.camera->addObject(object);
}

void downloadBenchmark(benchmark::State& state, const Program& program) {
    Scene scene(program);
    const uint32_t handle = addLargeObject(scene);
    DownloadFigures figures;
    state.counters["load_before"] = loadAverage();
    for (auto _ : state) {
        // Rows alternated, a plain download then one through the program: the machine's load drifts over both alike.
        for (int run = 0; run < Downloads; ++run) {
            auto error = downloadPlainly(scene, handle, figures);
            if (error.empty()) error = downloadThroughTheProgram(scene, handle, figures, run);
            if (!error.empty()) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
    }
    state.counters["plain_MBps"] = median(figures.plainRates);
    state.counters["program_MBps"] = median(figures.programRates);
    state.counters["ratio"] = median(figures.programRates) / median(figures.plainRates);
    state.counters["peak_above_idle_MB"] = figures.peakAboveIdle;
    state.counters["object_MB"] = LargeObjectSize / Megabyte;
    state.counters["load_after"] = loadAverage();
}

// Downloads one after another while the host asks for the settings, one request at a time; the latencies of the
// requests dispatched during a file write, in milliseconds.
// The same request's latencies with no download under way go to `idle`, as the floor of this machine.
std::string askDuringWrites(Scene& scene, uint32_t handle, std::vector<double>& duringWrites,
                            std::vector<double>& idle) {
    if (auto error = scene.startProgram(); !error.empty()) return error;
    WriteWindows writes(scene.cacheFolder());
    struct Asked {
        Clock::time_point dispatched;
        double latency; // ms
    };
    std::vector<Asked> asked;
    int32_t id = 1000;
    for (int request = 0; request < LatencyDownloads; ++request) {
        const auto dispatched = Clock::now() + scene.program.dispatchDelay;
        if (!scene.host->send(++id, "getCameraSettings")) return "the program took no request";
        if (!scene.host->expect("ok", id, Clock::now() + std::chrono::seconds(30))) return "no answer";
        idle.push_back(seconds(Clock::now() - dispatched) * 1000);
    }
    for (int run = 0; run < LatencyDownloads; ++run) {
        scene.camera->update([&](simcam::CameraState& camera) {
            camera.announced.push_back(handle);
            camera.queueEvent(simcam::ev::RequestObjectTransfer, {handle});
        });
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        const tether_host::HostFrame* complete = nullptr;
        while (!complete && Clock::now() < deadline) {
            const auto sent = Clock::now();
            if (!scene.host->send(++id, "getCameraSettings")) return "the program took no request";
            if (!scene.host->expect("ok", id, deadline)) return "no answer: " + scene.host->standardError();
            const auto dispatched = sent + scene.program.dispatchDelay;
            asked.push_back({dispatched, seconds(Clock::now() - dispatched) * 1000});
            complete = scene.host->expect("fileDownloadComplete", 0, Clock::now());
        }
        if (!complete) return "the program's download failed: " + scene.host->standardError();
        std::error_code ignored;
        fs::remove(textAt(*complete, "file_path"), ignored);
        if (!scene.cameraTime->waitForCount(simcam::vop::KAEndRequestObjectTransfer, static_cast<size_t>(run + 1),
                                            Clock::now() + std::chrono::seconds(30))) {
            return "the program did not end the transfer";
        }
    }
    const auto windows = writes.windows();
    for (const auto& request : asked) {
        const bool during = std::any_of(windows.begin(), windows.end(), [&](const auto& window) {
            return request.dispatched >= window.created && request.dispatched <= window.closed;
        });
        if (during) duringWrites.push_back(request.latency);
    }
    return {};
}

void latencyBenchmark(benchmark::State& state, const Program& program) {
    Scene scene(program);
    const uint32_t handle = addLargeObject(scene);
    std::vector<double> latencies;
    std::vector<double> idle;
    state.counters["load_before"] = loadAverage();
    for (auto _ : state) {
        if (const auto error = askDuringWrites(scene, handle, latencies, idle); !error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    if (latencies.empty()) {
        state.SkipWithError("no request was dispatched during a write");
        return;
    }
    state.counters["during_write_requests"] = static_cast<double>(latencies.size());
    state.counters["latency_median_ms"] = median(latencies);
    state.counters["latency_p95_ms"] = percentile(latencies, 0.95);
    state.counters["idle_latency_median_ms"] = median(idle);
    state.counters["idle_latency_p95_ms"] = percentile(idle, 0.95);
    state.counters["load_after"] = loadAverage();
}

struct CaptureFigures {
    // Milliseconds of each capture: the program's (the whole less the camera's time and the dispatch delay), the
    // camera's, and the program's after the camera produced the last of the image.
    std::vector<double> overheads;
    std::vector<double> cameraTimes;
    std::vector<double> afterData;
};

std::string captureRepeatedly(Scene& scene, CaptureFigures& figures) {
    if (auto error = scene.startProgram(); !error.empty()) return error;
    DoDozORTable empty;
    for (int capture = 0; capture < Captures; ++capture) {
        const auto sent = Clock::now();
        if (!scene.host->send(10 + capture, "doCapture", &empty)) return "the program took no request";
        const auto file = scene.awaitDownload(Clock::now() + std::chrono::seconds(60));
        const auto received = Clock::now();
        std::error_code error;
        if (file.empty() || fs::file_size(file, error) != CaptureSize) {
            return "the capture's download failed: " + scene.host->standardError();
        }
        const auto camera = scene.cameraTime->within(sent, received);
        figures.overheads.push_back(seconds(received - sent - camera - scene.program.dispatchDelay) * 1000);
        figures.cameraTimes.push_back(seconds(camera) * 1000);
        figures.afterData.push_back(
            seconds(received - scene.cameraTime->lastEnd(simcam::op::GetObject, sent, received)) * 1000);
        if (!scene.cameraTime->waitForCount(simcam::vop::KAEndRequestObjectTransfer, static_cast<size_t>(capture + 1),
                                            Clock::now() + std::chrono::seconds(30))) {
            return "the program did not end the transfer";
        }
        fs::remove(file);
    }
    return {};
}

void captureBenchmark(benchmark::State& state, const Program& program) {
    Scene scene(program);
    CaptureFigures figures;
    for (auto _ : state) {
        if (const auto error = captureRepeatedly(scene, figures); !error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    state.counters["overhead_median_ms"] = median(figures.overheads);
    state.counters["overhead_p95_ms"] = percentile(figures.overheads, 0.95);
    state.counters["camera_median_ms"] = median(figures.cameraTimes);
    state.counters["after_data_median_ms"] = median(figures.afterData);
}

void BM_DownloadThroughTheMacProgram(benchmark::State& state) { downloadBenchmark(state, macProgram()); }
void BM_DownloadThroughTheWindowsProgram(benchmark::State& state) { downloadBenchmark(state, windowsProgram()); }
void BM_RequestDuringWriteMac(benchmark::State& state) { latencyBenchmark(state, macProgram()); }
void BM_CaptureOverheadMac(benchmark::State& state) { captureBenchmark(state, macProgram()); }
void BM_CaptureOverheadWindows(benchmark::State& state) { captureBenchmark(state, windowsProgram()); }

} // namespace

BENCHMARK(BM_DownloadThroughTheMacProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DownloadThroughTheWindowsProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RequestDuringWriteMac)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CaptureOverheadMac)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CaptureOverheadWindows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
