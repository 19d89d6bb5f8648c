// The image transfer the tether program runs for each RequestObjectTransfer (object info, a 100 MB object streamed
// into the cache under a temporary name, the rename to the camera's name, the host told, the end of the transfer),
// against the floor of the bare GetObject through the same USB transport into a ResponseFileWriter.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "CameraAccess.h"
#include "HostLink.h"
#include "ImageTransfer.h"
#include "connection/IPPTConnectionServiceImpl.h"
#include "disk/ResponseFileWriter.h"
#include "simcam/CaptureOperations.h"
#include "simcam/usb/SimUSBCameraDelegate.h"

namespace {

// The host link of this program: messages are dropped.
struct DiscardingLink final : HostLink {
    void sendToHost(long, const char*, DoDozORTable*) override {}
};

constexpr uint64_t ObjectSize = 100ULL * 1000 * 1000;
// Each shot makes the camera's first object again: "IMG_0001.JPG".
constexpr uint32_t ShotNumber = 1;

std::filesystem::path benchFolder(const char* name) {
    const char* folder = std::getenv("TMPDIR");
    auto path = std::filesystem::path(folder && *folder ? folder : "/tmp") / name;
    std::filesystem::create_directories(path);
    return path;
}

// A camera that shoots 100 MB objects, connected through the in-process USB transport, and a vendor-PTP connection
// over it as a connect leaves it.
struct Scene {
    Scene() {
        installHostLink(std::make_shared<DiscardingLink>());
        simcam::registerCaptureOperations(*camera);
        camera->setLogKept(false); // nothing reads it
        camera->update([](simcam::CameraState& state) {
            state.capture.size = ObjectSize;
            state.capture.nextNumber = ShotNumber;
        });
        delegate->attach(camera, {nullptr, "KAVRO TRODA", 0x1234, "usb-1"});
        delegate->startBrowsing();
        libkavro::Dependencies dependencies;
        dependencies.usbDelegate = delegate;
        connection = std::make_shared<libkavro::IPPTConnectionServiceImpl>(dependencies);
        ok = delegate->connect().code == libkavro::ResultCode::SUCCESS &&
             delegate->sendRequest(simcam::op::OpenSession, {1}, {}, nullptr).code == libkavro::ResultCode::SUCCESS;
    }

    bool shoot() {
        return delegate->sendRequest(simcam::vop::KAReleaseStages, {simcam::stage::Release}, {}, nullptr).code ==
               libkavro::ResultCode::SUCCESS;
    }

    std::shared_ptr<simcam::Camera> camera = std::make_shared<simcam::Camera>();
    std::shared_ptr<simcam::SimUSBCameraDelegate> delegate = std::make_shared<simcam::SimUSBCameraDelegate>();
    std::shared_ptr<libkavro::IPPTConnectionServiceImpl> connection;
    bool ok = false;
};

void BM_TetherTransferSequence(benchmark::State& state) {
    Scene scene;
    const auto cache = benchFolder("bench_tether_transfer");
    auto access = std::make_shared<CameraAccess>([connection = scene.connection] { return connection; });
    ImageTransfer transfer(access, scene.delegate, cache);
    if (!scene.ok) {
        state.SkipWithError("the simulated camera did not connect");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        scene.camera->update([](simcam::CameraState& state) { state.capture.nextNumber = ShotNumber; });
        const bool shot = scene.shoot();
        state.ResumeTiming();
        transfer.run(static_cast<libkavro::SettingValue>(0));
        if (!shot || std::filesystem::file_size(cache / "IMG_0001.JPG") != ObjectSize) {
            state.SkipWithError("the transfer failed");
            break;
        }
    }
    std::filesystem::remove_all(cache);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ObjectSize));
}

void BM_BareGetObjectIntoFileWriter(benchmark::State& state) {
    Scene scene;
    const auto folder = benchFolder("bench_tether_transfer_bare");
    const std::string path = (folder / "object.bin").string();
    if (!scene.ok || !scene.shoot()) {
        state.SkipWithError("the simulated camera did not connect");
        return;
    }
    for (auto _ : state) {
        auto writer = std::make_shared<libkavro::ResponseFileWriter>(path, nullptr, false);
        const auto response = scene.delegate->sendRequest(simcam::op::GetObject, {TransferObjectHandle}, {}, writer);
        writer->close();
        if (response.code != libkavro::ResultCode::SUCCESS || writer->bytesWritten() != ObjectSize) {
            state.SkipWithError("the download failed");
            break;
        }
    }
    std::filesystem::remove_all(folder);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ObjectSize));
}

} // namespace

BENCHMARK(BM_TetherTransferSequence)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareGetObjectIntoFileWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
