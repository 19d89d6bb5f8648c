// The shutter against simcam on both roads, through a real connect: the autofocus phase paced by the test's clock,
// what the camera receives for each kind of press and release, and the answers' order, count and threads.
#include "queue/engine/CompletionRegistry.h"
#include "queue/engine/QueueServiceImpl.h"
#include "simcam/Codes.h"
#include "support/HangGuard.h"
#include "support/ShutterRig.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

namespace kavro_test {
namespace {

using libkavro::CaptureMode;
using libkavro::ResultCode;
using namespace std::chrono_literals;
using Requests = std::vector<std::vector<uint32_t>>;

constexpr uint32_t Standby = 0;
constexpr uint32_t Searching = 1;
constexpr uint32_t Found = 2;
const std::vector<uint32_t> StartAutoFocus{0x9016, 0};
const std::vector<uint32_t> StopAutoFocus{0x9016, 1};
const std::vector<uint32_t> InitiateCapture{0x100E};

std::optional<libkavro::Result> press(ShutterRig& rig) {
    const auto waiter = std::make_shared<ResultWaiter>();
    rig.service->pressShutter(waiter);
    return waiter->wait();
}

std::optional<libkavro::Result> release(ShutterRig& rig) {
    const auto waiter = std::make_shared<ResultWaiter>();
    rig.service->releaseShutter(waiter);
    return waiter->wait();
}

// The state's capture mode alone: the camera's switch would bring stream events that race with the recording's.
bool toVideo(ShutterRig& rig) {
    rig.service->getRecordingManager().setCaptureMode(CaptureMode::VIDEO);
    return rig.service->getCaptureMode() == CaptureMode::VIDEO;
}

// The autofocus phase before a photo: the camera's states come one per pause of the phase (the test's clock moves
// only by those pauses), and the phase's answer, its log line and the camera's requests tell how it ended.
TEST(Shutter, TheAutoFocusPhaseEndsAsTheCamerasStatesSay) {
    struct Case {
        std::string name;
        Road road;
        int64_t focus;                    // 0 AF, 1 continuous AF
        bool liveView;                    // the state is refreshed only while live view runs
        std::optional<uint32_t> leftOver; // the state the service holds before the press
        std::vector<uint32_t> script;     // the states the camera moves through, one per pause
        std::optional<uint16_t> startAnswer;
        ResultCode code;
        std::string line; // the phase's last line
        Requests requests;
    };
    const std::string took = "IPPTShutterController: autofocus took ";
    const std::vector<Case> cases{
        {"standby, searching, standby",
         Road::NETWORK,
         0,
         true,
         {},
         {Searching, Standby},
         {},
         ResultCode::SUCCESS,
         took + "40ms and focus was STANDBY",
         {StartAutoFocus, InitiateCapture}},
        {"never refreshed",
         Road::NETWORK,
         0,
         false,
         {},
         {},
         {},
         ResultCode::TIME_OUT,
         "IPPTShutterController: timeout while waiting for AutoFocus lock - stopping AutoFocus",
         {StartAutoFocus, StopAutoFocus}},
        {"never refreshed, continuous",
         Road::USB,
         1,
         false,
         {},
         {},
         {},
         ResultCode::TIME_OUT,
         "IPPTShutterController: timeout while waiting for AutoFocus lock - stopping AutoFocus",
         {StartAutoFocus, StopAutoFocus}},
        {"continuous, searching",
         Road::NETWORK,
         1,
         true,
         {},
         {Searching},
         {},
         ResultCode::SUCCESS,
         took + "1510ms and focus was SEARCHING",
         {StartAutoFocus, InitiateCapture}},
        {"found left over",
         Road::NETWORK,
         0,
         true,
         Found,
         {},
         {},
         ResultCode::SUCCESS,
         took + "0ms and focus was FOUND",
         {StartAutoFocus, InitiateCapture}},
        {"already focusing",
         Road::NETWORK,
         0,
         true,
         {},
         {Found},
         0x201E,
         ResultCode::SUCCESS,
         took + "10ms and focus was FOUND",
         {StartAutoFocus, InitiateCapture}},
        {"state 7",
         Road::NETWORK,
         0,
         true,
         {},
         {7},
         {},
         ResultCode::SUCCESS,
         took + "10ms and focus was UNKNOWN",
         {StartAutoFocus, InitiateCapture}},
        {"reads on USB",
         Road::USB,
         0,
         true,
         {},
         {Found},
         {},
         ResultCode::SUCCESS,
         took + "10ms and focus was FOUND",
         {StartAutoFocus, InitiateCapture}},
    };
    for (const auto& c : cases) {
        ShutterSettings settings;
        settings.focus = c.focus;
        ShutterRig rig(c.road, settings);
        ASSERT_TRUE(rig.connected) << c.name;
        if (c.liveView) {
            ASSERT_TRUE(rig.enableLiveView()) << c.name;
        }
        if (c.leftOver) {
            ASSERT_TRUE(rig.setAutoFocusState(*c.leftOver)) << c.name;
        }
        rig.takeRequests();
        if (c.startAnswer) rig.camera->injectFault(0x9016, simcam::Fault::respond(*c.startAnswer));
        if (c.road == Road::NETWORK) {
            rig.camera->update([&](simcam::CameraState&) {
                rig.control->autoFocusScript = {c.script.begin(), c.script.end()};
                rig.control->autoFocusing = c.startAnswer.has_value(); // answering 0x201E, it already focuses
            });
            rig.time.setHook([&rig](size_t) { rig.stepAndWait(); });
        } else if (!c.script.empty()) {
            // No camera event reaches the library on USB: the phase's own read, queued before its pause, finds it.
            rig.setSetting(simcam::prop::AutoFocusState, c.script.front());
            const auto expected = autoFocusStateOf(c.script.front());
            rig.time.setHook(
                [&rig, expected](size_t) { waitUntil([&] { return rig.service->getAutoFocusState() == expected; }); });
        }

        const auto answer = press(rig);
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->code, c.code) << c.name;
        if (c.code == ResultCode::TIME_OUT) {
            EXPECT_EQ(answer->message, "could not acquire AutoFocus") << c.name;
            EXPECT_EQ(rig.time.paused(), 8010ms) << c.name << ": the first pass beyond 8,000 ms";
        }
        EXPECT_TRUE(rig.log.waitFor(c.line, 0ms)) << c.name;
        EXPECT_EQ(rig.takeRequests(), c.requests) << c.name;
        ASSERT_EQ(release(rig)->code, ResultCode::SUCCESS) << c.name;
        EXPECT_EQ(rig.takeRequests(), Requests{StopAutoFocus}) << c.name << ": the release stops autofocus";
    }
}

// What the camera receives for a press and its release, by the settings the press reads.
TEST(Shutter, PressAndReleaseSendWhatTheSettingsAsk) {
    struct Case {
        std::string name;
        int64_t program;
        int64_t drive;
        Requests pressed;
        Requests released;
    };
    const std::vector<Case> cases{
        {"bulb with continuous drive", 512, 5, {{0x9019, 0}}, {{0x9019, 1}}},
        {"single shot", 1, 0, {InitiateCapture}, {}},
        {"continuous fast", 1, 7, {{0x901A, 0}}, {{0x901A, 1}}},
        {"interval is no series", 1, 2, {InitiateCapture}, {}},
    };
    for (const auto& c : cases) {
        ShutterSettings settings;
        settings.program = c.program;
        settings.drive = c.drive;
        settings.focus = 2; // manual focus: no autofocus phase
        ShutterRig rig(Road::USB, settings);
        ASSERT_TRUE(rig.connected) << c.name;
        EXPECT_EQ(press(rig)->code, ResultCode::SUCCESS) << c.name;
        EXPECT_EQ(rig.takeRequests(), c.pressed) << c.name;
        EXPECT_EQ(press(rig)->message,
                  "refusing to pressShutter because a capture is already in progress. waiting for releaseShutter")
            << c.name;
        EXPECT_EQ(release(rig)->code, ResultCode::SUCCESS) << c.name;
        EXPECT_EQ(rig.takeRequests(), c.released) << c.name;
        EXPECT_EQ(press(rig)->code, ResultCode::SUCCESS) << c.name << ": the release ended the press";
    }
}

// In video mode the shutter toggles the recording; a release sends nothing. On USB nothing but the controller tells
// the state that a recording runs.
TEST(Shutter, VideoPressesStartAndStopTheRecordingOnBothRoads) {
    for (const auto road : {Road::USB, Road::NETWORK}) {
        ShutterRig rig(road);
        ASSERT_TRUE(rig.connected && toVideo(rig)) << road;
        ASSERT_EQ(press(rig)->code, ResultCode::SUCCESS) << road;
        EXPECT_TRUE(rig.service->isRecordingVideo()) << road;
        EXPECT_EQ(release(rig)->code, ResultCode::SUCCESS) << road;
        ASSERT_EQ(press(rig)->code, ResultCode::SUCCESS) << road;
        // On the network road the camera's stream events set the state too, each from a read answered on a thread
        // of its own, in no fixed order.
        if (road == Road::USB) {
            EXPECT_FALSE(rig.service->isRecordingVideo());
        }
        EXPECT_EQ(rig.takeRequests(), (Requests{{0x901B, 0}, {0x901B, 1}})) << road;
        EXPECT_EQ(simcam::snapshotLiveView(*rig.camera, rig.liveView).recordingSwitches, 2u) << road;
    }
}

TEST(Shutter, DisablingLiveViewStopsTheRecordingFirstAndAnswersOnce) {
    ShutterRig rig(Road::USB);
    ASSERT_TRUE(rig.connected && rig.enableLiveView() && toVideo(rig));
    ASSERT_EQ(press(rig)->code, ResultCode::SUCCESS);
    rig.takeRequests();
    const auto waiter = std::make_shared<ResultWaiter>();
    rig.service->disableLiveView(waiter);
    ASSERT_EQ(waiter->wait()->code, ResultCode::SUCCESS);
    EXPECT_EQ(rig.takeRequests(), (Requests{{0x901B, 1}, {0x901C, 1}}));
    libkavro::CompletionRegistry::completions().waitUntilIdle();
    EXPECT_EQ(waiter->count(), 1u);
    EXPECT_FALSE(rig.service->isRecordingVideo());
}

TEST(Shutter, OfTwoPressesAtOnceOneIsAccepted) {
    ShutterRig rig(Road::USB);
    ASSERT_TRUE(rig.connected);
    std::array<std::shared_ptr<ResultWaiter>, 2> waiters{std::make_shared<ResultWaiter>(),
                                                         std::make_shared<ResultWaiter>()};
    runTogether(2, [&](int thread) { rig.service->pressShutter(waiters[thread]); });
    std::vector<ResultCode> codes{waiters[0]->wait()->code, waiters[1]->wait()->code};
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<ResultCode>{ResultCode::SUCCESS, ResultCode::OPERATION_FAILED}));
    EXPECT_EQ(rig.takeRequests(), Requests{InitiateCapture});
}

