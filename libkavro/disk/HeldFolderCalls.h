#pragma once
// The system calls the held-folder files share: descriptors relative to a held folder, never a path resolved twice.

#include "disk/HeldFolder.h"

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

namespace libkavro::folder_calls {

inline constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Beyond this depth a folder tree is not removed: each level holds a descriptor while its contents go.
inline constexpr int MaxRemoveDepth = 64;
// A name that keeps changing under a create or a folder step gives up after this many tries.
inline constexpr int MaxRaceTries = 8;
inline constexpr int MaxFreeNames = 100;
// Room left in a name for what an aside or displaced name adds to it, within the usual 255-byte limit.
inline constexpr std::size_t MaxNameStem = 200;

// Numbers the aside names of this process, so two removals never pick the same one.
inline std::atomic<uint64_t> asideCounter{0};

inline std::error_code lastError() { return {errno, std::generic_category()}; }

inline std::error_code errorOf(std::errc code) { return std::make_error_code(code); }

inline FileStatus statusFrom(const struct stat& found) {
    FileStatus status;
    status.device = static_cast<uint64_t>(found.st_dev);
    status.inode = static_cast<uint64_t>(found.st_ino);
    status.size = static_cast<uint64_t>(found.st_size);
    status.links = static_cast<uint64_t>(found.st_nlink);
    status.mode = static_cast<uint32_t>(found.st_mode);
#ifdef __APPLE__
    status.modifiedSeconds = found.st_mtimespec.tv_sec;
    status.modifiedNanoseconds = found.st_mtimespec.tv_nsec;
#else
    status.modifiedSeconds = found.st_mtim.tv_sec;
    status.modifiedNanoseconds = found.st_mtim.tv_nsec;
#endif
    return status;
}

// What is wrong with an entry that should be a regular file with one link; nothing when it is one.
inline std::error_code unfitRegular(const struct stat& found) {
    if (S_ISLNK(found.st_mode)) return errorOf(std::errc::too_many_symbolic_link_levels);
    if (!S_ISREG(found.st_mode)) return errorOf(std::errc::invalid_argument);
    if (found.st_nlink != 1) return errorOf(std::errc::too_many_links);
    return {};
}

inline bool isFolderError(int error) { return error == EISDIR || error == EPERM || error == ENOTEMPTY; }

inline bool isFileOf(const struct stat& found, const FileStatus& status) {
    return !S_ISDIR(found.st_mode) && statusFrom(found).sameFile(status);
}

// Set by tests to behave as a system without RENAME_NOREPLACE.
inline std::atomic<bool> noReplaceRefused{false};

// renameat2 with RENAME_NOREPLACE: whatever is at `to` stays, the answer is then EEXIST. -1 with errno ENOSYS or
// EINVAL where the system or the file system cannot.
inline int renameNoReplace(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
    if (noReplaceRefused.load(std::memory_order_relaxed)) {
        errno = EINVAL;
        return -1;
    }
#ifdef __linux__
    return ::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE);
#else
    errno = ENOSYS;
    return -1;
#endif
}

inline bool cannotRenameNoReplace(int error) { return error == ENOSYS || error == EINVAL; }

// The mount a folder lies on, where the system tells it: a folder whose ".." lies on another mount is the top of its
// own, a second name (a bind mount) perhaps.
inline std::optional<uint64_t> mountOf(int folder) {
#if defined(__linux__) && defined(STATX_MNT_ID)
    struct statx found {};
    if (::statx(folder, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &found) == 0 &&
        (found.stx_mask & STATX_MNT_ID) != 0) {
        return found.stx_mnt_id;
    }
#else
    (void)folder;
#endif
    return std::nullopt;
}

// Whether `folder` is the top of a mount other than the one `parent` lies on: unknown where the system cannot tell.
inline std::optional<bool> topOfMount(int folder, int parent, const FileStatus& status,
                                      const FileStatus& parentStatus) {
    if (status.device != parentStatus.device) return true;
    const auto mount = mountOf(folder);
    const auto parentMount = mountOf(parent);
    if (!mount || !parentMount) return std::nullopt;
    return *mount != *parentMount;
}

// Whether the mount `folder` is the top of holds its whole file system (the top is then that file system's root), as
// the system's table of mounts says; false where it cannot be told.
inline bool mountsWholeFileSystem(int folder) {
    const auto mount = mountOf(folder);
    if (!mount) return false;
    // The calling thread's own: a thread may have a mount namespace of its own.
    std::ifstream table("/proc/thread-self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        // "<mount id> <parent id> <major:minor> <root> <mount point> ..."
        std::istringstream fields(line);
        uint64_t id = 0;
        std::string parent, device, root;
        if (fields >> id >> parent >> device >> root && id == *mount) return root == "/";
    }
    return false;
}

