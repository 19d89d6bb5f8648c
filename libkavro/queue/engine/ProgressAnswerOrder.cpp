#include "queue/engine/ProgressAnswerOrder.h"

#include "foundation/ScopeGuard.h"
#include "queue/engine/QCommand.h"

#include <mutex>
#include <utility>

namespace libkavro {

bool ProgressAnswerOrder::deliverProgress(const std::function<void()>& delivery) {
    {
        std::lock_guard lock(_mutex);
        if (_answered) return false;
        ++_delivering;
    }
    const zun::ScopeGuard delivered([this] { _delivered(); }); // a listener that throws lets the answer go too
    delivery();
    return true;
}

void ProgressAnswerOrder::answer(std::function<void()> giveAnswer) {
    {
        std::lock_guard lock(_mutex);
        _answered = true;
        if (_delivering > 0) {
            _heldAnswer = std::move(giveAnswer);
            return;
        }
    }
    giveAnswer();
}

void ProgressAnswerOrder::_delivered() {
    std::function<void()> held;
    {
        std::lock_guard lock(_mutex);
        if (--_delivering > 0 || !_heldAnswer) return;
        held = std::exchange(_heldAnswer, nullptr);
    }
    // Never on this thread: it is the listener's line, which the answer must not hold up.
    detail::runOnCompletionThread(std::move(held));
}

} // namespace libkavro
