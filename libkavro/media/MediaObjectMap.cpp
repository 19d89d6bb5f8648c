#include "media/MediaObjectMap.h"

#include "files/MediaUtils.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace libkavro {

void MediaObjectMap::add(std::shared_ptr<MediaObjectInfo> object) {
    if (!object || _index.contains(object->id)) return;
    _index.emplace(object->id, object);
    _list.push_back(std::move(object));
}

bool MediaObjectMap::remove(const std::string& id) {
    if (_index.erase(id) == 0) return false;
    std::erase_if(_list, [&](const auto& object) { return object->id == id; });
    return true;
}

std::shared_ptr<MediaObjectInfo> MediaObjectMap::get(const std::string& id) const {
    const auto found = _index.find(id);
    return found != _index.end() ? found->second : nullptr;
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
    // The same order as isCreatedBefore, each date parsed once.
    std::vector<std::pair<std::time_t, std::shared_ptr<MediaObjectInfo>>> keyed;
    keyed.reserve(_list.size());
    for (auto& object : _list) keyed.emplace_back(creationTimeOf(*object), std::move(object));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first, a.second->id) < std::tie(b.first, b.second->id);
    });
    for (size_t i = 0; i < keyed.size(); ++i) _list[i] = std::move(keyed[i].second);
}

std::vector<std::string> MediaObjectMap::getAllMediaIds() const {
    std::vector<std::string> ids;
    ids.reserve(_list.size());
    for (auto object = _list.rbegin(); object != _list.rend(); ++object) ids.push_back((*object)->id);
    return ids;
}

} // namespace libkavro
