// One 100 MB object fetched over PTP/IP from one simcam program by two hosts in turn: libkavro's network road
// (GetObject into a ResponseFileWriter) and libgphoto2, Debian's PTP stack (gp_camera_file_get into a file; simcam
// leaves GetPartialObject out, so that it is one GetObject too). Five rounds, the two alternating; the medians of
// their speeds, the ratio, each host's CPU per object, and simcam's own CPU in each fetch. A third road in each
// round, the same loopback channel read in large receives and the bytes dropped, is the floor simcam's sending sets; a
// fourth, the same number of bytes over a plain loopback TCP connection into a file (a writer thread sending, this
// thread reading in 1 MiB reads), is the floor the machine sets for the whole job. The receiving thread's own CPU per
// object is reported for the library and for that copy. `BM_LibkavroGetObject` runs the library's fetch alone, for
// profilers and syscall counts (`strace -c`, which then sees only the receiving thread).
// simcam listens on 15740, where libgphoto2 looks for the event channel: in a network namespace of the benchmark's own
// where one can be made (root), else on the machine's port.
#include <benchmark/benchmark.h>

#include <gphoto2/gphoto2.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "LineProgram.h"
#include "disk/ResponseFileWriter.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "queue/ptp/PtpIpPackets.h"
#include "simcam/Codes.h"
#include "support/LoopbackNamespace.h"
#include "support/PtpIpBytes.h"
#include "support/PtpIpRawHost.h"
#include "support/ScriptedTransport.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t Port = 15740;
constexpr uint64_t ObjectSize = 100ULL * 1000 * 1000;
constexpr int Rounds = 5;
// The plain copy's send and receive size.
constexpr size_t CopyBlock = 1 << 20;
const char* const Folder = "/store_00010001";
const char* const Name = "IMG_0001.JPG";

// CPU seconds (user and system) this process (RUSAGE_SELF) or this thread (RUSAGE_THREAD) has used.
double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double ownCpuSeconds() { return cpuSeconds(RUSAGE_SELF); }

