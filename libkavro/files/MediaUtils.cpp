/*
 * Answers what can be told about a media file from its format, size, storage, name or time text,
 * without reading its contents. A constant table holds the policy of each format, and the small
 * getters look up one column of it through a shared search that falls back to a "not kept" row.
 * Cache file names join a storage name, that table's prefix, the unique id and the file name.
 * Unique ids are MD5 sums over text built from a name and numbers, so a change in how that text or
 * a stamp's time is formed changes the ids of files already stored.
 */
#include "files/MediaUtils.h"

#include "files/LocalStandardTime.h"
#include "files/PathComponent.h"
#include "foundation/Logging.h"
#include "foundation/StringUtils.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <string_view>

namespace libkavro {

namespace {

// Where a file of each format goes and what of it is fetched.
struct FormatPolicy {
    // The key of the row; the search takes the first match, so a second row for the same format
    // would have no effect.
    FileFormat format;
    const char* prefix; // of its cache file name
    bool cachable;
    FileServiceImpl::DownloadType downloadType;
    RemovalRequirement removal;
    uint32_t headSize; // bytes that hold its metadata
};

// In each row three columns go together: a cachable format is downloaded as CACHE and not removed,
// the others as TEMP and must be removed. Keep them in step when adding a row. A changed prefix
// gives new cache names, so files stored under the old ones are no longer found by name.
constexpr FormatPolicy formatPolicies[] = {
    {FileFormat::RES320_THUMB, "Thumb320.", true, FileServiceImpl::DownloadType::CACHE,
     RemovalRequirement::DO_NOT_REMOVE, 65535},
    {FileFormat::RES360_THUMB, "Thumb360.", true, FileServiceImpl::DownloadType::CACHE,
     RemovalRequirement::DO_NOT_REMOVE, 65535},
    {FileFormat::RES1920_THUMB, "Thumb1920.", true, FileServiceImpl::DownloadType::CACHE,
     RemovalRequirement::DO_NOT_REMOVE, 65535},
    {FileFormat::RES2730_THUMB, "Thumb2730.", true, FileServiceImpl::DownloadType::CACHE,
     RemovalRequirement::DO_NOT_REMOVE, 65535},
    {FileFormat::SMALL_THUMB, "ThumbS.", true, FileServiceImpl::DownloadType::CACHE, RemovalRequirement::DO_NOT_REMOVE,
     65535},
    {FileFormat::MEDIUM_THUMB, "ThumbM.", true, FileServiceImpl::DownloadType::CACHE, RemovalRequirement::DO_NOT_REMOVE,
     65535},
    {FileFormat::LARGE_THUMB, "ThumbL.", true, FileServiceImpl::DownloadType::CACHE, RemovalRequirement::DO_NOT_REMOVE,
     65535},
    {FileFormat::FULL_SIZE_JPG, "", true, FileServiceImpl::DownloadType::CACHE, RemovalRequirement::DO_NOT_REMOVE,
     65535},
    {FileFormat::FULL_SIZE_DNG, "", false, FileServiceImpl::DownloadType::TEMP, RemovalRequirement::MUST_BE_REMOVED,
     65535},
    {FileFormat::VIDEO, "", false, FileServiceImpl::DownloadType::TEMP, RemovalRequirement::MUST_BE_REMOVED, 300000},
};

// A format number without a row is treated like a file that is not kept.
constexpr FormatPolicy unknownFormatPolicy{
    FileFormat::VIDEO, "", false, FileServiceImpl::DownloadType::TEMP, RemovalRequirement::MUST_BE_REMOVED, 65535};

const FormatPolicy& policyOf(FileFormat format) {
    const auto row = std::find_if(std::begin(formatPolicies), std::end(formatPolicies),
                                  [format](const FormatPolicy& policy) { return policy.format == format; });
    // Both arms are lvalues of the same type, so the returned reference names a constant with
    // static lifetime. An arm that made a value would turn it into a reference to a temporary.
    return row == std::end(formatPolicies) ? unknownFormatPolicy : *row;
}

struct StorageName {
    CameraStorage storage;
    const char* name;
};

constexpr StorageName storageNames[] = {
    {CameraStorage::SD_CARD, "sdcard"}, {CameraStorage::INTERNAL, "internal"}, {CameraStorage::SD_CARD2, "sdcard2"},
    {CameraStorage::CF_CARD, "cfcard"}, {CameraStorage::EXTERNAL, "external"},
};

// No value for an unlisted storage, because the callers fall back differently:
// `cameraStorageToString` to "sdcard", `getCacheFilename` to an empty first part.
std::optional<std::string> storageName(CameraStorage storage) {
    for (const auto& [known, name] : storageNames) {
        if (known == storage) {
            return name;
        }
    }
    return std::nullopt;
}

// The shift is done in 64 bits, since 2147483648 (2^31) does not fit a 32-bit int.
constexpr int64_t twoGiB = int64_t{1} << 31;
constexpr int64_t fourGiB = int64_t{1} << 32;

// The fields of "YYYYMMDDThhmmss.s" when all its fourteen number places are digits (the form cameras send), without
// the six conversions of the general reading.
bool readDigitStamp(const std::string& stamp, std::tm& time) {
    // Checks nothing itself, so it may run only after the loop below has found digits at its
    // places. At most four digits are read, which cannot overflow an int.
    const auto number = [&](size_t at, size_t length) {
        int value = 0;
        for (size_t i = at; i < at + length; ++i) value = value * 10 + (stamp[i] - '0');
        return value;
    };
    // Places 8, 15 and 16 (the "T" and the fraction) are left out, so they may hold anything and
    // do not affect the result. The caller has already made sure of 17 characters.
    constexpr size_t digitPlaces[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14};
    for (const size_t at : digitPlaces) {
        // Leaves before `time` is touched, so the general reading still starts from zeroed fields.
        if (stamp[at] < '0' || stamp[at] > '9') return false;
    }
    // tm counts years from 1900 and months from 0: "20240315T101530.0" gives year 124, month 2,
    // day 15 and 10:15:30. Ranges are not checked here; a month 13 is passed on as it is.
    time.tm_year = number(0, 4) - 1900;
    time.tm_mon = number(4, 2) - 1;
    time.tm_mday = number(6, 2);
    time.tm_hour = number(9, 2);
    time.tm_min = number(11, 2);
    time.tm_sec = number(13, 2);
    return true;
}

} // namespace

std::string MediaUtils::cameraStorageToString(CameraStorage storage) { return storageName(storage).value_or("sdcard"); }

std::string MediaUtils::getFilenamePrefix(FileFormat format) { return policyOf(format).prefix; }

std::optional<std::string> MediaUtils::getCacheFilename(const FileInfo& info) {
    if (!info.uniqueId || info.name.empty()) {
        return std::nullopt;
    }
    // The id and the name come from the camera or from a file's tail; the result must stay one file name.
    return toPlainPathComponent(storageName(info.storage).value_or("") + "." + getFilenamePrefix(info.format) +
                                *info.uniqueId + "." + info.name);
}

// A lower-case extension loses its letters too: "L1_a.jpg" becomes "L1.".
std::string MediaUtils::cleanAppFilename(const std::string& name) {
    std::string cleaned;
    std::copy_if(name.begin(), name.end(), std::back_inserter(cleaned),
                 [](char c) { return c != '_' && !(c >= 'a' && c <= 'z'); });
    return cleaned;
}

bool MediaUtils::fileFormatIsCachable(FileFormat format) { return policyOf(format).cachable; }

FileServiceImpl::DownloadType MediaUtils::getDownloadType(FileFormat format) { return policyOf(format).downloadType; }

RemovalRequirement MediaUtils::getRemovalRequirement(FileFormat format) { return policyOf(format).removal; }

uint32_t MediaUtils::getNeededFileHeadSizeByFormat(FileFormat format) { return policyOf(format).headSize; }

DownloadSupported MediaUtils::isDownloadSupported(const CameraConfiguration& config, FileFormat format, int64_t size) {
    if (format != FileFormat::VIDEO) {
        return DownloadSupported::YES;
    }
    // Comes before the size limits, so the flags for large videos count only together with
    // VIDEO_DOWNLOAD.
    if (size <= 0 || !config.hasFlag(CameraFlag::VIDEO_DOWNLOAD)) {
        return DownloadSupported::NEVER;
    }
    if (size < twoGiB) {
        return DownloadSupported::YES;
    }
    const bool over4GiB = size >= fourGiB;
    // The 4 GB flag covers every large video, the 2 GB flag only sizes from 2^31 up to just below
    // 2^32. With the 2 GB flag alone, 3 GiB is answered YES while 5 GiB goes on to the update
    // flags. These are asked second, so a camera that can already do it is never told to update.
    if (config.hasFlag(CameraFlag::VIDEO_OVER_4GB) || (!over4GiB && config.hasFlag(CameraFlag::VIDEO_OVER_2GB))) {
        return DownloadSupported::YES;
    }
    if (config.hasFlag(CameraFlag::VIDEO_OVER_4GB_AFTER_UPDATE) ||
        (!over4GiB && config.hasFlag(CameraFlag::VIDEO_OVER_2GB_AFTER_UPDATE))) {
        return DownloadSupported::WITH_FIRMWARE_UPDATE;
    }
    return DownloadSupported::NEVER;
}

int64_t MediaUtils::getFileSize(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        // Differs from 0, which is the size of an empty file.
        return -1;
    }
    return status.st_size;
}

