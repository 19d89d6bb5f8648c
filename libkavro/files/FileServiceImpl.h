#pragma once

#include "disk/HeldFolder.h"
#include "files/FileService.h"
#include "files/HeldFiles.h"
#include "foundation/LibraryMutex.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace libkavro {

// The process-wide owner of the library's download folders below a root folder (the program's cache folder):
//   root/temp                 downloads that are not kept (full-size DNG files, videos); emptied at each start
//   root/cached[/<camera id>] downloads that are kept (thumbnails, JPEG files), one sub-folder per camera
// It lists the cached files with their sizes and last write times, keeps their total under `_maxCacheSize` by
// deleting the oldest first, answers the download path for a file name and checks the free disk space. It
// neither names nor downloads files; other files in the root (the database, the program's own downloads) are
// never counted or deleted.
//
// Guarantees:
// - Nothing outside the root is written or deleted: a camera id and a file name become one plain path
//   component each (see PathComponent.h), no longer than a file name may be; the root is held open and the
//   store's folders are reached from it by descriptor (see HeldFolder.h), never through a link, a link or file
//   where one of them goes replaced by a real folder. "cached", "temp" and each camera folder made or found are held
//   open for as long as the store lives (`storeRoot()`): every load, delete and write in them goes to the folder held,
//   never to another folder put at its name, and takes what it finds as itself. `addFile` accepts only regular files
//   below the folder of their type, and only listed files, the contents of the temporary folder and, at construction,
//   the loads' own temporary files in the cache folders
//   ("head.<n>.loading", "<name>.tmp", each perhaps with a free name's ".<n>"; regular, one link, untouched for an
//   hour, so no live load of another store on the folder loses its file) are ever deleted.
// - A folder below the root that cannot be listed is skipped with a WARN line; it stops nothing.
// - A file a download holds (`holdFile`) is never deleted by a purge or to make room.
// - The list changes only when the disk does: an entry is dropped only once its file is gone; a file that
//   cannot be deleted is logged and skipped, and a purge goes on with the next oldest file.
// - Failures are logged and answered with false, 0 or a failed `AddFileResult`. Only an invalid root and folders
//   that cannot be created at construction throw; a file gone or changed meanwhile is a failed answer.
//
// Thread-safety: every operation may be called from any thread. Operations on the list run one at a time
// (see `_mutex`); `purgeTempFiles`, `getFilePath` and the disk-space queries run beside them. An override of
// `checkFreeDiskSpace` runs under `_mutex` and must not call back into the store.
class FileServiceImpl : public FileService {
public:
    enum class DownloadType : int32_t {
        CACHE = 0, // the cache folder of the current camera: counted against the limit, kept
        TEMP = 1,  // the temporary folder: not counted, emptied at each start
    };

    struct CachedFile {
        CachedFile(std::string path, uint64_t size, std::filesystem::file_time_type lastWriteTime)
            : path(std::move(path)), size(size), lastWriteTime(lastWriteTime) {}

        std::string path;
        uint64_t size;
        std::filesystem::file_time_type lastWriteTime;
    };

    // Regular files and their bytes, counted on disk.
    struct Statistics {
        uint64_t cacheFileCount = 0;
        uint64_t cacheBytes = 0;
        uint64_t tempFileCount = 0;
        uint64_t tempBytes = 0;
    };

    struct AddFileResult {
        bool success = false;
        std::filesystem::path path{}; // canonical
        bool isTemp = false;
    };

    static constexpr uint64_t defaultMaxCacheSize = 600'000'000;
    // What every download must leave free on the disk.
    static constexpr uint64_t diskReserve = 50'000'000;

    // Creates root/cached and root/temp, moves camera folders of the old layout from the root into
    // root/cached, removes the temporary files of loads no longer running and lists the cached files. Throws
    // std::runtime_error when `root` is not a directory.
    FileServiceImpl(const std::filesystem::path& root, std::optional<uint64_t> maxCacheSize);
    // As above on a root its caller holds open (the program's cache folder): the store starts from that descriptor
    // and never opens the root again by its path. Throws std::runtime_error when `root` holds no folder.
    FileServiceImpl(HeldFolder root, std::optional<uint64_t> maxCacheSize);
    ~FileServiceImpl() override = default;

    FileServiceImpl(const FileServiceImpl&) = delete;
    FileServiceImpl& operator=(const FileServiceImpl&) = delete;

