#pragma once

#include "foundation/LibraryMutex.h"

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace libkavro {

// The requests a camera's own events make the library send it (a changed setting read again, the device info, the
// lens, an object's rating, ...), merged per key: a camera may send any number of changes, and each must not cost a
// queued request of its own.
//
// Guarantees:
// - At most one request per key is pending: `request` while one is under way only marks the key "again", however
//   often it comes.
// - The last change is always read: the answer of a request whose key was marked issues it once more (the newest
//   `issue` given), and the key stays pending until an answer finds no mark.
// - An `issue` that queues nothing (it returns false) leaves the key not pending, so a later change asks again.
// - The owner calls `answered(key)` exactly once for every issue that returned true, on any thread.
//
// Thread-safety: every member may be called from any thread. `_mutex` guards `_pending`; a leaf lock, never held
// while an `issue` runs, so an issue may queue work whose answer comes on the calling thread.
template <class Key>
class CoalescedRequests {
public:
    // Queues the request for `key`; true when it queued one.
    using Issue = std::function<bool()>;

    // Issues the request for `key` now, or marks the one under way to be issued again after its answer.
    void request(const Key& key, Issue issue) {
        {
            std::lock_guard lock(_mutex);
            const auto [entry, first] = _pending.try_emplace(key, Entry{issue, false});
            if (!first) {
                entry->second.issue = std::move(issue);
                entry->second.again = true;
                return;
            }
        }
        _issue(key, issue);
    }

    // The request for `key` has answered: issues it once more when a change came meanwhile.
    void answered(const Key& key) {
        Issue issue;
        {
            std::lock_guard lock(_mutex);
            const auto entry = _pending.find(key);
            if (entry == _pending.end()) return;
            if (!entry->second.again) {
                _pending.erase(entry);
                return;
            }
            entry->second.again = false;
            issue = entry->second.issue;
        }
        _issue(key, issue);
    }

    // Keys whose request is under way.
    size_t pending() const {
        std::lock_guard lock(_mutex);
        return _pending.size();
    }

private:
    struct Entry {
        Issue issue;
        bool again = false;
    };

    void _issue(const Key& key, const Issue& issue) {
        if (issue && issue()) return;
        std::lock_guard lock(_mutex);
        _pending.erase(key);
    }

    mutable LibraryMutex _mutex; // guards `_pending`; a leaf lock
    std::map<Key, Entry> _pending;
};

} // namespace libkavro
