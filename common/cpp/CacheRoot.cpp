#include "CacheRoot.h"

#include "LibkavroGlue.h"
#include "TransferNames.h"
#include "files/PathComponent.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Room a download's names need beside the extension: up to ten digits of its number, the dot, ".incomplete".
constexpr std::size_t NumberAndIncompleteBytes = 10 + 1 + 11;

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

constexpr std::size_t IncompleteSuffixBytes = 11; // ".incomplete"
// Numbers tried for a whole download found set aside, from its own on.
constexpr int MaxRestoreNames = 1000;

// The incomplete name of a download that `HeldFolder` set aside (".<name>.removing.<pid>.<n>") on its way to its
// image name or out of the folder; none for any other name.
std::optional<std::string> incompleteNameSetAside(const std::string& name) {
    if (name.size() < 2 || name.front() != '.') return std::nullopt;
    const auto marker = name.rfind(".removing.");
    if (marker == std::string::npos || marker < 2) return std::nullopt;
    const std::string tail = name.substr(marker + 10);
    const auto dot = tail.find('.');
    const auto allDigits = [](const std::string& text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    if (dot == std::string::npos || !allDigits(tail.substr(0, dot)) || !allDigits(tail.substr(dot + 1))) {
        return std::nullopt;
    }
    std::string incomplete = name.substr(1, marker - 1);
    if (!isIncompleteName(incomplete)) return std::nullopt;
    return incomplete;
}

// Moves `from` to `to` in `folder` unless something is there (EEXIST then).
int placeNoReplace(int folder, const std::string& from, const std::string& to) {
#ifdef __linux__
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
#endif
    // A second link never replaces; the hidden name then goes.
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return -1;
    ::unlinkat(folder, from.c_str(), 0);
    return 0;
}

// Empties the file held at `fd`, then removes it while `name` still leads to it: a stop in between leaves at most an
// empty file, never cut bytes that a later start could take for a whole image set aside.
void removeAsItself(const libkavro::HeldFolder& folder, const std::string& name, int fd,
                    const libkavro::FileStatus& status) {
    if (::ftruncate(fd, 0) != 0) {
        logger->warn("TetherService: cannot empty {} before removing it: {}", (folder.path() / name).string(),
                     lastError().message());
    }
    const std::error_code error = folder.removeIfSame(name, status);
    if (error && error != std::errc::no_such_file_or_directory) {
        logger->warn("TetherService: cannot remove {}: {}", (folder.path() / name).string(), error.message());
    }
}

} // namespace

CacheRoot::CacheRoot(const std::filesystem::path& folder) {
    std::error_code error;
    _folder = libkavro::HeldFolder::openRoot(folder, error);
    if (error) throw std::runtime_error("cannot open the cache folder \"" + folder.string() + "\": " + error.message());
}

CacheRoot::CacheRoot(libkavro::HeldFolder folder) : _folder(std::move(folder)) {
    if (!_folder.valid()) throw std::runtime_error("cannot open the cache folder \"" + path().string() + "\"");
}

void CacheRoot::claimForThisProgram() {
    // The lock lives with this descriptor's open file, so it ends with the process however it ends.
    if (::flock(_folder.fd(), LOCK_EX | LOCK_NB) == 0) return;
    if (errno == EWOULDBLOCK) {
        throw std::runtime_error("the cache folder \"" + path().string() + "\" is in use by another kavro-tether");
    }
    throw std::runtime_error("cannot lock the cache folder \"" + path().string() + "\": " + lastError().message());
}

void CacheRoot::removeLeftovers() {
    std::vector<std::string> leftovers;
    std::vector<std::pair<std::string, std::string>> setAside; // the hidden name, and the incomplete name it had
    const std::error_code listed =
        _folder.forEachEntry([&](const std::string& name, const libkavro::FileStatus& status) {
            if (!status.isRegular() || status.links != 1) return;
            if (isIncompleteName(name)) leftovers.push_back(name);
            if (const auto incomplete = incompleteNameSetAside(name)) setAside.emplace_back(name, *incomplete);
        });
    if (listed) logger->warn("TetherService: cannot list the cache folder for leftovers: {}", listed.message());
    for (const auto& name : leftovers) {
        // Held open while it goes, so the file judged is the file deleted; what is no longer one is passed over.
        std::error_code error;
        libkavro::FileStatus status;
        const libkavro::FileDescriptor held = _folder.openRegular(name, O_RDWR | O_NONBLOCK, error, &status);
        if (!held) continue;
        logger->info("TetherService: removing the incomplete download {} an earlier run left", name);
        removeAsItself(_folder, name, held.get(), status);
    }
    for (const auto& [name, incomplete] : setAside) _restoreSetAside(name, incomplete);
}