// A focus point asked while a press's phase holds the shutter is refused at once, on the asking thread.
TEST(Shutter, AFocusPointDuringAPhaseIsRefusedAtOnce) {
    ShutterSettings settings;
    settings.focus = 0;
    ShutterRig rig(Road::NETWORK, settings);
    ASSERT_TRUE(rig.connected && rig.enableLiveView());
    rig.control->autoFocusScript = {Found};
    const auto refused = std::make_shared<ResultWaiter>();
    rig.time.setHook([&rig, refused](size_t) {
        rig.service->setFocusPoint({0.5F, 0.5F}, refused);
        rig.stepAndWait();
    });
    EXPECT_EQ(press(rig)->code, ResultCode::SUCCESS);
    ASSERT_EQ(refused->count(), 1u) << "answered before the phase went on";
    EXPECT_EQ(refused->wait()->message, "cannot setFocusPoint, another shutter operation is in progress");
    EXPECT_TRUE(simcam::snapshotControl(*rig.camera, rig.control).focusPositions.empty());
}

// The answer comes after the lock is released: a release, or a second video press, from inside the callback
// proceeds.
TEST(Shutter, ACallbackMayReleaseOrPressAgain) {
    for (const bool video : {false, true}) {
        ShutterRig rig(Road::USB);
        ASSERT_TRUE(rig.connected);
        if (video) {
            ASSERT_TRUE(toVideo(rig));
        }
        const auto inner = std::make_shared<ResultWaiter>();
        auto outer = std::make_shared<CallbackFunction>([&rig, inner, video](const libkavro::Result&) {
            if (video) {
                rig.service->pressShutter(inner);
            } else {
                rig.service->releaseShutter(inner);
            }
        });
        rig.service->pressShutter(outer);
        ASSERT_TRUE(inner->wait()) << video;
        EXPECT_EQ(inner->wait()->code, ResultCode::SUCCESS) << video;
        const Requests expected = video ? Requests{{0x901B, 0}, {0x901B, 1}} : Requests{InitiateCapture};
        EXPECT_EQ(rig.takeRequests(), expected) << video;
    }
}

