#pragma once

#include "db/DbService.h"
#include "db/FifoCache.h"
#include "db/ToolService.h"
#include "disk/HeldFolder.h"
#include "foundation/LibraryMutex.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace libkavro {

// The library's tool service over the settings database and the tool folder.
//
// Guarantees:
// - Nothing throws for database problems: each is logged at ERROR as "DB exception: " and its text and
//   answered with a neutral value (UNKNOWN, {UNKNOWN}, the default, nothing). With the database service gone,
//   the name and property operations log that and answer the same way; the connection methods are {MANUAL}.
// - The supported cameras are read once, by the constructor; a camera name maps to a model only when the
//   model's id lies within that list's size.
// - Property keys and values, and camera names, reach SQLite only as bound parameters: any text is stored and
//   matched exactly as given.
// - Metadata of a file is read once and then answered from a cache of the last 10,000 files, failures
//   included; a file that changes later keeps its first answer while it stays in the cache.
// - Thread-safety: any operation may run on any thread. The database connection serialises itself; after
//   construction `_supportedCameras` and `_folder` are only read; the metadata cache has its own lock.
class ToolServiceImpl : public ToolService {
public:
    // `store` is the file store whose folders a rating may write in (see `HeldFolder::Links::Users`).
    ToolServiceImpl(std::shared_ptr<DbService> dbService, const std::string& folder, StoreRoot store = {});

    std::optional<ExifInfo> getExifInfoFromPath(const std::string& path) override;
    // A summary of empty values for bytes that hold no image the reader knows.
    std::optional<ExifInfo> getExifInfoFromBytes(const std::vector<uint8_t>& bytes) override;
    std::vector<SupportedCamera> getSupportedCameras() override;
    // Matches both the model name and the discovery name, plain or in either digest form.
    CameraModel getCameraModel(const std::string& name) override;
    Camera getCamera(const std::string& name) override;
    Result extractEmbeddedJpeg(const std::string& source, const std::string& output) override;
    // Ratings 0 to 5; any other value is refused before the file is touched. A JPEG that needs an XMP packet is
    // rewritten through a complete temporary copy in the tool folder that then replaces it.
    bool setImageRating(const std::string& path, int rating) override;
    std::optional<Metadata> loadMetadataFromPath(const std::string& path) override;
    // Always UNKNOWNERROR, without looking at the file.
    CaiValidationResult verifyAsset(const std::string& path) override;
    std::string getProperty(const std::string& key, const std::string& defaultValue) override;
    // Inserts the key or replaces its value; failures are only logged.
    void setProperty(const std::string& key, const std::string& value) override;
    // By the model name only, plain or in either digest form.
    std::vector<ConnectionMethod> getConnectionMethods(const std::string& name) override;
    std::vector<SupportedCamera> loadSupportedCameras(std::optional<KavroError>& error) override;
    // `id` as a model when 0 <= id <= maxId, else UNKNOWN.
    CameraModel mapToCameraModel(int id, int maxId) override;

    static constexpr std::size_t metadataCacheSize = 10000;

private:
    std::weak_ptr<DbService> _dbService;
    std::vector<SupportedCamera> _supportedCameras;
    std::string _folder;
    const StoreRoot _store;

    // Guards `_metadataCache`. Held for a lookup or a store only, never while a file is read; taken after no
    // other lock of the library, and only the log lock is taken under it (by the cache's WARN lines).
    LibraryMutex _metadataCacheMutex;
    FifoCache<std::string, std::optional<Metadata>, metadataCacheSize> _metadataCache;
};

// The camera's own file name inside `path`'s file-name part: the first run of one or two capital letters,
// digits, a dot and "JPG" or "DNG" ("L1000123.DNG" in "copy of L1000123.DNG"); nothing when there is none.
std::optional<std::string> getOriginalFilename(std::string path);

} // namespace libkavro
