// A store's root and the folders it holds, known by identity.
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

// What StoreRoot's methods work on, reached through `_table`. Even the const ones, such as `hold`,
// may change `folders`, so each reads or changes it under `mutex`. `named` and `device` are set
// once in the constructor and read without the lock.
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
    // Works on the text only, never on the disk: "DCIM/./100/" and "DCIM/100" both give
    // "DCIM/100", and "." gives the empty key of the root. `hold`, `held` and `heldAt` compare
    // these keys, so each must build them here.
    std::filesystem::path key;
    for (const auto& step : relative.lexically_normal()) {
        if (!step.empty() && step != "." && step != "/") key /= step;
    }
    return key;
}

} // namespace

StoreRoot::StoreRoot(HeldFolder root, std::filesystem::path named) {
    struct stat found {};
    // Without a usable root there is no table: lookups then find nothing, `hold` does nothing and
    // `openParentOf` goes by the whole path.
    if (!root.valid() || ::fstat(root.fd(), &found) != 0) return;
    _table = std::make_shared<Table>();
    _table->named = named.lexically_normal();
    _table->device = static_cast<uint64_t>(found.st_dev);
    // The root's key is empty, which `openParentOf` accepts for any place below the store, so its
    // search finds at least this entry. Nothing takes entries out again.
    _table->folders.push_back({{}, std::move(root), statusFrom(found)});
}

const std::filesystem::path& StoreRoot::named() const {
    static const std::filesystem::path none;
    return _table ? _table->named : none;
}

void StoreRoot::hold(const std::filesystem::path& relative, const HeldFolder& folder) const {
    struct stat found {};
    // The status comes from the open descriptor, not from the path, so it describes the folder
    // actually held, whatever its name leads to by now.
    if (!_table || !folder.valid() || ::fstat(folder.fd(), &found) != 0) return;
    const std::filesystem::path key = placeKey(relative);
    std::lock_guard lock(_table->mutex);
    for (Table::Held& held : _table->folders) {
        if (held.relative == key) {
            // One entry per key: holding a place again replaces both its folder and its status.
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
        // The status recorded by `hold`, not a fresh look at the disk.
        if (status) *status = held.status;
        return held.folder;
    }
    return {};
}

bool StoreRoot::holds(const FileStatus& status, std::filesystem::path* relative) const {
    if (!_table) return false;
    std::lock_guard lock(_table->mutex);
    for (const Table::Held& held : _table->folders) {
        // Searches by the recorded status instead of the place; a folder held under two keys
        // answers with the first.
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
    // For a store named /store, /store/DCIM/a.jpg gives "DCIM", /store/a.jpg gives "." and
    // /other/a.jpg gives "../other". The last, like a relative path, leaves the store's table
    // aside and is opened by its whole path.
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
        // The lock covers only the choice of the start; the folders are opened after it is
        // released.
        std::lock_guard lock(_table->mutex);
        size_t best = 0;
        for (const Table::Held& held : _table->folders) {
            // Compared step by step, so "DCIM" is not taken for a parent of "DCIM2": the way
            // between them begins with "..".
            const std::filesystem::path left = key.lexically_relative(held.relative);
            if (held.relative.empty() ? true : (!left.empty() && *left.begin() != "..")) {
                const auto depth = static_cast<size_t>(std::distance(held.relative.begin(), held.relative.end()));
                // The deepest match wins. With "", "DCIM" and "DCIM/100" held, "DCIM/100/raw"
                // starts at "DCIM/100" with "raw" left to open. The test for a valid `start` lets
                // the root in, whose depth of 0 does not exceed `best`.
                if (!start.valid() || depth > best) {
                    start = held.folder;
                    rest = held.relative.empty() ? key : (left == "." ? std::filesystem::path() : left);
                    best = depth;
                }
            }
        }
    }
    HeldFolder opened = start.openFolder(rest, HeldFolder::Missing::Fail, error);
    // The folder was opened by the remaining steps alone, so it is given the full path the caller
    // asked for.
    if (opened.valid()) opened._path = file.parent_path();
    return opened;
}

} // namespace libkavro
