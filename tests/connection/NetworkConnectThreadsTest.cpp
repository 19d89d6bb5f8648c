// The network road of the connect against the simulated camera's PTP/IP face over loopback sockets: the
// handshake judged by tshark, the session search, the keep-alive and the loss of the camera.

#include "connection/ConnectionServiceImpl.h"
#include "connection/IPPTInfoServiceImpl.h"
#include "queue/engine/QueueServiceImpl.h"
#include "simcam/CatalogueOperations.h"
#include "support/FakeTime.h"
#include "support/HangGuard.h"
#include "support/LogCapture.h"
#include "support/NetworkConnectRig.h"
#include "support/ResultWaiter.h"
#include "support/ScriptedTransport.h"
#include "support/TempDir.h"
#include "support/ThreadSync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

namespace kavro_test {
namespace {

using libkavro::ConnectionState;
using libkavro::EventType;
using libkavro::ResultCode;
using Commands = std::vector<std::pair<uint16_t, std::optional<uint32_t>>>;
using namespace std::chrono_literals;

constexpr uint16_t GeneralError = 0x2002;
constexpr uint16_t KeepAlive = 0x901D;
constexpr uint16_t GetLensParameter = 0x9003;

std::vector<uint8_t> withLength(std::vector<uint8_t> packet, uint32_t length) {
    for (size_t i = 0; i < 4; ++i) packet[i] = static_cast<uint8_t>(length >> (8 * i));
    return packet;
}

// A friendly name that makes the camera's ack `bytes` long: 28 bytes of head, the name in UTF-16 with its
// terminator, a 4-byte version.
std::string nameForAckOf(size_t bytes) { return std::string((bytes - 32) / 2 - 1, 'n'); }

TEST(NetworkConnect, HandshakeAndSessionAsTsharkReadsThem) {
    NetworkConnectRig rig;
    const auto update = rig.connect(true);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->code, ResultCode::SUCCESS);
    EXPECT_EQ(rig.wrapper->getConnectionState(), ConnectionState::CONNECTED);
    EXPECT_EQ(rig.server->hostName(), "XOV");
    EXPECT_EQ(rig.factory->requests(),
              (std::vector<std::pair<std::string, int>>{{"CmdTransport", 1}, {"EvtTransport", 2}}));
    ASSERT_EQ(rig.wrapper->disconnect(libkavro::DisconnectMethod::NORMAL).code, ResultCode::SUCCESS);

