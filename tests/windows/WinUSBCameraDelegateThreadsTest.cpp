// The Windows USB transport against cameras on a simulated USB bus: discovery over polls and the presence rules,
// connect and disconnect, transactions cut short by a disconnect, a silent camera or an unplug, and the events.
#include "WinUSBCameraDelegate.h"

#include "foundation/OwnedThread.h"
#include "platform/PortableDeviceApi.h"
#include "simcam/Codes.h"
#include "support/AppLogCapture.h"
#include "support/HeldDisconnect.h"
#include "support/SimulatedBus.h"
#include "support/TempDir.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kavro_test::MakerVendor;
using libkavro::ResultCode;
using simcam::Fault;
using simcam::bus::Announcement;
using simcam::bus::DeviceKind;
using Clock = std::chrono::steady_clock;
namespace op = simcam::op;
namespace rc = simcam::rc;

WinUSBCameraDelegate::Timing timing(std::chrono::milliseconds bound) {
    WinUSBCameraDelegate::Timing made;
    made.attempts = 10;
    made.attemptWait = bound;
    made.retryPause = 20ms;
    made.pollInterval = 30ms;
    return made;
}

Announcement device(const std::string& name, uint32_t location, uint16_t vendor = MakerVendor) {
    return Announcement{
        vendor, 0x0042, name, location, kavro_test::wpdDevicePath(vendor, 0x0042, location), DeviceKind::CAMERA, true};
}

class WinUSBTest : public testing::Test {
protected:
    explicit WinUSBTest(WinUSBCameraDelegate::Timing figures = timing(5000ms))
        : transport(std::make_shared<WinUSBCameraDelegate>(figures)) {
        clearWpdFaults();
        transport->callbacks.cameraAdded = [this](libkavro::USBCameraDelegate::Camera camera) {
            journal.add("added '" + camera.uuid + "' " + camera.deviceName);
        };
        transport->callbacks.cameraRemoved = [this](std::string uuid) { journal.add("removed '" + uuid + "'"); };
        transport->callbacks.ptpEventReceived = [this](libkavro::USBPTPEvent event) {
            journal.add("event " + std::to_string(event.code));
        };
    }
    ~WinUSBTest() override { transport.reset(); }

    std::shared_ptr<simcam::Camera> attach(const std::string& name, uint32_t location, uint16_t vendor = MakerVendor) {
        auto camera = std::make_shared<simcam::Camera>();
        servers.push_back(&bus.attach(camera, device(name, location, vendor)));
        return camera;
    }

    size_t received(const simcam::Camera& camera, uint16_t code) const {
        const auto all = camera.received();
        return std::count_if(all.begin(), all.end(), [code](const simcam::Container& container) {
            return container.type == simcam::ContainerType::COMMAND && container.code == code;
        });
    }

    static bool isFailureValue(const libkavro::USBPTPResponse& response) {
        return response.code == ResultCode::UNKNOWN_ERROR && response.responseCode == rc::GeneralError &&
               response.data.empty() && response.params.empty();
    }

    kavro_test::AppLogCapture log;
    kavro_test::SimulatedBus bus;
    std::vector<simcam::bus::BusServer*> servers;
    kavro_test::Journal journal;
    std::shared_ptr<WinUSBCameraDelegate> transport;
};

