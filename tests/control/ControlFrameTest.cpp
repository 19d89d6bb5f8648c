// The control service's frame: capture modes and their refusals, the camera state's observers and their order, the
// recording and self-timer rules, the measured frame rate on an injected clock, and the frame pacing by rate.
#include "control/IPPTControlServiceImpl.h"
#include "control/RecordingManager.h"
#include "queue/engine/CompletionRegistry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace libkavro;
using namespace std::chrono_literals;

namespace {

// Records every call in order: the user observer's states as "user:<mode>", the internal hook's as "hook:<mode>".
// The user's observer runs on a delivery thread, the hook on the changing one.
struct Calls {
    // The user's observer and the hook can call this from different threads, so `seen` holds the
    // order in which they got the lock.
    void add(std::string call) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(call));
    }
    // Once every delivery has run.
    std::vector<std::string> delivered() {
        // The wait comes before the lock. A delivery still running needs the same mutex in add(),
        // so waiting with it held would never end.
        libkavro::CompletionRegistry::completions().waitUntilIdle();
        std::lock_guard lock(mutex);
        return seen;
    }
    // Only the calls of one kind ("user:" or "hook:"), once every delivery has run.
    std::vector<std::string> of(const std::string& kind) {
        std::vector<std::string> kept;
        // delivered() hands back a copy, so the loop runs without the lock. rfind with start
        // position 0 can match only at index 0, which makes it a prefix test.
        for (auto& call : delivered())
            if (call.rfind(kind, 0) == 0) kept.push_back(call);
        return kept;
    }

    std::mutex mutex; // guards `seen`; a leaf lock
    std::vector<std::string> seen;
};

class Observer : public CameraStateCallback {
public:
    // Both the record and the manager are borrowed, so they must outlive the deliveries. With no
    // manager the observer just records the states it hears.
    Observer(Calls& calls, RecordingManager* manager = nullptr) : _calls(calls), _manager(manager) {}
    void onCameraState(const CameraState& state) override {
        _calls.add("user:" + std::to_string(static_cast<int>(state.captureMode)));
        // An observer may read the manager: the readers take the published state, not the manager's lock.
        if (_manager) readMode = _manager->getCaptureMode();
    }
    // Empty until a delivery has run with a manager, then overwritten by each one. It is written
    // on the delivery thread without a lock, so read it after delivered() has waited.
    std::optional<CaptureMode> readMode;

private:
    Calls& _calls;
    RecordingManager* _manager;
};

// The order of the fields matters. The hook writes to `calls` and the manager takes `handler`, so
// they are built in that order and destroyed in reverse. The hook also captures `this`, so the
// object has to stay in place; the mutex inside Calls already rules out copying and moving it.
struct Manager {
    explicit Manager(std::vector<CaptureMode> modes = {CaptureMode::PHOTO, CaptureMode::VIDEO})
        : handler(std::make_shared<CameraStateCallbackHandler>(
              [this](CameraState state) { calls.add("hook:" + std::to_string(static_cast<int>(state.captureMode))); })),
          manager(handler, std::move(modes)) {}

    Calls calls;
    std::shared_ptr<CameraStateCallbackHandler> handler;
    RecordingManager manager;
};

// Turns a refused change into its result code, so that a table can compare it; empty means that
// nothing was thrown. An exception of another type passes through and fails the test.
std::optional<ResultCode> refusal(const std::function<void()>& change) {
    try {
        change();
    } catch (const LibkavroException& e) {
        return e.getResult().code;
    }
    return std::nullopt;
}

TEST(ControlFrame, ModeChangesFollowTheRules) {
    struct Case {
        std::string name;
        std::vector<CaptureMode> supported;
        // Brings the manager into the state the case needs. In "photo while recording" this step
        // itself moves the mode from PHOTO to VIDEO, which is why `after` is VIDEO although the
        // refused change asked for PHOTO.
        std::function<void(RecordingManager&)> before;
        CaptureMode wanted;
        std::optional<ResultCode> refused;
        CaptureMode after;
    };
    const auto nothing = [](RecordingManager&) {};
    const std::vector<Case> cases{
        {"photo to video",
         {CaptureMode::PHOTO, CaptureMode::VIDEO},
         nothing,
         CaptureMode::VIDEO,
         std::nullopt,
         CaptureMode::VIDEO},
        {"video without video recording",
         {CaptureMode::PHOTO},
         nothing,
         CaptureMode::VIDEO,
         ResultCode::OPERATION_NOT_SUPPORTED,
         CaptureMode::PHOTO},
        {"photo while recording",
         {CaptureMode::PHOTO, CaptureMode::VIDEO},
         [](RecordingManager& m) { m.updateVideoRecordingDuration(Seconds(0s)); },
         CaptureMode::PHOTO,
         ResultCode::ILLEGAL_STATE,
         CaptureMode::VIDEO},
        {"video while the self-timer runs",
         {CaptureMode::PHOTO, CaptureMode::VIDEO},
         [](RecordingManager& m) { m.updateSelfTimer(Seconds(5s)); },
         CaptureMode::VIDEO,
         ResultCode::ILLEGAL_STATE,
         CaptureMode::PHOTO},
    };
    for (const auto& c : cases) {
        // A new manager for each case, so a recording or a self-timer left running cannot refuse
        // the next one.
        Manager m(c.supported);
        c.before(m.manager);
        EXPECT_EQ(refusal([&] { m.manager.setCaptureMode(c.wanted); }), c.refused) << c.name;
        // Read after refusals too: a change that throws must leave the mode as `before` left it.
        EXPECT_EQ(m.manager.getCaptureMode(), c.after) << c.name;
    }
}

