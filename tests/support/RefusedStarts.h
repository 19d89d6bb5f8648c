#pragma once

#include "foundation/OwnedThread.h"

namespace kavro_test {

// While it lives (and `refuse` is set), no thread the library starts can start, as with the process at its thread
// limit.
class RefusedStarts {
public:
    explicit RefusedStarts(bool refuse = true) : _refusing(refuse) {
        if (_refusing) libkavro::OwnedThread::refuseStarts(true);
    }
    ~RefusedStarts() {
        if (_refusing) libkavro::OwnedThread::refuseStarts(false);
    }
    RefusedStarts(const RefusedStarts&) = delete;
    RefusedStarts& operator=(const RefusedStarts&) = delete;

private:
    const bool _refusing;
};

} // namespace kavro_test
