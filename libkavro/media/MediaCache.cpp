#include "media/MediaCache.h"

#include "files/MediaUtils.h"
#include "files/ReplacementFile.h"
#include "foundation/Logging.h"

#include <fmt/format.h>
#include <system_error>

namespace libkavro {

std::string MediaCache::downloadPath(const FileInfo& file, bool cacheOnly) const {
    if (!file.uniqueId) {
        LogStream::error(DefaultLogTag) << "MediaServiceImpl: could not determine download path - uniqueId is missing";
        return {};
    }
    const auto name = MediaUtils::getCacheFilename(file);
    if (!name) return {};
    const auto fileService = _fileService.lock();
    if (!fileService) {
        LogStream::error(DefaultLogTag) << "MediaServiceImpl: could not determine download path - fileService is gone";
        return {};
    }
    const auto type = cacheOnly ? FileServiceImpl::DownloadType::CACHE : MediaUtils::getDownloadType(file.format);
    return fileService->getFilePath(*name, type).string();
}

std::string MediaCache::headPath(const FileInfo& file) const {
    const std::string path = downloadPath(file, true);
    return path.empty() ? path : path + ".head";
}

StoreRoot MediaCache::storeRoot() const {
    const auto fileService = _fileService.lock();
    return fileService ? fileService->storeRoot() : StoreRoot();
}

bool MediaCache::fileExists(const std::string& path) const {
    if (path.empty()) return false;
    // Through the folders the store holds, opened without following a link: a cached file counts only as a regular
    // file with one link. Anything else at its name (a link, a second name of another file, a FIFO, a socket) goes as
    // itself, and the file is loaded again; nothing found there is ever opened or waited on.
    std::string name;
    std::error_code error;
    const HeldFolder folder = storeRoot().openParentOf(path, name, error);
    FileStatus status;
    if (!folder.valid() || folder.statusOf(name, status)) return false;
    if (status.isRegular() && status.links == 1) return true;
    if (status.isFolder()) return false;
    LogStream::warn(DefaultLogTag) << fmt::format("MediaServiceImpl: removing {} - it is no file of the cache", path);
    if (const std::error_code removed = folder.remove(name))
        LogStream::error(DefaultLogTag) << fmt::format("MediaServiceImpl: cannot remove {} - {}", path,
                                                       removed.message());
    return false;
}

bool MediaCache::writeToFile(const std::string& path, const std::vector<uint8_t>& bytes, bool overwrite) const {
    if (bytes.empty() || (!overwrite && fileExists(path))) return true;
    // Created exclusively and renamed into place: a link planted at the path is replaced, never written through.
    ReplacementFile file(path, path, HeldFolder::Links::Users, storeRoot());
    std::error_code error(file.openError(), std::generic_category());
    if (!error) error = file.write(bytes) ? file.commit() : std::make_error_code(std::errc::io_error);
    if (error) {
        LogStream::error(DefaultLogTag) << "error writing file " << path << " (" << error.value() << ")";
        return false;
    }
    return true;
}

} // namespace libkavro
