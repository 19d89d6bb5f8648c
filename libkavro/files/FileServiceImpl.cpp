#include "files/FileServiceImpl.h"

#include "files/PathComponent.h"
#include "files/StoreFolders.h"
#include "foundation/Logging.h"
#include "foundation/StringUtils.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <system_error>

namespace libkavro {

namespace fs = std::filesystem;

namespace {

void log(LogLevel level, const std::string& message) { logMessage(level, message, DefaultLogTag); }

std::string errorCodeText(const std::error_code& error) {
    return fmt::format("{}:{}", error.category().name(), error.value());
}

const char* files(uint64_t count) { return count == 1 ? "file" : "files"; }

const char* bytes(uint64_t count) { return count == 1 ? "byte" : "bytes"; }

double megabytes(uint64_t bytes) { return static_cast<double>(bytes / 1000) / 1000.0; }

fs::path validRoot(const fs::path& root) {
    std::error_code error;
    if (!fs::is_directory(root, error)) {
        throw std::runtime_error("invalid root directory provided to FileService: " + root.string());
    }
    return fs::canonical(root);
}

// Camera folders of the old layout lay directly in the root: "kavro" at the start and nowhere else, a digit last.
bool isOldCameraFolderName(const std::string& name) {
    const std::string lowered = toLowercase(name);
    return lowered.rfind("kavro") == 0 && std::isdigit(static_cast<unsigned char>(lowered.back()));
}

// The camera's folder name: the plain form of its id, or, when that is too long for a file name, its head and the
// MD5 of the whole id, so that ids alike in their first bytes still get folders of their own.
std::string cameraFolderName(const std::string& id) {
    return fitWithDigest(toPlainPathComponent(id), id, MaxFileNameBytes, false);
}

// Downloads add ".part" or ".tmp" to the name the store answers; the longer must still fit.
constexpr size_t MaxCacheNameBytes = MaxFileNameBytes - std::char_traits<char>::length(".part");

// A file name of the cache: plain, and short enough for the system with the suffixes downloads add.
std::string cacheFileName(const std::string& fileName) {
    return fitWithDigest(toPlainPathComponent(fileName), fileName, MaxCacheNameBytes, true);
}

// Makes the store's own folder `folder` real, or throws as the path library does.
void makeStoreFolder(const fs::path& folder) {
    if (const std::error_code error = makeRealFolder(folder)) {
        throw fs::filesystem_error("cannot create the store folder", folder, error);
    }
}

} // namespace

FileServiceImpl::FileServiceImpl(const fs::path& root, std::optional<uint64_t> maxCacheSize)
    : _rootPath(validRoot(root)), _tempPath(_rootPath / "temp"), _cachePath(_rootPath / "cached") {
    makeStoreFolder(_cachePath);
    makeStoreFolder(_tempPath);
    _migrateOldDiskLayout();
    if (maxCacheSize) {
        this->_maxCacheSize = *maxCacheSize;
    }
    _scanCacheFiles();
}

void FileServiceImpl::_migrateOldDiskLayout() {
    std::error_code listError;
    for (fs::directory_iterator entries(_rootPath, listError); !listError && entries != fs::directory_iterator();
         entries.increment(listError)) {
        const fs::directory_entry& entry = *entries;
        std::error_code error;
        if (!entry.is_directory(error) || entry.is_symlink(error) ||
            !isOldCameraFolderName(entry.path().filename().string())) {
            continue;
        }
        const fs::path target = _cachePath / entry.path().filename();
        log(LogLevel::DEBUG, fmt::format("FileServiceImpl: migrating {} -> {}", entry.path(), target));
        fs::rename(entry.path(), target, error);
        if (error) {
            log(LogLevel::WARN, fmt::format("FileServiceImpl: failed to move file - {}", errorCodeText(error)));
        }
    }
    if (listError) {
        log(LogLevel::WARN,
            fmt::format("FileServiceImpl: skipping {} - cannot list it ({})", _rootPath, listError.message()));
    }
}

void FileServiceImpl::_scanCacheFiles() {
    std::lock_guard lock(_mutex);
    _cacheSize = 0;
    _cachedFiles.clear();
    forEachRegularFile(_cachePath, [this](const FoundFile& file) {
        _cachedFiles.emplace_back(file.path.string(), file.size, file.lastWriteTime);
        _cacheSize += file.size;
    });
}

bool FileServiceImpl::setCameraId(const std::string& id) {
    const std::string folderName = cameraFolderName(id);
    const fs::path folder = _cachePath / folderName;
    std::error_code error = makeRealFolder(_cachePath);
    if (!error) {
        error = makeRealFolder(folder);
    }
    std::lock_guard lock(_cameraIdMutex);
    if (error) {
        log(LogLevel::ERROR, fmt::format("FileServiceImpl: failed to create camera directory {}", folder));
        // The previous camera's folder must not receive this camera's files.
        _cameraId.reset();
        return false;
    }
    _cameraId = folderName;
    return true;
}

void FileServiceImpl::setMaxCacheSize(uint64_t size) {
    std::lock_guard lock(_mutex);
    _maxCacheSize = size;
}

fs::path FileServiceImpl::getFilePath(const std::string& fileName, DownloadType type) const {
    const std::string name = cacheFileName(fileName);
    if (type == DownloadType::TEMP) {
        makeRealFolder(_tempPath);
        return _tempPath / name;
    }
    std::optional<std::string> cameraId;
    {
        std::lock_guard lock(_cameraIdMutex);
        cameraId = _cameraId;
    }
    // The writer comes next: what replaced a folder since it was made must not lead its bytes elsewhere. A folder
    // that cannot be made shows as the writer's failure.
    makeRealFolder(_cachePath);
    if (!cameraId) {
        return _cachePath / name;
    }
    makeRealFolder(_cachePath / *cameraId);
    return _cachePath / *cameraId / name;
}

FileServiceImpl::FileCount FileServiceImpl::_countRegularFiles(const fs::path& folder) {
    FileCount count;
    forEachRegularFile(folder, [&count](const FoundFile& file) {
        ++count.files;
        count.bytes += file.size;
    });
    return count;
}

FileServiceImpl::Statistics FileServiceImpl::_getStatisticsInternal() const {
    const FileCount temp = _countRegularFiles(_tempPath);
    const FileCount cache = _countRegularFiles(_cachePath);
    return {cache.files, cache.bytes, temp.files, temp.bytes};
}

FileServiceImpl::Statistics FileServiceImpl::getStatistics() {
    std::lock_guard lock(_mutex);
    return _getStatisticsInternal();
}

bool FileServiceImpl::ensureFreeSpace(uint64_t size, DownloadType type) {
    std::lock_guard lock(_mutex);
    if (!checkFreeDiskSpace(size)) {
        log(LogLevel::DEBUG, "FileServiceImpl: not enough disk space");
        return false;
    }
    if (type == DownloadType::TEMP) {
        return true;
    }
    if (_maxCacheSize < size) {
        log(LogLevel::ERROR, "FileServiceImpl: file is bigger than entire cache");
        return false;
    }
    return _purgeCacheFilesToFreeSpace(size);
}

bool FileServiceImpl::_purgeCacheFilesToFreeSpace(uint64_t size) {
    if (_maxCacheSize < size) {
        return false;
    }
    if (_cacheSize <= _maxCacheSize && _maxCacheSize - _cacheSize >= size) {
        return true;
    }
    if (_cachedFiles.empty()) {
        log(LogLevel::ERROR, "FileServiceImpl: could not find any files to purge");
        return false;
    }
    std::sort(_cachedFiles.begin(), _cachedFiles.end(),
              [](const CachedFile& a, const CachedFile& b) { return a.lastWriteTime < b.lastWriteTime; });

    // Here maxCacheSize >= size and cacheSize > maxCacheSize - size, so nothing wraps.
    const uint64_t needed = _cacheSize - (_maxCacheSize - size);
    uint64_t freed = 0;
    // Oldest first; a file that cannot be deleted keeps its entry and the next oldest is tried.
    const std::vector<CachedFile> oldestFirst = _cachedFiles;
    for (const CachedFile& item : oldestFirst) {
        if (freed >= needed) {
            break;
        }
        if (_removeCacheItem(item)) {
            freed += item.size;
        }
    }
    return freed >= needed;
}

FileServiceImpl::AddFileResult FileServiceImpl::addFile(fs::path path, DownloadType type) {
    std::lock_guard lock(_mutex);
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status)) {
        log(LogLevel::ERROR, fmt::format("FileServiceImpl: could not add {} to cache - it does not exist", path));
        return {};
    }
    path = fs::canonical(path);
    const uint64_t size = fs::file_size(path, error);
    if (error) {
        log(LogLevel::ERROR,
            fmt::format("FileServiceImpl: could not add {} to cache - could not determine file size", path));
        return {};
    }
    const fs::file_time_type time = fs::last_write_time(path, error);
    if (error) {
        log(LogLevel::ERROR,
            fmt::format("FileServiceImpl: could not add {} to cache - could not determine last write time", path));
        return {};
    }
    const bool isTemp = type == DownloadType::TEMP;
    if (!isBelowFolder(path, isTemp ? _tempPath : _cachePath)) {
        log(LogLevel::ERROR, fmt::format("FileServiceImpl: could not add {} to cache - wrong parent directory", path));
        return {};
    }
    if (!isTemp) {
        const auto listed = std::find_if(_cachedFiles.begin(), _cachedFiles.end(),
                                         [&](const CachedFile& item) { return fs::path(item.path) == path; });
        if (listed == _cachedFiles.end()) {
            _cachedFiles.emplace_back(path.string(), size, time);
        } else {
            log(LogLevel::WARN, "FileServiceImpl: previous cache entry is replaced");
            _cacheSize -= listed->size;
            listed->size = size;
            listed->lastWriteTime = time;
        }
        _cacheSize += size;
    }
    return {true, path, isTemp};
}

