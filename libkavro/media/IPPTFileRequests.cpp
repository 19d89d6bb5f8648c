#include "media/IPPTFileRequests.h"

#include "connection/IPPTConnectionServiceImpl.h"

#include "disk/ResponseFileWriter.h"
#include "files/MediaUtils.h"
#include "foundation/Logging.h"
#include "media/IPPTMediaServiceImpl.h"
#include "media/MediaAnswers.h"
#include "media/MediaObjectFiles.h"
#include "media/OwnedPart.h"
#include "queue/engine/ApplicationDoor.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/engine/TaskResultHelpers.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "queue/ptp/PtpIpPackets.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace libkavro {

using media_answers::answerThroughDoor;
using media_answers::failure;

namespace {

constexpr uint8_t VideoThumbMargin = 18;
constexpr uint8_t PhotoThumbMargin = 8;

// Closes a writer that may never have opened its file (no byte arrived); a failed close marks it failed.
void closeWriter(ResponseFileWriter& writer) {
    if (writer.bytesWritten() == 0 && !writer.failed()) return;
    try {
        writer.close();
    } catch (const std::exception&) { // never opened: nothing to close
    }
}

} // namespace

IPPTFileRequests::IPPTFileRequests(IPPTMediaServiceImpl& service, MediaCatalogue& catalogue, const MediaCache& cache,
                                   std::weak_ptr<IPPTConnectionServiceImpl> connection,
                                   std::weak_ptr<QueueServiceImpl> queue)
    : _service(service),
      _catalogue(catalogue),
      _cache(cache),
      _connection(std::move(connection)),
      _queueService(std::move(queue)) {}

SubTask IPPTFileRequests::makeLoadThumbNailSubTask(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file,
                                                   const std::shared_ptr<LoadProgress>& progress) {
    const auto connection = _connection.lock();
    const auto queue = _queueService.lock();
    if (!connection || !queue || !object) return SubTask::make(failure(ResultCode::OPERATION_FAILED));
    const FileFormat format = file.format;
    const std::weak_ptr<IPPTFileRequests> weakSelf = weakPartOf(_service, *this);
    const std::weak_ptr<IPPTConnectionServiceImpl> weakConnection = connection;
    auto [subTask, state] = SubTask::make({});
    // The sub-task holds one result: the first stored; a task cancelled before it built its request stores the
    // failure from its completion.
    const auto stored = std::make_shared<std::atomic<bool>>(false);
    const auto store = [state = state, stored](Result result) {
        if (!stored->exchange(true)) state->addResult(std::move(result));
    };
    // Claims the one result now (a later failure of the task stores nothing) and stores what `produce` gives, run
    // through the door into application code: on a completion thread, never on the task queue's worker.
    const auto storeThroughDoor = [state = state, stored](std::function<Result()> produce) {
        if (stored->exchange(true)) return;
        deliverToApplication([state, produce = std::move(produce)] {
            std::optional<Result> produced;
            try {
                produced = produce();
            } catch (...) {
                produced = failure(ResultCode::OPERATION_FAILED);
            }
            state->addResult(std::move(*produced));
        });
    };
    const auto removal = MediaUtils::getRemovalRequirement(format);

    auto generator = [weakSelf, weakConnection, object, format, progress, store, storeThroughDoor,
                      removal]() -> std::vector<std::shared_ptr<QCommand>> {
        const auto self = weakSelf.lock();
        const auto connection = weakConnection.lock();
        if (!self || !connection) {
            store(failure(ResultCode::OPERATION_FAILED));
            return {};
        }
        std::optional<FileInfo> current;
        ImageOrientation orientation = ImageOrientation::UNKNOWN;
        uint8_t margin = PhotoThumbMargin;
        {
            std::lock_guard lock(self->_catalogue.mutex());
            if (const FileInfo* found = libkavro::getFileInfo(*object, format)) current = *found;
            orientation = object->orientation;
            const FileInfo* main = libkavro::getMainFileInfo(*object);
            if (main && main->format == FileFormat::VIDEO) margin = VideoThumbMargin;
        }
        if (!current) {
            LogStream::error(DefaultLogTag)
                << "IPPTMediaServiceImpl: could not download thumbnail due to missing metadata";
            store(failure(ResultCode::WRITE_ERROR));
            return {};
        }
        const std::string path = self->_cache.downloadPath(*current, false);
        if (path.empty()) { // without it the thumbnail would land beside the working directory
            LogStream::error(DefaultLogTag) << "IPPTMediaServiceImpl: could not determine thumbnail path";
            store(failure(ResultCode::WRITE_ERROR));
            return {};
        }
        // A thumbnail is never larger than a data phase may be in memory: the bound on its file and its deadline.
        auto operation = IPPTQOperationBuilder()
                             .operationCode(IPPTOpCode::GetThumb)
                             .arguments(getThumbnailParameters(*current, format))
                             .dataInLimit(PtpIpMaxDataInMemory)
                             .build(connection);
        const auto writer =
            std::make_shared<ResponseFileWriter>(self->_cache.storeRoot(), path + ".tmp", nullptr, false);
        operation->responseFileWriter = writer;
        operation->obsoleteCheck = [weakSelf, object, format, progress](uint64_t) {
            const auto self = weakSelf.lock();
            return self && self->_service.checkIfMediaObjectLoadIsObsolete(format, object, -1, progress);
        };
        operation->onFinished = [weakSelf, object, format, progress, store, storeThroughDoor, removal, writer, path,
                                 file = *current, orientation, margin](const IPPTOperationResult& result) {
            switch (result.status) {
            case QCommandResult::Status::SUCCESS: {
                try {
                    writer->move(path);
                } catch (const std::exception&) {
                    LogStream::error(DefaultLogTag) << "IPPTMediaServiceImpl: failed to write thumbnail to file";
                    writer->discard();
                    store(failure(ResultCode::WRITE_ERROR));
                    return;
                }
                const auto loaded =
                    makeLoadMediaResult(LoadMediaResult{path, std::nullopt, LoadedFrom::CAMERA, removal});
                if (format == FileFormat::SMALL_THUMB) {
                    // The crop client is the application's: it may ask the library something and wait.
                    storeThroughDoor([weakSelf, object, format, progress, path, file, orientation, margin, loaded] {
                        if (const auto self = weakSelf.lock()) {
                            self->_service.cropCachedThumb(path, file.width, file.height, file.size, orientation,
                                                           margin);
                            self->_service.fireLoadProgressEvent(1, 1, object->id, format, *progress);
                        }
                        return loaded;
                    });
                    return;
                }
                if (const auto self = weakSelf.lock())
                    self->_service.fireLoadProgressEvent(1, 1, object->id, format, *progress);
                store(loaded);
                return;
            }
            case QCommandResult::Status::OBSOLETE:
                store(makeLoadMediaResult(LoadMediaResult{path, std::nullopt, LoadedFrom::CACHE, removal}));
                return;
            case QCommandResult::Status::FAILED:
                LogStream::error(DefaultLogTag) << "IPPTMediaServiceImpl: failed to download thumbnail";
                writer->discard();
                store(failure(ResultCode::OPERATION_FAILED));
                return;
            case QCommandResult::Status::CANCELLED: store(failure(ResultCode::OPERATION_FAILED)); return;
            }
        };
        return {std::move(operation)};
    };
    auto inner = queue->createQTask(std::move(generator), Priority::NORMAL, QTask::Tag::NONE);
    inner->onFinished = [store](const QTaskResult&) { store(failure(ResultCode::OPERATION_FAILED)); };
    subTask.addCommand(std::move(inner));
    return subTask;
}

