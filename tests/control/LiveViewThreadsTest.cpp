// Live view against simcam on both roads, through a real connect: the negotiation over the stream properties, the
// stream wait and its limit, the camera's rates, the worker's pacing and its one request at a time, and the frames'
// delivery and its end. Time is the test's: the worker and the stream wait pause through it.
#include "connection/ConnectionServiceImpl.h"
#include "control/IPPTControlServiceImpl.h"
#include "files/FileServiceImpl.h"
#include "library/LibKavroImpl.h"
#include "queue/engine/CompletionRegistry.h"
#include "queue/engine/QueueServiceImpl.h"
#include "settings/IPPTSettingServiceImpl.h"
#include "simcam/Codes.h"
#include "simcam/LiveViewOperations.h"
#include "support/ConnectRig.h"
#include "support/LogCapture.h"
#include "support/NetworkConnectRig.h"
#include "support/RaceTime.h"
#include "support/ResultWaiter.h"
#include "support/Road.h"
#include "support/TempDir.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kavro_test {
namespace {

using libkavro::CaptureMode;
using libkavro::EventType;
using libkavro::IPPTControlServiceImpl;
using libkavro::ResultCode;
using namespace std::chrono_literals;

// A model whose camera records video.
const std::string VideoModel = "KAVRO HESMO7";

// The time of the live view: a clock that moves when the test moves it, and pauses that are counted (with their
// periods) and last a real millisecond.
class LiveTime {
public:
    libkavro::LiveViewTiming timing() {
        libkavro::LiveViewTiming timing;
        timing.now = [this] {
            std::lock_guard lock(_mutex);
            return _now;
        };
        timing.pause = [this](std::chrono::milliseconds period) {
            {
                std::lock_guard lock(_mutex);
                _periods.push_back(period);
            }
            _changed.notify_all();
            std::this_thread::sleep_for(1ms);
        };
        timing.workerParked = [this] {
            {
                std::lock_guard lock(_mutex);
                ++_parks;
            }
            _changed.notify_all();
        };
        return timing;
    }
    void advance(std::chrono::milliseconds step) {
        std::lock_guard lock(_mutex);
        _now += step;
    }
    size_t pauses() const {
        std::lock_guard lock(_mutex);
        return _periods.size();
    }
    // True once `count` more pauses than now have begun; returns the last period then.
    std::optional<std::chrono::milliseconds> waitForPauses(size_t count) {
        std::unique_lock lock(_mutex);
        const size_t target = _periods.size() + count;
        if (!_changed.wait_for(lock, WaitLimit, [&] { return _periods.size() >= target; })) return std::nullopt;
        return _periods.back();
    }
    bool waitForPark() {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, WaitLimit, [&] { return _parks > 0; });
    }

private:
    mutable std::mutex _mutex; // guards everything below; a leaf lock
    std::condition_variable _changed;
    std::chrono::steady_clock::time_point _now = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<std::chrono::milliseconds> _periods;
    unsigned _parks = 0;
};

// Keeps the count of frames and the last frame's image size and metadata; can hold a delivery until released.
class FrameSink : public libkavro::StreamListener {
public:
    void onFrame(const libkavro::RawBuffer& image, const std::optional<libkavro::StreamMetadata>& metadata) override {
        std::unique_lock lock(_mutex);
        ++_frames;
        _lastSize = image.length();
        _lastMetadata = metadata;
        _changed.notify_all();
        _changed.wait(lock, [&] { return !_holding; });
    }
    bool waitForFrames(size_t count) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, WaitLimit, [&] { return _frames >= count; });
    }
    size_t frames() const {
        std::lock_guard lock(_mutex);
        return _frames;
    }
    size_t lastSize() const {
        std::lock_guard lock(_mutex);
        return _lastSize;
    }
    std::optional<libkavro::StreamMetadata> lastMetadata() const {
        std::lock_guard lock(_mutex);
        return _lastMetadata;
    }
    void hold(bool holding) {
        {
            std::lock_guard lock(_mutex);
            _holding = holding;
        }
        _changed.notify_all();
    }

private:
    mutable std::mutex _mutex; // guards everything below; a leaf lock
    std::condition_variable _changed;
    size_t _frames = 0;
    size_t _lastSize = 0;
    std::optional<libkavro::StreamMetadata> _lastMetadata;
    bool _holding = false;
};

