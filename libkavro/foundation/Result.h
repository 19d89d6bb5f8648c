#pragma once

#include "foundation/CameraRecords.h"
#include "foundation/MediaRecords.h"
#include "foundation/OptionalFormat.h"
#include "foundation/ResultCode.h"
#include "foundation/SettingType.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace libkavro {

// The typed data an operation returns: independent optional members, of which an operation sets
// the one that carries its answer.
struct ResultPayload {
    ResultPayload() = default;
    ResultPayload(std::optional<std::string> stringValue, std::optional<SettingResult> settingResult,
                  std::optional<MediaObjectInfo> mediaObjectInfo, std::optional<int32_t> intValue,
                  std::optional<std::vector<SettingType>> settingTypes, std::optional<StorageInfo> storageInfo,
                  std::optional<WifiCredentials> wifiCredentials, std::optional<LoadMediaResult> loadMediaResult,
                  std::optional<std::vector<KavroLook>> looks, std::optional<std::vector<KLogLut>> kLogLuts,
                  std::optional<Metadata> metadata, std::optional<CopyrightInfo> copyrightInfo);

    std::optional<std::string> stringValue;
    std::optional<SettingResult> settingResult;
    std::optional<MediaObjectInfo> mediaObjectInfo;
    std::optional<int32_t> intValue;
    std::optional<std::vector<SettingType>> settingTypes;
    std::optional<StorageInfo> storageInfo;
    std::optional<WifiCredentials> wifiCredentials;
    std::optional<LoadMediaResult> loadMediaResult;
    std::optional<std::vector<KavroLook>> looks;
    std::optional<std::vector<KLogLut>> kLogLuts;
    std::optional<Metadata> metadata;
    std::optional<CopyrightInfo> copyrightInfo;

    friend bool operator==(const ResultPayload&, const ResultPayload&) = default;
};

// The outcome of every library operation. A result without payload and one with a payload whose
// members are all empty are different values.
struct Result {
    explicit Result(ResultCode code, std::optional<ResultPayload> payload = std::nullopt,
                    std::optional<std::string> message = std::nullopt)
        : code(code), payload(std::move(payload)), message(std::move(message)) {}

    ResultCode code;
    std::optional<ResultPayload> payload;
    std::optional<std::string> message;

    friend bool operator==(const Result&, const Result&) = default;
};

// A payload with every member empty.
ResultPayload makeResultPayload();

// A result made of exactly the three parts given.
Result makeResult(ResultCode code, std::optional<ResultPayload> payload = std::nullopt,
                  std::optional<std::string> message = std::nullopt);

// SUCCESS with a present payload carrying `value` as its text (empty when `value` is).
Result makeStringResult(std::optional<std::string> value, std::optional<std::string> message = std::nullopt);

// SUCCESS with a present payload carrying `value` in its integer slot.
Result makeIntegerResult(std::optional<int32_t> value, std::optional<std::string> message = std::nullopt);

// SUCCESS with a present payload carrying `credentials` in its credentials slot.
Result makeWifiCredentialsResult(std::optional<WifiCredentials> credentials,
                                 std::optional<std::string> message = std::nullopt);

// "<message or 'no result message'> (ResultCode: <name>)"; the payload is not written.
std::ostream& operator<<(std::ostream& out, const Result& result);
std::string type_to_string(const Result& result);

// The library's exception: a runtime error that carries a `Result`. `what()` is fixed when it is
// built.
class LibkavroException : public std::runtime_error {
public:
    // `what()` is `message`; the result has `code`, an all-empty payload and `message`.
    LibkavroException(const std::string& message, ResultCode code);
    // `what()` is `message` when given, else the text of `result`; `result` is kept unchanged.
    explicit LibkavroException(Result result, const std::optional<std::string>& message = std::nullopt);

    const Result& getResult() const { return _result; }

private:
    Result _result;
};

} // namespace libkavro
