#include "media/MediaObjectMap.h"

#include "files/MediaUtils.h"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

namespace libkavro {

void MediaObjectMap::add(std::shared_ptr<MediaObjectInfo> object) {
    if (!object) return;
    const auto [entry, added] = _index.try_emplace(object->id);
    if (!added) return;
    try {
        _list.push_back(std::move(object));
    } catch (...) { // the list and the index hold the same objects, also when the list could not grow
        _index.erase(entry);
        throw;
    }
    entry->second = std::prev(_list.end());
}

bool MediaObjectMap::remove(const std::string& id) {
    const auto found = _index.find(id);
    if (found == _index.end()) return false;
    _list.erase(found->second);
    _index.erase(found);
    return true;
}

std::shared_ptr<MediaObjectInfo> MediaObjectMap::get(const std::string& id) const {
    const auto found = _index.find(id);
    return found != _index.end() ? *found->second : nullptr;
}

void MediaObjectMap::clear() {
    _list.clear();
    _index.clear();
}

std::time_t creationTimeOf(const MediaObjectInfo& object) {
    return object.creationDate.empty() ? 0 : MediaUtils::getTimeFromStamp(object.creationDate);
}

bool isCreatedBefore(const MediaObjectInfo& a, const MediaObjectInfo& b) {
    return std::forward_as_tuple(creationTimeOf(a), a.id) < std::forward_as_tuple(creationTimeOf(b), b.id);
}

void MediaObjectMap::sortByDate() {
    // The same order as isCreatedBefore, each date parsed once. Nodes are moved, not copied: the index stays valid.
    std::vector<std::pair<std::time_t, List::iterator>> keyed;
    keyed.reserve(_list.size());
    for (auto place = _list.begin(); place != _list.end(); ++place) keyed.emplace_back(creationTimeOf(**place), place);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first, (*a.second)->id) < std::tie(b.first, (*b.second)->id);
    });
    for (const auto& [time, place] : keyed) _list.splice(_list.end(), _list, place);
}

std::vector<std::string> MediaObjectMap::getAllMediaIds() const {
    std::vector<std::string> ids;
    ids.reserve(_list.size());
    for (auto object = _list.rbegin(); object != _list.rend(); ++object) ids.push_back((*object)->id);
    return ids;
}

} // namespace libkavro
