/*
 * Builds a connection stack over a simulated camera and runs connects through it. The constructor
 * readies the camera, attaches it to the transport, fills the dependencies and makes the wrapper
 * from them. A connect is then judged by the final updates its recorder kept, and the camera's own
 * log tells which commands reached it.
 */
#include "support/ConnectRig.h"

#include "files/FileServiceImpl.h"
#include "library/LibraryServices.h"
#include "queue/engine/DeliveryLine.h"
#include "simcam/VendorOperations.h"

namespace kavro_test {

std::vector<libkavro::ProgressUpdate> ProgressRecorder::finalUpdates() const {
    std::vector<libkavro::ProgressUpdate> finals;
    for (const auto& update : updates()) {
        if (update.status != libkavro::ProgressUpdateStatus::IN_PROGRESS) finals.push_back(update);
    }
    return finals;
}

ConnectRig::ConnectRig(libkavro::Configuration configuration, simcam::SimUSBCameraDelegate::Options transport,
                       std::shared_ptr<SettingsDatabase> sharedDatabase)
    : database(sharedDatabase ? std::move(sharedDatabase) : std::make_shared<SettingsDatabase>()),
      delegate(std::make_shared<simcam::SimUSBCameraDelegate>(transport)) {
    simcam::registerVendorOperations(*camera);
    simcam::PropertyDesc externalShooting;
    externalShooting.code = 0xD018;
    externalShooting.factoryDefault = simcam::PtpValue::u32(0);
    externalShooting.current = simcam::PtpValue::u32(0);
    camera->addProperty(externalShooting);
    setModel(PlainModel);
    // The camera already has its operations, property and model here, so browsing cannot come upon
    // a half-prepared one.
    delegate->attach(camera, SimCameraRig::description);
    delegate->startBrowsing();

    dependencies.configuration = std::move(configuration);
    dependencies.dbService = database->dbService;
    dependencies.toolService = database->toolService;
    dependencies.fileService = std::make_shared<libkavro::FileServiceImpl>(storage.path(), std::nullopt);
    dependencies.listenerLine = libkavro::DeliveryLine::make();
    dependencies.usbDelegate = delegate;
    dependencies.serviceFactory = libkavro::makeServiceFactory();
    wrapper = std::make_shared<libkavro::ConnectionServiceWrapper>(dependencies);
}

ConnectRig::~ConnectRig() {
    // A test may have let go of the wrapper already. This body runs before the members are
    // destroyed, so camera, delegate and storage still exist during the disconnect.
    if (wrapper) wrapper->disconnect(libkavro::DisconnectMethod::NORMAL);
}

void ConnectRig::setModel(const std::string& model, const std::string& firmware, const std::string& serial) {
    // A fresh record is filled on each call: naming only the model puts firmware and serial back
    // to the declared defaults, whatever an earlier call set.
    simcam::DeviceInfo info;
    info.model = model;
    info.deviceVersion = firmware;
    info.serialNumber = serial;
    camera->setDeviceInfo(info);
}

std::optional<libkavro::ProgressUpdate> ConnectRig::connect(bool usb, bool skipInitialisation,
                                                            std::shared_ptr<libkavro::EventListener> listener) {
    libkavro::CameraInfo info;
    info.name = SimCameraRig::description.deviceName;
    info.usb = usb;
    // A new recorder for each connect keeps the updates of an earlier one out of the count below.
    const auto recorder = std::make_shared<ProgressRecorder>();
    wrapper->connect(info, "libkavro-usb", std::move(listener), streamListener, nullptr, skipInitialisation, recorder);
    const auto finals = recorder->finalUpdates();
    // No final update and two of them both give an empty value, so a repeated ending shows up as
    // well as a missing one.
    if (finals.size() != 1) return std::nullopt;
    return finals.front();
}

std::vector<std::pair<uint16_t, std::optional<uint32_t>>> takeCommands(simcam::Camera& camera) {
    std::vector<std::pair<uint16_t, std::optional<uint32_t>>> commands;
    for (const auto& container : camera.received()) {
        if (container.type != simcam::ContainerType::COMMAND) continue;
        const auto params = container.params();
        // An empty second value means the command had no parameters, which stays distinct from a
        // first parameter of 0.
        commands.emplace_back(container.code, params.empty() ? std::nullopt : std::optional(params.front()));
    }
    camera.clearLog();
    return commands;
}

std::vector<std::pair<uint16_t, std::optional<uint32_t>>> ConnectRig::takeCommands() {
    // The qualified name is needed: inside the member, the plain name finds the member itself,
    // which takes no camera.
    return kavro_test::takeCommands(*camera);
}

} // namespace kavro_test
