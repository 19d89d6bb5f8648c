#pragma once

#include "foundation/CoalescedRequests.h"
#include "foundation/IPPTDateTimeConverter.h"
#include "foundation/IPPTSerialization.h"
#include "foundation/LibraryMutex.h"
#include "media/IPPTCatalogueListing.h"
#include "media/IPPTFileRequests.h"
#include "media/IPPTObjectEvents.h"
#include "media/ListedHandles.h"
#include "media/MediaServiceImpl.h"
#include "queue/ptp/IPPTOperation.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace libkavro {

class IPPTConnectionServiceImpl;

// The media catalogue of a vendor-PTP connection: the full listing at a network connect (the object handles, then
// the object property lists in pages), the decoding of a property list into the catalogue's records, the
// per-model corrections, the file-info, thumbnail and chunk requests and the reactions to the camera's object
// events.
//
// Guarantees:
// - A listing holds the catalogue lock for its whole run and answers false only when the handles cannot be read
//   or a page fails for another reason than the camera not supporting the list; the catalogue then keeps what it
//   has. A camera cannot make it spin or grow: it takes in at most `Configuration::maxListedObjects` handles and
//   asks for at most the pages those need; a next page already asked for, a remaining count that does not fall
//   or a page without a new object also ends it (true, with a WARN).
// - An object is catalogued once per handle, and an ObjectAdded whose object info cannot be read leaves nothing.
// - The property list is read bounded (see decodeObjectPropertyList): an element cut short or of an unknown type
//   ends it; what was applied stays.
// - Events fired: IMAGE_CAPTURED then OBJECT_ADDED for a new capture; OBJECT_REMOVED for each object left
//   without files, then OBJECT_CHANGED for each that lost a location (ascending id text); RATING_CHANGED (also
//   after a rating that changed the flag); STORAGE_CHANGED after a format.
// - Changes on the camera answer true to what it did: a delete of many fails unless every known object went, and
//   nothing is formatted on a malformed storage answer.
//
// Threads: the listing runs on the connecting thread, the event reactions on the camera's event thread, the
// sub-task completions on the task-queue worker; all change objects under the catalogue lock.
class IPPTMediaServiceImpl : public MediaServiceImpl {
public:
    // Objects asked for per page of the property list.
    static constexpr uint32_t PageSize = IPPTCatalogueListing::PageSize;

    IPPTMediaServiceImpl(const Dependencies& dependencies,
                         const std::shared_ptr<IPPTConnectionServiceImpl>& connection);

    // ---- the listing: see IPPTCatalogueListing
    bool browseMediaObjects(const std::function<void(int)>& progress);
    bool loadMediaObjectInfos(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                              const std::function<void(size_t)>& itemsLoaded, size_t objects, ListedHandles& listed);
    bool addObjectHandle(uint32_t handle);
    size_t processObjectMetadata(const uint8_t* bytes, size_t length, ListedHandles* listed = nullptr);
    void patchMediaObject(const std::shared_ptr<MediaObjectInfo>& object);
    // The connected model; empty without the connection or its device-info service.
    std::optional<CameraModel> cameraModel() const;

    // Catalogues the handle and reads its info, merged per handle (see CoalescedRequests), as background work that
    // every request of the application goes before; a handle whose info cannot be read goes again. IMAGE_CAPTURED
    // and OBJECT_ADDED come once per handle: from the read that catalogued it. At most `MaxPendingObjectReads`
    // handles are read at once, so a flood of new handles holds a bounded catalogue and queue; past that an event
    // only marks the catalogue behind the camera (one WARN per run of such events). Once the reads have drained, a
    // catalogue behind compares the camera's handle list with itself and reads what it lacks, in rounds while a
    // round keeps a read, so no capture is lost to the bound; a round that keeps none ends the catch-up until the
    // camera announces an object again, so a camera that lists handles it cannot describe does not keep it reading
    // (a round's failed reads are logged in one line). Captures are told in the order the camera announced them,
    // each only while the catalogue holds it when its turn comes: never added after it was removed.
    void handleObjectAddedEvent(uint32_t handle);
    static constexpr size_t MaxPendingObjectReads = IPPTObjectEvents::MaxPendingObjectReads;
    void removeObjectHandle(uint32_t handle);
    // Reads the object's rating again, merged per object (see CoalescedRequests).
    void reloadMediaRating(const std::string& objectId);

