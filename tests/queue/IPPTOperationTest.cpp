/*
 * Runs single operations to completion with executeTyped and checks the three things they leave: a
 * result that holds data or a failure, the calls made to the callback, and the log lines.
 * Operations come from the rig, whose simulated camera answers over USB, or from a builder with a
 * connection made for one test. Camera faults are injected, and operations registered, before the
 * operation runs. Both the captured log and the camera's record of commands pile up between
 * checks, so tests drain or clear them first and then compare exact contents. The last two tests
 * need no camera and build results directly.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "foundation/Result.h"
#include "queue/engine/TaskResultHelpers.h"
#include "simcam/SeededBytes.h"
#include "support/ExceptionText.h"
#include "support/LogCapture.h"
#include "support/SimCameraRig.h"
#include "support/ThrowingUSBDelegate.h"

using namespace libkavro;
using kavro_test::exceptionText;
using kavro_test::LogLine;
using Status = QCommandResult::Status;

namespace {

// A command channel that must stay untouched.
class UntouchedTransport final : public Transport {
public:
    // The comma expression counts the call first and then yields the answer, so even a refused
    // send or receive shows up in the count.
    bool connect(int) override { return ++calls, true; }
    void close() override { ++calls; }
    void setReceiveTimeout(int64_t) override { ++calls; }
    int64_t send(const uint8_t*, uint32_t) override { return ++calls, -1; }
    int64_t receive(uint8_t*, uint32_t, std::ofstream*) override { return ++calls, -1; }
    int64_t receiveSome(uint8_t*, uint32_t) override { return ++calls, -1; }
    int calls = 0;
};

// A connection with a command channel, to show which road an operation takes.
class ConnectionWithChannel final : public IPPTConnectionServiceImpl {
public:
    // The base gets its dependencies as usual, and the channel is then put in place directly. No
    // connect is called on it, so its count is still zero when an operation starts.
    ConnectionWithChannel(Dependencies dependencies, std::shared_ptr<Transport> channel)
        : IPPTConnectionServiceImpl(std::move(dependencies)) {
        _commandTransport = std::move(channel);
    }
};

// Rethrowing is the only way to get back the type behind an exception_ptr, which must not be null
// here. SUCCESS stands for an exception that is not a LibkavroException, so a comparison with the
// expected failure code also checks the type.
ResultCode exceptionCode(const std::exception_ptr& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const LibkavroException& error) {
        return error.getResult().code;
    } catch (...) {
        return ResultCode::SUCCESS;
    }
}

class IPPTOperationTest : public testing::Test {
protected:
    // The log is drained last, so lines from opening the session never count against a test that
    // compares the whole log.
    void SetUp() override {
        rig.openSession();
        // The size and seed are repeated in the checks: byte i of the object must equal
        // seededByte(21, i).
        handle = rig.addObject(5000, 21);
        logs.takeLines();
    }

    // Declared first and so destroyed last: the capture is still in place while the rig and the
    // kept connection are torn down.
    kavro_test::ScopedLogCapture logs;
    kavro_test::SimCameraRig rig;
    uint32_t handle = 0;
    // Owns a connection made inside a test's factory, because an operation does not keep its
    // connection alive by itself.
    std::shared_ptr<ConnectionServiceImpl> keepAlive;
};

TEST_F(IPPTOperationTest, ReturnsTheDataInMemoryOrThroughAWriter) {
    const auto inMemory = rig.operation(IPPTOpCode::GetObject, {handle})->executeTyped();
    ASSERT_EQ(inMemory->status, Status::SUCCESS);
    const std::vector<uint8_t>& bytes = *inMemory->getSucceededData();
    ASSERT_EQ(bytes.size(), 5000u);
    // Samples six positions, 0, 997, 1994, 2991, 3988 and 4985; the index is printed when one
    // differs.
    for (size_t i = 0; i < bytes.size(); i += 997) EXPECT_EQ(bytes[i], simcam::seededByte(21, i)) << i;

    const std::string path = testing::TempDir() + "/operation-writer.bin";
    auto operation = rig.operation(IPPTOpCode::GetObject, {handle});
    // Setting a writer before the run sends the data phase to the file. The result then still
    // holds a data vector, but an empty one.
    operation->responseFileWriter = std::make_shared<ResponseFileWriter>(path, nullptr, false);
    const auto toFile = operation->executeTyped();
    ASSERT_EQ(toFile->status, Status::SUCCESS);
    EXPECT_TRUE(toFile->getSucceededData()->empty());
    // Closed before the file is read back, so the comparison does not depend on bytes the writer
    // may still buffer.
    operation->responseFileWriter->close();
    std::ifstream file(path, std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {}), bytes);
    std::remove(path.c_str());

    EXPECT_TRUE(logs.takeLines().empty()); // the USB road logs nothing on success
}

// A refusal carries the camera's code only; a property or an object the camera lacks is its ordinary answer, logged
// below a warning. A camera that stays silent is a time-out, said as such.
TEST_F(IPPTOperationTest, ReportsACameraRefusalWithItsCodeOnly) {
    struct Case {
        std::optional<uint16_t> answer; // none: the camera stays silent
        IPPTResponseCode expected;
        const char* logged;
        LogLevel level;
        ResultCode code;
        std::string message; // of the exception, when there is one
    };
    // The log level and the result code are independent: an unknown handle is logged at DEBUG yet
    // still gives OPERATION_FAILED. Only the silent camera brings an exception, and with it a code
    // of its own.
    const std::vector<Case> cases = {
        {simcam::rc::DeviceBusy, IPPTResponseCode::DeviceBusy, "DEVICE_BUSY", LogLevel::ERROR,
         ResultCode::OPERATION_FAILED, ""},
        {simcam::rc::OperationNotSupported, IPPTResponseCode::OperationNotSupported, "OPERATION_NOT_SUPPORTED",
         LogLevel::ERROR, ResultCode::OPERATION_FAILED, ""},
        {simcam::rc::InvalidObjectHandle, IPPTResponseCode::InvalidObjectHandle, "UNKNOWN_ERROR", LogLevel::DEBUG,
         ResultCode::OPERATION_FAILED, ""},
        {simcam::rc::DevicePropNotSupported, IPPTResponseCode::DevicePropertyNotSupported, "UNKNOWN_ERROR",
         LogLevel::DEBUG, ResultCode::OPERATION_FAILED, ""},
        {std::nullopt, IPPTResponseCode::GeneralError, "TIME_OUT", LogLevel::ERROR, ResultCode::TIME_OUT,
         "the camera sent no answer within the USB transport's wait"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        simcam::Fault fault;
        // Exactly one of the two settings applies: a case with a code makes the camera respond
        // with it, and a case without one turns on noAnswer.
        fault.respondWith = c.answer;
        fault.noAnswer = !c.answer;
        rig.camera->injectFault(simcam::op::GetObject, fault);
        // Cleared on each pass, so the count of one below covers this case's command alone.
        rig.camera->clearLog();

        const auto result = rig.operation(IPPTOpCode::GetObject, {handle})->executeTyped();
        ASSERT_EQ(result->status, Status::FAILED);
        const auto& failed = *result->getFailedData();
        EXPECT_EQ(failed.responseCode, c.expected);
        // A missing exception reads as the empty text, so the refusal cases also fail if an
        // exception turns up beside the response code.
        EXPECT_EQ(failed.exception ? exceptionText(failed.exception) : "", c.message);
        EXPECT_EQ(operationFailedDataToResultCode(failed), c.code);
        EXPECT_FALSE(result->getSucceededData());     // silently empty
        EXPECT_EQ(rig.camera->received().size(), 1u); // never repeated
        // Comparing the whole list checks the level, the tag and the text, and also that a failure
        // is logged by exactly one line.
        EXPECT_EQ(logs.takeLines(),
                  (std::vector<LogLine>{{c.level, DefaultLogTag,
                                         std::string("IPPTOperation: operation failed with response ") + c.logged}}));
    }
}

TEST_F(IPPTOperationTest, FailsWithAnExceptionWhenItCannotReachTheCamera) {
    struct Case {
        const char* name;
        // Builds a new operation on each call, since every case runs twice, with logging on and
        // off.
        std::function<std::shared_ptr<IPPTOperation>(bool disableLogging)> make;
        const char* message;
        std::vector<LogLine> logLines;
    };
    const LogLine trace{LogLevel::TRACE, DefaultLogTag, "PTP result for GetDeviceInfo: FAILED"};
    const std::vector<Case> cases = {
        {"connection gone",
         [](bool quiet) {
             // This local pointer is the connection's only owner. It is gone when the lambda
             // returns, so the operation finds it expired when it runs.
             auto connection = std::make_shared<IPPTConnectionServiceImpl>(Dependencies{});
             IPPTQOperationBuilder builder;
             builder.operationCode(IPPTOpCode::GetDeviceInfo);
             if (quiet) builder.disableLogging();
             return builder.build(connection); // the connection ends here
         },
         "Connection service expired",
         {trace}},
        {"no transport of either kind",
         [this](bool quiet) {
             auto connection = std::make_shared<IPPTConnectionServiceImpl>(Dependencies{});
             // Without this owner the connection would expire as in the case above, and the
             // missing transport would never be reached. The second pass replaces the connection
             // of the first.
             keepAlive = connection;
             IPPTQOperationBuilder builder;
             builder.operationCode(IPPTOpCode::GetDeviceInfo);
             if (quiet) builder.disableLogging();
             return builder.build(connection);
         },
         "Command transport not available",
         {{LogLevel::ERROR, DefaultLogTag, "IPPTOperation: transportCmd nullptr"}, trace}},
    };
    for (const auto& c : cases) {
        for (bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (quiet ? ", logging off" : ""));
            const auto result = c.make(quiet)->executeTyped();
            ASSERT_EQ(result->status, Status::FAILED);
            const auto& failed = *result->getFailedData();
            EXPECT_FALSE(failed.responseCode);
            EXPECT_EQ(exceptionCode(failed.exception), ResultCode::OPERATION_FAILED);
            // Only a part of the text is compared, because exceptionText can add more to the
            // message, such as the result code.
            EXPECT_NE(exceptionText(failed.exception).find(c.message), std::string::npos)
                << exceptionText(failed.exception);
            EXPECT_EQ(operationFailedDataToResultCode(failed), ResultCode::OPERATION_FAILED);

            std::vector<LogLine> expected = c.logLines;
            // With logging off the first case expects no lines at all, and the second keeps only
            // its ERROR line.
            if (quiet) std::erase(expected, trace); // errors stay, the result line goes
            auto lines = logs.takeLines();
            // When a connection ends depends on the case: inside the factory for the first, on
            // replacement of keepAlive for the second. Its lines are dropped so that both can be
            // compared in the same way.
            std::erase_if(lines, [](const LogLine& line) { // the connections' own ends
                return line.message == "Destructing ConnectionServiceImpl" || line.message == "cleaning up Connection";
            });
            EXPECT_EQ(lines, expected);
        }
    }
}

TEST_F(IPPTOperationTest, TakesTheUsbRoadWhenBothRoadsExist) {
    auto channel = std::make_shared<UntouchedTransport>();
    // Sharing the rig's dependencies gives this connection the same USB delegate, so both ways to
    // the camera are open and the choice is the operation's.
    auto connection = std::make_shared<ConnectionWithChannel>(rig.connection->getDependencies(), channel);
    const auto result = IPPTQOperationBuilder()
                            .operationCode(IPPTOpCode::GetObject)
                            .arguments({handle})
                            .build(connection)
                            ->executeTyped();
    EXPECT_EQ(result->status, Status::SUCCESS);
    EXPECT_EQ(channel->calls, 0);
}

TEST_F(IPPTOperationTest, AnsweredOnceWhenCancelledBeforeItRuns) {
    auto operation = rig.operation(IPPTOpCode::GetDeviceInfo);
    int answers = 0;
    // The count catches a callback that is called twice, once for the cancel and once for the run,
    // as well as one that is never called.
    operation->onFinished = [&answers](const IPPTOperationResult& result) {
        ++answers;
        EXPECT_EQ(result.status, Status::CANCELLED);
    };
    operation->markCancel();
    rig.camera->clearLog();
    const auto result = operation->executeTyped();
    EXPECT_EQ(result->status, Status::CANCELLED);
    EXPECT_FALSE(result->getSucceededData());
    EXPECT_FALSE(result->getFailedData());
    EXPECT_EQ(answers, 1);
    EXPECT_TRUE(rig.camera->received().empty());
    EXPECT_TRUE(logs.takeLines().empty());

    // The callback above accepts CANCELLED only, so this second run passes only if it is not
    // called again.
    operation->reset(); // may run again, for real this time
    EXPECT_EQ(operation->executeTyped()->status, Status::SUCCESS);
}

// The USB transport takes a data phase whole: one past the length its request asked for fails the transaction, in
// memory or written to a file, so its caller never takes it for the chunk.
TEST_F(IPPTOperationTest, OnUsbADataPhasePastTheLengthAskedFails) {
    // Answers with four times the length asked for. The arguments are handle, 0 and 1000, so
    // param(2) is 1000 and the reply carries 4000 bytes; widening to 64 bits first keeps the
    // product from wrapping.
    rig.camera->registerOperation({0x101B, false, true, [](simcam::CameraState&, const simcam::Request& request) {
                                       return simcam::Reply::withData(
                                           simcam::DataIn::seeded(7, 0, uint64_t{request.param(2)} * 4));
                                   }});
    for (const bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "to a file" : "in memory");
        const std::string path = testing::TempDir() + "/operation-overrun.bin";
        auto operation = rig.operation(IPPTOpCode::GetPartialObject, {handle, 0, 1000});
        if (toFile) operation->responseFileWriter = std::make_shared<ResponseFileWriter>(path, nullptr, false);
        const auto result = operation->executeTyped();
        // Removed before the assertion, which leaves the test when it fails. In the in-memory pass
        // there is no file and the call has no effect.
        std::remove(path.c_str());
        ASSERT_EQ(result->status, Status::FAILED);
        EXPECT_EQ(exceptionText(result->getFailedData()->exception),
                  "data phase of 4000 bytes exceeds the 1000 bytes asked for (ResultCode: READ_ERROR)");
    }
}

TEST_F(IPPTOperationTest, RestoresTheKeepAliveSuspensionEvenWhenTheTransportThrows) {
    bool suspendedInCamera = false;
    const std::weak_ptr<ConnectionServiceImpl> connection = rig.connection; // the camera must not own its host
    rig.camera->registerOperation(
        {0x9801, false, true, [&suspendedInCamera, connection](simcam::CameraState&, const simcam::Request&) {
             // Locked for the length of the request only. If the connection were gone, the flag
             // would be false and the check below would fail.
             const auto host = connection.lock();
             suspendedInCamera = host && host->isKeepAliveTimeoutSuspended();
             return simcam::Reply::ok();
         }});
    const auto ok = IPPTQOperationBuilder()
                        .operationCode(IPPTOpCode{0x9801})
                        .disableKeepaliveTimeout()
                        .build(rig.connection)
                        ->executeTyped();
    EXPECT_EQ(ok->status, Status::SUCCESS);
    EXPECT_TRUE(suspendedInCamera);
    EXPECT_FALSE(rig.connection->isKeepAliveTimeoutSuspended());
    // Both halves of the test are held to this same pair, so the second line must also appear when
    // the transport throws.
    const std::vector<LogLine> debugLines = {
        {LogLevel::DEBUG, DefaultLogTag, "IPPTOperation: disabling keepalive timeout disconnect for this operation"},
        {LogLevel::DEBUG, DefaultLogTag, "IPPTOperation: enabling keepalive timeout disconnect"}};
    EXPECT_EQ(logs.takeLines(), debugLines);

    auto throwing = std::make_shared<kavro_test::ThrowingUSBDelegate>();
    Dependencies dependencies;
    dependencies.usbDelegate = throwing;
    auto connectionOverThrowing = std::make_shared<IPPTConnectionServiceImpl>(dependencies);
    // Set afterwards because each needs the other: the connection is built from dependencies that
    // already contain the delegate.
    throwing->connection = connectionOverThrowing;
    auto operation = IPPTQOperationBuilder()
                         .operationCode(IPPTOpCode::GetDeviceInfo)
                         .disableKeepaliveTimeout()
                         .build(connectionOverThrowing);
    // Stays empty until the callback runs, which tells a callback that was not called from one
    // called with another status.
    std::optional<Status> answered;
    std::string answeredWith;
    operation->onFinished = [&](const IPPTOperationResult& result) {
        answered = result.status;
        answeredWith = exceptionText(result.getFailedData()->exception);
    };

    // Unlike the failures above, which come back as a result, this exception leaves executeTyped.
    // The suspension must be lifted and the callback answered on the way out.
    EXPECT_THROW(operation->executeTyped(), std::runtime_error);
    EXPECT_TRUE(throwing->suspendedDuringRequest);
    EXPECT_FALSE(connectionOverThrowing->isKeepAliveTimeoutSuspended());
    EXPECT_EQ(logs.takeLines(), debugLines);
    EXPECT_EQ(answered, Status::FAILED); // the callback still hears of it, once
    EXPECT_EQ(answeredWith, "transport broke");
}

TEST(IPPTOperationResultTest, AccessorsHandOutOnlyWhatIsHeld) {
    kavro_test::ScopedLogCapture logs;
    using R = IPPTOperationResult;
    const R succeeded = R::succeeded(4, {1, 2});
    const R failed = R::failed(5, IPPTOperationFailedData(IPPTResponseCode::GeneralError));

    // Each move works on a temporary copy, so the two originals still hold their data for the
    // checks further down.
    EXPECT_EQ(R(succeeded).moveSucceededData(), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(R(failed).moveFailedData().responseCode, IPPTResponseCode::GeneralError);
    // Written out in place of EXPECT_THROW because the message is compared too; ADD_FAILURE is
    // reached only when nothing was thrown.
    try {
        R(succeeded).moveFailedData();
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Must not move empty failed data");
    }
    try {
        R(failed).moveSucceededData();
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Must not move empty succeeded data");
    }
    EXPECT_FALSE(succeeded.getFailedData());
    EXPECT_FALSE(failed.getSucceededData());
    // Asking a consistent result for the side it does not hold is ordinary use: the getters return
    // nothing, the moves throw, and neither logs.
    EXPECT_TRUE(logs.takeLines().empty());

    // A result whose status promises data it does not hold is reported, never trusted.
    EXPECT_FALSE(R(6, Status::SUCCESS).getSucceededData());
    EXPECT_THROW(R(6, Status::FAILED).moveFailedData(), std::runtime_error);
    // The lines stand in the order of the two calls: the getter logs and returns nothing, the move
    // logs and throws.
    EXPECT_EQ(logs.takeLines(),
              (std::vector<LogLine>{{LogLevel::FATAL, DefaultLogTag, "The operation succeeded but has no data"},
                                    {LogLevel::FATAL, DefaultLogTag, "The operation failed but has no data"}}));
}

TEST(IPPTOperationResultTest, FailedDataGivesTheCodeOfItsException) {
    const IPPTOperationFailedData unknown;
    EXPECT_EQ(exceptionText(unknown.exception), "Unknown error in ippt operation");
    EXPECT_FALSE(unknown.responseCode);

    struct Case {
        IPPTOperationFailedData data;
        ResultCode expected;
    };
    // A bare response code gives OPERATION_FAILED, a LibkavroException passes on its own code, and
    // a foreign exception becomes UNKNOWN_ERROR. The default data holds an exception as well, yet
    // counts as OPERATION_FAILED.
    const std::vector<Case> cases = {
        {IPPTOperationFailedData(IPPTResponseCode::DeviceBusy), ResultCode::OPERATION_FAILED},
        {unknown, ResultCode::OPERATION_FAILED},
        {IPPTOperationFailedData(std::make_exception_ptr(LibkavroException("socket", ResultCode::READ_ERROR))),
         ResultCode::READ_ERROR},
        {IPPTOperationFailedData(std::make_exception_ptr(std::logic_error("x"))), ResultCode::UNKNOWN_ERROR},
    };
    for (const auto& c : cases) EXPECT_EQ(operationFailedDataToResultCode(c.data), c.expected);
}

} // namespace
