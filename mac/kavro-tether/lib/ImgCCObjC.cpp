/*
 * Finds PTP cameras through ImageCaptureCore, holds the one camera whose session is in use, and
 * carries PTP commands, answers and events between it and the transport. The transport is held
 * weakly and locked again for each report. Device arrivals, removals and PTP events reach it from
 * a global dispatch queue, while session reports and command answers are passed on directly in the
 * calling thread. setup must come before startBrowsing, and openSession must have set the camera
 * before a command can go out.
 */
#include "ImgCCObjC.h"

#include <algorithm>

#include "MacUSBCameraDelegate.h"
#include "PTPContainers.h"
#include "foundation/Logging.h"
#include "platform/Dispatch.h"

namespace {

const std::string ImgCCLogTag = "ImgCCObjC";

// What a command carries to its completion.
struct CommandContext {
    PTPOperationRequest request;
    // Handed back unchanged with the answer, so the transport can tell which attempt it belongs
    // to.
    uint64_t attemptSerial = 0;
};

std::string errorText(const NSErrorPtr& error) { return error ? error->localizedDescription : std::string("(null)"); }

// The span is a view into the data, not a copy, so `data` must outlive every use of it.
std::optional<std::span<const uint8_t>> bytesOf(const NSDataPtr& data) {
    if (!data) return std::nullopt;
    return std::span<const uint8_t>(*data);
}

} // namespace

// weak_from_this works only once a shared_ptr owns this object, so setup cannot be called from a
// constructor. Without the browser created here, startBrowsing and stopBrowsing return without
// doing anything.
void ImgCCObjC::setup(std::weak_ptr<MacUSBCameraDelegate> transport) {
    _parent = std::move(transport);
    _deviceBrowser = ICDeviceBrowser::create();
    _deviceBrowser->setDelegate(weak_from_this());
    // The mask joins a device type bit with a location bit, which limits browsing to locally
    // attached cameras.
    _deviceBrowser->setBrowsedDeviceTypeMask(ICDeviceTypeMaskCamera | ICDeviceLocationTypeMaskLocal);
}

void ImgCCObjC::startBrowsing() {
    if (!_deviceBrowser || _deviceBrowser->isBrowsing()) return;
    _deviceBrowser->start();
    log("Looking for a PTP camera...\n");
}

void ImgCCObjC::stopBrowsing() {
    if (!_deviceBrowser || !_deviceBrowser->isBrowsing()) return;
    _deviceBrowser->stop();
    log("Stopped looking for a PTP camera.\n");
}

// Browsing is stopped while the browser still exists, because stopBrowsing does nothing once the
// pointer is empty. Browsing again afterwards takes a new setup.
void ImgCCObjC::cleanUpImgCC() {
    stopBrowsing();
    setCamera(nullptr);
    _deviceBrowser.reset();
}

// Returns a counted copy, so the device stays alive for the caller even if another thread clears
// `_camera` right after the lock is released.
std::shared_ptr<ICCameraDevice> ImgCCObjC::camera() const {
    std::lock_guard lock(_cameraMutex);
    return _camera;
}

void ImgCCObjC::setCamera(std::shared_ptr<ICCameraDevice> camera) {
    std::lock_guard lock(_cameraMutex);
    _camera = std::move(camera);
}

void ImgCCObjC::log(const std::string& text) const { libkavro::LogStream::debug(ImgCCLogTag) << text; }

// The signed cast makes an ID with the top bit set print as negative: 0x80100000 becomes
// "-2146435072". Arrival and removal both build the string here, so they agree for the same
// device.
std::string ImgCCObjC::uuidOf(const ICDevice& device) {
    return std::to_string(static_cast<int32_t>(device.usbLocationID()));
}

void ImgCCObjC::deviceBrowserDidAddDevice(ICDeviceBrowser&, std::shared_ptr<ICDevice> device, bool) {
    const auto& capabilities = device->capabilities();
    const bool ptp =
        std::find(capabilities.begin(), capabilities.end(), ICCameraDeviceCanAcceptPTPCommands) != capabilities.end();
    // Only devices that are cameras, accept PTP commands and carry the expected vendor ID are
    // announced.
    if ((device->type() & ICDeviceTypeCamera) == 0 || !ptp || device->usbVendorID() != MakerUSBVendorID) return;
    libkavro::USBCameraDelegate::Camera camera;
    // The raw pointer serves as an identity: openSession compares it with the browser's devices
    // and does not dereference it.
    camera.handle = device.get();
    camera.deviceName = device->name();
    camera.usbProductId = device->usbProductID();
    camera.uuid = uuidOf(*device);
    // The block copies the record and holds a strong reference to this object, so both last until
    // it runs. The transport is locked inside the block, as it may be gone by then.
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [self = shared_from_this(), camera] {
        if (auto parent = self->_parent.lock()) parent->onDeviceAdded(camera);
    });
}