    // Makes root/cached/<id> the folder of CACHE downloads. An id that is not one plain path component is
    // made into one first; one longer than a file name may be is cut and given the MD5 of the whole id. When the
    // folder cannot be made, no camera's folder stays in use (CACHE downloads go to root/cached) and the answer
    // is false.
    bool setCameraId(const std::string& id);
    // Takes effect at the next `ensureFreeSpace`; nothing is purged at once.
    void setMaxCacheSize(uint64_t size);

    // Where a download of `fileName` goes. A name that is not one plain path component is made into one, and one
    // too long for the system with a download's suffix is cut and given the MD5 of the whole name, so the path
    // always lies in the folder of `type`. That folder is made real first when it is missing or not a folder.
    std::filesystem::path getFilePath(const std::string& fileName, DownloadType type) const;
    Statistics getStatistics();

    // Called before a download of `size` bytes: true when it may start, after deleting the oldest cached
    // files where a CACHE download needs the room.
    bool ensureFreeSpace(uint64_t size, DownloadType type);
    // Called after a download was written to `path`: lists a CACHE file (replacing an entry of the same
    // path); a TEMP file is only checked.
    AddFileResult addFile(std::filesystem::path path, DownloadType type);
    // Deletes a listed file and drops its entry; a path that is not listed, or held, is left alone.
    void removeFile(const std::filesystem::path& path);
    // Keeps the file at `path` (as `getFilePath` makes it) from being deleted while the answer lives; an empty
    // answer when another download holds it.
    HeldFiles::Hold holdFile(const std::filesystem::path& path) { return _heldFiles.hold(path); }
    // The store's folders, held: what a write into a path of the store, or one the application hands in, is given.
    const StoreRoot& storeRoot() const { return _store; }

    void purge() override;
    void purgeTempFiles();
    void printStatistics();

    uint64_t getFreeDiskSpace() override;
    bool checkFreeDiskSpace(uint64_t size) override;

    // Whether a file of `size` bytes leaves `diskReserve` of `available` bytes free.
    static bool leavesDiskReserve(uint64_t size, uint64_t available);

private:
    struct FileCount {
        uint64_t files = 0;
        uint64_t bytes = 0;
    };

    void _migrateOldDiskLayout();
    // Deletes from the cache folders the temporary files of loads that no longer run (a process that died mid-load
    // left them); a ".part" stays, to be resumed.
    void _removeStaleLoads();
    void _scanCacheFiles();
    // The caller holds `_mutex`.
    Statistics _getStatisticsInternal() const;
    // The caller holds `_mutex`.
    bool _purgeCacheFilesToFreeSpace(uint64_t size);
    void _purgeCacheFiles();
    // The caller holds `_mutex`.
    bool _removeCacheItem(const CachedFile& item);

    static FileCount _countRegularFiles(const std::filesystem::path& folder);
    // The folder the store holds at `relative`; made real and held when none is, or the one held was deleted. A
    // folder another put at its name is never taken for it.
    HeldFolder _heldFolder(const std::filesystem::path& relative, std::error_code& error) const;
    // The size and time of a regular file at a path the store itself names (its canonical root, lexically plain),
    // looked at through the folders it holds: that path is its canonical one already. False for any other path.
    bool _lookAtOwnFile(const std::filesystem::path& path, uint64_t& size, std::filesystem::file_time_type& time) const;

    const std::filesystem::path _rootPath;
    const HeldFolder _root; // held from construction: the store's folders are opened from it
    // The root and the folders the store made or found below it, held for as long as the store lives: its own
    // paths are reached from them, and a path the application hands in follows no link in them.
    const StoreRoot _store;
    const std::filesystem::path _tempPath;
    const std::filesystem::path _cachePath;

    // Guards `_maxCacheSize`, `_cacheSize` and `_cachedFiles`. Never held together with `_cameraIdMutex`.
    mutable LibraryMutex _mutex;
    uint64_t _maxCacheSize = defaultMaxCacheSize;
    uint64_t _cacheSize = 0;              // the sum of the sizes in `_cachedFiles`
    std::vector<CachedFile> _cachedFiles; // in the order found or added; age order after a purge

    HeldFiles _heldFiles; // its lock is taken under `_mutex`

    // Guards `_cameraId`. Never held together with `_mutex`.
    mutable LibraryMutex _cameraIdMutex;
    std::optional<std::string> _cameraId; // a plain path component
};

} // namespace libkavro
