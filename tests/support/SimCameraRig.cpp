#include "support/SimCameraRig.h"

#include <gtest/gtest.h>

namespace kavro_test {

const simcam::SimUSBCameraDelegate::Description SimCameraRig::description{nullptr, "Simulated Camera", 0x1234,
                                                                          "usb-1-4"};

SimCameraRig::SimCameraRig(libkavro::Configuration configuration, simcam::SimUSBCameraDelegate::Options options)
    : delegate(std::make_shared<simcam::SimUSBCameraDelegate>(options)) {
    delegate->attach(camera, description);
    delegate->startBrowsing();
    EXPECT_EQ(delegate->connect().code, libkavro::ResultCode::SUCCESS);
    libkavro::Dependencies dependencies;
    dependencies.configuration = std::move(configuration);
    dependencies.usbDelegate = delegate;
    connection = std::make_shared<libkavro::IPPTConnectionServiceImpl>(std::move(dependencies));
}

void SimCameraRig::openSession() {
    const auto result = operation(libkavro::IPPTOpCode::OpenSession, {1045})->executeTyped();
    ASSERT_EQ(result->status, libkavro::QCommandResult::Status::SUCCESS);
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
