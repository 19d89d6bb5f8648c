/*
 * Checks which connection the wrapper holds after a connect, a disconnect, a loss or a failure,
 * and what it sends to the camera on the way. The tests keep their own pointer to the connection,
 * so they can still question it once the wrapper has let go, and they empty the command list
 * before the step of interest so that only its traffic is compared.
 */
#include "connection/ConnectionServiceImpl.h"
#include "support/ConnectRig.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kavro_test {
namespace {

using libkavro::ConnectionState;
using libkavro::DisconnectMethod;
using libkavro::ResultCode;
using Commands = std::vector<std::pair<uint16_t, std::optional<uint32_t>>>;

TEST(ConnectionWrapper, DisconnectClosesTheVendorSessionOnlyWhenConnected) {
    ConnectRig rig;
    ASSERT_EQ(rig.connect()->code, ResultCode::SUCCESS);
    // Throws away the connect's traffic; the next take then shows the disconnect alone.
    rig.takeCommands();
    // Taken before the disconnect, because the wrapper gives up its pointer there and the state of
    // the old connection is still to be checked.
    const auto connection = rig.wrapper->getDelegate();
    EXPECT_EQ(rig.wrapper->disconnect(DisconnectMethod::POWER_OFF).code, ResultCode::SUCCESS);
    EXPECT_EQ(rig.takeCommands(), (Commands{{0x9006, 0x4B56}})); // USB: no CloseSession
    EXPECT_EQ(connection->getConnectionState(), ConnectionState::NOT_CONNECTED);
    EXPECT_FALSE(rig.delegate->connected);
    EXPECT_FALSE(rig.wrapper->getDelegate());

    // A connection that is not CONNECTED sends nothing.
    EXPECT_EQ(connection->disconnect(DisconnectMethod::NORMAL).code, ResultCode::SUCCESS);
    EXPECT_TRUE(rig.takeCommands().empty());
}

// A connection torn down by its loss is no connection: the wrapper answers as without one, and a disconnect after
// it drops it without a word to the camera.
TEST(ConnectionWrapper, ALostConnectionIsNoConnection) {
    ConnectRig rig;
    ASSERT_EQ(rig.connect()->code, ResultCode::SUCCESS);
    const auto connection = rig.wrapper->getDelegate();
    ASSERT_TRUE(connection);
    connection->disconnectOnConnectionLoss();
    EXPECT_FALSE(rig.wrapper->getDelegate());
    EXPECT_EQ(rig.wrapper->getConnectionState(), ConnectionState::NOT_CONNECTED);
    EXPECT_FALSE(rig.wrapper->getSettingService());
    EXPECT_FALSE(rig.wrapper->getMediaService());
    // Drops whatever was sent up to here, so the emptiness checked below speaks for the disconnect
    // only.
    rig.takeCommands();
    EXPECT_EQ(rig.wrapper->disconnect(DisconnectMethod::NORMAL).code, ResultCode::SUCCESS);
    EXPECT_TRUE(rig.takeCommands().empty());
    ASSERT_EQ(rig.connect()->code, ResultCode::SUCCESS); // the next connect is held again
    EXPECT_TRUE(rig.wrapper->getDelegate());
    // The local pointer keeps the lost connection alive, so the new one cannot have been given the
    // same address and the comparison is meaningful.
    EXPECT_NE(rig.wrapper->getDelegate(), connection);
}

TEST(ConnectionWrapper, WithoutConnectionAnswersEmpty) {
    ConnectRig rig;
    const auto result = rig.wrapper->disconnect(DisconnectMethod::NORMAL);
    EXPECT_EQ(result.code, ResultCode::SUCCESS);
    // Success carries no message, not even a note that there was nothing to disconnect.
    EXPECT_FALSE(result.message);
    EXPECT_EQ(rig.wrapper->getConnectionState(), ConnectionState::NOT_CONNECTED);
    EXPECT_FALSE(rig.wrapper->getDelegate());
    EXPECT_FALSE(rig.wrapper->getMediaService());
    EXPECT_FALSE(rig.wrapper->getSettingService());
    EXPECT_FALSE(rig.wrapper->getControlService());
    // Null although the dependencies do hold a file service: the wrapper hands it out only while
    // it has a connection.
    EXPECT_FALSE(rig.wrapper->getFileService());
    EXPECT_FALSE(rig.wrapper->getInfoService());
}

TEST(ConnectionWrapper, ConnectWithoutCallbackLeavesTheHeldConnection) {
    ConnectRig rig;
    ASSERT_EQ(rig.connect()->code, ResultCode::SUCCESS);
    const auto held = rig.wrapper->getDelegate();
    rig.takeCommands();
    ScopedLogCapture log;
    // The last argument is the progress callback. With null there is nobody to report to, so the
    // call must stop before it touches the held connection, and the log line is its only trace.
    rig.wrapper->connect(libkavro::CameraInfo{}, "", nullptr, nullptr, nullptr, true, nullptr);
    EXPECT_EQ(rig.wrapper->getDelegate(), held);
    EXPECT_EQ(held->getConnectionState(), ConnectionState::CONNECTED);
    EXPECT_TRUE(rig.takeCommands().empty());
    const auto messages = log.takeMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "ConnectionServiceWrapper::connect: no callback provided"),
              messages.end());
}

