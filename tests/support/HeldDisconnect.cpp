/*
 * Runs a disconnect on a second thread while the simulated camera withholds its answer to a
 * battery read, then judges both calls. The test thread sets the order: the read reaches the gate,
 * the disconnect looks at the fake clock, the clock moves, and only then does the gate open.
 */
#include "support/HeldDisconnect.h"

#include "connection/ConnectionServiceWrapper.h"
#include "connection/InfoService.h"
#include "support/ConnectRig.h"
#include "support/FakeTime.h"
#include "support/ResultWaiter.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <future>

namespace kavro_test {

void expectDisconnectBehindAHeldReadEndsAfterItsGrace(
    std::shared_ptr<libkavro::USBCameraDelegate> transport,
    const std::function<void(std::shared_ptr<simcam::Camera>)>& attach, std::shared_ptr<simcam::Gate> gate,
    std::chrono::milliseconds limit) {
    using libkavro::ResultCode;
    ConnectRig rig;
    const auto time = std::make_shared<FakeTime>();
    time->install(rig.dependencies.timing);
    rig.dependencies.usbDelegate = std::move(transport);
    // Built after the clock and the transport are set, because the wrapper is constructed from
    // these dependencies.
    rig.wrapper = std::make_shared<libkavro::ConnectionServiceWrapper>(rig.dependencies);
    simcam::PropertyDesc battery;
    battery.code = 0x5001;
    battery.current = battery.factoryDefault = simcam::PtpValue::u8(64);
    rig.camera->addProperty(battery);
    attach(rig.camera);
    // A fatal assertion inside `attach` leaves only `attach`, so it has to be checked here.
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(rig.connect()->code, ResultCode::SUCCESS);

    simcam::Fault held;
    held.gate = gate;
    rig.camera->injectFault(0x1015, held); // GetDevicePropValue
    const auto level = std::make_shared<ResultWaiter>();
    ASSERT_TRUE(
        rig.wrapper->getInfoService()->getInfo(libkavro::InfoType::BATTERY_LEVEL, libkavro::Priority::NORMAL, level));
    ASSERT_TRUE(gate->waitUntilReached(WaitLimit));
    auto disconnected =
        std::async(std::launch::async, [&] { return rig.wrapper->disconnect(libkavro::DisconnectMethod::NORMAL); });
    EXPECT_TRUE(time->waitForPass()) << "the disconnect looks at its clock"; // the gate must still open below
    time->advance(std::chrono::duration_cast<FakeTime::Clock::duration>(rig.dependencies.timing.disconnectGrace) +
                  std::chrono::milliseconds(1));

    // Kept in a variable instead of asserted: leaving early would destroy the future, whose
    // destructor waits for a disconnect that may itself be waiting for the gate.
    const bool returned = disconnected.wait_for(limit) == std::future_status::ready;
    gate->open();
    EXPECT_TRUE(returned) << "the disconnect returned once its grace had passed";
    EXPECT_EQ(disconnected.get().code, ResultCode::SUCCESS);
    ASSERT_TRUE(level->wait().has_value());
    EXPECT_NE(level->wait()->code, ResultCode::SUCCESS);
    EXPECT_EQ(level->count(), 1u);
}

} // namespace kavro_test
