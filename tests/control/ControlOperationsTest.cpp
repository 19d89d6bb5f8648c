// The camera control operations against simcam: capture mode, autofocus mode, touch focus, remote status, Wi-Fi and
// pairing, and the self-timer countdown.
#include "control/IPPTShutterController.h"
#include "queue/engine/CompletionRegistry.h"
#include "settings/SettingService.h"
#include "simcam/Codes.h"
#include "support/ShutterRig.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavro_test {
namespace {

using libkavro::CaptureMode;
using libkavro::ResultCode;
using libkavro::SettingValue;
using namespace std::chrono_literals;
using Requests = std::vector<std::vector<uint32_t>>;

// Makes an asynchronous operation read like a plain call: it hands over a waiter and blocks until
// wait() returns. The waiter is shared, so whoever holds it can still answer after this function
// has ended.
std::optional<libkavro::Result> answerOf(const std::function<void(std::shared_ptr<ResultWaiter>)>& call) {
    const auto waiter = std::make_shared<ResultWaiter>();
    call(waiter);
    return waiter->wait();
}

// The properties the setting writes set, in order.
std::vector<uint32_t> writtenProperties(simcam::Camera& camera) {
    std::vector<uint32_t> written;
    for (const auto& [code, first] : takeCommands(camera)) {
        // In PTP the first parameter of SetDevicePropValue is the property's code, while the value
        // travels in the data phase. The list therefore tells which properties were written, not
        // what was written to them.
        if (code == simcam::op::SetDevicePropValue && first) written.push_back(*first);
    }
    return written;
}

TEST(ControlOperations, TheContinuousDriveModesAre339To343) {
    // Runs two values past each end, so 337, 338, 344 and 345 must be turned down.
    for (int value = 337; value <= 345; ++value) {
        EXPECT_EQ(libkavro::isContinousDriveMode(static_cast<SettingValue>(value)), value >= 339 && value <= 343)
            << value;
    }
}

// The camera state takes the new mode only once the camera took both switches.
TEST(ControlOperations, ACaptureModeChangeSwitchesTheLiveViewsThenTheState) {
    ShutterRig rig(Road::USB);
    ASSERT_TRUE(rig.connected);
    const auto gate = std::make_shared<simcam::Gate>();
    simcam::Fault held;
    held.gate = gate;
    // Holds the camera at 0x901B, the second command of the change to VIDEO. By then 0x901C has
    // gone through, so the test can look at the state between the two.
    rig.camera->injectFault(0x901B, held);
    const auto toVideo = std::make_shared<ResultWaiter>();
    rig.service->setCaptureMode(CaptureMode::VIDEO, toVideo);
    ASSERT_TRUE(gate->waitUntilReached(WaitLimit));
    // Reading the mode is allowed while the change is pending and gives the old one; it does not
    // wait for the change to end.
    EXPECT_EQ(rig.service->getCaptureMode(), CaptureMode::PHOTO);
    gate->open();
    ASSERT_EQ(toVideo->wait()->code, ResultCode::SUCCESS);
    // Read right after the answer with no further wait, so the state has to be changed before the
    // success is reported.
    EXPECT_EQ(rig.service->getCaptureMode(), CaptureMode::VIDEO);
    EXPECT_EQ(answerOf([&](auto waiter) { rig.service->setCaptureMode(CaptureMode::PHOTO, waiter); })->code,
              ResultCode::SUCCESS);
    // The first two requests belong to the change to VIDEO, the last two to the change back. The
    // way back sends the same two commands in the opposite order, each with a different parameter.
    EXPECT_EQ(rig.takeRequests(), (Requests{{0x901C, 1}, {0x901B, 2}, {0x901B, 3}, {0x901C, 0}}));
    EXPECT_EQ(answerOf([&](auto waiter) { rig.service->setCaptureMode(CaptureMode::PHOTO, waiter); })->code,
              ResultCode::SUCCESS);
    EXPECT_TRUE(rig.takeRequests().empty()) << "the current mode asks nothing";
}

TEST(ControlOperations, ARefusedCaptureModeChangeKeepsTheModeAndEndsTheChange) {
    ShutterRig rig(Road::USB);
    ASSERT_TRUE(rig.connected);
    // Refuses the first of the two commands, so the change fails before the second is due.
    rig.camera->injectFault(0x901C, simcam::Fault::respond(simcam::rc::GeneralError));
    const auto refused = answerOf([&](auto waiter) { rig.service->setCaptureMode(CaptureMode::VIDEO, waiter); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, ResultCode::OPERATION_FAILED);
    EXPECT_EQ(rig.service->getCaptureMode(), CaptureMode::PHOTO);
    // The same change goes through now, so the injected fault met one request only. A change left
    // pending by the refusal would hold this call up.
    EXPECT_EQ(answerOf([&](auto waiter) { rig.service->setCaptureMode(CaptureMode::VIDEO, waiter); })->code,
              ResultCode::SUCCESS)
        << "the next change does not wait for the refused one";
    EXPECT_EQ(rig.service->getCaptureMode(), CaptureMode::VIDEO);
}

// Automatic autofocus writes the focus mode and then the autofocus mode, each only when it differs.
TEST(ControlOperations, AutomaticAutoFocusWritesWhatDiffers) {
    struct Case {
        int64_t focus;
        int64_t afMode;
        std::vector<uint32_t> written;
    };
    // Focus 0 with autofocus mode 11 is the state that needs no write. {2, 5} differs in both and
    // so writes 0x500A first and 0xD137 second; the other two rows differ in one value and write
    // just that property.
    const std::vector<Case> cases{{0, 11, {}}, {2, 11, {0x500A}}, {2, 5, {0x500A, 0xD137}}, {0, 7, {0xD137}}};
    for (const auto& c : cases) {
        ShutterSettings settings;
        settings.focus = c.focus;
        settings.afMode = c.afMode;
        // The settings are given to the rig as it is built, so each case starts with a camera
        // already in that state.
        ShutterRig rig(Road::USB, settings);
        ASSERT_TRUE(rig.connected);
        EXPECT_EQ(answerOf([&](auto waiter) { rig.service->setAutoAFMode(waiter); })->code, ResultCode::SUCCESS)
            << c.focus << " " << c.afMode;
        EXPECT_EQ(writtenProperties(*rig.camera), c.written) << c.focus << " " << c.afMode;
    }
}

TEST(ControlOperations, TheAutoFocusModeFollowsTheCamerasFeatures) {
    ShutterRig rig(Road::USB); // touch autofocus, no automatic mode
    ASSERT_TRUE(rig.connected);
    const auto automatic =
        answerOf([&](auto waiter) { rig.service->setAutoFocusMode(libkavro::AutoFocusMode::AUTO, waiter); });
    ASSERT_TRUE(automatic);
    EXPECT_EQ(automatic->code, ResultCode::OPERATION_NOT_SUPPORTED);
    EXPECT_EQ(automatic->message, "Camera does not support AUTO focus mode");
    // The refusal comes from the feature check, before any property has been written.
    EXPECT_TRUE(writtenProperties(*rig.camera).empty());
    // Field autofocus and touch on already: the focus mode (manual here) alone is written.
    EXPECT_EQ(
        answerOf([&](auto waiter) { rig.service->setAutoFocusMode(libkavro::AutoFocusMode::TOUCH, waiter); })->code,
        ResultCode::SUCCESS);
    EXPECT_EQ(writtenProperties(*rig.camera), std::vector<uint32_t>{0x500A});
}

// The touch point turned back by the camera's orientation and scaled by the frame's 6000 x 4000 sensor; the phase
// after it finds focus at once.
TEST(ControlOperations, TheTouchPointFollowsTheOrientationAndTheSensor) {
    struct Case {
        std::optional<int64_t> orientation; // none: never read, so not cached
        uint32_t x;
        uint32_t y;
    };
    // The point (0.75, 0.5) unturned is 0.75 * 6000 = 4500 and 0.5 * 4000 = 2000. At 90 it becomes
    // (0.5, 0.25), which gives 3000 and 1000; at 180 it becomes (0.25, 0.5), which gives 1500 and
    // 2000. Without a cached orientation it is sent unturned.
    const std::vector<Case> cases{{90, 3000, 1000}, {180, 1500, 2000}, {0, 4500, 2000}, {std::nullopt, 4500, 2000}};
    for (const auto& c : cases) {
        ShutterSettings settings;
        // In the case without a cached value the camera still stands at 90. If the service used
        // that orientation without the read, it would send 3000, 1000 and the case would fail.
        settings.orientation = c.orientation.value_or(90);
        ShutterRig rig(Road::USB, settings);
        ASSERT_TRUE(rig.connected);
        const auto early = answerOf([&](auto waiter) { rig.service->setFocusPoint({0.75F, 0.5F}, waiter); });
        EXPECT_EQ(early->code, ResultCode::OPERATION_FAILED) << "no frame has told the sensor size";
        ASSERT_TRUE(rig.enableLiveView());
        if (c.orientation) {
            // Reading the setting once is what puts the orientation where setFocusPoint() finds
            // it. The answer is awaited, so the value is there before the touch.
            const auto read = answerOf([&](auto waiter) {
                rig.connection->getSettingService()->getSetting(libkavro::SettingType::ORIENTATION,
                                                                libkavro::Priority::HIGH, waiter);
            });
            ASSERT_EQ(read->code, ResultCode::SUCCESS);
        }
        rig.setSetting(simcam::prop::AutoFocusState, 2);
        // The hook holds until the service itself reports FOUND, so the result does not depend on
        // how fast the state travels from the camera to the service.
        rig.time.setHook([&rig](size_t) {
            waitUntil([&] { return rig.service->getAutoFocusState() == libkavro::AutoFocusState::FOUND; });
        });
        // Throws away the requests made so far, so the list taken below begins with the touch.
        rig.takeRequests();
        const auto focused = answerOf([&](auto waiter) { rig.service->setFocusPoint({0.75F, 0.5F}, waiter); });
        ASSERT_TRUE(focused);
        EXPECT_EQ(focused->code, ResultCode::SUCCESS);
        const auto positions = simcam::snapshotControl(*rig.camera, rig.control).focusPositions;
        // Exactly one position: the early call, refused for want of a sensor size, must not have
        // reached the camera.
        ASSERT_EQ(positions.size(), 1u);
        // A tolerance of one pixel leaves room for rounding when the float coordinates are scaled.
        EXPECT_NEAR(positions[0].first, c.x, 1.0);
        EXPECT_NEAR(positions[0].second, c.y, 1.0);
        const auto requests = rig.takeRequests();
        // Only a lower bound and the last request are checked, so the phase may ask more in
        // between.
        ASSERT_GE(requests.size(), 3u);
        EXPECT_EQ(requests.back(), (std::vector<uint32_t>{0x9016, 1})) << "the phase stops autofocus and answers";
    }
}

// A sensor larger than the frame's coordinates can hold drops the frame, so a touch point has no size to scale by;
// the largest one held scales the far corner exactly.
TEST(ControlOperations, TheTouchPointReachesTheCameraOnlyThroughASensorTheFrameCanHold) {
    struct Case {
        std::pair<uint32_t, uint32_t> sensor;
        std::optional<std::pair<uint32_t, uint32_t>> sent; // empty: the frame is dropped, the point refused
    };
    // A 32-bit float holds every whole number up to 2^24 = 16777216, while 2^24 + 1 rounds back to
    // 2^24. The second and third rows go past this by one in the width and in the height alone, so
    // each side has to be checked for itself.
    const std::vector<Case> cases{
        {{0xFFFFFFFF, 0xFFFFFFFF}, std::nullopt},
        {{(1u << 24) + 1, 4000}, std::nullopt},
        {{6000, (1u << 24) + 1}, std::nullopt},
        {{1u << 24, 1u << 24}, std::pair{1u << 24, 1u << 24}},
    };
    for (const Road road : {Road::USB, Road::NETWORK}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << road << " " << c.sensor.first << " x " << c.sensor.second);
            ShutterSettings settings;
            settings.sensor = c.sensor;
            ShutterRig rig(road, settings);
            ASSERT_TRUE(rig.connected);
            const auto enabled = answerOf([&](auto waiter) { rig.service->enableLiveView(waiter); });
            // Enabling the live view succeeds even where the frames will be dropped; the size
            // limit shows only when a frame is processed.
            ASSERT_EQ(enabled->code, ResultCode::SUCCESS);
            const std::string dropped = "IPPTControlServiceImpl: could not process live view frame - skipping";
            // Waits for whichever outcome the case has: a known sensor size or the log line for a
            // skipped frame. The log is looked at with no wait of its own, because waitUntil does
            // the repeating.
            ASSERT_TRUE(waitUntil([&] {
                return rig.service->getLiveViewSensorSize() || rig.log.waitFor(dropped, std::chrono::milliseconds(0));
            }));
            const auto answer = std::make_shared<ResultWaiter>();
            // The far corner (1, 1) times the sensor is the sensor size itself, so the position
            // can be compared exactly, with no tolerance.
            rig.service->setFocusPoint({1.0F, 1.0F}, answer);
            // Takes a new snapshot at each call, which lets the wait below see a position that
            // arrives later.
            const auto positions = [&rig] { return simcam::snapshotControl(*rig.camera, rig.control).focusPositions; };
            if (c.sent) { // the autofocus phase after it is not judged here
                ASSERT_TRUE(waitUntil([&] { return !positions().empty(); }));
                EXPECT_EQ(positions().front(), *c.sent);
            } else {
                ASSERT_TRUE(answer->wait());
                // The refusal is awaited before the positions are read, so their being empty means
                // that the point was not sent, not that it was still on its way.
                EXPECT_EQ(answer->wait()->code, ResultCode::OPERATION_FAILED);
                EXPECT_TRUE(positions().empty());
            }
        }
    }
}

