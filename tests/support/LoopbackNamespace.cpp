/*
 * Moves the calling thread into a new network namespace and later back, using a descriptor of the
 * original one opened beforehand. Each step that fails leaves its reason in `_failure` and the
 * thread in its original network.
 */
#include "support/LoopbackNamespace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro_test {

namespace {

// Brings "lo" up in the current namespace; the reason when it could not.
std::string bringLoopbackUp() {
    // The socket carries no traffic; it is only the handle the interface ioctls need.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string failure;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        failure = std::string("reading the flags of lo: ") + std::strerror(errno);
    } else {
        // The flags are written as a whole, so IFF_UP is added to those just read.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) failure = std::string("bringing lo up: ") + std::strerror(errno);
    }
    ::close(fd);
    return failure;
}

} // namespace

LoopbackNamespace::LoopbackNamespace() {
    // Namespaces belong to threads: /proc/self would give the main thread's.
    _original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (_original < 0) {
        _failure = std::string("/proc/thread-self/ns/net: ") + std::strerror(errno);
        return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        _failure = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return;
    }
    _entered = true;
    _failure = bringLoopbackUp();
    if (!_failure.empty()) {
        ::setns(_original, CLONE_NEWNET);
        _entered = false;
    }
}

// `_original` may be open without `_entered`, when a later step failed.
LoopbackNamespace::~LoopbackNamespace() {
    if (_entered) ::setns(_original, CLONE_NEWNET);
    if (_original >= 0) ::close(_original);
}

} // namespace kavro_test
