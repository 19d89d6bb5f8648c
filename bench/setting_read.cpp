// An APERTURE read through the setting service against simcam on the in-process USB transport, against the bare
// GetDevicePropDesc transaction of the same descriptor; and the descriptor's conversion alone, per offered value.
// The public read is coupled to the exposure program, so it costs two transactions; the task-level read is the
// one transaction with its conversion, filter and queue hand-offs.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection/IPPTConnectionServiceImpl.h"
#include "db/DbServiceImpl.h"
#include "db/ToolServiceImpl.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "settings/IPPTSettingServiceImpl.h"
#include "settings/IPPTSettingUtils.h"
#include "simcam/Camera.h"
#include "simcam/VendorOperations.h"
#include "simcam/usb/SimUSBCameraDelegate.h"

namespace {

using namespace libkavro;

// Reaches the base class's protected members, so that Setup can put a connection into its working
// state step by step, with a setting service it has made itself.
class BenchConnection : public IPPTConnectionServiceImpl {
public:
    using IPPTConnectionServiceImpl::IPPTConnectionServiceImpl;
    // Sets the state directly once the queue and info service are started. Setup calls it after
    // the session is open and the device info is stored.
    void startServices() {
        _startQueueAndInfoService();
        _state = ConnectionState::CONNECTED;
    }
    // Takes the mutex of the service slots, as the services are already started when Setup calls
    // this.
    void setSettingService(std::shared_ptr<SettingService> service) {
        std::lock_guard lock(_servicesMutex);
        _slots.settingService = std::move(service);
    }
};

// Turns the callback into a blocking call. It has room for one result, so a second one arriving
// before take() would replace the first: keep to one outstanding request per waiter.
class Waiter : public ResultCallback {
public:
    void onResult(const Result& result) override {
        std::lock_guard lock(_mutex);
        _result = result;
        _changed.notify_all();
    }
    // Waits on the stored result and not on the notification alone, so a result that came before
    // this call is not missed and a spurious wakeup does no harm. Emptying the slot makes the next
    // call wait for the next result, which lets a benchmark reuse one waiter throughout its loop.
    Result take() {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] { return _result.has_value(); });
        Result result = *_result;
        _result.reset();
        return result;
    }

private:
    std::mutex _mutex; // guards `_result`
    std::condition_variable _changed;
    std::optional<Result> _result;
};

// The value is carried as its unsigned 32-bit pattern: -1 becomes 0xFFFFFFFF.
simcam::PtpValue int32Value(int32_t value) { return simcam::PtpValue{simcam::dt::INT32, static_cast<uint32_t>(value)}; }

