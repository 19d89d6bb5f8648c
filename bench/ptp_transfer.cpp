// A 100 MB object downloaded through the USB transport's sendRequest into a ResponseFileWriter, against the
// floor of producing the same bytes and writing them to a file directly, in the same chunks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "disk/ResponseFileWriter.h"
#include "simcam/Camera.h"
#include "simcam/SeededBytes.h"
#include "simcam/usb/SimUSBCameraDelegate.h"

namespace {

// Decimal megabytes, so not a whole number of chunks: 381 chunks of 262144 bytes make 99876864,
// which leaves a last chunk of 123136.
constexpr uint64_t ObjectSize = 100ULL * 1000 * 1000;
constexpr uint64_t Seed = 0x5EED;
constexpr size_t Chunk = 256 * 1024; // the camera's data-phase chunk

// An empty TMPDIR counts as unset; otherwise the result would be "/" plus the name, a file in the
// root folder.
std::string tempPath(const char* name) {
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder && *folder ? folder : "/tmp") + "/" + name;
}

void BM_SendRequestIntoFileWriter(benchmark::State& state) {
    auto camera = std::make_shared<simcam::Camera>();
    camera->setLogKept(false); // nothing reads it
    simcam::ObjectEntry object;
    object.size = ObjectSize;
    object.seed = Seed;
    const uint32_t handle = camera->addObject(object);
    auto delegate = std::make_shared<simcam::SimUSBCameraDelegate>();
    delegate->attach(camera, {nullptr, "Simulated Camera", 0x1234, "usb-1"});
    delegate->startBrowsing();
    // The || sends OpenSession after a successful connect and skips it otherwise. PTP wants an
    // open session before GetObject; one session serves all iterations and stays outside the
    // timing.
    if (delegate->connect().code != libkavro::ResultCode::SUCCESS ||
        delegate->sendRequest(simcam::op::OpenSession, {1}, {}, nullptr).code != libkavro::ResultCode::SUCCESS) {
        state.SkipWithError("the simulated camera did not connect");
        return;
    }
    const std::string path = tempPath("bench_ptp_transfer_writer.bin");
    for (auto _ : state) {
        // A new writer for each iteration, because the check below compares its byte count with a
        // single object's size.
        auto writer = std::make_shared<libkavro::ResponseFileWriter>(path, nullptr, false);
        const auto response = delegate->sendRequest(simcam::op::GetObject, {handle}, {}, writer);
        // Closing is part of the timed work, as it is in the direct benchmark.
        writer->close();
        // A successful response is not enough: a short file also ends the run.
        if (response.code != libkavro::ResultCode::SUCCESS || writer->bytesWritten() != ObjectSize) {
            state.SkipWithError("the download failed");
            break;
        }
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ObjectSize));
}

void BM_WriteSameBytesDirectly(benchmark::State& state) {
    const std::string path = tempPath("bench_ptp_transfer_direct.bin");
    std::vector<uint8_t> chunk(Chunk);
    for (auto _ : state) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        for (uint64_t offset = 0; offset < ObjectSize; offset += Chunk) {
            const size_t size = static_cast<size_t>(std::min<uint64_t>(Chunk, ObjectSize - offset));
            // The offset places the chunk within the object's byte sequence, so that successive
            // chunks continue it instead of repeating its start.
            simcam::fillSeeded(Seed, offset, {chunk.data(), size});
            file.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(size));
        }
        // Closed before the test, since close() flushes what is still buffered and sets the fail
        // bit if that fails. Stream errors stick, so the one test also covers the open and every
        // write.
        file.close();
        if (!file) {
            state.SkipWithError("the file could not be written");
            break;
        }
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ObjectSize));
}

} // namespace

// Wall-clock time, because CPU time would leave out the time this thread spends blocked.
BENCHMARK(BM_SendRequestIntoFileWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WriteSameBytesDirectly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
