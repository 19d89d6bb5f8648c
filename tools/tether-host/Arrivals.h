#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace tether_host {

// What a program said (its lines, its frames), kept in arrival order, each item taken at most once by the waits that
// look for one. Not locked: its owner guards it.
template <class T>
class Arrivals {
public:
    void add(T item) {
        _items.push_back(std::move(item));
        _taken.push_back(false);
    }

    const std::vector<T>& all() const { return _items; }

    // The first item from `looked` on that is not taken yet and `matches`, now taken; null when there is none.
    // `looked` moves past what was passed over, so a wait that looks again after more arrived goes on from there.
    template <class Matches>
    const T* take(Matches&& matches, std::size_t& looked) {
        for (; looked < _items.size(); ++looked) {
            if (!_taken[looked] && matches(_items[looked])) {
                _taken[looked] = true;
                return &_items[looked];
            }
        }
        return nullptr;
    }

private:
    std::vector<T> _items;
    std::vector<bool> _taken;
};

} // namespace tether_host