TEST_F(WinUSBTest, ArrivalsAndTheCurrentCamerasRemovalAreReportedOverPolls) {
    auto phone = attach("PHONE", 1, 0x05AC);
    transport->startBrowsing();
    transport->startBrowsing(); // browsing already: no second thread, no second report
    ASSERT_TRUE(journal.waitFor("added '' PHONE"));
    // Known but not connected: the next arrival replaces it, and is the one a connect opens.
    auto camera = attach("KAVRO TRODA7", 2);
    ASSERT_TRUE(journal.waitFor("added '' KAVRO TRODA7"));
    EXPECT_EQ(transport->currentCamera.get()->deviceName, "KAVRO TRODA7");
    ASSERT_EQ(transport->connect().code, ResultCode::SUCCESS);
    EXPECT_EQ(received(*camera, op::OpenSession), 1u);
    EXPECT_TRUE(phone->received().empty());
    EXPECT_EQ(transport->sendRequest(op::GetDeviceInfo, {}, {}, nullptr).code, ResultCode::SUCCESS);

    // While connected an arrival is only logged; the departure of a camera not held changes nothing.
    attach("SECOND", 3);
    // The line is the arrival's only trace, so it is looked for until the wait limit.
    for (const auto until = Clock::now() + kavro_test::WaitLimit; Clock::now() < until; std::this_thread::yield()) {
        if (log.contains("info: ignoring camera SECOND, we already have one connected")) break;
    }
    ASSERT_TRUE(log.contains("info: ignoring camera SECOND, we already have one connected"));
    servers[0]->unplug(); // the phone
    servers[1]->unplug(); // the camera held
    ASSERT_TRUE(journal.waitFor("removed ''"));
    EXPECT_FALSE(transport->connected);
    EXPECT_FALSE(transport->currentCamera.has_value());
    EXPECT_EQ(transport->disconnect().code, ResultCode::SUCCESS);
    // Nothing held: the camera coming back is reported; the second camera, known since it came, is not again.
    servers[2]->unplug();
    servers[1]->plugIn();
    ASSERT_TRUE(journal.waitForCount("added '' KAVRO TRODA7", 2));
    EXPECT_EQ(journal.get(), (std::vector<std::string>{"added '' PHONE", "added '' KAVRO TRODA7", "removed ''",
                                                       "added '' KAVRO TRODA7"}));
    transport->stopBrowsing();
    transport->stopBrowsing();
}

TEST_F(WinUSBTest, AConnectWhileConnectedTouchesNoDeviceAndADisconnectWhenIdleSucceeds) {
    // The event sink's events are passed on whether or not the transport is connected.
    transport->onPTPEvent(libkavro::USBPTPEvent{simcam::ev::RequestObjectTransfer, 0, 0, 0, 0, 0});
    EXPECT_EQ(journal.get(), std::vector<std::string>{"event 16393"});
    EXPECT_EQ(transport->disconnect().code, ResultCode::SUCCESS);
    EXPECT_EQ(transport->connect().code, ResultCode::CONNECTION_FAILED);
    auto camera = attach("KAVRO TRODA7", 1);
    transport->startBrowsing();
    ASSERT_TRUE(journal.waitFor("added '' KAVRO TRODA7"));
    ASSERT_EQ(transport->connect().code, ResultCode::SUCCESS);
    const WpdCommandRecording recording;
    camera->clearLog();
    EXPECT_EQ(transport->connect().code, ResultCode::ALREADY_CONNECTED);
    EXPECT_TRUE(takeWpdCommandsForTesting().empty());
    EXPECT_TRUE(camera->received().empty());
    EXPECT_EQ(transport->disconnect().code, ResultCode::SUCCESS);
    EXPECT_TRUE(isFailureValue(transport->sendRequest(op::GetDeviceInfo, {}, {}, nullptr)));
    EXPECT_TRUE(takeWpdCommandsForTesting().empty());
    EXPECT_EQ(transport->disconnect().code, ResultCode::SUCCESS);
    // The same camera opens again: its session is still open.
    ASSERT_EQ(transport->connect().code, ResultCode::SUCCESS);
    EXPECT_EQ(transport->sendRequest(op::GetDeviceInfo, {}, {}, nullptr).code, ResultCode::SUCCESS);
}

TEST_F(WinUSBTest, ADisconnectEndsAnotherThreadsTransactionAtOnceAndClosesAfterIt) {
    auto camera = attach("KAVRO TRODA7", 1);
    transport->startBrowsing();
    ASSERT_TRUE(journal.waitFor("added '' KAVRO TRODA7"));
    ASSERT_EQ(transport->connect().code, ResultCode::SUCCESS);
    Fault held;
    held.gate = bus.gate();
    camera->injectFault(op::GetDeviceInfo, held);
    auto waiting =
        std::async(std::launch::async, [this] { return transport->sendRequest(op::GetDeviceInfo, {}, {}, nullptr); });
    ASSERT_TRUE(held.gate->waitUntilReached(kavro_test::WaitLimit));
    const auto start = Clock::now();
    EXPECT_EQ(transport->disconnect().code, ResultCode::SUCCESS);
    // Well within the bound of 5 s: the disconnect cancelled the command.
    EXPECT_LT(Clock::now() - start, 2500ms);
    EXPECT_TRUE(isFailureValue(waiting.get()));
    held.gate->open();
    EXPECT_TRUE(isFailureValue(transport->sendRequest(op::GetDeviceInfo, {}, {}, nullptr)));
}

