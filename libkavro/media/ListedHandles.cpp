/*
 * Sorts the given handles once, then answers each lookup from a cursor just past the last hit,
 * with a binary search as fallback, so `seal` must come before `objectOf`.
 */
#include "media/ListedHandles.h"

#include <algorithm>

namespace libkavro {

void ListedHandles::seal() {
    const auto byHandle = [](const Given& a, const Given& b) { return a.handle < b.handle; };
    // The camera's list is nearly always in handle order already.
    if (!std::is_sorted(_given.begin(), _given.end(), byHandle))
        std::stable_sort(_given.begin(), _given.end(), byHandle);
    // The stable order keeps the first object given for a repeated handle: of (5, A), (5, B), A
    // stays.
    _given.erase(
        std::unique(_given.begin(), _given.end(), [](const Given& a, const Given& b) { return a.handle == b.handle; }),
        _given.end());
    _next = 0;
}

MediaObjectInfo* ListedHandles::objectOf(uint32_t handle) {
    auto found = _given.begin() + static_cast<std::ptrdiff_t>(std::min(_next, _given.size()));
    if (found == _given.end() || found->handle != handle) {
        found = std::lower_bound(_given.begin(), _given.end(), handle,
                                 [](const Given& given, uint32_t wanted) { return given.handle < wanted; });
        // A miss leaves `_next` unmoved, so the run in list order resumes.
        if (found == _given.end() || found->handle != handle) return nullptr;
    }
    _next = static_cast<size_t>(found - _given.begin()) + 1;
    if (!found->named) {
        found->named = true;
        ++_named;
    }
    return found->object;
}

void ListedHandles::nameOther(uint32_t handle) {
    // `_given` is not checked here: a handle already counted by `objectOf` would count twice.
    if (_namedOthers.insert(handle).second) ++_named;
}

} // namespace libkavro
