// The Windows program's named-pipe link in process, against the floor a plain Unix socket pair sets for the same
// records: 10,000 small requests and one of the largest size (0x200000 bytes) go to the link and come back, each
// reply sent with SendMessageToClient from another thread (as the core's threads send), and the same records are
// echoed through a socket pair by one thread. Reported: the time of each, the link's ratio to the floor, and how long
// a message queued while the pipe thread waits takes to reach the host (the outgoing semaphore wakes it, not its
// one-second idle look).
#include "DoDozORTable.h"
#include "HostLink.h"
#include "HostMessage.h"
#include "PipeLink.h"
#include "SendMessageToClient.h"

#include "platform/NamedPipes.h"
#include "platform/ProcessEnd.h"
#include "platform/Synch.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSmallFrames = 10'000;

// Reads or writes exactly `count` bytes; false when the peer has gone.
bool receiveAll(int fd, void* into, std::size_t count) {
    auto* at = static_cast<char*>(into);
    while (count > 0) {
        const ssize_t n = ::recv(fd, at, count, 0);
        if (n <= 0) {
            return false;
        }
        at += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

bool sendAll(int fd, const void* bytes, std::size_t count) {
    const auto* at = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t n = ::send(fd, at, count, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        at += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

bool sendRecord(int fd, const std::vector<std::byte>& message) {
    const auto size = static_cast<std::uint32_t>(message.size());
    const unsigned char header[4] = {static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                                     static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
    return sendAll(fd, header, 4) && sendAll(fd, message.data(), message.size());
}

// The next record's message into `into`; false when the peer has gone.
bool receiveRecord(int fd, std::vector<std::byte>& into) {
    unsigned char header[4];
    if (!receiveAll(fd, header, 4)) {
        return false;
    }
    into.resize(static_cast<std::size_t>(header[0] | header[1] << 8 | header[2] << 16) |
                static_cast<std::size_t>(header[3]) << 24);
    return receiveAll(fd, into.data(), into.size());
}

std::vector<std::byte> requestOf(std::int32_t id, const DoDozORTable& data) {
    std::vector<std::byte> message;
    HostMessage::write(message, id, DoDozORString("getCameraSettings"), &data);
    return message;
}

std::vector<std::vector<std::byte>> smallRequests() {
    std::vector<std::vector<std::byte>> requests;
    for (int i = 0; i < kSmallFrames; ++i) {
        DoDozORTable data;
        data.Set("device_id", std::make_unique<DoDozORString>("0123456789abcdef"));
        requests.push_back(requestOf(i, data));
    }
    return requests;
}

// A request of exactly the largest size: its data makes up the difference.
std::vector<std::byte> largestRequest() {
    DoDozORTable data;
    data.Set("data", std::make_unique<DoDozORData>(nullptr, 0));
    const std::size_t bare = requestOf(0, data).size();
    const std::vector<unsigned char> bytes(PipeLink::kMaxMessage - bare, 0x5A);
    data.Set("data", std::make_unique<DoDozORData>(bytes.data(), static_cast<int>(bytes.size())));
    auto request = requestOf(0, data);
    if (request.size() != PipeLink::kMaxMessage) {
        throw std::logic_error("the largest request is not of the largest size");
    }
    return request;
}

// A core that answers each "getCameraSettings" with "ok" and the request's data, from a thread of its own.
class EchoCore final : public TetherCore {
public:
    EchoCore() : _thread([this] { _answer(); }) {}
    ~EchoCore() override {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _changed.notify_all();
        _thread.join();
    }

    void startBrowsing() override {}
    void listDevices(long, const DoDozOR*) override {}
    void connectDevice(long, const DoDozOR*) override {}
    void disconnectDevice(long, const DoDozOR*) override {}
    void getDeviceInfo(long, const DoDozOR*) override {}
    void doCapture(long, const DoDozOR*) override {}
    void getCameraSettings(long id, const DoDozOR* data) override {
        {
            std::lock_guard lock(_mutex);
            _answers.emplace_back(id, data->copy());
        }
        _changed.notify_all();
    }
    void shutdown() override {}

private:
    void _answer() {
        std::unique_lock lock(_mutex);
        for (;;) {
            _changed.wait(lock, [this] { return _stopping || !_answers.empty(); });
            if (_answers.empty()) {
                return;
            }
            auto [id, data] = std::move(_answers.front());
            _answers.pop_front();
            lock.unlock();
            SendMessageToClient(id, "ok", dynamic_cast<DoDozORTable*>(data.get()));
            lock.lock();
        }
    }

    std::mutex _mutex; // guards `_answers` and `_stopping`; a leaf lock
    std::condition_variable _changed;
    std::deque<std::pair<long, std::unique_ptr<DoDozOR>>> _answers;
    bool _stopping = false;
    std::thread _thread;
};

// The link of the whole run and the host's two sockets to it; made once, left to the end of the process.
struct LinkRun {
    LinkRun() {
        folder = fs::temp_directory_path() / ("kavro-bench-pipes-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        ::setenv(PipeFolderVariable, folder.c_str(), 1);
        installHostLink(outgoing);
        serviceMutex = CreateMutexW(nullptr, FALSE, nullptr);
        link = std::make_unique<PipeLink>(*outgoing, &core, serviceMutex, [](UINT, WPARAM, LPARAM) { return TRUE; });
        if (!link->startPipeThread()) {
            throw std::runtime_error("no pipe thread");
        }
        input = open("kavro-tether-plugin-input");
        output = open("kavro-tether-plugin-output");
    }

    int open(const char* name) const {
        const std::string path = (folder / name).string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        // The pipe thread makes the pipes as it starts; the run waits for them once.
        for (int attempt = 0; attempt < 5000; ++attempt) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            unsigned char answer = 0;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                ::recv(fd, &answer, 1, 0) == 1 && answer == 1) {
                return fd;
            }
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        throw std::runtime_error("cannot open " + path);
    }

    fs::path folder;
    std::shared_ptr<OutgoingQueue> outgoing = std::make_shared<OutgoingQueue>();
    EchoCore core;
    HANDLE serviceMutex = nullptr;
    std::unique_ptr<PipeLink> link;
    int input = -1;
    int output = -1;
};

LinkRun* gLinkRun = nullptr;

LinkRun& linkRun() {
    if (gLinkRun == nullptr) {
        gLinkRun = new LinkRun;
    }
    return *gLinkRun;
}

// Sends `requests` from one thread and reads as many records back on this one; the time it took.
double roundTrip(int to, int from, const std::vector<std::vector<std::byte>>& requests) {
    const auto start = Clock::now();
    std::thread writer([&] {
        for (const auto& request : requests) {
            sendRecord(to, request);
        }
    });
    std::vector<std::byte> reply;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (!receiveRecord(from, reply)) {
            throw std::runtime_error("the peer went");
        }
    }
    writer.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The floor: the same records echoed through a socket pair by one thread.
double plainRoundTrip(const std::vector<std::vector<std::byte>>& requests) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    std::thread echo([&] {
        std::vector<std::byte> message;
        while (receiveRecord(pair[1], message) && sendRecord(pair[1], message)) {
        }
    });
    const double seconds = roundTrip(pair[0], pair[0], requests);
    ::shutdown(pair[0], SHUT_RDWR);
    echo.join();
    ::close(pair[0]);
    ::close(pair[1]);
    return seconds;
}

double gFloorSmall = 0;
double gFloorLarge = 0;

void report(benchmark::State& state, double seconds, double floor, std::size_t bytes) {
    state.SetIterationTime(seconds);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    if (floor > 0) {
        state.counters["ratio_to_socketpair"] = seconds / floor;
    }
}

std::size_t bytesOf(const std::vector<std::vector<std::byte>>& requests) {
    std::size_t bytes = 0;
    for (const auto& request : requests) {
        bytes += request.size();
    }
    return bytes;
}

void socketpair_small(benchmark::State& state) {
    const auto requests = smallRequests();
    for (auto _ : state) {
        gFloorSmall = plainRoundTrip(requests);
        report(state, gFloorSmall, 0, bytesOf(requests));
    }
}

void link_small(benchmark::State& state) {
    const auto requests = smallRequests();
    auto& run = linkRun();
    for (auto _ : state) {
        report(state, roundTrip(run.input, run.output, requests), gFloorSmall, bytesOf(requests));
    }
}

void socketpair_largest(benchmark::State& state) {
    const std::vector<std::vector<std::byte>> requests{largestRequest()};
    for (auto _ : state) {
        gFloorLarge = plainRoundTrip(requests);
        report(state, gFloorLarge, 0, bytesOf(requests));
    }
}

void link_largest(benchmark::State& state) {
    const std::vector<std::vector<std::byte>> requests{largestRequest()};
    auto& run = linkRun();
    for (auto _ : state) {
        report(state, roundTrip(run.input, run.output, requests), gFloorLarge, bytesOf(requests));
    }
}

// A message sent while the pipe thread waits with nothing to do: from SendMessageToClient on another thread to the
// host's read of it. The pause before each lets the pipe thread settle in its wait.
void link_queued_message_latency(benchmark::State& state) {
    auto& run = linkRun();
    std::vector<double> latencies;
    std::vector<std::byte> reply;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            Clock::time_point sent;
            std::thread([&sent] {
                sent = Clock::now();
                SendMessageToClient(0, "cameraSettingsChanged", nullptr);
            }).join();
            receiveRecord(run.output, reply);
            latencies.push_back(std::chrono::duration<double>(Clock::now() - sent).count());
        }
        std::sort(latencies.begin(), latencies.end());
        state.SetIterationTime(latencies[latencies.size() / 2]);
        state.counters["median_us"] = latencies[latencies.size() / 2] * 1e6;
        state.counters["max_us"] = latencies.back() * 1e6;
    }
}

} // namespace

BENCHMARK(socketpair_small)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(link_small)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(socketpair_largest)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(link_largest)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(link_queued_message_latency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gLinkRun != nullptr) {
        std::error_code ignored;
        fs::remove_all(gLinkRun->folder, ignored);
    }
    // The link's threads run on: the process ends as the program's does, nothing destroyed under them.
    endProcess(0);
}
