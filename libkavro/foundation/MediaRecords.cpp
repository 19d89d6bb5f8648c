/*
 * Implements the inline-or-heap storage of FileLocations, plus one factory and one comparison for
 * records. Capacity doubles as the tag of the union: at 1 the location inside the object is live,
 * above 1 the heap array is. Growth, release and moves therefore change pointer and capacity
 * together.
 */
#include "foundation/MediaRecords.h"

#include <memory>
#include <tuple>

namespace libkavro {

void FileLocations::assign(const FileLocation* first, const FileLocation* last) {
    const auto count = static_cast<uint32_t>(last - first);
    if (count > _capacity) {
        FileLocations bigger;
        bigger._reserve(count);
        std::copy(first, last, bigger._data());
        bigger._size = count;
        *this = std::move(bigger);
        return;
    }
    std::copy(first, last, _data());
    _size = count;
}

// The argument is a copy, so pushing an element of this same list survives the reallocation;
// capacity goes 1, 2, 4.
void FileLocations::push_back(FileLocation location) {
    if (_size == _capacity) _reserve(2 * _capacity);
    _data()[_size++] = location;
}

void FileLocations::_reserve(uint32_t capacity) {
    if (capacity <= _capacity) return;
    auto* many = new FileLocation[capacity];
    std::copy(begin(), end(), many);
    // Frees the old array only after the copy; it resets the capacity to 1 but leaves `_size`, so
    // the count survives.
    _release();
    _many = many; // no longer the location in place: the union's other member
    _capacity = capacity;
}

void FileLocations::_release() noexcept {
    if (_inPlace()) return;
    delete[] _many;
    _capacity = 1;
    std::construct_at(&_one);
}

void FileLocations::_take(FileLocations& other) noexcept {
    _size = other._size;
    _capacity = other._capacity;
    if (other._inPlace()) {
        std::construct_at(&_one, other._one);
    } else {
        _many = other._many;
        other._capacity = 1;
        std::construct_at(&other._one);
    }
    other._size = 0;
}

FileInfo makeFileInfo(FileFormat format) {
    FileInfo info;
    info.format = format;
    return info;
}

bool operator==(const MediaObjectInfo& a, const MediaObjectInfo& b) {
    return std::tie(a.name, a.creationDate, a.id, a.orientation, a.files, a.favorite) ==
           std::tie(b.name, b.creationDate, b.id, b.orientation, b.files, b.favorite);
}

} // namespace libkavro
