#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace kavro_test {

// While alive, the process has no free descriptor: the soft limit is lowered to a bound and every number below it
// taken, so the next open answers EMFILE. Let go, the descriptors close and the limit is restored. Only for tests
// that run no other thread opening files meanwhile.
class DescriptorsExhausted {
public:
    static constexpr rlim_t Bound = 1024;

    DescriptorsExhausted() {
        if (::getrlimit(RLIMIT_NOFILE, &_saved) != 0) throw std::runtime_error("getrlimit failed");
        rlimit lowered = _saved;
        if (lowered.rlim_cur > Bound) lowered.rlim_cur = Bound;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
        for (;;) {
            const int fd = ::dup(STDERR_FILENO);
            if (fd < 0) break;
            _taken.push_back(fd);
        }
        if (errno != EMFILE) throw std::runtime_error("descriptors not exhausted");
    }
    ~DescriptorsExhausted() {
        for (const int fd : _taken) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &_saved);
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

private:
    rlimit _saved{};
    std::vector<int> _taken;
};

} // namespace kavro_test
