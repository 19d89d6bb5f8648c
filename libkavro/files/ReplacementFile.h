#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <istream>
#include <span>
#include <system_error>

namespace libkavro {

// A new file that is written whole and then takes the place of `target`.
//
// - It is created exclusively at the first free name of `preferred`, `preferred.1`, `preferred.2`, ...
//   so no existing file (another rewrite's temporary file, a user's file) is ever overwritten.
// - `commit()` closes it, gives it the target's permissions and renames it over the target, so the
//   target is replaced only by a complete file and never left half-written. When the new file lies
//   on another file system, its bytes are first copied into a second new file next to the target.
// - Without a successful commit the destructor removes the new file; the target stays untouched.
// Not thread-safe; one owner.
class ReplacementFile {
public:
    ReplacementFile(std::filesystem::path target, const std::filesystem::path& preferred);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // False when no file could be created; `openError()` then holds the errno.
    bool isOpen() const { return _file != nullptr; }
    int openError() const { return _createErrno; }
    const std::filesystem::path& path() const { return _tempPath; }

    // Each returns false once any write has failed.
    bool write(std::span<const uint8_t> bytes);
    // Copies `count` bytes from `in` at its position; false when fewer could be read or written.
    bool copyFrom(std::istream& in, uint64_t count);
    bool writeFailed() const { return _failed; }

    // Completes the file and renames it over the target. An error leaves the target as it was.
    std::error_code commit();

private:
    bool _close();

    std::filesystem::path _target;
    std::filesystem::path _tempPath;
    std::FILE* _file = nullptr;
    int _createErrno = 0;
    bool _failed = false;
    bool _committed = false;
};

} // namespace libkavro
