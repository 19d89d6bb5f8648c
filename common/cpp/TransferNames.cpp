/*
 * Decides which names images may have in the cache folder. One part finds the camera's own file
 * name inside the first bytes of a downloaded image; another recognises the names of unfinished
 * downloads; the last turns a name given by the camera into one that can be used, or refuses it.
 * Names that would clash with the library's own entries or pass for an unfinished download are
 * refused.
 */
#include "TransferNames.h"

#include "LibkavroGlue.h"
#include "files/PathComponent.h"
#include "foundation/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <string_view>

namespace {

constexpr std::size_t SearchedBytes = 5000;
constexpr std::size_t NameLength = 8;
constexpr std::size_t ExtensionLength = 4;
constexpr std::string_view IncompleteSuffix = ".incomplete";

// The library's entries at the cache root, lower case.
constexpr std::array<std::string_view, 6> reservedNames{
    "libkavro.sqlite", "libkavro.sqlite-journal", "libkavro.sqlite-wal", "libkavro.sqlite-shm", "temp", "cached"};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be as a signed char.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<std::string> noName(const std::string& name) {
    logger->error("TetherService: could not find filename in file {}", name);
    return std::nullopt;
}

} // namespace

// Only the text after the last dot counts, without the dot: "a.b.JPG" gives "JPG". A name with no
// dot and one ending in a dot both give an empty string.
std::string getFileExtension(std::string name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    return name.substr(dot + 1);
}

// `name` serves only the log; the result comes from the file's content. The file must be regular
// and hold at least 5001 bytes, one more than is searched.
std::optional<std::string> getFilename(int fd, const std::string& name) {
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size < static_cast<off_t>(SearchedBytes + 1)) {
        return noName(name);
    }
    std::string head(SearchedBytes, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        // Reads at explicit offsets, which leaves the descriptor's file position alone, and goes
        // on after short or interrupted reads. A return of 0 means the file ended early, for
        // instance because it shrank after the size check.
        const auto n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return noName(name);
        got += static_cast<std::size_t>(n);
    }
    // ".DNG" is looked for only when there is no ".JPG" at all. A match at offset 120 yields the
    // 12 bytes from 112 to 123: eight of name, four of extension. A match before offset 8 has no
    // room for the name and is refused.
    auto match = head.find(".JPG");
    if (match == std::string::npos) match = head.find(".DNG");
    if (match == std::string::npos || match < NameLength) return noName(name);
    return head.substr(match - NameLength, NameLength + ExtensionLength);
}

bool isPlaceholderName(const std::string& name) {
    return name.find("L0009999") != std::string::npos || name.find("L0970000") != std::string::npos;
}

std::string incompleteName(const std::string& name) { return name + std::string(IncompleteSuffix); }

bool isIncompleteName(const std::string& name) {
    // Exactly what `CacheRoot::claimDownload` makes: the number, a dot, the extension (perhaps empty), ".incomplete".
    // A camera's own name that merely ends so ("KV000001.incomplete") is none.
    const auto digits = std::find_if(name.begin(), name.end(), [](unsigned char c) { return !std::isdigit(c); });
    if (digits == name.begin() || digits == name.end() || *digits != '.') return false;
    const std::string_view rest(&*digits, static_cast<std::size_t>(name.end() - digits));
    // `rest` begins at the dot after the number, so it must be longer than the suffix:
    // "12.JPG.incomplete" and "12..incomplete" (empty extension) qualify, while "12.incomplete"
    // does not.
    return rest.size() > IncompleteSuffix.size() && rest.ends_with(IncompleteSuffix);
}

std::optional<std::string> usableCacheFileName(const std::string& cameraName) {
    std::string name = cameraName;
    // Only a plain component is shortened; anything else, such as a name with a path separator,
    // goes unchanged to the check below and is refused there. The shortened name passes the same
    // check.
    if (libkavro::isPlainPathComponent(name) && name.size() > libkavro::MaxFileNameBytes) {
        // As the library fits an over-long folder name: its head, a digest of the whole and its extension.
        name = libkavro::fitWithDigest(name, name, libkavro::MaxFileNameBytes, true);
        logger->warn(
            "TetherService: the camera's name {} is {} bytes, too long for a file name; the image is kept as {}",
            cameraName, cameraName.size(), name);
    }
    if (!isUsableCacheFileName(name)) return std::nullopt;
    return name;
}

bool isUsableCacheFileName(const std::string& name) {
    if (!libkavro::isPlainPathComponent(name) || name.size() > libkavro::MaxFileNameBytes || isIncompleteName(name)) {
        return false;
    }
    // Compared without regard to case, since on a case-insensitive file system "Temp" and "temp"
    // are the same entry.
    const std::string lower = lowerCase(name);
    return std::none_of(reservedNames.begin(), reservedNames.end(),
                        [&](std::string_view reserved) { return lower == reserved; });
}
