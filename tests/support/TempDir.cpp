/*
 * Gives tests a directory of their own and small helpers that put files and socket names into it
 * or read them back. The helpers report failure by throwing, so a broken setup ends the test
 * instead of passing unnoticed; only the cleanup ignores errors.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace kavro_test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavro-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Resolved only now, because canonical requires the path to exist.
    _path = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing pushes buffered bytes out, so a failed open, write or flush shows up here rather
    // than being lost in the destructor.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void leaveSocket(const std::filesystem::path& path) {
    sockaddr_un address{};
    // Equal length is refused too, which leaves room for the final zero: with a 108-byte sun_path,
    // 107 characters pass and 108 throw.
    if (path.string().size() >= sizeof address.sun_path)
        throw std::runtime_error("too long for a socket: " + path.string());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Closing the descriptor does not remove the name bind created, so the socket file stays
    // behind.
    if (fd >= 0) ::close(fd);
    if (!bound) throw std::runtime_error("cannot bind a socket at " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace kavro_test
