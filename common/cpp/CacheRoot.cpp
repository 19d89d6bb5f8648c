#include "CacheRoot.h"

#include "LibkavroGlue.h"
#include "TransferNames.h"
#include "files/PathComponent.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

// Room a download's names need beside the extension: up to ten digits of its number, the dot, ".incomplete".
constexpr std::size_t NumberAndIncompleteBytes = 10 + 1 + 11;

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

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
    const std::error_code listed =
        _folder.forEachEntry([&](const std::string& name, const libkavro::FileStatus& status) {
            if (isIncompleteName(name) && status.isRegular() && status.links == 1) leftovers.push_back(name);
        });
    if (listed) logger->warn("TetherService: cannot list the cache folder for leftovers: {}", listed.message());
    for (const auto& name : leftovers) {
        // Held open while it goes, so the file judged is the file deleted; what is no longer one is passed over.
        std::error_code error;
        libkavro::FileStatus status;
        const libkavro::FileDescriptor held = _folder.openRegular(name, O_RDONLY, error, &status);
        if (!held) continue;
        logger->info("TetherService: removing the incomplete download {} an earlier run left", name);
        error = _folder.removeIfSame(name, status);
        if (error && error != std::errc::no_such_file_or_directory) {
            logger->warn("TetherService: cannot remove {}: {}", name, error.message());
        }
    }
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
