// A lost connection and the application beside it, on both roads: the user's disconnect or connect during the loss's
// clean-up goes on only once the clean-up has closed the channels (or its grace has passed), and a disconnect or a
// let-go of the last owner from inside the callbacks the loss reaches ends cleanly.
#include "connection/ConnectionServiceImpl.h"
#include "connection/ConnectionServiceWrapper.h"
#include "connection/InfoService.h"
#include "foundation/Enums.h"
#include "queue/engine/CompletionRegistry.h"
#include "simcam/LiveViewOperations.h"
#include "support/ConnectRig.h"
#include "support/FakeTime.h"
#include "support/HangGuard.h"
#include "support/LogCapture.h"
#include "support/NetworkConnectRig.h"
#include "support/ReentryRig.h"
#include "support/RefusedStarts.h"
#include "support/ResultWaiter.h"
#include "support/Road.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavro_test {
namespace loss_disconnect {
namespace {

using libkavro::ConnectionState;
using libkavro::ResultCode;

const std::string VideoModel = "KAVRO HESMO7"; // a model whose camera streams live view
const std::string WaitsLine = "Disconnect waits for the clean-up under way";

// The network road's channels as the rig's factory makes them, each wrapped so that the test knows whether it has
// been closed, and can hold the next close of a command channel (the clean-up's first step) or of an event channel
// (a step after the state reads NOT_CONNECTED) at a gate.
class WatchedChannels : public libkavro::TransportFactory {
public:
    static constexpr int CommandKind = 1;
    static constexpr int EventKind = 2;

    explicit WatchedChannels(std::shared_ptr<libkavro::TransportFactory> inner) : _inner(std::move(inner)) {}

    std::shared_ptr<libkavro::Transport> create(const std::string& name, int kind) override {
        auto channel = std::make_shared<Channel>(_inner->create(name, kind), kind == CommandKind ? _commandHold
                                                                             : kind == EventKind ? _eventHold
                                                                                                 : nullptr);
        std::lock_guard lock(_mutex);
        if (_made.size() == _madeBeforeNextConnect) {
            _closedWhenNextConnectBegan =
                std::all_of(_made.begin(), _made.end(), [](const auto& made) { return made->closed.load(); });
        }
        _made.push_back(channel);
        return channel;
    }
    void holdNextClose(int kind, std::shared_ptr<simcam::Gate> gate) {
        (kind == CommandKind ? _commandHold : _eventHold)->set(std::move(gate));
    }
    // Every channel made so far has been closed.
    bool allClosed() const {
        std::lock_guard lock(_mutex);
        return std::all_of(_made.begin(), _made.end(), [](const auto& channel) { return channel->closed.load(); });
    }
    // The next channel made is a new connect's first.
    void markNextConnect() {
        std::lock_guard lock(_mutex);
        _madeBeforeNextConnect = _made.size();
    }
    // When the marked connect made its first channel, every channel made before had been closed.
    bool closedWhenNextConnectBegan() const {
        std::lock_guard lock(_mutex);
        return _closedWhenNextConnectBegan;
    }

private:
    class Hold {
    public:
        void set(std::shared_ptr<simcam::Gate> gate) {
            std::lock_guard lock(_mutex);
            _gate = std::move(gate);
        }
        std::shared_ptr<simcam::Gate> take() {
            std::lock_guard lock(_mutex);
            return std::exchange(_gate, nullptr);
        }

    private:
        std::mutex _mutex; // guards `_gate`; a leaf lock
        std::shared_ptr<simcam::Gate> _gate;
    };

    class Channel : public libkavro::Transport {
    public:
        Channel(std::shared_ptr<libkavro::Transport> inner, std::shared_ptr<Hold> hold)
            : _inner(std::move(inner)), _hold(std::move(hold)) {}
        bool connect(int timeoutMs) override { return _inner->connect(timeoutMs); }
        void close() override {
            if (const auto gate = _hold ? _hold->take() : nullptr) gate->pass();
            _inner->close();
            closed = true;
        }
        void setReceiveTimeout(int64_t timeoutMs) override { _inner->setReceiveTimeout(timeoutMs); }
        int64_t send(const uint8_t* data, uint32_t length) override { return _inner->send(data, length); }
        int64_t receive(uint8_t* buffer, uint32_t length, std::ofstream* recorder) override {
            return _inner->receive(buffer, length, recorder);
        }
        int64_t receiveSome(uint8_t* buffer, uint32_t capacity) override {
            return _inner->receiveSome(buffer, capacity);
        }

