#pragma once

namespace libkavro {

// One open descriptor, closed when its owner lets go. Movable, not copyable.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : _fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : _fd(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return _fd; }
    explicit operator bool() const { return _fd >= 0; }
    // Hands the descriptor to the caller, who closes it.
    int release() noexcept;
    void reset() noexcept;

private:
    int _fd = -1;
};

} // namespace libkavro
