// Calls into the connection entry made by the application from inside the library's own callbacks, and beside a
// disconnect another thread runs: every call returns within a bound and every callback is answered exactly once.
// New rows (other public operations, other callbacks) go into the table.
#include "connection/ConnectionServiceImpl.h"
#include "support/HangGuard.h"
#include "support/ReentryRig.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <tuple>

namespace kavro_test {
namespace {

using libkavro::ConnectionState;
using libkavro::DisconnectMethod;

// Where the application's call is made.
enum class From {
    CONNECT_FINAL_SUCCESS, // the final update of a connect that succeeded
    CONNECT_FINAL_FAILURE, // the final update of a connect that failed
    FRAME,                 // the frame listener, on the live-view worker
};

enum class Call {
    DISCONNECT,
    CONNECT,
};

struct Row {
    const char* id; // the case's name in the test's name
    const char* name;
    From from;
    Call call;
    // Another application thread disconnects while the call is made; the call waits until that disconnect runs.
    bool besideDisconnect;
};

constexpr Row Rows[] = {
    {"FrameDisconnectBesideDisconnect", "disconnect from a frame beside a disconnect", From::FRAME, Call::DISCONNECT,
     true},
    {"FrameConnectBesideDisconnect", "connect from a frame beside a disconnect", From::FRAME, Call::CONNECT, true},
    {"FinalUpdateDisconnect", "disconnect from the final update of a connect", From::CONNECT_FINAL_SUCCESS,
     Call::DISCONNECT, false},
    {"FinalUpdateConnect", "connect from the final update of a connect", From::CONNECT_FINAL_SUCCESS, Call::CONNECT,
     false},
    {"FailedFinalUpdateDisconnect", "disconnect from the final update of a failed connect", From::CONNECT_FINAL_FAILURE,
     Call::DISCONNECT, false},
    {"FailedFinalUpdateConnect", "connect from the final update of a failed connect", From::CONNECT_FINAL_FAILURE,
     Call::CONNECT, false},
    {"FrameDisconnect", "disconnect from a frame", From::FRAME, Call::DISCONNECT, false},
    {"FrameConnect", "connect from a frame", From::FRAME, Call::CONNECT, false},
};

// Ends the program when `gate` does not open in time: what hangs cannot be joined, and the runner would
// otherwise wait out its own limit.
void openedWithin(Gate& gate, const std::string& what) {
    if (!gate.wait(WaitLimit)) endAsHung(what, WaitLimit);
}

void runRow(Road road, const Row& row) {
    ReentryRig rig(road);
    if (row.from == From::CONNECT_FINAL_FAILURE) rig.makeUnknownModel();
    std::shared_ptr<libkavro::ConnectionServiceImpl> connection;
    const auto inner = std::make_shared<ProgressRecorder>();
    std::atomic<int> disconnectAnswers{0};
    Gate entered;
    Gate returned;
    const Reaction reaction = [&] {
        entered.open();
        // The other thread's disconnect has begun once the connection has left CONNECTED.
        if (row.besideDisconnect) {
            EXPECT_TRUE(waitUntil([&] { return connection->getConnectionState() != ConnectionState::CONNECTED; }));
        }
        if (row.call == Call::DISCONNECT) {
            rig.wrapper()->disconnect(DisconnectMethod::NORMAL);
            ++disconnectAnswers;
        } else {
            rig.wrapper()->connect(rig.info(), "inner", nullptr, nullptr, nullptr, road == Road::USB, inner);
        }
        returned.open();
    };

    std::shared_ptr<ProgressRecorder> outer;
    if (row.from == From::FRAME) {
        rig.connect();
        connection = rig.wrapper()->getDelegate();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(rig.startLiveView());
        rig.onFrame.set(reaction);
    } else {
        outer = std::make_shared<ReactingProgress>(ReactingProgress::On::FINAL, reaction);
        auto connect = std::async(std::launch::async, [&] { rig.connect(outer); });
        returnedWithin(connect, WaitLimit, row.name);
    }
    openedWithin(entered, std::string(row.name) + ": the callback");
    std::future<libkavro::Result> beside;
    if (row.besideDisconnect) {
        beside = std::async(std::launch::async, [&] { return rig.wrapper()->disconnect(DisconnectMethod::NORMAL); });
    }
    openedWithin(returned, row.name);
    if (row.besideDisconnect) {
        EXPECT_EQ(returnedWithin(beside, WaitLimit, "the other thread's disconnect").code,
                  libkavro::ResultCode::SUCCESS);
    }
    if (outer) {
        EXPECT_EQ(outer->finalUpdates().size(), 1u);
    }
    if (row.call == Call::DISCONNECT) {
        EXPECT_EQ(disconnectAnswers, 1);
    } else {
        EXPECT_EQ(inner->finalUpdates().size(), 1u);
    }
}

class ConnectionReentrancy : public testing::TestWithParam<std::tuple<Road, Row>> {};

TEST_P(ConnectionReentrancy, TheCallReturnsAndEveryCallbackIsAnsweredOnce) {
    const auto& [road, row] = GetParam();
    SCOPED_TRACE(testing::Message() << road << ": " << row.name);
    runRow(road, row);
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectionReentrancy,
                         testing::Combine(testing::Values(Road::USB, Road::NETWORK), testing::ValuesIn(Rows)),
                         [](const testing::TestParamInfo<std::tuple<Road, Row>>& info) {
                             return std::string(std::get<0>(info.param) == Road::USB ? "Usb" : "Network") +
                                    std::get<1>(info.param).id;
                         });

} // namespace
} // namespace kavro_test
