#pragma once

#include "foundation/FileDescriptor.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace libkavro {

// How `HeldFolder::createFile` treats the name it is given.
enum class Disposition {
    // A new file, made exclusively at the name: whatever is there already stays untouched and the answer is
    // `file_exists` (the caller may try another name).
    New,
    // Goes on with the regular, single-link file at the name, at its end; a link or another kind of entry at the
    // name is removed as itself (never what it leads to), and a new file is made exclusively when none is there.
    // Such a file whose open fails (no free descriptor, no access, a read error) stays, and the error is answered.
    Resume,
    // A new file at a free name next to the target (see `NewFile::commit`), renamed over the target when whole; the
    // target is untouched until then.
    Replace,
};

class HeldFolder;
class NewFile;

// What `fstat` tells of a file, in one layout on every system.
struct FileStatus {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    uint64_t links = 0;
    uint32_t mode = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;

    bool isRegular() const;
    bool isFolder() const;
    bool sameFile(const FileStatus& other) const { return device == other.device && inode == other.inode; }
};

// A store's root and the folders it holds below it, each by its descriptor, for as long as the store lives: the rule
// a path handed in follows (see `HeldFolder::Links::Users`), carried by the calls that write into the store,
// and the folders the store's own paths are reached from.
//
// - A value: copies share one table. A default one is no store.
// - `hold` adds a folder; none is dropped while a copy lives, so what was judged the store's stays so.
// - A folder is the store's by what it is: the device and inode of the root or of a folder held.
// - `openParentOf` reaches a path below `named()` from the nearest folder held on its way, never by the names
//   above it: a folder held stays the one written in, wherever its name went or whatever took it.
// Thread-safety: every operation may run on any thread at once; the table's lock is a leaf.
class StoreRoot {
public:
    StoreRoot() = default;
    // `named` is the root's absolute name without a link: the paths the store answers lie below it.
    StoreRoot(HeldFolder root, std::filesystem::path named);

    bool valid() const { return _table != nullptr; }
    const std::filesystem::path& named() const;
    // Holds `folder`, found or made at `relative` (plain steps) below the root, replacing what was held there.
    void hold(const std::filesystem::path& relative, const HeldFolder& folder) const;
    // The folder held at `relative` (the root for an empty path); none when none is. `status`, when given, receives
    // its identity as found when it was held.
    HeldFolder held(const std::filesystem::path& relative, FileStatus* status = nullptr) const;
    // The folder `file` lies in and its name there: below `named()` reached from the nearest folder held on the way,
    // the rest as `openFolder` goes; any other path as `HeldFolder::openParentOf` opens it with no link on it. `path()`
    // of the answer is the file's folder as named.
    HeldFolder openParentOf(const std::filesystem::path& file, std::string& name, std::error_code& error) const;
    // Whether `status` is the root's or a held folder's; `relative`, when given, receives that folder's place.
    bool holds(const FileStatus& status, std::filesystem::path* relative = nullptr) const;
    // Whether a folder held lies at `relative`; `status` then receives its identity.
    bool heldAt(const std::filesystem::path& relative, FileStatus& status) const;
    // Whether the root's file system is on `device`.
    bool onDevice(uint64_t device) const;

private:
    struct Table;
    std::shared_ptr<Table> _table;
};

// A folder below a trusted root, held open by its descriptor: what it names stays the same folder whatever happens
// to the names on the way to it meanwhile (a folder swapped for a link, renamed, deleted).
//
// Guarantees:
// - Below the root nothing is followed: folders are opened with O_DIRECTORY|O_NOFOLLOW step by step from a folder
//   already held (`openat2` with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS where the kernel has it), files with
//   O_NOFOLLOW|O_NONBLOCK; a name must be one plain component (no '/', not "." or ".."), or the answer is
//   `invalid_argument`. So no create, open, write, rename, list or delete reaches outside the folder it starts in.
// - Every operation goes relative to the held descriptor (`openat`, `renameat`, `unlinkat`, `fdopendir`); nothing is
//   checked by name and then used by name again.
// - No call blocks on what it finds: a FIFO, a socket or a device is opened non-blocking or not at all.
// - A file counts only when it is what it must be: `openRegular` answers a regular file with one link, checked by
//   `fstat` on the opened descriptor; anything else at the name is an error (`too_many_symbolic_link_levels` for a
//   link, `too_many_links` for a file with another name, `invalid_argument` for any other kind).
// - `remove` takes the entry at a name as itself: a link is deleted as the link, a folder with its contents by
//   descriptor, never through a link. A create never deletes a file it did not make.
// - Errors are answered as error codes; nothing throws.
//
// Thread-safety: a `HeldFolder` is a value over its descriptor; its const operations may run on any threads at once
// (each is one or a few system calls on the descriptor). The descriptor closes with the last copy's owner.
class HeldFolder {
public:
    HeldFolder() = default; // holds nothing: every operation answers `bad_file_descriptor`