// The camera holds the autofocus start: the phase gives up after its bound, answers once and frees the lock; the
// queue stops and the connection ends without waiting for it.
TEST(Shutter, AnUnansweredAutoFocusStartEndsThePhaseOnce) {
    ShutterSettings settings;
    settings.focus = 0;
    ShutterRig rig(Road::NETWORK, settings);
    ASSERT_TRUE(rig.connected && rig.enableLiveView());
    auto timing = rig.time.timing();
    timing.answerLimit = 50ms;
    rig.service->setShutterTiming(timing);
    const auto gate = std::make_shared<simcam::Gate>();
    simcam::Fault held;
    held.gate = gate;
    rig.camera->injectFault(0x9016, held);

    const auto waiter = std::make_shared<ResultWaiter>();
    rig.service->pressShutter(waiter);
    const auto answer = waiter->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message, "failed to start AutoFocus");
    const auto focus = std::make_shared<ResultWaiter>();
    rig.service->setFocusPoint({0.5F, 0.5F}, focus);
    EXPECT_EQ(focus->wait()->message, "refusing to setFocusPoint because a capture is in progress")
        << "the lock is free; the press stays until its release";

    const auto queue = rig.connection->getQueueService();
    std::thread stopping([&queue] { queue->stop(); });
    gate->open();
    stopping.join();
    auto ended = std::async(std::launch::async, [&rig] { rig.disconnect(); });
    EXPECT_EQ(ended.wait_for(WaitLimit), std::future_status::ready);
    libkavro::CompletionRegistry::completions().waitUntilIdle();
    EXPECT_EQ(waiter->count(), 1u);
}

