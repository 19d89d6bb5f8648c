#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace libkavro {

// One file a download writes, held open by its descriptor from the first byte to the last, so that the bytes go
// to the file the download made or chose and never to whatever is put at its name meanwhile.
//
// - Opened without following a link at the name: `create` makes a new file exclusively (a stale file or link at
//   the name is removed as itself first, never its target; a device is opened as it is); `openToResume` goes on
//   with a regular file that has no other name, and otherwise starts a new one.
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

    static std::shared_ptr<DownloadFile> create(const std::string& path, std::string& error);
    static std::shared_ptr<DownloadFile> openToResume(const std::string& path, std::string& error);

    const std::string& path() const { return _path; }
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
    // True when the name still leads to this very file.
    bool isAt(const std::string& path) const;
    bool changed() const { return _changed; }
    // Flushes and closes the descriptor now; false when a byte could not be written or the system reports the
    // file's bytes lost.
    bool close();

private:
    static std::shared_ptr<DownloadFile> openExisting(const std::string& path, std::string& error);
    DownloadFile(int fd, std::string path, uint64_t size, uint64_t device, uint64_t inode, bool regular);

    // True when the file still has a name and holds exactly `_buffered`'s offset in bytes; sets `changed()`
    // otherwise.
    bool _diskHoldsWhatWasWritten();
    // Writes the buffer and the first `count` bytes of `pieces` at `_bufferedAt`, in one call where it can.
    bool _writeOut(Pieces pieces, size_t count);
    // Buffers what follows the first `skip` bytes of `pieces`.
    void _keep(Pieces pieces, size_t skip);

    int _fd;
    const std::string _path;
    const uint64_t _openedSize;
    const uint64_t _device;
    const uint64_t _inode;
    const bool _regular;
    bool _changed = false;
    // A write of ours failed: bytes past `_bufferedAt` on the disk may be ours.
    bool _writeFailed = false;
    // Bytes written after the first `_bufferedAt` of the file, not yet on the disk.
    std::vector<uint8_t> _buffered;
    uint64_t _bufferedAt;
};

} // namespace libkavro