// CPU seconds (user and system) process `pid` has used, from /proc (in clock ticks).
double cpuSecondsOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2)); // the name may hold spaces
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) user = std::stoull(field);
        if (index == 15) {
            system = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What one fetch cost: its time, and the CPU of this process (the host), of the thread that received, and of simcam
// (or of nothing, for the plain copy) meanwhile.
struct Fetch {
    double seconds = 0;
    double hostCpu = 0;
    double simcamCpu = 0;
    double threadCpu = 0;
};

// Measures the fetch alone, from its request to the last byte in the file; `simcam` 0 measures no other process.
class Stopwatch {
public:
    explicit Stopwatch(pid_t simcam)
        : _simcam(simcam),
          _hostCpu(ownCpuSeconds()),
          _threadCpu(cpuSeconds(RUSAGE_THREAD)),
          _simcamCpu(simcam ? cpuSecondsOf(simcam) : 0),
          _start(Clock::now()) {}
    Fetch stop() const {
        return {std::chrono::duration<double>(Clock::now() - _start).count(), ownCpuSeconds() - _hostCpu,
                _simcam ? cpuSecondsOf(_simcam) - _simcamCpu : 0, cpuSeconds(RUSAGE_THREAD) - _threadCpu};
    }

private:
    const pid_t _simcam;
    const double _hostCpu;
    const double _threadCpu;
    const double _simcamCpu;
    const Clock::time_point _start;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The simcam program with one 100 MB object, on 15740.
class Simcam {
public:
    Simcam()
        : _child(
              SIMCAM_PROGRAM,
              {"--ptpip", std::to_string(Port), "--manufacturer", "Kavro", "--object",
               std::string(Name) + ":" + std::to_string(ObjectSize), "--no-operation", "0x101B"},
              {},
              {.onPiece = [this](const char* bytes, size_t count) { _output.append(bytes, count); }, .onEnd = [] {}}) {
        const bool listening =
            _child.awaitOutput([this] { return _output.find("ptpip listening") != std::string::npos; },
                               Clock::now() + std::chrono::seconds(60));
        if (!listening) throw std::runtime_error("simcam did not listen on 15740: " + _child.standardError());
    }
    ~Simcam() { _child.stop(std::chrono::seconds(5)); }

    pid_t pid() const { return _child.pid(); }

private:
    std::string _output; // guarded by the child's lock
    tether_host::PipedChild _child;
};

// libkavro's network road: both channels over loopback sockets, the session opened, one GetObject streamed into a
// ResponseFileWriter.
Fetch fetchWithLibkavro(pid_t simcam, const std::string& path) {
    using namespace libkavro;
    kavro_test::PtpIpRawHost channels(Port);
    if (!channels.join("libkavro")) throw std::runtime_error("libkavro: the handshake failed");
    Dependencies dependencies;
    const auto connection = std::make_shared<kavro_test::NetworkConnection>(dependencies);
    connection->attach(channels.command, channels.event);
    if (IPPTQOperationBuilder()
            .operationCode(IPPTOpCode::OpenSession)
            .arguments({1})
            .build(connection)
            ->executeTyped()
            ->status != QCommandResult::Status::SUCCESS) {
        throw std::runtime_error("libkavro: OpenSession failed");
    }
    const auto operation =
        IPPTQOperationBuilder().operationCode(IPPTOpCode::GetObject).arguments({1}).build(connection);
    operation->responseFileWriter = std::make_shared<ResponseFileWriter>(path, nullptr, false);
    std::remove(path.c_str()); // as the other rows open theirs, the last round's file goes before the clock starts
    const Stopwatch stopwatch(simcam);
    const auto result = operation->executeTyped();
    operation->responseFileWriter->close();
    const Fetch fetch = stopwatch.stop();
    if (result->status != QCommandResult::Status::SUCCESS ||
        operation->responseFileWriter->bytesWritten() != ObjectSize)
        throw std::runtime_error("libkavro: GetObject failed");
    channels.command->close();
    channels.event->close();
    return fetch;
}

void check(int result, const char* what) {
    if (result < GP_OK)
        throw std::runtime_error(std::string("libgphoto2: ") + what + ": " + gp_result_as_string(result));
}

// libgphoto2 as a program uses it: the PTP/IP camera driver on ptpip:127.0.0.1, the file fetched into a file.
Fetch fetchWithLibgphoto2(pid_t simcam, const std::string& path) {
    GPContext* context = gp_context_new();
    Camera* camera = nullptr;
    check(gp_camera_new(&camera), "gp_camera_new");
    CameraAbilitiesList* abilitiesList = nullptr;
    check(gp_abilities_list_new(&abilitiesList), "gp_abilities_list_new");
    check(gp_abilities_list_load(abilitiesList, context), "gp_abilities_list_load");
    CameraAbilities abilities;
    check(gp_abilities_list_get_abilities(abilitiesList, gp_abilities_list_lookup_model(abilitiesList, "PTP/IP Camera"),
                                          &abilities),
          "PTP/IP Camera");
    check(gp_camera_set_abilities(camera, abilities), "gp_camera_set_abilities");
    GPPortInfoList* ports = nullptr;
    check(gp_port_info_list_new(&ports), "gp_port_info_list_new");
    check(gp_port_info_list_load(ports), "gp_port_info_list_load");
    GPPortInfo port;
    check(gp_port_info_list_get_info(ports, gp_port_info_list_lookup_path(ports, "ptpip:127.0.0.1"), &port),
          "ptpip:127.0.0.1");
    check(gp_camera_set_port_info(camera, port), "gp_camera_set_port_info");
    check(gp_camera_init(camera, context), "gp_camera_init");
    CameraFileInfo info;
    check(gp_camera_file_get_info(camera, Folder, Name, &info, context), "gp_camera_file_get_info"); // the listing

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    CameraFile* file = nullptr;
    check(gp_file_new_from_fd(&file, fd), "gp_file_new_from_fd");
    const Stopwatch stopwatch(simcam);
    check(gp_camera_file_get(camera, Folder, Name, GP_FILE_TYPE_NORMAL, file, context), "gp_camera_file_get");
    gp_file_unref(file); // closes the descriptor
    const Fetch fetch = stopwatch.stop();

    gp_camera_exit(camera, context);
    gp_camera_unref(camera);
    gp_port_info_list_free(ports);
    gp_abilities_list_free(abilitiesList);
    gp_context_unref(context);
    std::ifstream fetched(path, std::ios::binary | std::ios::ate);
    if (static_cast<uint64_t>(fetched.tellg()) != ObjectSize) throw std::runtime_error("libgphoto2: short file");
    return fetch;
}

// The floor simcam's sending sets: the same loopback channel read as the copy reads, in receives of up to 1 MiB, the
// packets framed where they lie and their bytes dropped, so that the reader's own calls are no limit.
Fetch fetchAndDrop(pid_t simcam) {
    kavro_test::PtpIpRawHost host(Port);
    if (!host.join("floor") || host.operation(simcam::op::OpenSession, {1}) != simcam::rc::OK)
        throw std::runtime_error("floor: no session");
    const auto request = libkavro::IPPTOperationReq{1, simcam::op::GetObject, 1, {1}}.encode();
    std::vector<uint8_t> buffer(CopyBlock);
    uint64_t data = 0;
    const Stopwatch stopwatch(simcam);
    if (!kavro_test::PtpIpRawHost::send(*host.command, request)) throw std::runtime_error("floor: not sent");
    std::vector<uint8_t> header; // of the packet being read, until whole
    uint64_t bodyLeft = 0;       // of the packet being read, once its header is whole
    uint32_t type = 0;
    for (bool responded = false; !responded;) {
        const int64_t count = host.command->receiveSome(buffer.data(), static_cast<uint32_t>(buffer.size()));
        if (count <= 0) throw std::runtime_error("floor: channel lost");
        for (std::span<const uint8_t> bytes(buffer.data(), static_cast<size_t>(count)); !bytes.empty();) {
            if (header.size() < 8) {
                const size_t take = std::min(bytes.size(), 8 - header.size());
                header.insert(header.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
                bytes = bytes.subspan(take);
                if (header.size() < 8) break;
                const uint32_t length = kavro_test::le32(header, 0);
                type = kavro_test::le32(header, 4);
                if (length < 8 || length - 8 > CopyBlock) throw std::runtime_error("floor: bad packet");
                bodyLeft = length - 8;
                if (type == 10 || type == 12) data += length - 12; // data and end data: a transaction id, then bytes
            }
            const size_t take = static_cast<size_t>(std::min<uint64_t>(bytes.size(), bodyLeft));
            bytes = bytes.subspan(take);
            bodyLeft -= take;
            if (bodyLeft > 0) continue;
            header.clear();
            if (type == 7) responded = true; // the response
        }
    }
    const Fetch fetch = stopwatch.stop();
    if (data != ObjectSize) throw std::runtime_error("floor: short data");
    return fetch;
}

// A socket descriptor closed with its holder.
class Descriptor {
public:
    explicit Descriptor(int fd) : _fd(fd) {
        if (_fd < 0) throw std::runtime_error(std::string("copy: ") + std::strerror(errno));
    }
    ~Descriptor() { ::close(_fd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return _fd; }

private:
    const int _fd;
};

// The floor the machine sets for the whole job: the object's number of bytes over a plain loopback TCP connection,
// a writer thread sending 1 MiB blocks, this thread receiving in reads of up to 1 MiB and writing each into a file.
Fetch copyOverLoopback(const std::string& path) {
    const Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("copy: no listener");
    const Descriptor receiver(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(receiver.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("copy: no connection");
    auto sender = std::make_shared<Descriptor>(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::vector<uint8_t> block(CopyBlock, 0x5A);
    std::vector<uint8_t> buffer(CopyBlock);

    const Stopwatch stopwatch(0);
    std::thread writer([sender, &block] {
        for (uint64_t sent = 0; sent < ObjectSize;) {
            const ssize_t count =
                ::send(sender->get(), block.data(), std::min<uint64_t>(CopyBlock, ObjectSize - sent), MSG_NOSIGNAL);
            if (count <= 0 && errno != EINTR) break;
            if (count > 0) sent += static_cast<uint64_t>(count);
        }
        ::shutdown(sender->get(), SHUT_WR);
    });
    uint64_t copied = 0;
    for (;;) {
        const ssize_t count = ::recv(receiver.get(), buffer.data(), buffer.size(), 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        for (ssize_t written = 0; written < count;) {
            const ssize_t done = ::write(file.get(), buffer.data() + written, static_cast<size_t>(count - written));
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) break;
            written += done;
        }
        copied += static_cast<uint64_t>(count);
    }
    writer.join();
    const Fetch fetch = stopwatch.stop();
    if (copied != ObjectSize) throw std::runtime_error("copy: short copy");
    return fetch;
}

void BM_PtpIpPeers(benchmark::State& state) {
    kavro_test::LoopbackNamespace network; // first: simcam and both hosts live in it
    kavro_test::TempDir home;              // libgphoto2 keeps its settings under ~/.gphoto
    ::setenv("HOME", home.path().c_str(), 1);
    kavro_test::TempDir folder;
    const std::string path = (folder / "fetched.bin").string();
    try {
        Simcam simcam;
        std::vector<Fetch> kavro, gphoto2, floor, copy;
        for (auto _ : state) {
            for (int round = 0; round < Rounds; ++round) {
                kavro.push_back(fetchWithLibkavro(simcam.pid(), path));
                gphoto2.push_back(fetchWithLibgphoto2(simcam.pid(), path));
                floor.push_back(fetchAndDrop(simcam.pid()));
                copy.push_back(copyOverLoopback(path));
            }
        }
        const auto medianOf = [](const std::vector<Fetch>& fetches, double Fetch::*field) {
            std::vector<double> values;
            for (const auto& fetch : fetches) values.push_back(fetch.*field);
            return median(values);
        };
        const double megabytes = static_cast<double>(ObjectSize) / 1e6;
        const double kavroSpeed = megabytes / medianOf(kavro, &Fetch::seconds);
        const double gphoto2Speed = megabytes / medianOf(gphoto2, &Fetch::seconds);
        double load[1] = {0};
        ::getloadavg(load, 1);
        state.counters["libkavro_MBps"] = kavroSpeed;
        state.counters["libgphoto2_MBps"] = gphoto2Speed;
        state.counters["ratio"] = kavroSpeed / gphoto2Speed;
        state.counters["libkavro_cpu_s"] = medianOf(kavro, &Fetch::hostCpu);
        state.counters["libgphoto2_cpu_s"] = medianOf(gphoto2, &Fetch::hostCpu);
        state.counters["simcam_cpu_s_kavro"] = medianOf(kavro, &Fetch::simcamCpu);
        state.counters["simcam_cpu_s_gphoto2"] = medianOf(gphoto2, &Fetch::simcamCpu);
        state.counters["floor_MBps"] = megabytes / medianOf(floor, &Fetch::seconds);
        state.counters["simcam_cpu_s_floor"] = medianOf(floor, &Fetch::simcamCpu);
        const double copySpeed = megabytes / medianOf(copy, &Fetch::seconds);
        state.counters["copy_MBps"] = copySpeed;
        state.counters["libkavro_to_copy"] = kavroSpeed / copySpeed;
        // Per object, that is per 100 MB: the thread that received, and the whole process for the copy.
        state.counters["libkavro_thread_cpu_s"] = medianOf(kavro, &Fetch::threadCpu);
        state.counters["copy_reader_cpu_s"] = medianOf(copy, &Fetch::threadCpu);
        state.counters["copy_cpu_s"] = medianOf(copy, &Fetch::hostCpu);
        state.counters["load1"] = load[0];
        state.SetLabel(network.entered() ? "own network namespace" : "machine's port 15740");
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
    std::remove(path.c_str());
}

// The library's fetch alone, a few times, with nothing else on this thread between them.
void BM_LibkavroGetObject(benchmark::State& state) {
    kavro_test::LoopbackNamespace network;
    kavro_test::TempDir folder;
    const std::string path = (folder / "fetched.bin").string();
    try {
        Simcam simcam;
        std::vector<Fetch> fetches;
        for (auto _ : state) fetches.push_back(fetchWithLibkavro(simcam.pid(), path));
        std::vector<double> seconds, cpu;
        for (const auto& fetch : fetches) {
            seconds.push_back(fetch.seconds);
            cpu.push_back(fetch.threadCpu);
        }
        state.counters["libkavro_MBps"] = static_cast<double>(ObjectSize) / 1e6 / median(seconds);
        state.counters["libkavro_thread_cpu_s"] = median(cpu);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
    std::remove(path.c_str());
}

} // namespace

// One run of five alternating rounds: the medians are the figures.
BENCHMARK(BM_PtpIpPeers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_LibkavroGetObject)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
