/*
 * Turns requests for camera values into single PTP operations on the task queue and decodes the
 * raw bytes that come back. A read picks an operation code and a handler, `_queueOperation` builds
 * and queues the operation, and the handler checks the length of the data before it takes bytes
 * out. Lens data takes another path: its handler copies the response into a record under a mutex,
 * and the two aperture getters read that record without asking the camera. Camera changes enter
 * through `refresh`, which merges repeated reads of the same operation.
 */
#include "connection/IPPTInfoServiceImpl.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "foundation/IPPTCodeNames.h"
#include "foundation/IPPTString.h"
#include "foundation/Logging.h"
#include "foundation/StringUtils.h"
#include "foundation/Version.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/ptp/IPPTQOperationBuilder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace libkavro {

namespace {

// Where the lens record keeps the two values the setting service reads.
constexpr size_t ApertureExtremaOffset = 68;
// The four bytes at 68 to 71 and this one at 72 lie inside the 101 bytes of the record, so the
// getters need no length check.
constexpr size_t ApertureStepOffset = 72;

// A read that could not be queued, a refused one and an unreadable response all end in this same
// result, so the caller cannot tell them apart by its code.
Result failed() { return Result(ResultCode::OPERATION_FAILED, makeResultPayload()); }

// Accepts an empty callback, which the device-info read allows. Handlers that call
// `callback->result` directly are queued only after their method has checked the callback.
void answer(const std::shared_ptr<ResultCallback>& callback, const Result& result) {
    if (callback) callback->result(result);
}

// Tells a merged re-read that its answer came, whatever it was.
class AnsweredCallback final : public ResultCallback {
public:
    explicit AnsweredCallback(std::function<void()> answered) : _answered(std::move(answered)) {}
    // The result is ignored, so a failed read ends the wait just as a successful one does.
    void onResult(const Result&) override { _answered(); }

private:
    const std::function<void()> _answered;
};

// The bytes of a fixed-width text field before its first zero byte.
std::string fixedText(const std::vector<uint8_t>& data, size_t offset, size_t width) {
    // The caller guarantees that offset + width lies within the data. For the credentials the
    // furthest field ends at 36 + 64 = 100, which the size check in `getWifiCredentials` covers.
    const auto first = data.begin() + static_cast<std::ptrdiff_t>(offset);
    // Without a zero byte the search stops at the field's end, so a name that fills all 32 bytes
    // is kept whole.
    const auto last = std::find(first, first + static_cast<std::ptrdiff_t>(width), uint8_t{0});
    return std::string(first, last);
}

// The credentials block and the PTP string behind it, read up to the data's end; empty when the string runs
// past it or is no valid UTF-16.
std::optional<WifiCredentials> parseCredentials(const std::vector<uint8_t>& data, IPPTOpCode code) {
    WifiCredentials credentials;
    // The two operations keep the encryption flag at different bytes, which is why the code must
    // be the one the data was requested with. The text fields sit at the same offsets for both.
    const size_t flagOffset = code == IPPTOpCode::KaGetWifiCredentials ? 1 : 2;
    credentials.encryption = data[flagOffset] != 0 ? WifiEncryption::WEP : WifiEncryption::WPA;
    credentials.ssid = fixedText(data, 4, 32);
    credentials.password = fixedText(data, 36, 64);
    try {
        // The caller passes only data longer than the block, so the cursor starts at byte 100 with
        // at least one byte left to read.
        IPPTByteCursor cursor(data.data() + CredentialsBlockSize, data.data() + data.size());
        credentials.extraText = detail::readIPPTString(cursor);
    } catch (const LibkavroException&) {
        return std::nullopt;
    } catch (const std::range_error&) {
        return std::nullopt;
    }
    return credentials;
}

} // namespace

IPPTInfoServiceImpl::IPPTInfoServiceImpl(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                         const std::shared_ptr<QueueServiceImpl>& queueService,
                                         const std::shared_ptr<ToolService>& toolService, const std::string& cameraName)
    : InfoServiceImpl(toolService), _connection(connection), _queueService(queueService) {
    if (!toolService) throw std::invalid_argument("IPPTInfoServiceImpl needs ToolService in constructor!");
    // A missing connection is tolerated: the details then come from a default device info, and
    // `cableConnection` is false.
    const IPPTDeviceInfo deviceInfo = connection ? connection->getDeviceInfo() : IPPTDeviceInfo{};
    _cameraModelDetails.cameraName = cameraName;
    _cameraModelDetails.modelName = deviceInfo.model;
    _cameraModelDetails.serialNumber = deviceInfo.serialNumber;
    _cameraModelDetails.firmwareVersion = prettyPrintFirmwareVersion(deviceInfo.deviceVersion);
    // The camera is looked up by the model text the device reports; `cameraName` is only stored.
    const Camera camera = toolService->getCamera(deviceInfo.model);
    _cameraModelDetails.model = camera.model;
    _cameraModelDetails.connectionMethods = camera.connectionMethods;
    _cameraModelDetails.cableConnection = connection && connection->isCableConnection();
    // Has to come after the assignments above, because it reads the model and the firmware text
    // from the details.
    _computeSupportedFeatures();
}

