/*
 * Assigns unique ids to the files of a media object, reads and writes ids in downloaded files, and
 * translates ids between schemes. One entry point picks a scheme from the camera's protocol and
 * flags, then writes the result into the object's file records. The schemes differ in what they
 * hash together or copy: a reference file's name and size, an id the camera supplied, or each
 * file's own name, date and size. The migration calls run the other way, searching the catalogue
 * for a known name or old id, and they take the catalogue lock themselves, while id generation
 * relies on its caller to hold it.
 */
#include "media/MediaUniqueIds.h"

#include "connection/ConnectionServiceImpl.h"
#include "files/MediaUtils.h"
#include "foundation/Enums.h"
#include "foundation/Logging.h"
#include "media/MediaObjectFiles.h"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <string>
#include <string_view>

namespace libkavro {

// The order of the branches matters: an IPPT camera with the EPPN_UNIQUE_IDS flag gets
// reference-file ids even when camera ids are configured. Without a connection the object is left
// as it was.
void MediaUniqueIds::generateUniqueImageIds(MediaObjectInfo& object, std::optional<std::time_t> creationTime) {
    const auto connection = _connection.lock();
    if (!connection) return;
    const Protocol protocol = connection->getCameraProtocol();
    if (protocol == Protocol::EPPN || protocol == Protocol::EPPC) {
        generateUniqueIdsEppn(object, connection->hasCameraFlag(CameraFlag::UNIQUE_ID_FROM_MAIN_FILE), false);
    } else if (protocol == Protocol::IPPT && connection->hasCameraFlag(CameraFlag::EPPN_UNIQUE_IDS)) {
        generateUniqueIdsEppn(object, connection->hasCameraFlag(CameraFlag::UNIQUE_ID_FROM_MAIN_FILE), true);
    } else if (_useCameraUniqueIds) {
        applyCameraUniqueIds(object);
    } else {
        generateUniqueIdsIpptEpxt(object, creationTime);
    }
}

// Gives all files of the object one shared id, made from a single reference file. When the
// reference is missing, unnamed or without a size, the files keep whatever ids they had.
void MediaUniqueIds::generateUniqueIdsEppn(MediaObjectInfo& object, bool useMainFile, bool renameReference) {
    const FileInfo* reference = nullptr;
    if (useMainFile) {
        reference = libkavro::getMainFileInfo(object);
    } else {
        reference = libkavro::getFileInfo(object, FileFormat::FULL_SIZE_JPG);
        // The video stands in only when there is no full-size JPG; an object with neither, such as
        // a lone DNG, needs `useMainFile` to get an id.
        if (!reference) reference = libkavro::getFileInfo(object, FileFormat::VIDEO);
    }
    if (!reference) {
        LogStream::error(DefaultLogTag) << "MediaServiceImpl: could not find a reference format";
        return;
    }
    if (reference->name.empty() || reference->size <= 0) {
        LogStream::error(DefaultLogTag)
            << "MediaServiceImpl: reference format does not contain enough metadata for id generation";
        return;
    }
    std::string name = reference->name;
    // The cast is required because passing a negative char to the cctype functions is undefined
    // behaviour, and names may hold bytes above 127.
    const auto isLetter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    const auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    // Only the local copy is renamed, never the file record. "A1234567.JPG" becomes
    // "DO01234567.JPG", while "DSC_0001.JPG" stays as it is because its second character is not a
    // digit.
    if (renameReference && name.size() >= 4 && isLetter(name[0]) && isDigit(name[1])) {
        name = fmt::format("DO0{}", name.substr(1));
    }
    const std::string id = MediaUtils::generateUniqueIdV2(name, reference->size);
    for (FileInfo& file : object.files) file.uniqueId = id;
}

void MediaUniqueIds::applyCameraUniqueIds(MediaObjectInfo& object) {
    if (!object.uniqueId) {
        LogStream::error(DefaultLogTag) << "MediaServiceImpl: FATAL - cameraProvidedUniqueId is missing";
        return;
    }
    for (FileInfo& file : object.files) file.uniqueId = object.uniqueId;
}

// Unlike the other two schemes, each file gets its own id here, so a JPG and a DNG of one shot
// differ. A `creationTime` passed in wins over the object's own date, which is then not parsed.
void MediaUniqueIds::generateUniqueIdsIpptEpxt(MediaObjectInfo& object, std::optional<std::time_t> creationTime) {
    // An empty date parses as 0 too: either way no id is made.
    const std::time_t time = creationTime ? *creationTime : MediaUtils::getTimeFromStamp(object.creationDate);
    if (time <= 0) {
        LogStream::warn(DefaultLogTag) << fmt::format(
            "MediaServiceImpl: media object {} has an invalid creationDate - unique ids cannot be generated",
            object.id);
        return;
    }
    for (FileInfo& file : object.files) {
        if (!file.name.empty() && file.size > 0) {
            file.uniqueId = MediaUtils::generateUniqueId(file.name, time, file.size);
        } else {
            // Said of every thumbnail on a camera that lists no thumbnail sizes: one text of its final size, without
            // streams, which made up half of the listing of such a camera.
            constexpr std::string_view lead =
                "MediaServiceImpl: not enough metadata to accurately generate a full unique id for ";
            const std::string format = toString(file.format);
            thread_local std::string message; // one buffer per thread, reused: said twice per object
            message.clear();
            message.reserve(lead.size() + object.name.size() + 1 + format.size());
            message.append(lead).append(object.name).append(" ").append(format);
            // A preview's size comes only with its load: ordinary, no warning of a card's every object.
            const bool preview = file.embedded || file.format == FileFormat::SMALL_THUMB ||
                                 file.format == FileFormat::MEDIUM_THUMB || file.format == FileFormat::LARGE_THUMB;
            logMessage(preview ? LogLevel::DEBUG : LogLevel::WARN, message, DefaultLogTag);
        }
    }
}

// A camera id found in the file wins when camera ids are configured; otherwise, or when the file
// has none, the SDK's own entry is returned.
std::optional<std::string> MediaUniqueIds::getUniqueImageId(const std::string& path) {
    if (!_connection.lock()) return std::nullopt;
    const auto tail = MediaUtils::getSdkHeaderUniqueImageId(path, _cache.storeRoot());
    if (_useCameraUniqueIds) {
        if (auto camera = MediaUtils::getCameraUniqueImageId(path)) return camera;
    }
    return tail;
}

// With camera ids configured this refuses before touching the file.
bool MediaUniqueIds::setUniqueImageId(const std::string& path, const std::string& id) {
    if (!_connection.lock() || _useCameraUniqueIds) return false;
    return MediaUtils::setSdkHeaderUniqueImageId(path, id, _cache.storeRoot());
}

// Any file of an object may match by cleaned name and exact size, but the id comes from the
// object's reference file. If a JPG matches and the main file is a DNG, the DNG's name and size
// make the id. The first matching object wins.
std::optional<std::string> MediaUniqueIds::migrateUniqueId(const std::string& fileName, int64_t size) {
    const auto connection = _connection.lock();
    if (!connection) return std::nullopt;
    const bool byJpg = connection->hasCameraFlag(CameraFlag::MIGRATE_ID_BY_FULL_SIZE_JPG);
    const std::string clean = MediaUtils::cleanAppFilename(fileName);
    std::lock_guard lock(_catalogue.mutex());
    for (const auto& object : _catalogue.objectsLocked()) {
        const FileInfo* reference =
            byJpg ? libkavro::getFileInfo(*object, FileFormat::FULL_SIZE_JPG) : libkavro::getMainFileInfo(*object);
        // An object without the reference format is skipped even if one of its other files would
        // match.
        if (!reference) continue;
        const bool match = std::any_of(object->files.begin(), object->files.end(),
                                       [&](const FileInfo& file) { return file.size == size && file.name == clean; });
        if (match) return MediaUtils::generateUniqueIdV2(reference->name, reference->size);
    }
    return std::nullopt;
}

// Old ids cannot be reversed, so they are recomputed for each catalogued file and looked up in
// `oldIds`. The result maps old id to camera id; ids with no match are simply absent.
std::map<std::string, std::string> MediaUniqueIds::migrateToCameraUniqueIds(const std::set<std::string>& oldIds) {
    std::map<std::string, std::string> migrated;
    if (oldIds.empty()) {
        LogStream::info(DefaultLogTag) << "MediaServiceImpl::migrateToCameraUniqueIds called with no ids";
        return migrated;
    }
    LogStream::debug(DefaultLogTag) << fmt::format("MediaServiceImpl: attempting to migrate {} ids..", oldIds.size());
    {
        std::lock_guard lock(_catalogue.mutex());
        for (const auto& object : _catalogue.objectsLocked()) {
            if (!object->uniqueId) continue;
            const std::time_t time = MediaUtils::getTimeFromStamp(object->creationDate);
            if (time < 1) {
                LogStream::warn(DefaultLogTag)
                    << "MediaServiceImpl: unique id generation failure while migrating - invalid timestamp";
                continue;
            }
            for (const FileInfo& file : object->files) {
                if (file.name.empty() || file.size <= 0) {
                    LogStream::warn(DefaultLogTag)
                        << "MediaServiceImpl: unique id generation failure while migrating - not enough metadata";
                    // Skips this file only; the object's other files can still match.
                    continue;
                }
                const std::string old = MediaUtils::generateUniqueId(file.name, time, file.size);
                // Several old ids may lead to the same camera id, since the files of one object
                // share it.
                if (oldIds.contains(old)) migrated[old] = *object->uniqueId;
            }
        }
    }
    LogStream::debug(DefaultLogTag) << fmt::format("MediaServiceImpl: found {}/{} matching media objects",
                                                   migrated.size(), oldIds.size());
    return migrated;
}

} // namespace libkavro
