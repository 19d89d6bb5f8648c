/*
 * Runs the tether service against a simulated camera and lets a test drive both ends. The
 * constructor readies the camera, then the library, then the service, and starts browsing with
 * nothing plugged in; attach and detach change that and wait for the service to catch up. Commands
 * are read back from the camera's own record, with a cursor that separates one call's commands
 * from the next.
 */
#include "support/TetherRig.h"

#include "SetupLibkavro.h"
#include "simcam/CaptureOperations.h"
#include "simcam/VendorOperations.h"
#include "support/CameraProperties.h"
#include "support/RecordedMessages.h"

namespace kavro_test {

TetherRig::TetherRig(Options options) : options(std::move(options)) {
    recordedMessages::clear();
    simcam::registerVendorOperations(*camera);
    simcam::registerCaptureOperations(*camera);
    simcam::DeviceInfo info;
    info.manufacturer = "KAVRO";
    // Read through the member, since the parameter `options` has been moved from and its strings
    // can no longer be relied on.
    info.model = this->options.ptpModel;
    info.serialNumber = "000000000042";
    camera->setDeviceInfo(info);
    camera->addStorage(simcam::StorageInfo{});
    addProperty(*camera, 0xD018, simcam::PtpValue::u32(0));                           // external shooting (the connect)
    addProperty(*camera, 0x500A, simcam::PtpValue::u16(0));                           // focus mode: AF
    addProperty(*camera, 0xD004, simcam::PtpValue::integer(simcam::dt::INT32, 2));    // file format: JPG
    addProperty(*camera, 0x5013, simcam::PtpValue::u16(0));                           // drive mode: single
    addProperty(*camera, 0x5005, simcam::PtpValue::u16(1));                           // white balance: daylight
    addProperty(*camera, 0x500E, simcam::PtpValue::u16(1));                           // exposure program: manual
    addProperty(*camera, 0xD610, simcam::PtpValue::u32(400));                         // ISO
    addProperty(*camera, 0xD60E, simcam::PtpValue::integer(simcam::dt::INT32, 560));  // aperture
    addProperty(*camera, 0xD60C, simcam::PtpValue::integer(simcam::dt::INT32, 1816)); // exposure time: 1/125

    wrapper = setupLibkavro(delegate, cache.path());
    service = std::make_unique<TetherService>(wrapper, delegate, cache.path(), this->options.pollSettings);
    service->startBrowsing();
}

TetherRig::~TetherRig() {
    // Teardown runs from the outside in: the removal is delivered and settled while the service
    // still exists to handle it, then the service goes before the wrapper it was built on, and the
    // library instance goes last.
    delegate->detach();
    settle();
    service.reset();
    wrapper.reset();
    libkavroInstance.reset();
}

void TetherRig::attach() {
    delegate->attach(camera, {nullptr, options.productName, 0x0123, "usb-kavro-1"});
    settle();
}

void TetherRig::detach() {
    delegate->detach();
    settle();
}

void TetherRig::setProperty(uint16_t code, const simcam::PtpValue& value) {
    // The qualification is needed: inside the class the member's name hides the free function.
    kavro_test::setProperty(*camera, code, value);
}

void TetherRig::changeProperty(uint16_t code, const simcam::PtpValue& value) {
    kavro_test::changeProperty(*camera, code, value);
}

// Scans only what arrived after the previous call. With 3 containers already taken and 5 received,
// it looks at indexes 3 and 4 and leaves the cursor at 5.
std::vector<std::pair<uint16_t, uint32_t>> TetherRig::takeCommands() {
    std::vector<std::pair<uint16_t, uint32_t>> commands;
    const auto received = camera->received();
    for (size_t i = commandsTaken; i < received.size(); ++i) {
        if (received[i].type != simcam::ContainerType::COMMAND) continue;
        const auto params = received[i].params();
        // A command without parameters is recorded with 0, so it looks the same as one whose first
        // parameter is 0.
        commands.emplace_back(received[i].code, params.empty() ? 0 : params.front());
    }
    // Uses the size of the snapshot, not a fresh query, so containers that arrive during the loop
    // are left for the next call. Skipped non-command containers count as taken too.
    commandsTaken = received.size();
    return commands;
}

size_t TetherRig::count(const std::vector<std::pair<uint16_t, uint32_t>>& commands, uint16_t code, uint32_t parameter) {
    return static_cast<size_t>(std::count(commands.begin(), commands.end(), std::make_pair(code, parameter)));
}

} // namespace kavro_test