class WinUSBPatientTest : public WinUSBTest {
protected:
    WinUSBPatientTest() : WinUSBTest(timing(60s)) {}
};

// The library's own disconnect over this transport while the camera stays silent on a request in flight: its
// closing transaction queues behind that request, and then waits for a camera still held, each up to the
// transport's bound (here 60 s), unless the disconnect's grace, on the connection's clock, ends the transport.
TEST_F(WinUSBPatientTest, ALibraryDisconnectBehindASilentRequestEndsOnceItsGraceHasPassed) {
    const auto attach = [this](std::shared_ptr<simcam::Camera> camera) {
        servers.push_back(&bus.attach(std::move(camera), device("KAVRO TRODA7", 1)));
        transport->startBrowsing();
        ASSERT_TRUE(journal.waitFor("added '' KAVRO TRODA7"));
    };
    kavro_test::expectDisconnectBehindAHeldReadEndsAfterItsGrace(transport, attach, bus.gate(), 10s);
}

// The browse thread is the program's, not the library's: a connect it runs from a device report waits beside a
// disconnect in progress, as the macOS transport's global-queue thread does, instead of being refused.
TEST_F(WinUSBTest, TheBrowseThreadThatReportsACameraIsNotALibraryThread) {
    std::promise<bool> libraryThread;
    transport->callbacks.cameraAdded = [&](libkavro::USBCameraDelegate::Camera) {
        libraryThread.set_value(libkavro::OwnedThread::onLibraryThread());
    };
    attach("KAVRO TRODA7", 1);
    transport->startBrowsing();
    auto reported = libraryThread.get_future();
    ASSERT_EQ(reported.wait_for(kavro_test::WaitLimit), std::future_status::ready);
    EXPECT_FALSE(reported.get());
}

class WinUSBSilentCameraTest : public WinUSBTest {
protected:
    WinUSBSilentCameraTest() : WinUSBTest(timing(400ms)) {}
};

// The bound is the transport's own: the platform's driver keeps a command waiting for as long as the camera is
// silent, so the transport cancels it.
TEST_F(WinUSBSilentCameraTest, ACommandTheCameraNeverAnswersIsCancelledByTheTransportAfterItsBound) {
    auto camera = attach("KAVRO TRODA7", 1);
    transport->startBrowsing();
    ASSERT_TRUE(journal.waitFor("added '' KAVRO TRODA7"));
    ASSERT_EQ(transport->connect().code, ResultCode::SUCCESS);
    Fault silent;
    silent.noAnswer = true;
    camera->injectFault(op::GetDeviceInfo, silent);
    takeWpdCancelsForTesting();
    const auto start = Clock::now();
    EXPECT_TRUE(isFailureValue(transport->sendRequest(op::GetDeviceInfo, {}, {}, nullptr)));
    EXPECT_GE(Clock::now() - start, 400ms);
    EXPECT_EQ(takeWpdCancelsForTesting(), 1u);
    EXPECT_TRUE(log.contains("error: command not answered within 400 ms: cancelled"));
    EXPECT_EQ(received(*camera, op::GetDeviceInfo), 1u); // a time-out is not tried again
    // The camera is still there and answers the next transaction.
    EXPECT_EQ(transport->sendRequest(op::GetDeviceInfo, {}, {}, nullptr).code, ResultCode::SUCCESS);
}

TEST_F(WinUSBSilentCameraTest, AnOpenTheCameraNeverAnswersIsCancelledAfterTheBoundAndTheNextOpenWorks) {
    auto camera = std::make_shared<simcam::Camera>();
    Fault silent;
    silent.noAnswer = true;
    camera->injectFault(op::OpenSession, silent);
    servers.push_back(&bus.attach(camera, device("KAVRO TRODA7", 1)));
    transport->startBrowsing();
    ASSERT_TRUE(journal.waitFor("added '' KAVRO TRODA7"));
    takeWpdCancelsForTesting();
    const auto start = Clock::now();
    EXPECT_EQ(transport->connect().code, ResultCode::CONNECTION_FAILED);
    EXPECT_GE(Clock::now() - start, 400ms);
    EXPECT_EQ(takeWpdCancelsForTesting(), 1u);
    EXPECT_TRUE(log.contains("error: device not opened within 400 ms: cancelled"));
    EXPECT_EQ(transport->disconnect().code, ResultCode::SUCCESS); // as the core does after a failed connect
    ASSERT_EQ(transport->connect().code, ResultCode::SUCCESS);
    EXPECT_EQ(transport->sendRequest(op::GetDeviceInfo, {}, {}, nullptr).code, ResultCode::SUCCESS);
}

