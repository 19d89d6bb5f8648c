/*
 * Turns a path into an open descriptor of a folder closed to other users. The parent is opened
 * first, the folder is made and opened relative to it, and owner and mode are then judged on the
 * open descriptor, so the steps must keep this order. Every failed check leaves by an exception,
 * so later steps may rely on the earlier ones.
 */
#include "PrivateFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

[[noreturn]] void refuse(const std::filesystem::path& folder, const std::string& why) {
    throw std::runtime_error("cannot use the cache folder " + folder.string() + ": " + why);
}

} // namespace

libkavro::HeldFolder makePrivateFolder(const std::filesystem::path& folder) {
    const std::string name = folder.filename().string();
    if (!libkavro::HeldFolder::isPlainName(name)) refuse(folder, "its name is no folder's name");
    // A bare name such as "cache" has an empty parent path; "." makes it a folder in the working
    // directory.
    const std::filesystem::path parentPath = folder.parent_path().empty() ? "." : folder.parent_path();
    std::error_code error;
    std::filesystem::create_directories(parentPath, error);
    // The parent as the user's path leads to it, once; the folder itself from that descriptor, never through a link.
    const libkavro::HeldFolder parent = libkavro::HeldFolder::openRoot(parentPath, error);
    if (!parent.valid()) refuse(folder, error.message());
    // EEXIST is no failure: whatever already has the name is judged after it is opened.
    if (::mkdirat(parent.fd(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        refuse(folder, std::system_category().message(errno));
    }
    libkavro::HeldFolder held = parent.openFolder(name, libkavro::HeldFolder::Missing::Fail, error);
    if (error == std::errc::too_many_symbolic_link_levels) refuse(folder, "it is a link");
    if (error == std::errc::not_a_directory) refuse(folder, "it is not a folder");
    if (!held.valid()) refuse(folder, error.message());
    struct stat status {};
    if (::fstat(held.fd(), &status) != 0) refuse(folder, std::system_category().message(errno));
    if (status.st_uid != ::geteuid()) refuse(folder, "it belongs to another user");
    // For example 0755 & 077 is 055, so the mode becomes 0700; 0500 has none of these bits and is
    // not touched.
    if ((status.st_mode & 077) != 0 && ::fchmod(held.fd(), status.st_mode & 0700) != 0) {
        refuse(folder, std::system_category().message(errno));
    }
    return held;
}
