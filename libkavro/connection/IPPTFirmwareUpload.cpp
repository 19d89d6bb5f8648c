#include "connection/IPPTConnectionServiceImpl.h"
#include "connection/IPPTInfoServiceImpl.h"
#include "foundation/Logging.h"
#include "queue/engine/DeliveryLine.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/engine/TaskResultHelpers.h"
#include "queue/ptp/IPPTQOperationBuilder.h"

#include <fmt/format.h>

#include <fstream>
#include <limits>
#include <variant>

namespace libkavro {

const std::unordered_map<uint16_t, ResultCode> uploadStatusToResponseCode{
    {0, ResultCode::SUCCESS},          {1, ResultCode::BATTERY_LOW},
    {2, ResultCode::FIRMWARE_TOO_OLD}, {3, ResultCode::WRONG_FIRMWARE_TYPE},
    {4, ResultCode::CAMERA_NOT_IDLE},  {5, ResultCode::WRONG_HASH},
    {6, ResultCode::NO_FREE_MEMORY},   {7, ResultCode::DATA_INVALID},
    {8, ResultCode::GENERAL_ERROR},
};

namespace {

// The header check, when the header transaction has finished. A refusal that names its reason fails the task
// with that reason's code; one whose reason maps to SUCCESS is no verdict the upload can report, so it fails
// like a refusal without one, with the transaction's own failure.
void checkFirmwareHeader(const IPPTOperationResult& result, const std::vector<uint32_t>& responseParams) {
    if (result.status == QCommandResult::Status::SUCCESS || result.status == QCommandResult::Status::OBSOLETE) {
        LogStream::info(DefaultLogTag) << "firmware check success - uploading firmware binary..";
        return;
    }
    if (responseParams.size() == 1) {
        const auto found = uploadStatusToResponseCode.find(static_cast<uint16_t>(responseParams[0]));
        const ResultCode code = found != uploadStatusToResponseCode.end() ? found->second : ResultCode::UNKNOWN_ERROR;
        if (code != ResultCode::SUCCESS) {
            LogStream::error(DefaultLogTag) << "firmware upload check failed: " << code;
            throw LibkavroException("firmware upload check failed", code);
        }
    }
    LogStream::error(DefaultLogTag) << "firmware upload check failed with unknown error";
}

// What ended an upload that did not succeed, with the code of what failed and a message naming it: the exception
// that ended a transaction (a stalled or lost camera, a file that failed to read, the header check's verdict), or the
// camera's refusal.
Result uploadFailure(const QTaskResult& result) {
    const auto& failed = result.getFailedData();
    if (failed && failed->exception) return resultFromException(failed->exception);
    const auto operation =
        failed ? getOperationFailedDataFromTaskFailedData<IPPTOperationFailedData>(*failed) : std::nullopt;
    if (operation && operation->exception) return resultFromException(operation->exception);
    if (operation && operation->responseCode) {
        const auto code = static_cast<uint16_t>(*operation->responseCode);
        const auto name = IPPTCodeNames::respCodeToString.find(*operation->responseCode);
        return Result(ResultCode::OPERATION_FAILED, std::nullopt,
                      fmt::format("the camera refused the firmware upload with {} (0x{:04x})",
                                  name == IPPTCodeNames::respCodeToString.end() ? "an unknown response" : name->second,
                                  code));
    }
    // A task ended without a failing transaction: cancelled, or dropped by its queue.
    return Result(ResultCode::OPERATION_FAILED, std::nullopt, "the firmware upload did not finish");
}

// Hands the upload's updates to the application's callback in the order given, each on a completion thread: the
// image's progress comes on the task queue's worker while its transaction holds the command channel, and a
// callback that disconnects (or runs any operation) there would wait for that channel, or for a disconnect that
// waits for it. The updates do not go through the listener's line: a listener that started the upload and waits
// for its end holds that line, whose later jobs wait for it. This line holds itself and what it delivers: an
// application that let go of the library meanwhile still hears every update, the final one last.
std::function<void(ProgressUpdate)> updatesFor(const std::shared_ptr<ProgressCallback>& callback) {
    return [callback, line = DeliveryLine::make()](ProgressUpdate update) {
        line->post([callback, update = std::move(update)] { callback->update(update); });
    };
}

// A firmware file opened for the upload: its header read, the stream back at its start.
struct FirmwareFile {
    std::shared_ptr<std::ifstream> stream;
    std::vector<uint8_t> header;
    uint32_t size = 0;
};

// The file opened and its header read, or the text to fail the upload with.
std::variant<FirmwareFile, std::string> openFirmwareFile(const std::string& path) {
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary | std::ios::ate);
    if (!file->is_open()) return "Could not open firmware file: '" + path + "'";
    const std::streamoff size = file->tellg();
    LogStream::debug(DefaultLogTag) << "Firmware file is " << size << " bytes";
    file->seekg(0);
    if (size < static_cast<std::streamoff>(FirmwareHeaderSize)) return std::string("Firmware file is too small");
    // Both transactions announce the size in 32 bits; a larger file would be announced short.
    if (size > std::numeric_limits<uint32_t>::max()) return std::string("Firmware file is too large");
    std::vector<uint8_t> header(FirmwareHeaderSize);
    if (!file->read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()))) {
        return std::string("Failed reading header");
    }
    file->seekg(0);
    return FirmwareFile{std::move(file), std::move(header), static_cast<uint32_t>(size)};
}

