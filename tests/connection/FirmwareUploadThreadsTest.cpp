// Firmware upload against the simulated camera, over PTP/IP (loopback sockets) and over USB: the camera's
// verdict on the header, the image it ends up with (judged by md5sum) and the one final update.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/IPPTInfoServiceImpl.h"
#include "queue/engine/DeliveryLine.h"
#include "simcam/VendorOperations.h"
#include "support/LogCapture.h"
#include "support/PtpIpRig.h"
#include "support/Shell.h"
#include "support/SimCameraRig.h"
#include "support/TempDir.h"
#include "support/ThreadSync.h"

using namespace libkavro;
using namespace kavro_test;
using Status = ProgressUpdateStatus;

namespace {

// Keeps every update; a test waits for the final one and checks that nothing followed it.
class ProgressRecorder : public ProgressCallback {
public:
    // When set, read at every update: what the camera had taken when the application heard of it.
    std::function<uint64_t()> cameraTook;

    void onUpdate(const ProgressUpdate& update) override {
        {
            std::lock_guard lock(_mutex);
            _updates.push_back(update);
            if (cameraTook) _took.push_back(cameraTook());
        }
        _changed.notify_all();
    }
    std::vector<uint64_t> took() const {
        std::lock_guard lock(_mutex);
        return _took;
    }
    std::optional<ProgressUpdate> waitForFinal(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(_mutex);
        if (!_changed.wait_for(lock, limit, [&] { return _finals() > 0; })) return std::nullopt;
        return *std::find_if(_updates.begin(), _updates.end(),
                             [](const ProgressUpdate& u) { return u.status != Status::IN_PROGRESS; });
    }
    std::vector<ProgressUpdate> updates() const {
        std::lock_guard lock(_mutex);
        return _updates;
    }
    size_t finals() const {
        std::lock_guard lock(_mutex);
        return _finals();
    }

private:
    size_t _finals() const {
        return std::count_if(_updates.begin(), _updates.end(),
                             [](const ProgressUpdate& u) { return u.status != Status::IN_PROGRESS; });
    }
    mutable std::mutex _mutex; // guards `_updates`; a leaf lock
    std::condition_variable _changed;
    std::vector<ProgressUpdate> _updates;
    std::vector<uint64_t> _took;
};

std::string fileOf(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// The camera's network face with the queue and device-info service a connect leaves.
struct NetworkUploadRig {
    // With `listenerLine`, the dependencies carry a listener's line, as the library object's do.
    explicit NetworkUploadRig(const std::shared_ptr<SettingsDatabase>& database, bool listenerLine = false,
                              std::chrono::milliseconds silence = Timing{}.receiveTimeout) {
        rig.dependencies.timing.receiveTimeout = silence;
        rig.dependencies.dbService = database->dbService;
        rig.dependencies.toolService = database->toolService;
        if (listenerLine) rig.dependencies.listenerLine = DeliveryLine::make();
        EXPECT_EQ(rig.connect(), "");
        EXPECT_EQ(rig.operation(IPPTOpCode::OpenSession, {1045})->executeTyped()->status,
                  QCommandResult::Status::SUCCESS);
        rig.connection->startQueueAndInfoService();
    }
    std::shared_ptr<IPPTInfoServiceImpl> info() { return rig.connection->getInfoServiceImpl(); }
    // The camera takes the upload's header, then holds its answer to the image until the gate opens.
    std::shared_ptr<simcam::Gate> holdTheImage() {
        const auto gate = std::make_shared<simcam::Gate>();
        simcam::Fault held;
        held.gate = gate;
        rig.camera->injectFault(simcam::vop::KAFirmwareUpdate, simcam::Fault{});
        rig.camera->injectFault(simcam::vop::KAFirmwareUpdate, held);
        return gate;
    }
    size_t uploads() const {
        const auto containers = rig.camera->received();
        return std::count_if(containers.begin(), containers.end(), [](const simcam::Container& c) {
            return c.code == simcam::vop::KAFirmwareUpdate && c.type == simcam::ContainerType::COMMAND;
        });
    }

    PtpIpRig rig;
};

class FirmwareUploadThreadsTest : public ::testing::Test {
protected:
    static std::shared_ptr<SettingsDatabase> database;
    static void SetUpTestSuite() { database = std::make_shared<SettingsDatabase>(); }
    static void TearDownTestSuite() { database.reset(); }

    TempDir folder;
};
std::shared_ptr<SettingsDatabase> FirmwareUploadThreadsTest::database;

struct UploadCase {
    std::string name;
    std::optional<size_t> size; // empty: no file at the path
    std::optional<uint32_t> refusal;
    Status status;
    ResultCode code;
    std::string message; // of the final update, and an ERROR line of the upload; empty for none
    size_t transactions; // KAFirmwareUpdate requests the camera saw
};

// An upload started from an event listener, which waits there for its end: the updates do not queue behind the
// listener that waits for them on the library's listener line.
TEST_F(FirmwareUploadThreadsTest, AnUploadStartedFromAListenerThatWaitsForItEnds) {
    NetworkUploadRig network(database, true);
    const auto path = (folder / "firmware.bin").string();
    writeFile(path, fileOf(5000));
    const auto recorder = std::make_shared<ProgressRecorder>();
    const auto heardFinal = std::make_shared<std::promise<bool>>();
    auto listener = heardFinal->get_future();
    // The job holds what it uses: it may outlive a failed wait.
    network.rig.dependencies.listenerLine->post([info = network.info(), path, recorder, heardFinal] {
        info->uploadFirmware(path, "1.0", recorder);
        heardFinal->set_value(recorder->waitForFinal().has_value());
    });
    ASSERT_EQ(listener.wait_for(WaitLimit + WaitLimit), std::future_status::ready);
    EXPECT_TRUE(listener.get()) << "the final update reached the listener that waited for it";
    const auto final = recorder->waitForFinal();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->code, ResultCode::SUCCESS);
    EXPECT_EQ(recorder->finals(), 1u);
}

TEST_F(FirmwareUploadThreadsTest, HeaderVerdictsAndImagesOverTheNetwork) {
    const std::string missing = (folder / "missing.bin").string();
    const std::vector<UploadCase> cases{
        {"too small", 99, {}, Status::ERROR, ResultCode::OPERATION_FAILED, "Firmware file is too small", 0},
        {"missing",
         {},
         {},
         Status::ERROR,
         ResultCode::OPERATION_FAILED,
         "Could not open firmware file: '" + missing + "'",
         0},
        {"header only", 100, {}, Status::SUCCESS, ResultCode::SUCCESS, "", 2},
        {"large", 300 * 1000 + 17, {}, Status::SUCCESS, ResultCode::SUCCESS, "", 2},
        {"wrong hash", 5000, 5, Status::ERROR, ResultCode::WRONG_HASH, "firmware upload check failed", 1},
        {"battery, high bits ignored", 5000, 0x10001, Status::ERROR, ResultCode::BATTERY_LOW,
         "firmware upload check failed", 1},
        {"status zero", 5000, 0, Status::ERROR, ResultCode::OPERATION_FAILED,
         "the camera refused the firmware upload with General Error (0x2002)", 1},
        {"unmapped", 5000, 42, Status::ERROR, ResultCode::UNKNOWN_ERROR, "firmware upload check failed", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkUploadRig upload(database);
        upload.rig.camera->update([&](simcam::CameraState& state) { state.firmwareRefusal = c.refusal; });
        const auto path = c.size ? folder / (c.name + ".bin") : std::filesystem::path(missing);
        if (c.size) writeFile(path, fileOf(*c.size));
        ScopedLogCapture log;
        const auto recorder = std::make_shared<ProgressRecorder>();

        const auto task = upload.info()->uploadFirmware(path.string(), "1.2.3", recorder);
        EXPECT_EQ(task != nullptr, c.transactions > 0);
        const auto final = recorder->waitForFinal();
        ASSERT_TRUE(final);
        EXPECT_EQ(final->status, c.status);
        EXPECT_EQ(final->code, c.code);
        EXPECT_EQ(final->message.value_or(""), c.message);
        // Only a failure before queuing knows how far it came (nowhere); the success is complete.
        const std::optional<uint16_t> percent = c.transactions == 0           ? 0
                                                : c.status == Status::SUCCESS ? std::optional<uint16_t>(100)
                                                                              : std::nullopt;
        EXPECT_EQ(final->progress, percent);
        if (!c.message.empty() && c.transactions == 0) {
            EXPECT_TRUE(log.waitFor(c.message));
        }
        if (c.refusal == 0u) {
            EXPECT_TRUE(log.waitFor("firmware upload check failed with unknown error"));
        }
        EXPECT_EQ(upload.uploads(), c.transactions);

        const auto images = upload.rig.camera->snapshot().firmwareImageMd5s;
        if (c.status == Status::SUCCESS) {
            EXPECT_EQ(images, std::vector<std::string>{
                                  commandOutputLine("md5sum < " + shellQuoted(path.string()) + " | cut -d' ' -f1")});
            // Progress comes in order and the final update closes it.
            const auto updates = recorder->updates();
            ASSERT_GE(updates.size(), 2u);
            EXPECT_TRUE(std::is_sorted(updates.begin(), updates.end() - 1,
                                       [](const auto& a, const auto& b) { return a.progress < b.progress; }));
            EXPECT_EQ(updates.back(), *final);
        } else {
            EXPECT_TRUE(images.empty());
        }
        // The flag is clear: a new upload of a good file goes through.
        writeFile(folder / "good.bin", fileOf(200));
        const auto again = std::make_shared<ProgressRecorder>();
        upload.rig.camera->update([](simcam::CameraState& state) { state.firmwareRefusal.reset(); });
        ASSERT_TRUE(upload.info()->uploadFirmware((folder / "good.bin").string(), "1.2.3", again));
        ASSERT_TRUE(again->waitForFinal());
        EXPECT_EQ(again->waitForFinal()->status, Status::SUCCESS);
        EXPECT_EQ(recorder->finals(), 1u);
    }
}

// A camera that takes the image slowly but steadily, far slower than its socket buffers fill, gets every byte: the
// sender gives up only on a camera that takes nothing for the silence bound, and the wait for the answer starts once
// the camera has taken the last byte. 600 KB at 300 KB/s against a silence of 1 s.
TEST_F(FirmwareUploadThreadsTest, ACameraThatReadsSlowlyButSteadilyGetsTheWholeImage) {
    NetworkUploadRig upload(database, false, std::chrono::seconds(1));
    upload.rig.server->setCommandReadRate(300 * 1000);
    const auto path = folder / "firmware.bin";
    writeFile(path, fileOf(600 * 1000));
    const auto recorder = std::make_shared<ProgressRecorder>();
    ASSERT_TRUE(upload.info()->uploadFirmware(path.string(), "1.2.3", recorder));
    const auto final = recorder->waitForFinal(std::chrono::seconds(60));
    ASSERT_TRUE(final);
    EXPECT_EQ(final->status, Status::SUCCESS);
    EXPECT_EQ(final->code, ResultCode::SUCCESS);
    EXPECT_EQ(
        upload.rig.camera->snapshot().firmwareImageMd5s,
        std::vector<std::string>{commandOutputLine("md5sum < " + shellQuoted(path.string()) + " | cut -d' ' -f1")});
    EXPECT_EQ(upload.rig.connection->getConnectionState(), ConnectionState::CONNECTED);
}

bool longPauses() {
    const char* value = std::getenv("KAVRO_LONG_PAUSES");
    return value && std::string(value) == "1";
}

// A camera whose kernel takes far more of the image than the camera has read, and then reads it steadily: it gets the
// whole image, though its socket has acknowledged every byte seconds before it answers, and the progress never runs
// ahead of what the camera's side took (its reading and its receive buffer). In CI the camera reads 600 KB/s against
// a silence of 300 ms; with KAVRO_LONG_PAUSES=1, 30 KB/s against the system's 5 s.
TEST_F(FirmwareUploadThreadsTest, ACameraThatReadsSlowlyFromALargeBufferGetsTheWholeImage) {
    const bool real = longPauses();
    struct Case {
        const char* name;
        int receiveBuffer; // SO_RCVBUF of the camera's command channel
        size_t size;
    };
    const Case cases[] = {
        {"a large receive buffer", 1 << 20, real ? size_t{600'000} : size_t{1'400'000}},
        {"a small receive buffer", 64 << 10, real ? size_t{600'000} : size_t{1'400'000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkUploadRig upload(database, false, real ? Timing{}.receiveTimeout : std::chrono::milliseconds(300));
        upload.rig.server->setCommandReceiveBuffer(c.receiveBuffer);
        upload.rig.server->setCommandReadRate(real ? 30'000 : 600'000);
        const auto path = folder / "firmware.bin";
        writeFile(path, fileOf(c.size));
        const auto recorder = std::make_shared<ProgressRecorder>();
        recorder->cameraTook = [server = upload.rig.server.get()] { return server->commandBytesTaken(); };
        ASSERT_TRUE(upload.info()->uploadFirmware(path.string(), "1.2.3", recorder));
        const auto final = recorder->waitForFinal(std::chrono::seconds(120));
        ASSERT_TRUE(final);
        EXPECT_EQ(final->status, Status::SUCCESS) << final->message.value_or("");
        EXPECT_EQ(final->code, ResultCode::SUCCESS);
        EXPECT_EQ(
            upload.rig.camera->snapshot().firmwareImageMd5s,
            std::vector<std::string>{commandOutputLine("md5sum < " + shellQuoted(path.string()) + " | cut -d' ' -f1")});
        EXPECT_EQ(upload.rig.connection->getConnectionState(), ConnectionState::CONNECTED);
        // What the camera's side may hold unread: its receive buffer (the kernel doubles what SO_RCVBUF asks) and
        // the camera's own read-ahead.
        const uint64_t held = 2 * static_cast<uint64_t>(c.receiveBuffer) + 4096;
        const auto updates = recorder->updates();
        const auto took = recorder->took();
        ASSERT_EQ(updates.size(), took.size());
        for (size_t i = 0; i < updates.size(); ++i) {
            if (updates[i].status != Status::IN_PROGRESS) continue;
            const uint64_t reported = *updates[i].progress * c.size / 100;
            EXPECT_LE(reported, took[i] + held) << "update " << i << " says " << *updates[i].progress << " %";
        }
    }
}

// A camera that never answers the image: the upload ends as a time-out whose message names the wait, and the
// connection goes.
TEST_F(FirmwareUploadThreadsTest, ACameraThatNeverAnswersTheImageEndsTheUploadAsATimeOut) {
    NetworkUploadRig upload(database, false, std::chrono::milliseconds(300));
    simcam::Fault silent;
    silent.noAnswer = true;
    silent.passFirst = 1; // the header is answered
    upload.rig.camera->injectFault(simcam::vop::KAFirmwareUpdate, silent);
    writeFile(folder / "fw.bin", fileOf(5000));
    const auto recorder = std::make_shared<ProgressRecorder>();
    ASSERT_TRUE(upload.info()->uploadFirmware((folder / "fw.bin").string(), "1", recorder));
    const auto final = recorder->waitForFinal();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->status, Status::ERROR);
    EXPECT_EQ(final->code, ResultCode::TIME_OUT);
    EXPECT_EQ(final->message.value_or("").rfind("the camera sent no answer for ", 0), 0u)
        << final->message.value_or("");
    EXPECT_EQ(recorder->finals(), 1u);
}

// One upload at a time: a second start is refused with an empty task while the first still runs, and the
// first goes on untouched.
TEST_F(FirmwareUploadThreadsTest, SecondUploadWhileOneRunsIsRefused) {
    NetworkUploadRig upload(database);
    const auto gate = std::make_shared<simcam::Gate>();
    simcam::Fault held;
    held.gate = gate;
    upload.rig.camera->injectFault(simcam::vop::KAFirmwareUpdate, held);
    writeFile(folder / "fw.bin", fileOf(4000));
    const auto first = std::make_shared<ProgressRecorder>();
    const auto second = std::make_shared<ProgressRecorder>();
    ScopedLogCapture log;

    ASSERT_TRUE(upload.info()->uploadFirmware((folder / "fw.bin").string(), "1", first));
    ASSERT_TRUE(gate->waitUntilReached(std::chrono::seconds(20)));
    EXPECT_EQ(upload.info()->uploadFirmware((folder / "fw.bin").string(), "1", second), nullptr);
    EXPECT_TRUE(log.waitFor("cannot upload firmware, firmware upload already in progress"));
    gate->open();
    ASSERT_TRUE(first->waitForFinal());
    EXPECT_EQ(first->waitForFinal()->status, Status::SUCCESS);
    EXPECT_TRUE(second->updates().empty());
    EXPECT_EQ(upload.rig.camera->snapshot().firmwareImageMd5s.size(), 1u);
}

// A camera that goes away while it holds the image: one ERROR update, no success, and the flag clear.
TEST_F(FirmwareUploadThreadsTest, LossMidUploadEndsWithOneError) {
    NetworkUploadRig upload(database);
    const auto gate = upload.holdTheImage();
    writeFile(folder / "fw.bin", fileOf(20000));
    const auto recorder = std::make_shared<ProgressRecorder>();

    ASSERT_TRUE(upload.info()->uploadFirmware((folder / "fw.bin").string(), "1", recorder));
    ASSERT_TRUE(gate->waitUntilReached(std::chrono::seconds(20)));
    upload.rig.server->dropSession();
    const auto final = recorder->waitForFinal();
    gate->open();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->status, Status::ERROR);
    EXPECT_NE(final->code, ResultCode::SUCCESS);
    EXPECT_FALSE(final->message.value_or("").empty()) << "the failure says what failed";
    EXPECT_EQ(recorder->finals(), 1u);
    // The flag is clear: a new start gets past it, to the connection's torn-down queue. The final update may come
    // before the loss's clean-up has let go of the queue, which runs off the queue's own worker.
    EXPECT_TRUE(kavro_test::waitUntil([&] { return !upload.rig.connection->getQueueService(); }));
    const auto again = std::make_shared<ProgressRecorder>();
    EXPECT_FALSE(upload.info()->uploadFirmware((folder / "fw.bin").string(), "1", again));
    ASSERT_TRUE(again->waitForFinal());
    EXPECT_EQ(again->waitForFinal()->message, "queueService nullptr");
}

// A cancel that lands while the camera holds the image's transaction cannot undo the upload: SUCCESS, once, and
// the camera holds the image.
TEST_F(FirmwareUploadThreadsTest, ACancelWhileTheCameraHoldsTheImageAnswersSuccess) {
    NetworkUploadRig upload(database);
    const auto gate = upload.holdTheImage();
    writeFile(folder / "fw.bin", fileOf(20000));
    const auto recorder = std::make_shared<ProgressRecorder>();

    const auto task = upload.info()->uploadFirmware((folder / "fw.bin").string(), "1", recorder);
    ASSERT_TRUE(task);
    ASSERT_TRUE(gate->waitUntilReached(std::chrono::seconds(20)));
    task->cancel();
    gate->open();
    const auto final = recorder->waitForFinal();
    ASSERT_TRUE(final);
    EXPECT_EQ(*final, (ProgressUpdate{Status::SUCCESS, 100, std::nullopt, ResultCode::SUCCESS}));
    EXPECT_EQ(recorder->finals(), 1u);
    EXPECT_EQ(upload.rig.camera->snapshot().firmwareImageMd5s,
              std::vector<std::string>{
                  commandOutputLine("md5sum < " + shellQuoted((folder / "fw.bin").string()) + " | cut -d' ' -f1")});
}

// The application lets go of everything but its callback (here: the connection, whose dependencies hold the
// listener's line) while the camera holds the image: the camera then takes it, and the upload still ends
// with its one final update.
TEST_F(FirmwareUploadThreadsTest, AnUploadLetGoOfEndsWithOneFinalUpdate) {
    NetworkUploadRig upload(database, true);
    const auto gate = upload.holdTheImage();
    writeFile(folder / "fw.bin", fileOf(20000));
    const auto recorder = std::make_shared<ProgressRecorder>();

    ASSERT_TRUE(upload.info()->uploadFirmware((folder / "fw.bin").string(), "1", recorder));
    ASSERT_TRUE(gate->waitUntilReached(std::chrono::seconds(20)));
    upload.rig.dependencies.listenerLine.reset();
    {
        // Letting go ends the queue, which waits for the transaction in flight: beside the gate.
        std::jthread letGo([connection = std::move(upload.rig.connection)]() mutable { connection.reset(); });
        gate->open();
    }
    const auto final = recorder->waitForFinal();
    ASSERT_TRUE(final);
    EXPECT_EQ(*final, (ProgressUpdate{Status::SUCCESS, 100, std::nullopt, ResultCode::SUCCESS}));
    EXPECT_EQ(upload.rig.camera->snapshot().firmwareImageMd5s.size(), 1u);
    EXPECT_EQ(recorder->finals(), 1u);
}

// The USB transport takes whole data phases: the image reaches the camera whole, after its header.
TEST_F(FirmwareUploadThreadsTest, OverUsbTheImageArrivesWhole) {
    SimCameraRig rig({}, {}, database);
    rig.startServices();
    writeFile(folder / "fw.bin", fileOf(70001));
    const auto recorder = std::make_shared<ProgressRecorder>();

    ASSERT_TRUE(rig.connection->getInfoServiceImpl()->uploadFirmware((folder / "fw.bin").string(), "1", recorder));
    const auto final = recorder->waitForFinal();
    ASSERT_TRUE(final);
    EXPECT_EQ(*final, (ProgressUpdate{Status::SUCCESS, 100, std::nullopt, ResultCode::SUCCESS}));
    EXPECT_EQ(rig.camera->snapshot().firmwareImageMd5s,
              std::vector<std::string>{
                  commandOutputLine("md5sum < " + shellQuoted((folder / "fw.bin").string()) + " | cut -d' ' -f1")});

    // A refused header over USB carries no parameter: the unknown-error path, and no image.
    rig.camera->update([](simcam::CameraState& state) { state.firmwareRefusal = 5; });
    const auto refused = std::make_shared<ProgressRecorder>();
    ASSERT_TRUE(rig.connection->getInfoServiceImpl()->uploadFirmware((folder / "fw.bin").string(), "1", refused));
    ASSERT_TRUE(refused->waitForFinal());
    EXPECT_EQ(refused->waitForFinal()->status, Status::ERROR);
    EXPECT_EQ(rig.camera->snapshot().firmwareImageMd5s.size(), 1u);
}

} // namespace