SubTask IPPTFileRequests::makeLoadFileHeadSubTaskImpl(const std::shared_ptr<MediaObjectInfo>&, const FileInfo& file,
                                                      uint64_t headSize) {
    const auto connection = _connection.lock();
    if (!connection) return SubTask::make(failure(ResultCode::OPERATION_FAILED));
    const std::string head = _cache.headPath(file);
    if (head.empty()) {
        LogStream::error(DefaultLogTag) << "IPPTMediaServiceImpl: could not determine path for head file";
        return SubTask::make(failure(ResultCode::OPERATION_FAILED));
    }
    const auto location = getFileLocation(file);
    if (!location) return SubTask::make(failure(ResultCode::DOES_NOT_EXIST));
    // Heads are bounded far below 4 GiB by their callers.
    auto operation = IPPTQOperationBuilder()
                         .operationCode(IPPTOpCode::GetPartialObject)
                         .arguments({location->objectHandle, 0, static_cast<uint32_t>(headSize)})
                         .build(connection);
    // A name no other request writes (the writer makes it exclusively, at the next free name when taken): two
    // requests for one head never share a file, and the head path only ever holds a whole head. Short, beside the
    // head: the head's own name may already be as long as a name may be.
    static std::atomic<uint64_t> nextFetch{0};
    const std::string fresh =
        (std::filesystem::path(head).parent_path() / ("head." + std::to_string(nextFetch.fetch_add(1)) + ".loading"))
            .string();
    const auto writer = std::make_shared<ResponseFileWriter>(_cache.storeRoot(), fresh, nullptr, false);
    operation->responseFileWriter = writer;
    operation->obsoleteCheck = [weakSelf = weakPartOf(_service, *this), head](uint64_t) {
        const auto self = weakSelf.lock();
        return self && self->_cache.fileExists(head);
    };
    auto [subTask, state] = SubTask::make({});
    // Settled on the worker, before the next command can look for the head; answered from the completion thread.
    const auto settled = std::make_shared<std::optional<Result>>();
    std::optional<uint64_t> expected;
    if (file.size > 0) expected = std::min<uint64_t>(headSize, static_cast<uint64_t>(file.size));
    operation->onFinished = [writer, head, settled, expected](const IPPTOperationResult& result) {
        switch (result.status) {
        case QCommandResult::Status::SUCCESS:
            // A head ends short only where the file does; a transfer cut short is no head.
            if (expected && writer->bytesWritten() != *expected) {
                LogStream::error(DefaultLogTag) << "IPPTMediaServiceImpl: could not download head of file - received "
                                                << writer->bytesWritten() << " of " << *expected << " bytes";
                *settled = failure(ResultCode::OPERATION_FAILED);
                break;
            }
            try {
                writer->move(head);
                *settled = makeStringResult(head);
                return;
            } catch (const std::exception&) { // a failed writer, or no byte came
                LogStream::error(DefaultLogTag) << "IPPTMediaServiceImpl: could not download head of file";
                *settled = failure(ResultCode::WRITE_ERROR);
            }
            break;
        case QCommandResult::Status::OBSOLETE: *settled = makeStringResult(head); return;
        case QCommandResult::Status::CANCELLED: // answered all the same: whoever waits for the head hears of it
            *settled = failure(ResultCode::OPERATION_FAILED);
            break;
        case QCommandResult::Status::FAILED: {
            LogStream::error(DefaultLogTag) << "IPPTMediaServiceImpl: could not download head of file";
            *settled = failure(qCommandResultToResult(result));
            break;
        }
        }
        writer->discard();
    };
    operation->onFinishedAsync = [state = state, settled](const IPPTOperationResult&) {
        if (*settled) state->addResult(**settled);
    };
    subTask.addCommand(std::move(operation));
    return subTask;
}

