// The event service as the network connect makes it: camera events on the real connection's event channel reach
// the application's listener, tshark reads both channels, and a camera that drops the session ends the event
// thread while the command road reports the loss.

#include "simcam/Codes.h"
#include "support/LogCapture.h"
#include "support/NetworkConnectRig.h"
#include "support/ThreadSync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace kavro_test {
namespace {

using libkavro::ConnectionState;
using libkavro::EventType;
using libkavro::ResultCode;
using namespace std::chrono_literals;

constexpr uint16_t DeviceInfoChanged = 0x4008;

// True when `done` holds within the wait limit; for what no callback announces.
// The transaction of the first command with this code (and first parameter, when given) that the camera received
// within the wait limit. Reads queued by an event run on the connection's task queue, after the event's own
// library event may have arrived.
std::optional<uint32_t> waitForCommand(const simcam::Camera& camera, uint16_t code, std::optional<uint32_t> param) {
    std::optional<uint32_t> transaction;
    waitUntil([&] {
        for (const auto& container : camera.received()) {
            if (container.type != simcam::ContainerType::COMMAND || container.code != code) continue;
            const auto params = container.params();
            if (!param || (!params.empty() && params.front() == *param)) transaction = container.transactionId;
            if (transaction) return true;
        }
        return false;
    });
    return transaction;
}

TEST(EventNetwork, TheConnectsEventServiceTurnsCameraEventsIntoLibraryEventsAndEndsWithTheSession) {
    struct Case {
        uint16_t code;
        std::vector<uint32_t> params;
        EventType event;
        std::optional<uint16_t> read; // the operation the event makes the library ask the camera
        std::optional<uint32_t> readParam;
    };
    const std::vector<Case> cases{
        {simcam::ev::RequestObjectTransfer, {}, EventType::REQUEST_OBJECT_TRANSFER, std::nullopt, std::nullopt},
        {simcam::ev::DevicePropChanged,
         {0x500F},
         EventType::SENSITIVITY_CHANGED,
         simcam::op::GetDevicePropDesc,
         0x500F},
        {DeviceInfoChanged, {}, EventType::DEVICE_INFO_CHANGED, simcam::op::GetDeviceInfo, std::nullopt},
    };
    NetworkConnectRig rig;
    ScopedLogCapture log;
    const auto events = std::make_shared<EventCollector>();
    // Full initialisation: the network connect starts its event thread only then.
    const auto update = rig.connect(false, events);
    ASSERT_TRUE(update);
    ASSERT_EQ(update->code, ResultCode::SUCCESS);
    rig.camera->clearLog();

    std::vector<Decoded> eventStream{packet(3), packet(4)};
    std::vector<Decoded> reads; // as tshark shows their requests
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        rig.camera->raiseEvent(c.code, c.params);
        eventStream.push_back(packet(8, c.code, 0));
        EXPECT_TRUE(events->waitFor(c.event, 20s));
        if (c.read) {
            const auto transaction = waitForCommand(*rig.camera, *c.read, c.readParam);
            ASSERT_TRUE(transaction);
            reads.push_back(packet(6, *c.read, *transaction));
        }
    }
    ASSERT_TRUE(rig.server->sendProbeRequest());
    ASSERT_TRUE(rig.server->waitForEventChannelPackets(1, 20s));
    EXPECT_EQ(rig.server->eventChannelPackets(), (std::vector<std::vector<uint8_t>>{{8, 0, 0, 0, 14, 0, 0, 0}}));
    eventStream.insert(eventStream.end(), {packet(13), packet(14)});
    for (const auto& c : cases) EXPECT_EQ(events->count(c.event), 1u) << c.event;

    rig.server->dropSession();
    EXPECT_TRUE(log.waitFor("Event Sink ended: the event channel is closed"));
    ASSERT_TRUE(events->waitFor(EventType::CAMERA_CONNECTION_LOST, 20s));
    // The loss is reported before the connection is cleaned up.
    EXPECT_TRUE(waitUntil([&] { return rig.wrapper->getConnectionState() == ConnectionState::NOT_CONNECTED; }));
    EXPECT_EQ(events->count(EventType::CAMERA_CONNECTION_LOST), 1u);

    // The whole session, closed: the event channel carries the handshake, every event and the probe pair; the
    // command channel each read the events asked for, with its transaction and its answer.
    const Dissection dissection = rig.dissect();
    EXPECT_THAT(dissection.problems, testing::IsEmpty());
    ASSERT_EQ(dissection.streams.size(), 2u);
    EXPECT_EQ(dissection.streams.at(1), eventStream);
    const auto& command = dissection.streams.at(0);
    for (const auto& read : reads) {
        const auto request = std::find(command.begin(), command.end(), read);
        ASSERT_NE(request, command.end()) << read;
        EXPECT_NE(std::find_if(request, command.end(),
                               [&](const Decoded& each) {
                                   return each.type == "7" && each.transactionId == request->transactionId;
                               }),
                  command.end());
    }
}

} // namespace
} // namespace kavro_test
