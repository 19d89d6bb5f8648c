#pragma once

#include "foundation/MediaRecords.h"
#include "media/MediaCache.h"
#include "media/MediaCatalogue.h"
#include "media/MediaDownload.h"
#include "queue/engine/QCommand.h"
#include "queue/engine/SubTask.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace libkavro {

class DownloadFile;
class IPPTConnectionServiceImpl;
class IPPTMediaServiceImpl;
class QueueServiceImpl;

// The vendor catalogue's camera requests for file bytes: a thumbnail (or the JPG preview inside a DNG), a file's
// head and one chunk of a chunked download. Each writes what the camera sends through a response file writer of the
// store, and only a whole answer takes its name.
//
// Threads: requests are built on the caller's thread or, for a thumbnail, when its task starts on the task-queue
// worker; their completions run on the worker, a small thumbnail's crop through the door into application code.
//
// Lifetime: a member of the media service, holding the service (for progress, crops and the obsolete check), its
// catalogue and its cache by reference. A request's callbacks reach it through `weakPartOf`, so only while the
// service lives.
class IPPTFileRequests {
public:
    IPPTFileRequests(IPPTMediaServiceImpl& service, MediaCatalogue& catalogue, const MediaCache& cache,
                     std::weak_ptr<IPPTConnectionServiceImpl> connection, std::weak_ptr<QueueServiceImpl> queue);

    // GetThumb into the file's download path through a ".tmp" file, built when its task starts (so with the name
    // and id known by then); a small thumbnail is then cropped. Answers once: WRITE_ERROR without a record or a
    // path, or when the file could not be written; OPERATION_FAILED when the request failed or was cancelled.
    SubTask makeLoadThumbNailSubTask(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file,
                                     const std::shared_ptr<LoadProgress>& progress);
    // GetPartialObject(handle, offset, length) written at its offset of the ".part" file (see MediaServiceImpl).
    void loadMediaObjectPart(const std::optional<FileInfo>& file, const std::shared_ptr<MediaObjectInfo>& object,
                             const std::shared_ptr<DownloadFile>& part, std::function<bool(uint64_t)> obsoleteCheck,
                             uint64_t length, uint64_t offset, uint64_t totalSize,
                             std::vector<std::shared_ptr<QCommand>>& commands,
                             const std::shared_ptr<LoadProgress>& progress);

    // GetPartialObject(handle, 0, size) into a fresh name beside the head path, moved onto it only when the request
    // succeeded and every byte was written. A head shorter than asked (a small file) is whole.
    SubTask makeLoadFileHeadSubTaskImpl(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file,
                                        uint64_t headSize);

private:
    IPPTMediaServiceImpl& _service;
    MediaCatalogue& _catalogue;
    const MediaCache& _cache;
    const std::weak_ptr<IPPTConnectionServiceImpl> _connection;
    const std::weak_ptr<QueueServiceImpl> _queueService;
};

} // namespace libkavro
