/*
 * Runs PTP requests through a delegate to a simulated camera and checks both the library's result
 * code and the raw answer it reports. The fixture opens a session and stores one object before a
 * test body starts, and the tests then arm a fault on an operation, send it and look at the
 * response. Where it matters what went over the wire, they clear the camera's log first and count
 * the containers it received afterwards.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "simcam/SeededBytes.h"
#include "support/SimCameraRig.h"

using libkavro::ResultCode;
using libkavro::USBPTPResponse;
using namespace simcam;

namespace {

class SimUSBCameraDelegateTest : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the bodies can rely on an open
    // session. The object has 3000 bytes of seed 9, which the data checks below count on.
    void SetUp() override {
        ASSERT_EQ(send(op::OpenSession, {1045}).code, ResultCode::SUCCESS);
        handle = rig.addObject(3000, 9);
    }

    // With the defaults a request has no payload, and without a writer its data comes back in the
    // response.
    USBPTPResponse send(uint16_t code, std::vector<uint32_t> params = {}, std::vector<uint8_t> payload = {},
                        std::shared_ptr<libkavro::ResponseFileWriter> writer = nullptr) {
        return rig.delegate->sendRequest(code, std::move(params), std::move(payload), std::move(writer));
    }

    kavro_test::SimCameraRig rig;
    uint32_t handle = 0;
};

// Codes without a result of their own fold into UNKNOWN_ERROR, as GeneralError and
// InvalidParameter do here, so responseCode is what still tells them apart.
TEST_F(SimUSBCameraDelegateTest, SucceedsExactlyForOk) {
    struct Case {
        uint16_t answer;
        ResultCode expected;
    };
    for (const Case& c :
         {Case{rc::OK, ResultCode::SUCCESS}, Case{rc::OperationNotSupported, ResultCode::OPERATION_NOT_SUPPORTED},
          Case{rc::DeviceBusy, ResultCode::DEVICE_BUSY}, Case{rc::GeneralError, ResultCode::UNKNOWN_ERROR},
          Case{rc::InvalidParameter, ResultCode::UNKNOWN_ERROR}}) {
        SCOPED_TRACE(c.answer);
        // OK needs no fault: the stored object is simply served.
        if (c.answer != rc::OK) rig.camera->injectFault(op::GetObject, Fault::respond(c.answer));
        const USBPTPResponse response = send(op::GetObject, {handle});
        EXPECT_EQ(response.code, c.expected);
        EXPECT_EQ(response.responseCode, c.answer);
    }
    rig.camera->injectFault(op::GetObject, Fault::respond(rc::DeviceBusy));
    // Drops the containers of the session and the loop above, so that a count of 1 means this
    // request's command alone.
    rig.camera->clearLog();
    send(op::GetObject, {handle});
    EXPECT_EQ(rig.camera->received().size(), 1u); // the transport never retries
}

TEST_F(SimUSBCameraDelegateTest, DataGoesToTheWriterOrIntoDataNeverBoth) {
    const USBPTPResponse inMemory = send(op::GetObject, {handle});
    ASSERT_EQ(inMemory.data.size(), 3000u);
    // The last byte, at offset 2999, shows that the end of the data arrived in its place.
    EXPECT_EQ(inMemory.data[2999], seededByte(9, 2999));

    const std::string path = testing::TempDir() + "/delegate-writer.bin";
    auto writer = std::make_shared<libkavro::ResponseFileWriter>(path, nullptr, false);
    const USBPTPResponse toFile = send(op::GetObject, {handle}, {}, writer);
    EXPECT_EQ(toFile.code, ResultCode::SUCCESS);
    EXPECT_TRUE(toFile.data.empty());
    // Closed before the file is read back, so that the comparison sees all that was written.
    writer->close();
    std::ifstream file(path, std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {}), inMemory.data);
    std::remove(path.c_str());
}

TEST_F(SimUSBCameraDelegateTest, SendsADataPhaseOnlyForAPayload) {
    simcam::PropertyDesc property;
    property.code = 0xD001;
    property.current = PtpValue::u16(1);
    rig.camera->addProperty(property);
    // Without this, the OpenSession sent by SetUp would be counted too.
    rig.camera->clearLog();

    EXPECT_EQ(send(op::SetDevicePropValue, {0xD001}, {7, 0}).code, ResultCode::SUCCESS);
    // The two bytes are the 16-bit value 7, low byte first, in place of the 1 the property began
    // with.
    EXPECT_EQ(send(op::GetDevicePropValue, {0xD001}).data, (std::vector<uint8_t>{7, 0}));
    const auto received = rig.camera->received();
    // Set command, its data, get command: the request without a payload adds one container, not
    // two. The assertion also guards the indexing below.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1].type, ContainerType::DATA);
    EXPECT_EQ(received[2].type, ContainerType::COMMAND);
}

// When no valid answer arrives, responseCode is filled with GeneralError, so the result code has
// to tell a timeout from a broken transfer.
TEST_F(SimUSBCameraDelegateTest, FailsWithoutAValidAnswer) {
    struct Case {
        const char* name;
        Fault fault;
        ResultCode expected;
    };
    Fault silent;
    silent.noAnswer = true;
    Fault cut;
    // Cuts the data phase short of the object's 1000 bytes.
    cut.cutDataAfter = 100;
    Fault late;
    late.delay = std::chrono::milliseconds(60);
    const std::vector<Case> cases = {
        {"no answer", silent, ResultCode::TIME_OUT},
        {"broken data phase", cut, ResultCode::UNKNOWN_ERROR},
        {"late answer", late, ResultCode::TIME_OUT},
    };
    // A rig of its own with a 20 ms limit: the 60 ms delay above overruns it, and the silent case
    // ends quickly.
    kavro_test::SimCameraRig impatient({}, SimUSBCameraDelegate::Options{std::chrono::milliseconds(20)});
    impatient.openSession();
    const uint32_t object = impatient.addObject(1000, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        impatient.camera->injectFault(op::GetObject, c.fault);
        const USBPTPResponse response = impatient.delegate->sendRequest(op::GetObject, {object}, {}, nullptr);
        EXPECT_EQ(response.code, c.expected);
        EXPECT_EQ(response.responseCode, rc::GeneralError);
    }
    // A fault is used up by one request, and the session outlives all three failures.
    EXPECT_EQ(impatient.delegate->sendRequest(op::GetObject, {object}, {}, nullptr).code, ResultCode::SUCCESS);
}

TEST_F(SimUSBCameraDelegateTest, RefusesAtOnceWithoutACamera) {
    Fault unplug;
    // Below the object's 3000 bytes, so the camera goes away during the transfer.
    unplug.unplugAfter = 1000;
    rig.camera->injectFault(op::GetObject, unplug);
    EXPECT_EQ(send(op::GetObject, {handle}).code, ResultCode::NO_CONNECTION);
    EXPECT_FALSE(rig.delegate->connected);
    EXPECT_FALSE(rig.delegate->currentCamera.has_value());

    rig.camera->clearLog();
    EXPECT_EQ(send(op::GetDeviceInfo).code, ResultCode::NO_CONNECTION);
    EXPECT_EQ(rig.delegate->connect().code, ResultCode::CONNECTION_FAILED);
    // Neither the request nor the connect got as far as the camera.
    EXPECT_TRUE(rig.camera->log().empty());

    // Attaching makes the camera available again but does not connect it; connect is still needed.
    // GetDeviceInfo then works without a new OpenSession, since PTP allows it outside a session.
    rig.delegate->attach(rig.camera, kavro_test::SimCameraRig::description);
    EXPECT_EQ(rig.delegate->connect().code, ResultCode::SUCCESS);
    EXPECT_EQ(rig.delegate->connect().code, ResultCode::ALREADY_CONNECTED);
    EXPECT_EQ(send(op::GetDeviceInfo).code, ResultCode::SUCCESS);
    EXPECT_EQ(send(op::GetObject, {1, 2, 3, 4, 5, 6}).code, ResultCode::UNKNOWN_ERROR); // six parameters never go out
    EXPECT_EQ(rig.delegate->disconnect().code, ResultCode::SUCCESS);
    EXPECT_EQ(send(op::GetDeviceInfo).code, ResultCode::NO_CONNECTION);
    // Of the requests since the log was cleared, just the GetDeviceInfo between connect and
    // disconnect reached the camera.
    EXPECT_EQ(rig.camera->received().size(), 1u);
}

} // namespace
