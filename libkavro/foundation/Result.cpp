/*
 * Builds results, their text form and the exception that carries them. The typed makers start from
 * an all-empty payload and fill the one slot for their value, always with SUCCESS. The text form
 * joins message and code name, and the exception falls back on it when it is given no message of
 * its own.
 */
#include "foundation/Result.h"

#include <sstream>

namespace libkavro {

// Inside the parentheses each name means the parameter, outside the member. The initializers
// follow the declaration order in the struct; a new member needs its place in both.
ResultPayload::ResultPayload(std::optional<std::string> stringValue, std::optional<SettingResult> settingResult,
                             std::optional<MediaObjectInfo> mediaObjectInfo, std::optional<int32_t> intValue,
                             std::optional<std::vector<SettingType>> settingTypes,
                             std::optional<StorageInfo> storageInfo, std::optional<WifiCredentials> wifiCredentials,
                             std::optional<LoadMediaResult> loadMediaResult,
                             std::optional<std::vector<KavroLook>> looks, std::optional<std::vector<KLogLut>> kLogLuts,
                             std::optional<Metadata> metadata, std::optional<CopyrightInfo> copyrightInfo)
    : stringValue(std::move(stringValue)),
      settingResult(std::move(settingResult)),
      mediaObjectInfo(std::move(mediaObjectInfo)),
      intValue(intValue),
      settingTypes(std::move(settingTypes)),
      storageInfo(std::move(storageInfo)),
      wifiCredentials(std::move(wifiCredentials)),
      loadMediaResult(std::move(loadMediaResult)),
      looks(std::move(looks)),
      kLogLuts(std::move(kLogLuts)),
      metadata(std::move(metadata)),
      copyrightInfo(std::move(copyrightInfo)) {}

ResultPayload makeResultPayload() { return ResultPayload(); }

Result makeResult(ResultCode code, std::optional<ResultPayload> payload, std::optional<std::string> message) {
    return Result(code, std::move(payload), std::move(message));
}

// Without a value the payload is still present, so the result of `makeStringResult(std::nullopt)`
// does not equal that of `makeResult(ResultCode::SUCCESS)`.
Result makeStringResult(std::optional<std::string> value, std::optional<std::string> message) {
    auto payload = makeResultPayload();
    payload.stringValue = std::move(value);
    return Result(ResultCode::SUCCESS, std::move(payload), std::move(message));
}

// Zero is a value like any other: 0 fills the slot, while `std::nullopt` leaves it empty.
Result makeIntegerResult(std::optional<int32_t> value, std::optional<std::string> message) {
    auto payload = makeResultPayload();
    payload.intValue = value;
    return Result(ResultCode::SUCCESS, std::move(payload), std::move(message));
}

Result makeWifiCredentialsResult(std::optional<WifiCredentials> credentials, std::optional<std::string> message) {
    auto payload = makeResultPayload();
    payload.wifiCredentials = std::move(credentials);
    return Result(ResultCode::SUCCESS, std::move(payload), std::move(message));
}

// A TIME_OUT result without message gives "no result message (ResultCode: TIME_OUT)". A message
// that is present but empty is written as it is, without the placeholder.
std::ostream& operator<<(std::ostream& out, const Result& result) {
    return out << result.message.value_or("no result message") << " (ResultCode: " << result.code << ")";
}

std::string type_to_string(const Result& result) {
    std::ostringstream text;
    text << result;
    return text.str();
}

LibkavroException::LibkavroException(const std::string& message, ResultCode code)
    : std::runtime_error(message), _result(code, makeResultPayload(), message) {}

// The base class is built before `_result`, so the text is taken from `result` before it is moved
// away. With no `message`, a DEVICE_BUSY result saying "wait" gives "wait (ResultCode:
// DEVICE_BUSY)" as `what()`.
LibkavroException::LibkavroException(Result result, const std::optional<std::string>& message)
    : std::runtime_error(message ? *message : type_to_string(result)), _result(std::move(result)) {}

} // namespace libkavro
