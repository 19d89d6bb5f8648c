#include "PrivateFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

[[noreturn]] void refuse(const std::filesystem::path& folder, const std::string& why) {
    throw std::runtime_error("cannot use the cache folder " + folder.string() + ": " + why);
}

} // namespace

void makePrivateFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) refuse(folder, std::strerror(errno));
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) refuse(folder, std::strerror(errno));
    if (S_ISLNK(status.st_mode)) refuse(folder, "it is a link");
    if (!S_ISDIR(status.st_mode)) refuse(folder, "it is not a folder");
    if (status.st_uid != ::geteuid()) refuse(folder, "it belongs to another user");
    if ((status.st_mode & 077) != 0 && ::chmod(folder.c_str(), status.st_mode & 0700) != 0) {
        refuse(folder, std::strerror(errno));
    }
}
