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

namespace libkavro {

namespace {

constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Beyond this depth a folder tree is not removed: each level holds a descriptor while its contents go.
constexpr int MaxRemoveDepth = 64;
// A name that keeps changing under a create or a folder step gives up after this many tries.
constexpr int MaxRaceTries = 8;
constexpr int MaxFreeNames = 100;
// Room left in a name for what an aside or displaced name adds to it, within the usual 255-byte limit.
constexpr std::size_t MaxNameStem = 200;

// Numbers the aside names of this process, so two removals never pick the same one.
std::atomic<uint64_t> asideCounter{0};

std::error_code lastError() { return {errno, std::generic_category()}; }

std::error_code errorOf(std::errc code) { return std::make_error_code(code); }

FileStatus statusFrom(const struct stat& found) {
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
std::error_code unfitRegular(const struct stat& found) {
    if (S_ISLNK(found.st_mode)) return errorOf(std::errc::too_many_symbolic_link_levels);
    if (!S_ISREG(found.st_mode)) return errorOf(std::errc::invalid_argument);
    if (found.st_nlink != 1) return errorOf(std::errc::too_many_links);
    return {};
}

bool isFolderError(int error) { return error == EISDIR || error == EPERM || error == ENOTEMPTY; }

bool isFileOf(const struct stat& found, const FileStatus& status) {
    return !S_ISDIR(found.st_mode) && statusFrom(found).sameFile(status);
}

// Set by tests to behave as a system without RENAME_NOREPLACE.
std::atomic<bool> noReplaceRefused{false};

// renameat2 with RENAME_NOREPLACE: whatever is at `to` stays, the answer is then EEXIST. -1 with errno ENOSYS or
// EINVAL where the system or the file system cannot.
int renameNoReplace(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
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

bool cannotRenameNoReplace(int error) { return error == ENOSYS || error == EINVAL; }

// The mount a folder lies on, where the system tells it: a folder whose ".." lies on another mount is the top of its
// own, a second name (a bind mount) perhaps.
std::optional<uint64_t> mountOf(int folder) {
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
std::optional<bool> topOfMount(int folder, int parent, const FileStatus& status, const FileStatus& parentStatus) {
    if (status.device != parentStatus.device) return true;
    const auto mount = mountOf(folder);
    const auto parentMount = mountOf(parent);
    if (!mount || !parentMount) return std::nullopt;
    return *mount != *parentMount;
}

// Whether the mount `folder` is the top of holds its whole file system (the top is then that file system's root), as
// the system's table of mounts says; false where it cannot be told.
bool mountsWholeFileSystem(int folder) {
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
bool liesInStore(int folder, const StoreRoot& store) {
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
int placeNoReplace(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
    if (renameNoReplace(fromFolder, from, toFolder, to) == 0) return 0;
    if (!cannotRenameNoReplace(errno)) return -1;
    if (::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) != 0) return -1;
    ::unlinkat(fromFolder, from.c_str(), 0);
    return 0;
}

// A hidden name of this process's own for `name` on its way out: the process id and a counter keep it apart from
// any other process's, and it is only ever taken with RENAME_NOREPLACE.
std::string asideName(const std::string& name) {
    std::string aside(".");
    aside.append(name, 0, MaxNameStem);
    aside.append(".removing.");
    aside.append(std::to_string(::getpid()));
    aside.push_back('.');
    aside.append(std::to_string(asideCounter.fetch_add(1)));
    return aside;
}

std::error_code removeContentsAt(int folder, const std::function<bool(const std::string&)>& keep, int depth);

// Removes the entry `name` in `folder` as itself: a link as the link, a folder with its contents.
std::error_code removeAt(int folder, const std::string& name, int depth) {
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

std::error_code listAt(int folder, std::vector<std::string>& names) {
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

std::error_code removeContentsAt(int folder, const std::function<bool(const std::string&)>& keep, int depth) {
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
int openBeneath(int folder, const std::string& relative, bool fromTop = false) {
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

} // namespace

bool FileStatus::isRegular() const { return S_ISREG(static_cast<mode_t>(mode)); }

bool FileStatus::isFolder() const { return S_ISDIR(static_cast<mode_t>(mode)); }

HeldFolder::HeldFolder(FileDescriptor fd, std::filesystem::path path)
    : _fd(std::make_shared<FileDescriptor>(std::move(fd))), _path(std::move(path)) {}

bool HeldFolder::isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

HeldFolder HeldFolder::openRoot(const std::filesystem::path& root, std::error_code& error) {
    FileDescriptor fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        error = lastError();
        return {};
    }
    error.clear();
    return HeldFolder(std::move(fd), root);
}

HeldFolder HeldFolder::_openHandedParentOf(const std::filesystem::path& file, const StoreRoot& store, std::string& name,
                                           std::error_code& error, bool* beneathStore, Links links) {
    // Links are followed as the system would (40 at most), but one step and one link at a time, so that the step
    // that reaches a store's root, or a folder below one, is seen: from there on nothing is followed, also not on
    // the rest of a link's own target.
    constexpr int MaxLinks = 40;
    int followed = 0;
    std::vector<std::string> left; // the steps still to walk from `at`, the next one last
    const auto walkNext = [&left](const std::filesystem::path& steps) {
        const size_t before = left.size();
        for (const auto& element : steps.relative_path()) {
            std::string step = element.string();
            if (!step.empty() && step != ".") left.push_back(std::move(step));
        }
        std::reverse(left.begin() + static_cast<std::ptrdiff_t>(before), left.end());
    };
    FileDescriptor at;
    bool beneath = false;
    // Where `at` lies in the store, when known: a step to the name of a folder the store holds must reach that folder.
    std::optional<std::filesystem::path> place;
    // A relative path starts at the working folder, which may itself lie in a store.
    const auto startAt = [&](bool top) {
        at = FileDescriptor(::open(top ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!at) error = lastError();
        beneath = at && liesInStore(at.get(), store);
        place.reset();
        return static_cast<bool>(at);
    };
    // Judges the folder a real step reached, before it becomes `at`: false (and `error`) when it is not the folder the
    // store holds at that place.
    const auto judgeStep = [&](const std::string& step, int next) {
        struct stat found {};
        if (!store.valid()) return true;
        if (::fstat(next, &found) != 0) {
            error = lastError();
            return false;
        }
        const FileStatus status = statusFrom(found);
        std::filesystem::path heldPlace;
        if (store.holds(status, &heldPlace)) {
            beneath = true;
            place = heldPlace;
            return true;
        }
        if (beneath) {
            if (!place) return true;
            *place /= step;
            FileStatus expected;
            if (store.heldAt(*place, expected) && !expected.sameFile(status)) {
                // Another folder took the name of one the store holds: never written through.
                error = errorOf(std::errc::operation_not_permitted);
                return false;
            }
            return true;
        }
        if (step == "..") {
            // A step up may enter a store.
            beneath = liesInStore(next, store);
            return true;
        }
        struct stat before {};
        if (store.onDevice(status.device) && ::fstat(at.get(), &before) == 0 &&
            topOfMount(next, at.get(), status, statusFrom(before)).value_or(true) && !mountsWholeFileSystem(next)) {
            // A second mount of part of the store's file system: where that part lies cannot be told.
            beneath = true;
        }
        return true;
    };
    // The target of the link at `entry` in `at`, whose rest is walked next.
    const auto follow = [&](const std::string& entry, std::filesystem::path& leads) {
        struct stat found {};
        if (::fstatat(at.get(), entry.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
            error = lastError();
            return false;
        }
        if (!S_ISLNK(found.st_mode)) {
            error = errorOf(std::errc::not_a_directory);
            return false;
        }
        if (++followed > MaxLinks) {
            error = errorOf(std::errc::too_many_symbolic_link_levels);
            return false;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(at.get(), entry.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
            error = length < 0 ? lastError() : errorOf(std::errc::filename_too_long);
            return false;
        }
        target.resize(static_cast<size_t>(length));
        leads = target;
        // A relative link goes on from the folder it lies in, which `at` holds; an absolute one from the top.
        return !leads.is_absolute() || startAt(true);
    };
    const std::filesystem::path folder = file.parent_path();
    if (!startAt(folder.is_absolute())) return {};
    walkNext(folder);
    name = file.filename().string();
    for (;;) {
        while (!left.empty()) {
            const std::string step = std::move(left.back());
            left.pop_back();
            if (beneath && !isPlainName(step)) {
                error = errorOf(std::errc::invalid_argument);
                return {};
            }
            FileDescriptor next(::openat(at.get(), step.c_str(), FolderFlags));
            if (next) {
                // A real step down inherits where its folder lies, unless it enters the store by a second name.
                if (!judgeStep(step, next.get())) return {};
                at = std::move(next);
                continue;
            }
            if (beneath || (errno != ELOOP && errno != ENOTDIR)) {
                error = lastError();
                return {};
            }
            std::filesystem::path leads;
            if (!follow(step, leads)) return {};
            walkNext(leads);
        }
        if (!isPlainName(name)) {
            error = errorOf(std::errc::invalid_argument);
            return {};
        }
        struct stat found {};
        if (links != Links::UsersToTheName || beneath ||
            ::fstatat(at.get(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(found.st_mode)) {
            break;
        }
        std::filesystem::path leads;
        if (!follow(name, leads)) return {};
        walkNext(leads.parent_path());
        name = leads.filename().string();
    }
    if (beneathStore) *beneathStore = beneath;
    error.clear();
    return HeldFolder(std::move(at), file.parent_path());
}

FileDescriptor HeldFolder::openHandedRegular(const std::filesystem::path& file, const StoreRoot& store, int access,
                                             std::error_code& error, FileStatus* status) {
    std::string name;
    bool beneath = false;
    // A link at the name is followed as the folders on the way are: it may lead below a store's root.
    const HeldFolder folder = openParentOf(file, name, error, Links::UsersToTheName, store, &beneath);
    if (!folder.valid()) return {};
    return folder._openFile(name, access, beneath ? Names::One : Names::Any, error, status);
}

HeldFolder HeldFolder::openParentOf(const std::filesystem::path& file, std::string& name, std::error_code& error,
                                    Links links, const StoreRoot& store, bool* beneathStore) {
    if (links != Links::None) return _openHandedParentOf(file, store, name, error, beneathStore, links);
    name = file.filename().string();
    if (!isPlainName(name)) {
        error = errorOf(std::errc::invalid_argument);
        return {};
    }
    const std::filesystem::path folder = file.parent_path();
    const bool absolute = folder.is_absolute();
#ifdef __linux__
    // In one call where the kernel can: every step a plain name (the kernel would take ".." too), none of them a
    // link.
    const std::filesystem::path steps = folder.relative_path();
    if (std::all_of(steps.begin(), steps.end(),
                    [](const std::filesystem::path& step) { return step.empty() || isPlainName(step.string()); })) {
        FileDescriptor opened(openBeneath(AT_FDCWD, folder.empty() ? "." : folder.string(), absolute));
        if (opened) {
            error.clear();
            return HeldFolder(std::move(opened), folder);
        }
        if (errno != ENOSYS) {
            error = lastError();
            return {};
        }
    }
#endif
    FileDescriptor start(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!start) {
        error = lastError();
        return {};
    }
    const HeldFolder from(std::move(start), absolute ? folder.root_path() : std::filesystem::path());
    HeldFolder opened = from.openFolder(absolute ? folder.relative_path() : folder, Missing::Fail, error);
    if (opened.valid()) opened._path = folder;
    return opened;
}

struct StoreRoot::Table {
    std::filesystem::path named;
    uint64_t device = 0;
    LibraryMutex mutex; // guards `folders`; a leaf lock
    struct Held {
        std::filesystem::path relative; // lexically normal, "" for the root
        HeldFolder folder;
        FileStatus status;
    };
    std::vector<Held> folders; // the root first
};

namespace {

// A place below a store's root as the table keeps it: plain steps, no "." left.
std::filesystem::path placeKey(const std::filesystem::path& relative) {
    std::filesystem::path key;
    for (const auto& step : relative.lexically_normal()) {
        if (!step.empty() && step != "." && step != "/") key /= step;
    }
    return key;
}

} // namespace

StoreRoot::StoreRoot(HeldFolder root, std::filesystem::path named) {
    struct stat found {};
    if (!root.valid() || ::fstat(root.fd(), &found) != 0) return;
    _table = std::make_shared<Table>();
    _table->named = named.lexically_normal();
    _table->device = static_cast<uint64_t>(found.st_dev);
    _table->folders.push_back({{}, std::move(root), statusFrom(found)});
}

const std::filesystem::path& StoreRoot::named() const {
    static const std::filesystem::path none;
    return _table ? _table->named : none;
}

void StoreRoot::hold(const std::filesystem::path& relative, const HeldFolder& folder) const {
    struct stat found {};
    if (!_table || !folder.valid() || ::fstat(folder.fd(), &found) != 0) return;
    const std::filesystem::path key = placeKey(relative);
    std::lock_guard lock(_table->mutex);
    for (Table::Held& held : _table->folders) {
        if (held.relative == key) {
            held.folder = folder;
            held.status = statusFrom(found);
            return;
        }
    }
    _table->folders.push_back({key, folder, statusFrom(found)});
}

HeldFolder StoreRoot::held(const std::filesystem::path& relative, FileStatus* status) const {
    if (!_table) return {};
    const std::filesystem::path key = placeKey(relative);
    std::lock_guard lock(_table->mutex);
    for (const Table::Held& held : _table->folders) {
        if (held.relative != key) continue;
        if (status) *status = held.status;
        return held.folder;
    }
    return {};
}

bool StoreRoot::holds(const FileStatus& status, std::filesystem::path* relative) const {
    if (!_table) return false;
    std::lock_guard lock(_table->mutex);
    for (const Table::Held& held : _table->folders) {
        if (held.status.sameFile(status)) {
            if (relative) *relative = held.relative;
            return true;
        }
    }
    return false;
}

bool StoreRoot::heldAt(const std::filesystem::path& relative, FileStatus& status) const {
    if (!_table) return false;
    const std::filesystem::path key = placeKey(relative);
    std::lock_guard lock(_table->mutex);
    for (const Table::Held& held : _table->folders) {
        if (held.relative == key) {
            status = held.status;
            return true;
        }
    }
    return false;
}

bool StoreRoot::onDevice(uint64_t device) const { return _table && _table->device == device; }

HeldFolder StoreRoot::openParentOf(const std::filesystem::path& file, std::string& name, std::error_code& error) const {
    const std::filesystem::path below = _table && file.is_absolute()
                                            ? file.parent_path().lexically_normal().lexically_relative(_table->named)
                                            : std::filesystem::path();
    if (below.empty() || *below.begin() == "..") return HeldFolder::openParentOf(file, name, error);
    name = file.filename().string();
    if (!HeldFolder::isPlainName(name)) {
        error = errorOf(std::errc::invalid_argument);
        return {};
    }
    // From the nearest folder held on the way: the names above it are never looked at again.
    const std::filesystem::path key = placeKey(below);
    HeldFolder start;
    std::filesystem::path rest;
    {
        std::lock_guard lock(_table->mutex);
        size_t best = 0;
        for (const Table::Held& held : _table->folders) {
            const std::filesystem::path left = key.lexically_relative(held.relative);
            if (held.relative.empty() ? true : (!left.empty() && *left.begin() != "..")) {
                const auto depth = static_cast<size_t>(std::distance(held.relative.begin(), held.relative.end()));
                if (!start.valid() || depth > best) {
                    start = held.folder;
                    rest = held.relative.empty() ? key : (left == "." ? std::filesystem::path() : left);
                    best = depth;
                }
            }
        }
    }
    HeldFolder opened = start.openFolder(rest, HeldFolder::Missing::Fail, error);
    if (opened.valid()) opened._path = file.parent_path();
    return opened;
}

HeldFolder HeldFolder::_openStep(const std::string& name, Missing missing, std::error_code& error) const {
    for (int attempt = 0; attempt < MaxRaceTries; ++attempt) {
        FileDescriptor fd(::openat(this->fd(), name.c_str(), FolderFlags));
        if (fd) {
            error.clear();
            return HeldFolder(std::move(fd), _path / name);
        }
        error = lastError();
        if (missing == Missing::Fail) return {};
        if (errno == ENOENT) {
            if (::mkdirat(this->fd(), name.c_str(), 0777) != 0 && errno != EEXIST) {
                error = lastError();
                return {};
            }
            continue;
        }
        if (errno != ENOTDIR && errno != ELOOP) return {};
        // A link or a file where the folder goes: it goes as itself, never what a link leads to.
        if (::unlinkat(this->fd(), name.c_str(), 0) != 0 && errno != ENOENT && !isFolderError(errno)) {
            error = lastError();
            return {};
        }
    }
    error = errorOf(std::errc::resource_unavailable_try_again);
    return {};
}

HeldFolder HeldFolder::openFolder(const std::filesystem::path& relative, Missing missing,
                                  std::error_code& error) const {
    if (!valid()) {
        error = errorOf(std::errc::bad_file_descriptor);
        return {};
    }
    std::vector<std::string> steps;
    for (const auto& element : relative) {
        const std::string step = element.string();
        if (step.empty() || step == "/") continue;
        if (!isPlainName(step)) {
            error = errorOf(std::errc::invalid_argument);
            return {};
        }
        steps.push_back(step);
    }
    if (steps.empty()) {
        error.clear();
        return *this;
    }
#ifdef __linux__
    if (missing == Missing::Fail && steps.size() > 1) {
        FileDescriptor opened(openBeneath(fd(), relative.lexically_normal().string()));
        if (opened) {
            error.clear();
            return HeldFolder(std::move(opened), _path / relative);
        }
        if (errno != ENOSYS) {
            error = lastError();
            return {};
        }
    }
#endif
    HeldFolder at = *this;
    for (const std::string& step : steps) {
        at = at._openStep(step, missing, error);
        if (error) return {};
    }
    return at;
}

FileDescriptor HeldFolder::openRegular(const std::string& name, int access, std::error_code& error,
                                       FileStatus* status) const {
    return _openFile(name, access, Names::One, error, status);
}

FileDescriptor HeldFolder::_openFile(const std::string& name, int access, Names names, std::error_code& error,
                                     FileStatus* status) const {
    if (!isPlainName(name)) {
        error = errorOf(std::errc::invalid_argument);
        return {};
    }
    const auto unfit = [names](const struct stat& found) {
        if (names == Names::One) return unfitRegular(found);
        if (S_ISREG(found.st_mode)) return std::error_code();
        return errorOf(S_ISDIR(found.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
    };
    // Looked at first, so that no special file is even opened; then checked again on what was opened. A link put at
    // the name since it was followed is not followed again.
    struct stat found {};
    if (::fstatat(fd(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
        error = lastError();
        return {};
    }
    if ((error = unfit(found))) return {};
    FileDescriptor file(::openat(fd(), name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        error = lastError();
        return {};
    }
    if (::fstat(file.get(), &found) != 0) {
        error = lastError();
        return {};
    }
    if ((error = unfit(found))) return {};
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    if (status) *status = statusFrom(found);
    error.clear();
    return file;
}

NewFile HeldFolder::createFile(const std::string& name, Disposition disposition, std::error_code& error) const {
    if (!isPlainName(name)) {
        error = errorOf(std::errc::invalid_argument);
        return {};
    }
    if (disposition == Disposition::Replace) {
        NewFile file = createAtFreeName(name + ".tmp", error);
        if (file) file._target = name;
        return file;
    }
    for (int attempt = 0; attempt < MaxRaceTries; ++attempt) {
        NewFile file;
        file._folder = *this;
        file._name = name;
        if (disposition == Disposition::Resume) {
            FileStatus status;
            file._fd = openRegular(name, O_RDWR, error, &status);
            if (file._fd) {
                file._status = status;
                file._openedSize = status.size;
                return file;
            }
            if (error == std::errc::is_a_directory) return {};
            if (error != std::errc::no_such_file_or_directory) {
                // Judged by what is there, not by why the open failed: a fit file whose open failed for a passing
                // reason (no free descriptor, access, a read error) is a download's bytes, kept for the next try.
                struct stat found {};
                if (::fstatat(fd(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno != ENOENT) {
                        error = lastError();
                        return {};
                    }
                } else if (S_ISDIR(found.st_mode)) {
                    error = errorOf(std::errc::is_a_directory);
                    return {};
                } else if (!unfitRegular(found)) {
                    return {};
                } else if (::unlinkat(fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
                    // A link, a second name of a file or a special file: no download of ours; it goes as itself.
                    error = lastError();
                    return {};
                }
            }
        }
        file._fd =
            FileDescriptor(::openat(fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!file._fd) {
            error = lastError();
            if (disposition == Disposition::Resume && errno == EEXIST) continue; // made meanwhile: resumed next
            return {};
        }
        file._made = true;
        struct stat found {};
        if (::fstat(file._fd.get(), &found) != 0) {
            error = lastError();
            return {};
        }
        file._status = statusFrom(found);
        error.clear();
        return file;
    }
    error = errorOf(std::errc::resource_unavailable_try_again);
    return {};
}

NewFile HeldFolder::createAtFreeName(const std::string& name, std::error_code& error) const {
    for (int attempt = 0; attempt < MaxFreeNames; ++attempt) {
        NewFile file = createFile(attempt == 0 ? name : name + "." + std::to_string(attempt), Disposition::New, error);
        if (file || error != std::errc::file_exists) return file;
    }
    return {};
}

std::error_code HeldFolder::remove(const std::string& name) const {
    if (!isPlainName(name)) return errorOf(std::errc::invalid_argument);
    if (!valid()) return errorOf(std::errc::bad_file_descriptor);
    return removeAt(fd(), name, 0);
}

struct HeldFolder::Aside {
    HeldFolder folder;      // where it lies: the folder it was taken from, or `madeFolder`
    std::string name;       // its name there
    std::string madeFolder; // the hidden folder made for it alone, in the folder it was taken from; empty when none
};

void HeldFolder::refuseRenameNoReplace(bool refuse) { noReplaceRefused.store(refuse); }

std::error_code HeldFolder::_takeAside(const std::string& name, const FileStatus& status, Aside& aside) const {
    // The first look only spares another's entry the trip aside: a "no" holds, a "yes" is judged again aside.
    struct stat found {};
    if (::fstatat(fd(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
    if (!isFileOf(found, status)) return errorOf(std::errc::file_exists);
    aside = Aside{*this, {}, {}};
    for (int attempt = 0;; ++attempt) {
        aside.name = asideName(name);
        if (renameNoReplace(fd(), name, fd(), aside.name) == 0) break;
        if (errno == EEXIST && attempt + 1 < MaxRaceTries) continue;
        if (!cannotRenameNoReplace(errno)) return lastError();
        if (const std::error_code error = _takeIntoOwnFolder(name, aside)) return error;
        break;
    }
    // At a name nobody else uses the entry cannot change between this look and what the caller does next.
    const bool looked = ::fstatat(aside.folder.fd(), aside.name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0;
    if (!looked && errno == ENOENT) {
        _dropAside(aside);
        return errorOf(std::errc::no_such_file_or_directory);
    }
    if (looked && isFileOf(found, status)) return {};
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
            const std::error_code error = lastError();
            _dropAside(aside);
            return error;
        }
        return {};
    }
    return errorOf(std::errc::resource_unavailable_try_again);
}

void HeldFolder::_dropAside(const Aside& aside) const {
    // Only an empty folder goes: an entry that could not be put back stays in it.
    if (!aside.madeFolder.empty()) ::unlinkat(fd(), aside.madeFolder.c_str(), AT_REMOVEDIR);
}

std::error_code HeldFolder::removeIfSame(const std::string& name, const FileStatus& status) const {
    if (!isPlainName(name)) return errorOf(std::errc::invalid_argument);
    Aside aside;
    if (const std::error_code error = _takeAside(name, status, aside)) return error;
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
    std::string displaced(name, 0, MaxNameStem);
    displaced.append(".displaced");
    for (int attempt = 0; attempt < MaxFreeNames; ++attempt) {
        const std::string candidate = attempt == 0 ? displaced : displaced + "." + std::to_string(attempt);
        if (placeNoReplace(from, aside.name, fd(), candidate) == 0) {
            kept = _path / candidate;
            break;
        }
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

std::error_code HeldFolder::rename(const std::string& from, const HeldFolder& target, const std::string& to) const {
    if (!isPlainName(from) || !isPlainName(to)) return errorOf(std::errc::invalid_argument);
    if (::renameat(fd(), from.c_str(), target.fd(), to.c_str()) != 0) return lastError();
    return {};
}

std::error_code HeldFolder::statusOf(const std::string& name, FileStatus& status) const {
    if (!isPlainName(name)) return errorOf(std::errc::invalid_argument);
    struct stat found {};
    if (::fstatat(fd(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
    status = statusFrom(found);
    return {};
}

std::error_code
HeldFolder::forEachEntry(const std::function<void(const std::string& name, const FileStatus&)>& visit) const {
    if (!valid()) return errorOf(std::errc::bad_file_descriptor);
    std::vector<std::string> names;
    const std::error_code error = listAt(fd(), names);
    for (const std::string& name : names) {
        struct stat found {};
        if (::fstatat(fd(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) visit(name, statusFrom(found));
    }
    return error;
}

NewFile::~NewFile() { discard(); }

NewFile::NewFile(NewFile&& other) noexcept
    : _folder(std::move(other._folder)),
      _fd(std::move(other._fd)),
      _name(std::move(other._name)),
      _target(std::move(other._target)),
      _openedSize(other._openedSize),
      _status(other._status),
      _made(std::exchange(other._made, false)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        discard();
        _folder = std::move(other._folder);
        _fd = std::move(other._fd);
        _name = std::move(other._name);
        _target = std::move(other._target);
        _openedSize = other._openedSize;
        _status = other._status;
        _made = std::exchange(other._made, false);
    }
    return *this;
}

FileDescriptor NewFile::releaseDescriptor() {
    _made = false;
    return std::move(_fd);
}

std::error_code NewFile::commit() {
    if (!_fd) return errorOf(std::errc::bad_file_descriptor);
    // A second descriptor keeps the file open to the end, so that a discard after a failure still knows it.
    FileDescriptor held(::fcntl(_fd.get(), F_DUPFD_CLOEXEC, 0));
    const int fd = _fd.release();
    if (::close(fd) != 0) {
        const std::error_code error = lastError();
        _fd = std::move(held);
        discard();
        return error;
    }
    if (!_target.empty()) {
        if (const std::error_code error = _folder.renameOwn(_name, _folder, _target, _status)) {
            _fd = std::move(held);
            discard();
            return error;
        }
        _name = _target;
    }
    _made = false;
    return {};
}

void NewFile::discard() {
    // Removed while still open: a file closed and deleted by someone meanwhile may hand its inode number to a new
    // file, which would then pass for this one.
    if (_made) _folder.removeIfSame(_name, _status);
    _fd.reset();
    _made = false;
}

} // namespace libkavro
