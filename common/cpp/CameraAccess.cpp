/*
 * Reads camera properties, settings and the waiting object's data, and ends transfers and
 * sessions, by sending PTP operations over whatever connection is current. Most calls fetch the
 * connection, hand an operation to `runOperation`, judge the result with `operationSucceeded` and
 * turn its data into a number, a text or a parsed structure. `getSetting` goes through the setting
 * service instead and waits for its callback. No connection is kept between calls: only the source
 * that supplies it is. Absence and failure come back as an empty optional or false, and some calls
 * also tell a camera's refusal from a lost answer.
 */
#include "CameraAccess.h"

#include "ExposureTimeTexts.h"
#include "LibkavroGlue.h"
#include "SettingValueTexts.h"
#include "foundation/Enums.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "settings/ApertureValues.h"
#include "settings/IPPTSettingServiceImpl.h"
#include "settings/SettingService.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

using libkavro::CameraModel;
using libkavro::IPPTConnectionServiceImpl;
using libkavro::IPPTOpCode;
using libkavro::IPPTPropCode;
using libkavro::QCommandResult;

namespace {

// Tested on the raw unsigned value before any table lookup, since the cast to int32_t would make
// it -1.
constexpr uint32_t ExposureTimeBulb = 0xFFFFFFFF;
constexpr uint32_t HalfStopSeries = 500; // the exposure-step choice that selects the first column

} // namespace

// Runs one operation and returns its typed result. The writer must be attached before
// `executeTyped`, because the response arrives during that call.
std::shared_ptr<libkavro::IPPTOperationResult>
runOperation(const std::shared_ptr<libkavro::ConnectionServiceImpl>& connection, IPPTOpCode code,
             std::vector<uint32_t> parameters, std::shared_ptr<libkavro::ResponseFileWriter> writer) {
    auto operation =
        libkavro::IPPTQOperationBuilder().operationCode(code).arguments(std::move(parameters)).build(connection);
    operation->responseFileWriter = std::move(writer);
    return operation->executeTyped();
}

// OBSOLETE counts as success too, so a caller must still check that data came with the result.
bool operationSucceeded(const QCommandResult& result) {
    return result.status == QCommandResult::Status::SUCCESS || result.status == QCommandResult::Status::OBSOLETE;
}

CameraAccess::CameraAccess(ConnectionSource connectionSource) : _connectionSource(std::move(connectionSource)) {}

// The lambda shares ownership of the wrapper and asks it for its delegate at each call, so a
// replaced delegate is picked up by the next operation.
CameraAccess::CameraAccess(std::shared_ptr<libkavro::ConnectionServiceWrapper> connectionService)
    : CameraAccess([connectionService] { return connectionService->getDelegate(); }) {}

// Null when there is no connection or when it is of another kind; callers treat both as no camera.
std::shared_ptr<IPPTConnectionServiceImpl> CameraAccess::currentConnection() const {
    return std::dynamic_pointer_cast<IPPTConnectionServiceImpl>(_connectionSource());
}

// These models report no aperture here, and their bulb modes are read from the exposure program
// rather than from the raw exposure time.
bool CameraAccess::isOrvan5Camera(const std::shared_ptr<IPPTConnectionServiceImpl>& connection) {
    const CameraModel model = connection->getCameraModel();
    return model == CameraModel::KAVRO_ZEMPO || model == CameraModel::KAVRO_TEVU || model == CameraModel::KAVRO_FESK;
}

// For these models the raw exposure time can itself mean bulb, and its text depends on the
// exposure step.
bool CameraAccess::isEppnCamera(const std::shared_ptr<IPPTConnectionServiceImpl>& connection) {
    const CameraModel model = connection->getCameraModel();
    return model == CameraModel::KAVRO_RUVEL || model == CameraModel::KAVRO_TALVENIK ||
           model == CameraModel::KAVRO_TOMBUR || model == CameraModel::KAVRO_NUBREX ||
           model == CameraModel::KAVRO_GORVANTE;
}

// Accepts exactly four bytes; a shorter or longer value gives none rather than a partly filled
// number. The bytes 90 01 00 00 give 400, which `getSensitivity` returns as "400".
std::optional<uint32_t> CameraAccess::_readProperty(IPPTPropCode code) {
    const auto connection = currentConnection();
    if (!connection) return std::nullopt;
    const auto result = runOperation(connection, IPPTOpCode::GetDevicePropValue, {libkavro::codeValue(code)});
    const auto& data = result->getSucceededData();
    if (!data || data->size() != 4) return std::nullopt;
    uint32_t value = 0;
    std::memcpy(&value, data->data(), 4); // little-endian, as the host
    return value;
}

std::optional<std::string> CameraAccess::getSensitivity() {
    const auto value = _readProperty(IPPTPropCode::LiveSensitivity);
    if (!value) return std::nullopt;
    return std::to_string(*value);
}

std::optional<std::string> CameraAccess::getAperture() {
    const auto connection = currentConnection();
    if (!connection || isOrvan5Camera(connection)) return std::nullopt;
    if (!connection->getIPPTSettingService()) return std::nullopt;
    const auto raw = _readProperty(IPPTPropCode::LiveAperture);
    if (!raw) return std::nullopt;
    // Two lookups: the model and the raw number select a setting value, then that value selects
    // the text. A number unknown for the model ends here with none.
    const auto value =
        libkavro::lookupSettingValueFromApertureValue(connection->getCameraModel(), static_cast<int32_t>(*raw));
    if (!value) return std::nullopt;
    return lookupSettingValue(*value);
}

