#pragma once

#include "disk/HeldFolder.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace libkavro {

// One file a download writes, held open by its descriptor from the first byte to the last, so that the bytes go
// to the file the download made or chose and never to whatever is put at its name meanwhile.
//
// - Reached through its folder, held open (see HeldFolder): no link on the path is followed, and the rename and
//   delete that end it go to the very folder it was made in, whatever the names on the way became meanwhile.
// - `create` makes a new file exclusively, at the path or, when that is taken, at the first free name of
//   `path.1`, `path.2`, ... (`path()` answers the one chosen): it never deletes or writes a file it did not make (a
//   device at the path is opened as it is). `openToResume` goes on with a regular file that has no other name; a
//   link or any other entry but a folder at the name is removed as itself, never its target, and a new file made.
// - Written at its end only (`writeAt` the size it holds). Small writes gather in a buffer of at most
//   `BufferBytes`, allocated once; a write of `DirectBytes` or more goes out at once with what is buffered, in one
//   system call and without being copied. Bytes reach the disk in whole pages where they can: what a write leaves
//   of its last page waits for the next write, so a download in chunks that are no multiple of a page (100,000
//   bytes) writes no page twice. `flush` and `close` write the rest. Memory stays bounded by the buffer.
// - Every write to the disk first checks that the file still has a name and holds exactly the bytes written to it
//   before: so a file deleted, replaced, cut or grown by anyone else never gets bytes at the wrong place, and from
//   then on `changed()` holds. Bytes on the disk are always a beginning of what was written, also after a failed
//   write.
// - Errors are answered (false, an empty pointer with `error` set); nothing throws.
// - Not thread-safe: one transfer writes it at a time. The descriptor is closed, and the buffer flushed, when the
//   last holder lets go.
class DownloadFile {
public:
    ~DownloadFile();
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    // `store` reaches a path of its own from the folder it holds (see `StoreRoot::openParentOf`), so a folder
    // exchanged at its name meanwhile is never written in; a default one reaches the path by name, with no link on it.
    static std::shared_ptr<DownloadFile> create(const StoreRoot& store, const std::string& path, std::string& error);
    static std::shared_ptr<DownloadFile> openToResume(const StoreRoot& store, const std::string& path,
                                                      std::string& error);
    // Takes over a file its caller made (`HeldFolder::createFile`), by its descriptor: no name is opened again.
    // `path` names it for logs and for `path()`. From here on this decides what becomes of the file.
    static std::shared_ptr<DownloadFile> adopt(NewFile file, std::string path);

    const std::string& path() const { return _path; }
    // The folder it lies in, held open, and its name there.
    const HeldFolder& folder() const { return _folder; }
    const std::string& name() const { return _name; }
    // The size found at opening.
    uint64_t openedSize() const { return _openedSize; }

    // A write system call costs the file system more than copying its bytes once: chunks of 100,000 bytes gathered
    // into writes of about a MiB make a chunked download a third cheaper than writing each chunk as it comes.
    static constexpr size_t BufferBytes = 1024 * 1024;
    static constexpr size_t DirectBytes = 512 * 1024;

    // True when the file still has a name and, with what is buffered, holds exactly `size` bytes; sets `changed()`
    // otherwise.
    bool holds(uint64_t size);
    using Pieces = std::span<const std::span<const uint8_t>>;
    // Appends `bytes`, which go at `offset`: false (and `changed()`) when that is not where the file ends.
    bool writeAt(uint64_t offset, std::span<const uint8_t> bytes);
    // As `writeAt` of the pieces one after another: a large whole goes out in gathered writes straight from where
    // the pieces lie.
    bool writeAt(uint64_t offset, Pieces pieces);
    // Writes what is buffered.
    bool flush();
    // Lets go of what is buffered unwritten: for a file about to be deleted.
    void discardBuffered() { _buffered.clear(); }
    // Cuts what was written back to `size` bytes, unless the file changed: a file cut shorter than the bytes kept
    // on the disk by anyone else is changed.
    bool cutTo(uint64_t size);
    // True when its name still leads to this very file.
    bool isAtItsName() const;
    // True when `path()`, walked by its names now, leads to this very file: a folder on the way exchanged or moved
    // meanwhile leads elsewhere.
    bool isAtItsPath() const;
    // Renames the file, closed or not, to `destination` as itself (see `HeldFolder::renameOwn`): when its name
    // leads elsewhere, or `destination` does not lead to it after the rename, the answer is
    // `no_such_file_or_directory` with `changed()`, and another's file is neither moved to `destination` nor deleted.
    std::error_code moveTo(const std::string& destination);
    // As `moveTo` a name in the folder it lies in.
    std::error_code renameTo(const std::string& name);
    // The file's descriptor, open or closed (the one kept for `removeOwn`): for reading what was written.
    int descriptor() const { return _fd >= 0 ? _fd : _kept.get(); }
    // Deletes the file while its name still leads to it; whatever took its name meanwhile stays. A closed file
    // stays open by a second descriptor until it is removed or let go, so that no new file can take its inode
    // number and pass for it.
    std::error_code removeOwn();
    bool changed() const { return _changed; }
    // What the system answered the first write (or close) of the file's bytes that failed; empty while none did.
    std::error_code writeError() const { return _writeError; }
    // Flushes and closes the descriptor now; false when a byte could not be written or the system reports the
    // file's bytes lost.
    bool close();

private:
    DownloadFile(HeldFolder folder, std::string name, FileDescriptor fd, std::string path, const FileStatus& status,
                 bool regular, StoreRoot store = {});

    // True when the file still has a name and holds exactly `_buffered`'s offset in bytes; sets `changed()`
    // otherwise.
    bool _diskHoldsWhatWasWritten();
    // Renames the file to `name` in `folder` as itself; `path` is then its path.
    std::error_code _renameInto(HeldFolder folder, const std::string& name, const std::string& path);
    // Writes the buffer and the first `count` bytes of `pieces` at `_bufferedAt`, in one call where it can.
    bool _writeOut(Pieces pieces, size_t count);
    // Buffers what follows the first `skip` bytes of `pieces`.
    void _keep(Pieces pieces, size_t skip);

    HeldFolder _folder;
    std::string _name;
    StoreRoot _store; // reaches a destination of its own folders as it reached the file
    int _fd;
    // Kept from `close` on, for `removeOwn`: the file's identity (device and inode) is its own only while it is
    // open.
    FileDescriptor _kept;
    std::string _path;
    const uint64_t _openedSize;
    const FileStatus _status;
    const bool _regular;
    bool _changed = false;
    // A write of ours failed: bytes past `_bufferedAt` on the disk may be ours.
    bool _writeFailed = false;
    std::error_code _writeError; // see `writeError`
    // Bytes written after the first `_bufferedAt` of the file, not yet on the disk.
    std::vector<uint8_t> _buffered;
    uint64_t _bufferedAt;
};

} // namespace libkavro
