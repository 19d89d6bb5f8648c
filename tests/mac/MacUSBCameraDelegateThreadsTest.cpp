/*
 * Tests MacUSBCameraDelegate against simulated cameras: browsing, connecting, retried requests,
 * late or broken answers, disconnects and removals, often with a second thread in the middle of a
 * call. The fixture puts a camera on a simulated bus, runs a main loop on its own thread and turns
 * the transport's callbacks into journal lines. A test usually attaches, browses, connects,
 * injects a fault into the camera and then sends, because opening the session itself uses
 * GetDeviceInfo and would consume a fault set earlier. The derived fixtures differ only in their
 * timing, which decides how long a wait may last before it counts as failed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ImgCCObjC.h"
#include "MacUSBCameraDelegate.h"
#include "mac/MacUSBRig.h"
#include "platform/Dispatch.h"
#include "simcam/Codes.h"
#include "simcam/SeededBytes.h"
#include "support/HeldDisconnect.h"
#include "support/LogCapture.h"
#include "support/ThreadSync.h"

using namespace std::chrono_literals;
using libkavro::ResultCode;
using simcam::Fault;
using simcam::bus::Announcement;
using simcam::bus::DeviceKind;
namespace op = simcam::op;
namespace rc = simcam::rc;

namespace {

using Clock = std::chrono::steady_clock;

// Short enough for a quick test, long enough for a loaded machine to answer within one wait.
const MacUSBCameraDelegate::Timing ShortTiming{{10, 400ms, 20ms}, 1500ms};
// For what must end "at once": the waits it must not sit out are far longer than any loaded machine's delay.
const MacUSBCameraDelegate::Timing PatientTiming{{10, 60s, 20ms}, 60s};
// Far below the 60 s waits of PatientTiming, so a call that ends within it was cut short and did
// not run out.
constexpr auto AtOnce = 10s;

// Carries the maker's vendor id and the PTP flag, the two things without which the transport does
// not report a camera.
Announcement makerCamera(uint32_t locationId, std::string name = "KAVRO TRODA7") {
    return Announcement{static_cast<uint16_t>(MakerUSBVendorID),
                        0x0042,
                        std::move(name),
                        locationId,
                        "/dev/usb",
                        DeviceKind::CAMERA,
                        true};
}

class MacUSBTest : public testing::Test {
protected:
    // A Timing holds the number of attempts, the wait for each, the pause between them and, last,
    // the bound of a connect. The callbacks are set here, before any test starts browsing, so no
    // report comes before they are in place.
    explicit MacUSBTest(MacUSBCameraDelegate::Timing timing = ShortTiming)
        : transport(std::make_shared<MacUSBCameraDelegate>(timing)) {
        transport->callbacks.cameraAdded = [this](libkavro::USBCameraDelegate::Camera camera) {
            journal.add("added " + camera.uuid + " " + camera.deviceName);
        };
        transport->callbacks.cameraRemoved = [this](std::string uuid) { journal.add("removed " + uuid); };
        transport->callbacks.ptpEventReceived = [this](libkavro::USBPTPEvent event) {
            journal.add("event " + std::to_string(event.code) + " " + std::to_string(event.param1));
        };
    }

    // The loop stops first: it is what hands reports to the global queue, whose work touches the journal.
    ~MacUSBTest() override {
        // One test lets go of the transport itself, hence the check. Browsing is stopped while the
        // main loop still runs.
        if (transport) transport->stopBrowsing();
        loop.stop();
        // Work still queued has captured `this` and would write to a journal that is about to be
        // destroyed.
        GlobalQueue::defaultQueue().waitUntilIdle();
    }

    std::shared_ptr<simcam::Camera> attachCamera(uint32_t locationId = 0x00100004) {
        auto camera = std::make_shared<simcam::Camera>();
        // The two objects differ in size and seed, 300 KiB from seed 5 and 1000 bytes from seed 6,
        // so the bytes received tell which object they belong to.
        simcam::ObjectEntry object;
        object.size = 300 * 1024;
        object.seed = 5;
        firstObject = camera->addObject(object);
        object.seed = 6;
        object.size = 1000;
        secondObject = camera->addObject(object);
        server = &bus.attach(camera, makerCamera(locationId));
        return camera;
    }

    // Browses and connects the one camera attached.
    void browseAndConnect(const std::string& uuid = "1048580") {
        transport->startBrowsing();
        // The uuid is the location id in decimal: the default 0x00100004 is 1048576 + 4 = 1048580.
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(journal.waitFor("added " + uuid + " KAVRO TRODA7"));
        ASSERT_EQ(transport->connect().code, ResultCode::SUCCESS);
        ASSERT_TRUE(transport->connected);
    }

    size_t commandsReceived(const simcam::Camera& camera, uint16_t code) const {
        const auto received = camera.received();
        // The type is compared as well, because a data container carries the same operation code
        // as its command.
        return std::count_if(received.begin(), received.end(), [code](const simcam::Container& container) {
            return container.type == simcam::ContainerType::COMMAND && container.code == code;
        });
    }

    // Waits for a log line starting with `message`, keeping every line taken meanwhile for `seen`.
    bool waitForLogLine(const std::string& message) {
        for (auto until = Clock::now() + kavro_test::WaitLimit; Clock::now() < until; std::this_thread::yield()) {
            // takeLines() empties the capture, so the lines move to `taken`. The search covers all
            // of `taken`, and a line that came during an earlier wait is found too.
            for (auto& line : logs.takeLines()) taken.push_back(std::move(line));
            if (std::any_of(taken.begin(), taken.end(),
                            [&](const auto& line) { return line.message.starts_with(message); })) {
                return true;
            }
        }
        return false;
    }

    bool seen(const std::string& message) const {
        // Compares the whole message, not just its start, and knows only the lines that
        // waitForLogLine has taken so far.
        return std::any_of(taken.begin(), taken.end(), [&](const auto& line) { return line.message == message; });
    }

    size_t retryLines() {
        size_t count = 0;
        // Empties the capture as it counts, so a call whose result is ignored serves as a reset.
        // The lines are not added to `taken`, so waitForLogLine cannot find them afterwards.
        for (const auto& line : logs.takeLines()) count += line.message.starts_with("timeout=") ? 1 : 0;
        return count;
    }

    kavro_test::ScopedLogCapture logs;
    std::vector<kavro_test::LogLine> taken;
    kavro_test::Journal journal;
    kavro_test::SimulatedBus bus;
    kavro_test::MainLoopThread loop;
    std::shared_ptr<MacUSBCameraDelegate> transport;
    simcam::bus::BusServer* server = nullptr;
    uint32_t firstObject = 0;
    uint32_t secondObject = 0;
};

TEST_F(MacUSBTest, AnswersAreRetriedAsTheTableSays) {
    auto camera = attachCamera();
    browseAndConnect();
    // `commands` counts what the camera received, `retries` the "timeout=" log lines, `atLeast`
    // the pauses of 20 ms. Busy twice means 3 commands, 2 lines and 2 pauses, 40 ms. Busy ten
    // times uses up all 10 attempts: 10 lines, but only 9 pauses, 180 ms. A general error is not
    // tried again.
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        ResultCode status;
        uint16_t responseCode;
        size_t commands;
        size_t retries;
        std::chrono::milliseconds atLeast;
    };
    const std::vector<Case> cases = {
        {"busy twice then OK", {Fault::respond(rc::DeviceBusy, 2)}, ResultCode::SUCCESS, rc::OK, 3, 2, 40ms},
        {"busy ten times",
         {Fault::respond(rc::DeviceBusy, 10)},
         ResultCode::DEVICE_BUSY,
         rc::DeviceBusy,
         10,
         10,
         180ms},
        {"not supported once", {Fault::respond(rc::OperationNotSupported, 1)}, ResultCode::SUCCESS, rc::OK, 2, 1, 20ms},
        {"0x2006 ten times", {Fault::respond(0x2006, 10)}, ResultCode::UNKNOWN_ERROR, 0x2006, 10, 10, 180ms},
        {"general error",
         {Fault::respond(rc::GeneralError, 1)},
         ResultCode::UNKNOWN_ERROR,
         rc::GeneralError,
         1,
         0,
         0ms},
    };
    for (const auto& c : cases) {
        // The session's own GetDeviceInfo and the previous case's commands would otherwise be
        // counted here.
        camera->clearLog();
        retryLines();
        // No case injects more faulty answers than the request has attempts, so none is left over
        // for the next case.
        for (const auto& fault : c.faults) camera->injectFault(op::GetDeviceInfo, fault);
        const auto start = Clock::now();
        const auto response = transport->sendRequest(op::GetDeviceInfo, {}, {}, nullptr);
        const auto took = Clock::now() - start;
        EXPECT_EQ(response.code, c.status) << c.name;
        EXPECT_EQ(response.responseCode, c.responseCode) << c.name;
        EXPECT_EQ(commandsReceived(*camera, op::GetDeviceInfo), c.commands) << c.name;
        EXPECT_EQ(retryLines(), c.retries) << c.name;
        // Only a lower bound: a loaded machine may take longer, but never less than the pauses.
        EXPECT_GE(took, c.atLeast) << c.name;
        EXPECT_EQ(response.data.empty(), response.code != ResultCode::SUCCESS) << c.name;
    }
}

// A camera that never answers: each attempt waits its whole wait, then the next is sent after the pause. Nothing
// answers here, so the wait can be short without a loaded machine's answer ever missing it.
class MacUSBSilentCameraTest : public MacUSBTest {
protected:
    MacUSBSilentCameraTest() : MacUSBTest({{10, 50ms, 20ms}, 1500ms}) {}
};

TEST_F(MacUSBSilentCameraTest, EveryAttemptWaitsItsWholeWaitThenTheRequestTimesOut) {
    auto camera = attachCamera();
    browseAndConnect();
    Fault silent;
    silent.noAnswer = true;
    silent.times = 10;
    // The session opened in browseAndConnect has sent a GetDeviceInfo of its own, which must not
    // count among the ten.
    camera->clearLog();
    retryLines();
    camera->injectFault(op::GetDeviceInfo, silent);
    const auto start = Clock::now();
    const auto response = transport->sendRequest(op::GetDeviceInfo, {}, {}, nullptr);
    const auto took = Clock::now() - start;
    EXPECT_EQ(response.code, ResultCode::TIME_OUT);
    EXPECT_EQ(response.responseCode, 0);
    // The last command may still be on its way to the camera when its short wait is over.
    EXPECT_TRUE(kavro_test::waitUntil([&] { return commandsReceived(*camera, op::GetDeviceInfo) >= 10; }));
    // The wait above proves at least ten commands; this proves that no eleventh was sent.
    EXPECT_EQ(commandsReceived(*camera, op::GetDeviceInfo), 10u);
    EXPECT_EQ(retryLines(), 10u);
    // 10 waits of 50 ms and 9 pauses of 20 ms make 680 ms.
    EXPECT_GE(took, 10 * 50ms + 9 * 20ms);
    EXPECT_TRUE(response.data.empty());
}

TEST_F(MacUSBTest, NothingIsSentWithoutAConnection) {
    auto camera = attachCamera();
    transport->startBrowsing();
    ASSERT_TRUE(journal.waitFor("added 1048580 KAVRO TRODA7"));
    const auto response = transport->sendRequest(op::GetDeviceInfo, {}, {}, nullptr);
    EXPECT_EQ(response.code, ResultCode::NO_CONNECTION);
    // Not even an OpenSession: browsing alone sends nothing to the camera.
    EXPECT_TRUE(camera->received().empty());
}

TEST_F(MacUSBTest, GetObjectWithAWriterGetsTheWholeDataInOneCallAndNoDataInTheResponse) {
    auto camera = attachCamera();
    browseAndConnect();
    kavro_test::TempDir files;
    int calls = 0;
    auto writer =
        std::make_shared<libkavro::ResponseFileWriter>((files / "a").string(), [&calls](uint64_t) { ++calls; }, false);
    const auto response = transport->sendRequest(op::GetObject, {firstObject}, {}, writer);
    // Closed before the file is read back, so that the comparison sees everything written.
    writer->close();
    EXPECT_EQ(response.code, ResultCode::SUCCESS);
    EXPECT_TRUE(response.data.empty());
    EXPECT_EQ(calls, 1);
    std::string expected(300 * 1024, '\0');
    simcam::fillSeeded(5, 0, std::span(reinterpret_cast<uint8_t*>(expected.data()), expected.size()));
    EXPECT_EQ(kavro_test::readFile(files / "a"), expected);
}

// A busy answer after a whole data phase is retried: only the attempt that counts may reach the file.
TEST_F(MacUSBTest, ARetriedDataPhaseReachesTheWriterOnce) {
    auto camera = attachCamera();
    browseAndConnect();
    Fault busyAfterData;
    // The camera sends all 300 KiB and then answers busy, so the retry brings the same bytes
    // again; passing on both attempts would leave 600 KiB in the file.
    busyAfterData.responseAfterData = rc::DeviceBusy;
    camera->injectFault(op::GetObject, busyAfterData);
    kavro_test::TempDir files;
    auto writer = std::make_shared<libkavro::ResponseFileWriter>((files / "a").string(), nullptr, false);
    const auto response = transport->sendRequest(op::GetObject, {firstObject}, {}, writer);
    writer->close();
    EXPECT_EQ(response.code, ResultCode::SUCCESS);
    std::string expected(300 * 1024, '\0');
    simcam::fillSeeded(5, 0, std::span(reinterpret_cast<uint8_t*>(expected.data()), expected.size()));
    const std::string written = kavro_test::readFile(files / "a");
    EXPECT_EQ(written.size(), expected.size());
    // The sizes are compared first for a readable failure; this check does not print 300 KiB when
    // the contents differ.
    EXPECT_TRUE(written == expected);
}

// A data phase in that ends before the length its container announced fails the transaction, whatever the camera
// answers after it: nothing of it reaches the writer or the answer.
TEST_F(MacUSBTest, ACutDataPhaseFailsTheTransaction) {
    auto camera = attachCamera();
    browseAndConnect();
    Fault cut;
    // The camera stops after 1000 of the 307200 bytes it announced.
    cut.cutDataAfter = 1000;
    camera->injectFault(op::GetObject, cut);
    kavro_test::TempDir files;
    auto writer = std::make_shared<libkavro::ResponseFileWriter>((files / "a").string(), nullptr, false);
    const auto written = transport->sendRequest(op::GetObject, {firstObject}, {}, writer);
    EXPECT_EQ(written.code, ResultCode::UNKNOWN_ERROR);
    EXPECT_EQ(writer->bytesWritten(), 0u);
    // The broken transfer must not leave even an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(files / "a"));
    EXPECT_TRUE(waitForLogLine("data phase in broke off"));

    // The same fault once more, now without a writer, where the data would have gone into the
    // response.
    camera->injectFault(op::GetObject, cut);
    const auto held = transport->sendRequest(op::GetObject, {firstObject}, {}, nullptr);
    EXPECT_EQ(held.code, ResultCode::UNKNOWN_ERROR);
    EXPECT_TRUE(held.data.empty());
    EXPECT_EQ(commandsReceived(*camera, op::GetObject), 2u); // not tried again

    // A cut transfer costs only its own transaction: the next one on the same connection succeeds.
    const auto whole = transport->sendRequest(op::GetObject, {secondObject}, {}, nullptr);
    EXPECT_EQ(whole.code, ResultCode::SUCCESS);
    EXPECT_EQ(whole.data.size(), 1000u);
}

TEST_F(MacUSBTest, AnAnswerAfterItsWaitCountsForNothing) {
    auto camera = attachCamera();
    browseAndConnect();
    Fault late;
    // Longer than the 400 ms wait. Attempt 1 gives up at 400 ms and attempt 2 starts after the 20
    // ms pause, so the first answer, due at about 600 ms, falls into the second wait and must not
    // be taken for its answer.
    late.delay = 600ms;
    camera->injectFault(op::GetDeviceInfo, late);
    camera->clearLog(); // the stand-in's own DeviceInfo of the session
    const auto response = transport->sendRequest(op::GetDeviceInfo, {}, {}, nullptr);
    EXPECT_EQ(response.code, ResultCode::SUCCESS);
    EXPECT_EQ(commandsReceived(*camera, op::GetDeviceInfo), 2u); // attempt 2's answer is the one returned
    const auto lines = logs.takeLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const auto& line) { return line.message.starts_with("dropping a late answer"); }));
}

class MacUSBOneAttemptTest : public MacUSBTest {
protected:
    // With a single attempt a timeout ends the request at once, so the late answer can only meet
    // the next transaction, not a retry of the same one.
    MacUSBOneAttemptTest() : MacUSBTest({{1, 1500ms, 20ms}, 3000ms}) {}
};

TEST_F(MacUSBOneAttemptTest, ALateDataPhaseNeverReachesTheNextWriter) {
    auto camera = attachCamera();
    browseAndConnect();
    Fault late;
    // The camera holds its answer until the test opens the gate, so the lateness does not depend
    // on the machine's speed.
    late.gate = bus.gate();
    camera->injectFault(op::GetObject, late);
    kavro_test::TempDir files;
    auto first = std::make_shared<libkavro::ResponseFileWriter>((files / "first").string(), nullptr, false);
    EXPECT_EQ(transport->sendRequest(op::GetObject, {firstObject}, {}, first).code, ResultCode::TIME_OUT);
    // The first object's answer arrives while the second transaction waits.
    auto second = std::make_shared<libkavro::ResponseFileWriter>((files / "second").string(), nullptr, false);
    // On a thread of its own, since sendRequest blocks and the test thread has to open the gate
    // meanwhile.
    auto waiting = std::async(std::launch::async,
                              [&] { return transport->sendRequest(op::GetObject, {secondObject}, {}, second).code; });
    late.gate->open();
    EXPECT_EQ(waiting.get(), ResultCode::SUCCESS);
    second->close();
    // The late 300 KiB reached neither writer: the first got nothing, and the second file is
    // exactly the 1000 bytes of seed 6.
    EXPECT_EQ(first->bytesWritten(), 0u);
    std::string expected(1000, '\0');
    simcam::fillSeeded(6, 0, std::span(reinterpret_cast<uint8_t*>(expected.data()), expected.size()));
    EXPECT_EQ(kavro_test::readFile(files / "second"), expected);
}

class MacUSBPatientTest : public MacUSBTest {
protected:
    MacUSBPatientTest() : MacUSBTest(PatientTiming) {}
};

TEST_F(MacUSBPatientTest, ConnectEndsAsTheSessionDoes) {
    struct Case {
        const char* name;
        std::optional<std::pair<uint16_t, Fault>> fault;
        ResultCode result;
    };
    const std::vector<Case> cases = {
        {"ready", std::nullopt, ResultCode::SUCCESS},
        {"open error", std::pair{op::OpenSession, Fault::respond(rc::GeneralError)}, ResultCode::CONNECTION_FAILED},
    };
    // Each case gets its own location id. The journal keeps its lines, so with one id for both,
    // the second wait could be met by a line of the first case.
    uint32_t location = 0x00200001;
    for (const auto& c : cases) {
        auto camera = std::make_shared<simcam::Camera>();
        // Set before the camera is attached, because the connect below opens the session at once.
        if (c.fault) camera->injectFault(c.fault->first, c.fault->second);
        auto& device = bus.attach(camera, makerCamera(location));
        transport->startBrowsing();
        ASSERT_TRUE(journal.waitFor("added " + std::to_string(location) + " KAVRO TRODA7")) << c.name;
        const auto start = Clock::now();
        EXPECT_EQ(transport->connect().code, c.result) << c.name;
        EXPECT_LT(Clock::now() - start, AtOnce) << c.name; // never the connect's bound
        transport->disconnect();
        // The camera is taken away, and its removal awaited, before the next case attaches
        // another, so each connect has one camera to deal with.
        device.unplug();
        ASSERT_TRUE(journal.waitFor("removed " + std::to_string(location))) << c.name;
        ++location;
    }
}

TEST_F(MacUSBTest, ACameraNeverReadyFailsTheConnectAtItsBound) {
    Fault silent;
    // The session opens, but the GetDeviceInfo that belongs to it is never answered, so the camera
    // does not become ready.
    silent.noAnswer = true;
    auto camera = std::make_shared<simcam::Camera>();
    camera->injectFault(op::GetDeviceInfo, silent);
    bus.attach(camera, makerCamera(0x00200001));
    transport->startBrowsing();
    ASSERT_TRUE(journal.waitFor("added " + std::to_string(0x00200001) + " KAVRO TRODA7"));
    const auto start = Clock::now();
    EXPECT_EQ(transport->connect().code, ResultCode::CONNECTION_FAILED);
    const auto took = Clock::now() - start;
    // The connect must use its whole 1500 ms, neither giving up early nor waiting on without end;
    // the upper limit leaves room for a loaded machine.
    EXPECT_GE(took, ShortTiming.connectBound);
    EXPECT_LT(took, ShortTiming.connectBound + AtOnce);
}

TEST_F(MacUSBTest, RemovalWhileConnectingFailsTheConnect) {
    auto camera = std::make_shared<simcam::Camera>();
    Fault held;
    held.gate = bus.gate();
    camera->injectFault(op::GetDeviceInfo, held);
    auto& device = bus.attach(camera, makerCamera(7));
    transport->startBrowsing();
    ASSERT_TRUE(journal.waitFor("added 7 KAVRO TRODA7"));
    auto connecting = std::async(std::launch::async, [this] { return transport->connect().code; });
    // Makes sure the connect is under way when the camera goes. The gate is never opened, so it is
    // the removal that ends the connect and not an answer.
    ASSERT_TRUE(held.gate->waitUntilReached(kavro_test::WaitLimit));
    device.unplug();
    EXPECT_EQ(connecting.get(), ResultCode::CONNECTION_FAILED);
    EXPECT_TRUE(journal.waitFor("removed 7"));
    // Forgotten along with the removal, so a later connect cannot pick up a camera that is gone.
    EXPECT_FALSE(transport->currentCamera.has_value());
}

TEST_F(MacUSBPatientTest, AnotherCamerasSessionFailsTheConnectAtOnceWhileTheSameCameraReconnects) {
    auto camera = attachCamera(1);
    browseAndConnect("1");
    EXPECT_EQ(transport->disconnect().code, ResultCode::SUCCESS);
    EXPECT_EQ(transport->connect().code, ResultCode::SUCCESS); // its session is still open and ready
    EXPECT_EQ(transport->sendRequest(op::GetDeviceInfo, {}, {}, nullptr).code, ResultCode::SUCCESS);

    transport->disconnect();
    // While the first camera is disconnected, a second one replaces it as the current camera. The
    // first camera's session is still open, though, and that makes this connect fail without a
    // wait.
    bus.attach(std::make_shared<simcam::Camera>(), makerCamera(2, "SECOND"));
    ASSERT_TRUE(journal.waitFor("added 2 SECOND"));
    const auto start = Clock::now();
    EXPECT_EQ(transport->connect().code, ResultCode::CONNECTION_FAILED);
    EXPECT_LT(Clock::now() - start, AtOnce);
}

TEST_F(MacUSBPatientTest, DisconnectEndsAWaitingTransactionAtOnce) {
    auto camera = attachCamera();
    browseAndConnect();
    Fault held;
    held.gate = bus.gate();
    camera->injectFault(op::GetDeviceInfo, held);
    auto waiting = std::async(std::launch::async,
                              [this] { return transport->sendRequest(op::GetDeviceInfo, {}, {}, nullptr).code; });
    // The camera has the command in hand from here on, so the disconnect meets a transaction that
    // is really waiting.
    ASSERT_TRUE(held.gate->waitUntilReached(kavro_test::WaitLimit));
    const auto start = Clock::now();
    transport->disconnect();
    EXPECT_LT(Clock::now() - start, AtOnce);
    // The transaction cut off ends as UNKNOWN_ERROR, while one begun after the disconnect gets
    // NO_CONNECTION. The gate opens only after this check, so an answer cannot have ended the
    // wait.
    EXPECT_EQ(waiting.get(), ResultCode::UNKNOWN_ERROR);
    held.gate->open();
    EXPECT_EQ(transport->sendRequest(op::GetDeviceInfo, {}, {}, nullptr).code, ResultCode::NO_CONNECTION);
    EXPECT_EQ(commandsReceived(*camera, op::GetDeviceInfo), 2u); // the stand-in's and the one held
}

// The library's own disconnect over this transport while the camera stays silent on a request in flight: its
// closing transaction queues behind that request, which waits out every attempt (here ten of 60 s), unless the
// disconnect's grace, on the connection's clock, ends the transport.
TEST_F(MacUSBPatientTest, ALibraryDisconnectBehindASilentRequestEndsOnceItsGraceHasPassed) {
    // Handed to the shared check, which supplies the camera itself; attachCamera would make one of
    // its own.
    const auto attach = [this](std::shared_ptr<simcam::Camera> camera) {
        server = &bus.attach(std::move(camera), makerCamera(0x00100004));
        transport->startBrowsing();
        ASSERT_TRUE(journal.waitFor("added 1048580 KAVRO TRODA7"));
    };
    kavro_test::expectDisconnectBehindAHeldReadEndsAfterItsGrace(transport, attach, bus.gate(), AtOnce);
}

TEST_F(MacUSBPatientTest, ASessionCloseFailsRequestsAtOnce) {
    auto camera = attachCamera();
    browseAndConnect();
    // The session is closed on the device directly, past the transport, which has to learn of it
    // from the report that follows.
    auto* device = static_cast<ICCameraDevice*>(transport->currentCamera.get()->handle);
    std::promise<void> closed;
    dispatch_async(dispatch_get_main_queue(), [device, &closed] {
        device->requestCloseSession();
        closed.set_value();
    });
    closed.get_future().wait();
    // The promise says only that the close was asked for. The transport notices later, so its
    // `connected` flag is polled up to a limit.
    const auto deadline = Clock::now() + kavro_test::WaitLimit;
    while (transport->connected && Clock::now() < deadline) std::this_thread::yield();
    const auto start = Clock::now();
    EXPECT_EQ(transport->sendRequest(op::GetDeviceInfo, {}, {}, nullptr).code, ResultCode::NO_CONNECTION);
    EXPECT_LT(Clock::now() - start, AtOnce);
}

TEST_F(MacUSBTest, OnlyTheMakersPTPCamerasAreReported) {
    // Three devices that each differ from a reportable camera in one respect: the vendor, the PTP
    // flag and the kind.
    bus.attach(std::make_shared<simcam::Camera>(),
               Announcement{0x1234, 1, "OTHER MAKER", 11, "", DeviceKind::CAMERA, true});
    bus.attach(std::make_shared<simcam::Camera>(),
               Announcement{static_cast<uint16_t>(MakerUSBVendorID), 1, "NO PTP", 12, "", DeviceKind::CAMERA, false});
    bus.attach(std::make_shared<simcam::Camera>(),
               Announcement{static_cast<uint16_t>(MakerUSBVendorID), 1, "SCANNER", 13, "", DeviceKind::OTHER, true});
    // The location id is read as a signed 32-bit number: 0x80000001 becomes -2147483647.
    bus.attach(std::make_shared<simcam::Camera>(), makerCamera(0x80000001, "TOP BIT"));
    transport->startBrowsing();
    ASSERT_TRUE(journal.waitFor("added -2147483647 TOP BIT"));
    // A second camera of the maker while the first is only known replaces it; while connected it is ignored.
    bus.attach(std::make_shared<simcam::Camera>(), makerCamera(14, "SECOND"));
    ASSERT_TRUE(journal.waitFor("added 14 SECOND"));
    EXPECT_EQ(transport->currentCamera.get()->deviceName, "SECOND");
    ASSERT_EQ(transport->connect().code, ResultCode::SUCCESS);
    bus.attach(std::make_shared<simcam::Camera>(), makerCamera(15, "THIRD"));
    auto& lateDevice = bus.attach(std::make_shared<simcam::Camera>(), makerCamera(16, "FOURTH"));
    // An ignored camera leaves no journal line, so the log is the only sign that it has been dealt
    // with.
    ASSERT_TRUE(waitForLogLine("camera added - deviceName=FOURTH"));
    lateDevice.unplug(); // a removal of a camera that is not the current one changes nothing
    EXPECT_TRUE(waitForLogLine("camera removed with uuid 16"));
    EXPECT_TRUE(seen("ignoring camera, we already have one connected"));
    // The whole journal is compared, so a report for any of the refused or ignored cameras, or for
    // the removal of FOURTH, would fail here.
    EXPECT_EQ(journal.get(), (std::vector<std::string>{"added -2147483647 TOP BIT", "added 14 SECOND"}));
    EXPECT_TRUE(transport->connected);
    EXPECT_EQ(transport->currentCamera.get()->deviceName, "SECOND");
}

TEST_F(MacUSBTest, EventsPassOnlyWhileConnected) {
    auto camera = attachCamera();
    transport->startBrowsing();
    ASSERT_TRUE(journal.waitFor("added 1048580 KAVRO TRODA7"));
    // Raised before the connect: the event must be missing from the journal compared at the end.
    camera->raiseEvent(simcam::ev::DevicePropChanged, {0xD610});
    ASSERT_EQ(transport->connect().code, ResultCode::SUCCESS);
    camera->raiseEvent(simcam::ev::RequestObjectTransfer, {firstObject});
    // 16393 is 0x4009, the code of RequestObjectTransfer, in decimal.
    ASSERT_TRUE(journal.waitFor("event 16393 " + std::to_string(firstObject)));
    server->unplug();
    ASSERT_TRUE(journal.waitFor("removed 1048580"));
    EXPECT_EQ(journal.get(),
              (std::vector<std::string>{"added 1048580 KAVRO TRODA7", "event 16393 " + std::to_string(firstObject),
                                        "removed 1048580"}));
    EXPECT_FALSE(transport->connected);
}

TEST_F(MacUSBTest, TheLastOwnerMayLetGoWhileAReportRuns) {
    attachCamera();
    // Two gates order the threads: `done` keeps the callback from touching `transport` while the
    // test thread still uses it, and `released` tells the test that the pointer has been given up.
    kavro_test::Gate done;
    kavro_test::Gate released;
    // The removal report still holds the event mutex when its callback returns.
    transport->callbacks.cameraRemoved = [this, &done, &released](std::string) {
        done.wait(); // the test thread is through with `transport`
        // Drops the fixture's own reference while the transport is still making the call, so the
        // object has to last until its report has returned.
        transport.reset();
        released.open();
    };
    browseAndConnect();
    done.open();
    server->unplug();
    EXPECT_TRUE(released.wait());
    // The callback uses gates that live on this stack, so the report must be over before the test
    // returns.
    GlobalQueue::defaultQueue().waitUntilIdle();
}

TEST_F(MacUSBTest, ThreadsDownloadReadDisconnectReconnectAndReplugWithoutStalling) {
    auto camera = attachCamera();
    browseAndConnect();
    // 5 ms on each of the next 40 operations, so the requests last long enough for disconnects and
    // unplugs to fall inside them.
    Fault slow;
    slow.delay = 5ms;
    slow.times = 40;
    camera->injectFault(simcam::AnyOperation, slow);
    kavro_test::TempDir files;
    std::atomic<bool> stop{false};
    auto download = std::async(std::launch::async, [&] {
        for (int i = 0; i < 10 && !stop; ++i) {
            std::lock_guard hold(transport->requestMutex); // as a download holds it across its requests
            auto writer =
                std::make_shared<libkavro::ResponseFileWriter>((files / std::to_string(i)).string(), nullptr, false);
            transport->sendRequest(op::GetObjectInfo, {firstObject}, {}, nullptr);
            const auto response = transport->sendRequest(op::GetObject, {firstObject}, {}, writer);
            // Whatever the connection did meanwhile, a writer gets one object at most: the whole of it when the
            // transaction succeeded, what arrived before an unplug otherwise.
            if (response.code == ResultCode::SUCCESS) {
                EXPECT_EQ(writer->bytesWritten(), 300u * 1024) << i;
            } else {
                EXPECT_LE(writer->bytesWritten(), 300u * 1024) << i;
            }
            EXPECT_TRUE(response.code == ResultCode::SUCCESS || response.code == ResultCode::NO_CONNECTION ||
                        response.code == ResultCode::UNKNOWN_ERROR)
                << i;
        }
    });
    auto reads = std::async(std::launch::async, [&] {
        for (int i = 0; i < 20 && !stop; ++i) transport->sendRequest(op::GetDeviceInfo, {}, {}, nullptr);
    });
    auto reconnects = std::async(std::launch::async, [&] {
        // Results are not checked here: a connect may fail because the camera is unplugged at that
        // moment.
        for (int i = 0; i < 5 && !stop; ++i) {
            transport->disconnect();
            transport->connect();
        }
    });
    auto removals = std::async(std::launch::async, [&] {
        // browseAndConnect has already left one "added" line, so round i waits for i removals and
        // i + 1 arrivals: round 1 for 1 and 2, round 3 for 3 and 4.
        for (size_t i = 1; i <= 3 && !stop; ++i) {
            server->unplug();
            if (!journal.waitForCount("removed 1048580", i)) return false;
            server->plugIn();
            if (!journal.waitForCount("added 1048580 KAVRO TRODA7", i + 1)) return false;
        }
        return true;
    });
    // The watchdog: every thread ends well within the transport's own bounds.
    const auto limit = std::chrono::seconds(20);
    // The first wait that runs out ends the chain, since && does not evaluate the rest. Each
    // thread gets its own 20 seconds after the one before it is done.
    const bool ended = download.wait_for(limit) == std::future_status::ready &&
                       reads.wait_for(limit) == std::future_status::ready &&
                       reconnects.wait_for(limit) == std::future_status::ready &&
                       removals.wait_for(limit) == std::future_status::ready;
    // Futures from std::async wait for their thread when destroyed, so threads that are still
    // looping must be told to end before the test can return.
    stop = true;
    EXPECT_TRUE(ended) << "a thread stalled";
    // get() blocks until the thread is through, so the result is asked for only when all of them
    // have ended.
    if (ended) {
        EXPECT_TRUE(removals.get()) << "the camera did not come back";
    }
    // Some of the 40 slow answers may be unused, and the last disconnect or unplug may have left
    // no connection. Both are put right first, so the final request shows whether the transport
    // still works.
    camera->clearFaults();
    if (!transport->connected) {
        ASSERT_EQ(transport->connect().code, ResultCode::SUCCESS);
    }
    EXPECT_EQ(transport->sendRequest(op::GetDeviceInfo, {}, {}, nullptr).code, ResultCode::SUCCESS);
}

} // namespace
