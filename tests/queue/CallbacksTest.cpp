/*
 * Checks the helpers through which the library reports to an application: progress, results,
 * events, live-view frames and camera state. Recording subclasses override the virtual receiver
 * and keep what arrives, while the tests call the public helpers, so the lists show what the
 * helpers let through. A progress callback remembers its last percentage between calls, which is
 * why the order of calls within a case matters. The last test checks that these ways in refuse to
 * run while a library lock is held.
 */
#include "foundation/Callbacks.h"
#include "foundation/Events.h"
#include "foundation/LibraryMutex.h"
#include "foundation/RawBuffer.h"
#include "foundation/Stream.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

using namespace libkavro;

namespace {

class RecordingProgress : public ProgressCallback {
public:
    void onUpdate(const ProgressUpdate& update) override {
        // The flag is cleared before throwing, so one report fails and the next is recorded. The
        // failed update never reaches the list.
        if (throwNext) {
            throwNext = false;
            throw std::runtime_error("listener failed");
        }
        updates.push_back(update);
    }

    bool throwNext = false;
    std::vector<ProgressUpdate> updates;
};

ProgressUpdate inProgress(uint16_t percent) { return {ProgressUpdateStatus::IN_PROGRESS, percent, {}, {}}; }

// A percentage is passed on only if it differs from the last one, which starts at 0. Going back to
// 0 after 9 is therefore reported, while a first 0 is not. Success and failure are reported in any
// case; a failure carries the last percentage, and success carries 100 unless given another.
TEST(ProgressCallbackTest, ReportsOnlyChangesOfTheWholePercentage) {
    constexpr auto u64max = std::numeric_limits<uint64_t>::max();
    struct Case {
        const char* name;
        std::function<void(ProgressCallback&)> calls;
        std::vector<ProgressUpdate> reported;
    };
    // Fractions are cut, not rounded: 2 of 3 gives 66, and 2 of 1000 gives 0, which is no change.
    // 3 of 1 gives 300, as there is no cap at 100. 1000 of 1 would be 100000, so it stops at
    // 65535, the largest uint16_t; the huge value after it must end at the same limit without
    // wrapping round, and is dropped as a repeat.
    const Case cases[] = {
        {"a first 0 % is not news", [](auto& p) { p.progress(0), p.progress(1); }, {inProgress(1)}},
        {"repeats are dropped", [](auto& p) { p.progress(5), p.progress(5); }, {inProgress(5)}},
        {"thirds",
         [](auto& p) { p.progress(1, 3), p.progress(2, 3), p.progress(3, 3); },
         {inProgress(33), inProgress(66), inProgress(100)}},
        {"below one percent", [](auto& p) { p.progress(1, 1000), p.progress(2, 1000); }, {}},
        {"back to zero", [](auto& p) { p.progress(9), p.progress(0); }, {inProgress(9), inProgress(0)}},
        {"beyond the total", [](auto& p) { p.progress(3, 1); }, {inProgress(300)}},
        {"saturates", [](auto& p) { p.progress(1000, 1), p.progress(u64max, 1); }, {inProgress(65535)}},
        {"zero total is ignored",
         [](auto& p) { p.progress(20), p.progress(7, 0), p.fail(ResultCode::TIME_OUT); },
         {inProgress(20), {ProgressUpdateStatus::ERROR, 20, {}, ResultCode::TIME_OUT}}},
        {"fail keeps the last report",
         [](auto& p) { p.progress(40), p.fail(ResultCode::READ_ERROR, "lost"), p.progress(40); },
         {inProgress(40), {ProgressUpdateStatus::ERROR, 40, "lost", ResultCode::READ_ERROR}}},
        {"fail before any progress",
         [](auto& p) { p.fail("no camera"); },
         {{ProgressUpdateStatus::ERROR, 0, "no camera", {}}}},
        {"fail reports an unreported percentage",
         [](auto& p) { p.progress(0, 5), p.fail(ResultCode::TIME_OUT); },
         {{ProgressUpdateStatus::ERROR, 0, {}, ResultCode::TIME_OUT}}},
        {"succeed with a code does not check it",
         [](auto& p) { p.succeed(ResultCode::OPERATION_FAILED); },
         {{ProgressUpdateStatus::SUCCESS, 100, {}, ResultCode::OPERATION_FAILED}}},
        {"succeed with a percentage",
         [](auto& p) { p.succeed(uint16_t{50}); },
         {{ProgressUpdateStatus::SUCCESS, 50, {}, ResultCode::SUCCESS}}},
    };
    for (const auto& c : cases) {
        // A new object for each case, since a remembered percentage would suppress or add reports
        // in the next one.
        RecordingProgress progress;
        c.calls(progress);
        EXPECT_EQ(progress.updates, c.reported) << c.name;
    }
}

TEST(ProgressCallbackTest, ZeroTotalIsLoggedAsAWarning) {
    kavro_test::ScopedLogCapture log;
    RecordingProgress progress;
    progress.progress(7, 0);
    EXPECT_EQ(log.takeLines(),
              (std::vector<kavro_test::LogLine>{
                  {LogLevel::WARN, "libkavro", "ProgressCallback: ignoring progress event with zero total"}}));
}

// The percentage may be remembered only once onUpdate has returned. If it were stored before the
// call, the second 10 would count as a repeat and the listener would never learn of it.
TEST(ProgressCallbackTest, AFailedReportIsRepeatedNextTime) {
    RecordingProgress progress;
    progress.throwNext = true;
    EXPECT_THROW(progress.progress(10), std::runtime_error);
    progress.progress(10);
    EXPECT_EQ(progress.updates, std::vector{inProgress(10)});
}

TEST(ProgressUpdateStatusTest, UnknownNumbersPrintAsInProgress) {
    // 7 is no enumerator, but the enum can hold it, so printing needs a fallback for it.
    const std::pair<int32_t, std::string> cases[] = {
        {0, "IN_PROGRESS"}, {1, "SUCCESS"}, {2, "ERROR"}, {7, "IN_PROGRESS"}};
    for (const auto& [value, name] : cases) {
        std::ostringstream out;
        out << ProgressUpdateStatus{value};
        EXPECT_EQ(out.str(), name);
    }
}

class RecordingResult : public ResultCallback {
public:
    void onResult(const Result& result) override { results.push_back(result); }
    std::vector<Result> results;
};

TEST(ResultCallbackTest, HelpersAnswerExactlyOnce) {
    const Result withPayload(ResultCode::SUCCESS, makeResultPayload(), "done");
    // Comparing the whole list with a single expected element catches a missing answer as well as
    // a second one. A failure without a message equals a result built from the code alone.
    const std::pair<std::function<void(ResultCallback&)>, Result> cases[] = {
        {[](auto& c) { c.success(); }, Result(ResultCode::SUCCESS)},
        {[&](auto& c) { c.result(withPayload); }, withPayload},
        {[](auto& c) { c.result(ResultCode::DEVICE_BUSY); }, Result(ResultCode::DEVICE_BUSY)},
        {[](auto& c) { c.failure(ResultCode::TIME_OUT, "slow"); }, Result(ResultCode::TIME_OUT, std::nullopt, "slow")},
        {[](auto& c) { c.failure(ResultCode::TIME_OUT, std::nullopt); }, Result(ResultCode::TIME_OUT)},
    };
    for (const auto& [call, expected] : cases) {
        RecordingResult callback;
        call(callback);
        EXPECT_EQ(callback.results, std::vector{expected}) << expected;
    }
}

// Each way in checks the rule before it enters: reached with a library lock held, it ends the process naming the
// delivery (the lock rule checked, as in the library's unoptimised builds).
TEST(ApplicationDoorDeathTest, EveryWayInChecksTheRule) {
    // In this style the child process runs the test binary anew up to the death statement instead
    // of continuing from a fork, which is safer when other threads may exist.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    struct Listener : EventListener, StreamListener, CameraStateCallback {
        void onEvent(const Event&) override {}
        void onFrame(const RawBuffer&, const std::optional<StreamMetadata>&) override {}
        void onCameraState(const CameraState&) override {}
    };
    const std::pair<const char*, std::function<void()>> ways[] = {
        {"a callback to the application", [] { RecordingResult().success(); }},
        {"a callback to the application", [] { RecordingResult().failure(ResultCode::TIME_OUT, "slow"); }},
        {"a callback to the application", [] { RecordingProgress().progress(1); }},
        {"a callback to the application", [] { RecordingProgress().succeed(ResultCode::SUCCESS); }},
        {"an event listener", [] { Listener().event(Event{}); }},
        {"a live-view frame listener", [] { Listener().frame(RawBuffer(), std::nullopt); }},
        {"a camera-state observer", [] { Listener().state(CameraState{}); }},
    };
    // The switch outlives this test, so its earlier value is put back at the end.
    const bool wasChecked = lock_rule::checked();
    lock_rule::setChecked(true);
    for (const auto& [where, enter] : ways) {
        // Passing here first shows that the death below comes from the held lock and not from the
        // call itself.
        enter(); // no lock held: it passes
        // The lock is taken inside the statement, so only the child process holds it. The expected
        // text names the kind of delivery, so dying for another reason does not pass.
        EXPECT_DEATH(
            {
                LibraryMutex held;
                std::lock_guard lock(held);
                enter();
            },
            std::string("held during ") + where);
    }
    lock_rule::setChecked(wasChecked);
}

} // namespace