void FileServiceImpl::removeFile(const fs::path& path) {
    std::lock_guard lock(_mutex);
    const auto listed = std::find_if(_cachedFiles.begin(), _cachedFiles.end(),
                                     [&](const CachedFile& item) { return fs::path(item.path) == path; });
    if (listed != _cachedFiles.end()) {
        // A copy: the entry goes away while it is being removed.
        _removeCacheItem(CachedFile(*listed));
    }
}

bool FileServiceImpl::_removeCacheItem(const CachedFile& item) {
    if (_heldFiles.isHeld(item.path)) {
        return false;
    }
    std::error_code error;
    // A folder on the way that became a link leads elsewhere: the listed file is gone from the cache already.
    if (liesInRealFolders(_rootPath, item.path)) {
        fs::remove(item.path, error);
    }
    if (error) {
        log(LogLevel::WARN, fmt::format("FileServiceImpl: failed to remove {} from the disk", item.path));
        return false;
    }
    _cacheSize -= item.size;
    std::erase_if(_cachedFiles, [&](const CachedFile& listed) { return listed.path == item.path; });
    return true;
}

void FileServiceImpl::purge() {
    _purgeCacheFiles();
    purgeTempFiles();
    log(LogLevel::DEBUG, "FileServiceImpl: purge success");
}

