#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace kavro_test {

// Writes a file of `size` bytes (a repeating pattern, or a hole when `sparse`), creating its folders.
inline void writeSizedFile(const std::filesystem::path& path, uint64_t size, bool sparse = false) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    if (sparse) {
        out.close();
        std::filesystem::resize_file(path, size);
        return;
    }
    for (uint64_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Sets the last write time to `secondsAgo` seconds before now.
inline void setAge(const std::filesystem::path& path, int secondsAgo) {
    std::filesystem::last_write_time(path,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
}

} // namespace kavro_test
