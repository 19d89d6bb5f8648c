#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace libkavro {

// One file a download writes, held open by its descriptor from the first byte to the last, so that the bytes go
// to the file the download made or chose and never to whatever is put at its name meanwhile.
//
// - Opened without following a link at the name: `create` makes a new file exclusively (a stale file or link at
//   the name is removed as itself first, never its target; a device is opened as it is); `openToResume` goes on
//   with a regular file that has no other name, and otherwise starts a new one.
// - `writeAt` writes only when the file still has a name and holds exactly `offset` bytes: so a file deleted,
//   replaced, cut or grown by anyone else never gets bytes at the wrong place, and from then on `changed()` holds.
// - Errors are answered (false, an empty pointer with `error` set); nothing throws.
// - Not thread-safe: one transfer writes it at a time. The descriptor is closed when the last holder lets go.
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

    // True when the file still has a name and holds exactly `size` bytes; sets `changed()` otherwise.
    bool holds(uint64_t size);
    bool writeAt(uint64_t offset, std::span<const uint8_t> bytes);
    // The pieces one after another from `offset`, gathered into as few system writes as they allow.
    bool writeAt(uint64_t offset, std::span<const std::span<const uint8_t>> pieces);
    // Cuts the file back to `size` bytes, unless it changed.
    bool cutTo(uint64_t size);
    // True when the name still leads to this very file.
    bool isAt(const std::string& path) const;
    bool changed() const { return _changed; }
    // Closes the descriptor now; false when the system reports the file's bytes lost.
    bool close();

private:
    static std::shared_ptr<DownloadFile> openExisting(const std::string& path, std::string& error);
    DownloadFile(int fd, std::string path, uint64_t size, uint64_t device, uint64_t inode, bool regular);

    int _fd;
    const std::string _path;
    const uint64_t _openedSize;
    const uint64_t _device;
    const uint64_t _inode;
    const bool _regular;
    bool _changed = false;
};

} // namespace libkavro