// A connected simulated camera with live view on either road, the frames' sink and the live view's time.
struct LiveViewRig {
    explicit LiveViewRig(Road road, simcam::LiveViewScript script = {}, uint32_t frameRate = 30000,
                         std::chrono::milliseconds latency = 0ms)
        : road(road) {
        if (road == Road::USB) {
            usb = std::make_unique<ConnectRig>();
            camera = usb->camera;
            usb->setModel(VideoModel);
            usb->streamListener = frames;
        } else {
            network = std::make_unique<NetworkConnectRig>();
            camera = network->camera;
            simcam::DeviceInfo info;
            info.model = VideoModel;
            camera->setDeviceInfo(info);
            network->streamListener = frames;
        }
        liveView = simcam::registerLiveViewOperations(*camera, frameRate, std::move(script), latency);
        const auto update = road == Road::USB ? usb->connect(true, true, events) : network->connect(false, events);
        connected = update && update->code == ResultCode::SUCCESS;
        const auto wrapper = road == Road::USB ? usb->wrapper : network->wrapper;
        connection = wrapper->getDelegate();
        control = std::dynamic_pointer_cast<IPPTControlServiceImpl>(wrapper->getControlService());
        if (control) control->setTiming(time.timing());
        camera->clearLog();
    }
    ~LiveViewRig() {
        frames->hold(false);
        disconnect();
        libkavro::CompletionRegistry::completions().waitUntilIdle();
    }
    void disconnect() {
        control.reset();
        connection.reset();
        if (usb) usb->wrapper->disconnect(libkavro::DisconnectMethod::NORMAL);
        if (network) network->wrapper->disconnect(libkavro::DisconnectMethod::NORMAL);
    }

    std::optional<libkavro::Result> enable() {
        const auto waiter = std::make_shared<ResultWaiter>();
        control->enableLiveView(waiter);
        return waiter->wait(WaitLimit);
    }
    // The live-view requests the camera received, in order: switches, stream property reads and writes, GetStreamInfo.
    // On the network road the camera's DevicePropChanged events add reads of their own, so reads are left out there
    // but for the frame rate's.
    std::vector<std::pair<uint16_t, std::optional<uint32_t>>> negotiation() {
        std::vector<std::pair<uint16_t, std::optional<uint32_t>>> kept;
        for (const auto& command : takeCommands(*camera)) {
            const bool streamProperty = command.second && *command.second >= 0x5020 && *command.second <= 0x5025;
            if (command.first == simcam::vop::KAControlPhotoLiveView ||
                command.first == simcam::vop::KAControlVideoRecording || command.first == simcam::op::GetStreamInfo ||
                (command.first == simcam::op::SetDevicePropValue && streamProperty) ||
                (command.first == simcam::op::GetDevicePropValue && streamProperty &&
                 (road == Road::USB || command.second == simcam::prop::VideoFrameRate)))
                kept.push_back(command);
        }
        return kept;
    }
    uint32_t property(uint16_t code) {
        uint32_t value = 0;
        camera->update([&](simcam::CameraState& state) {
            value = static_cast<uint32_t>(std::get<uint64_t>(state.properties[code].current.value));
        });
        return value;
    }
    // Sets a stream property as the camera would, with its DevicePropChanged.
    void changeProperty(uint16_t code, simcam::PtpValue value) {
        camera->update([&](simcam::CameraState& state) {
            state.properties[code].current = value;
            state.queueEvent(simcam::ev::DevicePropChanged, {code});
        });
    }
    size_t reads(uint16_t property) {
        size_t count = 0;
        for (const auto& container : camera->received()) {
            const auto params = container.params();
            if (container.type == simcam::ContainerType::COMMAND && container.code == simcam::op::GetDevicePropValue &&
                !params.empty() && params.front() == property)
                ++count;
        }
        return count;
    }

    const Road road;
    ScopedLogCapture log;
    LiveTime time;
    std::shared_ptr<FrameSink> frames = std::make_shared<FrameSink>();
    std::shared_ptr<EventCollector> events = std::make_shared<EventCollector>();
    std::unique_ptr<ConnectRig> usb;
    std::unique_ptr<NetworkConnectRig> network;
    std::shared_ptr<simcam::Camera> camera;
    std::shared_ptr<simcam::LiveView> liveView;
    bool connected = false;
    std::shared_ptr<libkavro::ConnectionServiceImpl> connection;
    std::shared_ptr<IPPTControlServiceImpl> control;
};

using Commands = std::vector<std::pair<uint16_t, std::optional<uint32_t>>>;

