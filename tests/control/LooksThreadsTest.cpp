// The looks' stream-type cache between the queue worker, which runs the look operations, and the thread on which the
// camera's supported-streams event is handled.
#include "connection/ConnectionServiceImpl.h"
#include "control/IPPTControlServiceImpl.h"
#include "queue/engine/CompletionRegistry.h"
#include "simcam/Faults.h"
#include "simcam/LookOperations.h"
#include "support/CameraProperties.h"
#include "support/LogCapture.h"
#include "support/NetworkConnectRig.h"
#include "support/ResultWaiter.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace kavro_test {
namespace {

using libkavro::ResultCode;
using namespace std::chrono_literals;

uint32_t propertyOf(simcam::Camera& camera, uint16_t code) {
    uint32_t value = 0;
    camera.update([&](simcam::CameraState& state) {
        value = static_cast<uint32_t>(std::get<uint64_t>(state.properties[code].current.value));
    });
    return value;
}

// A look operation is held at the camera while the stream changes to video; the event's read queues behind it and
// reaches the looks manager from its own thread while the next look operation runs on the worker. The held one
// keeps the photo stream it had, the ones after the event take the video stream.
TEST(LooksThreads, ASupportedStreamsEventWhileALookOperationRuns) {
    ScopedLogCapture log;
    NetworkConnectRig rig;
    addProperty(*rig.camera, 0x5020, simcam::PtpValue::u32(0x20001));
    const auto looks = simcam::registerLookOperations(*rig.camera);
    rig.camera->update([&](simcam::CameraState&) { looks->looks[4] = simcam::lookProperties(12, "Mono"); });
    const auto update = rig.connect(false, std::make_shared<EventCollector>());
    ASSERT_TRUE(update && update->code == ResultCode::SUCCESS);
    const auto control = rig.wrapper->getControlService();

    const auto first = std::make_shared<ResultWaiter>();
    control->getActiveLook(first);
    ASSERT_EQ(first->wait(WaitLimit)->code, ResultCode::SUCCESS) << "the photo stream is read and kept";

    simcam::Fault hold;
    hold.gate = std::make_shared<simcam::Gate>();
    rig.camera->injectFault(simcam::vop::KAGetLookList, hold);
    const auto held = std::make_shared<ResultWaiter>();
    control->setActiveLook("12", held);
    ASSERT_TRUE(hold.gate->waitUntilReached(WaitLimit));
    changeProperty(*rig.camera, 0x5020, simcam::PtpValue::u32(0x30001));
    ASSERT_TRUE(log.waitForStart("IPPTControlServiceImpl: received DevicePropChanged for supported streams"));
    const auto during = std::make_shared<ResultWaiter>();
    control->setActiveLook("12", during);
    hold.gate->open();
    ASSERT_EQ(held->wait(WaitLimit)->code, ResultCode::SUCCESS);
    ASSERT_EQ(during->wait(WaitLimit)->code, ResultCode::SUCCESS);
    EXPECT_EQ(propertyOf(*rig.camera, simcam::prop::ActivePhotoLook), 4u);

    ASSERT_TRUE(log.waitFor("IPPTControlServiceImpl: sending LiveViewResumed")) << "logged after the looks were told";
    const auto after = std::make_shared<ResultWaiter>();
    control->setActiveLook("12", after);
    ASSERT_EQ(after->wait(WaitLimit)->code, ResultCode::SUCCESS);
    EXPECT_EQ(propertyOf(*rig.camera, simcam::prop::ActiveVideoLook), 4u);
    libkavro::CompletionRegistry::completions().waitUntilIdle();
    EXPECT_EQ(held->count() + during->count() + after->count(), 3u);

    rig.wrapper->disconnect(libkavro::DisconnectMethod::NORMAL);
    libkavro::CompletionRegistry::completions().waitUntilIdle();
}

} // namespace
} // namespace kavro_test
