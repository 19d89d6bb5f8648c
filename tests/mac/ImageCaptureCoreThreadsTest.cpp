#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "mac/MacUSBRig.h"
#include "platform/Dispatch.h"
#include "platform/ImageCaptureCore.h"
#include "simcam/Codes.h"
#include "simcam/SeededBytes.h"
#include "support/ThreadSync.h"

using simcam::bus::Announcement;
using simcam::bus::DeviceKind;
namespace op = simcam::op;

namespace {

// Keeps every call of the stand-in as one journal line, and whether each came on the main run loop.
class Recorder final : public ICDeviceBrowserDelegate, public ICCameraDeviceDelegate, public ICPTPCommandDelegate {
public:
    void deviceBrowserDidAddDevice(ICDeviceBrowser&, std::shared_ptr<ICDevice> device, bool) override {
        // Stored before the line is journalled, so a test that has waited for the "add" line finds
        // the device in the list.
        devices.push_back(device);
        note("add " + device->name());
    }
    void deviceBrowserDidRemoveDevice(ICDeviceBrowser&, std::shared_ptr<ICDevice> device, bool) override {
        note("browser removed " + device->name());
    }
    void didRemoveDevice(ICDevice& device) override { note("removed " + device.name()); }
    void deviceDidOpenSessionWithError(ICDevice&, NSErrorPtr error) override { note(error ? "open failed" : "opened"); }
    void deviceDidBecomeReady(ICDevice&) override { note("ready"); }
    void deviceDidCloseSessionWithError(ICDevice&, NSErrorPtr) override { note("closed"); }
    void deviceDidEncounterError(ICDevice&, NSErrorPtr) override { note("error"); }
    void deviceDidReceiveCustomNotification(ICDevice&, const std::map<std::string, std::string>&, NSDataPtr) override {}
    void cameraDeviceDidReceivePTPEvent(ICCameraDevice&, NSDataPtr event) override {
        note("event " + std::to_string(event ? event->size() : 0));
    }
    void deviceDidBecomeReadyWithCompleteContentCatalog(ICCameraDevice&) override { note("catalog"); }
    void didSendPTPCommand(NSDataPtr, NSDataPtr inData, NSDataPtr response, NSErrorPtr error,
                           std::shared_ptr<void> context) override {
        // Kept before the line is added, so whoever waits for that line finds the data. `context`
        // is the name given to send(): a 600 KiB transfer named whole reads "sent whole in 614400
        // response".
        lastInData = inData;
        note("sent " + *static_cast<std::string*>(context.get()) + " in " +
             std::to_string(inData ? inData->size() : 0) + (response ? " response" : "") + (error ? " error" : ""));
    }

    void note(const std::string& line) {
        // Goes from false to true only: a single report off the main loop is enough to fail the
        // test that checks the flag.
        if (!NSRunLoop::mainRunLoop().isCurrent()) offMain = true;
        journal.add(line);
    }