TEST(LiveView, EnableAndDisableNegotiateTheStreamOfTheCaptureMode) {
    for (const auto road : {Road::USB, Road::NETWORK}) {
        for (const auto mode : {CaptureMode::PHOTO, CaptureMode::VIDEO}) {
            LiveViewRig rig(road);
            ASSERT_TRUE(rig.connected && rig.control) << road;
            const auto modeSet = std::make_shared<ResultWaiter>();
            rig.control->setCaptureMode(mode, modeSet);
            ASSERT_EQ(modeSet->wait()->code, ResultCode::SUCCESS) << road;
            rig.negotiation(); // the mode change's own switches
            const bool video = mode == CaptureMode::VIDEO;

            ASSERT_EQ(rig.enable()->code, ResultCode::SUCCESS) << road << " " << mode;
            Commands expected{
                {video ? simcam::vop::KAControlVideoRecording : simcam::vop::KAControlPhotoLiveView, video ? 2 : 0},
                {simcam::op::GetDevicePropValue, 0x5020},
                {simcam::op::SetDevicePropValue, 0x5021},
                {simcam::op::GetDevicePropValue, 0x5021},
                {simcam::op::GetDevicePropValue, 0x5025},
                {simcam::op::GetStreamInfo, 1}};
            if (road == Road::NETWORK) expected = {expected[0], expected[2], expected[4], expected[5]};
            EXPECT_EQ(rig.negotiation(), expected) << road << " " << mode;
            EXPECT_EQ(rig.property(0x5021), video ? 0x30001u : 0x20001u);
            ASSERT_TRUE(rig.frames->waitForFrames(2)) << road;
            EXPECT_EQ(rig.frames->lastSize(), 1024u);
            ASSERT_TRUE(rig.frames->lastMetadata() && rig.frames->lastMetadata()->liveExposureData);
            EXPECT_EQ(rig.control->getStreamFrameRate(), 30);

            const auto disabled = std::make_shared<ResultWaiter>();
            rig.control->disableLiveView(disabled);
            ASSERT_EQ(disabled->wait()->code, ResultCode::SUCCESS);
            const Commands off{{simcam::vop::KAControlPhotoLiveView, 1}, {simcam::op::SetDevicePropValue, 0x5021}};
            EXPECT_EQ(rig.negotiation(), off) << road << " " << mode;
            EXPECT_EQ(rig.property(0x5021), 0u);
            // On the network road the camera's own event about its stream, which the switch ended, clears it.
            if (road == Road::USB) {
                EXPECT_TRUE(rig.control->isLiveViewRunning()) << "a disable leaves the flag";
            }
        }
    }
}

// Supported streams of 0 park the enable; a recording stream does not resume it (and makes the live values
// read-only), a live-view stream does, and the enable then reads the property again.
TEST(LiveView, OnlyALiveViewStreamResumesAParkedEnable) {
    simcam::LiveViewScript script;
    script.streamAfterReads.reset();
    LiveViewRig rig(Road::NETWORK, script);
    ASSERT_TRUE(rig.connected);
    const auto settings =
        std::dynamic_pointer_cast<libkavro::IPPTSettingServiceImpl>(rig.connection->getSettingService());
    ASSERT_TRUE(settings);
    const auto waiter = std::make_shared<ResultWaiter>();
    rig.control->enableLiveView(waiter);
    ASSERT_TRUE(rig.log.waitFor("IPPTControlServiceImpl: waiting for DevicePropChanged event.."));

    rig.changeProperty(0x5020, simcam::PtpValue::u32(0x10001));
    ASSERT_TRUE(rig.log.waitFor("IPPTControlServiceImpl: supported streams changed to 65537"));
    ASSERT_TRUE(rig.log.waitFor("IPPTControlServiceImpl: sending LiveViewResumed")) << "the state is set before";
    EXPECT_TRUE(settings->isSettingReadOnly(libkavro::SettingType::SENSITIVITY)) << "a recording makes them read-only";
    EXPECT_EQ(rig.control->getCaptureMode(), CaptureMode::VIDEO);
    EXPECT_EQ(waiter->count(), 0u);

    rig.changeProperty(0x5020, simcam::PtpValue::u32(0x20001));
    ASSERT_EQ(waiter->wait()->code, ResultCode::SUCCESS);
    EXPECT_EQ(rig.reads(0x5020), 4u) << "park, two event reads, one read again after the resume";
    EXPECT_FALSE(settings->isSettingReadOnly(libkavro::SettingType::SENSITIVITY));
    EXPECT_EQ(rig.control->getCaptureMode(), CaptureMode::PHOTO);
}

TEST(LiveView, OnUsbTheParkedEnableAsksAgainUntilTheStreamComes) {
    simcam::LiveViewScript script;
    script.streamAfterReads = 3;
    LiveViewRig rig(Road::USB, script);
    ASSERT_TRUE(rig.connected);
    ASSERT_EQ(rig.enable()->code, ResultCode::SUCCESS);
    EXPECT_EQ(rig.reads(0x5020), 3u);
}