void IPPTInfoServiceImpl::_computeSupportedFeatures() {
    using enum CameraModel;
    const CameraModel model = _cameraModelDetails.model;
    const auto oneOf = [model](std::initializer_list<CameraModel> models) {
        return std::find(models.begin(), models.end(), model) != models.end();
    };
    // The set is assigned here and only added to below. For example, a KAVRO_ZEMPO ends with these
    // two plus SELF_TIMER, while a KAVRO_NUBREX whose firmware compares at or above "1.2.0" ends
    // with seven features.
    _supportedFeatures = {Feature::LIVE_VIEW_ZOOM, Feature::LIVE_VIEW_PHOTO_THUMBNAIL};
    if (oneOf({KAVRO_TRODA, KAVRO_TRODA7, KAVRO_NUBREX, KAVRO_GORVANTE, KAVRO_MULDEX})) {
        _supportedFeatures.insert({Feature::AUTO_FOCUS, Feature::AUTO_FOCUS_MODE_TOUCH, Feature::VIDEO_RECORDING});
    }
    if (oneOf({KAVRO_NUBREX, KAVRO_GORVANTE})) _supportedFeatures.insert(Feature::AUTO_FOCUS_MODE_AUTO);
    // A firmware text that does not compare in order with "1.2.0" adds nothing.
    if (model == KAVRO_NUBREX && (Version(_cameraModelDetails.firmwareVersion) <=> Version("1.2.0")) >= 0) {
        _supportedFeatures.insert(Feature::KAVRO_LOOKS);
    }
    if (model == KAVRO_GORVANTE) _supportedFeatures.insert(Feature::KAVRO_LOOKS);
    if (oneOf({KAVRO_ZEMPO, KAVRO_TEVU, KAVRO_FESK})) _supportedFeatures.insert(Feature::SELF_TIMER);
}

std::shared_ptr<Task> IPPTInfoServiceImpl::getInfo(InfoType type, Priority priority,
                                                   std::shared_ptr<ResultCallback> callback) {
    switch (type) {
    case InfoType::REMAINING_VIDEO_TIME:
        // Answered before the method returns, so the empty task that follows does not mean the
        // callback is still waiting.
        answer(callback, Result(ResultCode::OPERATION_NOT_SUPPORTED, makeResultPayload()));
        return nullptr;
    case InfoType::REMAINING_IMAGES: return getRemainingImages(priority, std::move(callback));
    default: return getBatteryLevel(priority, std::move(callback));
    }
}

std::shared_ptr<Task> IPPTInfoServiceImpl::_queueOperation(IPPTOpCode code, Priority priority, Handler handler,
                                                           bool secret) {
    return _queueOperation(code, {}, priority, std::move(handler), secret);
}

std::shared_ptr<Task> IPPTInfoServiceImpl::_queueOperation(IPPTOpCode code, std::vector<uint32_t> arguments,
                                                           Priority priority, Handler handler, bool secret) {
    // Both are held only for the length of this call. An empty return means the handler will never
    // run, so the caller has to answer its callback itself.
    const auto connection = _connection.lock();
    const auto queue = _queueService.lock();
    if (!connection || !queue) return nullptr;
    IPPTQOperationBuilder builder;
    builder.operationCode(code).arguments(std::move(arguments));
    if (secret) builder.secretData();
    auto operation = builder.build(connection);
    // Installed before the operation is queued, since it may finish before this method returns. A
    // callback can therefore hear its result before the caller holds the task.
    operation->onFinishedAsync = std::move(handler);
    auto task = queue->createTask(priority);
    queue->getQHandler()->add(queue->createQTaskFromTask(task, {std::move(operation)}, QTask::Tag::NONE));
    return task;
}

