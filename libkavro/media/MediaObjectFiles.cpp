/*
 * Answers questions about one media object's record and adjusts it in place, keeping no state
 * between calls. Most functions rest on a linear search of the object's file list by format, and
 * the main-file choice, the DNG and JPG tests, the readiness checks and the model patches build on
 * it. The rest turn locations, handles, names and identifier bytes into the values and byte
 * layouts a caller needs. Lookups return pointers into the record, so adding or removing files can
 * invalidate them.
 */
#include "media/MediaObjectFiles.h"

#include <algorithm>
#include <fmt/format.h>

namespace libkavro {

namespace {

template <typename Object>
auto* findFile(Object& object, FileFormat format) {
    // The first match wins, so a second file of the same format is never seen through this lookup.
    const auto found = std::find_if(object.files.begin(), object.files.end(),
                                    [&](const FileInfo& file) { return file.format == format; });
    return found != object.files.end() ? &*found : nullptr;
}

template <typename Object>
auto* findMainFile(Object& object) {
    for (const FileFormat format : {FileFormat::VIDEO, FileFormat::FULL_SIZE_DNG, FileFormat::FULL_SIZE_JPG}) {
        if (auto* file = findFile(object, format)) return file;
    }
    // The cast gives null the same pointer type as the return above, const or not; a bare nullptr
    // would make the deduced return types conflict.
    return static_cast<decltype(findFile(object, FileFormat::VIDEO))>(nullptr);
}

} // namespace

FileInfo* getFileInfo(MediaObjectInfo& object, FileFormat format) { return findFile(object, format); }
const FileInfo* getFileInfo(const MediaObjectInfo& object, FileFormat format) { return findFile(object, format); }
FileInfo* getMainFileInfo(MediaObjectInfo& object) { return findMainFile(object); }
const FileInfo* getMainFileInfo(const MediaObjectInfo& object) { return findMainFile(object); }

bool isDngPlusJpg(const MediaObjectInfo& object) {
    const FileInfo* jpg = getFileInfo(object, FileFormat::FULL_SIZE_JPG);
    return getFileInfo(object, FileFormat::FULL_SIZE_DNG) && jpg && !jpg->embedded;
}

bool isDngEmbeddedJpg(const MediaObjectInfo& object) {
    const FileInfo* jpg = getFileInfo(object, FileFormat::FULL_SIZE_JPG);
    return getFileInfo(object, FileFormat::FULL_SIZE_DNG) && jpg && jpg->embedded;
}

bool isEmbeddedJpg(const FileInfo& file) {
    // all_of is true for an empty range, so without this exit a FULL_SIZE_JPG with no locations
    // would always count as embedded.
    if (file.locations.empty()) return file.embedded;
    return file.format == FileFormat::FULL_SIZE_JPG &&
           std::all_of(file.locations.begin(), file.locations.end(),
                       [](const FileLocation& location) { return location.embedded; });
}

// A size of -1 means not yet known, while 0 counts as known.
bool isFileInfoInitialized(const FileInfo* file) { return file && file->uniqueId && file->size != -1; }

bool isObjectInfoInitialized(const MediaObjectInfo& object) {
    if (!isFileInfoInitialized(getMainFileInfo(object))) return false;
    // With an embedded JPG, or none, the main file alone decides.
    if (!isDngPlusJpg(object)) return true;
    const FileInfo* jpg = getFileInfo(object, FileFormat::FULL_SIZE_JPG);
    return !jpg || isFileInfoInitialized(jpg);
}

std::optional<FileLocation> getFileLocation(const FileInfo& file) {
    // The four candidates in the order they are preferred.
    std::array<std::optional<FileLocation>, 4> candidates;
    for (const FileLocation& location : file.locations) {
        const bool internal = location.storage == CameraStorage::INTERNAL;
        // A lower slot is preferred: 0 and 1 are plain files, 2 and 3 embedded ones, internal
        // first in each pair. An embedded internal location gets 2 + 0 = 2 and loses to a plain
        // one elsewhere, 0 + 1 = 1.
        const size_t slot = (location.embedded ? 2 : 0) + (internal ? 0 : 1);
        if (internal || !candidates[slot]) candidates[slot] = location; // the last internal, the first other
    }
    for (const auto& candidate : candidates) {
        if (candidate) return candidate;
    }
    return std::nullopt;
}

std::vector<uint32_t> getUniqueFileHandles(const MediaObjectInfo& object) {
    std::vector<uint32_t> handles;
    for (const FileInfo& file : object.files) {
        for (const FileLocation& location : file.locations) handles.push_back(location.objectHandle);
    }
    std::sort(handles.begin(), handles.end());
    // std::unique drops only neighbouring repeats, so the sort must come first: 7, 3, 7 becomes 3,
    // 7, 7 and then 3, 7.
    handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
    return handles;
}

std::vector<uint8_t> buildDataArrayPayload(const std::vector<uint32_t>& values) {
    std::vector<uint8_t> bytes;
    bytes.reserve(4 + 4 * values.size());
    const auto put = [&](uint32_t value) {
        // The low byte goes first whatever the host's byte order. The single value 0x01020304
        // gives 01 00 00 00 for the count, then 04 03 02 01.
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
    };
    put(static_cast<uint32_t>(values.size()));
    for (const uint32_t value : values) put(value);
    return bytes;
}

std::string stripFileExtension(const std::string& name) {
    const auto dot = name.rfind('.');
    // Only the last extension goes: "a.b.jpg" becomes "a.b", and ".jpg" becomes empty.
    return dot == std::string::npos ? name : name.substr(0, dot);
}

Result makeMediaObjectResult(const MediaObjectInfo& object, std::optional<std::string> message) {
    ResultPayload payload = makeResultPayload();
    payload.mediaObjectInfo = object;
    return Result(ResultCode::SUCCESS, std::move(payload), std::move(message));
}

ImageOrientation mapImageOrientation(uint16_t value) {
    switch (value) {
    case 1: return ImageOrientation::TOP;
    case 6: return ImageOrientation::RIGHT;
    case 3: return ImageOrientation::BOTTOM;
    case 8: return ImageOrientation::LEFT;
    default: return ImageOrientation::UNKNOWN;
    }
}

std::string getUniqueIdFromObjectIdentifier(const std::array<uint8_t, 16>& bytes) {
    std::string hex;
    // Eleven bytes make 22 digits, so the padding below is always 10 zeros. Bytes 11 to 15 are
    // ignored, so identifiers differing only there give the same text.
    for (int i = 10; i >= 0; --i) hex += fmt::format("{:02X}", bytes[static_cast<size_t>(i)]);
    return std::string(32 - hex.size(), '0') + hex;
}

void patchPraskoMediaObject(MediaObjectInfo& object) {
    const bool turned = object.orientation == ImageOrientation::RIGHT || object.orientation == ImageOrientation::LEFT;
    for (FileInfo& file : object.files) {
        int32_t width = 0;
        int32_t height = 0;
        if (file.format == FileFormat::MEDIUM_THUMB) {
            width = 720;
            height = 480;
        } else if (file.format == FileFormat::LARGE_THUMB) {
            width = 2112;
            height = 1408;
        } else {
            continue;
        }
        // The swap acts on the constants set above, not on the stored size, so patching an object
        // twice does not turn it back.
        if (turned) std::swap(width, height);
        if (file.width != width) file.width = width;
        if (file.height != height) file.height = height;
    }
}

void patchEppnPtpMediaObject(MediaObjectInfo& object) {
    const FileInfo* jpg = getFileInfo(object, FileFormat::FULL_SIZE_JPG);
    if (getFileInfo(object, FileFormat::FULL_SIZE_DNG) && (!jpg || jpg->embedded)) {
        std::erase_if(object.files, [](const FileInfo& file) { return file.format == FileFormat::SMALL_THUMB; });
    }
    // Looked up only after the erase, which shifts later elements and would leave earlier
    // pointers, such as jpg, on the wrong file.
    const FileInfo* video = getFileInfo(object, FileFormat::VIDEO);
    FileInfo* large = getFileInfo(object, FileFormat::LARGE_THUMB);
    if (video && large && !large->uniqueId) large->uniqueId = video->uniqueId;
}

} // namespace libkavro
