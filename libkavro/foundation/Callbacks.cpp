#include "foundation/Callbacks.h"

#include "foundation/Events.h"
#include "foundation/Logging.h"
#include "foundation/RefusedAnswer.h"
#include "foundation/ServingThread.h"
#include "foundation/Stream.h"

#include <limits>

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
    if (refusal) refusedHere = &_refusal;
}

RefusedAnswer::~RefusedAnswer() { refusedHere = _outer; }

const Result* RefusedAnswer::current() noexcept { return refusedHere; }

void ResultCallback::success() {
    checkApplicationDelivery(Delivery);
    onResult(Result(ResultCode::SUCCESS));
}

void ResultCallback::result(const Result& result) {
    checkApplicationDelivery(Delivery);
    const Result* refusal = RefusedAnswer::current();
    onResult(refusal && result.code != ResultCode::SUCCESS ? *refusal : result);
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
    checkApplicationDelivery(Delivery);
    const Result* refusal = RefusedAnswer::current();
    if (refusal && update.status == ProgressUpdateStatus::ERROR) {
        onUpdate(ProgressUpdate{ProgressUpdateStatus::ERROR, update.progress, refusal->message, refusal->code});
        return;
    }
    onUpdate(update);
}

void ProgressCallback::progress(uint16_t percent) {
    _lastProgress = percent;
    if (percent == _lastReportedProgress) {
        return;
    }
    checkApplicationDelivery(Delivery);
    onUpdate(ProgressUpdate{ProgressUpdateStatus::IN_PROGRESS, percent, std::nullopt, std::nullopt});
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
    checkApplicationDelivery(Delivery);
    onUpdate(ProgressUpdate{ProgressUpdateStatus::SUCCESS, uint16_t{100}, std::nullopt, code});
}

void ProgressCallback::succeed(uint16_t percent) {
    checkApplicationDelivery(Delivery);
    onUpdate(ProgressUpdate{ProgressUpdateStatus::SUCCESS, percent, std::nullopt, ResultCode::SUCCESS});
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
    checkApplicationDelivery("a camera-state observer");
    onCameraState(state);
}

void EventListener::event(const Event& event) {
    checkApplicationDelivery("an event listener");
    onEvent(event);
}

void StreamListener::frame(const RawBuffer& image, const std::optional<StreamMetadata>& metadata) {
    checkApplicationDelivery("a live-view frame listener");
    onFrame(image, metadata);
}

} // namespace libkavro