void IPPTFileRequests::loadMediaObjectPart(const std::optional<FileInfo>& file,
                                           const std::shared_ptr<MediaObjectInfo>& object,
                                           const std::shared_ptr<DownloadFile>& part,
                                           std::function<bool(uint64_t)> obsoleteCheck, uint64_t length,
                                           uint64_t offset, uint64_t totalSize,
                                           std::vector<std::shared_ptr<QCommand>>& commands,
                                           const std::shared_ptr<LoadProgress>& progress) {
    const auto connection = _connection.lock();
    if (!connection || !_queueService.lock() || !object || !part) return;
    const std::string name = file ? file->name : std::string();
    const uint64_t end = offset + length;
    const auto location = file ? getFileLocation(*file) : std::nullopt;
    if (!location) {
        LogStream::error(DefaultLogTag) << "loadMediaObjectPart: " << name << " - " << end << " failed";
        return;
    }
    // Offsets fit: the download refuses files of 4 GiB and more before it queues a chunk.
    auto operation =
        IPPTQOperationBuilder()
            .operationCode(IPPTOpCode::GetPartialObject)
            .arguments({location->objectHandle, static_cast<uint32_t>(offset), static_cast<uint32_t>(length)})
            .build(connection);
    const std::weak_ptr<IPPTFileRequests> weakSelf = weakPartOf(_service, *this);
    const std::string id = object->id;
    const FileFormat format = file->format;
    auto writer = std::make_shared<ResponseFileWriter>(
        part, offset, [weakSelf, id, format, offset, totalSize, progress](uint64_t received) {
            if (const auto self = weakSelf.lock())
                self->_service.fireLoadProgressEvent(offset + received, totalSize, id, format, *progress);
        });
    operation->responseFileWriter = writer;
    operation->obsoleteCheck = std::move(obsoleteCheck);
    operation->onFinished = [writer, part, name, offset, length, end](const IPPTOperationResult& result) {
        const std::string prefix = "loadMediaObjectPart: " + name;
        switch (result.status) {
        case QCommandResult::Status::OBSOLETE:
            LogStream::debug(DefaultLogTag) << prefix << " - " << end << " is obsolete";
            return;
        case QCommandResult::Status::CANCELLED:
            LogStream::debug(DefaultLogTag) << prefix << " - " << end << " was cancelled";
            return;
        case QCommandResult::Status::SUCCESS:
        case QCommandResult::Status::FAILED: break;
        }
        closeWriter(*writer);
        const bool whole = !writer->failed() && writer->bytesWritten() == length;
        if (result.status == QCommandResult::Status::SUCCESS && whole) {
            LogStream::info(DefaultLogTag)
                << prefix << " - wrote bytes " << offset << "-" << end << " to " << part->path();
            return;
        }
        // What the camera or the disk left of a failed chunk is no part of the file: the next load resumes here. A
        // file someone else changed is left to the download, which removes it.
        if (!part->changed() && !part->cutTo(offset) && !part->changed()) {
            LogStream::error(DefaultLogTag)
                << "loadMediaObjectPart: could not cut " << part->path() << " back to " << offset << " bytes";
        }
        LogStream::error(DefaultLogTag) << prefix << " - " << end << " failed";
        if (result.status == QCommandResult::Status::SUCCESS) {
            throw LibkavroException(fmt::format("{} - received {} of {} bytes", prefix, writer->bytesWritten(), length),
                                    ResultCode::READ_ERROR);
        }
    };
    commands.push_back(std::move(operation));
}

} // namespace libkavro
