#include "files/ReplacementFile.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <string>

namespace libkavro {

namespace {
constexpr int maxNameAttempts = 100;
constexpr size_t copyChunk = 64 * 1024;
} // namespace

ReplacementFile::ReplacementFile(std::filesystem::path target, const std::filesystem::path& preferred)
    : _target(std::move(target)) {
    for (int attempt = 0; attempt < maxNameAttempts && !_file; ++attempt) {
        _tempPath =
            attempt == 0 ? preferred : std::filesystem::path(preferred.string() + "." + std::to_string(attempt));
        errno = 0;
        // "x": created exclusively, failing when the name exists (also as a dangling link).
        _file = std::fopen(_tempPath.c_str(), "wbx");
        _createErrno = errno;
        if (!_file && _createErrno != EEXIST) break;
    }
    if (_file)
        _createErrno = 0;
    else if (_createErrno == 0)
        _createErrno = EIO;
}

ReplacementFile::~ReplacementFile() {
    const bool created = _file != nullptr || _createErrno == 0;
    _close();
    if (created && !_committed) {
        std::error_code ignored;
        std::filesystem::remove(_tempPath, ignored);
    }
}

bool ReplacementFile::_close() {
    if (!_file) return !_failed;
    if (std::fclose(_file) != 0) _failed = true;
    _file = nullptr;
    return !_failed;
}

bool ReplacementFile::write(std::span<const uint8_t> bytes) {
    if (!_file || _failed) return false;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), _file) != bytes.size()) _failed = true;
    return !_failed;
}

bool ReplacementFile::copyFrom(std::istream& in, uint64_t count) {
    std::array<char, copyChunk> buffer;
    while (count > 0) {
        const auto want = static_cast<std::streamsize>(std::min<uint64_t>(count, buffer.size()));
        in.read(buffer.data(), want);
        const auto got = in.gcount();
        if (!write({reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<size_t>(got)})) return false;
        if (got != want) return false;
        count -= static_cast<uint64_t>(got);
    }
    return true;
}

std::error_code ReplacementFile::commit() {
    if (_createErrno != 0) return {_createErrno, std::generic_category()};
    if (!_close()) return std::make_error_code(std::errc::io_error);
    std::error_code error;
    const auto permissions = std::filesystem::status(_target, error).permissions();
    if (!error) std::filesystem::permissions(_tempPath, permissions, error);
    std::filesystem::rename(_tempPath, _target, error);
    if (error == std::errc::cross_device_link) {
        // Rename works only within one file system: copy to a neighbour of the target first.
        std::filesystem::path sibling = _target;
        sibling.replace_extension("tmp");
        ReplacementFile local(_target, sibling);
        if (!local.isOpen()) return {local.openError(), std::generic_category()};
        std::ifstream in(_tempPath, std::ios::binary);
        if (!local.copyFrom(in, std::filesystem::file_size(_tempPath, error)) || error)
            return error ? error : std::make_error_code(std::errc::io_error);
        error = local.commit();
        if (error) return error;
        std::error_code ignored;
        std::filesystem::remove(_tempPath, ignored);
    }
    if (!error) _committed = true;
    return error;
}

} // namespace libkavro