// A camera of a model with aperture control offering every aperture the vendor protocol knows, f/4 current.
struct Setup {
    // The order matters: the database is ready before the apertures are looked up in it, the
    // camera has its properties before it is attached, and the session is open before a property
    // is read. A failed step with a check aborts the program, as there is no benchmark state here
    // to report to.
    Setup() {
        std::string folder = (std::filesystem::temp_directory_path() / "kavro-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the writable local string; the member
        // gets the finished name afterwards.
        if (!mkdtemp(folder.data())) std::abort();
        this->folder = folder;
        db = std::make_shared<DbServiceImpl>(folder);
        if (!db->initDB()) std::abort();
        auto tools = std::make_shared<ToolServiceImpl>(db, folder);
        simcam::registerVendorOperations(*camera);
        camera->setLogKept(false); // nothing reads it
        // Set before GetDeviceInfo is sent below, because the connection stores what the camera
        // answers at that moment.
        camera->update([](simcam::CameraState& state) { state.deviceInfo.model = "KAVRO TRODA (Nr 441)"; });
        simcam::PropertyDesc aperture;
        aperture.code = 0xD03C;
        std::vector<simcam::PtpValue> offered;
        // Walks the enum by number, so it relies on the apertures lying in one run from f/1.0 to
        // f/40. Values for which the lookup finds nothing for this model are skipped, and
        // `offeredValues` counts just those that were found.
        for (int value = static_cast<int>(SettingValue::APERTURE_F_1_0);
             value <= static_cast<int>(SettingValue::APERTURE_F_40_0); ++value) {
            if (const auto raw = IPPTSettingUtils::lookupIPPTPropValue(db, CameraModel::KAVRO_TRODA,
                                                                       static_cast<SettingValue>(value))) {
                offered.push_back(int32Value(raw->propValue));
                // The current value is taken from the offered list itself, so both hold the same
                // raw number.
                if (static_cast<SettingValue>(value) == SettingValue::APERTURE_F_4_0) aperture.current = offered.back();
            }
        }
        aperture.factoryDefault = aperture.current;
        aperture.form = offered;
        offeredValues = offered.size();
        camera->addProperty(aperture);
        simcam::PropertyDesc program;
        // PTP's ExposureProgramMode, offering manual (1) and aperture priority (3), the two
        // programs in which the user chooses the aperture. The public aperture read depends on
        // this property too.
        program.code = 0x500E;
        program.current = simcam::PtpValue::u16(1);
        program.factoryDefault = program.current;
        program.form = std::vector<simcam::PtpValue>{simcam::PtpValue::u16(1), simcam::PtpValue::u16(3)};
        camera->addProperty(program);

        delegate->attach(camera, {nullptr, "Simulated Camera", 0x1234, "usb-1"});
        delegate->startBrowsing();
        if (delegate->connect().code != ResultCode::SUCCESS) std::abort();
        Dependencies dependencies;
        dependencies.usbDelegate = delegate;
        dependencies.dbService = db;
        dependencies.toolService = tools;
        connection = std::make_shared<BenchConnection>(dependencies);
        CameraInfo info;
        info.name = "Simulated Camera";
        info.usb = true;
        connection->storeCameraInfo(info);
        // These first operations are built and executed directly on the connection, before
        // startServices() has started the queue.
        IPPTQOperationBuilder().operationCode(IPPTOpCode::OpenSession).arguments({1}).build(connection)->executeTyped();
        const auto deviceInfo =
            IPPTQOperationBuilder().operationCode(IPPTOpCode::GetDeviceInfo).build(connection)->executeTyped();
        connection->setDeviceInfoData(*deviceInfo->getSucceededData());
        connection->startServices();
        service = std::make_shared<IPPTSettingServiceImpl>(connection, db);
        // The connection and this Setup now share the one service, so the benchmarks call the same
        // object that the connection hands out.
        connection->setSettingService(service);
        // The raw descriptor is fetched once and kept, so that the conversion benchmark can parse
        // it without a transaction. It is the same request as the bare benchmark sends.
        descriptor = *IPPTQOperationBuilder()
                          .operationCode(IPPTOpCode::GetDevicePropDesc)
                          .arguments({0xD03C, 1})
                          .build(connection)
                          ->executeTyped()
                          ->getSucceededData();
    }
    // The connection is cleaned up while the service is still held here; then both references are
    // dropped, and the folder goes last.
    ~Setup() {
        connection->cleanUp();
        service.reset();
        connection.reset();
        std::filesystem::remove_all(folder);
    }

    std::string folder;
    std::shared_ptr<DbServiceImpl> db;
    // The camera and the delegate are made by their initializers, so they exist before the
    // constructor's body uses them.
    std::shared_ptr<simcam::Camera> camera = std::make_shared<simcam::Camera>();
    std::shared_ptr<simcam::SimUSBCameraDelegate> delegate = std::make_shared<simcam::SimUSBCameraDelegate>();
    std::shared_ptr<BenchConnection> connection;
    std::shared_ptr<IPPTSettingServiceImpl> service;
    std::vector<uint8_t> descriptor;
    size_t offeredValues = 0;
};

// Built on the first call and shared by all the benchmarks, then destroyed at program exit. Each
// benchmark calls it ahead of its loop, which keeps the construction out of the timing.
Setup& setup() {
    static Setup instance;
    return instance;
}

void BM_BareDescriptorTransaction(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        const auto result = IPPTQOperationBuilder()
                                .operationCode(IPPTOpCode::GetDevicePropDesc)
                                .arguments({0xD03C, 1})
                                .disableLogging()
                                .build(s.connection)
                                ->executeTyped();
        benchmark::DoNotOptimize(result);
    }
}

void BM_ApertureReadThroughService(benchmark::State& state) {
    auto& s = setup();
    const auto waiter = std::make_shared<Waiter>();
    for (auto _ : state) {
        // The request and the wait for its callback are both timed, and the next read starts after
        // the previous one has been answered.
        s.service->getSetting(SettingType::APERTURE, Priority::NORMAL, waiter);
        if (waiter->take().code != ResultCode::SUCCESS) {
            state.SkipWithError("the read failed");
            break;
        }
    }
}

void BM_ApertureTaskLevelRead(benchmark::State& state) {
    auto& s = setup();
    const auto waiter = std::make_shared<Waiter>();
    const auto queue = s.connection->getQueueService();
    for (auto _ : state) {
        // This overload takes a task in place of a priority. Each read gets a new one, so creating
        // the task is part of the figure.
        s.service->getSetting(SettingType::APERTURE, queue->createTask(Priority::NORMAL), waiter);
        if (waiter->take().code != ResultCode::SUCCESS) {
            state.SkipWithError("the read failed");
            break;
        }
    }
}

void BM_DescriptorConversion(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        auto result = IPPTSettingUtils::parseDevicePropDescResponse(s.db, CameraModel::KAVRO_TRODA, s.descriptor,
                                                                    std::nullopt, std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(result);
    }
    state.counters["values"] = static_cast<double>(s.offeredValues);
    // kIsRate divides the number of converted values by the elapsed time and kInvert takes the
    // reciprocal, giving seconds per value. With 40 values, 1000 iterations and 0.02 s, that is
    // 40000 / 0.02 = 2000000 per second, shown as 500 ns.
    state.counters["per_value"] = benchmark::Counter(static_cast<double>(s.offeredValues) * state.iterations(),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_BareDescriptorTransaction)->Unit(benchmark::kMicrosecond);
// Wall-clock time for both service reads: the benchmark's thread sleeps in take() while the queue
// works, and its own CPU time would miss that.
BENCHMARK(BM_ApertureReadThroughService)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ApertureTaskLevelRead)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DescriptorConversion)->Unit(benchmark::kMicrosecond);
