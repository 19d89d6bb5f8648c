#include "foundation/Callbacks.h"

#include "foundation/Events.h"
#include "foundation/Logging.h"
#include "foundation/RefusedAnswer.h"
#include "foundation/ScopeGuard.h"
#include "foundation/ServingThread.h"
#include "foundation/Stream.h"

#include <limits>
#include <utility>

namespace libkavro {

std::ostream& operator<<(std::ostream& out, ProgressUpdateStatus status) {
    switch (status) {
    case ProgressUpdateStatus::SUCCESS: return out << "SUCCESS";
    case ProgressUpdateStatus::ERROR: return out << "ERROR";
    default: return out << "IN_PROGRESS";
    }
}

namespace {

constexpr const char* Delivery = "a callback to the application";

thread_local const Result* refusedHere = nullptr;

} // namespace

RefusedAnswer::RefusedAnswer(Result refusal) noexcept : _refusal(std::move(refusal)), _outer(refusedHere) {
    refusedHere = &_refusal;
}

RefusedAnswer::RefusedAnswer(const Result* refusal) noexcept
    : _refusal(refusal ? *refusal : Result(ResultCode::SUCCESS)), _outer(refusedHere) {
    refusedHere = refusal ? &_refusal : nullptr;
}

RefusedAnswer::~RefusedAnswer() { refusedHere = _outer; }

const Result* RefusedAnswer::current() noexcept { return refusedHere; }

namespace {

// Enters application code: what it calls and is answered on this thread meanwhile is another call, which a refusal
// being answered here does not answer.
template <typename Code>
void enterApplication(const char* where, Code&& code) {
    checkApplicationDelivery(where);
    const Result* const outer = std::exchange(refusedHere, nullptr);
    const zun::ScopeGuard restore([outer] { refusedHere = outer; });
    code();
}

} // namespace

void ResultCallback::success() {
    enterApplication(Delivery, [&] { onResult(Result(ResultCode::SUCCESS)); });
}

void ResultCallback::result(const Result& result) {
    const Result* refusal = RefusedAnswer::current();
    const Result answered = refusal && result.code != ResultCode::SUCCESS ? *refusal : result;
    enterApplication(Delivery, [&] { onResult(answered); });
}

void ResultCallback::result(const ResultCode& code) { result(Result(code)); }

void ResultCallback::failure(ResultCode code, const std::optional<std::string>& message) {
    result(Result(code, std::nullopt, message));
}

namespace {

// Whole percent of `done` in `total` (not 0). Beyond 100 % is kept, up to what the field holds,
// instead of overflowing.
uint16_t wholePercent(uint64_t done, uint64_t total) {
    double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    constexpr auto max = std::numeric_limits<uint16_t>::max();
    return percent >= max ? max : static_cast<uint16_t>(percent);
}

} // namespace

void ProgressCallback::update(const ProgressUpdate& update) {
    const Result* refusal = RefusedAnswer::current();
    const ProgressUpdate answered =
        refusal && update.status == ProgressUpdateStatus::ERROR
            ? ProgressUpdate{ProgressUpdateStatus::ERROR, update.progress, refusal->message, refusal->code}
            : update;
    enterApplication(Delivery, [&] { onUpdate(answered); });
}

void ProgressCallback::progress(uint16_t percent) {
    _lastProgress = percent;
    if (percent == _lastReportedProgress) {
        return;
    }
    enterApplication(Delivery, [&] {
        onUpdate(ProgressUpdate{ProgressUpdateStatus::IN_PROGRESS, percent, std::nullopt, std::nullopt});
    });
    _lastReportedProgress = percent;
}

void ProgressCallback::progress(uint64_t done, uint64_t total) {
    if (total == 0) {
        LogStream::warn(DefaultLogTag) << "ProgressCallback: ignoring progress event with zero total";
        return;
    }
    progress(wholePercent(done, total));
}

void ProgressCallback::succeed(ResultCode code) {
    enterApplication(Delivery, [&] {
        onUpdate(ProgressUpdate{ProgressUpdateStatus::SUCCESS, uint16_t{100}, std::nullopt, code});
    });
}

void ProgressCallback::succeed(uint16_t percent) {
    enterApplication(Delivery, [&] {
        onUpdate(ProgressUpdate{ProgressUpdateStatus::SUCCESS, percent, std::nullopt, ResultCode::SUCCESS});
    });
}

void ProgressCallback::fail(ResultCode code, const std::string& message) {
    update(ProgressUpdate{ProgressUpdateStatus::ERROR, _lastProgress, message, code});
}

void ProgressCallback::fail(ResultCode code) {
    update(ProgressUpdate{ProgressUpdateStatus::ERROR, _lastProgress, std::nullopt, code});
}

void ProgressCallback::fail(const std::string& message) {
    update(ProgressUpdate{ProgressUpdateStatus::ERROR, _lastProgress, message, std::nullopt});
}

void CameraStateCallback::state(const CameraState& state) {
    enterApplication("a camera-state observer", [&] { onCameraState(state); });
}

void EventListener::event(const Event& event) {
    enterApplication("an event listener", [&] { onEvent(event); });
}

void StreamListener::frame(const RawBuffer& image, const std::optional<StreamMetadata>& metadata) {
    enterApplication("a live-view frame listener", [&] { onFrame(image, metadata); });
}

} // namespace libkavro
