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
        const auto found = entries.find(key);
        return found == entries.end() ? nullptr : &found->second;
    }

    void store(const Key& key, const Value& value) {
        if (entries.contains(key)) {
            logMessage(LogLevel::WARN, "LimitedCache: setting a key that already exists", DefaultLogTag);
            return;
        }
        while (order.size() >= N) {
            entries.erase(order.front());
            order.pop_front();
            logMessage(LogLevel::WARN, "LimitedCache: removed a key", DefaultLogTag);
        }
        entries.emplace(key, value);
        order.push_back(key);
    }

    std::size_t size() const { return entries.size(); }

private:
    std::list<Key> order; // oldest first
    std::unordered_map<Key, Value> entries;
};

} // namespace libkavro
