// Hostile cameras against the connection's bounds: whatever a camera sends or withholds, every call answers within
// its bound and a disconnect ends within its grace, on both roads where the fault applies. The bounds run on the
// connection's clock, which the test moves; the camera holds its answers at gates. (Whole packets trickled into a
// transaction are the transaction's own rows, in the network road's tests.)
#include "connection/ConnectionServiceImpl.h"
#include "connection/InfoService.h"
#include "media/MediaService.h"
#include "simcam/CatalogueOperations.h"
#include "simcam/Faults.h"
#include "support/ConnectRig.h"
#include "support/FakeTime.h"
#include "support/HangGuard.h"
#include "support/LogCapture.h"
#include "support/NetworkConnectRig.h"
#include "support/ResultWaiter.h"
#include "support/Road.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace kavro_test::camera_bounds {
namespace {

using libkavro::ConnectionState;
using libkavro::EventType;
using libkavro::ResultCode;
using namespace std::chrono_literals;
using Ticks = FakeTime::Clock::duration;

constexpr uint16_t OpenSession = 0x1002;
constexpr uint16_t GetDevicePropValue = 0x1015;
constexpr uint16_t DeviceBusy = 0x2019;
// Long enough that no row ends by it: what a row shows is another bound.
constexpr auto Patient = std::chrono::milliseconds(120s);
// How long a call that must not have answered yet is given to show it has.
constexpr auto Glance = 200ms;

Ticks ticks(std::chrono::milliseconds duration) { return std::chrono::duration_cast<Ticks>(duration); }

void addBattery(simcam::Camera& camera) {
    simcam::PropertyDesc battery;
    battery.code = 0x5001;
    battery.current = battery.factoryDefault = simcam::PtpValue::u8(64);
    camera.addProperty(battery);
}

// The connection entry and its camera on either road, with the connection's clock in the test's hands and every
// silence judge patient: each row shows the bound it names.
struct CameraRoad {
    explicit CameraRoad(Road road, libkavro::Timing timing = patientTiming()) : usb(road == Road::USB) {
        time->install(timing);
        if (usb) {
            simcam::SimUSBCameraDelegate::Options transport;
            transport.disconnectEndsWaits = true; // as the platform transports' disconnect does
            usbRig = std::make_unique<ConnectRig>(libkavro::Configuration{}, transport);
            usbRig->dependencies.timing = timing;
            usbRig->wrapper = std::make_shared<libkavro::ConnectionServiceWrapper>(usbRig->dependencies);
            camera = usbRig->camera;
            wrapper = usbRig->wrapper;
        } else {
            networkRig = std::make_unique<NetworkConnectRig>(simcam::PtpIpServer::Options{}, timing);
            camera = networkRig->camera;
            wrapper = networkRig->wrapper;
        }
        addBattery(*camera);
    }
    static libkavro::Timing patientTiming() {
        libkavro::Timing timing;
        timing.keepAliveTimeout = Patient;
        timing.receiveTimeout = Patient;
        return timing;
    }
    std::optional<libkavro::ProgressUpdate> connect() {
        return usb ? usbRig->connect() : networkRig->connect(false, events);
    }
    std::future<std::optional<libkavro::ProgressUpdate>> connectBeside() {
        return std::async(std::launch::async, [this] { return connect(); });
    }
    std::future<libkavro::Result> disconnectBeside() {
        return std::async(std::launch::async,
                          [this] { return wrapper->disconnect(libkavro::DisconnectMethod::NORMAL); });
    }