TEST(LiveView, NoStreamEndsTheEnableOnceWithTimeOut) {
    for (const auto road : {Road::USB, Road::NETWORK}) {
        simcam::LiveViewScript script;
        script.streamAfterReads.reset();
        LiveViewRig rig(road, script);
        ASSERT_TRUE(rig.connected);
        const auto waiter = std::make_shared<ResultWaiter>();
        rig.control->enableLiveView(waiter);
        // The stream wait pauses once the enable has parked, and so has seen the time of its first park.
        ASSERT_TRUE(rig.time.waitForPauses(1)) << road;
        rig.time.advance(IPPTControlServiceImpl::StreamWaitLimit);
        const auto answer = waiter->wait();
        ASSERT_TRUE(answer) << road;
        ASSERT_EQ(answer->code, ResultCode::TIME_OUT) << road;
        rig.disconnect();
        libkavro::CompletionRegistry::completions().waitUntilIdle();
        EXPECT_EQ(waiter->count(), 1u) << road;
        EXPECT_EQ(rig.frames->frames(), 0u);
    }
}

// The camera's rate in thousandths: whole frames per second within 16 bits, and the worker's period from it.
TEST(LiveView, TheCamerasRateSetsTheWorkersPeriod) {
    struct Case {
        uint32_t rate;
        int16_t fps;
        std::chrono::milliseconds period;
    };
    const std::vector<Case> cases{{30000, 30, 33ms}, {29970, 29, 34ms},      {0, 29, 34ms} /* kept */,
                                  {500, 0, 1000ms},  {5'000'000, 5000, 1ms}, {40'000'000, 32767, 1ms}};
    LiveViewRig rig(Road::USB);
    ASSERT_TRUE(rig.connected);
    for (const auto& c : cases) {
        rig.camera->update(
            [&](simcam::CameraState& state) { state.properties[0x5025].current = simcam::PtpValue::u32(c.rate); });
        ASSERT_EQ(rig.enable()->code, ResultCode::SUCCESS) << c.rate;
        EXPECT_EQ(rig.control->getStreamFrameRate(), c.fps) << c.rate;
        EXPECT_EQ(rig.time.waitForPauses(2), c.period) << c.rate;
    }
}

TEST(LiveView, AFirstRateOfZeroStillBringsFrames) {
    LiveViewRig rig(Road::USB, {}, 0);
    ASSERT_TRUE(rig.connected);
    ASSERT_EQ(rig.enable()->code, ResultCode::SUCCESS);
    EXPECT_EQ(rig.control->getStreamFrameRate(), -1);
    EXPECT_EQ(rig.time.waitForPauses(2), IPPTControlServiceImpl::UnknownRatePeriod);
    EXPECT_TRUE(rig.frames->waitForFrames(2));
}

TEST(LiveView, ARateOfTheWrongLengthFailsTheEnableOnce) {
    LiveViewRig rig(Road::USB);
    ASSERT_TRUE(rig.connected);
    rig.camera->update(
        [](simcam::CameraState& state) { state.properties[0x5025].current = simcam::PtpValue::u16(30); });
    const auto waiter = std::make_shared<ResultWaiter>();
    rig.control->enableLiveView(waiter);
    ASSERT_EQ(waiter->wait()->code, ResultCode::OPERATION_FAILED);
    rig.disconnect();
    libkavro::CompletionRegistry::completions().waitUntilIdle();
    EXPECT_EQ(waiter->count(), 1u);
    EXPECT_EQ(rig.frames->frames(), 0u);
}

TEST(LiveView, ZoomAndDisableWorkWithoutLiveView) {
    LiveViewRig rig(Road::USB);
    ASSERT_TRUE(rig.connected);
    const auto zoom = std::make_shared<ResultWaiter>();
    const auto centre = std::make_shared<ResultWaiter>();
    const auto disabled = std::make_shared<ResultWaiter>();
    rig.control->cycleLiveViewZoom(zoom);
    rig.control->setZoomedLiveViewCenterPosition({12, -3}, centre);
    rig.control->disableLiveView(disabled);
    EXPECT_EQ(zoom->wait()->code, ResultCode::SUCCESS);
    EXPECT_EQ(centre->wait()->code, ResultCode::SUCCESS);
    EXPECT_EQ(disabled->wait()->code, ResultCode::SUCCESS);
    const auto state = simcam::snapshotLiveView(*rig.camera, rig.liveView);
    EXPECT_EQ(state.zoomCycles, 1u);
    EXPECT_EQ(state.centrePositions, (std::vector<std::pair<int32_t, int32_t>>{{12, -3}}));
    const Commands off{{simcam::vop::KAControlPhotoLiveView, 1}, {simcam::op::SetDevicePropValue, 0x5021}};
    EXPECT_EQ(rig.negotiation(), off);
    for (const auto& message : rig.log.takeMessages())
        EXPECT_NE(message, "IPPTControlServiceImpl: stopping stream worker..");
}

