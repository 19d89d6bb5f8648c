/*
 * Delivers one final result to a callback, however many parts or threads contribute. `answer`
 * counts parts down atomically and `_end` claims whatever count is left, so whichever takes the
 * last of it calls the callback. `answeringCallback` lets code that expects a `ResultCallback`
 * feed the same shared count.
 */
#include "queue/engine/PendingAnswer.h"

#include "foundation/Logging.h"
#include "queue/engine/ApplicationDoor.h"

#include <exception>
#include <utility>

namespace libkavro {

// A count below one becomes one; `_partsLeft` can read `_parts` because that member is declared
// first.
PendingAnswer::PendingAnswer(std::shared_ptr<ResultCallback> callback, Result failure, int parts)
    : _callback(std::move(callback)), _failure(std::move(failure)), _parts(parts < 1 ? 1 : parts), _partsLeft(_parts) {}

// Taking the callback out of `other` is what disarms it: both `answer` and `_end` return at once
// without one.
PendingAnswer::PendingAnswer(PendingAnswer&& other) noexcept
    : _callback(std::exchange(other._callback, nullptr)),
      _failure(std::move(other._failure)),
      _parts(other._parts),
      _partsLeft(other._partsLeft.load()),
      _partFailed(other._partFailed.load()) {}

PendingAnswer& PendingAnswer::operator=(PendingAnswer&& other) noexcept {
    if (this == &other) return *this;
    _end();
    _callback = std::exchange(other._callback, nullptr);
    _failure = std::move(other._failure);
    _parts = other._parts;
    _partsLeft = other._partsLeft.load();
    _partFailed = other._partFailed.load();
    return *this;
}

PendingAnswer::~PendingAnswer() { _end(); }

void PendingAnswer::answer(const Result& result) {
    if (!_callback) return;
    // Recorded before the count drops, so whoever takes the last part sees the failures of the
    // parts counted before it.
    if (result.code != ResultCode::SUCCESS) _partFailed = true;
    // A part that comes after the last one finds nothing left and answers nothing.
    int left = _partsLeft.load();
    // With three parts the count goes 3, 2, 1, 0, and the caller that saw 1 delivers. A failed
    // exchange reloads `left`, so the zero check is repeated.
    do {
        if (left <= 0) return;
    } while (!_partsLeft.compare_exchange_weak(left, left - 1));
    if (left != 1) return;
    if (_parts == 1) {
        answerApplication(_callback, result);
    } else {
        answerApplication(_callback, _partFailed ? _failure : Result(ResultCode::SUCCESS));
    }
}

void PendingAnswer::_end() noexcept {
    if (!_callback) return;
    // If two of three parts came, the exchange returns 1 and the failure is given; after all three
    // it returns 0.
    if (_partsLeft.exchange(0) > 0) {
        // An exception escaping this `noexcept` function would terminate the process.
        try {
            answerApplication(_callback, _failure);
        } catch (const std::exception& error) {
            LogStream::error(DefaultLogTag)
                << "A callback answered at the end of its operation threw: " << error.what();
        } catch (...) {
            LogStream::error(DefaultLogTag) << "A callback answered at the end of its operation threw";
        }
    }
    _callback = nullptr;
}

namespace {

class AnsweringCallback final : public ResultCallback {
public:
    explicit AnsweringCallback(std::shared_ptr<PendingAnswer> answer) : _answer(std::move(answer)) {}

protected:
    void onResult(const Result& result) override {
        if (_answer) _answer->answer(result);
    }

private:
    const std::shared_ptr<PendingAnswer> _answer;
};

} // namespace

std::shared_ptr<ResultCallback> answeringCallback(std::shared_ptr<PendingAnswer> answer) {
    return std::make_shared<AnsweringCallback>(std::move(answer));
}

} // namespace libkavro
