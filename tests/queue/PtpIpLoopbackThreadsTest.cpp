// The network road against the simulated camera over real loopback sockets, judged by Wireshark's PTP/IP
// dissector (tshark) reading a capture of the session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "foundation/Result.h"
#include "queue/engine/TaskResultHelpers.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "simcam/Codes.h"
#include "simcam/SeededBytes.h"
#include "support/PtpIpBytes.h"
#include "support/PtpIpDissection.h"
#include "support/PtpIpRig.h"

using namespace libkavro;
using namespace kavro_test;
using Status = QCommandResult::Status;

namespace {

constexpr uint16_t UploadOperation = 0x9027;

class PtpIpLoopbackTest : public testing::Test {
protected:
    void SetUp() override {
        rig.camera->registerOperation(
            {UploadOperation, true, true, [this](simcam::CameraState&, const simcam::Request& request) {
                 uploaded = request.dataOut;
                 return simcam::Reply::ok({static_cast<uint32_t>(request.dataOut.size())});
             }});
    }

    std::shared_ptr<IPPTOperation> open() { return rig.operation(IPPTOpCode::OpenSession, {1042}); }

    PtpIpRig rig;
    std::vector<uint8_t> uploaded; // written by the camera's handler, read after the transaction
};

// A whole session: a refused event channel, both handshakes, transactions with data in both directions, a
// busy retry, an event, a probe, and a response to the wrong transaction that ends it with a cancel. Every
// packet is decoded by an independent dissector as the type, code and transaction the session sent.
TEST_F(PtpIpLoopbackTest, WiresharkDecodesEverySessionPacket) {
    ASSERT_EQ(rig.connect("XOV", 99), "init event request answered with packet type 5");
    ASSERT_EQ(rig.connect(), "");
    EXPECT_EQ(rig.server->hostName(), "XOV");

    ASSERT_EQ(open()->executeTyped()->status, Status::SUCCESS);
    const auto deviceInfo = rig.operation(IPPTOpCode::GetDeviceInfo)->executeTyped();
    ASSERT_EQ(deviceInfo->status, Status::SUCCESS);
    EXPECT_GT(deviceInfo->getSucceededData()->size(), 8u);

    simcam::ObjectEntry object;
    object.size = 600000;
    object.seed = 42;
    const uint32_t handle = rig.camera->addObject(object);
    const auto download = rig.operation(IPPTOpCode::GetObject, {handle})->executeTyped();
    ASSERT_EQ(download->status, Status::SUCCESS);
    std::vector<uint8_t> expected(object.size);
    simcam::fillSeeded(object.seed, 0, expected);
    EXPECT_TRUE(*download->getSucceededData() == expected);

    const auto payload = countingBytes(2500);
    const auto upload = IPPTQOperationBuilder()
                            .operationCode(static_cast<IPPTOpCode>(UploadOperation))
                            .payload(payload)
                            .build(rig.connection);
    ASSERT_EQ(upload->executeTyped()->status, Status::SUCCESS);
    EXPECT_EQ(uploaded, payload);
    EXPECT_EQ(upload->responseParams, std::vector<uint32_t>{2500});

    rig.camera->injectFault(simcam::op::GetStorageIDs, simcam::Fault::respond(simcam::rc::DeviceBusy));
    EXPECT_EQ(rig.operation(IPPTOpCode::GetStorageIds)->executeTyped()->status, Status::SUCCESS);

    rig.camera->raiseEvent(simcam::ev::ObjectAdded, {handle});
    const auto event = PtpIpRig::readPacket(*rig.event);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->header.type, 8u);
    EXPECT_EQ(IPPTEvent::decodeBody(event->body), (IPPTEvent{simcam::ev::ObjectAdded, 0, handle, 0, 0}));

