/*
 * Puts a simulated camera behind a real connection object in one process, so tests can run PTP
 * operations against it. The constructor joins camera, delegate and connection; operations are
 * then built on that connection and travel through the delegate to the camera. startServices opens
 * the session itself, so a test that uses it need not call openSession first. The settings
 * database is optional and shared, and its services reach the connection through the dependencies.
 */
#include "support/SimCameraRig.h"

#include "simcam/VendorOperations.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kavro_test {

SettingsDatabase::SettingsDatabase() : dbService(std::make_shared<libkavro::DbServiceImpl>(folder.path().string())) {
    if (!dbService->initDB()) throw std::runtime_error("initDB failed");
    // The tool service reads the supported models when it is made, so after the database is built.
    toolService = std::make_shared<libkavro::ToolServiceImpl>(dbService, folder.path().string());
}

const simcam::SimUSBCameraDelegate::Description SimCameraRig::description{nullptr, "Simulated Camera", 0x1234,
                                                                          "usb-1-4"};

SimCameraRig::SimCameraRig(libkavro::Configuration configuration, simcam::SimUSBCameraDelegate::Options options,
                           std::shared_ptr<SettingsDatabase> database)
    : database(std::move(database)), delegate(std::make_shared<simcam::SimUSBCameraDelegate>(options)) {
    simcam::registerVendorOperations(*camera);
    delegate->attach(camera, description);
    delegate->startBrowsing();
    // EXPECT, not ASSERT: a fatal assertion returns from its function, which a constructor does
    // not allow. A failed connect is recorded and construction goes on.
    EXPECT_EQ(delegate->connect().code, libkavro::ResultCode::SUCCESS);
    libkavro::Dependencies dependencies;
    dependencies.configuration = std::move(configuration);
    dependencies.usbDelegate = delegate;
    // The parameter of the same name was moved from in the initializer list, so only the member
    // can tell whether a database was given.
    if (this->database) {
        dependencies.dbService = this->database->dbService;
        dependencies.toolService = this->database->toolService;
    }
    connection = std::make_shared<NetworkConnection>(std::move(dependencies));
}

void SimCameraRig::openSession() {
    const auto result = operation(libkavro::IPPTOpCode::OpenSession, {1045})->executeTyped();
    ASSERT_EQ(result->status, libkavro::QCommandResult::Status::SUCCESS);
}

void SimCameraRig::startServices() {
    libkavro::CameraInfo info;
    info.name = description.deviceName;
    info.usb = true;
    connection->storeCameraInfo(info);
    openSession();
    const auto deviceInfo = operation(libkavro::IPPTOpCode::GetDeviceInfo)->executeTyped();
    // Stops here on a failed answer, before the succeeded data is dereferenced below.
    ASSERT_EQ(deviceInfo->status, libkavro::QCommandResult::Status::SUCCESS);
    connection->setDeviceInfoData(*deviceInfo->getSucceededData());
    connection->startQueueAndInfoService();
    // Set last, so the connection reads CONNECTED only once the queue and the info service have
    // been started.
    connection->setState(libkavro::ConnectionState::CONNECTED);
}

std::shared_ptr<libkavro::IPPTOperation> SimCameraRig::operation(libkavro::IPPTOpCode code,
                                                                 std::vector<uint32_t> arguments) {
    return libkavro::IPPTQOperationBuilder().operationCode(code).arguments(std::move(arguments)).build(connection);
}

uint32_t SimCameraRig::addObject(uint64_t size, uint64_t seed) {
    simcam::ObjectEntry object;
    object.size = size;
    object.seed = seed;
    object.filename = "IMG_0001.JPG";
    return camera->addObject(object);
}

} // namespace kavro_test