    const Dissection dissection = rig.dissect();
    EXPECT_THAT(dissection.problems, testing::IsEmpty());
    const std::vector<Decoded> command = {packet(1),
                                          packet(2),
                                          packet(6, 0x1001, 0),
                                          packet(9, -1, 0),
                                          packet(12, -1, 0),
                                          packet(7, 0x2001, 0),
                                          packet(6, 0x1002, 1),
                                          packet(7, 0x2001, 1),
                                          packet(6, 0x9005, 2),
                                          packet(7, 0x2001, 2),
                                          packet(6, 0x9006, 3),
                                          packet(7, 0x2001, 3),
                                          packet(6, 0x1003, 4),
                                          packet(7, 0x2001, 4)};
    const std::map<int, std::vector<Decoded>> streams = {{0, command}, {1, {packet(3), packet(4)}}};
    EXPECT_EQ(dissection.streams, streams);
}

TEST(NetworkConnect, InitCommandAcksOfEveryLength) {
    struct Case {
        const char* name;
        simcam::PtpIpServer::Options options;
        ResultCode code;
        std::string message;
    };
    simcam::PtpIpServer::Options shortAck;
    shortAck.initCommandAck = [](std::vector<uint8_t> packet) {
        packet.resize(20);
        return withLength(std::move(packet), 20);
    };
    simcam::PtpIpServer::Options headOnly;
    headOnly.initCommandAck = [](std::vector<uint8_t> packet) {
        packet.resize(28);
        return withLength(std::move(packet), 28);
    };
    simcam::PtpIpServer::Options longName;
    longName.friendlyName = nameForAckOf(284);
    simcam::PtpIpServer::Options longerName;
    longerName.friendlyName = nameForAckOf(1000);
    simcam::PtpIpServer::Options otherType;
    otherType.initCommandAck = [](std::vector<uint8_t> packet) {
        packet[4] = 5; // init fail
        return packet;
    };
    simcam::PtpIpServer::Options endless;
    endless.initCommandAck = [](std::vector<uint8_t> packet) { return withLength(std::move(packet), 0xFFFFFFFF); };
    const Case cases[] = {
        {"20 bytes", shortAck, ResultCode::CONNECTION_FAILED, "error receiving command INIT response"},
        {"28 bytes", headOnly, ResultCode::SUCCESS, ""},
        {"284 bytes", longName, ResultCode::SUCCESS, ""},
        {"1000 bytes", longerName, ResultCode::SUCCESS, ""},
        {"another packet type", otherType, ResultCode::CONNECTION_FAILED,
         "error command received unexpected packet type: 5"},
        {"a length past any control packet", endless, ResultCode::CONNECTION_FAILED,
         "error receiving command INIT response"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        NetworkConnectRig rig(testCase.options);
        const auto update = rig.connect(true);
        ASSERT_TRUE(update);
        EXPECT_EQ(update->code, testCase.code);
        if (testCase.code != ResultCode::SUCCESS) {
            EXPECT_EQ(update->message, testCase.message);
            EXPECT_EQ(rig.wrapper->getConnectionState(), ConnectionState::NOT_CONNECTED);
            EXPECT_EQ(rig.factory->requests().size(), 1u) << "no event channel after a failed ack";
        }
    }
}

// The event channel opens only on a bare init event ack: a camera that refuses it, or answers with more than the
// ack, fails the connect with the reason instead of leaving a refusing camera connected and its events out of step.
TEST(NetworkConnect, TheEventChannelOpensOnlyOnItsAck) {
    struct Case {
        const char* name;
        std::vector<uint8_t> ack;
        std::string message;
    };
    const Case cases[] = {
        {"init failure", {12, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0}, "error event received unexpected packet type: 5"},
        {"an ack with a body", {12, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}, "error receiving event INIT response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        simcam::PtpIpServer::Options options;
        options.initEventAck = [ack = c.ack](std::vector<uint8_t>) { return ack; };
        NetworkConnectRig rig(options);
        const auto update = rig.connect(true);
        ASSERT_TRUE(update);
        EXPECT_EQ(update->code, ResultCode::CONNECTION_FAILED);
        EXPECT_EQ(update->message, c.message);
        EXPECT_EQ(rig.wrapper->getConnectionState(), ConnectionState::NOT_CONNECTED);
    }
}

// A camera whose init command ack drips in, a byte every four seconds after its head, over a clock the test moves:
// each receive of the handshake waits no longer than the time left of its one five-second deadline, so the connect
// ends at that deadline instead of an hour later.
class DrippingAckTransport final : public libkavro::Transport {
public:
    DrippingAckTransport(std::shared_ptr<FakeTime> time, std::vector<uint8_t> bytes, size_t atOnce)
        : _time(std::move(time)), _bytes(std::move(bytes)), _atOnce(atOnce) {}

    bool connect(int) override { return true; }
    void close() override {}
    void setReceiveTimeout(int64_t timeoutMs) override { _timeout = std::chrono::milliseconds(timeoutMs); }
    int64_t send(const uint8_t*, uint32_t length) override { return length; }
    int64_t receiveSome(uint8_t* buffer, uint32_t capacity) override { return receive(buffer, capacity, nullptr); }
    int64_t receive(uint8_t* buffer, uint32_t length, std::ofstream*) override {
        if (_next == _bytes.size()) return 0;
        const size_t count = std::min<size_t>(length, _bytes.size() - _next);
        const size_t dripped = _next + count > _atOnce ? _next + count - std::max(_next, _atOnce) : 0;
        if (dripped > 0 && _timeout < ByteInterval) { // silent past the time-out before the next byte
            _time->advance(_timeout);
            errno = EAGAIN;
            return -1;
        }
        _time->advance(ByteInterval * static_cast<int64_t>(dripped));
        std::copy_n(_bytes.begin() + static_cast<std::ptrdiff_t>(_next), count, buffer);
        _next += count;
        return static_cast<int64_t>(count);
    }

    static constexpr std::chrono::milliseconds ByteInterval{4000};

private:
    const std::shared_ptr<FakeTime> _time;
    const std::vector<uint8_t> _bytes;
    const size_t _atOnce;
    size_t _next = 0;
    std::chrono::milliseconds _timeout{0};
};

class DrippingAckFactory final : public libkavro::TransportFactory {
public:
    explicit DrippingAckFactory(std::shared_ptr<libkavro::Transport> command) : _command(std::move(command)) {}
    std::shared_ptr<libkavro::Transport> create(const std::string& name, int) override {
        if (name == "CmdTransport") return _command;
        auto event = std::make_shared<ScriptedTransport>();
        event->feed(std::vector<uint8_t>{8, 0, 0, 0, 4, 0, 0, 0});
        return event;
    }

private:
    const std::shared_ptr<libkavro::Transport> _command;
};

TEST(NetworkConnect, TheHandshakeEndsAtItsDeadline) {
    const auto time = std::make_shared<FakeTime>();
    libkavro::Timing timing;
    time->install(timing);
    NetworkConnectRig rig({}, timing);
    std::vector<uint8_t> ack(1000, 'n');
    ack = withLength(ack, 1000);
    ack[4] = 2; // init command ack
    ack[5] = ack[6] = ack[7] = 0;
    rig.dependencies.transportFactory =
        std::make_shared<DrippingAckFactory>(std::make_shared<DrippingAckTransport>(time, ack, 28));
    rig.wrapper = std::make_shared<libkavro::ConnectionServiceWrapper>(rig.dependencies);
    const auto start = time->now();
    const auto update = rig.connect(true);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->code, ResultCode::CONNECTION_FAILED);
    EXPECT_EQ(update->message, "error receiving command INIT response");
    EXPECT_LE(time->now() - start, 5s);
}

TEST(NetworkConnect, SessionIdsAreTriedUpwardsFrom1042) {
    struct Case {
        const char* name;
        std::function<void(simcam::Camera&)> script;
        ResultCode code;
        Commands sessions; // the session commands, in order
    };
    const Case cases[] = {
        {"three refused OpenSessions",
         [](simcam::Camera& camera) { camera.injectFault(0x1002, simcam::Fault::respond(GeneralError, 3)); },
         ResultCode::SUCCESS,
         {{0x1002, 1042}, {0x1002, 1043}, {0x1002, 1044}, {0x1002, 1045}, {0x9005, 0x4B56}}},
        // Left open, the session would make every later OpenSession fail as already open.
        {"KAOpenSession refused once",
         [](simcam::Camera& camera) { camera.injectFault(0x9005, simcam::Fault::respond(GeneralError)); },
         ResultCode::SUCCESS,
         {{0x1002, 1042}, {0x9005, 0x4B56}, {0x1003, std::nullopt}, {0x1002, 1043}, {0x9005, 0x4B56}}},
        {"every OpenSession refused",
         [](simcam::Camera& camera) { camera.injectFault(0x1002, simcam::Fault::respond(GeneralError, 20)); },
         ResultCode::CONNECTION_FAILED,
         {{0x1002, 1042},
          {0x1002, 1043},
          {0x1002, 1044},
          {0x1002, 1045},
          {0x1002, 1046},
          {0x1002, 1047},
          {0x1002, 1048},
          {0x1002, 1049},
          {0x1002, 1050},
          {0x1002, 1051}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        NetworkConnectRig rig;
        testCase.script(*rig.camera);
        const auto update = rig.connect(true);
        ASSERT_TRUE(update);
        EXPECT_EQ(update->code, testCase.code);
        if (testCase.code != ResultCode::SUCCESS) {
            EXPECT_EQ(update->message, "failed to open PTP session, aborting connect");
        }
        Commands sessions;
        for (const auto& command : rig.takeCommands()) {
            if (command.first != 0x1001) sessions.push_back(command);
        }
        EXPECT_EQ(sessions, testCase.sessions);
    }
}

// Notes the connection's state with every progress update.
class StateRecorder : public ProgressRecorder {
public:
    explicit StateRecorder(std::shared_ptr<libkavro::ConnectionServiceWrapper> wrapper)
        : _wrapper(std::move(wrapper)) {}
    void onUpdate(const libkavro::ProgressUpdate& update) override {
        states.push_back(_wrapper->getConnectionState());
        ProgressRecorder::onUpdate(update);
    }
    std::vector<ConnectionState> states; // written on the connecting thread only

private:
    std::shared_ptr<libkavro::ConnectionServiceWrapper> _wrapper;
};

TEST(NetworkConnect, TheMediaListingReportsWhileIndexing) {
    NetworkConnectRig rig;
    // One listed object: an empty camera is listed without a percentage.
    simcam::registerCatalogueOperations(*rig.camera);
    simcam::ObjectEntry object;
    object.handle = 0x80000012;
    object.filename = "A.JPG";
    rig.camera->addObject(object);
    const auto recorder = std::make_shared<StateRecorder>(rig.wrapper);
    const auto update = rig.connect(false, nullptr, recorder);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->code, ResultCode::SUCCESS);
    EXPECT_THAT(recorder->states, testing::Contains(ConnectionState::MEDIA_INDEXING));
    EXPECT_EQ(recorder->states.back(), ConnectionState::CONNECTED);
}

// The camera's keep-alive requests, each with the time it arrived on the keep-alive worker's clock.
struct KeepAliveLog {
    void install(simcam::Camera& camera, std::shared_ptr<FakeTime> time) {
        camera.registerOperation({KeepAlive, false, true, [this, time](simcam::CameraState&, const simcam::Request&) {
                                      std::lock_guard lock(mutex);
                                      times.push_back(time->now());
                                      return simcam::Reply::ok();
                                  }});
    }
    std::vector<FakeTime::Clock::time_point> taken() {
        std::lock_guard lock(mutex);
        return times;
    }
    std::mutex mutex; // guards `times`
    std::vector<FakeTime::Clock::time_point> times;
};

// True once the connection's queue holds no keep-alive: the last one asked has been answered.
bool keepAlivesDone(NetworkConnectRig& rig) {
    return waitUntil([&] {
        const auto connection = rig.wrapper->getDelegate();
        const auto queue = connection ? connection->getQueueService() : nullptr;
        return !queue || queue->getQHandler()->countTasksByTag(libkavro::QTask::Tag::KEEP_ALIVE) == 0;
    });
}

// The system's interval and time-out on a clock the test moves half a second at a time, each move followed by a
// whole pass of the worker and the answer to what it asked.
TEST(NetworkConnect, KeepAliveAtOnceThenEveryThreeSeconds) {
    const auto time = std::make_shared<FakeTime>();
    libkavro::Timing timing;
    time->install(timing);
    NetworkConnectRig rig({}, timing);
    KeepAliveLog log;
    log.install(*rig.camera, time);
    const auto start = time->now();
    ASSERT_EQ(rig.connect()->code, ResultCode::SUCCESS);
    ASSERT_TRUE(waitUntil([&] { return !log.taken().empty(); }));
    constexpr auto step = std::chrono::milliseconds(500);
    for (int i = 0; i < 14; ++i) { // seven seconds
        ASSERT_TRUE(time->advanceAndPass(step));
        ASSERT_TRUE(keepAlivesDone(rig));
    }
    const auto times = log.taken();
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(times.front(), start);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 3s + step) << i;
    EXPECT_EQ(rig.wrapper->getConnectionState(), ConnectionState::CONNECTED);
}

// The keep-alive's silence and its transaction's own wait, both shortened (the wait still long beside a loaded
// machine's answers): the camera is lost once, not before the time-out, and the transaction's own notice when its
// wait runs out does not count again.
TEST(NetworkConnect, ACameraSilentPastTheTimeOutIsLostOnce) {
    libkavro::Timing timing;
    timing.keepAliveTimeout = std::chrono::milliseconds(300);
    timing.receiveTimeout = std::chrono::milliseconds(2000);
    NetworkConnectRig rig({}, timing);
    simcam::Fault silent;
    silent.noAnswer = true;
    silent.times = 100;
    rig.camera->injectFault(KeepAlive, silent);
    const auto events = std::make_shared<EventCollector>();
    ScopedLogCapture log;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(rig.connect(false, events)->code, ResultCode::SUCCESS);
    // Taken before the loss: once lost, the wrapper answers no connection.
    const auto connection = rig.wrapper->getDelegate();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(events->waitFor(EventType::CAMERA_CONNECTION_LOST, 20s));
    EXPECT_GT(std::chrono::steady_clock::now() - start, timing.keepAliveTimeout);
    EXPECT_FALSE(rig.wrapper->getDelegate());
    // The keep-alive's own transaction fails as well (its wait runs out, or the teardown ends the session), after
    // its notice; that second notice must not count.
    EXPECT_TRUE(log.waitForStart("PTP Exception while executing operation: "));
    EXPECT_EQ(events->count(EventType::CAMERA_CONNECTION_LOST), 1u);
    EXPECT_TRUE(waitUntil([&] { return !connection->getQueueService(); }));
    EXPECT_EQ(connection->getConnectionState(), ConnectionState::NOT_CONNECTED);
}

TEST(NetworkConnect, ADroppedSessionIsOneLossAndDisconnectFromTheCallbackDoesNotHang) {
    for (const bool disconnectFromCallback : {false, true}) {
        SCOPED_TRACE(disconnectFromCallback ? "disconnect from the callback" : "plain loss");
        NetworkConnectRig rig;
        const auto gate = std::make_shared<simcam::Gate>();
        simcam::Fault held;
        held.gate = gate;
        rig.camera->injectFault(KeepAlive, held);
        class Listener : public EventCollector {
        public:
            std::function<void()> onLoss;
            void onEvent(const libkavro::Event& event) override {
                if (event.type == EventType::CAMERA_CONNECTION_LOST && onLoss) onLoss();
                EventCollector::onEvent(event);
            }
        };
        const auto events = std::make_shared<Listener>();
        if (disconnectFromCallback) {
            events->onLoss = [&rig] { rig.wrapper->disconnect(libkavro::DisconnectMethod::NORMAL); };
        }
        ScopedLogCapture log;
        ASSERT_EQ(rig.connect(false, events)->code, ResultCode::SUCCESS);
        gate->waitUntilReached(); // the keep-alive is in the middle of its transaction
        rig.server->dropSession();
        gate->open();
        ASSERT_TRUE(events->waitFor(EventType::CAMERA_CONNECTION_LOST, 20s));
        // The held keep-alive's transaction ends after its notice; a second notice must not count.
        EXPECT_TRUE(log.waitForStart("PTP Exception while executing operation: "));
        EXPECT_EQ(events->count(EventType::CAMERA_CONNECTION_LOST), 1u);
        // The notice may come while the wrapper still tears down (DISCONNECTING); what counts is where it ends.
        EXPECT_TRUE(waitUntil([&] { return rig.wrapper->getConnectionState() == ConnectionState::NOT_CONNECTED; }));
    }
}

// The camera lost while it holds one of the session operations of a connect: the connect gives one answer within
// the bound, the listener hears of the loss at most once, and a disconnect from another thread returns.
TEST(NetworkConnect, ACameraLostWhileTheSessionOpensEndsTheConnectOnce) {
    enum class Loss {
        DROPPED,
        UNPLUGGED,
        SILENT
    };
    struct Case {
        const char* name;
        uint16_t held;
        Loss loss;
    };
    const Case cases[] = {
        {"OpenSession, session dropped", 0x1002, Loss::DROPPED},
        {"OpenSession, camera unplugged", 0x1002, Loss::UNPLUGGED},
        {"OpenSession, camera silent", 0x1002, Loss::SILENT},
        {"KAOpenSession, session dropped", 0x9005, Loss::DROPPED},
        {"KAOpenSession, camera unplugged", 0x9005, Loss::UNPLUGGED},
        {"KAOpenSession, camera silent", 0x9005, Loss::SILENT},
    };
    constexpr auto bound = 30s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        libkavro::Timing timing;
        timing.receiveTimeout = 1s; // how long a silent camera is waited for
        NetworkConnectRig rig({}, timing);
        const auto gate = std::make_shared<simcam::Gate>();
        simcam::Fault fault;
        if (c.loss == Loss::SILENT) {
            fault.noAnswer = true;
            fault.times = 100;
        } else {
            fault.gate = gate;
        }
        rig.camera->injectFault(c.held, fault);
        const auto events = std::make_shared<EventCollector>();

        auto connecting = std::async(std::launch::async, [&] { return rig.connect(true, events); });
        std::future<libkavro::Result> disconnecting;
        const auto disconnect = [&] {
            disconnecting = std::async(std::launch::async,
                                       [&] { return rig.wrapper->disconnect(libkavro::DisconnectMethod::NORMAL); });
        };
        if (c.loss == Loss::SILENT) {
            disconnect();
        } else {
            ASSERT_TRUE(gate->waitUntilReached(WaitLimit));
            disconnect();
            if (c.loss == Loss::DROPPED) {
                rig.server->dropSession();
            } else {
                rig.camera->unplug();
            }
            gate->open();
        }
        const auto update = returnedWithin(connecting, bound, "the connect");
        ASSERT_TRUE(update) << "one final answer";
        EXPECT_EQ(update->code, ResultCode::CONNECTION_FAILED);
        EXPECT_EQ(returnedWithin(disconnecting, bound, "the disconnect").code, ResultCode::SUCCESS);
        EXPECT_LE(events->count(EventType::CAMERA_CONNECTION_LOST), 1u);
        EXPECT_EQ(rig.wrapper->getConnectionState(), ConnectionState::NOT_CONNECTED);
    }
}

// The application's callbacks run outside the library's locks: a network firmware upload whose first progress
// report disconnects, while another thread disconnects too, lets both return, and the upload answers once.
TEST(NetworkConnect, DisconnectsFromAnUploadsProgressAndBesideItBothReturn) {
    NetworkConnectRig rig;
    ASSERT_EQ(rig.connect(true)->code, ResultCode::SUCCESS);
    const auto info = rig.wrapper->getDelegate()->getInfoServiceImpl();
    ASSERT_TRUE(info);
    TempDir folder;
    writeFile(folder / "fw.bin", std::string(20000, '\x5a')); // twenty data packets, a report after each
    ScopedLogCapture log;

    class DisconnectingProgress : public libkavro::ProgressCallback {
    public:
        DisconnectingProgress(NetworkConnectRig& rig, ScopedLogCapture& log) : _rig(rig), _log(log) {}
        void onUpdate(const libkavro::ProgressUpdate& update) override {
            if (update.status != libkavro::ProgressUpdateStatus::IN_PROGRESS) {
                journal.add("final");
                return;
            }
            if (std::exchange(_first, false)) {
                journal.add("progress");
                // The other disconnect is under way (it holds the wrapper) before this one starts.
                EXPECT_TRUE(_log.waitForStart("Disconnecting from camera..."));
                returned.set_value(_rig.wrapper->disconnect(libkavro::DisconnectMethod::NORMAL));
            }
        }
        Journal journal;
        std::promise<libkavro::Result> returned;

    private:
        NetworkConnectRig& _rig;
        ScopedLogCapture& _log;
        bool _first = true; // the reports come one at a time
    };
    const auto progress = std::make_shared<DisconnectingProgress>(rig, log);
    auto fromCallback = progress->returned.get_future();

    ASSERT_TRUE(info->uploadFirmware((folder / "fw.bin").string(), "1", progress));
    ASSERT_TRUE(progress->journal.waitFor("progress"));
    auto beside =
        std::async(std::launch::async, [&] { return rig.wrapper->disconnect(libkavro::DisconnectMethod::NORMAL); });
    EXPECT_EQ(returnedWithin(beside, 30s, "the disconnect beside the upload").code, ResultCode::SUCCESS);
    EXPECT_EQ(returnedWithin(fromCallback, 30s, "the disconnect from the progress report").code, ResultCode::SUCCESS);
    EXPECT_TRUE(progress->journal.waitFor("final"));
    EXPECT_FALSE(progress->journal.waitForCount("final", 2, 200ms));
    EXPECT_EQ(rig.wrapper->getConnectionState(), ConnectionState::NOT_CONNECTED);
}

// A camera that trickles its answer to any transaction of the connect, one byte at a time with each gap below the
// transaction's own wait: silence is judged by whole packets from the handshake on, so the connect answers once,
// within the silence time-out, and the connection does not stay. The operations are those a clean connect sends.
TEST(NetworkConnect, ATrickledAnswerAtAnyTransactionOfTheConnectEndsItWithinTheSilenceTimeOut) {
    libkavro::Timing timing;
    timing.keepAliveTimeout = 1s;
    timing.keepAliveInterval = 100ms; // a clean connection stays
    timing.keepAlivePass = 10ms;
    constexpr auto gap = 1s;
    constexpr auto bound = 5s;
    const auto cameraWithAnObject = [](simcam::Camera& camera) {
        simcam::registerCatalogueOperations(camera);
        simcam::ObjectEntry object;
        object.handle = 0x80000012;
        object.filename = "A.JPG";
        camera.addObject(object);
    };
    std::vector<uint16_t> operations;
    {
        NetworkConnectRig clean({}, timing);
        cameraWithAnObject(*clean.camera);
        ASSERT_EQ(clean.connect()->code, ResultCode::SUCCESS);
        for (const auto& [code, param] : clean.takeCommands()) {
            // The lens read is only queued by the connect, which answers without it: the keep-alive judges it after
            // the connect, as any read of a connected camera.
            if (code != KeepAlive && code != GetLensParameter &&
                std::find(operations.begin(), operations.end(), code) == operations.end())
                operations.push_back(code);
        }
    }
    ASSERT_GE(operations.size(), 4u);
    for (const uint16_t operation : operations) {
        SCOPED_TRACE(testing::Message() << "operation 0x" << std::hex << operation);
        NetworkConnectRig rig({}, timing);
        cameraWithAnObject(*rig.camera);
        simcam::Fault trickle;
        trickle.trickle = gap;
        rig.camera->injectFault(operation, trickle);
        auto connecting = std::async(std::launch::async, [&] { return rig.connect(); });
        const bool answered = connecting.wait_for(bound) == std::future_status::ready;
        if (!answered) rig.server->dropSession(); // ends the trickle, so that the next case can run
        const auto update = returnedWithin(connecting, WaitLimit, "the connect");
        EXPECT_TRUE(answered) << "the connect answered within the bound";
        ASSERT_TRUE(update) << "one final answer";
        // A read the connect queues without waiting for it lets the connect succeed; the keep-alive then ends it.
        EXPECT_TRUE(
            waitUntil([&] { return rig.wrapper->getConnectionState() == ConnectionState::NOT_CONNECTED; }, bound));
    }
}

// A connected camera that trickles its answer to a queued read and keeps its command channel served after the host
// closed its event channel: whatever ends the connection (the keep-alive's silence judge, a broken event channel,
// a disconnect) closes both channels, so the worker's read ends at once, the read answers once with its failure
// and the connection is gone within a bound that owes nothing to the camera's pace.
TEST(NetworkConnect, ALostConnectionEndsAReadTheCameraTricklesWithoutWaitingForIt) {
    enum class Ending {
        SILENCE,
        EVENT_CHANNEL,
        DISCONNECT
    };
    struct Case {
        const char* name;
        Ending ending;
    };
    libkavro::Timing timing;
    timing.keepAliveTimeout = 1s;
    timing.keepAliveInterval = 100ms;
    timing.keepAlivePass = 10ms;
    constexpr auto bound = 5s; // the trickled answer alone takes about 15 s
    constexpr uint16_t GetDevicePropValue = 0x1015;
    for (const Case& c :
         {Case{"the keep-alive's silence judge", Ending::SILENCE},
          Case{"a broken event channel", Ending::EVENT_CHANNEL}, Case{"a disconnect", Ending::DISCONNECT}}) {
        SCOPED_TRACE(c.name);
        simcam::PtpIpServer::Options options;
        options.endSessionWithEventChannel = false;
        NetworkConnectRig rig(options, timing);
        simcam::registerCatalogueOperations(*rig.camera);
        simcam::PropertyDesc battery;
        battery.code = 0x5001;
        battery.current = battery.factoryDefault = simcam::PtpValue::u8(64);
        rig.camera->addProperty(battery);
        const auto events = std::make_shared<EventCollector>();
        ASSERT_EQ(rig.connect(false, events)->code, ResultCode::SUCCESS);

        const auto gate = std::make_shared<simcam::Gate>();
        simcam::Fault trickle;
        trickle.gate = gate;
        trickle.trickle = 300ms;
        rig.camera->injectFault(GetDevicePropValue, trickle);
        const auto level = std::make_shared<ResultWaiter>();
        ASSERT_TRUE(rig.wrapper->getInfoService()->getInfo(libkavro::InfoType::BATTERY_LEVEL,
                                                           libkavro::Priority::NORMAL, level));
        ASSERT_TRUE(gate->waitUntilReached(WaitLimit));
        gate->open(); // the worker now waits in a read the camera feeds a byte at a time
        std::future<libkavro::Result> disconnected;
        if (c.ending == Ending::EVENT_CHANNEL) {
            ASSERT_TRUE(rig.server->sendOnEventChannel({{0x00, 0x00, 0x10, 0x00, 0x08, 0x00, 0x00, 0x00}}));
        } else if (c.ending == Ending::DISCONNECT) {
            disconnected = std::async(std::launch::async,
                                      [&] { return rig.wrapper->disconnect(libkavro::DisconnectMethod::NORMAL); });
        }

        const bool answered = level->wait(bound).has_value();
        const bool closed = waitUntil([&] { return !rig.server->hasSession(); }, bound);
        if (!answered || !closed) rig.server->dropSession(); // ends the trickle, so that the next case can run
        EXPECT_TRUE(answered) << "the read answered within the bound";
        EXPECT_TRUE(closed) << "both channels closed within the bound";
        ASSERT_TRUE(level->wait());
        EXPECT_NE(level->wait()->code, ResultCode::SUCCESS);
        if (disconnected.valid()) {
            EXPECT_EQ(returnedWithin(disconnected, WaitLimit, "the disconnect").code, ResultCode::SUCCESS);
        } else {
            EXPECT_TRUE(events->waitFor(EventType::CAMERA_CONNECTION_LOST, WaitLimit));
        }
        EXPECT_TRUE(
            waitUntil([&] { return rig.wrapper->getConnectionState() == ConnectionState::NOT_CONNECTED; }, bound));
        EXPECT_EQ(level->count(), 1u);
    }
}

} // namespace
} // namespace kavro_test
