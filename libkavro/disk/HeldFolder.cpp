// A held folder itself: its root, what it lists, and the removals and renames that leave a stranger's entry be.
#include "disk/HeldFolder.h"
#include "disk/HeldFolderCalls.h"

#include "foundation/LibraryMutex.h"
#include "foundation/Logging.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace libkavro {

using namespace folder_calls;

// The mode is kept in 32 bits on every system; casting it back to mode_t lets the system's own
// macro judge the type bits.
bool FileStatus::isRegular() const { return S_ISREG(static_cast<mode_t>(mode)); }

bool FileStatus::isFolder() const { return S_ISDIR(static_cast<mode_t>(mode)); }

HeldFolder::HeldFolder(FileDescriptor fd, std::filesystem::path path)
    : _fd(std::make_shared<FileDescriptor>(std::move(fd))), _path(std::move(path)) {}

bool HeldFolder::isPlainName(const std::string& name) {
    // A std::string may hold a zero byte, but system calls stop at the first one: without the last
    // test, "a", a zero byte and "b" would pass as one name and act on "a".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

HeldFolder HeldFolder::openRoot(const std::filesystem::path& root, std::error_code& error) {
    FileDescriptor fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        error = lastError();
        return {};
    }
    // The caller may pass in a code left from an earlier call, so success has to clear it.
    error.clear();
    return HeldFolder(std::move(fd), root);
}

std::error_code HeldFolder::remove(const std::string& name) const {
    if (!isPlainName(name)) return errorOf(std::errc::invalid_argument);
    if (!valid()) return errorOf(std::errc::bad_file_descriptor);
    return removeAt(fd(), name, 0);
}

// Takes one of two shapes. After a rename without replacing, `folder` is the folder the entry came
// from and `madeFolder` is empty; after `_takeIntoOwnFolder`, `folder` is the made one and `name`
// is "entry". Callers use `folder.fd()` and `name` and need not know which.
struct HeldFolder::Aside {
    HeldFolder folder;      // where it lies: the folder it was taken from, or `madeFolder`
    std::string name;       // its name there
    std::string madeFolder; // the hidden folder made for it alone, in the folder it was taken from; empty when none
};

// The setting belongs to no single folder and stays until the next call, so a test that sets it
// has to set it back.
void HeldFolder::refuseRenameNoReplace(bool refuse) { noReplaceRefused.store(refuse); }