std::optional<std::string> CameraAccess::getExposureTime() {
    const auto connection = currentConnection();
    if (!connection) return std::nullopt;
    if (!connection->getIPPTSettingService()) return std::nullopt;
    // The program is asked first because "B" and "T" come from it. When it cannot be read, or is
    // any other program, the raw exposure time below decides.
    if (isOrvan5Camera(connection)) {
        if (const auto program = getSetting(libkavro::SettingType::EXPOSURE_PROGRAM)) {
            if (program->current == libkavro::SettingValue::EXPOSURE_PROGRAM_BULB) return "B";
            if (program->current == libkavro::SettingValue::EXPOSURE_PROGRAM_BULB_T) return "T";
        }
    }
    const auto raw = _readProperty(IPPTPropCode::LiveExposureTime);
    if (!raw) return std::nullopt;
    if (isEppnCamera(connection)) {
        if (*raw == ExposureTimeBulb) return "B";
        const auto step = _readProperty(IPPTPropCode::ExposureStep);
        // An unreadable step selects the first column, as 500 does; any other step that was read
        // selects the second.
        return lookupExposureValue(true, static_cast<int32_t>(*raw), !step || *step == HalfStopSeries);
    }
    return lookupExposureValue(false, static_cast<int32_t>(*raw), true);
}

// Turns the service's callback into a blocking call. The callback is shared, so it can outlive
// this function if the service still holds it after the wait gives up.
std::optional<libkavro::SettingResult> CameraAccess::getSetting(libkavro::SettingType type) {
    const auto connection = currentConnection();
    if (!connection) return std::nullopt;
    const auto settings = connection->getSettingService();
    if (!settings) return std::nullopt;
    const auto callback = std::make_shared<LibkavroCallback>();
    settings->getSetting(type, libkavro::Priority::NORMAL, callback);
    if (!callback->waitForCall()) return std::nullopt;
    const auto result = callback->getResult();
    if (!result.payload || !result.payload->settingResult) return std::nullopt;
    return result.payload->settingResult;
}

std::optional<uint32_t> CameraAccess::getBulbTimeSeconds() { return _readProperty(IPPTPropCode::BulbTime); }

// Both flags are cleared first, so they hold an answer on every return path. An invalid handle
// sets `noneWaits` and, being a code the camera gave, `refused` as well. None with both flags
// false means no connection, no usable answer, or data that was missing or did not parse.
std::optional<libkavro::IPPTObjectInfo> CameraAccess::getObjectInfo(bool* noneWaits, bool* refused) {
    if (noneWaits) *noneWaits = false;
    if (refused) *refused = false;
    const auto connection = currentConnection();
    if (!connection) return std::nullopt;
    const auto result = runOperation(connection, IPPTOpCode::GetObjectInfo, {TransferObjectHandle, 2});
    if (!operationSucceeded(*result)) {
        const auto& failure = result->getFailedData();
        if (noneWaits && failure && failure->responseCode == libkavro::IPPTResponseCode::InvalidObjectHandle) {
            *noneWaits = true;
        }
        if (refused) *refused = refusedByCamera(*result);
        return std::nullopt;
    }
    const auto& data = result->getSucceededData();
    if (!data) return std::nullopt;
    return libkavro::parseIPPTObjectInfo(*data);
}

bool CameraAccess::endRequestObjectTransfer() {
    const auto connection = currentConnection();
    if (!connection) return false;
    return operationSucceeded(*runOperation(connection, IPPTOpCode::KAEndRequestObjectTransfer, {}));
}

// `cameraAnswered` matters only when none is returned: it stays false on success. A success
// without data gives an empty vector, so a caller can tell an empty piece from a failed read.
std::optional<std::vector<uint8_t>> CameraAccess::readObjectPiece(uint32_t offset, uint32_t count,
                                                                  bool* cameraAnswered) {
    if (cameraAnswered) *cameraAnswered = false;
    const auto connection = currentConnection();
    if (!connection) return std::nullopt;
    const auto result = runOperation(connection, IPPTOpCode::GetPartialObject, {TransferObjectHandle, offset, count});
    if (!operationSucceeded(*result)) {
        if (cameraAnswered) *cameraAnswered = refusedByCamera(*result);
        return std::nullopt;
    }
    const auto& data = result->getSucceededData();
    return data ? *data : std::vector<uint8_t>();
}

// True only for a specific response code. Undefined and GeneralError do not count, so callers
// treat them like a missing answer rather than a definite no.
bool CameraAccess::refusedByCamera(const libkavro::IPPTOperationResult& result) {
    const auto& failure = result.getFailedData();
    if (!failure || !failure->responseCode) return false;
    const auto code = *failure->responseCode;
    // A transport with no answer gives code 0.
    return static_cast<uint16_t>(code) != 0 && code != libkavro::IPPTResponseCode::Undefined &&
           code != libkavro::IPPTResponseCode::GeneralError;
}

// False also when there is no connection, so it does not by itself mean that a session is still
// open.
bool CameraAccess::closeSession() {
    const auto connection = currentConnection();
    if (!connection) return false;
    const auto result = runOperation(connection, IPPTOpCode::CloseSession, {});
    return result && operationSucceeded(*result);
}
