// A camera that floods the event channel with one change: whatever the event makes the library ask the camera is
// asked once, and once more after it, however many events come; and a disconnect after the flood ends at once.

#include "media/CatalogueRig.h"
#include "queue/engine/QueueServiceImpl.h"
#include "simcam/Codes.h"
#include "simcam/Faults.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavro_test {
namespace {

using libkavro::ConnectionState;
using libkavro::EventType;
using libkavro::Priority;
using libkavro::QTask;
using libkavro::ResultCode;
using namespace std::chrono_literals;

constexpr unsigned FloodSize = 2000;
constexpr auto DisconnectBound = 5s;

// The tasks the connection's queue holds that a camera's events can have asked for (keep-alives aside).
size_t pendingRequests(libkavro::IPPTConnectionServiceImpl& connection) {
    const auto queue = connection.getQueueService();
    if (!queue) return 0;
    const auto handler = queue->getQHandler();
    size_t count = 0;
    for (const auto priority :
         {Priority::REAL_TIME, Priority::HIGH, Priority::NORMAL, Priority::LOW, Priority::BACKGROUND}) {
        count += handler->countTasksByPriority(priority);
    }
    return count - handler->countTasksByTag(QTask::Tag::KEEP_ALIVE);
}

size_t readsOf(const simcam::Camera& camera, uint16_t code, std::optional<uint32_t> param) {
    size_t count = 0;
    for (const auto& container : camera.received()) {
        if (container.type != simcam::ContainerType::COMMAND || container.code != code) continue;
        const auto params = container.params();
        if (!param || (!params.empty() && params.front() == *param)) ++count;
    }
    return count;
}

TEST(EventFlood, EachEventKindThatAsksTheCameraKeepsOneRequestPendingAndTheDisconnectEndsAtOnce) {
    constexpr uint16_t DeviceInfoChanged = 0x4008;
    constexpr uint16_t LensChanged = 0xC002;
    constexpr uint16_t ObjectPropChanged = 0xC801;
    constexpr uint16_t GetLensParameter = 0x9003;
    constexpr uint32_t Rating = 0xDC8A;
    const uint32_t rated = vendorHandle(1, 2);
    struct Case {
        const char* name;
        simcam::EventFlood flood;
        uint16_t read; // what each event makes the library ask
        std::optional<uint32_t> readParam;
    };
    const std::vector<Case> cases{
        {"device info", {DeviceInfoChanged, {}, FloodSize}, simcam::op::GetDeviceInfo, std::nullopt},
        {"lens", {LensChanged, {}, FloodSize}, GetLensParameter, std::nullopt},
        {"rating", {ObjectPropChanged, {rated, Rating}, FloodSize}, simcam::op::GetPartialObject, rated},
        {"setting", {simcam::ev::DevicePropChanged, {0x500F}, FloodSize}, simcam::op::GetDevicePropDesc, 0x500F},
        {"supported streams",
         {simcam::ev::DevicePropChanged, {0x5020}, FloodSize},
         simcam::op::GetDevicePropValue,
         0x5020},
        {"enabled streams",
         {simcam::ev::DevicePropChanged, {0x5021}, FloodSize},
         simcam::op::GetDevicePropValue,
         0x5021},
        {"self-timer", {simcam::ev::DevicePropChanged, {0xD627}, FloodSize}, simcam::op::GetDevicePropValue, 0xD627},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CatalogueRig rig;
        rig.add(cameraFile(rated, "R.JPG", "20240101T101010.0", 4096));
        const auto events = std::make_shared<EventCollector>();
        ASSERT_EQ(rig.connect(events)->code, ResultCode::SUCCESS);
        rig.net.camera->clearLog();

        // The first read is held at the camera while the flood comes in behind it.
        simcam::Fault held;
        held.gate = std::make_shared<simcam::Gate>();
        rig.net.camera->injectFault(c.read, held);
        rig.net.camera->raiseEvent(c.flood.code, c.flood.params);
        ASSERT_TRUE(held.gate->waitUntilReached(WaitLimit));
        // Besides the read held, the connect may have left tasks of its own; the worker runs none of them now.
        const size_t before = pendingRequests(*rig.connection);
        rig.net.camera->raiseEvents(c.flood);
        // Events are handled in order: once this one has come, every event of the flood has been.
        rig.net.camera->raiseEvent(simcam::ev::RequestObjectTransfer);
        ASSERT_TRUE(events->waitFor(EventType::REQUEST_OBJECT_TRANSFER, WaitLimit));
        EXPECT_LE(pendingRequests(*rig.connection), before + 1); // at most the one read again

        // The flood came while the first read was under way: it is read exactly once more.
        held.gate->open();
        EXPECT_TRUE(waitUntil([&] {
            return pendingRequests(*rig.connection) == 0 && readsOf(*rig.net.camera, c.read, c.readParam) >= 2;
        }));
        EXPECT_EQ(readsOf(*rig.net.camera, c.read, c.readParam), 2u);

        rig.net.camera->raiseEvents(c.flood);
        const auto start = std::chrono::steady_clock::now();
        rig.connection->disconnect(libkavro::DisconnectMethod::NORMAL);
        EXPECT_LT(std::chrono::steady_clock::now() - start, DisconnectBound);
        EXPECT_EQ(rig.connection->getConnectionState(), ConnectionState::NOT_CONNECTED);
    }
}

} // namespace
} // namespace kavro_test
