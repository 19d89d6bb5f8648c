#pragma once

#include "foundation/MediaRecords.h"

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace libkavro {

// The objects one listing catalogued for the camera's handle list, found again by handle as the listing's pages name
// them, and the handles those pages named.
//
// The pages name the listed handles again, one object after another and nearly always in the list's order: finding
// each here reads one small array in order, where the catalogue would hash its id text and read its table and
// objects at random places (most of a page's decoding on a full card).
//
// Guarantees: `objectOf` answers the object given for a handle, whatever the order of the questions. `named` counts
// each handle once, given or not.
//
// Holds plain pointers to catalogued objects: valid while the catalogue lock is held and no object leaves the
// catalogue, as throughout a listing. Memory: one entry per handle given (a listing's bound), and one per handle
// named that was not given (each of a catalogued object). Not thread-safe: the listing's alone.
class ListedHandles {
public:
    explicit ListedHandles(size_t handles) { _given.reserve(handles); }
    ListedHandles(const ListedHandles&) = delete;
    ListedHandles& operator=(const ListedHandles&) = delete;

    // `object` is the catalogued object of `handle`; before `seal`.
    void add(uint32_t handle, MediaObjectInfo* object) { _given.push_back({handle, false, object}); }
    // Once every handle is in: a handle given twice counts once.
    void seal();
    // The object given for `handle`, which counts as named; null when none was given.
    MediaObjectInfo* objectOf(uint32_t handle);
    // Counts a handle that was not given as named: its object was found in the catalogue.
    void nameOther(uint32_t handle);
    size_t named() const { return _named; }

private:
    struct Given {
        uint32_t handle;
        bool named;
        MediaObjectInfo* object;
    };

    std::vector<Given> _given; // by handle once sealed
    size_t _next = 0;          // after the last one found: where the next question nearly always points
    std::unordered_set<uint32_t> _namedOthers;
    size_t _named = 0;
};

} // namespace libkavro
