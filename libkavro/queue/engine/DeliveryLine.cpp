#include "queue/engine/DeliveryLine.h"

#include "foundation/ServingThread.h"
#include "queue/engine/QCommand.h"

namespace libkavro {

std::shared_ptr<DeliveryLine> DeliveryLine::make() { return std::shared_ptr<DeliveryLine>(new DeliveryLine()); }

void DeliveryLine::add(std::function<void()> job) {
    if (!job) return;
    std::lock_guard lock(_mutex);
    _jobs.push_back(std::move(job));
}

void DeliveryLine::flush() {
    {
        std::lock_guard lock(_mutex);
        if (_draining || _jobs.empty()) return;
        _draining = true;
    }
    detail::runCompletionDetached([self = shared_from_this()] { self->_drain(); });
}

void DeliveryLine::_drain() {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(_mutex);
            if (_jobs.empty()) {
                _draining = false;
                return;
            }
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        checkApplicationDelivery("a delivery line's job");
        detail::runAndLog(job);
    }
}

} // namespace libkavro
