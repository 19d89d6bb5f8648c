#include "files/FileServiceImpl.h"

#include "files/PathComponent.h"
#include "files/StoreFolders.h"
#include "foundation/Logging.h"
#include "foundation/StringUtils.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <vector>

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

// The root, opened once: links on its own path are the application's and are followed.
HeldFolder openedRoot(const fs::path& root) {
    std::error_code error;
    HeldFolder held = HeldFolder::openRoot(root, error);
    if (!held.valid()) {
        throw std::runtime_error("invalid root directory provided to FileService: " + root.string());
    }
    return held;
}

// The path the store names its files by: where the folder held lies now, without a link, so that each path answered
// leads beneath the root (see `HeldFolder::Links::None`). Asked of the descriptor where the system tells it.
fs::path canonicalPathOf(const HeldFolder& root) {
    std::error_code error;
#ifdef __linux__
    const fs::path held = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(root.fd()), error);
    if (!error && held.is_absolute()) return held;
#endif
    return fs::canonical(root.path(), error);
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

// Regular files below `folder`, counted by descriptor: a folder swapped for a link meanwhile is not entered.
void countRegularFilesIn(const HeldFolder& folder, uint64_t& files, uint64_t& bytes, int depth) {
    constexpr int maxDepth = 64; // each level holds a descriptor
    folder.forEachEntry([&](const std::string& name, const FileStatus& status) {
        if (status.isRegular()) {
            ++files;
            bytes += status.size;
        } else if (status.isFolder() && depth < maxDepth) {
            std::error_code error;
            const HeldFolder inner = folder.openFolder(name, HeldFolder::Missing::Fail, error);
            if (inner.valid()) {
                countRegularFilesIn(inner, files, bytes, depth + 1);
            } else {
                log(LogLevel::WARN, fmt::format("FileServiceImpl: skipping {} - cannot list it ({})",
                                                folder.path() / name, error.message()));
            }
        }
    });
}

bool isDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Whether `name` is the temporary file of a load: "head.<n>.loading" (a head on the network road) or "<name>.tmp" (a
// thumbnail on the network road, a rewrite), each perhaps with the ".<n>" of a free name. Cache file names begin with
// a storage name, never "head.".
bool isLoadTemporaryName(std::string_view name) {
    constexpr std::string_view head = "head.", loading = ".loading", tmp = ".tmp";
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && isDigits(name.substr(dot + 1))) name = name.substr(0, dot);
    if (name.size() > tmp.size() && name.ends_with(tmp)) return true;
    return name.size() > head.size() + loading.size() && name.starts_with(head) && name.ends_with(loading) &&
           isDigits(name.substr(head.size(), name.size() - head.size() - loading.size()));
}

// A live load writes its temporary file at least every few seconds, and renames or removes it within its deadlines:
// one untouched this long belongs to no load running, whichever store on the folder made it.
constexpr std::chrono::hours StaleLoadAge{1};

bool isStale(const FileStatus& status, std::chrono::system_clock::time_point now) {
    const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(status.modifiedSeconds));
    return modified < now - StaleLoadAge;
}

} // namespace

FileServiceImpl::FileServiceImpl(const fs::path& root, std::optional<uint64_t> maxCacheSize)
    : FileServiceImpl(openedRoot(root), maxCacheSize) {}

FileServiceImpl::FileServiceImpl(HeldFolder root, std::optional<uint64_t> maxCacheSize)
    : _rootPath(root.valid() ? canonicalPathOf(root) : fs::path()),
      _root(std::move(root)),
      _store(_root, _rootPath),
      _tempPath(_rootPath / "temp"),
      _cachePath(_rootPath / "cached") {
    if (!_root.valid() || _rootPath.empty()) {
        throw std::runtime_error("invalid root directory provided to FileService: " + _root.path().string());
    }
    for (const char* folder : {"cached", "temp"}) {
        std::error_code error;
        _heldFolder(folder, error);
        if (error) {
            throw fs::filesystem_error("cannot create the store folder", _rootPath / folder, error);
        }
    }
    _migrateOldDiskLayout();
    _removeStaleLoads();
    if (maxCacheSize) {
        this->_maxCacheSize = *maxCacheSize;
    }
    _scanCacheFiles();
}

