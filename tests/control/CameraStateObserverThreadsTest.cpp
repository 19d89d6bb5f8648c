// The camera-state observer's line against a slow observer: it keeps the latest state, not every one, and hears
// nothing once the control service has stopped (a disconnect stops it before it answers).
#include "control/IPPTControlServiceImpl.h"
#include "queue/engine/CompletionRegistry.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using libkavro::CameraState;
using libkavro::IPPTControlServiceImpl;
using libkavro::Seconds;

// Keeps the self-timer value of each state it hears; the first call waits at `release`.
class SlowObserver : public libkavro::CameraStateCallback {
public:
    void onCameraState(const CameraState& state) override {
        {
            std::lock_guard lock(_mutex);
            _heard.push_back(state.selfTimer ? std::optional(state.selfTimer->count) : std::nullopt);
            if (_heard.size() > 1) return;
        }
        entered.open();
        release.wait();
    }
    std::vector<std::optional<int64_t>> heard() const {
        std::lock_guard lock(_mutex);
        return _heard;
    }

    kavro_test::Gate entered;
    kavro_test::Gate release;

private:
    mutable std::mutex _mutex; // guards `_heard`; a leaf lock
    std::vector<std::optional<int64_t>> _heard;
};

TEST(CameraStateObserverThreadsTest, ASlowObserverHearsTheLatestStateAndNothingAfterTheStop) {
    struct Case {
        const char* name;
        bool stopped; // the service stops while the observer is held, as a disconnect stops it
        std::vector<std::optional<int64_t>> heard;
    };
    constexpr int64_t Changes = 20'000; // a recording's ticks, far faster than the observer
    const Case cases[] = {
        {"held through the changes", false, {std::nullopt, Changes}},
        {"stopped while held", true, {std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<libkavro::StreamListener> noListener;
        std::shared_ptr<libkavro::InfoServiceImpl> noInfo;
        const auto service = std::make_shared<IPPTControlServiceImpl>(nullptr, noListener, noInfo);
        const auto observer = std::make_shared<SlowObserver>();
        service->observeCameraState(observer);
        ASSERT_TRUE(observer->entered.wait());
        for (int64_t tick = 1; tick <= Changes; ++tick)
            service->getRecordingManager().updateSelfTimer(Seconds(std::chrono::seconds(tick)));
        if (c.stopped) {
            service->stop();
            service->getRecordingManager().updateSelfTimer(std::nullopt);
        }
        observer->release.open();
        libkavro::CompletionRegistry::completions().waitUntilIdle();
        EXPECT_EQ(observer->heard(), c.heard);
    }
}

} // namespace