// On success the entry is out of its name and the caller must finish: delete or rename it and then
// call `_dropAside`, or call `_putBack`. On an error nothing is left for the caller to undo.
std::error_code HeldFolder::_takeAside(const std::string& name, const FileStatus& status, Aside& aside) const {
    // The first look only spares another's entry the trip aside: a "no" holds, a "yes" is judged again aside.
    struct stat found {};
    if (::fstatat(fd(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
    if (!isFileOf(found, status)) return errorOf(std::errc::file_exists);
    aside = Aside{*this, {}, {}};
    for (int attempt = 0;; ++attempt) {
        aside.name = asideName(name);
        if (renameNoReplace(fd(), name, fd(), aside.name) == 0) break;
        // A hidden name already in use costs only one try, since each round asks for a new one.
        if (errno == EEXIST && attempt + 1 < MaxRaceTries) continue;
        if (!cannotRenameNoReplace(errno)) return lastError();
        if (const std::error_code error = _takeIntoOwnFolder(name, aside)) return error;
        break;
    }
    // At a name nobody else uses the entry cannot change between this look and what the caller does next.
    const bool looked = ::fstatat(aside.folder.fd(), aside.name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0;
    // The entry vanished from its hidden place, so there is nothing to put back, only a made
    // folder to remove.
    if (!looked && errno == ENOENT) {
        _dropAside(aside);
        return errorOf(std::errc::no_such_file_or_directory);
    }
    if (looked && isFileOf(found, status)) return {};
    // A look that failed for another reason lands here too: an entry that could not be judged is
    // treated as another's and goes back.
    _putBack(aside, name);
    return errorOf(std::errc::file_exists);
}

std::error_code HeldFolder::_takeIntoOwnFolder(const std::string& name, Aside& aside) const {
    // A plain rename could replace another's entry at its target; in a folder made exclusively a moment before, no
    // entry is in the way.
    for (int attempt = 0; attempt < MaxRaceTries; ++attempt) {
        const std::string made = asideName(name);
        if (::mkdirat(fd(), made.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return lastError();
        }
        // Recorded before the folder is opened, so that `_dropAside` can remove it if the open
        // fails.
        aside.madeFolder = made;
        FileDescriptor inner(::openat(fd(), made.c_str(), FolderFlags));
        if (!inner) {
            const std::error_code error = lastError();
            _dropAside(aside);
            return error;
        }
        aside.folder = HeldFolder(std::move(inner), _path / made);
        aside.name = "entry";
        if (::renameat(fd(), name.c_str(), aside.folder.fd(), aside.name.c_str()) != 0) {
            // Read before `_dropAside`, whose own system call may overwrite errno.
            const std::error_code error = lastError();
            _dropAside(aside);
            return error;
        }
        return {};
    }
    return errorOf(std::errc::resource_unavailable_try_again);
}

// Must be called on the folder the entry was taken from, since `madeFolder` is a name in it. Does
// nothing when no folder was made.
void HeldFolder::_dropAside(const Aside& aside) const {
    // Only an empty folder goes: an entry that could not be put back stays in it.
    if (!aside.madeFolder.empty()) ::unlinkat(fd(), aside.madeFolder.c_str(), AT_REMOVEDIR);
}

std::error_code HeldFolder::removeIfSame(const std::string& name, const FileStatus& status) const {
    if (!isPlainName(name)) return errorOf(std::errc::invalid_argument);
    Aside aside;
    // A folder that holds nothing needs no check here: its descriptor is -1, and the first fstatat
    // answers the bad descriptor.
    if (const std::error_code error = _takeAside(name, status, aside)) return error;
    // With no flags unlinkat does not remove a folder, so a folder that matches `status` fails
    // here and is put back.
    if (::unlinkat(aside.folder.fd(), aside.name.c_str(), 0) == 0) {
        _dropAside(aside);
        return {};
    }
    const std::error_code error = lastError();
    _putBack(aside, name);
    return error;
}

std::error_code HeldFolder::renameOwn(const std::string& from, const HeldFolder& target, const std::string& to,
                                      const FileStatus& status) const {
    if (!isPlainName(from) || !isPlainName(to)) return errorOf(std::errc::invalid_argument);
    Aside aside;
    if (const std::error_code error = _takeAside(from, status, aside)) return error;
    // Until this succeeds the file is at neither name, and a process that ends in between leaves
    // it at its hidden place. A target on another file system fails here, and the file goes back
    // to `from`.
    if (::renameat(aside.folder.fd(), aside.name.c_str(), target.fd(), to.c_str()) != 0) {
        const std::error_code error = lastError();
        _putBack(aside, from);
        return error;
    }
    _dropAside(aside);
    struct stat found {};
    if (::fstatat(target.fd(), to.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 && isFileOf(found, status)) return {};
    LogStream::warn(DefaultLogTag) << "HeldFolder: " << (target.path() / to).string()
                                   << " does not lead to the file renamed there; what is there is left as it is";
    // The rename has already happened here: unlike after the earlier errors, the entry is not put
    // back at `from`.
    return errorOf(std::errc::file_exists);
}

void HeldFolder::_putBack(const Aside& aside, const std::string& name) const {
    const int from = aside.folder.fd();
    if (placeNoReplace(from, aside.name, fd(), name) == 0) {
        _dropAside(aside);
        return;
    }
    // The name was taken meanwhile: what was there is kept at a name that says what happened, never deleted.
    std::filesystem::path kept = aside.folder.path() / aside.name;
    // The stem is cut to leave room for the suffixes. For "a.jpg" the tries are "a.jpg.displaced",
    // "a.jpg.displaced.1", "a.jpg.displaced.2" and so on.
    std::string displaced(name, 0, MaxNameStem);
    displaced.append(".displaced");
    for (int attempt = 0; attempt < MaxFreeNames; ++attempt) {
        const std::string candidate = attempt == 0 ? displaced : displaced + "." + std::to_string(attempt);
        if (placeNoReplace(from, aside.name, fd(), candidate) == 0) {
            kept = _path / candidate;
            break;
        }
        // Only a taken name is worth another try. After any other error, `kept` still names the
        // place aside, which the warning then reports.
        if (errno != EEXIST) break;
    }
    _dropAside(aside);
    LogStream::warn(DefaultLogTag) << "HeldFolder: " << (_path / name).string()
                                   << " was taken while another entry there was looked at; that entry is kept as "
                                   << kept.string();
}

std::error_code HeldFolder::removeContents(const std::function<bool(const std::string& name)>& keep) const {
    if (!valid()) return errorOf(std::errc::bad_file_descriptor);
    return removeContentsAt(fd(), keep, 0);
}

// Unlike `renameOwn`, moves whatever is at `from` at that moment, without judging which file it
// is.
std::error_code HeldFolder::rename(const std::string& from, const HeldFolder& target, const std::string& to) const {
    if (!isPlainName(from) || !isPlainName(to)) return errorOf(std::errc::invalid_argument);
    if (::renameat(fd(), from.c_str(), target.fd(), to.c_str()) != 0) return lastError();
    return {};
}

std::error_code HeldFolder::statusOf(const std::string& name, FileStatus& status) const {
    if (!isPlainName(name)) return errorOf(std::errc::invalid_argument);
    struct stat found {};
    // On failure `status` keeps what the caller had in it.
    if (::fstatat(fd(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
    status = statusFrom(found);
    return {};
}

std::error_code
HeldFolder::forEachEntry(const std::function<void(const std::string& name, const FileStatus&)>& visit) const {
    if (!valid()) return errorOf(std::errc::bad_file_descriptor);
    std::vector<std::string> names;
    // The names are gathered before the first visit, so `visit` may remove or rename entries
    // without disturbing the listing. An error does not stop the visits: the names gathered are
    // still visited, and it is answered at the end.
    const std::error_code error = listAt(fd(), names);
    for (const std::string& name : names) {
        struct stat found {};
        if (::fstatat(fd(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) visit(name, statusFrom(found));
    }
    return error;
}

} // namespace libkavro