    const bool usb;
    const std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
    const std::shared_ptr<EventCollector> events = std::make_shared<EventCollector>();
    std::unique_ptr<ConnectRig> usbRig;
    std::unique_ptr<NetworkConnectRig> networkRig;
    std::shared_ptr<simcam::Camera> camera;
    std::shared_ptr<libkavro::ConnectionServiceWrapper> wrapper;
};

// A camera that holds the connect (it never answers OpenSession): the connect ends at its deadline, and a user
// disconnect meanwhile ends it at once instead of waiting for it.
TEST(CameraBounds, NoCameraHoldsTheConnect) {
    enum class Ending {
        DEADLINE,
        USER_DISCONNECT
    };
    for (const Road which : {Road::USB, Road::NETWORK}) {
        for (const Ending ending : {Ending::DEADLINE, Ending::USER_DISCONNECT}) {
            SCOPED_TRACE(testing::Message() << which << (ending == Ending::DEADLINE ? ", deadline" : ", user"));
            CameraRoad road(which);
            simcam::Fault hold;
            hold.gate = std::make_shared<simcam::Gate>();
            road.camera->injectFault(OpenSession, hold);
            auto connecting = road.connectBeside();
            ASSERT_TRUE(hold.gate->waitUntilReached(WaitLimit));
            std::future<libkavro::Result> disconnecting;
            if (ending == Ending::DEADLINE) {
                const auto deadline = ticks(libkavro::Timing{}.connectDeadline);
                road.time->advance(deadline - 1ms);
                EXPECT_EQ(connecting.wait_for(Glance), std::future_status::timeout) << "ended before its deadline";
                road.time->advance(2ms);
            } else {
                disconnecting = road.disconnectBeside();
            }
            const bool answered = connecting.wait_for(WaitLimit) == std::future_status::ready;
            EXPECT_TRUE(answered) << "the connect answered within its bound";
            hold.gate->open(); // so that a connect that waits for the camera ends, and the next row runs
            const auto update = returnedWithin(connecting, WaitLimit, "the connect");
            ASSERT_TRUE(update) << "one final answer";
            if (ending == Ending::DEADLINE) {
                // Whatever step the deadline cut, the answer names the deadline.
                EXPECT_EQ(update->code, ResultCode::TIME_OUT);
                EXPECT_EQ(update->message, "the connect did not end within its deadline of 30 s");
            } else {
                EXPECT_EQ(update->code, ResultCode::CONNECTION_FAILED);
            }
            if (disconnecting.valid()) {
                EXPECT_EQ(returnedWithin(disconnecting, WaitLimit, "the disconnect").code, ResultCode::SUCCESS);
            }
            EXPECT_EQ(road.events->count(EventType::CAMERA_CONNECTION_LOST), 0u);
            EXPECT_EQ(road.wrapper->getConnectionState(), ConnectionState::NOT_CONNECTED);
        }
    }
}

// Honest cameras at connect on the network road: a large card listed at a steady pace, and a camera that takes
// 3.5 s over every answer (inside the silence bound). Each is connected, the listing whole, though the whole run
// takes longer than the connect's deadline: that deadline covers what every connect does, the listing its pages.
// The camera moves the connection's clock by the time each answer takes; no real time passes.
TEST(CameraBounds, AnHonestLargeCardOrSlowCameraIsConnected) {
    struct Case {
        const char* name;
        uint32_t objects;
        uint16_t slowOperation; // simcam::AnyOperation: every transaction
        std::chrono::milliseconds answer;
    };
    const std::vector<Case> cases{
        {"a large card", 2000, simcam::vop::KAGetObjectPropList, 1000ms},
        {"a slow camera", 3, simcam::AnyOperation, 3500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        libkavro::Timing timing = CameraRoad::patientTiming();
        timing.keepAliveTimeout = libkavro::Timing{}.keepAliveTimeout; // the silence bound is the system's own
        CameraRoad road(Road::NETWORK, timing);
        simcam::registerCatalogueOperations(*road.camera);
        for (uint32_t i = 0; i < c.objects; ++i) {
            simcam::ObjectEntry entry;
            entry.handle = 0x80000002 | (0x100 + i) << 4; // a JPG on the SD card
            entry.filename = "L" + std::to_string(1000000 + i) + ".JPG";
            entry.captureDate = "20240101T101010.0";
            entry.size = 500;
            road.camera->addObject(entry);
        }
        simcam::Fault slow;
        slow.beforeAnswer = [time = road.time, step = ticks(c.answer)] { time->advance(step); };
        slow.times = 100000;
        road.camera->injectFault(c.slowOperation, slow);
        const auto start = road.time->now();
        const auto update = road.connect();
        ASSERT_TRUE(update);
        EXPECT_EQ(update->code, ResultCode::SUCCESS) << update->message.value_or("");
        EXPECT_GT(road.time->now() - start, ticks(libkavro::Timing{}.connectDeadline)) << "the run took longer";
        const auto media = road.wrapper->getMediaService();
        ASSERT_TRUE(media);
        EXPECT_EQ(media->getAllMediaObjectIds().size(), c.objects);
        road.camera->clearFaults();
        road.wrapper->disconnect(libkavro::DisconnectMethod::NORMAL);
    }
}

// A camera that stalls a read (the network road: its answer held while the silence judge is the system's own) and
// sends beside it what keeps a connection alive: the read is lost once the command channel has been silent past
// the keep-alive time-out, however lively the event channel is.
TEST(CameraBounds, EventsKeepTheConnectionAliveNotAStalledRead) {
    enum class Beside {
        EVENTS,
        PROBE_REQUESTS
    };
    for (const Beside beside : {Beside::EVENTS, Beside::PROBE_REQUESTS}) {
        SCOPED_TRACE(beside == Beside::EVENTS ? "events" : "probe requests");
        libkavro::Timing timing = CameraRoad::patientTiming();
        timing.keepAliveTimeout = libkavro::Timing{}.keepAliveTimeout;
        CameraRoad road(Road::NETWORK, timing);
        ASSERT_EQ(road.connect()->code, ResultCode::SUCCESS);
        const auto connection = road.wrapper->getDelegate();
        ASSERT_TRUE(connection);
        simcam::Fault hold;
        hold.gate = std::make_shared<simcam::Gate>();
        road.camera->injectFault(GetDevicePropValue, hold);
        const auto level = std::make_shared<ResultWaiter>();
        ASSERT_TRUE(road.wrapper->getInfoService()->getInfo(libkavro::InfoType::BATTERY_LEVEL,
                                                            libkavro::Priority::NORMAL, level));
        ASSERT_TRUE(hold.gate->waitUntilReached(WaitLimit));

        // A second at a time, each second's packet taken before the next: twice the keep-alive time-out.
        size_t probes = 0;
        for (int second = 0; second < 10 && road.events->count(EventType::CAMERA_CONNECTION_LOST) == 0; ++second) {
            road.time->advance(1s);
            if (beside == Beside::EVENTS) {
                // An event of a code nobody handles: code 0xC0FF, transaction 0, one parameter.
                ASSERT_TRUE(road.networkRig->server->sendOnEventChannel(
                    {{18, 0, 0, 0, 8, 0, 0, 0, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0}}));
                ASSERT_TRUE(waitUntil([&] {
                    return connection->getTimeSinceLastCommunication() == 0 ||
                           road.events->count(EventType::CAMERA_CONNECTION_LOST) > 0;
                }));
            } else {
                ASSERT_TRUE(road.networkRig->server->sendProbeRequest());
                road.networkRig->server->waitForEventChannelPackets(++probes, WaitLimit); // answered: taken
            }
            road.time->waitForPass(Glance); // none once the worker has ended with the loss
        }
        EXPECT_TRUE(road.events->waitFor(EventType::CAMERA_CONNECTION_LOST, WaitLimit)) << "the stalled read is lost";
        const bool answered = level->wait(WaitLimit).has_value();
        hold.gate->open();
        EXPECT_TRUE(answered) << "the read answered within its bound";
        ASSERT_TRUE(level->wait());
        EXPECT_NE(level->wait()->code, ResultCode::SUCCESS);
        EXPECT_EQ(level->count(), 1u);
    }
}

// A user disconnect ends within its grace on the network road too, whatever holds the command channel: a read the
// camera never answers (its silence judge patient, as a camera that keeps sending whole packets makes it), or a
// camera busy for ever, whose retries end with the connection instead of waiting out their pause.
TEST(CameraBounds, TheNetworkDisconnectEndsWithinItsGrace) {
    enum class Camera {
        HOLDS_THE_READ,
        BUSY_FOR_EVER
    };
    for (const Camera camera : {Camera::HOLDS_THE_READ, Camera::BUSY_FOR_EVER}) {
        SCOPED_TRACE(camera == Camera::HOLDS_THE_READ ? "holds the read" : "busy for ever");
        libkavro::Timing timing = CameraRoad::patientTiming();
        timing.busyRetryDelay = Patient; // a retry's pause that no disconnect may wait for
        CameraRoad road(Road::NETWORK, timing);
        ASSERT_EQ(road.connect()->code, ResultCode::SUCCESS);
        ScopedLogCapture log;
        simcam::Fault fault;
        fault.gate = std::make_shared<simcam::Gate>();
        if (camera == Camera::BUSY_FOR_EVER) {
            fault = simcam::Fault::respond(DeviceBusy, 1000);
        }
        road.camera->injectFault(GetDevicePropValue, fault);
        const auto level = std::make_shared<ResultWaiter>();
        ASSERT_TRUE(road.wrapper->getInfoService()->getInfo(libkavro::InfoType::BATTERY_LEVEL,
                                                            libkavro::Priority::NORMAL, level));
        if (camera == Camera::HOLDS_THE_READ) {
            ASSERT_TRUE(fault.gate->waitUntilReached(WaitLimit));
        } else {
            ASSERT_TRUE(log.waitForStart("PTP operation failed due to camera busy"));
        }

        const auto start = road.time->now();
        auto disconnecting = road.disconnectBeside();
        if (camera == Camera::HOLDS_THE_READ) {
            // Half a second at a time: short of the grace the camera keeps its chance; then the channels are closed.
            ASSERT_TRUE(log.waitForStart("Disconnecting from camera..."));
            const auto grace = ticks(timing.disconnectGrace);
            while (disconnecting.wait_for(Glance) == std::future_status::timeout &&
                   road.time->now() - start < grace + 5s) {
                road.time->advance(500ms);
            }
            EXPECT_GE(road.time->now() - start, grace - 500ms) << "ended before its grace";
        }
        const bool returned = disconnecting.wait_for(WaitLimit) == std::future_status::ready;
        const bool answered = level->wait(WaitLimit).has_value();
        if (fault.gate) fault.gate->open();
        EXPECT_TRUE(returned) << "the disconnect returned within its bound";
        EXPECT_TRUE(answered) << "the read answered";
        EXPECT_EQ(returnedWithin(disconnecting, WaitLimit, "the disconnect").code, ResultCode::SUCCESS);
        ASSERT_TRUE(level->wait());
        EXPECT_NE(level->wait()->code, ResultCode::SUCCESS);
        EXPECT_EQ(level->count(), 1u);
        EXPECT_EQ(road.wrapper->getConnectionState(), ConnectionState::NOT_CONNECTED);
    }
}

} // namespace
} // namespace kavro_test::camera_bounds
