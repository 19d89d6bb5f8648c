#include "media/MediaObjectMap.h"

#include "files/MediaUtils.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <tuple>
#include <utility>

namespace libkavro {

void MediaObjectMap::add(Object object) {
    if (!object) return;
    if ((_size + _removed + 1) * 2 > _table.size()) _reindex();
    const size_t slot = _slotOf(object->id);
    if (_table[slot] != Empty) return;
    _objects.push_back(std::move(object)); // the table changes only once the object is in
    _table[slot] = static_cast<uint32_t>(_objects.size());
    ++_size;
}

bool MediaObjectMap::remove(const std::string& id) {
    if (_table.empty()) return false;
    const size_t slot = _slotOf(id);
    const uint32_t entry = _table[slot];
    if (entry == Empty) return false;
    _objects[entry - 1].reset();
    _table[slot] = Removed;
    ++_removed;
    --_size;
    // Closing up once holes outnumber objects keeps removal constant in the mean and the array within twice the
    // objects.
    if (_objects.size() - _size > _size) _compact();
    return true;
}

MediaObjectMap::Object MediaObjectMap::get(std::string_view id) const {
    if (_table.empty()) return nullptr;
    const uint32_t entry = _table[_slotOf(id)];
    return entry != Empty ? _objects[entry - 1] : nullptr;
}

void MediaObjectMap::clear() {
    std::vector<Object>().swap(_objects);
    std::vector<uint32_t>().swap(_table);
    _size = 0;
    _removed = 0;
}

size_t MediaObjectMap::_slotOf(std::string_view id) const {
    const size_t mask = _table.size() - 1;
    for (size_t slot = std::hash<std::string_view>{}(id)&mask;; slot = (slot + 1) & mask) {
        const uint32_t entry = _table[slot];
        if (entry == Empty) return slot;
        if (entry != Removed && _objects[entry - 1]->id == id) return slot;
    }
}

void MediaObjectMap::_compact() {
    std::erase(_objects, nullptr);
    _reindex();
}

void MediaObjectMap::_reindex() {
    std::vector<uint32_t> table(std::bit_ceil(std::max<size_t>(16, 4 * (_size + 1))), Empty);
    const size_t mask = table.size() - 1;
    for (size_t place = 0; place < _objects.size(); ++place) {
        if (!_objects[place]) continue;
        size_t slot = std::hash<std::string_view>{}(_objects[place]->id) & mask;
        while (table[slot] != Empty) slot = (slot + 1) & mask;
        table[slot] = static_cast<uint32_t>(place + 1);
    }
    _table = std::move(table);
    _removed = 0;
}

std::time_t creationTimeOf(const MediaObjectInfo& object) {
    return object.creationDate.empty() ? 0 : MediaUtils::getTimeFromStamp(object.creationDate);
}

bool isCreatedBefore(const MediaObjectInfo& a, const MediaObjectInfo& b) {
    return std::forward_as_tuple(creationTimeOf(a), a.id) < std::forward_as_tuple(creationTimeOf(b), b.id);
}

void MediaObjectMap::sortByDate() {
    std::vector<std::time_t> times;
    times.reserve(_size);
    for (const auto& object : *this) times.push_back(creationTimeOf(*object));
    sortByDate(times);
}

void MediaObjectMap::sortByDate(std::span<const std::time_t> times) {
    if (times.size() != _size) return;
    // The same order as isCreatedBefore.
    std::vector<std::pair<std::time_t, Object>> keyed;
    keyed.reserve(_size);
    auto time = times.begin();
    for (auto& object : _objects) {
        if (object) keyed.emplace_back(*time++, std::move(object));
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first, a.second->id) < std::tie(b.first, b.second->id);
    });
    _objects.clear();
    for (auto& [key, object] : keyed) _objects.push_back(std::move(object));
    _reindex();
}

std::vector<std::string> MediaObjectMap::getAllMediaIds() const {
    std::vector<std::string> ids;
    ids.reserve(_size);
    for (auto object = _objects.rbegin(); object != _objects.rend(); ++object) {
        if (*object) ids.push_back((*object)->id);
    }
    return ids;
}

} // namespace libkavro
