#pragma once

#include "foundation/MediaRecords.h"
#include "media/MediaCache.h"
#include "media/MediaCatalogue.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace libkavro {

class ConnectionServiceImpl;

// The unique image ids of a connection's files: the four schemes that give each file its id (by the connection's
// protocol and flags), the id read from and written into an image file in the cache, and the migrations from older
// ids. The camera's own 16-byte identifier becomes id text in MediaObjectFiles (getUniqueIdFromObjectIdentifier).
//
// Guarantees: without the connection (held weakly) no id is made, read or written. A file without enough metadata
// for its scheme keeps no id (logged; at DEBUG for previews, whose sizes come only with their loads).
//
// Thread-safety: any thread. `generateUniqueImageIds` is called with the catalogue's lock held; the migrations take
// it themselves. Lifetime: a member of the media service, holding its catalogue and cache by reference.
class MediaUniqueIds {
public:
    MediaUniqueIds(MediaCatalogue& catalogue, const MediaCache& cache, std::weak_ptr<ConnectionServiceImpl> connection,
                   bool useCameraUniqueIds)
        : _catalogue(catalogue),
          _cache(cache),
          _connection(std::move(connection)),
          _useCameraUniqueIds(useCameraUniqueIds) {}

    // Fills every file's id by the connection's scheme; the caller holds the catalogue lock. `creationTime`, when
    // given, is `creationTimeOf(object)`, parsed by the caller already.
    void generateUniqueImageIds(MediaObjectInfo& object, std::optional<std::time_t> creationTime = std::nullopt);
    std::optional<std::string> getUniqueImageId(const std::string& path);
    bool setUniqueImageId(const std::string& path, const std::string& id);
    std::optional<std::string> migrateUniqueId(const std::string& fileName, int64_t size);
    std::map<std::string, std::string> migrateToCameraUniqueIds(const std::set<std::string>& oldIds);

private:
    void generateUniqueIdsEppn(MediaObjectInfo& object, bool useMainFile, bool renameReference);
    void applyCameraUniqueIds(MediaObjectInfo& object);
    void generateUniqueIdsIpptEpxt(MediaObjectInfo& object, std::optional<std::time_t> creationTime);

    MediaCatalogue& _catalogue;
    const MediaCache& _cache;
    const std::weak_ptr<ConnectionServiceImpl> _connection;
    const bool _useCameraUniqueIds;
};

} // namespace libkavro