TEST_F(WinUSBTest, AnEventDuringADownloadIsDeliveredAfterIt) {
    auto camera = attach("KAVRO TRODA7", 1);
    simcam::ObjectEntry object;
    object.size = 300 * 1024;
    object.seed = 3;
    const uint32_t handle = camera->addObject(object);
    Fault held;
    held.gate = bus.gate();
    transport->callbacks.ptpEventReceived = [&](libkavro::USBPTPEvent event) {
        journal.add("begin " + std::to_string(event.code));
        if (event.code == simcam::ev::RequestObjectTransfer) { // as the core's download holds the request lock
            std::lock_guard hold(transport->requestMutex);
            camera->injectFault(op::GetObject, held);
            const auto response = transport->sendRequest(op::GetObject, {handle}, {}, nullptr);
            journal.add("downloaded " + std::to_string(response.data.size()));
        }
        journal.add("end " + std::to_string(event.code));
    };
    transport->startBrowsing();
    ASSERT_TRUE(journal.waitFor("added '' KAVRO TRODA7"));
    ASSERT_EQ(transport->connect().code, ResultCode::SUCCESS);
    camera->raiseEvent(simcam::ev::RequestObjectTransfer, {handle});
    ASSERT_TRUE(held.gate->waitUntilReached(kavro_test::WaitLimit));
    camera->raiseEvent(0xC00A, {0xD610});
    held.gate->open();
    ASSERT_TRUE(journal.waitFor("end 16390"));
    const auto entries = journal.get();
    EXPECT_EQ(std::vector<std::string>(entries.begin() + 1, entries.end()),
              (std::vector<std::string>{"begin 16393", "downloaded 307200", "end 16393", "begin 16390", "end 16390"}));
}

TEST_F(WinUSBTest, AnUnplugInADataPhaseEndsTheTransactionAndTheRemovalClosesTheDevice) {
    auto camera = attach("KAVRO TRODA7", 1);
    simcam::ObjectEntry object;
    object.size = 8 * 1024 * 1024;
    object.seed = 4;
    const uint32_t handle = camera->addObject(object);
    // As the core does: a removal drops the connection, which disconnects the transport.
    transport->callbacks.cameraRemoved = [this](std::string uuid) {
        transport->disconnect();
        journal.add("removed '" + uuid + "'");
    };
    transport->startBrowsing();
    ASSERT_TRUE(journal.waitFor("added '' KAVRO TRODA7"));
    ASSERT_EQ(transport->connect().code, ResultCode::SUCCESS);
    Fault unplug;
    unplug.unplugAfter = object.size / 2;
    camera->injectFault(op::GetObject, unplug);
    kavro_test::TempDir files;
    auto writer = std::make_shared<libkavro::ResponseFileWriter>((files / "part").string(), nullptr, false);
    const auto start = Clock::now();
    const auto response = transport->sendRequest(op::GetObject, {handle}, {}, writer);
    EXPECT_TRUE(isFailureValue(response));
    EXPECT_EQ(writer->bytesWritten(), 0u); // nothing of a cut data phase is handed on
    EXPECT_LT(Clock::now() - start, 5000ms);
    ASSERT_TRUE(journal.waitFor("removed ''"));
    EXPECT_FALSE(transport->connected);
    EXPECT_TRUE(isFailureValue(transport->sendRequest(op::GetDeviceInfo, {}, {}, nullptr)));
    servers[0]->plugIn();
    ASSERT_TRUE(journal.waitForCount("added '' KAVRO TRODA7", 2));
    ASSERT_EQ(transport->connect().code, ResultCode::SUCCESS);
    EXPECT_EQ(transport->sendRequest(op::GetDeviceInfo, {}, {}, nullptr).code, ResultCode::SUCCESS);
}

} // namespace