        std::atomic<bool> closed{false};

    private:
        const std::shared_ptr<libkavro::Transport> _inner;
        const std::shared_ptr<Hold> _hold;
    };

    const std::shared_ptr<libkavro::TransportFactory> _inner;
    const std::shared_ptr<Hold> _commandHold = std::make_shared<Hold>();
    const std::shared_ptr<Hold> _eventHold = std::make_shared<Hold>();
    mutable std::mutex _mutex; // guards `_made` and the marked connect's fields; a leaf lock
    std::vector<std::shared_ptr<Channel>> _made;
    size_t _madeBeforeNextConnect = SIZE_MAX;
    bool _closedWhenNextConnectBegan = false;
};

// Frames and camera events, each with a slot for a test's reaction: the first frame / the loss runs it.
class Listeners : public libkavro::StreamListener, public libkavro::EventListener {
public:
    void onFrame(const libkavro::RawBuffer&, const std::optional<libkavro::StreamMetadata>&) override {
        frames.open();
        onAFrame.runOnce();
    }
    void onEvent(const libkavro::Event& event) override {
        if (event.type != libkavro::EventType::CAMERA_CONNECTION_LOST) return;
        ++losses;
        onLoss.runOnce();
    }

    Gate frames;
    ReactionSlot onAFrame;
    ReactionSlot onLoss;
    std::atomic<int> losses{0};
};

// A camera of a video model on either road, its clock a FakeTime (so no grace passes unless the test moves it), and
// the connection entry over it, held by this rig alone: a test may let go of it.
class LossRig {
public:
    explicit LossRig(Road road) : road(road) {
        time->install(road == Road::USB ? (_usb = std::make_unique<ConnectRig>())->dependencies.timing
                                        : (_network = std::make_unique<NetworkConnectRig>())->dependencies.timing);
        libkavro::Dependencies dependencies;
        if (_usb) {
            _usb->setModel(VideoModel);
            camera = _usb->camera;
            dependencies = _usb->dependencies;
            _usb->wrapper = nullptr;
        } else {
            simcam::DeviceInfo device;
            device.model = VideoModel;
            _network->camera->setDeviceInfo(device);
            camera = _network->camera;
            channels = std::make_shared<WatchedChannels>(_network->factory);
            _network->dependencies.transportFactory = channels;
            dependencies = _network->dependencies;
            _network->wrapper = nullptr;
        }
        simcam::registerLiveViewOperations(*camera);
        simcam::PropertyDesc battery;
        battery.code = 0x5001;
        battery.current = battery.factoryDefault = simcam::PtpValue::u8(64);
        camera->addProperty(battery);
        wrapper = std::make_shared<libkavro::ConnectionServiceWrapper>(dependencies);
        grace = dependencies.timing.disconnectGrace;
    }
    ~LossRig() {
        listeners->onAFrame.set(nullptr);
        listeners->onLoss.set(nullptr);
        if (_lossReport.valid()) returnedWithin(_lossReport, WaitLimit, "the loss's report");
        if (wrapper) wrapper->disconnect(libkavro::DisconnectMethod::NORMAL);
        wrapper.reset(); // before the camera and the library objects it reaches
        libkavro::CompletionRegistry::completions().waitUntilIdle();
    }

