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
    : target(std::move(target)) {
    for (int attempt = 0; attempt < maxNameAttempts && !file; ++attempt) {
        tempPath = attempt == 0 ? preferred : std::filesystem::path(preferred.string() + "." + std::to_string(attempt));
        errno = 0;
        // "x": created exclusively, failing when the name exists (also as a dangling link).
        file = std::fopen(tempPath.c_str(), "wbx");
        createErrno = errno;
        if (!file && createErrno != EEXIST) break;
    }
    if (file)
        createErrno = 0;
    else if (createErrno == 0)
        createErrno = EIO;
}

ReplacementFile::~ReplacementFile() {
    const bool created = file != nullptr || createErrno == 0;
    _close();
    if (created && !committed) {
        std::error_code ignored;
        std::filesystem::remove(tempPath, ignored);
    }
}

bool ReplacementFile::_close() {
    if (!file) return !failed;
    if (std::fclose(file) != 0) failed = true;
    file = nullptr;
    return !failed;
}

bool ReplacementFile::write(std::span<const uint8_t> bytes) {
    if (!file || failed) return false;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) failed = true;
    return !failed;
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
    if (createErrno != 0) return {createErrno, std::generic_category()};
    if (!_close()) return std::make_error_code(std::errc::io_error);
    std::error_code error;
    const auto permissions = std::filesystem::status(target, error).permissions();
    if (!error) std::filesystem::permissions(tempPath, permissions, error);
    std::filesystem::rename(tempPath, target, error);
    if (error == std::errc::cross_device_link) {
        // Rename works only within one file system: copy to a neighbour of the target first.
        std::filesystem::path sibling = target;
        sibling.replace_extension("tmp");
        ReplacementFile local(target, sibling);
        if (!local.isOpen()) return {local.openError(), std::generic_category()};
        std::ifstream in(tempPath, std::ios::binary);
        if (!local.copyFrom(in, std::filesystem::file_size(tempPath, error)) || error)
            return error ? error : std::make_error_code(std::errc::io_error);
        error = local.commit();
        if (error) return error;
        std::error_code ignored;
        std::filesystem::remove(tempPath, ignored);
    }
    if (!error) committed = true;
    return error;
}

} // namespace libkavro
