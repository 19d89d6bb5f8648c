#pragma once

#include "foundation/Enums.h"
#include "foundation/LibraryMutex.h"
#include "foundation/MediaRecords.h"
#include "media/MediaObjectMap.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace libkavro {

// The media catalogue of one connection: its objects (`MediaObjectMap`), the lock that guards them and every field
// of a catalogued object, its initialisation state, and the queries the media service answers from it alone.
//
// Guarantees:
// - Every query takes the lock itself and answers copies or shared objects, never a pointer into an object.
// - A query never calls out of the library: no callback, no event, no camera request runs under the lock.
//
// Thread-safety: any thread. The lock is recursive, as the media service's steps call each other while they hold it;
// it is taken before the connection's and the queue's locks, never while a callback of the application runs. A
// caller that changes an object's fields, or reads `objectsLocked()`, holds `mutex()` for as long as it does.
//
// Lifetime: a member of the media service; its collaborators hold it by reference and die with it.
class MediaCatalogue {
public:
    MediaCatalogue() = default;
    MediaCatalogue(const MediaCatalogue&) = delete;
    MediaCatalogue& operator=(const MediaCatalogue&) = delete;

    // Guards the objects, the latest id, the state and the fields of every catalogued object.
    LibraryRecursiveMutex& mutex() const { return _mutex; }
    // The objects themselves, for a caller that holds `mutex()`.
    MediaObjectMap& objectsLocked() { return _objects; }
    const MediaObjectMap& objectsLocked() const { return _objects; }

    std::shared_ptr<MediaObjectInfo> get(const std::string& id) const;
    // A copy of the object's file of `format`; empty without an object or such a file.
    std::optional<FileInfo> fileOf(const std::shared_ptr<MediaObjectInfo>& object, FileFormat format) const;
    // Newest first once the catalogue is listed.
    std::vector<std::string> allIds() const;
    // The formats of the object's files in file order; empty for an unknown id.
    std::vector<FileFormat> formatsOf(const std::string& id) const;
    // The ids, in input order, whose objects pass the filter.
    std::vector<std::string> filter(const std::vector<std::string>& ids, const MediaFilter& filter) const;
    // Times are parsed once, under the lock; a missing or unparsable date counts as 0, equal times go by id.
    std::vector<std::string> sortByDate(const std::vector<std::string>& ids, SortDirection direction) const;
    std::string latestId() const;
    // The first object in order becomes the latest (a listing, before its sort). Called with the lock held.
    void takeFirstAsLatestLocked();

    bool isInitialized() const;
    void setInitialized();
    // Unless initialising, or initialised and not `force`: initialising, empty.
    void initialize(bool force);

    // Whether the object of `id` holds a location at `handle`. Called with the lock held.
    bool holdsHandleLocked(const std::string& id, uint32_t handle) const;
    // Takes the locations at `handle` out of the object of `id`, and the object when nothing is left of it, without
    // an event: for an object never announced.
    void forgetHandle(const std::string& id, uint32_t handle);
    // Logs how many photos and videos the catalogue holds.
    void logCounts() const;

private:
    enum class State {
        EMPTY,
        INITIALIZING,
        INITIALIZED,
    };

    // Recursive; see the class comment for its order among the library's locks.
    mutable LibraryRecursiveMutex _mutex;
    std::string _latestId;
    MediaObjectMap _objects;
    State _state = State::EMPTY;
};

} // namespace libkavro
