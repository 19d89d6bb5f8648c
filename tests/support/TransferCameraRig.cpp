/*
 * Drives a simulated camera that can shoot, and reports which operations it received. The
 * constructor sets up the camera's operations and identity before starting the services, and
 * empties the log last, so that what a test reads back starts after the connection's own traffic.
 * Objects queued in the camera's state wait for a shot to announce them, and the bytes of such an
 * object can be made again from the same size, seed and head.
 */
#include "support/TransferCameraRig.h"

#include "support/CameraProperties.h"

namespace kavro_test {

TransferCameraRig::TransferCameraRig(const std::string& modelName) : rig({}, {}, std::make_shared<SettingsDatabase>()) {
    simcam::registerCaptureOperations(*rig.camera);
    simcam::DeviceInfo info;
    info.model = modelName;
    info.manufacturer = "KAVRO";
    rig.camera->setDeviceInfo(info);
    rig.startServices();
    // The lambda holds its own copy of the connection and captures nothing else of this rig.
    access = std::make_shared<CameraAccess>([connection = rig.connection] { return connection; });
    rig.camera->clearLog();
}

void TransferCameraRig::queueObject(const std::string& filename, uint64_t size, uint64_t seed,
                                    const std::string& head) {
    simcam::ObjectEntry object;
    object.filename = filename;
    object.size = size;
    object.seed = seed;
    object.head.assign(head.begin(), head.end());
    rig.camera->update([&](simcam::CameraState& state) { state.capture.nextObjects.push_back(object); });
}

void TransferCameraRig::addProperty(uint16_t code, const simcam::PtpValue& value) {
    kavro_test::addProperty(*rig.camera, code, value);
}

void TransferCameraRig::shoot() {
    runOperation(rig.connection, libkavro::IPPTOpCode::KAReleaseStages, {simcam::stage::Release});
}

std::vector<uint16_t> TransferCameraRig::receivedCodes() const {
    std::vector<uint16_t> codes;
    for (const auto& [code, parameter] : receivedOperations()) codes.push_back(code);
    return codes;
}

std::vector<std::pair<uint16_t, uint32_t>> TransferCameraRig::receivedOperations() const {
    std::vector<std::pair<uint16_t, uint32_t>> operations;
    for (const auto& container : rig.camera->received()) {
        if (container.type != simcam::ContainerType::COMMAND) continue;
        const auto params = container.params();
        // An operation without parameters is listed with 0, so it reads the same as one whose
        // first parameter is 0.
        operations.emplace_back(container.code, params.empty() ? 0 : params.front());
    }
    return operations;
}

std::string TransferCameraRig::objectBytes(uint64_t size, uint64_t seed, const std::string& head) {
    simcam::ObjectEntry object;
    object.seed = seed;
    object.head.assign(head.begin(), head.end());
    std::string bytes(size, '\0');
    // The object's own size is not set here; the span's length decides how many bytes are made,
    // starting at offset 0.
    object.fill(0, std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
    return bytes;
}

} // namespace kavro_test