void FileServiceImpl::_migrateOldDiskLayout() {
    // Through the folders held, from the root's entry to "cached": a name swapped for a link meanwhile moves nothing
    // out of the root, and a link at an old name is not a folder to move.
    std::error_code error;
    const HeldFolder cached = _heldFolder("cached", error);
    if (!cached.valid()) {
        log(LogLevel::WARN,
            fmt::format("FileServiceImpl: cannot open {} to migrate into ({})", _cachePath, error.message()));
        return;
    }
    std::vector<std::string> old;
    const std::error_code listError = _root.forEachEntry([&](const std::string& name, const FileStatus& status) {
        if (status.isFolder() && isOldCameraFolderName(name)) old.push_back(name);
    });
    for (const std::string& name : old) {
        log(LogLevel::DEBUG, fmt::format("FileServiceImpl: migrating {} -> {}", _rootPath / name, _cachePath / name));
        if (const std::error_code moveError = _root.rename(name, cached, name)) {
            log(LogLevel::WARN, fmt::format("FileServiceImpl: failed to move file - {}", errorCodeText(moveError)));
        }
    }
    if (listError) {
        log(LogLevel::WARN,
            fmt::format("FileServiceImpl: skipping {} - cannot list it ({})", _rootPath, listError.message()));
    }
}

void FileServiceImpl::_removeStaleLoads() {
    std::error_code error;
    const HeldFolder cached = _heldFolder("cached", error);
    if (!cached.valid()) {
        return;
    }
    const auto now = std::chrono::system_clock::now();
    const auto removeIn = [now](const HeldFolder& folder) {
        folder.forEachEntry([&](const std::string& name, const FileStatus& status) {
            // Only a regular file with one name is ours; it goes as itself, and only while it is the file looked at.
            if (!status.isRegular() || status.links != 1 || !isLoadTemporaryName(name) || !isStale(status, now)) {
                return;
            }
            if (const std::error_code removeError = folder.removeIfSame(name, status);
                removeError && removeError != std::errc::no_such_file_or_directory) {
                log(LogLevel::WARN, fmt::format("FileServiceImpl: failed to remove temp file {} ({}) - ignoring error",
                                                folder.path() / name, removeError.message()));
            }
        });
    };
    removeIn(cached);
    cached.forEachEntry([&](const std::string& name, const FileStatus& status) {
        std::error_code openError;
        const HeldFolder camera =
            status.isFolder() ? cached.openFolder(name, HeldFolder::Missing::Fail, openError) : HeldFolder();
        if (camera.valid()) {
            // A camera folder found is the store's from here on.
            _store.hold(fs::path("cached") / name, camera);
            removeIn(camera);
        }
    });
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

HeldFolder FileServiceImpl::_heldFolder(const fs::path& relative, std::error_code& error) const {
    const HeldFolder above = relative.has_parent_path() ? _store.held(relative.parent_path()) : _root;
    const HeldFolder from = above.valid() ? above : _root;
    const fs::path step = above.valid() ? relative.filename() : relative;
    FileStatus heldStatus;
    HeldFolder held = _store.held(relative, &heldStatus);
    FileStatus atName;
    const bool folderAtName = held.valid() && !from.statusOf(step.string(), atName) && atName.isFolder();
    // The folder held, found at its own name, is not deleted: one look, as every download asks for its folders.
    if (folderAtName && heldStatus.sameFile(atName)) {
        error.clear();
        return held;
    }
    struct stat status {};
    if (folderAtName && ::fstat(held.fd(), &status) == 0 && status.st_nlink > 0) {
        // Kept while a folder is at its name, whichever: another folder put there is never taken for it.
        error.clear();
        return held;
    }
    // Gone, or moved away with nothing real in its place: made anew from the folder held above it, so a name on the
    // way exchanged meanwhile leads nowhere else.
    held = from.openFolder(step, HeldFolder::Missing::MakeReal, error);
    if (held.valid()) _store.hold(relative, held);
    return held;
}

bool FileServiceImpl::setCameraId(const std::string& id) {
    const std::string folderName = cameraFolderName(id);
    const fs::path folder = _cachePath / folderName;
    std::error_code error;
    _heldFolder(fs::path("cached") / folderName, error);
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
    // The writer comes next: what replaced a folder since it was made must not lead its bytes elsewhere. A folder
    // that cannot be made shows as the writer's failure.
    std::error_code ignored;
    if (type == DownloadType::TEMP) {
        _heldFolder("temp", ignored);
        return _tempPath / name;
    }
    std::optional<std::string> cameraId;
    {
        std::lock_guard lock(_cameraIdMutex);
        cameraId = _cameraId;
    }
    if (!cameraId) {
        _heldFolder("cached", ignored);
        return _cachePath / name;
    }
    _heldFolder("cached", ignored);
    _heldFolder(fs::path("cached") / *cameraId, ignored);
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

bool FileServiceImpl::_lookAtOwnFile(const fs::path& path, uint64_t& size, fs::file_time_type& time) const {
    if (!path.is_absolute() || path != path.lexically_normal() || !isBelowFolder(path, _rootPath)) return false;
    std::string name;
    std::error_code error;
    const HeldFolder folder = _store.openParentOf(path, name, error);
    FileStatus status;
    if (!folder.valid() || folder.statusOf(name, status) || !status.isRegular()) return false;
    size = status.size;
    const auto modified =
        std::chrono::seconds(status.modifiedSeconds) + std::chrono::nanoseconds(status.modifiedNanoseconds);
    time = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(modified)));
    return true;
}

