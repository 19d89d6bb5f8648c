#pragma once

#include "files/FileServiceImpl.h"
#include "files/MetadataLoading.h"
#include "foundation/CameraConfiguration.h"
#include "foundation/Enums.h"
#include "foundation/MediaRecords.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace libkavro {

// What the media side of the library shares about files: cache file names, the download policy per file
// format, file sizes, the library's unique image ids with the 34-byte id tail it appends to image files, the
// camera's own image id, ratings and date-time texts.
//
// The id tail: the last 34 bytes of a file that carries an id are `SDKUniqueIdMarker` (B3 C3) and a unique id
// (32 characters 0-9, a-f). It lies behind the image data, so image readers ignore it. Only that whole form is a
// tail: a file that merely ends in the marker and 32 other bytes has none and gets one appended.
//
// Every operation is static, keeps no state and never throws: failures are logged and answered with false, -1,
// 0 or no value. Operations may run on any thread, but not two on the same file at once.
class MediaUtils {
public:
    static constexpr std::array<uint8_t, 2> SDKUniqueIdMarker{0xB3, 0xC3};
    static constexpr size_t uniqueIdLength = 32;
    static constexpr size_t uniqueIdTailLength = SDKUniqueIdMarker.size() + uniqueIdLength;

    // ---- names and download policy

    // "sdcard" for a storage number without a name.
    static std::string cameraStorageToString(CameraStorage storage);
    static std::string getFilenamePrefix(FileFormat format);
    // storage "." prefix id "." name, e.g. "sdcard.ThumbS.<id>.L1000123.DNG"; no value without a unique id or a
    // name. Always one plain file name: characters that would make it a path are replaced.
    static std::optional<std::string> getCacheFilename(const FileInfo& info);
    // `name` without underscores and the lower-case letters a to z ("L1000123_abc.DNG" gives "L1000123.DNG").
    static std::string cleanAppFilename(const std::string& name);
    static bool fileFormatIsCachable(FileFormat format);
    static FileServiceImpl::DownloadType getDownloadType(FileFormat format);
    static RemovalRequirement getRemovalRequirement(FileFormat format);
    // Bytes to fetch from the start of a file of `format` to read its metadata.
    static uint32_t getNeededFileHeadSizeByFormat(FileFormat format);
    // Whether a file of `size` bytes can be downloaded from a camera of `config`; only videos may not.
    static DownloadSupported isDownloadSupported(const CameraConfiguration& config, FileFormat format, int64_t size);

    // ---- files

    // The size the file status reports (following links); -1 when there is none.
    static int64_t getFileSize(const std::string& path);
    // False for an empty path and when the status says "not found" or cannot be read.
    static bool fileExists(const std::filesystem::path& path);

    // ---- unique ids

    // Exactly 32 characters 0-9 and a-f.
    static bool isUniqueId(const std::string& id);
    // MD5 of the lower-cased name, the time and the size written one after another.
    static std::string generateUniqueId(const std::string& fileName, const time_t& time, const int64_t& size);
    // MD5 of the lower-cased name and the number written one after another.
    static std::string generateUniqueIdV2(const std::string& fileName, const int64_t& number);

    // The id of the file's tail, returned as stored. A file without a tail whose Exif ImageUniqueID is a unique
    // id gets that id appended as its tail (see `tryMigrateAndroidUniqueId`).
    static std::optional<std::string> getSdkHeaderUniqueImageId(const std::string& path, const StoreRoot& store = {});
    // Writes `id` (a unique id) as the file's tail, replacing a tail it has. True only when written whole.
    static bool setSdkHeaderUniqueImageId(const std::string& path, const std::string& id, const StoreRoot& store = {});
    // As above, into the file open at `file` (a download's own, before it takes its name): no name is looked at.
    static bool setSdkHeaderUniqueImageId(int file, const std::string& id);
    // Cuts the tail off the file. False when it has none or cannot be shortened.
    static bool removeSdkHeaderUniqueImageId(const std::filesystem::path& path, const StoreRoot& store = {});
    // Appends the file's Exif ImageUniqueID, when it is a unique id, as its tail and returns it. The id is the
    // file's whether or not the tail could be written; a failed write is logged and leaves the file unchanged.
    static std::optional<std::string> tryMigrateAndroidUniqueId(const std::string& path, const StoreRoot& store = {});
    // The Exif ImageUniqueID, unchecked.
    static std::optional<std::string> getCameraUniqueImageId(const std::string& path);
    // The tail's id, or with `useCameraIds` the camera's id, which then replaces a tail.
    static std::optional<std::string> getUniqueImageId(const std::string& path, bool useCameraIds,
                                                       const StoreRoot& store = {});

    // ---- ratings

    // The XMP rating's low byte.
    static std::optional<uint8_t> getImageRating(const std::string& path);
    // Writes the XMP rating into the file; a temporary copy, where one is needed, goes into `tempDirectory`.
    static bool setImageRating(const std::string& path, uint8_t rating, std::optional<std::string> tempDirectory,
                               const StoreRoot& store = {});

    // ---- metadata (see MetadataLoading.h)

    static LoadMetadataResult loadMetadataFromPath(const std::string& path) {
        return libkavro::loadMetadataFromPath(path);
    }
    static ImageOrientation lookupExifOrientation(std::optional<uint16_t> orientation) {
        return libkavro::lookupExifOrientation(orientation);
    }

    // ---- time

    // The local standard time of "YYYYMMDDThhmmss.s", "YYYY-MM-DDThh:mm:ss" or "YYYY:MM:DD hh:mm:ss"; 0 for
    // any other length and for a short form that does not convert.
    static time_t getTimeFromStamp(const std::string& stamp);

private:
    struct Tail {
        enum State {
            CANNOT_OPEN,
            TOO_SMALL,
            READ_FAILED,
            NO_TAIL,
            FOUND
        } state;
        std::string id{}; // when FOUND
    };
    enum class TailWrite {
        WRITTEN,
        CANNOT_OPEN,
        WRITE_FAILED
    };

    // The file's last 34 bytes, read from the open file without logging and without migrating.
    static Tail _readTail(int file);
    // Writes marker and id at the end of the open file, over its last 34 bytes when `replace` is set. An append
    // that fails is cut off again, so the file keeps its old length.
    static TailWrite _writeTail(int file, const std::string& id, bool replace);
    // The id tail's migration from Exif into the open file at `path`.
    static std::optional<std::string> _migrateAndroidUniqueId(const std::string& path, int file);
};

} // namespace libkavro