// Removals are not filtered as arrivals are, so the transport can be given an ID it was never told
// about. The ID is computed before the dispatch, so the block does not need the device.
void ImgCCObjC::deviceBrowserDidRemoveDevice(ICDeviceBrowser&, std::shared_ptr<ICDevice> device, bool) {
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                   [self = shared_from_this(), uuid = uuidOf(*device)] {
                       if (auto parent = self->_parent.lock()) parent->onDeviceRemoved(uuid);
                   });
}

void ImgCCObjC::didRemoveDevice(ICDevice& device) {
    // Removal of a device other than the session's camera must not clear the current one.
    if (camera().get() != &device) return;
    log("\nICDevice: PTP camera '" + device.name() + "' has been removed.\n");
    setCamera(nullptr);
}

void ImgCCObjC::openSession(void* handle) {
    std::shared_ptr<ICCameraDevice> device;
    if (_deviceBrowser) {
        // Searching the live device list turns the handle back into an owning pointer. A handle
        // that is no longer listed leaves `device` empty.
        for (const auto& candidate : _deviceBrowser->devices()) {
            if (candidate.get() == handle) device = std::dynamic_pointer_cast<ICCameraDevice>(candidate);
        }
    }
    const auto current = camera();
    if (current) {
        log("openSession: already a Session open");
        if (auto parent = _parent.lock()) parent->onSessionOpen();
        // The same camera's session is still open and ready (a connect after a disconnect); another camera's
        // session cannot be opened beside it.
        if (current == device && current->hasOpenSession()) {
            if (auto parent = _parent.lock()) parent->onDeviceReady();
        } else {
            if (auto parent = _parent.lock()) parent->onSessionOpenFailed();
        }
        return;
    }
    if (!device) { // removed before its session was asked for
        if (auto parent = _parent.lock()) parent->onSessionOpenFailed();
        return;
    }
    // Set before the session is requested, so that the callbacks, which compare against camera(),
    // already find this device.
    setCamera(device);
    device->setDelegate(weak_from_this());
    device->requestOpenSession();
    // Reported as soon as the request is made, and again by deviceDidOpenSessionWithError on
    // success. This report alone does not mean the camera can be used: a failure may still follow,
    // and readiness comes through onDeviceReady.
    if (auto parent = _parent.lock()) parent->onSessionOpen();
}

void ImgCCObjC::deviceDidOpenSessionWithError(ICDevice& device, NSErrorPtr error) {
    if (error) {
        log("\nFailed to open a session on '" + device.name() + "'.\nError:'" + errorText(error) + "'\n");
        // Clears the camera only if it is still the one that failed, so a different current camera
        // is kept.
        if (camera().get() == &device) setCamera(nullptr);
        if (auto parent = _parent.lock()) parent->onSessionOpenFailed();
        return;
    }
    log("\nSession opened on '" + device.name() + "'.\n");
    if (auto parent = _parent.lock()) parent->onSessionOpen();
}

void ImgCCObjC::deviceDidBecomeReady(ICDevice& device) {
    log("\nPTP camera '" + device.name() + "' is ready.\n");
    if (auto parent = _parent.lock()) parent->onDeviceReady();
}

void ImgCCObjC::deviceDidBecomeReadyWithCompleteContentCatalog(ICCameraDevice&) {
    log("\nPTP camera catalog is ready.\n");
}

void ImgCCObjC::deviceDidCloseSessionWithError(ICDevice& device, NSErrorPtr error) {
    if (error) {
        log("\nFailed to close a session on '" + device.name() + "'.\nError:'" + errorText(error) + "'\n");
    } else {
        log("\nSession closed on '" + device.name() + "'.\n");
    }
    // Done whether or not closing reported an error, so the transport hears of a closed session
    // either way and the next openSession starts without a current camera.
    setCamera(nullptr);
    if (auto parent = _parent.lock()) parent->onSessionClosed();
}