FileServiceImpl::AddFileResult FileServiceImpl::addFile(fs::path path, DownloadType type) {
    std::lock_guard lock(_mutex);
    uint64_t size = 0;
    fs::file_time_type time;
    if (!_lookAtOwnFile(path, size, time)) {
        std::error_code error;
        // Only a regular file counts; one removed or swapped meanwhile is a failed answer, never an exception.
        const fs::file_status status = fs::status(path, error);
        if (!error && fs::is_regular_file(status)) {
            path = fs::canonical(path, error);
        }
        if (error || !fs::is_regular_file(status)) {
            log(LogLevel::ERROR, fmt::format("FileServiceImpl: could not add {} to cache - it does not exist", path));
            return {};
        }
        size = fs::file_size(path, error);
        if (error) {
            log(LogLevel::ERROR,
                fmt::format("FileServiceImpl: could not add {} to cache - could not determine file size", path));
            return {};
        }
        time = fs::last_write_time(path, error);
        if (error) {
            log(LogLevel::ERROR,
                fmt::format("FileServiceImpl: could not add {} to cache - could not determine last write time", path));
            return {};
        }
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
    // Through the folders the store holds: a folder put at the name of one of them meanwhile is never entered, and a
    // folder on the way below them that became a link leads elsewhere, so the listed file is gone from the cache
    // already. What is at its name goes as itself; a folder there is no file of ours.
    std::string name;
    std::error_code error;
    const HeldFolder folder = _store.openParentOf(item.path, name, error);
    FileStatus found;
    if (folder.valid() && !folder.statusOf(name, found) && found.isFolder()) {
        error = std::make_error_code(std::errc::is_a_directory);
    } else {
        error = folder.valid() ? folder.remove(name) : std::error_code{};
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
    // The folder is held open from the root and emptied through its descriptor: a link put in its place, before or
    // meanwhile, never leads the deletes into a folder of the user's.
    std::error_code error;
    const HeldFolder temp = _heldFolder("temp", error);
    if (error) {
        log(LogLevel::WARN, fmt::format("FileServiceImpl: cannot use {} ({})", _tempPath, error.message()));
        return;
    }
    // Counts only the temporary folder: the cache may change meanwhile, as this runs without `_mutex`.
    FileCount count;
    countRegularFilesIn(temp, count.files, count.bytes, 0);
    if (count.files == 0) {
        return;
    }
    log(LogLevel::DEBUG, fmt::format("FileServiceImpl: purging {} temp {} ({} {})", count.files, files(count.files),
                                     count.bytes, bytes(count.bytes)));
    std::vector<std::string> names;
    temp.forEachEntry([&names](const std::string& name, const FileStatus&) { names.push_back(name); });
    for (const std::string& name : names) {
        if (_heldFiles.isHeld(_tempPath / name)) {
            continue;
        }
        // Takes each entry as itself: a link goes as the link, a folder with its contents by descriptor.
        if (const std::error_code removeError = temp.remove(name)) {
            log(LogLevel::WARN, fmt::format("FileServiceImpl: failed to remove temp file {} ({}) - ignoring error",
                                            _tempPath / name, removeError.message()));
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
