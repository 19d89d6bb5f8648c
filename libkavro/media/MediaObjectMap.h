#pragma once

#include "foundation/MediaRecords.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace libkavro {

// The catalogue of one connection: every media object once, kept in insertion order (which `sortByDate`
// changes) and indexed by its id.
//
// Guarantees: the order and the index always hold the same objects; an id appears at most once. Adding, finding and
// removing an id cost the same whatever the catalogue's size, amortised (a camera removes objects one event at a
// time). An object is keyed by its own `id`, which must not change while it is catalogued.
//
// Memory: a catalogue of a camera's full card is tens of thousands of objects, so it holds no node per object: the
// objects in one array in their order (a removal leaves a hole until holes are as many as objects, when the array
// closes up) and an open-addressing table of their places. Iterators and places are invalidated by every change.
//
// Speed: a table slot keeps part of its id's hash beside the place, so a probe reads an object's id only where the
// hashes agree (a lookup that misses reads none); a sort moves the places in the table instead of hashing again.
//
// Not thread-safe: the media service guards it with its catalogue lock.
class MediaObjectMap {
public:
    using Object = std::shared_ptr<MediaObjectInfo>;

    // The catalogued objects in order, passing over the holes removals leave.
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Object;
        using difference_type = std::ptrdiff_t;
        using pointer = const Object*;
        using reference = const Object&;

        Iterator() = default;
        reference operator*() const { return *_place; }
        pointer operator->() const { return _place; }
        Iterator& operator++() {
            ++_place;
            _skipHoles();
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const Iterator&, const Iterator&) = default;

    private:
        friend class MediaObjectMap;
        Iterator(const Object* place, const Object* end) : _place(place), _end(end) { _skipHoles(); }
        void _skipHoles() {
            while (_place != _end && !*_place) ++_place;
        }
        const Object* _place = nullptr;
        const Object* _end = nullptr;
    };

    MediaObjectMap() = default;
    MediaObjectMap(const MediaObjectMap&) = delete;
    MediaObjectMap& operator=(const MediaObjectMap&) = delete;

    // Does nothing when the id is already catalogued.
    void add(Object object);
    // The object catalogued as `id`; when there is none, `make()`'s, which must be keyed `id`, is catalogued and
    // answered. One lookup for both. The reference holds until the next change.
    template <typename Make>
    const Object& getOrAdd(std::string_view id, Make&& make) {
        _makeRoomForOne();
        const size_t hash = _hashOf(id);
        const size_t slot = _slotOf(id, hash);
        if (_table[slot].entry != Empty) return _objects[_table[slot].entry - 1];
        return _place(slot, hash, make());
    }
    // Room for `objects` in all without a rehash: a listing knows how many it is about to add.
    void reserve(size_t objects);
    // True when the id was catalogued (and is no more).
    bool remove(const std::string& id);
    Object get(std::string_view id) const;
    // Lets every object and all memory go.
    void clear();
    bool empty() const { return _size == 0; }
    size_t size() const { return _size; }
    Iterator begin() const { return {_objects.data(), _objects.data() + _objects.size()}; }
    Iterator end() const { return {_objects.data() + _objects.size(), _objects.data() + _objects.size()}; }

    // Earlier creation time first. A missing or unparsable date counts as time 0; equal times go by the id
    // texts, byte-wise. A strict weak order, so any set of objects sorts (every date parsed once).
    void sortByDate();
    // The same order from times the caller parsed already: `times[i]` is `creationTimeOf` of the i-th object in
    // iteration order; without one time per object nothing changes.
    void sortByDate(std::span<const std::time_t> times);
    // The ids in reverse order: after `sortByDate` the newest first.
    std::vector<std::string> getAllMediaIds() const;

private:
    static constexpr uint32_t Empty = 0;
    static constexpr uint32_t Removed = UINT32_MAX;

    // `entry` is `Empty`, `Removed`, or the object's place in `_objects` plus 1; `tag` the high half of its id's hash.
    struct Slot {
        uint32_t entry = Empty;
        uint32_t tag = 0;
    };

    static size_t _hashOf(std::string_view id) { return std::hash<std::string_view>{}(id); }
    static uint32_t _tagOf(size_t hash) { return static_cast<uint32_t>(static_cast<uint64_t>(hash) >> 32); }
    // The table slot holding `id` (whose hash is `hash`), or the slot where it would go; the table is never full.
    size_t _slotOf(std::string_view id, size_t hash) const;
    // Grows the table when one more object would fill it past half.
    void _makeRoomForOne();
    // Catalogues `object` at `slot`, the free slot `_slotOf` found for its id.
    const Object& _place(size_t slot, size_t hash, Object object);
    // Closes the holes in `_objects` and rebuilds the table for the objects there.
    void _compact();
    // Rebuilds the table for `_objects` in `slots` slots (a power of two more than twice the objects).
    void _reindex(size_t slots);

    std::vector<Object> _objects; // in order; a removed object leaves an empty pointer until `_compact`
    // Open addressing with linear probing. Its size is a power of two at least twice the places used and removed.
    std::vector<Slot> _table;
    size_t _size = 0;    // objects catalogued
    size_t _removed = 0; // `Removed` slots in `_table`
};

// The sort key of an object: its creation time (0 when the date is missing or does not parse).
std::time_t creationTimeOf(const MediaObjectInfo& object);
// The order of `sortByDate`: earlier creation time first, equal times by id text.
bool isCreatedBefore(const MediaObjectInfo& a, const MediaObjectInfo& b);

} // namespace libkavro