std::shared_ptr<Task> IPPTInfoServiceImpl::getBatteryLevel(Priority priority,
                                                           std::shared_ptr<ResultCallback> callback) {
    std::shared_ptr<Task> task;
    // Without a callback nothing is sent to the camera, and the task stays empty.
    if (callback) {
        task = _queueOperation(IPPTOpCode::GetDevicePropValue, {codeValue(IPPTPropCode::BatteryLevel)}, priority,
                               [callback](const IPPTOperationResult& result) {
                                   const auto* data = result.dataIfSucceeded();
                                   if (!data) {
                                       LogStream::error(DefaultLogTag) << "Error reading battery level.";
                                       return callback->result(failed());
                                   }
                                   if (data->empty()) {
                                       LogStream::error(DefaultLogTag) << "Battery level response cannot be read!";
                                       return callback->result(failed());
                                   }
                                   // The first byte is the level; a byte of 0x57 is reported as
                                   // 87. Held as an int, it is logged as a number and not as a
                                   // character.
                                   const int level = (*data)[0];
                                   LogStream::debug(DefaultLogTag) << "Battery level is: " << level << "%";
                                   callback->result(makeIntegerResult(level));
                               });
    }
    // The handler took a copy of the callback, so it is still usable here. Either a task exists
    // and the handler answers, or none exists and this line does; the two never both happen.
    if (!task) answer(callback, failed());
    return task;
}

std::shared_ptr<Task> IPPTInfoServiceImpl::getRemainingImages(Priority priority,
                                                              std::shared_ptr<ResultCallback> callback) {
    std::shared_ptr<Task> task;
    if (callback) {
        task = _queueOperation(IPPTOpCode::GetDevicePropValue, {codeValue(IPPTPropCode::RemainingImagesCount)},
                               priority, [callback](const IPPTOperationResult& result) {
                                   const auto* data = result.dataIfSucceeded();
                                   if (!data) {
                                       LogStream::error(DefaultLogTag) << "Error reading remaining images.";
                                       return callback->result(failed());
                                   }
                                   // Two bytes are needed for the count; extra bytes are ignored.
                                   if (data->size() < 2) {
                                       LogStream::error(DefaultLogTag) << "Remaining images response cannot be read!";
                                       return callback->result(failed());
                                   }
                                   // Little-endian, low byte first: the bytes 0x2C 0x01 give 0x2C
                                   // | 0x100 = 300. The range is 0 to 65535.
                                   const int count = (*data)[0] | ((*data)[1] << 8);
                                   LogStream::debug(DefaultLogTag) << "Remaining images value: " << count;
                                   callback->result(makeIntegerResult(count));
                               });
    }
    if (!task) answer(callback, failed());
    return task;
}

std::shared_ptr<Task> IPPTInfoServiceImpl::getDeviceInfo(std::shared_ptr<ResultCallback> callback) {
    LogStream::debug(DefaultLogTag) << "Retrieving device info...";
    const std::weak_ptr<IPPTConnectionServiceImpl> weakConnection = _connection;
    auto task = _queueOperation(IPPTOpCode::GetDeviceInfo, Priority::NORMAL,
                                [callback, weakConnection](const IPPTOperationResult& result) {
                                    const auto* data = result.dataIfSucceeded();
                                    if (!data) return answer(callback, failed());
                                    if (data->size() <= 7) {
                                        LogStream::error(DefaultLogTag) << "Failed to get device info data set";
                                        return answer(callback, failed());
                                    }
                                    // If the connection is gone by now, nothing is stored and no
                                    // event is fired, but the read still answers SUCCESS.
                                    if (const auto connection = weakConnection.lock()) {
                                        try {
                                            // Data that does not parse throws. The handler then
                                            // answers with a failure and returns before the event,
                                            // so no change is announced for it.
                                            connection->setDeviceInfoData(*data);
                                        } catch (const LibkavroException&) {
                                            LogStream::error(DefaultLogTag) << "Failed to get device info data set";
                                            return answer(callback, failed());
                                        }
                                        // Fired after the new data is set, so that a listener
                                        // asking the connection for its device info does not find
                                        // the old one.
                                        connection->fireEvent(EventType::DEVICE_INFO_CHANGED);
                                    }
                                    answer(callback, Result(ResultCode::SUCCESS, makeResultPayload()));
                                });
    if (!task) {
        LogStream::debug(DefaultLogTag) << "Retrieving device info failed";
        answer(callback, failed());
    }
    return task;
}