TEST(LiveView, TheWorkerAsksForOneFrameAtATime) {
    LiveViewRig rig(Road::USB);
    ASSERT_TRUE(rig.connected);
    const auto gate = std::make_shared<simcam::Gate>();
    simcam::Fault held;
    held.gate = gate;
    rig.camera->injectFault(simcam::vop::KAGetStreamData, held);
    ASSERT_EQ(rig.enable()->code, ResultCode::SUCCESS);
    ASSERT_TRUE(gate->waitUntilReached(WaitLimit));
    ASSERT_TRUE(rig.time.waitForPauses(3)) << "the worker goes on passing while the camera holds the frame";
    EXPECT_EQ(rig.connection->getQueueService()->getQHandler()->countTasksByTag(libkavro::QTask::Tag::LIVE_VIEW_STREAM),
              1u);
    gate->open();
    EXPECT_TRUE(rig.frames->waitForFrames(2));
}

// The camera pauses its stream: the worker waits without a pass until it streams again.
TEST(LiveView, APausedStreamCostsTheWorkerNothing) {
    LiveViewRig rig(Road::NETWORK);
    ASSERT_TRUE(rig.connected);
    ASSERT_EQ(rig.enable()->code, ResultCode::SUCCESS);
    ASSERT_TRUE(rig.frames->waitForFrames(1));
    rig.changeProperty(0x5020, simcam::PtpValue::u32(0));
    ASSERT_TRUE(rig.time.waitForPark());
    const size_t pauses = rig.time.pauses();
    ASSERT_TRUE(rig.events->waitFor(EventType::LIVE_VIEW_PAUSED, WaitLimit));
    const size_t frames = rig.frames->frames();
    EXPECT_EQ(rig.time.pauses(), pauses);
    rig.changeProperty(0x5020, simcam::PtpValue::u32(0x20001));
    ASSERT_TRUE(rig.events->waitFor(EventType::LIVE_VIEW_RESUMED, WaitLimit));
    EXPECT_TRUE(rig.frames->waitForFrames(frames + 2));
}

TEST(LiveView, AFrameAfterTheStopIsNeitherDeliveredNorCounted) {
    LiveViewRig rig(Road::USB);
    ASSERT_TRUE(rig.connected);
    ASSERT_EQ(rig.enable()->code, ResultCode::SUCCESS);
    ASSERT_TRUE(rig.frames->waitForFrames(1));
    const auto gate = std::make_shared<simcam::Gate>();
    simcam::Fault held;
    held.gate = gate;
    rig.camera->injectFault(simcam::vop::KAGetStreamData, held);
    ASSERT_TRUE(gate->waitUntilReached(WaitLimit));
    rig.control->stopStreamWorkerLoop();
    const size_t delivered = rig.frames->frames();
    const auto lastFrame = rig.control->getLastFrameTime();
    const size_t sent = simcam::snapshotLiveView(*rig.camera, rig.liveView).framesSent;
    gate->open();
    // Once the frame's task has left the queue its handler has been started; then wait for it to end.
    const auto handler = rig.connection->getQueueService()->getQHandler();
    ASSERT_TRUE(
        waitUntil([&] { return handler->countTasksByTag(libkavro::QTask::Tag::LIVE_VIEW_STREAM) == 0; }, WaitLimit));
    libkavro::CompletionRegistry::completions().waitUntilIdle();
    EXPECT_EQ(simcam::snapshotLiveView(*rig.camera, rig.liveView).framesSent, sent) << "no request after the stop";
    EXPECT_EQ(rig.frames->frames(), delivered);
    EXPECT_EQ(rig.control->getLastFrameTime(), lastFrame);
}

// A frame is being delivered while the connection ends and drops the service: the delivery ends, the service goes
// after it, and nothing touches it afterwards.
TEST(LiveView, TheServiceGoesWithAFrameInFlight) {
    LiveViewRig rig(Road::USB);
    ASSERT_TRUE(rig.connected);
    rig.frames->hold(true);
    ASSERT_EQ(rig.enable()->code, ResultCode::SUCCESS);
    ASSERT_TRUE(rig.frames->waitForFrames(1));
    std::weak_ptr<IPPTControlServiceImpl> service = rig.control;
    std::thread ending([&rig] { rig.disconnect(); });
    ASSERT_TRUE(rig.log.waitFor("IPPTControlServiceImpl: stopping stream worker.."));
    rig.frames->hold(false);
    ending.join();
    libkavro::CompletionRegistry::completions().waitUntilIdle();
    EXPECT_TRUE(service.expired());
    EXPECT_EQ(rig.frames->frames(), 1u);
}