TEST(ControlFrame, ObserversSeeChangesOnlyInOrder) {
    Manager m;
    m.handler->setCallback(nullptr); // ignored
    // Registering hands the current state to the observer but does not run the hook, so the hook's
    // list below has no entry for it.
    m.handler->setCallback(std::make_shared<Observer>(m.calls));
    EXPECT_EQ(m.calls.delivered(), (std::vector<std::string>{"user:0"})) << "a new observer hears the state first";
    m.manager.setCaptureMode(CaptureMode::PHOTO); // the current mode: no setter, no call
    m.manager.updateSelfTimer(std::nullopt);      // unchanged
    // Each change delivered before the next is made: a change made while one waits takes its place.
    for (const auto mode : {CaptureMode::VIDEO, CaptureMode::PHOTO, CaptureMode::VIDEO}) {
        m.manager.setCaptureMode(mode);
        m.calls.delivered();
    }
    // The first "user:0" comes from the registration, the other three from the loop; the two calls
    // that changed nothing added nothing. The kinds are compared apart because they run on
    // different threads, which leaves their order relative to each other open.
    EXPECT_EQ(m.calls.of("user:"), (std::vector<std::string>{"user:0", "user:1", "user:0", "user:1"}));
    EXPECT_EQ(m.calls.of("hook:"), (std::vector<std::string>{"hook:1", "hook:0", "hook:1"}));
}

TEST(ControlFrame, RecordingDurationSwitchesToVideoOnlyWhereVideoIsSupported) {
    Manager video;
    // A duration of zero already counts as recording: what matters is that a value is present, not
    // how large it is. Clearing it below ends the recording but does not bring the PHOTO mode
    // back.
    video.manager.updateVideoRecordingDuration(Seconds(0s));
    EXPECT_EQ(video.manager.getCaptureMode(), CaptureMode::VIDEO);
    EXPECT_TRUE(video.manager.isRecordingVideo());
    video.manager.updateVideoRecordingDuration(std::nullopt);
    EXPECT_FALSE(video.manager.isRecordingVideo());
    EXPECT_EQ(video.manager.getCaptureMode(), CaptureMode::VIDEO);

    Manager photoOnly({CaptureMode::PHOTO});
    photoOnly.manager.updateVideoRecordingDuration(Seconds(0s));
    EXPECT_EQ(photoOnly.manager.getCaptureMode(), CaptureMode::PHOTO);
    // No user observer is registered here, so only the hook could have added a call. The empty
    // list shows that the duration alone published no state.
    EXPECT_TRUE(photoOnly.calls.delivered().empty());
}

// A mode change has two steps: makeModeSetter() reserves it and set() publishes it. Dropping the
// setter before set() gives the reservation back, so the next change can go ahead.
TEST(ControlFrame, ModeSetterAppliesOnceOrAbandons) {
    Manager m;
    auto setter = m.manager.makeModeSetter(CaptureMode::VIDEO);
    ASSERT_TRUE(setter);
    EXPECT_EQ(m.manager.getCaptureMode(), CaptureMode::PHOTO) << "readers see the old mode while it is pending";
    setter->set();
    EXPECT_EQ(m.manager.getCaptureMode(), CaptureMode::VIDEO);
    // Caught by hand because the message is compared as well as the type. The mode is read again
    // afterwards to show that the failed second call changed nothing.
    try {
        setter->set();
        ADD_FAILURE() << "a second set must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Must not use ModeSetter twice");
    }
    EXPECT_EQ(m.manager.getCaptureMode(), CaptureMode::VIDEO);

    { auto dropped = m.manager.makeModeSetter(CaptureMode::PHOTO); }
    EXPECT_EQ(m.manager.getCaptureMode(), CaptureMode::VIDEO) << "a dropped setter leaves the mode";
    m.manager.setCaptureMode(CaptureMode::PHOTO); // and no change is left pending: this would wait for ever
    EXPECT_EQ(m.manager.getCaptureMode(), CaptureMode::PHOTO);
}

