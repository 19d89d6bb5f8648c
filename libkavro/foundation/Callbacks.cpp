/*
 * Names a progress status on a stream; numbers outside the enum read as an operation still under
 * way.
 */
#include "foundation/Callbacks.h"

#include <ostream>

namespace libkavro {

std::ostream& operator<<(std::ostream& out, ProgressUpdateStatus status) {
    switch (status) {
    case ProgressUpdateStatus::SUCCESS: return out << "SUCCESS";
    case ProgressUpdateStatus::ERROR: return out << "ERROR";
    default: return out << "IN_PROGRESS";
    }
}

} // namespace libkavro