// `stop` is final: an enable whose last request the camera answers after it answers OPERATION_FAILED and starts
// no worker.
TEST(LiveView, AnEnableThatCompletesAfterTheStopFails) {
    for (const auto road : {Road::USB, Road::NETWORK}) {
        LiveViewRig rig(road);
        ASSERT_TRUE(rig.connected) << road;
        const auto gate = std::make_shared<simcam::Gate>();
        simcam::Fault held;
        held.gate = gate;
        rig.camera->injectFault(simcam::op::GetStreamInfo, held);
        const auto waiter = std::make_shared<ResultWaiter>();
        rig.control->enableLiveView(waiter);
        ASSERT_TRUE(gate->waitUntilReached(WaitLimit)) << road;
        rig.control->stop();
        gate->open();
        const auto answer = waiter->wait();
        ASSERT_TRUE(answer) << road;
        EXPECT_EQ(answer->code, ResultCode::OPERATION_FAILED) << road;
        for (const auto& message : rig.log.takeMessages())
            EXPECT_NE(message, "IPPTControlServiceImpl: starting stream worker..") << road;
        EXPECT_EQ(simcam::snapshotLiveView(*rig.camera, rig.liveView).framesSent, 0u) << road;
        EXPECT_EQ(rig.frames->frames(), 0u) << road;
    }
}

// The last request wins: a disable asked while an enable is still on its way (its last request held by the camera,
// or parked for the stream) answers SUCCESS, and the enable then answers OPERATION_FAILED, starts no worker and
// asks for no frame.
TEST(LiveView, AnEnableOvertakenByADisableStartsNothing) {
    struct Case {
        std::string name;
        Road road;
        bool parked;
    };
    for (const auto& c : {Case{"usb", Road::USB, false}, Case{"network", Road::NETWORK, false},
                          Case{"network, parked", Road::NETWORK, true}}) {
        simcam::LiveViewScript script;
        if (c.parked) script.streamAfterReads.reset();
        LiveViewRig rig(c.road, script);
        ASSERT_TRUE(rig.connected) << c.name;
        const auto gate = std::make_shared<simcam::Gate>();
        simcam::Fault held;
        held.gate = gate;
        if (!c.parked) rig.camera->injectFault(simcam::op::GetStreamInfo, held);
        const auto enabled = std::make_shared<ResultWaiter>();
        const auto disabled = std::make_shared<ResultWaiter>();
        rig.control->enableLiveView(enabled);
        if (c.parked) {
            ASSERT_TRUE(rig.log.waitFor("IPPTControlServiceImpl: waiting for DevicePropChanged event.."));
        } else {
            ASSERT_TRUE(gate->waitUntilReached(WaitLimit)) << c.name;
        }
        rig.control->disableLiveView(disabled);
        gate->open();
        if (c.parked) {
            ASSERT_EQ(disabled->wait()->code, ResultCode::SUCCESS);
            rig.changeProperty(0x5020, simcam::PtpValue::u32(0x20001)); // the stream comes after all
        }
        const auto enableAnswer = enabled->wait();
        ASSERT_TRUE(enableAnswer) << c.name;
        EXPECT_EQ(enableAnswer->code, ResultCode::OPERATION_FAILED) << c.name;
        EXPECT_EQ(disabled->wait()->code, ResultCode::SUCCESS) << c.name;
        libkavro::CompletionRegistry::completions().waitUntilIdle();
        for (const auto& message : rig.log.takeMessages())
            EXPECT_NE(message, "IPPTControlServiceImpl: starting stream worker..") << c.name;
        EXPECT_EQ(simcam::snapshotLiveView(*rig.camera, rig.liveView).framesSent, 0u) << c.name;
        EXPECT_EQ(rig.frames->frames(), 0u) << c.name;
        EXPECT_EQ(enabled->count(), 1u) << c.name;
        EXPECT_EQ(disabled->count(), 1u) << c.name;
    }
}

// A cancel reaches a parked enable at once on both roads: on the network road no poll would resume it.
TEST(LiveView, ACancelledParkedEnableFailsAtOnce) {
    for (const auto road : {Road::USB, Road::NETWORK}) {
        simcam::LiveViewScript script;
        script.streamAfterReads.reset();
        LiveViewRig rig(road, script);
        ASSERT_TRUE(rig.connected) << road;
        const auto waiter = std::make_shared<ResultWaiter>();
        const auto handle = rig.control->enableLiveView(waiter);
        ASSERT_TRUE(handle) << road;
        ASSERT_TRUE(rig.log.waitFor("IPPTControlServiceImpl: waiting for DevicePropChanged event..")) << road;
        handle->cancel();
        const auto answer = waiter->wait(300ms);
        ASSERT_TRUE(answer) << road << ": no answer within 300 ms";
        EXPECT_EQ(answer->code, ResultCode::OPERATION_FAILED) << road;
        rig.disconnect();
        libkavro::CompletionRegistry::completions().waitUntilIdle();
        EXPECT_EQ(waiter->count(), 1u) << road;
    }
}