    ResultCode connect() {
        libkavro::CameraInfo info;
        info.name = road == Road::USB ? SimCameraRig::description.deviceName : PlainModel;
        info.usb = road == Road::USB;
        const auto recorder = std::make_shared<ProgressRecorder>();
        wrapper->connect(info, "loss", listeners, listeners, nullptr, road == Road::USB, recorder);
        _connection = wrapper->getDelegate();
        _info = wrapper->getInfoService();
        const auto finals = recorder->finalUpdates();
        return finals.size() == 1 ? finals.front().code.value_or(ResultCode::UNKNOWN_ERROR) : ResultCode::UNKNOWN_ERROR;
    }
    bool startLiveView() {
        const auto control = wrapper->getControlService();
        if (!control) return false;
        const auto answer = std::make_shared<ResultWaiter>();
        control->enableLiveView(answer);
        const auto result = answer->wait(WaitLimit);
        return result && result->code == ResultCode::SUCCESS && listeners->frames.wait();
    }
    // Asks for the battery level; `answer` gets the answer.
    void readBattery(const std::shared_ptr<ResultWaiter>& answer) {
        const auto info = wrapper->getInfoService();
        ASSERT_TRUE(info);
        info->getInfo(libkavro::InfoType::BATTERY_LEVEL, libkavro::Priority::NORMAL, answer);
    }
    // The connection of the last connect is lost as on its road: on the network the camera drops the session and a
    // transaction (`read`, or one of the connection's own) finds the channel broken; on USB the program reports it as
    // it does when the camera is removed, from a thread of its own. Touches not `wrapper`, which a reaction to the
    // loss may let go of.
    void loseConnection(const std::shared_ptr<ResultWaiter>& read) {
        if (road == Road::NETWORK) {
            const auto info = _info.lock(); // taken first: the loss may be found before the read
            ASSERT_TRUE(info);
            _network->server->dropSession();
            info->getInfo(libkavro::InfoType::BATTERY_LEVEL, libkavro::Priority::NORMAL, read);
            return;
        }
        // The report lets go of the connection as it returns: the future keeps its function until the rig ends.
        _lossReport = std::async(std::launch::async, [connection = _connection.lock()]() mutable {
            if (connection) connection->disconnectOnConnectionLoss();
            connection.reset();
        });
    }
    // On USB, whether a request holds the transport.
    bool usbTransportBusy() {
        if (!_usb->delegate->requestMutex.try_lock()) return true;
        _usb->delegate->requestMutex.unlock();
        return false;
    }
    bool usbTransportConnected() const { return _usb->delegate->connected; }
    // Moves the clock past the disconnect's grace.
    void passGrace() {
        time->advance(std::chrono::duration_cast<FakeTime::Clock::duration>(grace) + std::chrono::milliseconds(1));
    }

