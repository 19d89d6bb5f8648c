/*
 * Answers questions about a camera's media objects from an in-memory map and tracks whether that
 * map has been listed. The methods here take the one recursive lock for their whole look at the
 * map, save the two whose names end in Locked, which rely on the caller's lock. A listing begins
 * with initialize, which empties the map and the latest id, and ends with setInitialized. What
 * leaves the lock is a copy or a shared object, so callers can go on after the map has changed.
 */
#include "media/MediaCatalogue.h"

#include "foundation/Logging.h"
#include "media/MediaObjectFiles.h"

#include <algorithm>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <utility>

namespace libkavro {

std::shared_ptr<MediaObjectInfo> MediaCatalogue::get(const std::string& id) const {
    std::lock_guard lock(_mutex);
    return _objects.get(id);
}

// The pointer found leads into the shared object, whose fields change under this same lock, so the
// copy is made before the lock is released.
std::optional<FileInfo> MediaCatalogue::fileOf(const std::shared_ptr<MediaObjectInfo>& object,
                                               FileFormat format) const {
    if (!object) return std::nullopt;
    std::lock_guard lock(_mutex);
    if (const FileInfo* found = libkavro::getFileInfo(*object, format)) return *found;
    return std::nullopt;
}

std::vector<std::string> MediaCatalogue::allIds() const {
    std::lock_guard lock(_mutex);
    return _objects.getAllMediaIds();
}

std::vector<FileFormat> MediaCatalogue::formatsOf(const std::string& id) const {
    std::lock_guard lock(_mutex);
    std::vector<FileFormat> formats;
    if (const auto object = _objects.get(id)) {
        for (const FileInfo& file : object->files) formats.push_back(file.format);
    }
    return formats;
}

// With a type chosen, one matching file is enough, and the favourite test applies only when it is
// set. With no type chosen the favourite test decides alone, so a filter with nothing set passes
// no id. An object with a DNG and its embedded JPG passes includeDng but not includeJpg. Unknown
// ids are dropped and repeated ids stay repeated.
std::vector<std::string> MediaCatalogue::filter(const std::vector<std::string>& ids, const MediaFilter& filter) const {
    const bool anyType = filter.includeDng || filter.includeJpg || filter.includeVideo;
    std::vector<std::string> passed;
    std::lock_guard lock(_mutex);
    for (const std::string& id : ids) {
        const auto object = _objects.get(id);
        if (!object) continue;
        bool pass = false;
        if (anyType) {
            const FileInfo* jpg = libkavro::getFileInfo(*object, FileFormat::FULL_SIZE_JPG);
            const bool typeMatch = (filter.includeVideo && libkavro::getFileInfo(*object, FileFormat::VIDEO)) ||
                                   (filter.includeDng && libkavro::getFileInfo(*object, FileFormat::FULL_SIZE_DNG)) ||
                                   (filter.includeJpg && jpg && !jpg->embedded);
            pass = typeMatch && (!filter.favorite || object->favorite == filter.favorite);
        } else {
            pass = filter.favorite && object->favorite == filter.favorite;
        }
        if (pass) passed.push_back(id);
    }
    return passed;
}

// The keys are copied under the lock and sorted after it is released, so a long sort holds up no
// other thread. Ids unknown to the map fall out.
std::vector<std::string> MediaCatalogue::sortByDate(const std::vector<std::string>& ids,
                                                    SortDirection direction) const {
    std::vector<std::pair<std::time_t, std::string>> keyed;
    {
        std::lock_guard lock(_mutex);
        for (const std::string& id : ids) {
            if (const auto object = _objects.get(id)) keyed.emplace_back(creationTimeOf(*object), id);
        }
    }
    std::sort(keyed.begin(), keyed.end());
    // Reversing the whole list turns the order of equal times round too: (5,a), (5,b), (9,c) comes
    // out as c, b, a.
    if (direction == SortDirection::DESCENDING) std::reverse(keyed.begin(), keyed.end());
    std::vector<std::string> sorted;
    sorted.reserve(keyed.size());
    for (auto& [time, id] : keyed) sorted.push_back(std::move(id));
    return sorted;
}

std::string MediaCatalogue::latestId() const {
    std::lock_guard lock(_mutex);
    return _latestId;
}

void MediaCatalogue::takeFirstAsLatestLocked() {
    if (!_objects.empty()) _latestId = (*_objects.begin())->id;
}

bool MediaCatalogue::isInitialized() const {
    std::lock_guard lock(_mutex);
    return _state == State::INITIALIZED;
}

void MediaCatalogue::setInitialized() {
    std::lock_guard lock(_mutex);
    _state = State::INITIALIZED;
}

// A listing under way is not restarted even by force, so the objects it has gathered are not
// cleared from under it.
void MediaCatalogue::initialize(bool force) {
    std::lock_guard lock(_mutex);
    if (_state == State::INITIALIZING) return;
    if (_state == State::INITIALIZED && !force) return;
    LogStream::debug(DefaultLogTag) << "initializing media service";
    _state = State::INITIALIZING;
    _latestId.clear();
    _objects.clear();
}

bool MediaCatalogue::holdsHandleLocked(const std::string& id, uint32_t handle) const {
    const auto object = _objects.get(id);
    return object && std::ranges::any_of(object->files, [handle](const FileInfo& file) {
               return std::ranges::any_of(file.locations,
                                          [handle](const FileLocation& l) { return l.objectHandle == handle; });
           });
}

// A file at handles 7 and 9 that loses 7 stays with 9, and its embedded mark is worked out again
// from what is left. Losing 9 as well drops the file, and the object goes with its last file.
void MediaCatalogue::forgetHandle(const std::string& id, uint32_t handle) {
    std::lock_guard lock(_mutex);
    const auto object = _objects.get(id);
    if (!object) return;
    for (FileInfo& file : object->files) {
        if (erase_if(file.locations, [&](const FileLocation& l) { return l.objectHandle == handle; }) != 0 &&
            !file.locations.empty())
            file.embedded = isEmbeddedJpg(file);
    }
    std::erase_if(object->files, [](const FileInfo& file) { return file.locations.empty(); });
    if (object->files.empty()) _objects.remove(id);
}

// An object with a video file counts as a video and the rest as photos: 10 objects, 3 of them with
// a video, are logged as 7 photos and 3 videos.
void MediaCatalogue::logCounts() const {
    std::lock_guard lock(_mutex);
    size_t videos = 0;
    for (const auto& object : _objects) {
        if (libkavro::getFileInfo(*object, FileFormat::VIDEO)) ++videos;
    }
    LogStream::debug(DefaultLogTag) << fmt::format("MediaServiceImpl: found {} photos and {} videos on the camera",
                                                   _objects.size() - videos, videos);
}

} // namespace libkavro
