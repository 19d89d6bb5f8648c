/*
 * Picks the PTP operations for one shot from the model, the focus and drive modes and, for the
 * ORVAN5 family, the exposure program, then sends them in turn over one connection fetched at the
 * start. The autofocus branch goes on to the common capture at the end, while the continuous
 * branch sends its own start and end and returns. No result is handed back to the caller.
 */
#include "CaptureSequence.h"

#include "LibkavroGlue.h"
#include "foundation/IPPTReleaseStages.h"

#include <chrono>
#include <thread>

using libkavro::CameraModel;
using libkavro::IPPTOpCode;
using libkavro::SettingValue;

namespace {

constexpr auto AutofocusPause = std::chrono::seconds(1);
constexpr uint32_t BulbTimeUnlimited = 0xFFFFFFFF;

namespace stage = libkavro::release_stage;

bool isContinuousDriveMode(SettingValue driveMode) {
    return driveMode == SettingValue::DRIVE_MODE_CONTINUOUS_SLOW || driveMode == SettingValue::DRIVE_MODE_CONTINUOUS ||
           driveMode == SettingValue::DRIVE_MODE_CONTINUOUS_FAST ||
           driveMode == SettingValue::DRIVE_MODE_CONTINUOUS_SUPER_FAST;
}

struct Operation {
    IPPTOpCode code;
    std::vector<uint32_t> parameters;
};

bool run(const std::shared_ptr<libkavro::IPPTConnectionServiceImpl>& connection, const Operation& operation) {
    return operationSucceeded(*runOperation(connection, operation.code, operation.parameters));
}

Operation release(uint32_t stageNumber) { return {IPPTOpCode::KAReleaseStages, {stageNumber}}; }

} // namespace

void runCaptureSequence(CameraAccess& cameraAccess, SettingValue focusMode, SettingValue driveMode,
                        const ExposureProgramReader& readExposureProgram) {
    const auto connection = cameraAccess.currentConnection();
    if (!connection) return;
    const CameraModel model = connection->getCameraModel();

    if ((model == CameraModel::KAVRO_TRODA || model == CameraModel::KAVRO_TRODA7) &&
        focusMode != SettingValue::FOCUS_MODE_MF) {
        // The pause holds the autofocus press for a second before it is released; a failed press
        // skips the wait.
        if (run(connection, release(stage::PressAutofocus))) {
            std::this_thread::sleep_for(AutofocusPause);
        } else {
            logger->error("TetherService: failed to push AF control");
        }
        // Sent even when the press failed, so autofocus control is not left held. A failure here
        // does not stop the capture either.
        if (!run(connection, release(stage::ReleaseAutofocus)))
            logger->error("TetherService: failed to release AF control");
    } else if (model == CameraModel::KAVRO_RUVEL && isContinuousDriveMode(driveMode)) {
        // When the burst did not start there is nothing to end, so the end stage is not sent.
        if (!run(connection, release(stage::StartContinuous))) return;
        logger->info("TetherService: continous start success");
        if (run(connection, release(stage::EndContinuous))) logger->info("TetherService: continous end success");
        return;
    }

    Operation capture = release(stage::Release);
    if (CameraAccess::isOrvan5Camera(connection)) {
        // Read only for this family. An unreadable program is treated like any program other than
        // T and leads to InitiateCapture.
        const auto program = readExposureProgram();
        if (program && program->current == SettingValue::EXPOSURE_PROGRAM_BULB_T) {
            const auto bulbTime = cameraAccess.getBulbTimeSeconds();
            if (!bulbTime) return;
            // The time itself is not sent, only whether it is limited: 0xFFFFFFFF gives parameter
            // 0, while 30 seconds gives 1.
            capture = {IPPTOpCode::KAControlBulbExposure, {*bulbTime == BulbTimeUnlimited ? 0u : 1u}};
        } else {
            capture = {IPPTOpCode::InitiateCapture, {0, 0}};
        }
    }
    if (run(connection, capture)) {
        logger->info("TetherService: capture success");
    } else {
        logger->info("TetherService: capture failed");
    }
}