// How long a press or a release may take to answer once its connection has gone.
constexpr auto GoneBound = 5000ms;

// A release asked while a press holds the shutter, then the connection goes (the press's reads held by the camera
// until the disconnect is under way): both answer once, within the bound, and the release's call returns.
TEST(Shutter, PressAndReleaseAnswerWhenTheConnectionGoesBetweenThem) {
    for (const auto road : {Road::USB, Road::NETWORK}) {
        ShutterRig rig(road);
        ASSERT_TRUE(rig.connected) << road;
        const auto gate = std::make_shared<simcam::Gate>();
        simcam::Fault held;
        held.gate = gate;
        rig.camera->injectFault(simcam::op::GetDevicePropDesc, held); // the press's first read
        const auto service = rig.service;
        const auto pressed = std::make_shared<ResultWaiter>();
        const auto released = std::make_shared<ResultWaiter>();
        service->pressShutter(pressed);
        ASSERT_TRUE(gate->waitUntilReached(WaitLimit)) << road;
        auto releasing = std::async(std::launch::async, [service, released] { service->releaseShutter(released); });
        std::thread ending([&rig] { rig.disconnect(); }); // waits for the read in flight: beside the gate
        gate->open();
        ending.join();
        returnedWithin(releasing, GoneBound, "releaseShutter after a disconnect");
        EXPECT_TRUE(pressed->wait(GoneBound)) << road;
        EXPECT_TRUE(released->wait(GoneBound)) << road;
        libkavro::CompletionRegistry::completions().waitUntilIdle();
        EXPECT_EQ(pressed->count(), 1u) << road;
        EXPECT_EQ(released->count(), 1u) << road;
    }
}

