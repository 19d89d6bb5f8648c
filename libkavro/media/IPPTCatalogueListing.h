#pragma once

#include "foundation/IPPTSerialization.h"
#include "foundation/MediaRecords.h"
#include "media/ListedHandles.h"
#include "media/MediaCatalogue.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

namespace libkavro {

struct Dependencies;
class IPPTConnectionServiceImpl;
class IPPTMediaServiceImpl;

// The vendor catalogue's listing at a network connect (the object handles, then the object property lists in pages),
// the decoding of a property list into the catalogue's records and the per-model corrections. Its guarantees are the
// listing's in IPPTMediaServiceImpl's class comment: a camera cannot make it spin or grow, and a failed page leaves
// what was listed.
//
// Threads: the listing runs on the connecting thread and holds the catalogue's lock for its whole run; a property
// list applied for one object (a file-info answer, an event's read) comes from the task-queue worker, under the same
// lock.
//
// Lifetime: a member of the media service, holding the service (for the connected model and the unique ids), its
// catalogue and its dependencies by reference; nothing it starts outlives the call.
class IPPTCatalogueListing {
public:
    // Objects asked for per page of the property list.
    static constexpr uint32_t PageSize = 50;

    IPPTCatalogueListing(IPPTMediaServiceImpl& service, MediaCatalogue& catalogue, const Dependencies& dependencies,
                         std::weak_ptr<IPPTConnectionServiceImpl> connection, bool useCameraUniqueIds);

    // Lists the camera's media objects, reporting whole percentages through `progress` (which may be empty);
    // true on success. The percentages reach `progress` once the listing has let go of the catalogue's lock.
    bool browseMediaObjects(const std::function<void(int)>& progress);
    // The paged property-list loop; `itemsLoaded` gets the number of objects of each page. A camera cannot keep
    // it going: it ends, as a named page asked for again ends it, once it has asked for the pages `objects` (the
    // handles taken in) need, when the remaining count stops falling, or when a page names no catalogued object
    // not named before; each with a WARN. `listed` holds the objects the handles taken in made.
    bool loadMediaObjectInfos(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                              const std::function<void(size_t)>& itemsLoaded, size_t objects, ListedHandles& listed);
    // Adds the handle's files to the catalogue; false when it names no storage or format.
    bool addObjectHandle(uint32_t handle);
    // Applies an object property list; the number of distinct handles it held. Given a listing's handles, it finds
    // their objects there and counts the handles of catalogued objects it named.
    size_t processObjectMetadata(const uint8_t* bytes, size_t length, ListedHandles* listed = nullptr);
    // Unique ids, then the corrections of the connected model.
    void patchMediaObject(const std::shared_ptr<MediaObjectInfo>& object);

private:
    // The listing itself, under the catalogue's lock; `progress` only records.
    bool _browseMediaObjectsLocked(const std::function<void(int)>& progress);
    void _addFiles(MediaObjectInfo& object, uint32_t handle, FileFormat format, CameraStorage storage,
                   CameraModel model);
    // addObjectHandle and patchMediaObject for the connected model, with the catalogue lock held; a listing gives the
    // object's creation time, which it parsed already. The first answers the handle's object, null when it names no
    // storage or format.
    MediaObjectInfo* _addObjectHandleLocked(uint32_t handle, CameraModel model);
    void _patchMediaObjectLocked(MediaObjectInfo& object, CameraModel model,
                                 std::optional<std::time_t> creationTime = std::nullopt);
    // Applies one property of a list to `object`, the catalogue's object of `handle` (null when it has none). Called
    // with the catalogue lock held.
    void _applyObjectPropertyLocked(MediaObjectInfo* object, uint32_t handle, uint16_t code, uint16_t dataType,
                                    IPPTRawValue& value);

    IPPTMediaServiceImpl& _service;
    MediaCatalogue& _catalogue;
    const Dependencies& _dependencies;
    const std::weak_ptr<IPPTConnectionServiceImpl> _connection;
    const bool _useCameraUniqueIds;
};

} // namespace libkavro