void ImgCCObjC::deviceDidEncounterError(ICDevice& device, NSErrorPtr error) {
    log("\nPTP camera '" + device.name() + "' encountered an error: \n" + errorText(error) + "\n");
}

void ImgCCObjC::deviceDidReceiveCustomNotification(ICDevice&, const std::map<std::string, std::string>&, NSDataPtr) {
    log("\nReceived a custom event:");
}

void ImgCCObjC::sendPTPRequest(uint16_t operationCode, const std::vector<uint32_t>& parameters,
                               std::vector<uint8_t> dataToSend, uint64_t attemptSerial) {
    NSDataPtr outData;
    // An empty vector leaves the pointer null, so the command goes out without a data buffer.
    if (!dataToSend.empty()) outData = std::make_shared<const NSData>(std::move(dataToSend));
    auto context = std::make_shared<CommandContext>();
    context->attemptSerial = attemptSerial;
    PTPOperationRequest& request = context->request;
    request.setOperationCode(operationCode);
    if (parameters.size() > 5) log("\nsendPTPRequest: too much input Parameters, ignoring > 5");
    request.setNumberOfParameters(static_cast<uint16_t>(std::min<size_t>(parameters.size(), 5)));
    // Unused slots are filled with 0 while the count tells how many are real: {7, 9} gives a count
    // of 2 and parameters 7, 9, 0, 0, 0. With six parameters the count is 5 and the last one is
    // dropped.
    const auto parameter = [&](size_t index) { return index < parameters.size() ? parameters[index] : 0u; };
    request.setParameter1(parameter(0));
    request.setParameter2(parameter(1));
    request.setParameter3(parameter(2));
    request.setParameter4(parameter(3));
    request.setParameter5(parameter(4));
    // Taken after the last setter, so that the buffer holds the code, the count and all five
    // parameters.
    const auto command = request.commandBuffer();
    log("\nSending PTP request:" + request.description());
    const auto device = camera();
    if (!device) { // no session: answer at once rather than leave the transport waiting
        // This answer runs on the caller's thread before sendPTPRequest returns, with response
        // code 0, no data and the caller's own serial.
        if (auto parent = _parent.lock()) parent->onOperationCompleted(0, nullptr, 0, attemptSerial);
        return;
    }
    device->requestSendPTPCommand(command, outData, weak_from_this(), context);
}

void ImgCCObjC::didSendPTPCommand(NSDataPtr, NSDataPtr inData, NSDataPtr response, NSErrorPtr error,
                                  std::shared_ptr<void> contextInfo) {
    // Both stay 0 when the response is absent or cannot be parsed, and the transport is still
    // answered.
    uint16_t responseCode = 0;
    uint32_t transactionId = 0;
    if (response) {
        const auto parsed = PTPOperationResponse::initWithData(bytesOf(response));
        log("\nReceived response:" + (parsed ? parsed->description() : std::string("(null)")));
        if (parsed) {
            responseCode = parsed->responseCode();
            transactionId = parsed->transactionID();
        }
    }
    if (error) {
        log("\nReceived error:");
        log("\nerror! '" + errorText(error) + "'.\n");
    }
    // The cast is valid only because sendPTPRequest passes a CommandContext; any other context
    // type must not be sent to this callback.
    const auto* context = static_cast<const CommandContext*>(contextInfo.get());
    if (auto parent = _parent.lock()) {
        // An error beside a response: the camera answered, but the transfer itself failed.
        parent->onOperationCompleted(responseCode, std::move(inData), transactionId,
                                     context ? context->attemptSerial : 0, error && response);
    }
}

void ImgCCObjC::cameraDeviceDidReceivePTPEvent(ICCameraDevice&, NSDataPtr eventData) {
    // The fields are copied into `record` before the dispatch, so the block does not depend on
    // `eventData`. When parsing fails, the record goes out with its default contents.
    const auto event = PTPEvent::initWithData(bytesOf(eventData));
    libkavro::USBPTPEvent record;
    if (event) {
        record = {event->eventCode(),  event->transactionID(), 0,
                  event->parameter1(), event->parameter2(),    event->parameter3()};
    }
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [self = shared_from_this(), record] {
        if (auto parent = self->_parent.lock()) parent->onPTPEvent(record);
    });
}
