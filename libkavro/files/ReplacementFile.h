#pragma once

#include "disk/HeldFolder.h"

#include <cstdint>
#include <filesystem>
#include <istream>
#include <span>
#include <string>
#include <system_error>

namespace libkavro {

// A new file that is written whole and then takes the place of `target`.
//
// - The target's folder is held open from construction, reached as a path the application hands in (see
//   `HeldFolder::Links::Users`): the user's links on the way are followed once, and below a store's root none
//   is, so a folder there swapped for a link meanwhile leads neither the new bytes nor the rename elsewhere.
// - The new file is created exclusively, so no existing file (another rewrite's, a user's) is ever overwritten: at the
//   first free name of `preferred`, `preferred.1`, ... beside the target or in a folder of the caller's own (opened as
//   the caller names it); when `preferred` is the target itself, at `<target>.tmp`, `.tmp.1`, ... beside it, so no
//   incomplete file ever stands at the target's name.
// - It is written through its descriptor. `commit()` gives it the target's permissions and renames it over the target
//   within the held folders, so the target is replaced only by a complete file. A new file on another file system is
//   first copied into a second new file beside the target.
// - Without a successful commit the destructor removes the new file, only while its name still holds it; the target
//   stays untouched.
// Not thread-safe; one owner.
class ReplacementFile {
public:
    // `links` says whether a link of the user's at the target's name is replaced itself (`Users`) or leads to the
    // file that is (`UsersToTheName`, for a rewrite of the user's photo); below a store's root no link is followed
    // either way. `store` is the store whose folders the target may lie in (see `HeldFolder::Links::Users`).
    ReplacementFile(std::filesystem::path target, const std::filesystem::path& preferred,
                    HeldFolder::Links links = HeldFolder::Links::Users, const StoreRoot& store = {});

    // False when no file could be created; `openError()` then holds the errno.
    bool isOpen() const { return static_cast<bool>(_file); }
    int openError() const { return _createError.value(); }
    const std::filesystem::path& path() const { return _tempPath; }

    // Each returns false once any write has failed.
    bool write(std::span<const uint8_t> bytes);
    // Copies `count` bytes from `in` at its position; false when fewer could be read or written.
    bool copyFrom(std::istream& in, uint64_t count);
    bool writeFailed() const { return _failed; }

    // Completes the file and renames it over the target. An error leaves the target as it was.
    std::error_code commit();

private:
    // Copies the committed new file into a new file beside the target and renames that over it.
    std::error_code _copyBesideTarget(const HeldFolder& folder, const std::string& name);

    HeldFolder _targetFolder;
    std::string _targetName;
    NewFile _file;
    std::filesystem::path _tempPath;
    std::error_code _createError;
    bool _replacing = false; // made at the target's own temporary name: its commit renames it over the target
    bool _failed = false;
};

} // namespace libkavro