bool MediaUtils::fileExists(const std::filesystem::path& path) {
    if (path.empty()) {
        return false;
    }
    // With an error code passed in, a failure comes back as the status type instead of an
    // exception; the code itself is not needed, as `status_known` is false for the type that
    // stands for a failed query.
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    return std::filesystem::status_known(status) && status.type() != std::filesystem::file_type::not_found;
}

// Upper-case digits are refused. Tail reading and tail writing both rely on this test, so
// loosening it would change which files count as carrying a tail.
bool MediaUtils::isUniqueId(const std::string& id) {
    return id.size() == uniqueIdLength &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// For "L1000123.DNG", time 1700000000 and size 5 the hashed text is "l1000123.dng17000000005",
// with nothing between the parts.
std::string MediaUtils::generateUniqueId(const std::string& fileName, const time_t& time, const int64_t& size) {
    // Written into one buffer, on the stack for any camera's file name: a catalogue listing makes one per file of
    // every object.
    const fmt::format_int timeText(time);
    const fmt::format_int sizeText(size);
    const size_t length = fileName.size() + timeText.size() + sizeText.size();
    std::array<char, 128> onStack;
    // Declared outside the branch because `text` may point into it until the hash is made.
    std::string onHeap;
    char* text = onStack.data();
    // Two 64-bit numbers take at most 40 characters, so names of up to 88 bytes always fit the
    // stack buffer.
    if (length > onStack.size()) {
        onHeap.resize(length);
        text = onHeap.data();
    }
    // Lower-casing maps byte to byte, so `length` stays exact. The inner cast is needed because
    // `tolower` is undefined for negative values other than EOF, which bytes above 127 can be as
    // char.
    char* end = std::transform(fileName.begin(), fileName.end(), text,
                               [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    end = std::copy_n(timeText.data(), timeText.size(), end);
    end = std::copy_n(sizeText.data(), sizeText.size(), end);
    return calcMD5(std::string_view(text, static_cast<size_t>(end - text)));
}

std::string MediaUtils::generateUniqueIdV2(const std::string& fileName, const int64_t& number) {
    return calcMD5(fmt::format("{}{}", toLowercase(fileName), number));
}

time_t MediaUtils::getTimeFromStamp(const std::string& stamp) {
    // Fields left unset, the daylight-saving flag among them, stay 0: the text is read as local standard time.
    // Ids of stored files are made from this result, so it must stay exactly as it has always been computed.
    std::tm time{};
    // The length alone selects the form; the content is looked at afterwards.
    if (stamp.size() == 17) {
        if (readDigitStamp(stamp, time)) return localStandardTime(time);
        // `stoi` is more lenient than the digit reading: it skips leading blanks, takes a sign and
        // stops at the first other character, so a day written "1 " still reads as 1.
        try {
            time.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
            time.tm_mon = std::stoi(stamp.substr(4, 2)) - 1;
            time.tm_mday = std::stoi(stamp.substr(6, 2));
            time.tm_hour = std::stoi(stamp.substr(9, 2));
            time.tm_min = std::stoi(stamp.substr(11, 2));
            time.tm_sec = std::stoi(stamp.substr(13, 2));
        } catch (const std::logic_error&) {
            // Reached when a part has no number at its start; the fields filled before it are
            // dropped, unlike in the long form below.
            return 0;
        }
        return localStandardTime(time);
    }
    if (stamp.size() == 19) {
        // Any "-" selects the ISO form, otherwise the Exif form with colons in the date is tried.
        const char* format = stamp.find('-') != std::string::npos ? "%Y-%m-%dT%H:%M:%S" : "%Y:%m:%d %H:%M:%S";
        const char* end = ::strptime(stamp.c_str(), format, &time);
        // Null means the text did not match; a character left at `end` means that something
        // follows the seconds.
        if (end == nullptr || *end != '\0') {
            // The partly filled time is still what ids were made from; only say that the text was odd.
            LogStream::warn(DefaultLogTag) << fmt::format("MediaUtils: could not parse time stamp {:?}", stamp);
        }
        return localStandardTime(time);
    }
    return 0;
}

} // namespace libkavro