    ASSERT_TRUE(rig.server->sendProbeRequest());
    const auto probe = PtpIpRig::readPacket(*rig.event);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->header.type, 13u);
    const auto probeResponse = encodeProbeResponse();
    rig.event->send(probeResponse.data(), probeResponse.size());

    rig.server->setCommandPacketFilter([](std::vector<uint8_t> bytes) {
        if (le32(bytes, 4) == 7) bytes[10] = 77; // the response names transaction 77
        return bytes;
    });
    const auto stray = rig.operation(IPPTOpCode::GetDeviceInfo)->executeTyped();
    ASSERT_EQ(stray->status, Status::FAILED);
    EXPECT_EQ(operationFailedDataToResultCode(*stray->getFailedData()), ResultCode::UNKNOWN_ERROR);
    EXPECT_EQ(rig.connection->getConnectionState(), ConnectionState::NOT_CONNECTED); // lost, then cleaned up
    ASSERT_TRUE(rig.server->waitForEventChannelPackets(2, std::chrono::seconds(10)));
    const auto fromHost = rig.server->eventChannelPackets();
    EXPECT_EQ(le32(fromHost[0], 4), 14u);
    EXPECT_EQ(fromHost[1], (std::vector<uint8_t>{12, 0, 0, 0, 11, 0, 0, 0, 5, 0, 0, 0}));
    EXPECT_THAT(rig.server->errors(), testing::ElementsAre(testing::HasSubstr("event channel refused")));

    const Dissection dissection = rig.dissect();
    EXPECT_THAT(dissection.problems, testing::IsEmpty());
    std::vector<Decoded> command = {packet(1),
                                    packet(2),
                                    packet(6, 0x1002, 0),
                                    packet(7, 0x2001, 0), // OpenSession
                                    packet(6, 0x1001, 1),
                                    packet(9, -1, 1),
                                    packet(12, -1, 1),
                                    packet(7, 0x2001, 1), // GetDeviceInfo
                                    packet(6, 0x1009, 2),
                                    packet(9, -1, 2)}; // GetObject
    // The camera sends data in packets of 32 KiB: 600000 bytes are 18 of them and an end.
    command.insert(command.end(), 18, packet(10, -1, 2));
    command.insert(command.end(), {packet(12, -1, 2), packet(7, 0x2001, 2), packet(6, UploadOperation, 3),
                                   packet(9, -1, 3), packet(10, -1, 3), packet(10, -1, 3), packet(12, -1, 3),
                                   packet(7, 0x2001, 3), packet(6, 0x1004, 4), packet(7, 0x2019, 4), // busy, then again
                                   packet(6, 0x1004, 4), packet(9, -1, 4), packet(12, -1, 4), packet(7, 0x2001, 4),
                                   packet(6, 0x1001, 5), packet(9, -1, 5), packet(12, -1, 5),
                                   packet(7, 0x2001, 77)}); // the stray answer
    // The dissector shows no transaction id for a cancel: the camera's side checked it above.
    const std::map<int, std::vector<Decoded>> expectedStreams = {
        {0, {packet(1), packet(2)}},
        {1, {packet(3), packet(5)}},
        {2, command},
        {3, {packet(3), packet(4), packet(8, 0x4002, 0), packet(13), packet(14), packet(11)}},
    };
    EXPECT_EQ(dissection.streams, expectedStreams);
}

// A channel that breaks in the middle of a transaction ends it as a connection loss.
TEST_F(PtpIpLoopbackTest, ABrokenChannelIsAConnectionLoss) {
    struct Case {
        const char* name;
        simcam::Fault fault;
        ResultCode code;
        const char* message;
    };
    simcam::Fault unplug;
    unplug.unplugAfter = 300000;
    simcam::Fault silent;
    silent.noAnswer = true;
    const std::vector<Case> cases = {
        {"camera gone in the middle of the data", unplug, ResultCode::UNKNOWN_ERROR,
         "Failed receiving from transport (connection closed by peer)"},
        {"camera silent", silent, ResultCode::TIME_OUT, "the camera sent nothing for 1 s"},
    };
    simcam::ObjectEntry object;
    object.size = 600000;
    const uint32_t handle = rig.camera->addObject(object);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.camera->plugIn();
        ASSERT_EQ(rig.connect(), "");
        ASSERT_EQ(open()->executeTyped()->status, Status::SUCCESS);
        rig.camera->injectFault(simcam::op::GetObject, c.fault);
        const auto operation = IPPTQOperationBuilder()
                                   .operationCode(IPPTOpCode::GetObject)
                                   .arguments({handle})
                                   .socketReceiveTimeout(std::chrono::seconds(1))
                                   .build(rig.connection);
        const auto result = operation->executeTyped();
        ASSERT_EQ(result->status, Status::FAILED);
        EXPECT_EQ(operationFailedDataToResultCode(*result->getFailedData()), c.code);
        try {
            std::rethrow_exception(result->getFailedData()->exception);
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_EQ(rig.connection->getConnectionState(), ConnectionState::NOT_CONNECTED); // lost, then cleaned up
        rig.server->dropSession();
        rig.camera->update([](simcam::CameraState& state) { state.sessionId.reset(); });
    }
}

// Closing a channel wakes a receive that waits on it, as the event thread's stop needs.
TEST_F(PtpIpLoopbackTest, ClosingAChannelEndsAWaitingReceive) {
    ASSERT_EQ(rig.connect(), "");
    rig.event->setReceiveTimeout(-1);
    int64_t received = 1;
    std::thread reader([&] {
        uint8_t header[8];
        received = rig.event->receive(header, sizeof header, nullptr);
    });
    ASSERT_TRUE(rig.server->waitForSession(std::chrono::seconds(10)));
    rig.event->close();
    reader.join();
    EXPECT_EQ(received, 0);
}

} // namespace
