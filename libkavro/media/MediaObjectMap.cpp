#include "media/MediaObjectMap.h"

#include "files/MediaUtils.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <string_view>
#include <tuple>
#include <utility>

namespace libkavro {

namespace {

// Table slots for `objects` at most half full.
size_t slotsFor(size_t objects) { return std::bit_ceil(std::max<size_t>(16, 2 * (objects + 1))); }

} // namespace

void MediaObjectMap::add(Object object) {
    if (!object) return;
    const std::string_view id = object->id; // the record holds the text, wherever its pointer moves
    getOrAdd(id, [&] { return std::move(object); });
}

void MediaObjectMap::reserve(size_t objects) {
    if (objects > _size) _objects.reserve(_objects.size() + (objects - _size));
    if ((std::max(objects, _size) + _removed) * 2 > _table.size()) _reindex(slotsFor(std::max(objects, _size)));
}

void MediaObjectMap::_makeRoomForOne() {
    // Growing to twice the room needed leaves as many additions again before the next rehash.
    if ((_size + _removed + 1) * 2 > _table.size()) _reindex(slotsFor(2 * (_size + 1)));
}

const MediaObjectMap::Object& MediaObjectMap::_place(size_t slot, size_t hash, Object object) {
    _objects.push_back(std::move(object)); // the table changes only once the object is in
    _table[slot] = {static_cast<uint32_t>(_objects.size()), _tagOf(hash)};
    ++_size;
    return _objects.back();
}

bool MediaObjectMap::remove(const std::string& id) {
    if (_table.empty()) return false;
    const size_t slot = _slotOf(id, _hashOf(id));
    const uint32_t entry = _table[slot].entry;
    if (entry == Empty) return false;
    _objects[entry - 1].reset();
    _table[slot].entry = Removed;
    ++_removed;
    --_size;
    // Closing up once holes outnumber objects keeps removal constant in the mean and the array within twice the
    // objects.
    if (_objects.size() - _size > _size) _compact();
    return true;
}

MediaObjectMap::Object MediaObjectMap::get(std::string_view id) const {
    if (_table.empty()) return nullptr;
    const uint32_t entry = _table[_slotOf(id, _hashOf(id))].entry;
    return entry != Empty ? _objects[entry - 1] : nullptr;
}

void MediaObjectMap::clear() {
    std::vector<Object>().swap(_objects);
    std::vector<Slot>().swap(_table);
    _size = 0;
    _removed = 0;
}

size_t MediaObjectMap::_slotOf(std::string_view id, size_t hash) const {
    const size_t mask = _table.size() - 1;
    const uint32_t tag = _tagOf(hash);
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const Slot& at = _table[slot];
        if (at.entry == Empty) return slot;
        if (at.entry != Removed && at.tag == tag && _objects[at.entry - 1]->id == id) return slot;
    }
}

void MediaObjectMap::_compact() {
    std::erase(_objects, nullptr);
    _reindex(slotsFor(2 * (_size + 1)));
}

void MediaObjectMap::_reindex(size_t slots) {
    std::vector<Slot> table(slots);
    const size_t mask = table.size() - 1;
    for (size_t place = 0; place < _objects.size(); ++place) {
        if (!_objects[place]) continue;
        const size_t hash = _hashOf(_objects[place]->id);
        size_t slot = hash & mask;
        while (table[slot].entry != Empty) slot = (slot + 1) & mask;
        table[slot] = {static_cast<uint32_t>(place + 1), _tagOf(hash)};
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
    // The same order as isCreatedBefore, sorting places rather than objects; an object's id is read only where two
    // times are equal.
    struct Keyed {
        std::time_t time;
        uint32_t place;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(_size);
    auto time = times.begin();
    for (size_t place = 0; place < _objects.size(); ++place) {
        if (_objects[place]) keyed.push_back({*time++, static_cast<uint32_t>(place)});
    }
    std::sort(keyed.begin(), keyed.end(), [this](const Keyed& a, const Keyed& b) {
        if (a.time != b.time) return a.time < b.time;
        return _objects[a.place]->id < _objects[b.place]->id;
    });
    // Each place's entry after the sort (its new place plus 1), the holes after the objects. The table keeps its
    // slots, only the places in them change; the objects move in place, without a second array.
    std::vector<uint32_t> entryOf(_objects.size());
    uint32_t entry = 0;
    for (const Keyed& key : keyed) entryOf[key.place] = ++entry;
    std::vector<Keyed>().swap(keyed);
    for (size_t place = 0; place < _objects.size(); ++place) {
        if (!_objects[place]) entryOf[place] = ++entry;
    }
    for (Slot& slot : _table) {
        if (slot.entry != Empty && slot.entry != Removed) slot.entry = entryOf[slot.entry - 1];
    }
    for (size_t place = 0; place < _objects.size(); ++place) {
        while (entryOf[place] - 1 != place) {
            const size_t to = entryOf[place] - 1;
            std::swap(_objects[place], _objects[to]);
            std::swap(entryOf[place], entryOf[to]);
        }
    }
    _objects.resize(_size);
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
