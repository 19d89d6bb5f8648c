/*
 * Checks the delegate across threads: callbacks arrive on a thread other than the caller's and may
 * send requests themselves, and the current camera can be read while it is being replaced.
 * Promises carry results from the callbacks to the test thread, which waits on them before its
 * next step.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/SimCameraRig.h"

using libkavro::ResultCode;
using libkavro::USBCameraDelegate;
using libkavro::USBPTPEvent;
using namespace simcam;

namespace {

TEST(SimUSBCameraDelegateThreadsTest, CallsBackOnItsOwnThreadAndTakesRequestsFromThere) {
    auto camera = std::make_shared<Camera>();
    auto delegate = std::make_shared<SimUSBCameraDelegate>();
    const auto testThread = std::this_thread::get_id();

    std::promise<std::thread::id> added;
    std::promise<ResultCode> requestFromEvent;
    std::promise<std::string> removed;
    // Callbacks are set before browsing starts, so the first announcement finds them. They capture
    // the delegate by reference; a shared_ptr copy stored inside it would keep it alive forever.
    delegate->callbacks.cameraAdded = [&](USBCameraDelegate::Camera found) {
        // The whole connect runs inside the callback, as the application does it.
        EXPECT_EQ(found, kavro_test::SimCameraRig::description);
        EXPECT_EQ(delegate->connect().code, ResultCode::SUCCESS);
        EXPECT_EQ(delegate->sendRequest(op::OpenSession, {1045}, {}, nullptr).code, ResultCode::SUCCESS);
        // Set last, so the session is open before the test thread raises the event.
        added.set_value(std::this_thread::get_id());
    };
    delegate->callbacks.ptpEventReceived = [&](USBPTPEvent event) {
        EXPECT_EQ(event, (USBPTPEvent{ev::RequestObjectTransfer, 0, 0, 0x12345678, 0, 0}));
        // This needs a mutex its owner can lock again; with a plain one the request below would
        // deadlock.
        std::lock_guard transfer(delegate->requestMutex); // held across the download, taken again by each request
        requestFromEvent.set_value(delegate->sendRequest(op::GetStorageIDs, {}, {}, nullptr).code);
    };
    delegate->callbacks.cameraRemoved = [&](std::string uuid) { removed.set_value(uuid); };

    delegate->attach(camera, kavro_test::SimCameraRig::description);
    delegate->startBrowsing();
    const auto callbackThread = added.get_future().get();
    EXPECT_NE(callbackThread, testThread);

    camera->raiseEvent(ev::RequestObjectTransfer, {0x12345678});
    EXPECT_EQ(requestFromEvent.get_future().get(), ResultCode::SUCCESS);

    camera->unplug();
    EXPECT_EQ(removed.get_future().get(), "usb-1-4");
    // Read right after the callback has reported, so the delegate must have cleared its state
    // before calling cameraRemoved.
    EXPECT_FALSE(delegate->connected);
    EXPECT_FALSE(delegate->currentCamera.get());
}

TEST(SimUSBCameraDelegateThreadsTest, CurrentCameraIsReadWhileTheBusChangesIt) {
    kavro_test::SimCameraRig rig;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            // A reader may find no camera or a complete one, never a half-written uuid.
            if (auto current = rig.delegate->currentCamera.get()) {
                EXPECT_EQ(current->uuid, "usb-1-4");
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        rig.delegate->detach();
        rig.delegate->attach(rig.camera, kavro_test::SimCameraRig::description);
    }
    // Must come before the join, or the reader would loop on and the join never return.
    stop = true;
    reader.join();
    // The last round ended with an attach, so a camera must be present.
    EXPECT_TRUE(rig.delegate->currentCamera.has_value());
}

} // namespace
