/*
 * Walks a property list element by element, handing each complete one to a callback and counting
 * the distinct handles. A cursor marks the start of the next element and moves past a value only
 * once that value has been read. On a bad element the walk stops, because the start of the next
 * one cannot be found without the length of this one.
 */
#include "media/ObjectPropertyList.h"

#include "foundation/Logging.h"
#include "foundation/Result.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace libkavro {

size_t decodeObjectPropertyList(std::span<const uint8_t> bytes,
                                const std::function<void(ObjectPropertyElement&)>& apply) {
    if (bytes.size() < 4) {
        LogStream::error(DefaultLogTag) << "IPPTMediaServiceImpl: processObjectMetadata error - buffer is too small";
        return 0;
    }
    IPPTByteCursor cursor(bytes.data(), bytes.data() + bytes.size());
    uint32_t count = detail::readIPPT<uint32_t>(cursor);
    // Counted at the end: a page lists each of its objects several times in a row, and a set made one allocation per
    // object of a catalogue listing.
    std::vector<uint32_t> handles;
    constexpr size_t elementHead = 8; // handle, code, data type
    // Running out of bytes exactly between two elements ends the loop without an error, even when
    // the count promised more. Bytes after the last counted element are ignored.
    for (; count > 0 && cursor.remaining() > 0; --count) {
        if (cursor.remaining() < elementHead) {
            LogStream::error(DefaultLogTag) << "IPPTMediaServiceImpl: object property list cut short - abort parsing!";
            break;
        }
        ObjectPropertyElement element;
        element.handle = detail::readIPPT<uint32_t>(cursor);
        element.code = detail::readIPPT<uint16_t>(cursor);
        element.dataType = detail::readIPPT<uint16_t>(cursor);
        const uint8_t* position = cursor.position();
        std::optional<IPPTRawValue> value;
        try {
            // Only the value read is guarded: an exception thrown by `apply` leaves this function.
            value = readIPPTValue(position, cursor.end(), static_cast<IPPTDataType>(element.dataType));
        } catch (const LibkavroException&) {
            LogStream::error(DefaultLogTag) << "IPPTMediaServiceImpl: object property list cut short - abort parsing!";
            break;
        } catch (const std::range_error&) { // a text that is no UTF-16
            LogStream::error(DefaultLogTag) << "IPPTMediaServiceImpl: object property list holds an unreadable text - "
                                               "abort parsing!";
            break;
        }
        if (!value) {
            LogStream::error(DefaultLogTag)
                << "An unknown data type was received for an IPPT property - abort parsing!";
            break;
        }
        cursor.advanceTo(position);
        element.value = std::move(*value);
        // Noted before `apply`, which may change the element. Handles 7, 7, 9, 7 are stored as 7,
        // 9, 7.
        if (handles.empty() || handles.back() != element.handle) handles.push_back(element.handle);
        apply(element);
    }
    // `unique` drops only neighbouring repeats, so the sort must come first: 7, 9, 7 becomes 7, 7,
    // 9 and counts as 2.
    std::sort(handles.begin(), handles.end());
    return static_cast<size_t>(std::unique(handles.begin(), handles.end()) - handles.begin());
}

} // namespace libkavro
