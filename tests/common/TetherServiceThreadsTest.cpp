/*
 * Runs the service against several threads at once: captures beside settings requests, a settings
 * read that gets no answer in time, and the service's destruction during a transfer. Gates hold
 * the simulated camera at a chosen request, which forces the overlap instead of leaving it to
 * chance. The checks rest on the recorded messages, the application log and the order of the
 * camera's commands.
 */
#include "TetherService.h"

#include "CameraAccess.h"
#include "LibkavroGlue.h"
#include "simcam/CaptureOperations.h"
#include "simcam/Codes.h"
#include "support/AppLogCapture.h"
#include "support/RecordedMessages.h"
#include "support/TetherRig.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using kavro_test::TetherRig;
using namespace std::chrono_literals;
namespace recorded = kavro_test::recordedMessages;

namespace {

TEST(TetherServiceThreadsTest, TransfersRunInOrderWhileOthersCaptureAndReport) {
    TetherRig rig({"KAVRO TRODA", "KAVRO TRODA (Nr 441)", true});
    rig.setProperty(0x500A, simcam::PtpValue::u16(2)); // manual focus: a capture is one release
    rig.attach();
    rig.service->connectDevice(1, nullptr);
    constexpr int Shooters = 2, ShotsEach = 4;
    kavro_test::runTogether(Shooters + 2, [&](int thread) {
        // Threads 0 and 1 shoot four times each and threads 2 and 3 ask for settings six times
        // each. That makes 8 transfers to wait for and the 12 "ok" replies checked at the end.
        for (int i = 0; i < (thread < Shooters ? ShotsEach : 6); ++i) {
            if (thread < Shooters) {
                rig.service->doCapture(10 + thread, nullptr);
            } else {
                rig.service->getCameraSettings(20 + thread, nullptr);
            }
        }
    });
    size_t transfers = 0;
    const auto deadline = std::chrono::steady_clock::now() + kavro_test::WaitLimit;
    while (transfers < Shooters * ShotsEach && std::chrono::steady_clock::now() < deadline) {
        recorded::waitForCount(recorded::all().size() + 1, 100ms);
        // Counted afresh from the whole record each round, so the earlier sum has to go.
        transfers = 0;
        for (const auto& name : recorded::names()) transfers += name == "fileDownloadComplete";
    }
    rig.settle();
    ASSERT_EQ(transfers, static_cast<size_t>(Shooters * ShotsEach));

    // Every transfer's operations come in order, captures and reads free to come between them; an object info
    // alone is a catch-up's last look.
    std::vector<uint16_t> transfer;
    for (const auto& command : rig.takeCommands()) {
        const uint16_t code = command.first;
        if (code == simcam::op::GetObjectInfo || code == simcam::op::GetObject ||
            code == simcam::op::GetPartialObject || code == 0x9007) {
            transfer.push_back(code);
        }
    }
    size_t whole = 0;
    for (size_t i = 0; i + 1 < transfer.size(); ++i) {
        // Only an object info directly followed by a partial read begins a transfer. The index
        // still moves by one, as the transfer's other two commands cannot match as a beginning.
        if (transfer[i] != simcam::op::GetObjectInfo || transfer[i + 1] != simcam::op::GetPartialObject) continue;
        ASSERT_LT(i + 2, transfer.size());
        EXPECT_EQ(transfer[i + 2], 0x9007) << i;
        ++whole;
    }
    // Without this count the loop would also pass on a list in which it found no transfer.
    EXPECT_EQ(whole, static_cast<size_t>(Shooters * ShotsEach));
    size_t replies = 0;
    for (const auto& message : recorded::all()) replies += message.name == "ok";
    EXPECT_EQ(replies, 12u);
}

TEST(TetherServiceThreadsTest, DestructionDoesNotSitOutTheSettingsThreadsSleep) {
    TetherRig rig({"KAVRO TRODA", "KAVRO TRODA (Nr 441)", true});
    rig.attach();
    rig.detach();
    // Started after the detach, so only the service's destruction is timed.
    const auto start = std::chrono::steady_clock::now();
    rig.service.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(TetherServiceThreadsTest, ASettingReadGivesUpAndItsLateAnswerLandsSafely) {
    kavro_test::AppLogCapture log;
    const auto previous = libkavroAnswerTimeout();
    setLibkavroAnswerTimeout(100ms);
    {
        TetherRig rig;
        rig.attach();
        // Set after the attach, so the cached focus differs from what the held read would bring.
        rig.setProperty(0x500A, simcam::PtpValue::u16(2)); // manual focus, were it read
        auto gate = std::make_shared<simcam::Gate>();
        simcam::Fault held;
        held.gate = gate;
        rig.camera->injectFault(simcam::op::GetDevicePropDesc, held);
        const auto start = std::chrono::steady_clock::now();
        rig.service->handlePtpEvent({0x4006, 0, 0, 0x500A, 0, 0});
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        // The read runs on the service's refresher, off the event's thread.
        EXPECT_TRUE(kavro_test::waitUntil(
            [&] { return log.contains("warning: LibkavroCallback: no answer from libkavro within 100ms"); }));
        gate->waitUntilReached();
        gate->open(); // the answer arrives after the reader gave up
        rig.takeCommands();
        rig.service->doCapture(1, nullptr); // the focus is still the autofocus one read at connect
        // The 1 beside 0x9004 shows the autofocus step; had the late answer been taken over, it
        // would be 0.
        EXPECT_EQ(rig.takeCommands().front(), std::make_pair(uint16_t{0x9004}, uint32_t{1}));
        rig.settle();
    }
    // Restored after the block has destroyed the rig, so the short limit holds for the whole test
    // and later tests get the earlier one back.
    setLibkavroAnswerTimeout(previous);
}

// The service let go on another thread while the transport's event thread runs a transfer held at the camera: the
// service waits for the handler, which ends whole. A new service then takes the transport's reports.
TEST(TetherServiceThreadsTest, LettingTheServiceGoDuringATransferEndsCleanly) {
    TetherRig rig;
    rig.attach();
    for (const uint16_t held : {simcam::op::GetObjectInfo, simcam::op::GetPartialObject}) {
        // Which thread gets ahead once the gate opens is up to the scheduler, so each held
        // operation is tried many times.
        for (int round = 0; round < 100; ++round) {
            SCOPED_TRACE(std::to_string(held) + " round " + std::to_string(round));
            simcam::ObjectEntry object;
            object.filename = "KV000001.JPG";
            object.size = 2000;
            rig.camera->update([&](simcam::CameraState& state) { state.capture.nextObjects.push_back(object); });
            simcam::Fault hold;
            hold.gate = std::make_shared<simcam::Gate>();
            rig.camera->injectFault(held, hold);
            runOperation(rig.wrapper->getDelegate(), libkavro::IPPTOpCode::KAReleaseStages, {simcam::stage::Release});
            // Only when the request has reached the gate is a transfer known to be under way.
            ASSERT_TRUE(hold.gate->waitUntilReached(kavro_test::WaitLimit));
            // The reset waits for the handler and the handler waits for the gate, so a reset on
            // this thread would never get to the line that opens it.
            std::thread letGo([&] { rig.service.reset(); });
            hold.gate->open();
            letGo.join();
            // Settles while no service exists, before the next one takes the reports.
            rig.settle();
            rig.service = std::make_unique<TetherService>(rig.wrapper, rig.delegate, rig.cache.path(), false);
        }
    }
}

} // namespace