std::shared_ptr<Task> IPPTInfoServiceImpl::getWifiCredentials(std::shared_ptr<ResultCallback> callback) {
    std::shared_ptr<Task> task;
    // Needed here to choose the operation. `_queueOperation` locks the connection again and may
    // find it gone by then, in which case the failure answer at the end applies.
    const auto connection = _connection.lock();
    if (callback && connection) {
        const IPPTOpCode code = connection->getCameraConfig().hasFlag(CameraFlag::WIFI_CREDENTIALS_OPERATION)
                                    ? IPPTOpCode::KaGetWifiCredentials
                                    : IPPTOpCode::KaGetCredentials;
        // The handler captures the code because the flag's position in the response depends on it.
        // The closing `true` marks the operation's data as secret; keep it, and keep response
        // bytes out of the log lines here.
        task = _queueOperation(
            code, Priority::NORMAL,
            [callback, code](const IPPTOperationResult& result) {
                const auto* data = result.dataIfSucceeded();
                if (!data) return callback->result(failed());
                std::optional<WifiCredentials> credentials;
                // A response of exactly 100 bytes holds the block but nothing of the string behind
                // it, so it is refused; from 101 bytes on, the parser decides.
                if (data->size() > CredentialsBlockSize) credentials = parseCredentials(*data, code);
                if (!credentials) {
                    LogStream::error(DefaultLogTag)
                        << (code == IPPTOpCode::KaGetWifiCredentials ? "GetWifiCredentials response could not be read"
                                                                     : "GetCredentials response could not be read");
                    return callback->result(failed());
                }
                callback->result(makeWifiCredentialsResult(std::move(credentials)));
            },
            true);
    }
    if (!task) answer(callback, failed());
    return task;
}

std::shared_ptr<Task> IPPTInfoServiceImpl::syncLensInformation() { return _queueLensRead(nullptr); }

void IPPTInfoServiceImpl::refresh(IPPTOpCode code) {
    const std::weak_ptr<IPPTInfoServiceImpl> weakService = weak_from_this();
    if (code == IPPTOpCode::GetLensParameter) {
        // The request is told whether a read was really queued: false when the service is gone or
        // its connection or queue is. `answer` is captured by copy because the reference ends with
        // this call, long before the camera replies.
        _rereads.request(code, [weakService](const Rereads::Answer& answer) {
            const auto service = weakService.lock();
            return service && service->_queueLensRead([answer] { answer.done(); }) != nullptr;
        });
    } else if (code == IPPTOpCode::GetDeviceInfo) {
        // Unlike the lens read, `getDeviceInfo` answers its callback even when nothing can be
        // queued, so `done()` then runs before this returns false.
        _rereads.request(code, [weakService](const Rereads::Answer& answer) {
            const auto service = weakService.lock();
            return service &&
                   service->getDeviceInfo(std::make_shared<AnsweredCallback>([answer] { answer.done(); })) != nullptr;
        });
    }
}

std::shared_ptr<Task> IPPTInfoServiceImpl::_queueLensRead(std::function<void()> answered) {
    const std::weak_ptr<IPPTInfoServiceImpl> weakService = weak_from_this();
    return _queueOperation(IPPTOpCode::GetLensParameter, Priority::HIGH,
                           [weakService, answered](const IPPTOperationResult& result) {
                               // Stored first, so whoever `answered` tells finds the new record.
                               // The storing function is static and takes the service weakly, so
                               // `answered` still runs when the service is gone or the read
                               // failed.
                               _storeLensParameters(weakService, result);
                               if (answered) answered();
                           });
}

void IPPTInfoServiceImpl::_storeLensParameters(const std::weak_ptr<IPPTInfoServiceImpl>& weakService,
                                               const IPPTOperationResult& result) {
    const auto* data = result.dataIfSucceeded();
    // A failed or short response leaves the previous record in place.
    if (!data) return;
    if (data->size() < LensParametersSize) {
        LogStream::error(DefaultLogTag) << "Lens info response cannot be read!";
        return;
    }
    const auto service = weakService.lock();
    if (!service) return;
    {
        // The lock covers only the copy, so a getter sees either the old record or the new one,
        // never a mix. Longer responses are accepted and cut to the first 101 bytes.
        std::lock_guard lock(service->_lensMutex);
        std::copy_n(data->begin(), LensParametersSize, service->_lensParameters.begin());
    }
    LogStream::debug(DefaultLogTag) << "Updated Lens Parameters!";
}

// Returns 0 until a lens read has succeeded, because the record starts zeroed.
uint8_t IPPTInfoServiceImpl::getCurrentApertureStep() {
    std::lock_guard lock(_lensMutex);
    return _lensParameters[ApertureStepOffset];
}

// Takes the lock separately from `getCurrentApertureStep`, so a lens read finishing between the
// two calls can make their values come from different records.
uint32_t IPPTInfoServiceImpl::getCurrentApertureExtrema() {
    std::lock_guard lock(_lensMutex);
    const uint8_t* bytes = _lensParameters.data() + ApertureExtremaOffset;
    // Little-endian: the bytes 0x10 0x01 0x00 0x02 give 0x02000110. Each byte is widened to 32
    // unsigned bits before its shift, so a high bit in the last byte does not land in the sign of
    // an int.
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

} // namespace libkavro
