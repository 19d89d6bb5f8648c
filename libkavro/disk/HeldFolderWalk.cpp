// Walking a path below a held folder: one step at a time, links judged as they come.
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

} // namespace libkavro