// The header transaction, checked when it ends, then the image's, which reports its progress through `update`.
std::vector<std::shared_ptr<QCommand>> firmwareOperations(const std::shared_ptr<IPPTOperationConnection>& connection,
                                                          FirmwareFile file,
                                                          const std::function<void(ProgressUpdate)>& update) {
    IPPTQOperationBuilder builder;
    builder.operationCode(IPPTOpCode::KAFirmwareUpdate).arguments({0, file.size}).payload(std::move(file.header));
    auto headerOperation = builder.build(connection);
    // The operation owns its callback, so the raw pointer lives as long as the callback can run.
    headerOperation->onFinished = [operation = headerOperation.get()](const IPPTOperationResult& result) {
        checkFirmwareHeader(result, operation->responseParams);
    };

    auto imageOperation = IPPTQOperationBuilder()
                              .operationCode(IPPTOpCode::KAFirmwareUpdate)
                              .arguments({1, file.size})
                              .payloadFile(std::move(file.stream))
                              .build(connection);
    imageOperation->onProgress = [update](uint16_t percent) {
        update({ProgressUpdateStatus::IN_PROGRESS, percent, std::nullopt, std::nullopt});
    };
    return {std::move(headerOperation), std::move(imageOperation)};
}

} // namespace

std::shared_ptr<Task> IPPTInfoServiceImpl::uploadFirmware(const std::string& path, const std::string& version,
                                                          std::shared_ptr<ProgressCallback> callback) {
    if (!callback) return nullptr;
    if (_firmwareUploadRunning.exchange(true)) {
        LogStream::error(DefaultLogTag) << "cannot upload firmware, firmware upload already in progress";
        return nullptr;
    }
    const auto fail = [this, &callback](const std::string& text) -> std::shared_ptr<Task> {
        _firmwareUploadRunning = false;
        LogStream::error(DefaultLogTag) << text;
        callback->update({ProgressUpdateStatus::ERROR, 0, text, ResultCode::OPERATION_FAILED});
        return nullptr;
    };

    const auto connection = _connection.lock();
    if (!connection) return fail("connectionService nullptr");
    const auto queue = connection->getQueueService();
    if (!queue) return fail("queueService nullptr");

    LogStream::info(DefaultLogTag) << "Preparing firmware upload (path: " << path << " version: " << version << ")";
    auto opened = openFirmwareFile(path);
    if (const auto* failure = std::get_if<std::string>(&opened)) return fail(*failure);
    const auto update = updatesFor(callback);
    auto operations = firmwareOperations(connection, std::get<FirmwareFile>(std::move(opened)), update);

    LogStream::debug(DefaultLogTag) << "Queueing firmware upload tasks";
    auto task = queue->createTask(Priority::HIGH);
    auto queued = queue->createQTaskFromTask(task, std::move(operations), QTask::Tag::NONE);
    // Holds the service until the final update; the queue answers every task once, also when it drops it.
    // The final update follows the progress through the same hand-off, so it comes last.
    queued->onFinished = [self = shared_from_this(), update](const QTaskResult& result) {
        self->_firmwareUploadRunning = false;
        if (result.status == QCommandResult::Status::SUCCESS) {
            LogStream::info(DefaultLogTag) << "Firmware upload successful";
            update({ProgressUpdateStatus::SUCCESS, 100, std::nullopt, ResultCode::SUCCESS});
            return;
        }
        const Result failure = uploadFailure(result);
        LogStream::error(DefaultLogTag) << "Firmware upload failure: " << failure.code << ": "
                                        << failure.message.value_or("");
        update({ProgressUpdateStatus::ERROR, std::nullopt, failure.message, failure.code});
    };
    queue->getQHandler()->add(queued);
    return task;
}

} // namespace libkavro
