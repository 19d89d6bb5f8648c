#include "files/FileServiceImpl.h"

#include "files/PathComponent.h"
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

// The longest file name the common file systems take, in bytes.
constexpr size_t MaxFolderNameBytes = 255;

// The camera's folder name: the plain form of its id, or, when that is too long for a file name, its head and the
// MD5 of the whole id, so that ids alike in their first bytes still get folders of their own.
std::string cameraFolderName(const std::string& id) {
    std::string name = toPlainPathComponent(id);
    if (name.size() <= MaxFolderNameBytes) {
        return name;
    }
    const std::string digest = calcMD5(id);
    size_t head = MaxFolderNameBytes - digest.size() - 1;
    // Cut before a character, never inside one (a UTF-8 continuation byte is 10xxxxxx).
    while (head > 0 && (static_cast<unsigned char>(name[head]) & 0xC0) == 0x80) {
        --head;
    }
    name.resize(head);
    return name + "_" + digest;
}

} // namespace

FileServiceImpl::FileServiceImpl(const fs::path& root, std::optional<uint64_t> maxCacheSize)
    : _rootPath(validRoot(root)), _tempPath(_rootPath / "temp"), _cachePath(_rootPath / "cached") {
    fs::create_directories(_cachePath);
    fs::create_directories(_tempPath);
    _migrateOldDiskLayout();
    if (maxCacheSize) {
        this->_maxCacheSize = *maxCacheSize;
    }
    _scanCacheFiles();
}

void FileServiceImpl::_migrateOldDiskLayout() {
    for (const auto& entry : fs::directory_iterator(_rootPath)) {
        std::error_code error;
        if (!entry.is_directory(error) || !isOldCameraFolderName(entry.path().filename().string())) {
            continue;
        }
        const fs::path target = _cachePath / entry.path().filename();
        log(LogLevel::DEBUG, fmt::format("FileServiceImpl: migrating {} -> {}", entry.path(), target));
        fs::rename(entry.path(), target, error);
        if (error) {
            log(LogLevel::WARN, fmt::format("FileServiceImpl: failed to move file - {}", errorCodeText(error)));
        }
    }
}

void FileServiceImpl::_scanCacheFiles() {
    std::lock_guard lock(_mutex);
    _cacheSize = 0;
    _cachedFiles.clear();
    for (const auto& entry : fs::recursive_directory_iterator(_cachePath)) {
        std::error_code error;
        if (!entry.is_regular_file(error)) {
            continue;
        }
        const uint64_t size = entry.file_size(error);
        const auto time = error ? fs::file_time_type{} : entry.last_write_time(error);
        if (error) {
            log(LogLevel::WARN, fmt::format("FileServiceImpl: failed to read file metadata {}", entry.path()));
            continue;
        }
        // The entry's own path, not its target's: deleting a link never reaches outside the folder.
        _cachedFiles.emplace_back(entry.path().string(), size, time);
        _cacheSize += size;
    }
}

bool FileServiceImpl::setCameraId(const std::string& id) {
    const std::string folderName = cameraFolderName(id);
    const fs::path folder = _cachePath / folderName;
    std::error_code error;
    fs::create_directories(folder, error);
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
    const std::string name = toPlainPathComponent(fileName);
    if (type == DownloadType::TEMP) {
        return _tempPath / name;
    }
    std::lock_guard lock(_cameraIdMutex);
    return _cameraId ? _cachePath / *_cameraId / name : _cachePath / name;
}

FileServiceImpl::FileCount FileServiceImpl::_countRegularFiles(const fs::path& folder) {
    FileCount count;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::error_code error;
        if (!entry.is_regular_file(error)) {
            continue;
        }
        const uint64_t size = entry.file_size(error);
        if (error) {
            log(LogLevel::WARN, fmt::format("FileServiceImpl: failed to read file metadata {}", entry.path()));
            continue;
        }
        ++count.files;
        count.bytes += size;
    }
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
    fs::remove(item.path, error);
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
    // Counts only the temporary folder: the cache may change meanwhile, as this runs without `_mutex`.
    const FileCount temp = _countRegularFiles(_tempPath);
    if (temp.files == 0) {
        return;
    }
    log(LogLevel::DEBUG, fmt::format("FileServiceImpl: purging {} temp {} ({} {})", temp.files, files(temp.files),
                                     temp.bytes, bytes(temp.bytes)));
    for (const auto& entry : fs::directory_iterator(_tempPath)) {
        if (_heldFiles.isHeld(entry.path())) {
            continue;
        }
        std::error_code error;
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
