// Honest cameras that pause over the network road: a card being written, a link that re-associates, a camera busy
// for a while. A pause within what a transaction's bounds promise is waited for and the bytes arrive whole; a camera
// that holds a transaction past a bound ends it as a time-out whose message names that bound. The connection runs its
// keep-alive worker, which judges the same bounds.
//
// The bounds and the pauses are the system's divided by twenty, so that a row takes a second or two; with
// KAVRO_LONG_PAUSES=1 in the environment they are the system's own (pauses of 8 and 20 s).
#include "connection/Dependencies.h"
#include "disk/ResponseFileWriter.h"
#include "queue/engine/TaskResultHelpers.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "simcam/Codes.h"
#include "simcam/Faults.h"
#include "support/ExceptionText.h"
#include "support/PtpIpRig.h"
#include "support/TempDir.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kavro_test {
namespace {

using libkavro::ConnectionState;
using libkavro::IPPTOpCode;
using libkavro::ResultCode;
using libkavro::Timing;
using CommandStatus = libkavro::QCommandResult::Status;
using namespace std::chrono_literals;

// "10 s", or "500 ms" where whole seconds would round it.
std::string boundText(std::chrono::milliseconds bound) {
    if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
    return std::to_string(bound.count()) + " ms";
}

bool longPauses() {
    const char* value = std::getenv("KAVRO_LONG_PAUSES");
    return value && std::string(value) == "1";
}

// The system's bounds, or those divided by twenty (rates multiplied by it): every row keeps its proportions.
struct Scale {
    int64_t divisor = longPauses() ? 1 : 20;

