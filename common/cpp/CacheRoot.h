#pragma once

#include "disk/DownloadFile.h"
#include "disk/HeldFolder.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

// The program's cache folder, held open by its descriptor (libkavro::HeldFolder): every create, rename, list and
// delete goes relative to it, so a folder swapped for a link meanwhile leads nowhere else, and nothing is checked
// by name and then used by name again. What is the program's own lies here: the folder's claim, the rule for its
// leftovers, and the names of a download.
//
// - One program at a time: `claimForThisProgram` takes the folder for the life of the process; a second program on
//   the same folder is refused, so the files at the root whose names say they are incomplete are this program's or
//   an earlier run's, and `removeLeftovers` may delete them.
// - A download's file is made exclusively under its incomplete name ("N.EXT.incomplete", the next number when one
//   is taken) and held open until it is renamed whole to its image name (`complete`); whatever is at a name already
//   stays untouched.
// - A file is removed only while its name still leads to the very file (see `HeldFolder::removeIfSame`): what
//   someone else put at the name stays, also when it came between the look and the delete.
// - Errors are error codes, except the constructor's and the claim's, which end the program's start.
//
// Thread-safety: the operations are system calls on the held descriptor; any threads may call them at once. A
// `Download` has one owner.
class CacheRoot {
public:
    // A download's file: made by `claimDownload`, open for reading and writing, and written by its descriptor alone
    // (`file()`), never reopened by its name. Let go without a `complete` that succeeded, it is deleted while its
    // name still leads to it, and nothing else is.
    class Download {
    public:
        Download() = default;
        ~Download();
        Download(Download&&) noexcept = default;
        Download& operator=(Download&&) noexcept = default;

        // The number's image name ("N.EXT"): the file's name once whole when the camera's own is not usable.
        const std::string& temporaryName() const { return _temporaryName; }
        // The name the bytes are written under: the temporary name followed by ".incomplete".
        const std::string& incompleteName() const { return _incompleteName; }
        // The file itself, whatever its name leads to by now: for the download's writer to write into and close.
        const std::shared_ptr<libkavro::DownloadFile>& file() const { return _file; }

    private:
        friend class CacheRoot;
        std::string _temporaryName;
        std::string _incompleteName;
        std::shared_ptr<libkavro::DownloadFile> _file;
        bool _completed = false;
    };

    // Opens `folder` once (links on its own path are followed: the program chose it). Throws std::runtime_error.
    explicit CacheRoot(const std::filesystem::path& folder);
    // The folder the program opened (see PrivateFolder.h): nothing is opened again by its path.
    explicit CacheRoot(libkavro::HeldFolder folder);

    const std::filesystem::path& path() const { return _folder.path(); }

    // Throws std::runtime_error "the cache folder <path> is in use by another kavro-tether" when another program holds
    // it.
    void claimForThisProgram();
    // Deletes the regular files with one link at the root whose names say they are incomplete (see TransferNames.h),
    // emptied first. A download an earlier run set aside (".N.EXT.incomplete.removing.<pid>.<n>", `HeldFolder`) is
    // judged by what it holds: bytes are a whole image stopped between the two steps of its rename, restored under its
    // temporary name ("N.EXT", or the next free number) and reported in the log; an empty one was on its way out and
    // goes.
    void removeLeftovers();

    // Claims the file of a download of a camera's file with `extension` (dropped when it is no plain name part, or
    // too long to leave room for the number and ".incomplete"): the first number from `number` on whose image name
    // is free and whose incomplete name it makes exclusively; `number` is moved to it. None, with `error` (logged),
    // when a name cannot be looked at or made.
    std::optional<Download> claimDownload(uint32_t& number, const std::string& extension, std::error_code& error) const;
    // Renames the whole file to `name`, replacing a file there, as itself (see `HeldFolder::renameOwn`): when
    // another's file took the incomplete name it is neither renamed nor deleted, and the answer is an error. When
    // the rename fails otherwise the file is renamed to its temporary name instead and kept; when that fails too it
    // is deleted as `Download` says. The first failure is answered.
    std::error_code complete(Download& download, const std::string& name) const;
    // Whether the path the folder was opened at still leads to it: a folder moved or exchanged meanwhile is no
    // place to report an image at.
    bool isAtItsPath() const;

private:
    // One download set aside at `name`, whose incomplete name was `incomplete` (see `removeLeftovers`).
    void _restoreSetAside(const std::string& name, const std::string& incomplete) const;

    libkavro::HeldFolder _folder;
};