// The connection goes during a press's autofocus phase while a release waits for the shutter: the phase ends at
// its next look (it neither runs to its limit nor waits for the stopped queue), the press answers
// OPERATION_FAILED, and the release answers once within the bound.
TEST(Shutter, TheAutoFocusPhaseEndsWithTheConnection) {
    ShutterSettings settings;
    settings.focus = 0;
    ShutterRig rig(Road::NETWORK, settings);
    ASSERT_TRUE(rig.connected && rig.enableLiveView());
    const auto service = rig.service;
    const auto released = std::make_shared<ResultWaiter>();
    std::future<void> releasing;
    std::atomic<size_t> pausesAtDisconnect{0};
    rig.time.setHook([&](size_t pause) {
        if (pause != 1) return;
        releasing = std::async(std::launch::async, [service, released] { service->releaseShutter(released); });
        std::thread([&rig] { rig.network->wrapper->disconnect(libkavro::DisconnectMethod::NORMAL); }).join();
        pausesAtDisconnect = pause;
    });
    const auto pressed = std::make_shared<ResultWaiter>();
    service->pressShutter(pressed);
    const auto answer = pressed->wait(GoneBound);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, ResultCode::OPERATION_FAILED);
    EXPECT_EQ(answer->message, "could not acquire auto focus");
    EXPECT_LE(rig.time.pauses(), pausesAtDisconnect + 1) << "the phase's look after the disconnect ends it";
    ASSERT_TRUE(releasing.valid());
    returnedWithin(releasing, GoneBound, "releaseShutter after a disconnect");
    EXPECT_TRUE(released->wait(GoneBound));
    libkavro::CompletionRegistry::completions().waitUntilIdle();
    EXPECT_EQ(pressed->count(), 1u);
    EXPECT_EQ(released->count(), 1u);
}

// The phase holds the last reference to the connection when the connection ends: the controller goes on the phase's
// own thread, which then answers once and ends.
TEST(Shutter, TheConnectionMayEndOnThePhasesThread) {
    ShutterSettings settings;
    settings.focus = 0;
    ShutterRig rig(Road::NETWORK, settings);
    ASSERT_TRUE(rig.connected && rig.enableLiveView());
    std::weak_ptr<libkavro::IPPTControlServiceImpl> service = rig.service;
    std::atomic<bool> phaseThreadHeldLast{false};
    Gate dropped;
    rig.time.setHook([&rig, &phaseThreadHeldLast, &dropped, service](size_t pause) {
        if (pause != 1) return;
        dropped.wait();
        std::thread([&rig] { rig.network->wrapper->disconnect(libkavro::DisconnectMethod::NORMAL); }).join();
        phaseThreadHeldLast = !service.expired();
    });
    const auto waiter = std::make_shared<ResultWaiter>();
    const auto callback =
        std::make_shared<CallbackFunction>([waiter](const libkavro::Result& result) { waiter->onResult(result); });
    rig.service->pressShutter(callback);
    rig.service.reset();
    rig.connection.reset();
    dropped.open();
    const auto answer = waiter->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message, "could not acquire auto focus");
    EXPECT_TRUE(phaseThreadHeldLast);
    EXPECT_TRUE(waitUntil([&] { return service.expired(); }));
    libkavro::CompletionRegistry::completions().waitUntilIdle();
    EXPECT_EQ(waiter->count(), 1u);
}

} // namespace
} // namespace kavro_test
