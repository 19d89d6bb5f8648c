/*
 * Accepts answers under the lock and applies them outside it, one thread looping until nothing is
 * pending.
 */
#include "control/NewestValue.h"

#include <mutex>
#include <utility>

namespace libkavro {

bool NewestValue::offer(uint64_t ticket, const Read& read, const Apply& apply) {
    {
        std::lock_guard order(_mutex);
        // With ticket 2 accepted, a late 1 is dropped.
        if (ticket < _accepted) return false;
        _accepted = ticket;
        const auto value = read();
        if (!value) return true;
        _pending = *value;
        if (std::exchange(_applying, true)) return true;
    }
    for (;;) {
        std::optional<uint32_t> value;
        {
            std::lock_guard order(_mutex);
            value = std::exchange(_pending, std::nullopt);
            if (!value) {
                // Cleared under the lock that found nothing pending, so no value offered meanwhile
                // is stranded.
                _applying = false;
                return true;
            }
        }
        try {
            apply(*value);
        } catch (...) {
            std::lock_guard order(_mutex);
            _applying = false;
            throw;
        }
    }
}

} // namespace libkavro
