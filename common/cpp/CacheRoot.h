#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

// The program's cache folder held open by its descriptor: the downloads' names are made, renamed and removed
// relative to it, so a folder swapped for a link meanwhile leads nowhere else, and nothing is checked by name and
// then used by name again.
//
// - Names are single plain components; entries are never followed (a link at a name is an entry like any other).
// - A file is created exclusively (`createExclusive`): whatever is at the name already stays untouched.
// - A file is removed only while its name still leads to the file that was made (`removeIfSame`): what someone else
//   put at the name stays.
// - One program at a time: `claimForThisProgram` takes the folder for the life of the process; a second program on
//   the same folder is refused, so the files at the root that say they are incomplete are this program's or an
//   earlier run's, and `removeLeftovers` may delete them.
// - Errors are error codes, except the constructor's and the claim's, which end the program's start.
//
// Thread-safety: the operations are system calls on the held descriptor; any threads may call them at once.
class CacheRoot {
public:
    // What identifies a file a program made.
    struct FileIdentity {
        uint64_t device = 0;
        uint64_t inode = 0;
    };

    // Opens `folder` (links on its own path are followed: the program chose it). Throws std::runtime_error.
    explicit CacheRoot(std::filesystem::path folder);
    ~CacheRoot();
    CacheRoot(const CacheRoot&) = delete;
    CacheRoot& operator=(const CacheRoot&) = delete;

    const std::filesystem::path& path() const { return _path; }

    // Throws std::runtime_error "the cache folder <path> is in use by another kavro-tether" when another program holds
    // it.
    void claimForThisProgram();
    // Deletes the regular files at the root whose names say they are incomplete (see TransferNames.h).
    void removeLeftovers();

    // Whether anything (a file, a folder, a link) is at `name`.
    bool exists(const std::string& name) const;
    // Makes an empty file at `name`, exclusively: `file_exists` when the name is taken.
    std::optional<FileIdentity> createExclusive(const std::string& name, std::error_code& error) const;
    // Renames `from` to `to`, replacing a file at `to`.
    std::error_code rename(const std::string& from, const std::string& to) const;
    // Deletes `name` while it is still the file `identity`.
    void removeIfSame(const std::string& name, const FileIdentity& identity) const;

private:
    const std::filesystem::path _path;
    int _fd = -1;
};
