// What an application does from inside the library's callbacks (waits for another operation's answer, changes the
// capture mode, disconnects) on both roads: every call returns within a bound and every callback is answered
// exactly once. New rows (other callbacks, other reactions) go into the table.
#include "connection/ConnectionServices.h"
#include "connection/InfoService.h"
#include "foundation/Enums.h"
#include "queue/engine/CompletionRegistry.h"
#include "support/HangGuard.h"
#include "support/NetworkConnectRig.h"
#include "support/ReentryRig.h"
#include "support/ResultWaiter.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <tuple>

namespace kavro_test {
namespace {

using libkavro::CaptureMode;
using libkavro::ResultCode;

// The callback the application reacts in.
enum class In {
    CAMERA_STATE, // the camera-state observer, on the change a capture-mode change makes
    MODE_ANSWER,  // the answer of a capture-mode change
};

// What it does there.
enum class Does {
    WAITS_FOR_INFO, // asks for the battery level and waits for the answer
    SETS_MODE,      // changes the capture mode back and waits for the answer
    DISCONNECTS,    // disconnects the connection whose callback it is in
};

struct Row {
    const char* id;
    In in;
    Does does;
};

constexpr Row Rows[] = {
    {"ObserverSetsMode", In::CAMERA_STATE, Does::SETS_MODE},
    {"ObserverWaitsForInfo", In::CAMERA_STATE, Does::WAITS_FOR_INFO},
    {"ObserverDisconnects", In::CAMERA_STATE, Does::DISCONNECTS},
    {"ModeAnswerWaitsForInfo", In::MODE_ANSWER, Does::WAITS_FOR_INFO},
    {"ModeAnswerSetsMode", In::MODE_ANSWER, Does::SETS_MODE},
    {"ModeAnswerDisconnects", In::MODE_ANSWER, Does::DISCONNECTS},
};

// Runs the reaction once, on the first change to VIDEO.
class ReactingObserver : public libkavro::CameraStateCallback {
public:
    explicit ReactingObserver(Reaction reaction) { _slot.set(std::move(reaction)); }
    void onCameraState(const libkavro::CameraState& state) override {
        if (state.captureMode == CaptureMode::VIDEO) _slot.runOnce();
    }

private:
    ReactionSlot _slot;
};

class ReactingAnswer : public ResultWaiter {
public:
    explicit ReactingAnswer(Reaction reaction) { _slot.set(std::move(reaction)); }
    void onResult(const libkavro::Result& result) override {
        _slot.runOnce();
        ResultWaiter::onResult(result);
    }

private:
    ReactionSlot _slot;
};

void runRow(Road road, const Row& row) {
    ReentryRig rig(road);
    rig.connect();
    const auto control = rig.wrapper()->getControlService();
    ASSERT_TRUE(control);
    const auto inner = std::make_shared<ResultWaiter>();
    Gate returned;
    const Reaction reaction = [&] {
        switch (row.does) {
        case Does::WAITS_FOR_INFO:
            if (const auto info = rig.wrapper()->getInfoService()) {
                info->getInfo(libkavro::InfoType::BATTERY_LEVEL, libkavro::Priority::NORMAL, inner);
                inner->wait(WaitLimit);
            }
            break;
        case Does::SETS_MODE:
            if (const auto again = rig.wrapper()->getControlService()) {
                again->setCaptureMode(CaptureMode::PHOTO, inner);
                inner->wait(WaitLimit);
            }
            break;
        case Does::DISCONNECTS: rig.wrapper()->disconnect(libkavro::DisconnectMethod::NORMAL); break;
        }
        returned.open();
    };
    const auto outer =
        row.in == In::MODE_ANSWER ? std::make_shared<ReactingAnswer>(reaction) : std::make_shared<ResultWaiter>();
    if (row.in == In::CAMERA_STATE) control->observeCameraState(std::make_shared<ReactingObserver>(reaction));
    auto change = std::async(std::launch::async, [&] { control->setCaptureMode(CaptureMode::VIDEO, outer); });
    returnedWithin(change, WaitLimit, "the capture-mode change");
    auto reacted = std::async(std::launch::async, [&] { return returned.wait(WaitLimit); });
    EXPECT_TRUE(returnedWithin(reacted, WaitLimit + WaitLimit, row.id)) << "the reaction returned";
    EXPECT_TRUE(outer->wait(WaitLimit)) << "the change was answered";
    if (row.does != Does::DISCONNECTS) {
        EXPECT_EQ(inner->count(), 1u) << "the call made inside was answered";
    }
    auto disconnect =
        std::async(std::launch::async, [&] { return rig.wrapper()->disconnect(libkavro::DisconnectMethod::NORMAL); });
    EXPECT_EQ(returnedWithin(disconnect, WaitLimit, "the disconnect after the row").code, ResultCode::SUCCESS);
    libkavro::CompletionRegistry::completions().waitUntilIdle();
    EXPECT_EQ(outer->count(), 1u) << "the change was answered once";
    EXPECT_LE(inner->count(), 1u);
}

class CallbackReentry : public testing::TestWithParam<std::tuple<Road, Row>> {};

TEST_P(CallbackReentry, EveryCallReturnsAndIsAnsweredOnce) {
    const auto& [road, row] = GetParam();
    SCOPED_TRACE(testing::Message() << road << ": " << row.id);
    runRow(road, row);
}

INSTANTIATE_TEST_SUITE_P(Table, CallbackReentry,
                         testing::Combine(testing::Values(Road::USB, Road::NETWORK), testing::ValuesIn(Rows)),
                         [](const testing::TestParamInfo<std::tuple<Road, Row>>& info) {
                             return std::string(std::get<0>(info.param) == Road::USB ? "Usb" : "Network") +
                                    std::get<1>(info.param).id;
                         });

// The connection-loss event, with a listener that asks for another operation and waits for it: the loss reaches
// the listener once the clean-up has begun and off the task queue's worker, so the listener's question is
// answered at once (the queue is gone), a disconnect afterwards finds the connection closed, and the next connect
// opens a session again.
TEST(CallbackReentryLoss, AListenerWaitingInTheLossHoldsNoCleanUp) {
    NetworkConnectRig rig;
    const auto gate = std::make_shared<simcam::Gate>();
    simcam::Fault held;
    held.gate = gate;
    constexpr uint16_t KeepAlive = 0x901D;
    rig.camera->injectFault(KeepAlive, held);
    const auto inner = std::make_shared<ResultWaiter>();
    class Listener : public EventCollector {
    public:
        Reaction onLoss;
        void onEvent(const libkavro::Event& event) override {
            EventCollector::onEvent(event);
            if (event.type == libkavro::EventType::CAMERA_CONNECTION_LOST && onLoss) onLoss();
        }
    };
    const auto events = std::make_shared<Listener>();
    ASSERT_EQ(rig.connect(false, events)->code, ResultCode::SUCCESS);
    const auto info = rig.wrapper->getInfoService();
    ASSERT_TRUE(info);
    events->onLoss = [&] {
        info->getInfo(libkavro::InfoType::BATTERY_LEVEL, libkavro::Priority::NORMAL, inner);
        inner->wait(WaitLimit + WaitLimit); // longer than the test waits for the answer
    };
    ASSERT_TRUE(gate->waitUntilReached(WaitLimit)); // the keep-alive is in the middle of its transaction
    rig.server->dropSession();
    gate->open();
    ASSERT_TRUE(events->waitFor(libkavro::EventType::CAMERA_CONNECTION_LOST, WaitLimit));
    EXPECT_TRUE(inner->wait(WaitLimit)) << "the listener's question was answered";
    auto disconnect =
        std::async(std::launch::async, [&] { return rig.wrapper->disconnect(libkavro::DisconnectMethod::NORMAL); });
    EXPECT_EQ(returnedWithin(disconnect, WaitLimit, "the disconnect after the loss").code, ResultCode::SUCCESS);
    EXPECT_TRUE(
        waitUntil([&] { return rig.wrapper->getConnectionState() == libkavro::ConnectionState::NOT_CONNECTED; }));
    auto again = std::async(std::launch::async, [&] { return rig.connect(false); });
    const auto reconnected = returnedWithin(again, WaitLimit + WaitLimit, "the connect after the loss");
    ASSERT_TRUE(reconnected);
    EXPECT_EQ(reconnected->code, ResultCode::SUCCESS);
    libkavro::CompletionRegistry::completions().waitUntilIdle();
    EXPECT_EQ(inner->count(), 1u);
}

} // namespace
} // namespace kavro_test
