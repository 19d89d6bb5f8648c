#pragma once

#include <string>

namespace kavro_test {

// A network namespace of the calling thread's own, its loopback interface up: for a test whose peer insists on a
// fixed port (a PTP/IP host's 15740). The programs the thread starts and the sockets it opens meanwhile live
// there, so they collide with nothing outside, nor with another run. Making one needs CAP_SYS_ADMIN (root);
// `entered()` says whether it worked, `failure()` why not. The destructor takes the thread back where it was.
//
// Threads: made and destroyed on one thread; threads it starts meanwhile are in the namespace too, so they must
// end before it is destroyed.
class LoopbackNamespace {
public:
    LoopbackNamespace();
    ~LoopbackNamespace();
    LoopbackNamespace(const LoopbackNamespace&) = delete;
    LoopbackNamespace& operator=(const LoopbackNamespace&) = delete;

    bool entered() const { return _entered; }
    const std::string& failure() const { return _failure; }

private:
    int _original = -1; // the namespace the thread came from
    bool _entered = false;
    std::string _failure;
};

} // namespace kavro_test