    kavro_test::Journal journal;
    bool offMain = false; // written and read on the main loop, then by the test after it has ended
    std::vector<std::shared_ptr<ICDevice>> devices;
    NSDataPtr lastInData;
};

Announcement camera(uint32_t location, std::string name, DeviceKind kind = DeviceKind::CAMERA) {
    return Announcement{0x2E7A, 1, std::move(name), location, "/dev/usb", kind, true};
}

// Runs `work` on the main run loop and waits for it.
template <typename Work>
void onMain(Work work) {
    // The block may capture locals by reference because this call returns only after it has run.
    // Called on the main loop itself, it would wait for a block that cannot start.
    std::promise<void> done;
    dispatch_async(dispatch_get_main_queue(), [&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

class ImageCaptureCoreTest : public testing::Test {
protected:
    ~ImageCaptureCoreTest() override {
        // A destructor's body runs before the members are destroyed, so `loop` is still there to
        // run this block.
        onMain([this] { browser.reset(); });
    }

    std::shared_ptr<ICCameraDevice> startWithCamera() {
        // Attached before start(), so the browser meets this camera as one already present, not as
        // an arrival.
        auto& server = bus.attach(simCamera, camera(1, "CAM"));
        (void)server;
        onMain([this] {
            browser->setDelegate(recorder);
            browser->start();
        });
        // EXPECT_TRUE, because ASSERT_TRUE cannot be used in a function that returns a value.
        EXPECT_TRUE(recorder->journal.waitFor("add CAM"));
        std::shared_ptr<ICCameraDevice> device;
        onMain([&] { device = std::dynamic_pointer_cast<ICCameraDevice>(recorder->devices.at(0)); });
        return device;
    }

    void send(const std::shared_ptr<ICCameraDevice>& device, uint16_t code, std::vector<uint32_t> params,
              std::string name) {
        onMain([&] {
            // Each command is built with the same 0, yet the session test finds the ids 0 to 3 at
            // the camera: the numbering happens behind this call.
            device->requestSendPTPCommand(simcam::Container::command(code, 0, params).encode(), nullptr, recorder,
                                          std::make_shared<std::string>(name));
        });
    }

    // Members are destroyed in reverse order: the browser, the recorder and the camera go before
    // the loop, and the bus goes last.
    kavro_test::SimulatedBus bus;
    kavro_test::MainLoopThread loop;
    std::shared_ptr<simcam::Camera> simCamera = std::make_shared<simcam::Camera>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<ICDeviceBrowser> browser = ICDeviceBrowser::create();
};

TEST_F(ImageCaptureCoreTest, ReportsPresentAndArrivingCamerasAndRemovesThemCameraDelegateFirst) {
    auto device = startWithCamera();
    // Attached before LATER but absent from the expected journal: a device of kind OTHER is not
    // reported.
    bus.attach(std::make_shared<simcam::Camera>(), camera(2, "SCANNER", DeviceKind::OTHER));
    auto& second = bus.attach(std::make_shared<simcam::Camera>(), camera(3, "LATER"));
    ASSERT_TRUE(recorder->journal.waitFor("add LATER"));
    // Index 1 is LATER, since SCANNER never entered the list. Without this delegate the "removed
    // LATER" line would not come, only the browser's own.
    onMain([&] { recorder->devices.at(1)->setDelegate(recorder); });
    second.unplug();
    ASSERT_TRUE(recorder->journal.waitFor("browser removed LATER"));
    EXPECT_EQ(recorder->journal.get(),
              (std::vector<std::string>{"add CAM", "add LATER", "removed LATER", "browser removed LATER"}));
    EXPECT_EQ(device->usbVendorID(), 0x2E7A);
    EXPECT_EQ(device->usbLocationID(), 1u);
    EXPECT_EQ(device->capabilities().at(0), ICCameraDeviceCanAcceptPTPCommands);
    // An empty round trip through the main queue, so that offMain is read after the blocks queued
    // before it have finished.
    onMain([] {});
    EXPECT_FALSE(recorder->offMain);
}

TEST_F(ImageCaptureCoreTest, SessionPassThroughAndEvents) {
    simcam::ObjectEntry object;
    object.size = 600 * 1024;
    object.seed = 3;
    const uint32_t handle = simCamera->addObject(object);
    // Prepared here but injected only after the whole transfer below, which must not meet it.
    simcam::Fault cut;
    cut.cutDataAfter = 1000;
    auto device = startWithCamera();

    send(device, op::GetDeviceInfo, {}, "early");
    ASSERT_TRUE(recorder->journal.waitFor("sent early in 0 error")); // no session yet: at once, no response

    onMain([&] {
        device->setDelegate(recorder);
        device->requestOpenSession();
    });
    ASSERT_TRUE(recorder->journal.waitFor("catalog"));
    send(device, op::GetObject, {handle}, "whole");
    ASSERT_TRUE(recorder->journal.waitFor("sent whole in " + std::to_string(600 * 1024) + " response"));
    std::vector<uint8_t> expected(600 * 1024);
    simcam::fillSeeded(3, 0, expected);
    // Compared inside EXPECT_TRUE, so a mismatch does not print 614400 bytes.
    onMain([&] { EXPECT_TRUE(recorder->lastInData && *recorder->lastInData == expected); });

    simCamera->injectFault(op::GetObject, cut);
    send(device, op::GetObject, {handle}, "cut");
    // A data phase in shorter than its container announced is a failed transfer: an error, none of its bytes.
    ASSERT_TRUE(recorder->journal.waitFor("sent cut in 0 response error"));
    // A PTP container has a 12-byte header and 4 bytes for each parameter, so this event with one
    // parameter is 16 bytes long.
    simCamera->raiseEvent(simcam::ev::DevicePropChanged, {0xD610});
    ASSERT_TRUE(recorder->journal.waitFor("event 16"));

    std::vector<uint32_t> transactionIds;
    for (const auto& container : simCamera->received()) transactionIds.push_back(container.transactionId);
    EXPECT_EQ(transactionIds, (std::vector<uint32_t>{0, 1, 2, 3})); // OpenSession, GetDeviceInfo, 2 x GetObject
    EXPECT_EQ(simCamera->received().at(0).code, op::OpenSession);
    EXPECT_EQ(recorder->journal.count("opened"), 1u);
    EXPECT_EQ(recorder->journal.count("ready"), 1u);
}

TEST_F(ImageCaptureCoreTest, AnOpenErrorIsReportedAndNoCommandPasses) {
    simCamera->injectFault(op::OpenSession, simcam::Fault::respond(simcam::rc::GeneralError));
    auto device = startWithCamera();
    onMain([&] {
        device->setDelegate(recorder);
        device->requestOpenSession();
    });
    ASSERT_TRUE(recorder->journal.waitFor("open failed"));
    send(device, op::GetDeviceInfo, {}, "after");
    ASSERT_TRUE(recorder->journal.waitFor("sent after in 0 error"));
    // The one container is the refused OpenSession; the command named after failed without
    // reaching the camera.
    EXPECT_EQ(simCamera->received().size(), 1u);
}

} // namespace