TEST(ConnectionWrapper, ConnectReplacesTheHeldConnection) {
    struct Case {
        const char* name;
        bool firstConnects; // the first connect succeeds, else the camera's model is unknown
        Commands before;    // what the second connect sends before its GetDeviceInfo
    };
    const Case cases[] = {
        {"connected: disconnected first", true, {{0x9006, 0x4B56}}},
        {"not connected: only dropped", false, {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ConnectRig rig;
        if (!testCase.firstConnects) rig.setModel("Simulated Camera");
        // The result is not checked, since the second case needs this connect to fail.
        rig.connect();
        const auto first = rig.wrapper->getDelegate();
        // Back to a supported model, so that the second connect succeeds in both cases.
        rig.setModel(PlainModel);
        rig.takeCommands();
        ASSERT_EQ(rig.connect()->code, ResultCode::SUCCESS);
        EXPECT_NE(rig.wrapper->getDelegate(), first);
        EXPECT_EQ(first->getConnectionState(), ConnectionState::NOT_CONNECTED);
        const auto commands = rig.takeCommands();
        // Guards the iterators and the index below. In the first case one command comes before, so
        // at least two are needed and commands[1] must be 0x1001; in the second case none does,
        // and commands[0] must be.
        ASSERT_GE(commands.size(), testCase.before.size() + 1);
        EXPECT_EQ(Commands(commands.begin(), commands.begin() + static_cast<long>(testCase.before.size())),
                  testCase.before);
        EXPECT_EQ(commands[testCase.before.size()].first, 0x1001);
    }
}

TEST(ConnectionWrapper, FailedConnectStaysHeldAndOtherProtocolsHoldNothing) {
    ConnectRig rig;
    rig.setModel("Simulated Camera");
    EXPECT_EQ(rig.connect()->code, ResultCode::CAMERA_MODEL_NOT_SUPPORTED);
    // A connection that failed to connect is still handed out, unlike one torn down by its loss,
    // so a delegate that is not null does not mean CONNECTED.
    EXPECT_TRUE(rig.wrapper->getDelegate());

    libkavro::CameraInfo info;
    info.protocol = libkavro::Protocol::EPPN;
    const auto recorder = std::make_shared<ProgressRecorder>();
    rig.wrapper->connect(info, "", nullptr, nullptr, nullptr, true, recorder);
    ASSERT_EQ(recorder->finalUpdates().size(), 1u);
    EXPECT_EQ(recorder->finalUpdates().front().code, ResultCode::CONNECTION_FAILED);
    // The refused protocol also costs the wrapper the connection it held before: that one is
    // dropped and nothing takes its place.
    EXPECT_FALSE(rig.wrapper->getDelegate());
}

} // namespace
} // namespace kavro_test
