#include "CacheRoot.h"

#include "LibkavroGlue.h"
#include "TransferNames.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

} // namespace

CacheRoot::CacheRoot(std::filesystem::path folder) : _path(std::move(folder)) {
    _fd = ::open(_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_fd < 0) {
        throw std::runtime_error("cannot open the cache folder \"" + _path.string() + "\": " + lastError().message());
    }
}

CacheRoot::~CacheRoot() { ::close(_fd); }

void CacheRoot::claimForThisProgram() {
    // The lock lives with this descriptor's open file, so it ends with the process however it ends.
    if (::flock(_fd, LOCK_EX | LOCK_NB) == 0) return;
    if (errno == EWOULDBLOCK) {
        throw std::runtime_error("the cache folder \"" + _path.string() + "\" is in use by another kavro-tether");
    }
    throw std::runtime_error("cannot lock the cache folder \"" + _path.string() + "\": " + lastError().message());
}

void CacheRoot::removeLeftovers() {
    // A descriptor of its own for the listing: closedir closes it.
    const int listed = ::openat(_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* folder = listed < 0 ? nullptr : ::fdopendir(listed);
    if (folder == nullptr) {
        if (listed >= 0) ::close(listed);
        logger->warn("TetherService: cannot list the cache folder for leftovers: {}", lastError().message());
        return;
    }
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        struct stat status {};
        if (isIncompleteName(name) && ::fstatat(_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode)) {
            leftovers.push_back(name);
        }
    }
    ::closedir(folder);
    for (const auto& name : leftovers) {
        logger->info("TetherService: removing the incomplete download {} an earlier run left", name);
        if (::unlinkat(_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            logger->warn("TetherService: cannot remove {}: {}", name, lastError().message());
        }
    }
}

bool CacheRoot::exists(const std::string& name) const {
    struct stat status {};
    return ::fstatat(_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

std::optional<CacheRoot::FileIdentity> CacheRoot::createExclusive(const std::string& name,
                                                                  std::error_code& error) const {
    const int fd = ::openat(_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = lastError();
        return std::nullopt;
    }
    struct stat status {};
    const bool known = ::fstat(fd, &status) == 0;
    if (!known) error = lastError();
    ::close(fd);
    if (!known) {
        ::unlinkat(_fd, name.c_str(), 0); // just made, and nobody else's: the name was free
        return std::nullopt;
    }
    error.clear();
    return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

std::error_code CacheRoot::rename(const std::string& from, const std::string& to) const {
    if (::renameat(_fd, from.c_str(), _fd, to.c_str()) != 0) return lastError();
    return {};
}

void CacheRoot::removeIfSame(const std::string& name, const FileIdentity& identity) const {
    struct stat status {};
    if (::fstatat(_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        static_cast<uint64_t>(status.st_dev) != identity.device ||
        static_cast<uint64_t>(status.st_ino) != identity.inode) {
        return;
    }
    ::unlinkat(_fd, name.c_str(), 0);
}