// An unplugged camera is a lost connection on either road: told once and within seconds, and the live-view worker
// stops asking, so the log holds a few lines instead of two for each of its requests.
TEST(LiveView, AnUnplugDuringLiveViewIsALossToldOnce) {
    for (const Road road : {Road::USB, Road::NETWORK}) {
        SCOPED_TRACE(road);
        LiveViewRig rig(road);
        ASSERT_TRUE(rig.connected);
        const auto enabled = rig.enable();
        ASSERT_TRUE(enabled && enabled->code == ResultCode::SUCCESS);
        ASSERT_TRUE(rig.frames->waitForFrames(3));
        rig.log.takeLines();

        rig.camera->unplug();
        EXPECT_TRUE(rig.events->waitFor(libkavro::EventType::CAMERA_CONNECTION_LOST, 5s));
        EXPECT_TRUE(waitUntil(
            [&] { return rig.connection->getConnectionState() == libkavro::ConnectionState::NOT_CONNECTED; }, 5s));
        EXPECT_TRUE(rig.log.waitFor("IPPTControlServiceImpl: stream worker finished", 5s));
        const auto lines = rig.log.takeLines();
        const auto errors = std::count_if(lines.begin(), lines.end(),
                                          [](const LogLine& line) { return line.level == libkavro::LogLevel::ERROR; });
        EXPECT_LE(errors, 8);
        EXPECT_EQ(rig.events->count(libkavro::EventType::CAMERA_CONNECTION_LOST), 1u);
    }
}

// How a running live view loses its connection.
enum class Drop {
    LIBRARY_OBJECT,     // the library object let go: its destructor drops the connection without a disconnect
    CONNECTION_SERVICE, // the connection entry let go without a disconnect
    DISCONNECT,
    UNPLUG
};

std::ostream& operator<<(std::ostream& out, Drop drop) {
    constexpr const char* Names[] = {"library object let go", "connection service let go", "disconnect", "unplug"};
    return out << Names[static_cast<int>(drop)];
}

// Each way of dropping runs rounds for the race time, and at least this many: a round costs from 50 ms (optimised)
// to 300 ms (ThreadSanitizer), so the sanitizer trees still judge several.
constexpr int MinimumDropRounds = 5;

size_t threadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// How long the services may take to end after the drop.
constexpr auto DropLimit = 2s;

// One round: a camera on `road` streams at its fastest rate through a library object or a bare connection entry,
// the test lets go of everything it held but the entry, and `drop` ends the connection. Every service is destroyed
// within the limit; the threads are counted once the camera has gone too. Empty when the round held, else what
// went wrong. The rigs share `database`: building the settings database was most of a round's cost, and the
// library object of a LIBRARY_OBJECT round still builds its own.
std::optional<std::string> dropRound(Road road, Drop drop, const std::shared_ptr<SettingsDatabase>& database) {
    std::unique_ptr<ConnectRig> usb;
    std::unique_ptr<NetworkConnectRig> network;
    std::shared_ptr<simcam::Camera> camera;
    const auto frames = std::make_shared<FrameSink>();
    if (road == Road::USB) {
        usb =
            std::make_unique<ConnectRig>(libkavro::Configuration{}, simcam::SimUSBCameraDelegate::Options{}, database);
        camera = usb->camera;
    } else {
        network = std::make_unique<NetworkConnectRig>(simcam::PtpIpServer::Options{}, libkavro::Timing{}, database);
        camera = network->camera;
    }
    simcam::registerLiveViewOperations(*camera, 1'000'000); // 1,000 fps: the worker's shortest period
    TempDir libraryFolder;
    std::shared_ptr<libkavro::LibKavroImpl> library;
    std::shared_ptr<libkavro::ConnectionServiceWrapper> entry;
    if (drop == Drop::LIBRARY_OBJECT) {
        library = std::make_shared<libkavro::LibKavroImpl>(
            libraryFolder.path().string(), libraryFolder.path().string(), std::make_shared<RecordingLogClient>(),
            nullptr, std::make_shared<libkavro::FileServiceImpl>(libraryFolder.path(), std::nullopt), nullptr,
            std::map<libkavro::FeatureFlag, std::set<libkavro::CameraModel>>{}, false, false,
            network ? network->factory : nullptr, usb ? usb->delegate : nullptr);
        entry = std::dynamic_pointer_cast<libkavro::ConnectionServiceWrapper>(library->getConnectionService());
    } else {
        entry = usb ? usb->wrapper : network->wrapper;
    }
    if (usb) usb->wrapper.reset();
    if (network) network->wrapper.reset();

    libkavro::CameraInfo info;
    info.usb = road == Road::USB;
    info.name = road == Road::USB ? SimCameraRig::description.deviceName : PlainModel;
    const auto progress = std::make_shared<ProgressRecorder>();
    entry->connect(info, road == Road::USB ? "libkavro-usb" : "libkavro-ptpip", nullptr, frames, nullptr, true,
                   progress);
    if (progress->finalUpdates().size() != 1 || progress->finalUpdates().front().code != ResultCode::SUCCESS)
        return "no connect";
    std::weak_ptr<libkavro::ConnectionServiceImpl> connection = entry->getDelegate();
    std::weak_ptr<IPPTControlServiceImpl> control =
        std::dynamic_pointer_cast<IPPTControlServiceImpl>(entry->getControlService());
    {
        const auto service = control.lock();
        if (!service) return "no control service";
        const auto enabled = std::make_shared<ResultWaiter>();
        service->enableLiveView(enabled);
        const auto answer = enabled->wait(WaitLimit);
        if (!answer || answer->code != ResultCode::SUCCESS) return "no live view";
    }
    if (!frames->waitForFrames(3)) return "no frames";

    const auto dropped = std::chrono::steady_clock::now();
    switch (drop) {
    case Drop::LIBRARY_OBJECT:
        entry.reset();
        library.reset();
        break;
    case Drop::CONNECTION_SERVICE: entry.reset(); break;
    case Drop::DISCONNECT: entry->disconnect(libkavro::DisconnectMethod::NORMAL); break;
    case Drop::UNPLUG: camera->unplug(); break;
    }
    if (drop == Drop::UNPLUG) {
        // On either road the loss ends the connection.
        if (!waitUntil([&] { return entry->getConnectionState() == libkavro::ConnectionState::NOT_CONNECTED; },
                       DropLimit)) {
            return "the loss was not noticed";
        }
        entry.reset();
    }
    const auto left = DropLimit - (std::chrono::steady_clock::now() - dropped);
    if (!waitUntil([&] { return connection.expired() && control.expired(); },
                   std::chrono::duration_cast<std::chrono::milliseconds>(left)))
        return connection.expired() ? "the control service was not destroyed in time"
                                    : "the connection was not destroyed in time";
    return std::nullopt;
}

