#pragma once

#include "foundation/CameraRecords.h"
#include "foundation/Enums.h"
#include "foundation/IPPTStreamType.h"
#include "foundation/LibraryMutex.h"
#include "foundation/Result.h"
#include "queue/ptp/IPPTOperation.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace libkavro {

class ConnectionServiceImpl;

// The looks stored on the camera: each is an object with a look number, a name, an icon and look-up-table data.
// Every operation lists the camera's looks afresh (no defined order) and blocks on the camera on the calling thread
// (the connection's queue worker); failures throw `LibkavroException` and are never retried.
//
// - Look ids are the look number in at least eight decimal digits; a given id is taken as a number, so "1" and
//   "00000001" name the same look.
// - The active look is kept apart for photo and video, chosen by the camera's supported stream. That is cached
//   from the first read or the first `onSupportedStreamsChanged`; on USB, where no camera event arrives, it is read
//   on every use.
// - Nothing guards the span between an upload's listing and its request against other clients.
//
// Threads: the operations run on one thread at a time; `onSupportedStreamsChanged` may come from any thread.
// `_mutex` is a leaf lock, held during the supported-streams read.
class IPPTLooksManager {
public:
    explicit IPPTLooksManager(const std::weak_ptr<ConnectionServiceImpl>& connectionService);

    std::vector<KavroLook> getLooks() const;
    // Empty when the camera has no active look.
    std::optional<KavroLook> getActiveLook() const;
    void setActiveLook(const std::string& id);
    void deleteLook(const std::string& id);
    void uploadLook(const std::string& id, const std::string& name, const std::vector<uint8_t>& lutData,
                    const std::vector<uint8_t>& iconData);

    void onSupportedStreamsChanged(IPPTStreamType type);

private:
    std::map<uint32_t, KavroLook> _getAvailableLooks() const;
    // The handle of the first look whose number `id` names; throws DOES_NOT_EXIST when there is none.
    uint32_t _findLook(const std::string& id) const;
    IPPTStreamType _getSupportedStreams() const;
    std::vector<uint8_t> _execute(IPPTOpCode code, std::vector<uint32_t> arguments,
                                  std::vector<uint8_t> payload = {}) const;
    std::shared_ptr<ConnectionServiceImpl> _getConnectionService() const;

    const std::weak_ptr<ConnectionServiceImpl> _connectionService;
    // Guards `_supportedStreams` and `_supportedStreamsKnown`; a leaf lock.
    mutable LibraryMutex _mutex;
    mutable IPPTStreamType _supportedStreams = IPPTStreamType::NONE;
    mutable bool _supportedStreamsKnown = false;
};

// The looks of a listing by object handle: a look for every handle listed, its number from 0xD861 (UINT32) and its
// name from 0xDC44 (STR), 0 and empty when absent; other properties are ignored. Throws DATA_INVALID for a list that
// does not decode (a name that is not UTF-16 included) or a look property of another type.
std::map<uint32_t, KavroLook> decodeLookList(std::span<const uint8_t> bytes);

// Each validator gives the error text of an invalid argument, empty for a valid one.
std::optional<std::string> validateLookId(const std::string& id);
std::optional<std::string> validateLookName(const std::string& name);
std::optional<std::string> validateLookData(const std::vector<uint8_t>& lutData);
std::optional<std::string> validateLookIcon(const std::vector<uint8_t>& iconData);
std::optional<std::string> validateKLogLutSlot(KLogLutSlot slot);

// The look number in decimal, padded to eight digits with leading zeros; longer numbers in full.
std::string formatLookId(uint32_t number);
// SUCCESS with a payload carrying the looks, and `message`.
Result makeKavroLooksResult(std::vector<KavroLook> looks, std::optional<std::string> message = std::nullopt);
// The code of a finished operation: from its failure data when it has some, else from its status.
ResultCode operationResultToResultCode(const IPPTOperationResult& result);

} // namespace libkavro
