// A user disconnect on USB while the camera holds an answer: the disconnect gives the camera a bounded time, on
// the connection's clock, then ends the transport, so that it returns however long the camera stays silent and
// every request it cut short is answered exactly once, with an error.
#include "connection/ConnectionServiceWrapper.h"
#include "connection/InfoService.h"
#include "simcam/Faults.h"
#include "support/ConnectRig.h"
#include "support/FakeTime.h"
#include "support/RefusedStarts.h"
#include "support/ResultWaiter.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace kavro_test {
namespace {

using libkavro::ResultCode;
using namespace std::chrono_literals;

constexpr uint16_t GetDevicePropValue = 0x1015;
constexpr uint16_t KACloseSession = 0x9006;
const auto Bound = std::chrono::duration_cast<FakeTime::Clock::duration>(libkavro::Timing{}.disconnectGrace);

enum class Held {
    REQUEST,        // a battery read on the task queue, in flight when the disconnect comes
    CLOSING_SESSION // the disconnect's own KACloseSession
};

struct Case {
    const char* name;
    Held held;
    bool answersInTime; // the camera answers before the bound has passed
    bool requestSucceeds;
    bool closingSent; // KACloseSession reached the camera
};

bool received(const std::vector<std::pair<uint16_t, std::optional<uint32_t>>>& commands, uint16_t code) {
    return std::any_of(commands.begin(), commands.end(), [code](const auto& command) { return command.first == code; });
}

TEST(UserDisconnect, EndsWithinItsBoundWhateverTheCameraHolds) {
    const Case cases[] = {
        {"request held, answered within the bound", Held::REQUEST, true, true, true},
        {"request held, never answered", Held::REQUEST, false, false, false},
        {"closing transaction held, never answered", Held::CLOSING_SESSION, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simcam::SimUSBCameraDelegate::Options transport;
        transport.disconnectEndsWaits = true; // as the platform transports' disconnect does
        ConnectRig rig({}, transport);
        const auto time = std::make_shared<FakeTime>();
        time->install(rig.dependencies.timing);
        rig.wrapper = std::make_shared<libkavro::ConnectionServiceWrapper>(rig.dependencies);
        simcam::PropertyDesc battery;
        battery.code = 0x5001;
        battery.current = battery.factoryDefault = simcam::PtpValue::u8(64);
        rig.camera->addProperty(battery);
        ASSERT_EQ(rig.connect()->code, ResultCode::SUCCESS);
        rig.takeCommands();

        simcam::Fault hold;
        hold.gate = std::make_shared<simcam::Gate>();
        const auto level = std::make_shared<ResultWaiter>();
        std::future<libkavro::Result> disconnected;
        const auto disconnect = [&] {
            disconnected = std::async(std::launch::async,
                                      [&] { return rig.wrapper->disconnect(libkavro::DisconnectMethod::NORMAL); });
        };
        if (c.held == Held::REQUEST) {
            rig.camera->injectFault(GetDevicePropValue, hold);
            ASSERT_TRUE(rig.wrapper->getInfoService()->getInfo(libkavro::InfoType::BATTERY_LEVEL,
                                                               libkavro::Priority::NORMAL, level));
            ASSERT_TRUE(hold.gate->waitUntilReached(WaitLimit));
            disconnect();
        } else {
            rig.camera->injectFault(KACloseSession, hold);
            disconnect();
            ASSERT_TRUE(hold.gate->waitUntilReached(WaitLimit));
        }

        // Short of the bound the camera keeps its chance: the disconnect still waits for it. (The first pass shows
        // the disconnect's watch running, its start read from the clock.)
        EXPECT_TRUE(time->waitForPass()) << "the disconnect looks at its clock";
        EXPECT_TRUE(time->advanceAndPass(Bound - 1ms));
        EXPECT_EQ(disconnected.wait_for(0s), std::future_status::timeout);
        if (c.answersInTime) {
            hold.gate->open(); // and the clock stays within the grace while the disconnect goes on
        } else {
            time->advance(2ms);
        }

        const bool returned = disconnected.wait_for(WaitLimit) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the disconnect returned once its bound had passed";
        hold.gate->open(); // so that a disconnect that waits for the camera ends, and the next case runs
        EXPECT_EQ(disconnected.get().code, ResultCode::SUCCESS);
        EXPECT_EQ(rig.wrapper->getConnectionState(), libkavro::ConnectionState::NOT_CONNECTED);
        if (c.held == Held::REQUEST) {
            ASSERT_TRUE(level->wait().has_value());
            EXPECT_EQ(level->wait()->code == ResultCode::SUCCESS, c.requestSucceeds);
            EXPECT_EQ(level->count(), 1u);
        }
        EXPECT_EQ(received(rig.takeCommands(), KACloseSession), c.closingSent);
    }
}

// At the process's thread limit the disconnect's grace has no thread to watch it: the disconnect still answers,
// closes the camera's session and leaves nothing connected, rather than throwing halfway.
TEST(UserDisconnect, AnswersAndClosesTheSessionWhenNoThreadCanStart) {
    ConnectRig rig;
    ASSERT_EQ(rig.connect()->code, ResultCode::SUCCESS);
    rig.takeCommands();
    libkavro::Result answer(ResultCode::UNKNOWN_ERROR);
    {
        const RefusedStarts refused;
        try {
            answer = rig.wrapper->disconnect(libkavro::DisconnectMethod::NORMAL);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the disconnect threw: " << error.what();
        }
    }
    EXPECT_EQ(answer.code, ResultCode::SUCCESS);
    EXPECT_EQ(rig.wrapper->getConnectionState(), libkavro::ConnectionState::NOT_CONNECTED);
    EXPECT_TRUE(received(rig.takeCommands(), KACloseSession));
}

} // namespace
} // namespace kavro_test