    // The root, by its path: the program's choice and trusted, so links in its own path are followed.
    static HeldFolder openRoot(const std::filesystem::path& root, std::error_code& error);

    // How `openParentOf` treats the links on the path it is handed.
    enum class Links {
        // None anywhere on it: a name on the way swapped for a link meanwhile leads nowhere. A store's own paths go
        // through `StoreRoot`, which reaches them from the folders it holds.
        None,
        // A path the application hands in (a user's photo): links on the way are the user's and are followed, step
        // by step and one link at a time; in `store` (its root or a folder it holds, by identity, whatever name
        // reached it: a link, a bind mount) nothing is followed, as `openFolder` goes, and a step to the name of a
        // folder the store holds must reach that very folder. A folder whose place cannot be told (the top of a
        // second mount of the store's own device) counts as in the store. A default `StoreRoot` is no store: every
        // link is followed. The name itself is kept as handed in: what is there is judged by the caller.
        Users,
        // As `Users`, and a link at the name is followed too, to the folder and name it leads to, so that a file
        // replaced there replaces the user's file.
        UsersToTheName,
    };
    // The folder `file` lies in and the file's name in it, its links treated as `links` says (a relative path starts
    // at the working folder). For the users' links, `store` is the store whose folders the path may reach and
    // `beneathStore`, when given, tells whether it did. `path()` of the answer is the handed path's folder.
    static HeldFolder openParentOf(const std::filesystem::path& file, std::string& name, std::error_code& error,
                                   Links links = Links::None, const StoreRoot& store = {},
                                   bool* beneathStore = nullptr);
    // The regular file at a path the application hands in, through its folder as `openParentOf` opens it for
    // `Links::UsersToTheName`. In the store it is `openRegular`'s; elsewhere a file with other names is the user's
    // too, but only a regular file is opened, never waited on.
    static FileDescriptor openHandedRegular(const std::filesystem::path& file, const StoreRoot& store, int access,
                                            std::error_code& error, FileStatus* status = nullptr);

    // How `openFolder` treats a step that is not a real folder.
    enum class Missing {
        Fail,     // the answer is the error found
        MakeReal, // a missing step is created; anything else in its place (a link, a file) is removed as itself
    };
    // The folder at `relative` (plain components, no "..") below this one.
    HeldFolder openFolder(const std::filesystem::path& relative, Missing missing, std::error_code& error) const;

    bool valid() const { return _fd && _fd->get() >= 0; }
    int fd() const { return _fd ? _fd->get() : -1; }
    // The path it was opened at, for logs and for callers that answer paths: never used to reach the folder again.
    const std::filesystem::path& path() const { return _path; }

    // Opens the regular, single-link file at `name` for `access` (O_RDONLY, O_WRONLY or O_RDWR), never following a
    // link and never waiting on a special file; `status` receives its `fstat`.
    FileDescriptor openRegular(const std::string& name, int access, std::error_code& error,
                               FileStatus* status = nullptr) const;
    // Creates a file at `name` as `disposition` says; see `NewFile`.
    NewFile createFile(const std::string& name, Disposition disposition, std::error_code& error) const;
    // As `Disposition::New` at the first free name of `name`, `name.1`, `name.2`, ... (100 tries).
    NewFile createAtFreeName(const std::string& name, std::error_code& error) const;