// Whether `folder` is the store's or lies below one of its folders, judged by what it is: each folder of its ".."
// chain by identity. Where the chain leaves a mount of part of the store's own file system (a second name of a
// folder, a bind mount), where that part lies cannot be told from here: it counts as in the store, so that nothing is
// followed there. A chain deeper than any path the system resolves counts as in the store too.
inline bool liesInStore(int folder, const StoreRoot& store) {
    if (!store.valid()) return false;
    constexpr int MaxDepth = PATH_MAX / 2;
    struct stat found {};
    if (::fstat(folder, &found) != 0) return true;
    FileStatus status = statusFrom(found);
    FileDescriptor at;
    for (int depth = 0;; ++depth) {
        if (store.holds(status)) return true;
        if (depth == MaxDepth) return true;
        const int current = at ? at.get() : folder;
        FileDescriptor up(::openat(current, "..", FolderFlags));
        if (!up || ::fstat(up.get(), &found) != 0) return true;
        const FileStatus upStatus = statusFrom(found);
        if (upStatus.sameFile(status)) return false; // the top: its ".." is itself
        if (store.onDevice(status.device) && topOfMount(current, up.get(), status, upStatus).value_or(true) &&
            !mountsWholeFileSystem(current)) {
            return true;
        }
        status = upStatus;
        at = std::move(up);
    }
}

// Moves `from`, at a name nobody else uses, to `to` unless something is there (EEXIST then): a rename that refuses
// to replace, else a second link, which never replaces, and the private name's removal.
inline int placeNoReplace(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
    if (renameNoReplace(fromFolder, from, toFolder, to) == 0) return 0;
    if (!cannotRenameNoReplace(errno)) return -1;
    if (::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) != 0) return -1;
    ::unlinkat(fromFolder, from.c_str(), 0);
    return 0;
}

// A hidden name of this process's own for `name` on its way out: the process id and a counter keep it apart from
// any other process's, and it is only ever taken with RENAME_NOREPLACE.
inline std::string asideName(const std::string& name) {
    std::string aside(".");
    aside.append(name, 0, MaxNameStem);
    aside.append(".removing.");
    aside.append(std::to_string(::getpid()));
    aside.push_back('.');
    aside.append(std::to_string(asideCounter.fetch_add(1)));
    return aside;
}

inline std::error_code removeContentsAt(int folder, const std::function<bool(const std::string&)>& keep, int depth);

// Removes the entry `name` in `folder` as itself: a link as the link, a folder with its contents.
inline std::error_code removeAt(int folder, const std::string& name, int depth) {
    for (int attempt = 0; attempt < MaxRaceTries; ++attempt) {
        if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return {};
        if (!isFolderError(errno)) return lastError();
        if (depth >= MaxRemoveDepth) return errorOf(std::errc::too_many_symbolic_link_levels);
        const FileDescriptor inner(::openat(folder, name.c_str(), FolderFlags));
        if (!inner) {
            if (errno == ENOENT) return {};
            if (errno == ENOTDIR || errno == ELOOP) continue; // no folder any more: unlinked as itself next
            return lastError();
        }
        if (const std::error_code error = removeContentsAt(inner.get(), {}, depth + 1)) return error;
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
        if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) return lastError();
    }
    return errorOf(std::errc::resource_unavailable_try_again);
}

inline std::error_code listAt(int folder, std::vector<std::string>& names) {
    // fdopendir owns what it is given: a descriptor of its own, so the held one stays open.
    const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return lastError();
    DIR* const listing = ::fdopendir(own);
    if (!listing) {
        const std::error_code error = lastError();
        ::close(own);
        return error;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    const std::error_code error = errno != 0 ? lastError() : std::error_code{};
    ::closedir(listing);
    return error;
}

inline std::error_code removeContentsAt(int folder, const std::function<bool(const std::string&)>& keep, int depth) {
    std::vector<std::string> names;
    std::error_code first = listAt(folder, names);
    for (const std::string& name : names) {
        if (keep && keep(name)) continue;
        const std::error_code error = removeAt(folder, name, depth);
        if (error && !first) first = error;
    }
    return first;
}

#ifdef __linux__
// The folder at `relative` below `folder` in one call, no step a link, or -1 with errno ENOSYS where the kernel
// cannot. `fromTop` lets an absolute path start at the system's top (with `folder` AT_FDCWD).
inline int openBeneath(int folder, const std::string& relative, bool fromTop = false) {
    open_how how{};
    how.flags = static_cast<uint64_t>(FolderFlags);
    how.resolve = (fromTop ? 0 : RESOLVE_BENEATH) | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // A rename elsewhere on the system may make the kernel ask for another try.
        if (errno == EAGAIN || errno == EINTR) continue;
        // Seccomp filters and old kernels answer these; the steps below do the same work.
        if (errno == EPERM || errno == E2BIG || errno == EINVAL) errno = ENOSYS;
        return -1;
    }
}
#endif

} // namespace libkavro::folder_calls