TEST(ControlOperations, AFocusPointOutsideTheFrameIsRefusedBeforeAnythingIsAsked) {
    ShutterRig rig(Road::USB);
    // The live view has to be on: without a sensor size the call fails with OPERATION_FAILED, and
    // the test could not tell that from a refusal of the point.
    ASSERT_TRUE(rig.connected && rig.enableLiveView());
    rig.takeRequests();
    const float notANumber = std::numeric_limits<float>::quiet_NaN();
    // One point is not a number, one lies above 1 and one below 0. NaN needs its own case because
    // each ordered comparison with it is false, so a test for "below 0 or above 1" alone would let
    // it pass.
    for (const libkavro::PointFloat2d point : {libkavro::PointFloat2d{notANumber, 0.5F},
                                               libkavro::PointFloat2d{0.5F, 1.5F}, libkavro::PointFloat2d{-0.1F, 0}}) {
        const auto answer = answerOf([&](auto waiter) { rig.service->setFocusPoint(point, waiter); });
        EXPECT_EQ(answer->code, ResultCode::INVALID_PARAMETER) << point.x << " " << point.y;
    }
    EXPECT_TRUE(rig.takeRequests().empty());
}

TEST(ControlOperations, RemoteStatusWifiAndPairingSendTheirParameters) {
    struct Case {
        std::string name;
        std::function<void(libkavro::IPPTControlServiceImpl&, std::shared_ptr<ResultWaiter>)> call;
        ResultCode code;
        // What the camera must have been asked, as the operation code followed by its parameters.
        // Empty means that the call was refused before anything was sent.
        Requests requests;
        // A log line that must be there once the answer has come; empty where the case checks
        // none.
        std::string line;
    };
    using libkavro::IPPTControlServiceImpl;
    const std::string attempting = "IPPTControlServiceImpl: attempting to ";
    // Wi-Fi and pairing share the operation 0x902D. The first parameter picks the action, from 0
    // for enabling Wi-Fi to 3 for disabling pairing, and the second is 0 for Wi-Fi and 1 for
    // pairing.
    const std::vector<Case> cases{
        {"remote status",
         [](IPPTControlServiceImpl& s, auto w) {
             s.setRemoteStatus(libkavro::RemoteFunction::PAIRING, libkavro::RemoteStatus::SUCCESSFUL, w);
         },
         ResultCode::SUCCESS,
         {{0x9030, 0, 1}},
         ""},
        {"unknown status",
         [](IPPTControlServiceImpl& s, auto w) {
             s.setRemoteStatus(libkavro::RemoteFunction::PAIRING, static_cast<libkavro::RemoteStatus>(7), w);
         },
         ResultCode::INVALID_PARAMETER,
         {},
         "Error set remote status, invalid parameter"},
        {"enable Wi-Fi",
         [](IPPTControlServiceImpl& s, auto w) { s.enableWifi(w); },
         ResultCode::SUCCESS,
         {{0x902D, 0, 0}},
         attempting + "enable WiFi"},
        {"disable Wi-Fi",
         [](IPPTControlServiceImpl& s, auto w) { s.disableWifi(w); },
         ResultCode::SUCCESS,
         {{0x902D, 1, 0}},
         attempting + "disable WiFi"},
        {"enable pairing",
         [](IPPTControlServiceImpl& s, auto w) { s.enablePairing(w); },
         ResultCode::SUCCESS,
         {{0x902D, 2, 1}},
         attempting + "enable Bluetooth pairing"},
        {"disable pairing",
         [](IPPTControlServiceImpl& s, auto w) { s.disablePairing(w); },
         ResultCode::SUCCESS,
         {{0x902D, 3, 1}},
         "IPPTControlServiceImpl: disable Bluetooth pairing success"},
    };
    // One rig serves all the cases. Each one takes its requests out of the list, so the next
    // starts with an empty one.
    ShutterRig rig(Road::USB);
    ASSERT_TRUE(rig.connected);
    for (const auto& c : cases) {
        const auto answer = answerOf([&](auto waiter) { c.call(*rig.service, waiter); });
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->code, c.code) << c.name;
        EXPECT_EQ(rig.takeRequests(), c.requests) << c.name;
        if (!c.line.empty()) {
            // With a limit of 0 ms the log is looked at just once, so the line must be written
            // before the operation answers.
            EXPECT_TRUE(rig.log.waitFor(c.line, 0ms)) << c.name;
        }
    }
    // The same call succeeded in the table. Now the camera refuses the command, and the caller
    // must get a failure as well as a log line of its own.
    rig.camera->injectFault(0x902D, simcam::Fault::respond(simcam::rc::GeneralError));
    EXPECT_EQ(answerOf([&](auto waiter) { rig.service->enableWifi(waiter); })->code, ResultCode::OPERATION_FAILED);
    EXPECT_TRUE(rig.log.waitFor("IPPTControlServiceImpl: failed to enable WiFi", 0ms));
}