    const Road road;
    const std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
    const std::shared_ptr<Listeners> listeners = std::make_shared<Listeners>();
    std::shared_ptr<simcam::Camera> camera;
    std::shared_ptr<WatchedChannels> channels; // network road
    std::chrono::milliseconds grace{0};
    std::shared_ptr<libkavro::ConnectionServiceWrapper> wrapper;

private:
    std::unique_ptr<ConnectRig> _usb;
    std::unique_ptr<NetworkConnectRig> _network;
    std::future<void> _lossReport;
    // Of the last connect, held weakly: a test judges that a connection let go ends.
    std::weak_ptr<libkavro::ConnectionServiceImpl> _connection;
    std::weak_ptr<libkavro::InfoService> _info;
};

// How the clean-up, held in its middle, is let go on: the step it waits for ends, or the disconnect's grace passes.
enum class Release {
    HELD_STEP_ENDS,
    GRACE_PASSES,
};

// What the user does from another thread while the clean-up is held.
enum class Asks {
    DISCONNECT,
    CONNECT, // with no disconnect before it
};

struct DisconnectRow {
    const char* id;
    Road road;
    Release release;
    Asks asks;
    bool noThreads = false; // the asking call is made with the process at its thread limit
};

constexpr DisconnectRow DisconnectRows[] = {
    {"UsbHeldStepEnds", Road::USB, Release::HELD_STEP_ENDS, Asks::DISCONNECT},
    {"UsbGracePasses", Road::USB, Release::GRACE_PASSES, Asks::DISCONNECT},
    {"NetworkHeldStepEnds", Road::NETWORK, Release::HELD_STEP_ENDS, Asks::DISCONNECT},
    {"NetworkGracePasses", Road::NETWORK, Release::GRACE_PASSES, Asks::DISCONNECT},
    {"UsbConnectHeldStepEnds", Road::USB, Release::HELD_STEP_ENDS, Asks::CONNECT},
    {"NetworkConnectHeldStepEnds", Road::NETWORK, Release::HELD_STEP_ENDS, Asks::CONNECT},
    {"NetworkConnectGracePasses", Road::NETWORK, Release::GRACE_PASSES, Asks::CONNECT},
    {"UsbGracePassesNoThread", Road::USB, Release::GRACE_PASSES, Asks::DISCONNECT, true},
    {"NetworkGracePassesNoThread", Road::NETWORK, Release::GRACE_PASSES, Asks::DISCONNECT, true},
};

// What the asking thread saw the moment it was answered.
struct Answer {
    ResultCode code = ResultCode::UNKNOWN_ERROR;
    bool released = false;       // the test had let the clean-up go on (or moved the clock past the grace)
    bool channelsClosed = false; // network: every channel of the lost connection closed (a connect: before it made
                                 // its own); USB: the transport disconnected and, once the held step has ended, no
                                 // request of the lost connection holding it (a connect: not judged here)
};

// The clean-up is held in its middle: on USB a read in flight, which the clean-up's stop of the task queue waits
// for, is held by the camera; on the network the clean-up's close of the command channel is held (both channels
// still open), or for a connect the close of the event channel (the state already NOT_CONNECTED). The user's
// disconnect, or connect, from another thread goes on only once the clean-up has let the channels go.
class LossDisconnect : public testing::TestWithParam<DisconnectRow> {};

TEST_P(LossDisconnect, AnswersOnceTheCleanUpHasClosedTheChannels) {
    const DisconnectRow& row = GetParam();
    const bool connects = row.asks == Asks::CONNECT;
    ScopedLogCapture log;
    LossRig rig(row.road);
    ASSERT_EQ(rig.connect(), ResultCode::SUCCESS);
    const auto connection = rig.wrapper->getDelegate();
    ASSERT_TRUE(connection);
    const auto held = std::make_shared<simcam::Gate>();
    const auto read = std::make_shared<ResultWaiter>();
    if (row.road == Road::USB) {
        simcam::Fault holding;
        holding.gate = held;
        rig.camera->injectFault(0x1015, holding); // GetDevicePropValue
        rig.readBattery(read);
        ASSERT_TRUE(held->waitUntilReached(WaitLimit));
        rig.loseConnection(read);
    } else {
        rig.channels->holdNextClose(connects ? WatchedChannels::EventKind : WatchedChannels::CommandKind, held);
        rig.loseConnection(read);
        ASSERT_TRUE(held->waitUntilReached(WaitLimit));
    }
    const ConnectionState heldIn = connects ? ConnectionState::NOT_CONNECTED : ConnectionState::DISCONNECTING;
    if (row.road == Road::NETWORK) {
        ASSERT_TRUE(waitUntil([&] { return connection->getConnectionState() == heldIn; }));
    } else {
        ASSERT_TRUE(waitUntil([&] { return connection->getConnectionState() != ConnectionState::CONNECTED; }));
    }

    if (row.road == Road::NETWORK) rig.channels->markNextConnect();
    std::atomic<bool> released{false};
    std::atomic<bool> answered{false};
    auto asking = std::async(std::launch::async, [&, wrapper = rig.wrapper] {
        Answer answer;
        {
            // No thread to watch the grace: the disconnect bounds its wait itself.
            const RefusedStarts refused(row.noThreads);
            answer.code = connects ? rig.connect() : wrapper->disconnect(libkavro::DisconnectMethod::NORMAL).code;
        }
        answer.released = released;
        if (row.road == Road::NETWORK) {
            answer.channelsClosed = connects ? rig.channels->closedWhenNextConnectBegan() : rig.channels->allClosed();
        } else {
            answer.channelsClosed = connects || (!rig.usbTransportConnected() &&
                                                 (row.release == Release::GRACE_PASSES || !rig.usbTransportBusy()));
        }
        answered = true;
        return answer;
    });
    // Let go on only once the call waits (or has answered already).
    EXPECT_TRUE(waitUntil([&] { return answered || log.waitFor(WaitsLine, std::chrono::milliseconds(0)); }));
    released = true;
    if (row.release == Release::HELD_STEP_ENDS) {
        held->open();
    } else {
        rig.passGrace();
    }
    const Answer answer = returnedWithin(asking, WaitLimit, "the call beside the loss's clean-up");
    // Past the grace the clean-up is still held here: the loss must not wait for it, or it would reach the
    // application after a connect the application makes next.
    EXPECT_TRUE(waitUntil([&] { return rig.listeners->losses.load() == 1; })) << "the loss was told by the answer";
    held->open();
    EXPECT_EQ(answer.code, ResultCode::SUCCESS);
    EXPECT_TRUE(answer.released) << "answered while the clean-up was held";
    EXPECT_TRUE(answer.channelsClosed) << "went on before the channels were closed";

    EXPECT_TRUE(read->wait(WaitLimit)) << "the read was answered";
    if (!connects) {
        EXPECT_EQ(rig.connect(), ResultCode::SUCCESS) << "a connect right after";
    }
    // Answers once the lost connection's clean-up has ended (the clock is not moved again): whatever it still does
    // is done before the count is judged.
    EXPECT_EQ(connection->disconnect(libkavro::DisconnectMethod::NORMAL).code, ResultCode::SUCCESS);
    libkavro::CompletionRegistry::completions().waitUntilIdle();
    EXPECT_EQ(read->count(), 1u);
    EXPECT_EQ(rig.listeners->losses.load(), 1) << "the loss was told once";
}

INSTANTIATE_TEST_SUITE_P(Table, LossDisconnect, testing::ValuesIn(DisconnectRows),
                         [](const testing::TestParamInfo<DisconnectRow>& info) { return info.param.id; });

// The callback the application reacts in, and what it does there.
enum class In {
    FRAME, // a live-view frame being delivered as the loss's clean-up begins: the clean-up waits for it to return
    LOSS,  // the connection-loss event
};

enum class Does {
    DISCONNECTS,
    LETS_GO, // lets go of the connection entry, its last owner
};

struct ReentryRow {
    const char* id;
    Road road;
    In in;
    Does does;
};

constexpr ReentryRow ReentryRows[] = {
    {"UsbFrameDisconnects", Road::USB, In::FRAME, Does::DISCONNECTS},
    {"UsbLossDisconnects", Road::USB, In::LOSS, Does::DISCONNECTS},
    {"UsbLossLetsGo", Road::USB, In::LOSS, Does::LETS_GO},
    {"NetworkFrameDisconnects", Road::NETWORK, In::FRAME, Does::DISCONNECTS},
    {"NetworkLossDisconnects", Road::NETWORK, In::LOSS, Does::DISCONNECTS},
    {"NetworkLossLetsGo", Road::NETWORK, In::LOSS, Does::LETS_GO},
};

// Each row: the reaction returns within a bound (a disconnect on a thread the clean-up joins does not wait for the
// clean-up), the disconnect answers SUCCESS, the loss is told once, and the connection ends: reconnected after a
// disconnect, destroyed after a let-go.
class LossReentry : public testing::TestWithParam<ReentryRow> {};

TEST_P(LossReentry, EndsCleanly) {
    const ReentryRow& row = GetParam();
    LossRig rig(row.road);
    ASSERT_EQ(rig.connect(), ResultCode::SUCCESS);
    std::weak_ptr<libkavro::ConnectionServiceImpl> connection = rig.wrapper->getDelegate();
    if (row.in == In::FRAME) {
        ASSERT_TRUE(rig.startLiveView());
    }

    std::optional<libkavro::Result> disconnected;
    Gate inside;
    Gate reacted;
    const Reaction reaction = [&] {
        inside.open();
        if (row.in == In::FRAME) {
            // Once the clean-up has begun, it joins this thread before it ends.
            EXPECT_TRUE(waitUntil([&] {
                const auto held = connection.lock();
                return !held || held->getConnectionState() == ConnectionState::NOT_CONNECTED;
            }));
        }
        if (row.does == Does::DISCONNECTS) {
            disconnected = rig.wrapper->disconnect(libkavro::DisconnectMethod::NORMAL);
        } else {
            rig.wrapper.reset();
        }
        reacted.open();
    };
    const auto read = std::make_shared<ResultWaiter>();
    if (row.in == In::FRAME) {
        rig.listeners->onAFrame.set(reaction);
        ASSERT_TRUE(inside.wait());
    } else {
        rig.listeners->onLoss.set(reaction);
    }
    rig.loseConnection(read);
    const bool returned = reacted.wait(WaitLimit);
    if (!returned) rig.passGrace(); // a disconnect waiting for the clean-up that waits for it: the grace frees both
    ASSERT_TRUE(returned) << "the reaction returned";
    if (row.does == Does::DISCONNECTS) {
        ASSERT_TRUE(disconnected);
        EXPECT_EQ(disconnected->code, ResultCode::SUCCESS);
    }
    EXPECT_TRUE(waitUntil([&] { return rig.listeners->losses.load() == 1; })) << "the loss was told";
    if (row.road == Road::NETWORK) {
        EXPECT_TRUE(read->wait(WaitLimit)) << "the read was answered";
    }

    if (row.does == Does::DISCONNECTS) {
        EXPECT_EQ(rig.connect(), ResultCode::SUCCESS) << "a connect right after";
    } else {
        libkavro::CompletionRegistry::completions().waitUntilIdle();
        EXPECT_TRUE(waitUntil([&] { return connection.expired(); })) << "the connection let go ended";
    }
    libkavro::CompletionRegistry::completions().waitUntilIdle();
    EXPECT_EQ(rig.listeners->losses.load(), 1);
    EXPECT_LE(read->count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, LossReentry, testing::ValuesIn(ReentryRows),
                         [](const testing::TestParamInfo<ReentryRow>& info) { return info.param.id; });

} // namespace
} // namespace loss_disconnect
} // namespace kavro_test
