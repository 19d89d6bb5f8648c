#pragma once

#include "foundation/Logging.h"

#include <cstddef>
#include <list>
#include <unordered_map>

namespace libkavro {

// A cache of at most N entries that forgets the oldest stored entry first, whether or not it was used since;
// a lookup changes nothing. A key is stored once: storing it again is refused (logged at WARN). Not
// thread-safe: its owner locks around it.
template <typename Key, typename Value, std::size_t N>
class FifoCache {
public:
    static_assert(N > 0);

    // The stored value, or null; valid until the next store.
    const Value* lookup(const Key& key) const {
        const auto found = _entries.find(key);
        return found == _entries.end() ? nullptr : &found->second;
    }

    void store(const Key& key, const Value& value) {
        if (_entries.contains(key)) {
            logMessage(LogLevel::WARN, "LimitedCache: setting a key that already exists", DefaultLogTag);
            return;
        }
        while (_order.size() >= N) {
            _entries.erase(_order.front());
            _order.pop_front();
            logMessage(LogLevel::WARN, "LimitedCache: removed a key", DefaultLogTag);
        }
        _entries.emplace(key, value);
        _order.push_back(key);
    }

    std::size_t size() const { return _entries.size(); }

private:
    std::list<Key> _order; // oldest first
    std::unordered_map<Key, Value> _entries;
};

} // namespace libkavro
