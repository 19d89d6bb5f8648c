// The one door into application code: every callback, listener and observer the application gives the library (a
// result, a progress update, an event, a frame, a camera state) is entered here and nowhere else.
//
// The rule it holds: application code runs with no library lock held and on no thread that other library work waits
// for (a task queue's worker, the keep-alive worker), so that it may call the library and wait for the answer.
// - The interfaces are declared with the records they carry, in foundation (Callbacks.h, Events.h); their virtuals
//   are protected, and their public methods, defined here, are the library's only way in. Each checks the rule
//   (`checkApplicationDelivery`, which ends the process where the lock rule is checked) before it enters.
// - A delivery that may start where the rule forbids moves to a completion thread (`deliverToApplication`); ordered
//   deliveries go down a `DeliveryLine`, whose jobs run on completion threads too.
// - A call refused at the thread limit answers its refusal, NO_FREE_MEMORY with its reason, from every operation
//   alike and for that call alone (`RefusedAnswer`).
// - scripts/check-application-door fails a call of a virtual anywhere but here, and of the crop client anywhere but
//   its two checked callers.
#include "queue/engine/ApplicationDoor.h"

#include "foundation/Events.h"
#include "foundation/LibraryMutex.h"
#include "foundation/Logging.h"
#include "foundation/ScopeGuard.h"
#include "foundation/ServingThread.h"
#include "foundation/Stream.h"
#include "queue/engine/QCommand.h"

#include <limits>
#include <optional>
#include <utility>

namespace libkavro {

namespace {

constexpr const char* Delivery = "a callback to the application";

thread_local const Result* refusedHere = nullptr;

// Enters application code: what it calls and is answered on this thread meanwhile is another call, which a refusal
// being answered here does not answer.
template <typename Code>
void enterApplication(const char* where, Code&& code) {
    checkApplicationDelivery(where);
    const Result* const outer = std::exchange(refusedHere, nullptr);
    const zun::ScopeGuard restore([outer] { refusedHere = outer; });
    code();
}

// Whole percent of `done` in `total` (not 0). Beyond 100 % is kept, up to what the field holds,
// instead of overflowing.
uint16_t wholePercent(uint64_t done, uint64_t total) {
    double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    constexpr auto max = std::numeric_limits<uint16_t>::max();
    return percent >= max ? max : static_cast<uint16_t>(percent);
}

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

std::function<void()> RefusedAnswer::carry(std::function<void()> job, bool sameCall) {
    const Result* refused = sameCall ? refusedHere : nullptr;
    return [job = std::move(job), refused = refused ? std::optional<Result>(*refused) : std::nullopt] {
        const RefusedAnswer answering(refused ? &*refused : nullptr);
        job();
    };
}

void deliverToApplication(std::function<void()> delivery) {
    if (!onServingThread() && lock_rule::heldByThisThread() == 0) {
        delivery();
        return;
    }
    detail::runOnCompletionThread(std::move(delivery));
}

void answerApplication(const std::shared_ptr<ResultCallback>& callback, const Result& result) {
    if (!callback) return;
    deliverToApplication([callback, result] { callback->result(result); });
}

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