    SubTask makeLoadFileInfoSubTask(const std::shared_ptr<MediaObjectInfo>& object,
                                    std::vector<FileFormat> formats) override;
    // GetThumb into the file's download path through a ".tmp" file, built when its task starts (so with the name
    // and id known by then); a small thumbnail is then cropped. Answers once: WRITE_ERROR without a record or a
    // path, or when the file could not be written; OPERATION_FAILED when the request failed or was cancelled.
    SubTask makeLoadThumbNailSubTask(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file,
                                     const std::shared_ptr<LoadProgress>& progress) override;
    // GetPartialObject(handle, offset, length) written at its offset of the ".part" file (see MediaServiceImpl).
    void loadMediaObjectPart(const std::optional<FileInfo>& file, const std::shared_ptr<MediaObjectInfo>& object,
                             const std::shared_ptr<DownloadFile>& part, std::function<bool(uint64_t)> obsoleteCheck,
                             uint64_t length, uint64_t offset, uint64_t totalSize,
                             std::vector<std::shared_ptr<QCommand>>& commands,
                             const std::shared_ptr<LoadProgress>& progress) override;

    // GetPartialObject(handle, 0, size) into a fresh name beside the head path, moved onto it only when the request
    // succeeded and every byte was written. A head shorter than asked (a small file) is whole.
    SubTask makeLoadFileHeadSubTaskImpl(const std::shared_ptr<MediaObjectInfo>& object, const FileInfo& file,
                                        uint64_t headSize) override;

    using MediaServiceImpl::deleteMediaObjectFile;
    using MediaServiceImpl::markMediaObjectAsFavorite;

    // ---- changes on the camera: one task each, answered once from the task-queue worker
    // GetStorageIDs, then the storage option (0xD017) on a second task; the handle covers the first. A malformed
    // or empty id array: OPERATION_FAILED.
    std::shared_ptr<Task> getStorageInfo(Priority priority, std::shared_ptr<ResultCallback> callback) override;
    // All deletions in one queued task, in the order of the ids; unknown ids are skipped with a WARN. Progress per
    // whole object deleted; then success at 100 % when every known object went, else OPERATION_FAILED. Without a
    // connection or queue: OPERATION_FAILED at once; without a progress callback nothing is done.
    std::shared_ptr<Task> deleteMediaObjects(const std::vector<std::string>& ids, Priority priority,
                                             std::shared_ptr<ProgressCallback> progress) override;
    // A time the camera's clock cannot take (before 1970, an offset beyond 99 hours 59 minutes either way, a field
    // below 0 or minutes past 59, a text the converter cannot make): INVALID_PARAMETER, nothing sent.
    std::shared_ptr<Task> setDateTime(const DateTimeData& dateTime, Priority priority,
                                      std::shared_ptr<ResultCallback> callback) override;
    // GetStorageIDs, then FormatStore of the first available SD card; a success empties the catalogue and fires
    // STORAGE_CHANGED.
    std::shared_ptr<Task> formatStore(Priority priority, std::shared_ptr<ResultCallback> callback) override;
    // One DeleteObject per distinct handle of the object, ascending.
    std::shared_ptr<Task> deleteMediaObjectFile(const std::shared_ptr<MediaObjectInfo>& object,
                                                std::shared_ptr<ResultCallback> callback,
                                                const std::shared_ptr<TaskImpl>& task) override;
    // KASetObjectPropRating over every handle of the object where the camera lists it, else SetObjectPropValue
    // of the rating on the file's handle. RATING_CHANGED only when the flag changed.
    std::shared_ptr<Task> markMediaObjectAsFavorite(bool favorite, const std::shared_ptr<MediaObjectInfo>& object,
                                                    const FileInfo& file, std::shared_ptr<ResultCallback> callback,
                                                    const std::shared_ptr<TaskImpl>& task) override;
    virtual std::shared_ptr<Task> addFormatStorageOperation(uint32_t storageId, const std::shared_ptr<TaskImpl>& task,
                                                            std::shared_ptr<ResultCallback> callback);

private:
    const std::weak_ptr<IPPTConnectionServiceImpl> _ipptConnection;
    const IPPTDateTimeConverter _dateTimeConverter;
    IPPTCatalogueListing _listing;
    IPPTFileRequests _fileRequests;
    IPPTObjectEvents _objectEvents;
};

} // namespace libkavro
