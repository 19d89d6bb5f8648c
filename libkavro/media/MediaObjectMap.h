#pragma once

#include "foundation/MediaRecords.h"

#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace libkavro {

// The catalogue of one connection: every media object once, kept in insertion order (which `sortByDate`
// changes) and indexed by its id.
//
// Guarantees: the list and the index always hold the same objects; an id appears at most once. Adding, finding and
// removing an id cost the same whatever the catalogue's size (a camera removes objects one event at a time). Not
// thread-safe: the media service guards it with its catalogue lock.
class MediaObjectMap {
public:
    using List = std::list<std::shared_ptr<MediaObjectInfo>>;

    MediaObjectMap() = default;
    MediaObjectMap(const MediaObjectMap&) = delete; // the index points into this list
    MediaObjectMap& operator=(const MediaObjectMap&) = delete;

    // Does nothing when the id is already catalogued.
    void add(std::shared_ptr<MediaObjectInfo> object);
    // True when the id was catalogued (and is no more).
    bool remove(const std::string& id);
    std::shared_ptr<MediaObjectInfo> get(const std::string& id) const;
    void clear();
    bool empty() const { return _list.empty(); }
    size_t size() const { return _list.size(); }
    List::iterator begin() { return _list.begin(); }
    List::iterator end() { return _list.end(); }
    List::const_iterator begin() const { return _list.begin(); }
    List::const_iterator end() const { return _list.end(); }

    // Earlier creation time first. A missing or unparsable date counts as time 0; equal times go by the id
    // texts, byte-wise. A strict weak order, so any set of objects sorts (every date parsed once).
    void sortByDate();
    // The ids in reverse list order: after `sortByDate` the newest first.
    std::vector<std::string> getAllMediaIds() const;

private:
    List _list;
    // Each id's place in `_list`; list places stay valid through every change but their own removal.
    std::unordered_map<std::string, List::iterator> _index;
};

// The sort key of an object: its creation time (0 when the date is missing or does not parse).
std::time_t creationTimeOf(const MediaObjectInfo& object);
// The order of `sortByDate`: earlier creation time first, equal times by id text.
bool isCreatedBefore(const MediaObjectInfo& a, const MediaObjectInfo& b);

} // namespace libkavro