void FileServiceImpl::_purgeCacheFiles() {
    std::lock_guard lock(_mutex);
    const Statistics statistics = _getStatisticsInternal();
    if (statistics.cacheFileCount == 0) {
        return;
    }
    log(LogLevel::DEBUG,
        fmt::format("FileServiceImpl: purging {} cached {} ({} {})..", statistics.cacheFileCount,
                    files(statistics.cacheFileCount), statistics.cacheBytes, bytes(statistics.cacheBytes)));
    const std::vector<CachedFile> listed = _cachedFiles;
    for (const CachedFile& item : listed) {
        _removeCacheItem(item);
    }
}

void FileServiceImpl::purgeTempFiles() {
    // Emptying the folder a link in its place names would empty a folder of the user's.
    if (const std::error_code error = makeRealFolder(_tempPath)) {
        log(LogLevel::WARN, fmt::format("FileServiceImpl: cannot use {} ({})", _tempPath, error.message()));
        return;
    }
    // Counts only the temporary folder: the cache may change meanwhile, as this runs without `_mutex`.
    const FileCount temp = _countRegularFiles(_tempPath);
    if (temp.files == 0) {
        return;
    }
    log(LogLevel::DEBUG, fmt::format("FileServiceImpl: purging {} temp {} ({} {})", temp.files, files(temp.files),
                                     temp.bytes, bytes(temp.bytes)));
    std::error_code listError;
    for (fs::directory_iterator entries(_tempPath, listError); !listError && entries != fs::directory_iterator();
         entries.increment(listError)) {
        const fs::directory_entry& entry = *entries;
        if (_heldFiles.isHeld(entry.path())) {
            continue;
        }
        std::error_code error;
        // Enters real folders only: a link is removed as the link.
        fs::remove_all(entry.path(), error);
        if (error) {
            log(LogLevel::WARN, fmt::format("FileServiceImpl: failed to remove temp file {} ({}) - ignoring error",
                                            entry.path(), error.message()));
        }
    }
}

void FileServiceImpl::printStatistics() {
    std::lock_guard lock(_mutex);
    const Statistics statistics = _getStatisticsInternal();
    if (statistics.cacheFileCount == 0 && statistics.tempFileCount == 0) {
        return;
    }
    log(LogLevel::INFO,
        fmt::format("FileService has {} temp {} ({:.2f} MB) and {} cache {} ({:.2f} MB)", statistics.tempFileCount,
                    files(statistics.tempFileCount), megabytes(statistics.tempBytes), statistics.cacheFileCount,
                    files(statistics.cacheFileCount), megabytes(statistics.cacheBytes)));
}

uint64_t FileServiceImpl::getFreeDiskSpace() {
    std::error_code error;
    const fs::space_info space = fs::space(_rootPath, error);
    if (error) {
        log(LogLevel::ERROR, "FileServiceImpl: failed to determine available disk space");
        return 0;
    }
    return space.available;
}

bool FileServiceImpl::checkFreeDiskSpace(uint64_t size) {
    try {
        return leavesDiskReserve(size, fs::space(_rootPath).available);
    } catch (const std::exception& exception) {
        log(LogLevel::WARN,
            fmt::format("FileServiceImpl: could not determine available filesystem space - {}", exception.what()));
        return false;
    }
}

bool FileServiceImpl::leavesDiskReserve(uint64_t size, uint64_t available) {
    const uint64_t needed = size > UINT64_MAX - diskReserve ? size : size + diskReserve;
    return needed < available;
}

} // namespace libkavro