void CacheRoot::_restoreSetAside(const std::string& name, const std::string& incomplete) const {
    std::error_code error;
    libkavro::FileStatus status;
    const libkavro::FileDescriptor held = _folder.openRegular(name, O_RDWR | O_NONBLOCK, error, &status);
    struct stat found {};
    if (!held || ::fstat(held.get(), &found) != 0) return;
    // A file goes aside on its way to its image name, whole, or on its way out, emptied first (see
    // `removeAsItself`): bytes in it are a whole image that a stop between the two steps of its rename left here.
    if (found.st_size == 0) {
        logger->info("TetherService: removing {}, which an earlier run left on its way out", name);
        removeAsItself(_folder, name, held.get(), status);
        return;
    }
    const std::string temporary = incomplete.substr(0, incomplete.size() - IncompleteSuffixBytes);
    const auto dotAt = temporary.find('.');
    const std::string dot = temporary.substr(dotAt);
    uint32_t number = 0;
    const auto [end, parsed] = std::from_chars(temporary.data(), temporary.data() + dotAt, number);
    if (parsed != std::errc() || end != temporary.data() + dotAt) number = 1; // no number a download had: from 1
    for (int attempt = 0; attempt < MaxRestoreNames; ++attempt, ++number) {
        const std::string restored = std::to_string(number) + dot;
        if (placeNoReplace(_folder.fd(), name, restored) != 0) {
            if (errno == EEXIST) continue;
            break;
        }
        struct stat placed {};
        if (::fstatat(_folder.fd(), restored.c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0 ||
            placed.st_ino != found.st_ino || placed.st_dev != found.st_dev) {
            return; // someone else's entry by now: left where it is
        }
        logger->warn("TetherService: restored {} ({} bytes), a whole download an earlier run left at its rename, as {}",
                     name, found.st_size, (path() / restored).string());
        return;
    }
    logger->warn("TetherService: cannot restore {}, a whole download an earlier run left at its rename: {}", name,
                 lastError().message());
}

std::optional<CacheRoot::Download> CacheRoot::claimDownload(uint32_t& number, const std::string& extension,
                                                            std::error_code& error) const {
    // A camera's extension that is no plain name part, or one no name could hold, is dropped rather than let it shape
    // the path or keep the names from being made.
    const bool usable = libkavro::isPlainPathComponent(extension) &&
                        extension.size() + NumberAndIncompleteBytes <= libkavro::MaxFileNameBytes;
    const std::string suffix = "." + (usable ? extension : std::string());
    for (;; ++number) {
        Download download;
        download._temporaryName = std::to_string(number) + suffix;
        const std::string incomplete = incompleteName(download._temporaryName);
        // A number whose image name is taken is passed over, so that the rename at the end replaces nothing earlier.
        libkavro::FileStatus taken;
        error = _folder.statusOf(download._temporaryName, taken);
        if (!error) continue;
        if (error == std::errc::no_such_file_or_directory) {
            libkavro::NewFile file = _folder.createFile(incomplete, libkavro::Disposition::New, error);
            if (file) {
                download._incompleteName = incomplete;
                download._file = libkavro::DownloadFile::adopt(std::move(file), (path() / incomplete).string());
                return download;
            }
            if (error == std::errc::file_exists) continue;
        }
        logger->error("TetherService: cannot create {}: {}", incomplete, error.message());
        return std::nullopt;
    }
}

CacheRoot::Download::~Download() {
    if (!_file || _completed) return;
    // Emptied before it goes (see `removeAsItself`); only a file of ours that its name still leads to.
    if (!_file->changed()) _file->cutTo(0);
    _file->discardBuffered();
    _file->close();
    _file->removeOwn();
}

std::error_code CacheRoot::complete(Download& download, const std::string& name) const {
    libkavro::DownloadFile& file = *download._file;
    const std::error_code error = file.renameTo(name);
    if (!error) {
        download._completed = true;
        return {};
    }
    // Another's file at the incomplete name is left where it is; a whole file of ours stays, under its temporary name.
    if (!file.changed() && name != download.temporaryName() && !file.renameTo(download.temporaryName())) {
        download._completed = true;
    }
    return error;
}

bool CacheRoot::isAtItsPath() const {
    struct stat atPath {};
    struct stat held {};
    return ::stat(path().c_str(), &atPath) == 0 && ::fstat(_folder.fd(), &held) == 0 && atPath.st_dev == held.st_dev &&
           atPath.st_ino == held.st_ino;
}
