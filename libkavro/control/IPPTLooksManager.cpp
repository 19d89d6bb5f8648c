/*
 * Turns look requests into camera operations and decodes the replies. Each request goes through
 * `_execute`, which blocks for the outcome and throws `LibkavroException` unless the operation
 * succeeded. The listing is the base for the rest: its reply becomes a map by object handle, and
 * the calls that take an id search that map, because the camera is addressed by handle. Reading
 * and setting the active look also need the supported streams, a cached value shared with the
 * change notification under `_mutex`. `uploadLook` does not run the validators itself, so its
 * caller checks the arguments first.
 */
#include "control/IPPTLooksManager.h"

#include "connection/ConnectionServiceImpl.h"
#include "foundation/Formatters.h"
#include "foundation/IPPTSerialization.h"
#include "foundation/Logging.h"
#include "queue/engine/TaskResultHelpers.h"
#include "queue/ptp/IPPTQOperationBuilder.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace libkavro {

namespace {

// The object properties of a look.
constexpr auto LookNumber = static_cast<IPPTObjectPropertyCode>(0xD861);
constexpr auto LookName = static_cast<IPPTObjectPropertyCode>(0xDC44);
constexpr auto LookIcon = static_cast<IPPTObjectPropertyCode>(0xDC86);
constexpr auto LookTable = static_cast<IPPTObjectPropertyCode>(0xD860);

// The second argument of the set-active request.
constexpr uint32_t PhotoSlot = 16;
constexpr uint32_t VideoSlot = 32;

// The two limits are repeated as numbers inside the patterns of the validators below, so a change
// has to be made in both places.
constexpr size_t MaxIdLength = 8;
constexpr size_t MaxNameLength = 64;

// Goes through the type's stream operator, for values that are to appear in a formatted message by
// their streamed text.
template <typename T>
std::string textOf(const T& value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// The id as a number: decimal digits only, leading zeros allowed, within 32 bits.
uint32_t parseLookId(const std::string& id) {
    uint32_t number = 0;
    const char* last = id.data() + id.size();
    const auto [end, error] = std::from_chars(id.data(), last, number);
    // Reached for a text that starts with no digit, the empty one included, and for a number
    // beyond 32 bits: "4294967296" is one too large.
    if (error != std::errc()) {
        const auto code = std::make_error_code(error);
        throw LibkavroException(
            fmt::format("could not parse look id into number: {}:{}", code.category().name(), code.value()),
            ResultCode::INVALID_PARAMETER);
    }
    // Parsing stops at the first character that is no digit, so "12a" gives 12 with `end` on the
    // "a" and is refused here.
    if (end != last) throw LibkavroException("parsed only partial look id into number", ResultCode::INVALID_PARAMETER);
    return number;
}

// The id's number, or empty for a text that names no number.
std::optional<uint32_t> lookNumberOf(const std::string& id) {
    // The validator returns a text for a bad id, so a filled optional means invalid. What passes
    // has at most eight digits, at most 99999999, and so `parseLookId` cannot throw below.
    if (validateLookId(id)) return std::nullopt;
    return parseLookId(id);
}

} // namespace

IPPTLooksManager::IPPTLooksManager(const std::weak_ptr<ConnectionServiceImpl>& connectionService)
    : _connectionService(connectionService) {}

// The strong pointer keeps the connection alive for as long as the caller holds it. A connection
// that has gone becomes an exception, so callers need no null check.
std::shared_ptr<ConnectionServiceImpl> IPPTLooksManager::_getConnectionService() const {
    auto connection = _connectionService.lock();
    if (!connection) throw LibkavroException("ConnectionService does not exist", ResultCode::OPERATION_FAILED);
    return connection;
}

// Returns the data of the reply, which is empty when the camera succeeded without sending any.
std::vector<uint8_t> IPPTLooksManager::_execute(IPPTOpCode code, std::vector<uint32_t> arguments,
                                                std::vector<uint8_t> payload) const {
    const auto connection = _getConnectionService();
    IPPTQOperationBuilder builder;
    builder.operationCode(code).arguments(std::move(arguments));
    if (!payload.empty()) builder.payload(std::move(payload));
    const auto result = builder.build(connection)->executeTyped();
    if (result->status == QCommandResult::Status::SUCCESS) {
        const auto& data = result->getSucceededData();
        return data ? *data : std::vector<uint8_t>();
    }
    const auto& failed = result->getFailedData();
    // A full store gets its own code for an upload alone, and has to be picked out before the
    // general mapping below, which knows nothing of the operation.
    if (code == IPPTOpCode::KAUploadLook && failed && failed->responseCode == IPPTResponseCode::StoreFull)
        throw LibkavroException("Camera storage for looks is full", ResultCode::LOOK_SPACE_FULL);
    // A result without failure data (cancelled, obsolete) carried no answer: it is no success either.
    const auto resultCode = operationResultToResultCode(*result);
    throw LibkavroException(
        Result(resultCode == ResultCode::SUCCESS ? ResultCode::OPERATION_FAILED : resultCode, ResultPayload()));
}

std::map<uint32_t, KavroLook> decodeLookList(std::span<const uint8_t> bytes) {
    std::vector<IPPTObjectProperty> elements;
    try {
        elements = deserializeIPPT<std::vector<IPPTObjectProperty>>(bytes);
    } catch (const std::range_error&) {
        // A name that is not UTF-16 is as malformed as any other broken list.
        throw LibkavroException("look list holds a text that is not UTF-16", ResultCode::DATA_INVALID);
    }
    // The properties of one look arrive as separate elements, so they are gathered by handle first
    // and joined at the end.
    std::map<uint32_t, uint32_t> numbers;
    std::map<uint32_t, std::string> names;
    for (const auto& element : elements) {
        // `try_emplace` leaves a value found earlier for this handle alone. It runs before the
        // property code is checked, so a handle listed with other properties only still yields a
        // look.
        numbers.try_emplace(element.objectHandle, 0);
        names.try_emplace(element.objectHandle);
        if (element.propertyCode != LookNumber && element.propertyCode != LookName) {
            LogStream::debug(DefaultLogTag) << "Ignoring look property code " << element.propertyCode;
            continue;
        }
        // `get_if` gives null for another type, which sends a number or name of the wrong type to
        // the throw below. A property listed twice for one handle keeps its last value.
        const auto* number = std::get_if<uint32_t>(&element.value.variant());
        const auto* name = std::get_if<std::string>(&element.value.variant());
        if (element.propertyCode == LookNumber && number) {
            numbers[element.objectHandle] = *number;
        } else if (element.propertyCode == LookName && name) {
            names[element.objectHandle] = *name;
        } else {
            throw LibkavroException(fmt::format("Unexpected value type {} of look property {}",
                                                textOf(element.value.getDataType()), element.propertyCode),
                                    ResultCode::DATA_INVALID);
        }
    }
    std::map<uint32_t, KavroLook> looks;
    // For example, handle 5 with number 12 and name "Warm" gives looks[5] = {"00000012", "Warm"}.
    // Both maps were filled with the same handles, so the name lookup adds nothing.
    for (const auto& [handle, number] : numbers) looks.emplace(handle, KavroLook{formatLookId(number), names[handle]});
    return looks;
}

std::map<uint32_t, KavroLook> IPPTLooksManager::_getAvailableLooks() const {
    const auto bytes = _execute(IPPTOpCode::KAGetLookList, {0xFFFF, 0xFFFFFFFF});
    return decodeLookList(bytes);
}

std::vector<KavroLook> IPPTLooksManager::getLooks() const {
    std::vector<KavroLook> looks;
    // The temporary map lives until the loop ends, so its looks can be moved out. The handles are
    // dropped, as callers name a look by its id.
    for (auto& [handle, look] : _getAvailableLooks()) looks.push_back(std::move(look));
    return looks;
}

IPPTStreamType IPPTLooksManager::_getSupportedStreams() const {
    // Taken before the cache is looked at, so a lost connection throws even when a value is known.
    const auto connection = _getConnectionService();
    std::lock_guard lock(_mutex);
    // On USB no camera event tells of a change, so a cached value could be stale for the connection's life.
    if (_supportedStreamsKnown && !connection->isCableConnection()) return _supportedStreams;
    // The mutex stays held during this request. A change reported meanwhile waits and is stored
    // afterwards, instead of being overwritten by the older value read here.
    const auto bytes = _execute(IPPTOpCode::GetDevicePropValue, {codeValue(IPPTPropCode::SupportedStreams)});
    _supportedStreams = static_cast<IPPTStreamType>(deserializeIPPT<uint32_t>(std::span<const uint8_t>(bytes)));
    // Set only after the read and its decoding succeeded; a throw above leaves the flag as it was.
    _supportedStreamsKnown = true;
    return _supportedStreams;
}

// Stores the reported value without asking the camera, but waits while a read in
// `_getSupportedStreams` holds the mutex.
void IPPTLooksManager::onSupportedStreamsChanged(IPPTStreamType type) {
    std::lock_guard lock(_mutex);
    _supportedStreams = type;
    _supportedStreamsKnown = true;
}

std::optional<KavroLook> IPPTLooksManager::getActiveLook() const {
    const bool video = isVideoStream(static_cast<uint32_t>(_getSupportedStreams()));
    const auto bytes = _execute(IPPTOpCode::GetDevicePropValue,
                                {codeValue(video ? IPPTPropCode::ActiveVideoLook : IPPTPropCode::ActivePhotoLook)});
    const uint32_t handle = deserializeIPPT<uint32_t>(std::span<const uint8_t>(bytes));
    // Zero stands for no active look. `uploadLook` gives out handles from 1 upwards, so it never
    // creates a look with this one.
    if (handle == 0) return std::nullopt;
    const auto looks = _getAvailableLooks();
    const auto found = looks.find(handle);
    // The camera named a look that its own listing lacks. That is reported as an error, to keep it
    // apart from having no active look.
    if (found == looks.end())
        throw LibkavroException("Could not find object handle of active look in available looks",
                                ResultCode::DOES_NOT_EXIST);
    return found->second;
}

uint32_t IPPTLooksManager::_findLook(const std::string& id) const {
    const auto looks = _getAvailableLooks();
    // Numbers are compared, not texts, so "12" finds the look listed as "00000012". An id that is
    // no valid number skips the search and ends as not found.
    if (const auto number = lookNumberOf(id)) {
        for (const auto& [handle, look] : looks) {
            if (parseLookId(look.id) == *number) return handle;
        }
    }
    throw LibkavroException(fmt::format("Could not find available look with ID {}", id), ResultCode::DOES_NOT_EXIST);
}

void IPPTLooksManager::setActiveLook(const std::string& id) {
    // Resolved first, so an unknown id throws before the streams are read or anything is changed.
    const uint32_t handle = _findLook(id);
    const bool video = isVideoStream(static_cast<uint32_t>(_getSupportedStreams()));
    _execute(IPPTOpCode::KASetActiveLook, {handle, video ? VideoSlot : PhotoSlot});
}

// The lookup throws for an unknown id before the delete request is built.
void IPPTLooksManager::deleteLook(const std::string& id) { _execute(IPPTOpCode::KADeleteLook, {_findLook(id)}); }

void IPPTLooksManager::uploadLook(const std::string& id, const std::string& name, const std::vector<uint8_t>& lutData,
                                  const std::vector<uint8_t>& iconData) {
    // Parsed first: the collision check compares numbers.
    const uint32_t number = parseLookId(id);
    // The new handle is one above the largest in use: handles 3 and 7 give 8, an empty listing
    // gives 1.
    uint32_t largest = 0;
    for (const auto& [handle, look] : _getAvailableLooks()) {
        if (parseLookId(look.id) == number)
            throw LibkavroException(fmt::format("Look with id {} already exists", id),
                                    ResultCode::LOOK_ID_ALREADY_EXISTS);
        largest = std::max(largest, handle);
    }
    // Without this check the sum below would wrap to 0, the handle that means no look.
    if (largest == UINT32_MAX)
        throw LibkavroException("No object handle is left for a new look", ResultCode::OPERATION_FAILED);
    const uint32_t handle = largest + 1;
    // All four properties carry the same handle, which is what ties them into one look. The number
    // is stored rather than the text, so an upload as "1" is listed as "00000001".
    const std::vector<IPPTObjectProperty> list{{handle, LookNumber, IPPTPropertyValue(number)},
                                               {handle, LookName, IPPTPropertyValue(name)},
                                               {handle, LookIcon, IPPTPropertyValue(iconData)},
                                               {handle, LookTable, IPPTPropertyValue(lutData)}};
    std::vector<uint8_t> bytes;
    serializeIPPT(list, std::back_inserter(bytes));
    _execute(IPPTOpCode::KAUploadLook, {}, std::move(bytes));
}

std::optional<std::string> validateLookId(const std::string& id) {
    // The length first: the pattern is never run over an unbounded text.
    static const std::regex pattern("^[0-9]{1,8}$");
    if (id.size() > MaxIdLength || !std::regex_match(id, pattern))
        return "invalid id provided - must be numeric and max 8 characters";
    return std::nullopt;
}

// The size is counted in bytes and bounded before the pattern runs, as for the id. An empty name
// fails the pattern.
std::optional<std::string> validateLookName(const std::string& name) {
    static const std::regex pattern(R"(^[\w\-\s]{1,64}$)");
    if (name.size() > MaxNameLength || !std::regex_match(name, pattern))
        return "invalid name provided - must be 1-64 characters (mixed case alpha numeric, dash, underscore, spaces)";
    return std::nullopt;
}

// Only emptiness is checked; the content goes to the camera as given.
std::optional<std::string> validateLookData(const std::vector<uint8_t>& lutData) {
    if (lutData.empty()) return "invalid lutData provided";
    return std::nullopt;
}

std::optional<std::string> validateLookIcon(const std::vector<uint8_t>& iconData) {
    if (iconData.empty()) return "invalid iconData provided";
    return std::nullopt;
}

std::optional<std::string> validateKLogLutSlot(KLogLutSlot slot) {
    // An enum variable can hold a number that no enumerator has, so the range 0 to 5 is checked on
    // the number.
    const auto value = static_cast<int32_t>(slot);
    if (value < 0 || value > 5) return "invalid slot provided";
    return std::nullopt;
}

// 12 gives "00000012", while 123456789 keeps its nine digits.
std::string formatLookId(uint32_t number) { return fmt::format("{:08}", number); }

Result makeKavroLooksResult(std::vector<KavroLook> looks, std::optional<std::string> message) {
    auto payload = makeResultPayload();
    payload.looks = std::move(looks);
    return Result(ResultCode::SUCCESS, std::move(payload), std::move(message));
}

ResultCode operationResultToResultCode(const IPPTOperationResult& result) {
    const auto& failed = result.getFailedData();
    return failed ? operationFailedDataToResultCode(*failed) : qCommandResultToResultCode(result);
}

} // namespace libkavro
