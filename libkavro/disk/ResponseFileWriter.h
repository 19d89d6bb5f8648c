#pragma once

#include "disk/DownloadFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace libkavro {

// Streams the data phase of a PTP transaction into a file, chunk by chunk as it arrives, so a
// download never needs memory in proportion to its size.
//
// - A writer of its own file opens it at the first chunk: created anew and exclusively, never through a link at
//   the name (see DownloadFile), or, with `append`, resumed at its end; or it is the file its caller made and handed
//   over, by descriptor. A writer given an open `DownloadFile` at an offset writes there and leaves the file open for
//   the next writer.
// - Bytes go at their own offset through the file's bounded buffer, each disk write only while the file is still
//   the same file at the expected size (see DownloadFile); so memory stays bounded by that buffer, and bytes never
//   land at a place someone else moved.
// - A file that cannot be opened or written, or was changed by someone else, sets `failed()` and is logged once
//   at ERROR; later chunks are dropped. A failed final write or close of its own file sets `failed()` too, so a full
//   disk is never mistaken for a complete file; a failed writer's file is never moved into place. A shared file keeps
//   what it buffers for its next writer: its holder learns of a failed write there or at the file's `close`.
// - `bytesWritten()` counts the bytes handed to the file since construction, also for a chunk whose write
//   failed; `onProgress` receives it after every chunk.
// - A data phase a transport hands over whole (`receiveBuffer`) is written like a chunk, or, once `holdBuffers` was
//   called, kept unwritten (counted by `bytesHeld`) until `writeHeld`, so the caller may let the transport's locks go
//   before the disk write. Held and streamed bytes reach the file in the order they came.
// - A writer's own file, ended without `close`, is flushed and closed when the writer ends, as a stream's is.
// - Not thread-safe: one transfer feeds it at a time, and close/move/remove follow the transfer.
class ResponseFileWriter {
public:
    ResponseFileWriter(std::string path, std::function<void(uint64_t)> onProgress, bool append);
    // As above for a path of `store`'s, reached from the folder it holds (see `DownloadFile::create`).
    ResponseFileWriter(StoreRoot store, std::string path, std::function<void(uint64_t)> onProgress, bool append);
    // Writes into `file` at its end, taking it as its own file from here on: closed, moved and removed by the writer.
    // For a file its caller made, so that no name is opened again.
    ResponseFileWriter(std::shared_ptr<DownloadFile> file, std::function<void(uint64_t)> onProgress);
    // Writes at `offset` of `file`, which stays open when the writer closes.
    ResponseFileWriter(std::shared_ptr<DownloadFile> file, uint64_t offset, std::function<void(uint64_t)> onProgress);
    ~ResponseFileWriter();

    ResponseFileWriter(const ResponseFileWriter&) = delete;
    ResponseFileWriter& operator=(const ResponseFileWriter&) = delete;

    // Never throws for file errors: they set `failed()`.
    void receiveBytes(std::span<const uint8_t> bytes);
    // As `receiveBytes` of the pieces one after another, with one progress report.
    void receivePieces(DownloadFile::Pieces pieces);
    void receiveBuffer(std::shared_ptr<const std::vector<uint8_t>> buffer);
    void holdBuffers() { _holding = true; }
    // Writes the held buffers and lets them go.
    void writeHeld();

    // Writes what is buffered and closes the file (a shared one stays open, its buffer kept). Throws std::runtime_error
    // "ResponseFileWriter: file not open" when no file is open.
    void close();
    // Closes, then renames the file to `destination`. Throws std::runtime_error when no file is
    // open, when the writer has failed (the file stays at its path), or when the rename fails.
    void move(const std::string& destination);
    // Closes, then deletes the file; a failed delete is logged at WARN.
    void remove();
    // Lets go of its own file, open or closed, and deletes it while its name still leads to it; never throws. For
    // the failure paths, which may meet a writer that never opened a file.
    void discard();

    bool failed() const { return _failed; }
    uint64_t bytesWritten() const { return _bytesWritten; }
    uint64_t bytesHeld() const { return _bytesHeld; }
    // The file's path: the one given, or the free name `create` chose when that was taken.
    const std::string& path() const { return _file ? _file->path() : _path; }

private:
    void _fail(const std::string& message);
    bool _open();
    // Writes the pieces at `_offset` unless the writer failed; answers their size.
    std::string _writeErrorText() const; // why the file's write or close failed
    uint64_t _write(DownloadFile::Pieces pieces);

    bool _failed = false;
    uint64_t _bytesWritten = 0;
    bool _holding = false;
    std::vector<std::shared_ptr<const std::vector<uint8_t>>> _held;
    uint64_t _bytesHeld = 0;
    const StoreRoot _store; // reaches `_path` when the first bytes come
    const std::string _path;
    std::shared_ptr<DownloadFile> _file;
    bool _opened = false; // a file is open, or an open was tried, and no close came since
    const bool _ownsFile; // closed with the writer
    uint64_t _offset = 0; // where the next byte goes in the file
    std::function<void(uint64_t)> _onProgress;
    const bool _append;
};

} // namespace libkavro