    std::chrono::milliseconds operator()(std::chrono::milliseconds duration) const { return duration / divisor; }
    Timing timing(std::optional<std::chrono::milliseconds> silence = std::nullopt,
                  std::optional<std::chrono::milliseconds> phaseSilence = std::nullopt) const {
        const Timing system;
        Timing timing;
        timing.receiveTimeout = (*this)(silence.value_or(system.receiveTimeout));
        // Not what these rows judge: unscaled, so that a loaded machine's scheduling does not end the connection.
        timing.keepAliveTimeout = system.keepAliveTimeout;
        timing.keepAliveInterval = (*this)(system.keepAliveInterval);
        timing.keepAlivePass = std::min(system.keepAlivePass, (*this)(system.keepAlivePass * 5));
        timing.downloadAllowance = (*this)(system.downloadAllowance);
        timing.downloadMinimumRate = system.downloadMinimumRate * static_cast<uint64_t>(divisor);
        timing.dataPhaseDeadline = (*this)(system.dataPhaseDeadline);
        timing.dataPhaseSilence = (*this)(phaseSilence.value_or(system.dataPhaseSilence));
        return timing;
    }
};

std::vector<uint8_t> readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A camera that stops in the middle of an object's data phase, or before it, and then goes on. Bytes that came fast
// earn time at the minimum rate, not silence: a camera that stops past the data phase's silence is not waited for
// what its bytes earned.
TEST(CameraPauses, APauseWithinTheTransactionsBoundsIsWaitedFor) {
    constexpr uint64_t Size = 6'000'000;
    struct Case {
        const char* name;
        std::optional<uint64_t> pauseAfter; // data bytes sent before the pause; none: before the data phase
        std::chrono::milliseconds pause;    // 0 after data: the camera stops there until the row has its answer
        std::optional<std::chrono::milliseconds> silence; // the system's when empty
        ResultCode code;
        std::string message;                                   // of the failure
        std::optional<std::chrono::milliseconds> phaseSilence; // the system's when empty
    };
    const Scale scale;
    const Timing system;
    const std::string rate = std::to_string(system.downloadMinimumRate * static_cast<uint64_t>(Scale{}.divisor));
    const Case cases[] = {
        {"8 s after 3 MB", 3'000'000, 8s, std::nullopt, ResultCode::SUCCESS, "", std::nullopt},
        {"20 s after 3 MB", 3'000'000, 20s, std::nullopt, ResultCode::SUCCESS, "", std::nullopt},
        {"20 s after 100 KB, past the minimum rate", 100'000, 20s, std::nullopt, ResultCode::TIME_OUT,
         "the camera sent its data slower than the minimum rate of " + rate + " bytes a second after " +
             boundText(scale(system.downloadAllowance)),
         std::nullopt},
        {"8 s before the answer, within a silence of 15 s", std::nullopt, 8s, 15s, ResultCode::SUCCESS, "",
         std::nullopt},
        {"8 s before the answer, past the silence", std::nullopt, 8s, std::nullopt, ResultCode::TIME_OUT,
         "the camera sent nothing for " + boundText(scale(system.receiveTimeout)), std::nullopt},
        // A silence of its own, so that a loaded machine's scheduling is not taken for the camera's silence.
        {"40 s after 5 MB, within a data-phase silence of 120 s", 5'000'000, 40s, 15s, ResultCode::SUCCESS, "", 120s},
        {"stops after 5.9 MB, past the data-phase silence", 5'900'000, 0s, std::nullopt, ResultCode::TIME_OUT,
         "the camera sent nothing for " + boundText(scale(system.dataPhaseSilence)), std::nullopt},
        {"stops after 5.9 MB, past a data-phase silence of 30 s", 5'900'000, 0s, std::nullopt, ResultCode::TIME_OUT,
         "the camera sent nothing for " + boundText(scale(30s)), 30s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtpIpRig rig;
        rig.dependencies.timing = scale.timing(c.silence, c.phaseSilence);
        simcam::ObjectEntry object;
        object.size = Size;
        object.seed = 85;
        const uint32_t handle = rig.camera->addObject(object);
        ASSERT_EQ(rig.connect(), "");
        ASSERT_EQ(rig.operation(IPPTOpCode::OpenSession, {1045})->executeTyped()->status, CommandStatus::SUCCESS);
        rig.connection->startQueue();
        const Timing& timing = rig.dependencies.timing;
        rig.connection->startKeepAliveWorker(timing.keepAliveInterval, timing.keepAliveTimeout);

        simcam::Fault pausing;
        if (c.pauseAfter && c.pause == 0s) {
            pausing.gate = std::make_shared<simcam::Gate>();
            pausing.gateAfterData = c.pauseAfter;
        } else if (c.pauseAfter) {
            pausing.pauseInData = simcam::Fault::DataPause{*c.pauseAfter, scale(c.pause)};
        } else {
            pausing.delay = scale(c.pause);
        }
        rig.camera->injectFault(simcam::op::GetObject, pausing);
        TempDir folder;
        const auto path = folder / "object";
        const auto operation = rig.operation(IPPTOpCode::GetObject, {handle});
        operation->responseFileWriter = std::make_shared<libkavro::ResponseFileWriter>(path.string(), nullptr, false);
        const auto result = operation->executeTyped();
        if (pausing.gate) pausing.gate->open();
        if (result->status == CommandStatus::SUCCESS) operation->responseFileWriter->close();

        if (c.code == ResultCode::SUCCESS) {
            ASSERT_EQ(result->status, CommandStatus::SUCCESS)
                << exceptionText(result->getFailedData().value_or(libkavro::IPPTOperationFailedData()).exception);
            std::vector<uint8_t> expected(Size);
            object.fill(0, expected);
            EXPECT_TRUE(readWhole(path) == expected) << "the bytes arrived whole and in order";
            EXPECT_EQ(rig.connection->getConnectionState(), ConnectionState::CONNECTED);
        } else {
            ASSERT_EQ(result->status, CommandStatus::FAILED);
            const auto& failed = *result->getFailedData();
            EXPECT_EQ(libkavro::operationFailedDataToResultCode(failed), c.code);
            EXPECT_EQ(exceptionText(failed.exception), c.message);
            // The loss's clean-up may still run on the keep-alive's side.
            EXPECT_TRUE(
                waitUntil([&] { return rig.connection->getConnectionState() == ConnectionState::NOT_CONNECTED; }));
        }
        rig.connection->disconnectOnConnectionLoss();
    }
}

} // namespace
} // namespace kavro_test