    // Removes the entry at `name` as itself (a folder with its contents); nothing there is no error.
    std::error_code remove(const std::string& name) const;
    // Removes the entry at `name` only while it is the file of `status` (device and inode): `file_exists` when
    // another entry took the name (it stays), `no_such_file_or_directory` when nothing is there.
    // No entry put at the name meanwhile is ever deleted: the entry is first taken aside (see `renameOwn`), judged
    // there and deleted there only when it is the file. Another's entry goes back to its name; when someone took the
    // name meanwhile, it stays at "<name>.displaced" (or ".1", ".2", ... after it), with a warning logged.
    std::error_code removeIfSame(const std::string& name, const FileStatus& status) const;
    // Renames the file of `status` at `from` here to `to` in `target` (which may be this folder), replacing a file
    // at `to`, only as itself: the entry at `from` is first taken aside to a hidden name of this process's own
    // (RENAME_NOREPLACE; where the system or the file system cannot, alone into a hidden folder made for it) and
    // judged there, so an entry another put at `from` meanwhile never takes `to`; it goes back as `removeIfSame`
    // says, and the answer is `file_exists` (`no_such_file_or_directory` when nothing is at `from`). After the rename
    // `to` is checked to lead to the file: when it does not, the answer is `file_exists` and what is there stays.
    std::error_code renameOwn(const std::string& from, const HeldFolder& target, const std::string& to,
                              const FileStatus& status) const;
    // Behaves as on a system or file system without RENAME_NOREPLACE: for tests of what is done there.
    static void refuseRenameNoReplace(bool refuse);
    // Removes every entry in the folder for which `keep` (when given) is false; the first error is answered, the
    // rest still tried.
    std::error_code removeContents(const std::function<bool(const std::string& name)>& keep = {}) const;
    // Renames `from` here to `to` in `target` (which may be this folder), replacing what is at `to` when that is a
    // file (a folder there is an error).
    std::error_code rename(const std::string& from, const HeldFolder& target, const std::string& to) const;
    // What is at `name`, not following a link there.
    std::error_code statusOf(const std::string& name, FileStatus& status) const;
    // Visits each entry but "." and "..", with its `lstat`-like status (an entry gone meanwhile is skipped).
    std::error_code forEachEntry(const std::function<void(const std::string& name, const FileStatus&)>& visit) const;

    // Whether `name` is one plain path component.
    static bool isPlainName(const std::string& name);

private:
    friend class StoreRoot;
    HeldFolder(FileDescriptor fd, std::filesystem::path path);
    // How many names a file `_openFile` opens may have.
    enum class Names {
        One,
        Any
    };
    // The regular file at `name`, as `openRegular` opens it, allowed `names`.
    FileDescriptor _openFile(const std::string& name, int access, Names names, std::error_code& error,
                             FileStatus* status) const;
    // The user's walk of `openParentOf`, for `Links::Users` and `Links::UsersToTheName`.
    static HeldFolder _openHandedParentOf(const std::filesystem::path& file, const StoreRoot& store, std::string& name,
                                          std::error_code& error, bool* beneathStore, Links links);
    // Opens one plain step, creating or replacing it as `missing` says.
    HeldFolder _openStep(const std::string& name, Missing missing, std::error_code& error) const;
    // Where `_takeAside` put an entry (defined with the operations).
    struct Aside;
    // Moves the entry at `name` out of everyone's way when it looks like the file of `status`, and judges it where it
    // now lies: no error only when it is that file; otherwise it is put back.
    std::error_code _takeAside(const std::string& name, const FileStatus& status, Aside& aside) const;
    // Without RENAME_NOREPLACE: moves the entry at `name` alone into a folder made for it.
    std::error_code _takeIntoOwnFolder(const std::string& name, Aside& aside) const;
    // Puts an entry taken aside back to `name` without replacing anything, or, when that is taken, keeps it under a
    // name that says so.
    void _putBack(const Aside& aside, const std::string& name) const;
    // Removes the folder an aside was made in, once empty.
    void _dropAside(const Aside& aside) const;

    std::shared_ptr<FileDescriptor> _fd;
    std::filesystem::path _path;
};

// A file `HeldFolder::createFile` made or opened, with the folder it lies in held open.
//
// - `fd()` is open for writing (O_RDWR) at the name it was made at (`name()`); `openedSize()` is what it held then
//   (0 for a new file, the bytes so far when resumed).
// - `commit()` completes it: for `Replace` it renames the file over the target (the target changes only to the
//   whole new file); for the others it only keeps the file. Without a commit the destructor deletes a file it made,
//   and only while the name still holds that very file; a resumed file is kept.
// Not thread-safe; one owner. Movable.
class NewFile {
public:
    NewFile() = default;
    ~NewFile();
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    explicit operator bool() const { return static_cast<bool>(_fd); }
    int fd() const { return _fd.get(); }
    const HeldFolder& folder() const { return _folder; }
    const std::string& name() const { return _name; }
    uint64_t openedSize() const { return _openedSize; }
    // The device and inode of the file, as `fstat` found it at opening.
    const FileStatus& status() const { return _status; }

    // Hands the descriptor to the caller: the file is then kept whatever happens to this object.
    FileDescriptor releaseDescriptor();
    // Closes the descriptor (a close error is answered) and, for `Replace`, renames the file to the target.
    std::error_code commit();
    // Closes and deletes a file this made (only while its name holds it); a resumed file stays.
    void discard();

private:
    friend class HeldFolder;
    HeldFolder _folder;
    FileDescriptor _fd;
    std::string _name;
    std::string _target; // for `Replace`: the name the file takes at its commit
    uint64_t _openedSize = 0;
    FileStatus _status;
    bool _made = false; // this created the file, so it may delete it
};

} // namespace libkavro