TEST(ControlFrame, ObserverReadingTheModeSeesTheNewOne) {
    Manager m;
    const auto observer = std::make_shared<Observer>(m.calls, &m.manager);
    m.handler->setCallback(observer);
    m.manager.setCaptureMode(CaptureMode::VIDEO);
    m.calls.delivered();
    // The registration's PHOTO state may be delivered first or be replaced by the change. Either
    // way the last delivery reads VIDEO.
    EXPECT_EQ(observer->readMode, CaptureMode::VIDEO);
}

TEST(ControlFrame, FrameRateCountsTheLastSecond) {
    std::shared_ptr<StreamListener> noListener;
    std::shared_ptr<InfoServiceImpl> noInfo;
    const auto service = std::make_shared<IPPTControlServiceImpl>(nullptr, noListener, noInfo);
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    // The clock captures `now` by reference, so each step of the variable below moves the
    // service's time without any real waiting.
    service->setClock([&now] { return now; });
    for (int i = 0; i < 10; ++i) {
        service->updateLiveViewFPS();
        now += 100ms;
    }
    // The loop stamped frames at 0, 100 and so on up to 900 ms, and left `now` at 1000 ms.
    EXPECT_EQ(service->getLiveViewFps(), 10) << "ten frames 100 ms apart, the first 900 ms back";
    service->updateLiveViewFPS();
    EXPECT_EQ(service->getLiveViewFps(), 11) << "the first, exactly a second back, still counts";
    now += 1ns;
    // The window now starts 1 ns after the first frame. That one drops out as the new one comes
    // in, so the count stays at 11.
    service->updateLiveViewFPS();
    EXPECT_EQ(service->getLiveViewFps(), 11) << "a nanosecond later it no longer does";
    now += 1500ms;
    // This frame is stamped 1500 ms after the one before it, so it is alone in its window.
    service->updateLiveViewFPS();
    EXPECT_EQ(service->getLiveViewFps(), 1) << "after a pause of more than a second";
    EXPECT_EQ(service->getLastFrameTime(), now);
}

TEST(ControlFrame, RatesBecomeBoundedPeriods) {
    struct Case {
        uint32_t thousandths;
        int16_t fps;
        std::chrono::milliseconds period;
    };
    // The rate is cut to whole frames before the period is taken from it: 29970 gives 29, and 1000
    // / 29 gives 34 ms, not 33. The bounds show in the last rows: a rate of 0 gets a full second,
    // 5000 frames would come to 0 ms and get 1 ms, and 40000 is held at 32767, the largest
    // int16_t.
    const std::vector<Case> cases{
        {30000, 30, 33ms}, {29970, 29, 34ms},      {40000, 40, 25ms},
        {500, 0, 1000ms},  {5'000'000, 5000, 1ms}, {40'000'000, 32767, 1ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IPPTControlServiceImpl::framesPerSecond(c.thousandths), c.fps) << c.thousandths;
        EXPECT_EQ(IPPTControlServiceImpl::framePeriod(c.fps), c.period) << c.thousandths;
    }
    EXPECT_EQ(IPPTControlServiceImpl::framePeriod(-1), IPPTControlServiceImpl::UnknownRatePeriod);
}

TEST(ControlFrame, NeedsOfTheConnectionAnswerAtOnceWithoutOne) {
    std::shared_ptr<StreamListener> noListener;
    std::shared_ptr<InfoServiceImpl> noInfo;
    const auto service = std::make_shared<IPPTControlServiceImpl>(nullptr, noListener, noInfo);
    struct Answer : ResultCallback {
        // Appends without a lock, and the test reads the list with no wait. Each answer must
        // therefore arrive before the call that caused it returns.
        void onResult(const Result& result) override { codes.push_back(result.code); }
        std::vector<ResultCode> codes;
    };
    const auto answer = std::make_shared<Answer>();
    EXPECT_FALSE(service->enableLiveView(answer));
    EXPECT_FALSE(service->disableLiveView(answer));
    EXPECT_FALSE(service->cycleLiveViewZoom(answer));
    EXPECT_FALSE(service->listLooks(answer));
    EXPECT_FALSE(service->setCaptureMode(CaptureMode::VIDEO, answer));
    // Five codes for five calls: returning false does not replace the answer, and no call answers
    // twice.
    EXPECT_EQ(answer->codes, (std::vector<ResultCode>{ResultCode::OPERATION_FAILED, ResultCode::OPERATION_FAILED,
                                                      ResultCode::OPERATION_FAILED, ResultCode::OPERATION_FAILED,
                                                      ResultCode::OPERATION_FAILED}));
}

} // namespace
