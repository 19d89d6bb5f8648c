/*
 * Finds image fixtures under the folder named by KAVRO_TEST_DATA and moves whole files between
 * disk and byte vectors. A missing variable or a file that cannot be opened throws.
 */
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavro_test {

// The image fixtures made by tests/data/make-image-fixtures.sh.
inline std::filesystem::path imageFixture(const std::string& name) {
    const char* data = std::getenv("KAVRO_TEST_DATA");
    if (!data) throw std::runtime_error("KAVRO_TEST_DATA is not set");
    return std::filesystem::path(data) / "images" / name;
}

inline std::vector<uint8_t> readFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // Stream-buffer iterators take each byte as it is, whitespace included; an empty file gives an
    // empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open is caught here too, since `write` does nothing on a failed stream.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

} // namespace kavro_test
