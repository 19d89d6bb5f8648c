#pragma once

#include "queue/engine/QTask.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace libkavro {

// One heap entry: the value and its insertion number.
template <typename T, typename Sequence>
struct queue_element {
    T value;
    Sequence sequence;
};

// Orders tasks: the lower `Priority` value first, then the lower insertion number. An empty task
// pointer orders first, so that the worker meets and discards it at once.
struct QTaskQueueElementComparator {
    template <typename Sequence>
    bool ordersBefore(const queue_element<std::shared_ptr<QTask>, Sequence>& a,
                      const queue_element<std::shared_ptr<QTask>, Sequence>& b) const {
        if (!a.value || !b.value) {
            return !a.value && b.value;
        }
        auto pa = static_cast<int32_t>(a.value->getPriority());
        auto pb = static_cast<int32_t>(b.value->getPriority());
        return pa != pb ? pa < pb : a.sequence < b.sequence;
    }
};

// A heap of values in a vector whose top is the element that orders first. Every push takes the
// next insertion number (never reset), so equal priorities come out in the order they went in.
// Push and pop cost O(log n); removing an arbitrary element O(n). Not synchronised.
template <typename T, typename Sequence = uint64_t, typename Comparator = QTaskQueueElementComparator>
class prio_queue {
public:
    using element = queue_element<T, Sequence>;

    void push(T value) {
        _elements.push_back(element{std::move(value), _nextSequence++});
        std::push_heap(_elements.begin(), _elements.end(), _heapLess());
    }

    bool empty() const { return _elements.empty(); }
    size_t size() const { return _elements.size(); }
    const T& top() const { return _elements.front().value; }

    void pop() {
        std::pop_heap(_elements.begin(), _elements.end(), _heapLess());
        _elements.pop_back();
    }

    // Removes the first element holding `value`; false when there is none.
    bool remove(const T& value) {
        if (_elements.empty()) {
            return false;
        }
        if (_elements.front().value == value) {
            pop();
            return true;
        }
        auto found =
            std::find_if(_elements.begin(), _elements.end(), [&](const element& e) { return e.value == value; });
        if (found == _elements.end()) {
            return false;
        }
        _elements.erase(found);
        std::make_heap(_elements.begin(), _elements.end(), _heapLess());
        return true;
    }

    // Takes every element out, in the order they would leave the heap.
    std::vector<T> drain() {
        std::vector<T> values;
        values.reserve(_elements.size());
        while (!_elements.empty()) {
            values.push_back(std::move(_elements.front().value));
            pop();
        }
        return values;
    }

    // The elements in storage order.
    const std::vector<element>& getElements() const { return _elements; }

private:
    // The standard heap keeps its greatest element on top; ours is the one that orders first.
    auto _heapLess() const {
        return [this](const element& a, const element& b) { return _comparator.ordersBefore(b, a); };
    }

    std::vector<element> _elements;
    Comparator _comparator;
    Sequence _nextSequence = 0;
};

} // namespace libkavro