// Keeps every self-timer value the camera state reports.
class SelfTimerRecorder : public libkavro::CameraStateCallback {
public:
    // Deliveries arrive on another thread than the one reading the values, hence the lock.
    // Repeated values are kept, so the list shows how often the observer was called, and an empty
    // entry stands for no running timer.
    void onCameraState(const libkavro::CameraState& state) override {
        std::lock_guard lock(_mutex);
        _values.push_back(state.selfTimer ? std::optional(state.selfTimer->count) : std::nullopt);
    }
    std::vector<std::optional<int64_t>> values() const {
        std::lock_guard lock(_mutex);
        return _values;
    }
    // Looks at the newest value only, since a state still waiting for delivery can be replaced by
    // a later one. It must not hold `_mutex` itself: values() takes it, and a std::mutex cannot be
    // locked twice by one thread.
    bool waitForLast(std::optional<int64_t> value) const {
        return waitUntil([&] {
            const auto all = values();
            return !all.empty() && all.back() == value;
        });
    }

private:
    mutable std::mutex _mutex; // guards `_values`; a leaf lock
    std::vector<std::optional<int64_t>> _values;
};

// The camera counts its self-timer down with one event per tick; the state follows, and an answer of two bytes
// changes nothing.
TEST(ControlOperations, TheSelfTimerFollowsTheCamerasCountdown) {
    ShutterRig rig(Road::NETWORK);
    ASSERT_TRUE(rig.connected);
    const auto recorder = std::make_shared<SelfTimerRecorder>();
    rig.service->observeCameraState(recorder);
    // Sets the value first and queues the event after it. The event names only the property, not
    // its value, so the service has to read the property to learn what it is now.
    const auto setTimer = [&rig](simcam::PtpValue value) {
        rig.camera->update([&](simcam::CameraState& state) {
            state.properties[simcam::prop::SelfTimerStatus].current = value;
            state.queueEvent(simcam::ev::DevicePropChanged, {simcam::prop::SelfTimerStatus});
        });
    };
    setTimer(simcam::PtpValue::integer(simcam::dt::INT32, 5));
    ASSERT_TRUE(recorder->waitForLast(5));
    // Looked for without waiting: the line must already be logged when the observer hears the
    // value.
    EXPECT_TRUE(rig.log.waitFor("IPPTControlServiceImpl: 5 self-timer seconds remaining", 0ms));
    // Waits for each value before the next tick, so no state is replaced while it waits for
    // delivery and every step of the countdown is seen.
    for (int64_t left = 4; left >= 1; --left) {
        simcam::tickSelfTimer(*rig.camera);
        ASSERT_TRUE(recorder->waitForLast(left));
    }
    EXPECT_TRUE(rig.log.waitFor("IPPTControlServiceImpl: 1 self-timer second remaining", 0ms));
    simcam::tickSelfTimer(*rig.camera);
    // The tick after 1 clears the timer: the state then carries no value, rather than a value of
    // 0.
    ASSERT_TRUE(recorder->waitForLast(std::nullopt));

    // Marks where the countdown's values end, so that the check below sees only what the next two
    // changes add.
    const size_t counted = recorder->values().size();
    setTimer(simcam::PtpValue::integer(simcam::dt::INT16, 3));
    // An ignored answer gives the test nothing to wait for, so a valid one follows it and its
    // arrival ends the wait.
    setTimer(simcam::PtpValue::integer(simcam::dt::INT32, 4));
    ASSERT_TRUE(recorder->waitForLast(4));
    const auto values = recorder->values();
    // Of the values heard since the mark, only the 4 may be there; a 3 would mean that the INT16
    // answer had been taken.
    EXPECT_EQ(std::vector(values.begin() + static_cast<std::ptrdiff_t>(counted), values.end()),
              std::vector<std::optional<int64_t>>{4})
        << "the two-byte answer changed nothing";
    EXPECT_EQ(values.front(), std::nullopt) << "the observer hears the state at once";
}

} // namespace
} // namespace kavro_test