// A round on a thread of its own, so that one that hangs ends the program with its name instead of the test run's
// time limit.
std::optional<std::string> guardedDropRound(Road road, Drop drop, const std::shared_ptr<SettingsDatabase>& database) {
    std::packaged_task<std::optional<std::string>()> round(
        [road, drop, &database] { return dropRound(road, drop, database); });
    auto outcome = round.get_future();
    std::thread runner(std::move(round));
    if (outcome.wait_for(WaitLimit) != std::future_status::ready) {
        std::fprintf(stderr, "a round (%s) hung\n", (std::ostringstream() << road << ", " << drop).str().c_str());
        std::_Exit(1);
    }
    runner.join();
    return outcome.get();
}

// Frames flow at the camera's fastest rate when the connection goes, four ways; each way many rounds, for the
// sanitizers to judge what each round touched. The threads are counted in place of waiting for the completions,
// which a deadlocked handler would never let end.
void expectEveryDropEndsCleanly(Road road) {
    const auto database = std::make_shared<SettingsDatabase>();
    libkavro::CompletionRegistry::completions().waitUntilIdle();
    // A runtime may start a thread of its own, for the life of the process, with the first thread the program
    // starts (ThreadSanitizer's background thread does): start that one before any round counts threads.
    std::thread([] {}).join();
    for (const auto drop : {Drop::LIBRARY_OBJECT, Drop::CONNECTION_SERVICE, Drop::DISCONNECT, Drop::UNPLUG}) {
        int failed = 0;
        int rounds = 0;
        std::string first;
        const auto raceEnds = std::chrono::steady_clock::now() + raceTime();
        for (; rounds < MinimumDropRounds || std::chrono::steady_clock::now() < raceEnds; ++rounds) {
            const size_t before = threadCount();
            auto failure = guardedDropRound(road, drop, database);
            // A thread that never ends fails the round; one that ends late on a loaded machine does not.
            if (!failure && !waitUntil([&] { return threadCount() <= before; }, WaitLimit))
                failure = "a thread outlived its round by " + std::to_string(threadCount() - before);
            if (failure && failed++ == 0) first = "round " + std::to_string(rounds) + ": " + *failure;
        }
        EXPECT_EQ(failed, 0) << road << ", " << drop << ": " << failed << " of " << rounds
                             << " rounds failed, the first: " << first;
    }
}

TEST(LiveViewDrop, OnUsbEveryServiceAndThreadEndsWhateverEndsTheConnection) { expectEveryDropEndsCleanly(Road::USB); }

TEST(LiveViewDrop, OnTheNetworkEveryServiceAndThreadEndsWhateverEndsTheConnection) {
    expectEveryDropEndsCleanly(Road::NETWORK);
}

} // namespace
} // namespace kavro_test
