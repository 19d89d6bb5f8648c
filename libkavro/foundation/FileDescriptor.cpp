/*
 * Closes a descriptor exactly when its owner drops it; -1 marks an owner with nothing to close.
 */
#include "foundation/FileDescriptor.h"

#include <unistd.h>

namespace libkavro {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this test, self-assignment would close the descriptor and keep -1.
    if (this != &other) {
        reset();
        _fd = other.release();
    }
    return *this;
}

int FileDescriptor::release() noexcept {
    const int fd = _fd;
    _fd = -1;
    return fd;
}

void FileDescriptor::reset() noexcept {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

} // namespace libkavro
