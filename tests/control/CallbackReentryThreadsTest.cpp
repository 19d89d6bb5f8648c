// What an application does from inside the library's callbacks (waits for another operation's answer, changes the
// capture mode, enables live view, starts a firmware upload, disconnects, connects, lets go of the last owner) on
// both roads, alone, beside a disconnect of another thread and after a lost connection: every call returns within
// a bound and every callback is answered exactly once. New rows (other callbacks, other reactions) go into the
// table.
#include "connection/ConnectionServiceImpl.h"
#include "connection/ConnectionServices.h"
#include "connection/InfoService.h"
#include "foundation/Enums.h"
#include "foundation/ServingThread.h"
#include "media/IPPTMediaServiceImpl.h"
#include "media/ObjectHandles.h"
#include "queue/engine/CompletionRegistry.h"
#include "simcam/CaptureOperations.h"
#include "simcam/CatalogueOperations.h"
#include "simcam/Codes.h"
#include "support/HangGuard.h"
#include "support/LiveThreads.h"
#include "support/LogCapture.h"
#include "support/NetworkConnectRig.h"
#include "support/RaceTime.h"
#include "support/ReentryRig.h"
#include "support/ResultWaiter.h"
#include "support/TempDir.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kavro_test {
namespace {

using libkavro::CaptureMode;
using libkavro::ConnectionServiceWrapper;
using libkavro::ResultCode;

// The callback the application reacts in.
enum class In {
    RESULT,           // the answer of a battery-level question
    DOWNLOAD,         // the event listener, on the first progress of a file's download
    EVENT,            // the event listener, on a battery-level change (on USB, where the application hands the
                      // camera's events on, the library's own report of one)
    FRAME,            // the frame listener, on a live-view frame
    CONNECT_PROGRESS, // the first progress update of a connect: the listing of the camera's files (network only)
    CONNECT_FINAL,    // the final update of a connect
    FIRMWARE_UPDATE,  // the first update of a firmware upload
    CAMERA_STATE,     // the camera-state observer, on the change a capture-mode change makes
    MODE_ANSWER,      // the answer of a capture-mode change
    // Answers that come where the task queue's worker finishes a download; met by a wait only.
    LOAD_ANSWER,    // the answer of a file's load
    THUMB_FAILURE,  // the answer of a thumbnail's load that the camera refuses
    PRELOAD_ANSWER, // the answer of a preload of the file
};
constexpr const char* InNames[] = {"Result",          "Download",     "Event",        "Frame",
                                   "ConnectProgress", "ConnectFinal", "Firmware",     "Observer",
                                   "ModeAnswer",      "LoadAnswer",   "ThumbFailure", "PreloadAnswer"};
constexpr In AllIn[] = {In::RESULT,        In::DOWNLOAD,        In::EVENT,        In::FRAME,      In::CONNECT_PROGRESS,
                        In::CONNECT_FINAL, In::FIRMWARE_UPDATE, In::CAMERA_STATE, In::MODE_ANSWER};

// What it does there.
enum class Does {
    WAITS_FOR_INFO,    // asks for the battery level and waits for the answer
    SETS_MODE,         // changes the capture mode and waits for the answer
    ENABLES_LIVE_VIEW, // enables live view and waits for the answer
    STARTS_UPLOAD,     // starts a firmware upload and waits for its final update
    DISCONNECTS,       // disconnects the connection entry
    CONNECTS,          // connects the entry again (after its own disconnect, or on a connected entry)
    LETS_GO,           // drops the last reference of the connection entry, which the test gave it
};
constexpr const char* DoesNames[] = {"WaitsForInfo", "SetsMode", "EnablesLiveView", "StartsUpload",
                                     "Disconnects",  "Connects", "LetsGo"};

// Where the row runs.
enum class Beside {
    NOTHING,
    DISCONNECT, // another application thread disconnects while the callback reacts
    LOSS,       // the camera goes away while the callback reacts
    // No thread can start (the process at its thread limit) as the callback is to be delivered, and again from
    // the moment it reacts until a disconnect after it has answered: only a thread that frees itself in between
    // lets the callback run.
    THREAD_LIMIT,
};

struct Row {
    Road road;
    In in;
    Does does;
    Beside beside = Beside::NOTHING;
};

std::string nameOf(const Row& row) {
    constexpr const char* BesideNames[] = {"", "BesideDisconnect", "AfterLoss", "AtThreadLimit"};
    return std::string(row.road == Road::USB ? "Usb" : "Network") + InNames[static_cast<int>(row.in)] +
           DoesNames[static_cast<int>(row.does)] + BesideNames[static_cast<int>(row.beside)];
}

void PrintTo(const Row& row, std::ostream* out) { *out << nameOf(row); }

// Every callback meets every reaction on one road (alternating), and waits, disconnects and lets go on both; the
// rows of the first faults come first.
std::vector<Row> tableRows() {
    std::vector<Row> rows;
    const auto add = [&](Road road, In in, Does does) {
        if (in == In::CONNECT_PROGRESS) road = Road::NETWORK; // a USB connect lists nothing
        for (const Row& row : rows)
            if (row.road == road && row.in == in && row.does == does) return;
        rows.push_back({road, in, does, Beside::NOTHING});
    };
    for (const Road road : {Road::USB, Road::NETWORK}) {
        for (const In in : {In::CAMERA_STATE, In::MODE_ANSWER}) {
            for (const Does does : {Does::SETS_MODE, Does::WAITS_FOR_INFO, Does::DISCONNECTS}) add(road, in, does);
        }
    }
    for (const Road road : {Road::USB, Road::NETWORK}) {
        for (const In in : AllIn) {
            for (const Does does : {Does::WAITS_FOR_INFO, Does::DISCONNECTS, Does::LETS_GO}) add(road, in, does);
        }
    }
    int turn = 0;
    for (const In in : AllIn) {
        for (const Does does : {Does::SETS_MODE, Does::ENABLES_LIVE_VIEW, Does::STARTS_UPLOAD, Does::CONNECTS}) {
            add(turn++ % 2 == 0 ? Road::USB : Road::NETWORK, in, does);
        }
        ++turn;
    }
    for (const Road road : {Road::USB, Road::NETWORK}) {
        for (const In in : {In::LOAD_ANSWER, In::THUMB_FAILURE, In::PRELOAD_ANSWER})
            add(road, in, Does::WAITS_FOR_INFO);
    }
    // Once each, every callback's wait beside a disconnect and after a loss; the race rows try the rest.
    for (const Beside beside : {Beside::DISCONNECT, Beside::LOSS}) {
        for (const Road road : {Road::USB, Road::NETWORK}) {
            for (const In in : AllIn) {
                if (in != In::CONNECT_PROGRESS || road == Road::NETWORK)
                    rows.push_back({road, in, Does::WAITS_FOR_INFO, beside});
            }
        }
    }
    // Each kind of callback the worker or a lock reaches, at the thread limit.
    for (const Road road : {Road::USB, Road::NETWORK}) {
        for (const In in : {In::RESULT, In::CAMERA_STATE, In::MODE_ANSWER, In::FIRMWARE_UPDATE, In::LOAD_ANSWER})
            rows.push_back({road, in, Does::WAITS_FOR_INFO, Beside::THREAD_LIMIT});
    }
    return rows;
}

const std::string RefusedLine = "no thread can be started for the answer: the process is at its thread limit";

// For a row at the thread limit: while set, no thread starts, as with the process at its limit; lifted at its end.
class ThreadLimit {
public:
    explicit ThreadLimit(bool applies) : _reached(applies) {}
    ~ThreadLimit() { set(false); }
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;
    // A thread somewhere ended (true), or the limit is met again (false).
    void set(bool reached) const {
        if (_reached) libkavro::OwnedThread::refuseStarts(reached);
    }

private:
    const bool _reached;
};

// A progress callback whose final update a test waits for.
class FinalWaiter : public ProgressRecorder {
public:
    void onUpdate(const libkavro::ProgressUpdate& update) override {
        ProgressRecorder::onUpdate(update);
        if (update.status != libkavro::ProgressUpdateStatus::IN_PROGRESS) final.open();
    }
    Gate final;
};

// Runs the reaction once, on the first change to VIDEO.
class ReactingObserver : public libkavro::CameraStateCallback {
public:
    explicit ReactingObserver(Reaction reaction) { slot.set(std::move(reaction)); }
    void onCameraState(const libkavro::CameraState& state) override {
        if (state.captureMode == CaptureMode::VIDEO) slot.runOnce();
    }
    ReactionSlot slot;
};

class ReactingAnswer : public ResultWaiter {
public:
    explicit ReactingAnswer(Reaction reaction) { slot.set(std::move(reaction)); }
    void onResult(const libkavro::Result& result) override {
        slot.runOnce();
        ResultWaiter::onResult(result);
    }
    ReactionSlot slot;
};

// Runs the reaction on the first update of the chosen kind.
class ReactingUpdates : public FinalWaiter {
public:
    enum class On {
        PROGRESS,
        FINAL,
        ANY
    };
    ReactingUpdates(On on, Reaction reaction) : _on(on) { slot.set(std::move(reaction)); }
    void onUpdate(const libkavro::ProgressUpdate& update) override {
        const bool final = update.status != libkavro::ProgressUpdateStatus::IN_PROGRESS;
        if (_on == On::ANY || final == (_on == On::FINAL)) slot.runOnce();
        FinalWaiter::onUpdate(update);
    }
    ReactionSlot slot;

private:
    const On _on;
};

// The row's listeners: a frame, and a battery-level change, run the reaction.
class Listeners : public libkavro::StreamListener, public libkavro::EventListener {
public:
    void onFrame(const libkavro::RawBuffer&, const std::optional<libkavro::StreamMetadata>&) override {
        frames.open();
        frame.runOnce();
    }
    void onEvent(const libkavro::Event& event) override {
        if (event.type == libkavro::EventType::BATTERY_LEVEL_CHANGED) this->event.runOnce();
        if (event.type == libkavro::EventType::PROGRESS_OBJECT_LOADING) progress.runOnce();
    }
    Gate frames;
    ReactionSlot frame;
    ReactionSlot event;
    ReactionSlot progress;
};

// Ends the program when `gate` does not open in time: what hangs cannot be joined.
void openedWithin(Gate& gate, std::chrono::milliseconds limit, const std::string& what) {
    if (!gate.wait(limit)) endAsHung(what, limit);
}

std::string firmwareBytes() {
    std::string bytes(5000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    return bytes;
}

void runRow(const Row& row) {
    const Beside beside = row.beside;
    const std::string name = nameOf(row);
    ReentryRig rig(row.road);
    TempDir folder;
    const std::string firmware = (folder / "firmware.bin").string();
    writeFile(firmware, firmwareBytes());
    const auto listeners = std::make_shared<Listeners>();
    const bool usb = row.road == Road::USB;
    // The test's own reference of the entry; the reaction reaches it through `held`, which it alone uses from the
    // moment the trigger is given.
    std::shared_ptr<ConnectionServiceWrapper> held = rig.letGo();
    const std::weak_ptr<ConnectionServiceWrapper> entry = held;
    const auto connectWith = [&](ConnectionServiceWrapper& wrapper, std::shared_ptr<libkavro::ProgressCallback> cb) {
        wrapper.connect(rig.info(), "reentry", listeners, listeners, nullptr, usb, std::move(cb));
    };

    const auto innerResult = std::make_shared<ResultWaiter>();
    const auto innerUpdates = std::make_shared<FinalWaiter>();
    std::atomic<bool> askedResult{false};
    std::atomic<bool> askedUpdates{false};
    std::atomic<bool> answeredInside{true}; // every call the reaction waited for was answered while it waited
    Gate dropped;                           // the test let go of every reference but `held`
    Gate besides;                           // the other thread's disconnect, or the loss, has begun
    Gate entered;
    Gate returned;
    if (row.does != Does::LETS_GO) dropped.open();
    if (beside == Beside::NOTHING || beside == Beside::THREAD_LIMIT) besides.open();
    const ThreadLimit limit(beside == Beside::THREAD_LIMIT);
    std::optional<ScopedLogCapture> log;
    if (beside == Beside::THREAD_LIMIT) log.emplace();
    std::optional<ResultCode> innerCode;
    std::optional<std::string> innerMessage;
    const CaptureMode mode =
        row.in == In::CAMERA_STATE || row.in == In::MODE_ANSWER ? CaptureMode::PHOTO : CaptureMode::VIDEO;
    std::atomic<bool> servingThread{false}; // the reaction ran where other library work waits for it
    const Reaction reaction = [&] {
        servingThread = libkavro::onServingThread();
        limit.set(true);
        entered.open();
        dropped.wait();
        besides.wait();
        switch (row.does) {
        case Does::WAITS_FOR_INFO:
            if (const auto info = held->getInfoService()) {
                askedResult = true;
                info->getInfo(libkavro::InfoType::BATTERY_LEVEL, libkavro::Priority::NORMAL, innerResult);
                const auto answer = innerResult->wait(WaitLimit);
                answeredInside = answer.has_value();
                if (answer) {
                    innerCode = answer->code;
                    innerMessage = answer->message;
                }
            }
            break;
        case Does::SETS_MODE:
            if (const auto control = held->getControlService()) {
                askedResult = true;
                control->setCaptureMode(mode, innerResult);
                answeredInside = innerResult->wait(WaitLimit).has_value();
            }
            break;
        case Does::ENABLES_LIVE_VIEW:
            if (const auto control = held->getControlService()) {
                askedResult = true;
                control->enableLiveView(innerResult);
                answeredInside = innerResult->wait(WaitLimit).has_value();
            }
            break;
        case Does::STARTS_UPLOAD:
            if (const auto info = held->getInfoService()) {
                // A start refused at once (one already runs) queues nothing and gives no update.
                if (info->uploadFirmware(firmware, "1.0", innerUpdates)) {
                    askedUpdates = true;
                    answeredInside = innerUpdates->final.wait(WaitLimit);
                }
            }
            break;
        case Does::DISCONNECTS: held->disconnect(libkavro::DisconnectMethod::NORMAL); break;
        case Does::CONNECTS:
            askedUpdates = true;
            held->connect(rig.info(), "inner", nullptr, nullptr, nullptr, usb, innerUpdates);
            break;
        case Does::LETS_GO: held.reset(); break;
        }
        returned.open();
    };

    // The callback's outer call and its answer, one of the two.
    std::shared_ptr<ResultWaiter> outerResult;
    std::shared_ptr<FinalWaiter> outerUpdates;
    std::future<void> connecting;
    std::weak_ptr<libkavro::ConnectionServiceImpl> connection;
    // Held by the camera in the DOWNLOAD row until the callback has been entered.
    std::shared_ptr<simcam::Gate> firstChunk;
    // A row that ends early leaves no reaction behind in a callback that outlives it.
    std::vector<std::function<void()>> disarms;
    struct Disarm {
        std::vector<std::function<void()>>& disarms;
        ~Disarm() {
            for (const auto& disarm : disarms) disarm();
        }
    } disarmAtEnd{disarms};
    // One JPG file: listed by a network connect, catalogued by hand on USB.
    constexpr uint32_t FileHandle = 0x80000012;
    const bool loads = row.in == In::DOWNLOAD || row.in == In::LOAD_ANSWER || row.in == In::THUMB_FAILURE ||
                       row.in == In::PRELOAD_ANSWER;
    if (row.in == In::CONNECT_PROGRESS || loads) {
        simcam::registerCatalogueOperations(*rig.camera());
        simcam::ObjectEntry file;
        file.handle = FileHandle;
        file.filename = "KAV00001.JPG";
        file.captureDate = "20240101T101010.0";
        file.size = 64 * 1024;
        rig.camera()->addObject(file);
    }
    if (row.in == In::CONNECT_PROGRESS || row.in == In::CONNECT_FINAL) {
        const auto updates = std::make_shared<ReactingUpdates>(
            row.in == In::CONNECT_FINAL ? ReactingUpdates::On::FINAL : ReactingUpdates::On::PROGRESS, reaction);
        disarms.push_back([updates] { updates->slot.set(nullptr); });
        outerUpdates = updates;
        // The caller holds the entry for its call (a call cannot outlive its object): a let-go from the connect's
        // updates ends the entry as the call returns.
        connecting = std::async(std::launch::async, [&, caller = held]() mutable {
            const auto self = std::move(caller);
            connectWith(*self, outerUpdates);
        });
        dropped.open();
    } else {
        connectWith(*held, std::make_shared<ProgressRecorder>());
        ASSERT_EQ(held->getConnectionState(), libkavro::ConnectionState::CONNECTED) << name;
        // Reached once the setup's own answers have been delivered: the trigger's answer is the first to meet it.
        const auto reachLimit = [&] { limit.set(true); };
        connection = held->getDelegate();
        auto control = held->getControlService();
        auto info = held->getInfoService();
        ASSERT_TRUE(control && info);
        switch (row.in) {
        case In::RESULT: {
            const auto answer = std::make_shared<ReactingAnswer>(reaction);
            disarms.push_back([answer] { answer->slot.set(nullptr); });
            outerResult = answer;
            reachLimit();
            info->getInfo(libkavro::InfoType::BATTERY_LEVEL, libkavro::Priority::NORMAL, answer);
            break;
        }
        case In::MODE_ANSWER: {
            const auto answer = std::make_shared<ReactingAnswer>(reaction);
            disarms.push_back([answer] { answer->slot.set(nullptr); });
            outerResult = answer;
            reachLimit();
            control->setCaptureMode(CaptureMode::VIDEO, answer);
            break;
        }
        case In::CAMERA_STATE: {
            const auto observer = std::make_shared<ReactingObserver>(reaction);
            disarms.push_back([observer] { observer->slot.set(nullptr); });
            control->observeCameraState(observer);
            outerResult = std::make_shared<ResultWaiter>();
            reachLimit();
            control->setCaptureMode(CaptureMode::VIDEO, outerResult);
            break;
        }
        case In::DOWNLOAD:
        case In::LOAD_ANSWER:
        case In::THUMB_FAILURE:
        case In::PRELOAD_ANSWER: {
            const auto media = std::dynamic_pointer_cast<libkavro::IPPTMediaServiceImpl>(held->getMediaService());
            ASSERT_TRUE(media) << name;
            const std::string id = libkavro::getObjectIdFromHandleAsString(FileHandle);
            if (usb) {
                // The two steps of the camera's ObjectAdded reaction, which the application drives on USB.
                ASSERT_TRUE(media->addObjectHandle(FileHandle)) << name;
                const auto known = std::make_shared<ResultWaiter>();
                media->getMediaObjectInfo(id, libkavro::Priority::NORMAL, known);
                const auto answer = known->wait(WaitLimit);
                ASSERT_TRUE(answer && answer->code == ResultCode::SUCCESS) << name;
            }
            if (row.in == In::DOWNLOAD) {
                // The first chunk waits until the listener reacts in the load's first progress: a load that answered
                // before the listener took that event would drop it unheard.
                firstChunk = std::make_shared<simcam::Gate>();
                simcam::Fault held;
                held.gate = firstChunk;
                rig.camera()->injectFault(simcam::op::GetPartialObject, held);
                disarms.push_back([firstChunk] { firstChunk->open(); });
                listeners->progress.set(reaction);
                disarms.push_back([listeners] { listeners->progress.set(nullptr); });
                outerResult = std::make_shared<ResultWaiter>();
                media->loadMediaObject(id, libkavro::FileFormat::FULL_SIZE_JPG, outerResult, std::nullopt, 4096,
                                       std::nullopt);
                break;
            }
            const auto answer = std::make_shared<ReactingAnswer>(reaction);
            disarms.push_back([answer] { answer->slot.set(nullptr); });
            outerResult = answer;
            if (row.in == In::LOAD_ANSWER) {
                reachLimit();
                media->loadMediaObject(id, libkavro::FileFormat::FULL_SIZE_JPG, answer, std::nullopt, 4096,
                                       std::nullopt);
            } else if (row.in == In::THUMB_FAILURE) {
                simcam::Fault refused;
                refused.respondWith = simcam::rc::GeneralError;
                rig.camera()->injectFault(simcam::op::GetThumb, refused);
                media->loadMediaObject(id, libkavro::FileFormat::LARGE_THUMB, answer, std::nullopt, std::nullopt,
                                       std::nullopt);
            } else {
                media->preloadMediaObjectFiles({id}, {libkavro::FileFormat::FULL_SIZE_JPG}, 4096,
                                               libkavro::Priority::NORMAL, answer);
            }
            break;
        }
        case In::EVENT:
            listeners->event.set(reaction);
            disarms.push_back([listeners] { listeners->event.set(nullptr); });
            if (usb) {
                // The USB road reads no camera events itself (the application hands them on): the library's own
                // report takes the same way to the listener.
                held->getDelegate()->fireEvent(libkavro::EventType::BATTERY_LEVEL_CHANGED, std::nullopt, std::nullopt);
            } else {
                rig.camera()->raiseEvent(simcam::ev::DevicePropChanged, {0x5001});
            }
            break;
        case In::FRAME: {
            const auto enabled = std::make_shared<ResultWaiter>();
            control->enableLiveView(enabled);
            const auto answer = enabled->wait(WaitLimit);
            ASSERT_TRUE(answer && answer->code == ResultCode::SUCCESS) << name;
            ASSERT_TRUE(listeners->frames.wait()) << name;
            listeners->frame.set(reaction);
            disarms.push_back([listeners] { listeners->frame.set(nullptr); });
            break;
        }
        case In::FIRMWARE_UPDATE: {
            const auto updates = std::make_shared<ReactingUpdates>(ReactingUpdates::On::ANY, reaction);
            disarms.push_back([updates] { updates->slot.set(nullptr); });
            outerUpdates = updates;
            reachLimit();
            ASSERT_TRUE(info->uploadFirmware(firmware, "1.0", updates)) << name;
            break;
        }
        case In::CONNECT_PROGRESS:
        case In::CONNECT_FINAL: break;
        }
        if (row.does == Does::LETS_GO) {
            control.reset();
            info.reset();
            dropped.open();
        }
    }
    std::shared_ptr<ConnectionServiceWrapper> other = beside == Beside::DISCONNECT ? held : nullptr;
    std::future<libkavro::Result> besideDisconnect;
    if (beside == Beside::THREAD_LIMIT) {
        // The callback's delivery waits for a thread (or took one kept for an answer); one ends now.
        EXPECT_TRUE(waitUntil([&] {
            return entered.isOpen() || libkavro::CompletionRegistry::completions().waitingCount() > 0;
        })) << name;
        limit.set(false);
    }
    openedWithin(entered, WaitLimit, name + ": the callback");
    if (firstChunk) firstChunk->open();
    if (beside == Beside::DISCONNECT || beside == Beside::LOSS) {
        if (beside == Beside::DISCONNECT) {
            besideDisconnect = std::async(std::launch::async, [&, other = std::move(other)]() mutable {
                besides.open();
                const auto self = std::move(other); // let go as the call ends: a let-go row judges the end
                return self->disconnect(libkavro::DisconnectMethod::NORMAL);
            });
        } else {
            rig.loseConnection();
            besides.open();
        }
    }
    other.reset();
    openedWithin(returned, WaitLimit + WaitLimit, name + ": the reaction");
    EXPECT_FALSE(servingThread) << "the callback ran on a thread other library work waits for";
    EXPECT_TRUE(answeredInside) << "the call the callback waited for was answered while it waited";
    if (beside == Beside::THREAD_LIMIT) {
        // Made with no thread for its answer, the call is refused at once, and says why. A thread started while
        // the limit was lifted for the callback's own delivery, and not needed by it, may still be free as the call
        // is made: the call then takes it and is answered as any other.
        if (log->waitFor(RefusedLine, std::chrono::milliseconds(0))) {
            // The refusal, as documented, whatever the operation makes of its steps that never ran.
            EXPECT_EQ(innerCode, ResultCode::NO_FREE_MEMORY) << name;
            EXPECT_EQ(innerMessage, RefusedLine) << name;
        } else {
            EXPECT_TRUE(innerCode.has_value()) << name << ": neither refused nor answered";
        }
        auto disconnect =
            std::async(std::launch::async, [&] { return held->disconnect(libkavro::DisconnectMethod::NORMAL); });
        EXPECT_EQ(returnedWithin(disconnect, WaitLimit, "the disconnect at the thread limit").code,
                  ResultCode::SUCCESS);
        EXPECT_EQ(held->getConnectionState(), libkavro::ConnectionState::NOT_CONNECTED);
        limit.set(false);
    }
    if (connecting.valid()) returnedWithin(connecting, WaitLimit, "the connect");
    if (besideDisconnect.valid()) {
        EXPECT_EQ(returnedWithin(besideDisconnect, WaitLimit, "the other thread's disconnect").code,
                  ResultCode::SUCCESS);
    }
    if (outerResult) {
        EXPECT_TRUE(outerResult->wait(WaitLimit)) << "the outer call was answered";
    }
    if (outerUpdates) {
        EXPECT_TRUE(outerUpdates->final.wait(WaitLimit)) << "the outer call's final update came";
    }
    if (askedResult) {
        EXPECT_TRUE(innerResult->wait(WaitLimit)) << "the call made inside was answered";
    }
    if (askedUpdates) {
        EXPECT_TRUE(innerUpdates->final.wait(WaitLimit)) << "the call made inside gave its final update";
    }
    if (row.does == Does::LETS_GO) {
        EXPECT_TRUE(waitUntil([&] { return entry.expired(); })) << "the entry ended";
        EXPECT_TRUE(waitUntil([&] { return connection.expired(); })) << "the connection ended";
    } else {
        auto disconnect =
            std::async(std::launch::async, [&] { return held->disconnect(libkavro::DisconnectMethod::NORMAL); });
        EXPECT_EQ(returnedWithin(disconnect, WaitLimit, "the disconnect after the row").code, ResultCode::SUCCESS);
        held.reset();
    }
    libkavro::CompletionRegistry::completions().waitUntilIdle();
    if (outerResult) {
        EXPECT_EQ(outerResult->count(), 1u) << "the outer call was answered once";
    }
    if (outerUpdates) {
        EXPECT_EQ(outerUpdates->finalUpdates().size(), 1u) << "the outer call had one final update";
    }
    EXPECT_EQ(innerResult->count(), askedResult ? 1u : 0u);
    EXPECT_LE(innerUpdates->finalUpdates().size(), 1u); // an upload refused at once may have said why
    if (askedUpdates) {
        EXPECT_EQ(innerUpdates->finalUpdates().size(), 1u);
    }
}

class CallbackReentry : public testing::TestWithParam<Row> {};

TEST_P(CallbackReentry, EveryCallReturnsAndIsAnsweredOnce) {
    SCOPED_TRACE(nameOf(GetParam()));
    runRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, CallbackReentry, testing::ValuesIn(tableRows()),
                         [](const testing::TestParamInfo<Row>& info) { return nameOf(info.param); });

// The race rows: each road runs the table's rows in turn, beside a disconnect or a loss, until the race time is
// used.
class CallbackReentryRace : public testing::TestWithParam<std::tuple<Road, Beside>> {};

TEST_P(CallbackReentryRace, EveryCallReturnsAndIsAnsweredOnce) {
    const auto& [road, beside] = GetParam();
    // Every callback's wait first, then its disconnect and let-go: a CI run's few rounds meet every callback.
    std::vector<Row> rows;
    for (const Does does : {Does::WAITS_FOR_INFO, Does::DISCONNECTS, Does::LETS_GO, Does::SETS_MODE,
                            Does::ENABLES_LIVE_VIEW, Does::STARTS_UPLOAD, Does::CONNECTS}) {
        for (Row row : tableRows()) {
            if (row.road != road || row.does != does || row.beside != Beside::NOTHING) continue;
            row.beside = beside;
            rows.push_back(row);
        }
    }
    const auto end = std::chrono::steady_clock::now() + raceTime();
    size_t round = 0;
    do {
        const Row& row = rows[round++ % rows.size()];
        SCOPED_TRACE(nameOf(row));
        runRow(row);
    } while (std::chrono::steady_clock::now() < end && !testing::Test::HasFailure());
    RecordProperty("rounds", static_cast<int>(round));
}

INSTANTIATE_TEST_SUITE_P(Race, CallbackReentryRace,
                         testing::Combine(testing::Values(Road::USB, Road::NETWORK),
                                          testing::Values(Beside::DISCONNECT, Beside::LOSS)),
                         [](const testing::TestParamInfo<std::tuple<Road, Beside>>& info) {
                             return std::string(std::get<0>(info.param) == Road::USB ? "Usb" : "Network") +
                                    (std::get<1>(info.param) == Beside::DISCONNECT ? "BesideDisconnect" : "AfterLoss");
                         });

// Connects `rig` with `listeners` (the battery-level change runs their `event` reaction) and gives its entry.
std::shared_ptr<ConnectionServiceWrapper> connectWithListeners(ReentryRig& rig,
                                                               const std::shared_ptr<Listeners>& listeners) {
    const auto wrapper = rig.wrapper();
    wrapper->connect(rig.info(), "reentry", listeners, listeners, nullptr, rig.road == Road::USB,
                     std::make_shared<ProgressRecorder>());
    return wrapper->getConnectionState() == libkavro::ConnectionState::CONNECTED ? wrapper : nullptr;
}

// A battery-level change reaches the listener: on USB the library's own report (the application hands the camera's
// events on), on the network the camera's event.
void fireBatteryChange(ReentryRig& rig, ConnectionServiceWrapper& wrapper) {
    if (rig.road == Road::USB) {
        wrapper.getDelegate()->fireEvent(libkavro::EventType::BATTERY_LEVEL_CHANGED, std::nullopt, std::nullopt);
    } else {
        rig.camera()->raiseEvent(simcam::ev::DevicePropChanged, {0x5001});
    }
}

// Answers that call the library from their callbacks: each asks for the battery level again until stopped.
// Asks again from each answer until it has `rounds` answers, counting the live threads at each.
class PollingChain : public libkavro::ResultCallback, public std::enable_shared_from_this<PollingChain> {
public:
    PollingChain(std::shared_ptr<libkavro::InfoService> info, size_t rounds, PeakThreads& peak)
        : _info(std::move(info)), _rounds(rounds), _peak(peak) {}
    void start() { _info->getInfo(libkavro::InfoType::BATTERY_LEVEL, libkavro::Priority::NORMAL, shared_from_this()); }
    Gate ended;

protected:
    void onResult(const libkavro::Result&) override {
        _peak.sample();
        if (++_answers == _rounds) {
            ended.open();
            return;
        }
        start();
    }

private:
    const std::shared_ptr<libkavro::InfoService> _info;
    const size_t _rounds;
    PeakThreads& _peak;
    size_t _answers = 0; // one answer at a time: the next is asked for only from this one
};

class AtTheThreadLimit : public testing::TestWithParam<Road> {};

// At the thread limit, a callback holding the application's lock waits for a read it asked for, while a listener
// event arrives that needs the same lock: the thread kept at the call for the read's answer serves that answer, not
// the event, so the callback is answered in seconds (not when its own wait gives up), and the event follows.
TEST_P(AtTheThreadLimit, ACallbackWaitingUnderTheApplicationsLockIsAnsweredWhileEventsArrive) {
    ReentryRig rig(GetParam());
    const auto listeners = std::make_shared<Listeners>();
    const auto wrapper = connectWithListeners(rig, listeners);
    ASSERT_TRUE(wrapper);
    const auto info = wrapper->getInfoService();
    ASSERT_TRUE(info);
    std::mutex applicationLock;
    const ThreadLimit limit(true);
    const auto readHeld = std::make_shared<simcam::Gate>();
    std::optional<libkavro::Result> innerAnswer;
    std::chrono::steady_clock::duration waited{};
    Gate called;
    Gate done;
    const auto outer = std::make_shared<ReactingAnswer>([&] {
        const std::lock_guard application(applicationLock);
        simcam::Fault held;
        held.gate = readHeld;
        rig.camera()->injectFault(simcam::op::GetDevicePropValue, held);
        const auto inner = std::make_shared<ResultWaiter>();
        info->getInfo(libkavro::InfoType::BATTERY_LEVEL, libkavro::Priority::NORMAL, inner);
        limit.set(true); // the read's thread was kept at the call; none starts from now on
        called.open();
        const auto started = std::chrono::steady_clock::now();
        innerAnswer = inner->wait(std::chrono::seconds(8));
        waited = std::chrono::steady_clock::now() - started;
        done.open();
    });
    Gate eventEntered;
    listeners->event.set([&] {
        eventEntered.open();
        const std::lock_guard application(applicationLock);
    });
    info->getInfo(libkavro::InfoType::BATTERY_LEVEL, libkavro::Priority::NORMAL, outer);
    openedWithin(called, WaitLimit, "the callback's call");
    ASSERT_TRUE(readHeld->waitUntilReached(WaitLimit));
    fireBatteryChange(rig, *wrapper);
    // The event took a thread (and waits for the lock) or waits for one; then the camera answers the read.
    EXPECT_TRUE(waitUntil(
        [&] { return eventEntered.isOpen() || libkavro::CompletionRegistry::completions().waitingCount() > 0; }));
    readHeld->open();
    openedWithin(done, WaitLimit, "the callback's wait");
    ASSERT_TRUE(innerAnswer.has_value()) << "the read's answer found its kept thread taken by the event";
    EXPECT_NE(innerAnswer->code, ResultCode::NO_FREE_MEMORY) << "a thread was kept for it at the call";
    EXPECT_LT(waited, std::chrono::seconds(3));
    limit.set(false);
    EXPECT_TRUE(eventEntered.wait());
    EXPECT_TRUE(outer->wait());
    listeners->event.set(nullptr);
    auto disconnect =
        std::async(std::launch::async, [&] { return wrapper->disconnect(libkavro::DisconnectMethod::NORMAL); });
    EXPECT_EQ(returnedWithin(disconnect, WaitLimit, "the disconnect").code, ResultCode::SUCCESS);
    libkavro::CompletionRegistry::completions().waitUntilIdle();
}

INSTANTIATE_TEST_SUITE_P(Roads, AtTheThreadLimit, testing::Values(Road::USB, Road::NETWORK),
                         [](const testing::TestParamInfo<Road>& info) {
                             return std::string(info.param == Road::USB ? "Usb" : "Network");
                         });

// 10,000 answers wait at the thread limit; once threads can start again, a few come back and serve them all (not a
// thread each), a high-priority read made last is answered in seconds, and a process's exit meanwhile keeps its
// bound. The exit runs in a child of its own; an alarm fails it when the exit takes longer.
TEST(AtTheThreadLimitAnswersWait, TenThousandAnswersThenAFewThreadsComeBack) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    constexpr int Answers = 10000;
    // Makes the reads at the limit; returns the high-priority read's waiter once every answer waits for a thread.
    const auto readAtTheLimit = [](ReentryRig& rig, const ThreadLimit& limit, std::atomic<int>& answered) {
        class Counting : public libkavro::ResultCallback {
        public:
            explicit Counting(std::atomic<int>& answered) : _answered(answered) {}

        protected:
            void onResult(const libkavro::Result&) override { ++_answered; }

        private:
            std::atomic<int>& _answered;
        };
        const auto info = rig.wrapper()->getInfoService();
        const auto counting = std::make_shared<Counting>(answered);
        libkavro::CompletionRegistry::completions().waitUntilIdle();
        limit.set(true);
        for (int i = 0; i < Answers; ++i)
            info->getInfo(libkavro::InfoType::BATTERY_LEVEL, libkavro::Priority::NORMAL, counting);
        const auto high = std::make_shared<ResultWaiter>();
        info->getInfo(libkavro::InfoType::BATTERY_LEVEL, libkavro::Priority::HIGH, high);
        EXPECT_TRUE(
            waitUntil([] { return libkavro::CompletionRegistry::completions().waitingCount() >= size_t{Answers} + 1; },
                      WaitLimit + WaitLimit));
        return high;
    };
    {
        ReentryRig rig(Road::USB);
        rig.connect();
        std::atomic<int> answered{0};
        const ThreadLimit limit(true);
        const auto high = readAtTheLimit(rig, limit, answered);
        OwnedThreadsPeak peak;
        const auto before = libkavro::ownedThreadsRunning();
        limit.set(false);
        EXPECT_TRUE(high->wait(std::chrono::seconds(5))) << "the high-priority read waited behind thread starts";
        EXPECT_TRUE(waitUntil([&] { return answered == Answers; }, WaitLimit + WaitLimit));
        EXPECT_LE(peak.stop(), before + 32) << "threads came back one per waiting answer";
    }
    EXPECT_EXIT(
        {
            ::alarm(120);
            ReentryRig rig(Road::USB);
            rig.connect();
            // Answers still run while the process exits, past this block's end: what they count outlives it.
            static std::atomic<int> answered{0};
            const ThreadLimit limit(true);
            readAtTheLimit(rig, limit, answered);
            // The connection's own threads end (an exit leaves nothing finished and unjoined); the answers still wait.
            rig.wrapper()->disconnect(libkavro::DisconnectMethod::NORMAL);
            limit.set(false);
            ::alarm(static_cast<unsigned>(libkavro::CompletionRegistry::ExitBound.count() / 1000 + 3));
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// The soak: polling chains call the library from their own answers beside one callback that waits (for its user):
// the threads kept for their answers are let go as each answer ends, so live threads stay within a few dozen. 1,500
// answers a chain by default (a few seconds); KAVRO_SOAK_ANSWERS asks for more.
TEST(CallbackReentrySoak, PollingChainsBesideAWaitingCallbackKeepAFewThreads) {
    const char* asked = std::getenv("KAVRO_SOAK_ANSWERS");
    const size_t rounds = asked ? static_cast<size_t>(std::max(1, std::atoi(asked))) : 1500;
    // Generous for a loaded machine: each answer is a read of an in-process camera.
    const auto limit = WaitLimit * static_cast<int>(1 + rounds / 500);
    for (const Road road : {Road::USB, Road::NETWORK}) {
        SCOPED_TRACE(road == Road::USB ? "usb" : "network");
        ReentryRig rig(road);
        rig.connect();
        const auto info = rig.wrapper()->getInfoService();
        ASSERT_TRUE(info);
        Gate user;
        const auto waiting = std::make_shared<ReactingAnswer>([&] { user.wait(WaitLimit + limit); });
        info->getInfo(libkavro::InfoType::BATTERY_LEVEL, libkavro::Priority::NORMAL, waiting);
        PeakThreads peak;
        std::vector<std::shared_ptr<PollingChain>> chains;
        for (int i = 0; i < 4; ++i) chains.push_back(std::make_shared<PollingChain>(info, rounds, peak));
        for (const auto& chain : chains) chain->start();
        for (const auto& chain : chains) EXPECT_TRUE(chain->ended.wait(limit));
        EXPECT_LE(peak.peak(), 48u) << "kept threads piled up";
        user.open();
        EXPECT_TRUE(waiting->wait());
    }
    libkavro::CompletionRegistry::completions().waitUntilIdle();
}

// The connection-loss event, with a listener that asks for another operation and waits for it: the loss reaches
// the listener once the clean-up has begun and off the task queue's worker, so the listener's question is
// answered at once (the queue is gone), a disconnect afterwards finds the connection closed, and the next connect
// opens a session again.
TEST(CallbackReentryLoss, AListenerWaitingInTheLossHoldsNoCleanUp) {
    NetworkConnectRig rig;
    const auto gate = std::make_shared<simcam::Gate>();
    simcam::Fault held;
    held.gate = gate;
    constexpr uint16_t KeepAlive = 0x901D;
    rig.camera->injectFault(KeepAlive, held);
    const auto inner = std::make_shared<ResultWaiter>();
    class Listener : public EventCollector {
    public:
        Reaction onLoss;
        void onEvent(const libkavro::Event& event) override {
            EventCollector::onEvent(event);
            if (event.type == libkavro::EventType::CAMERA_CONNECTION_LOST && onLoss) onLoss();
        }
    };
    const auto events = std::make_shared<Listener>();
    ASSERT_EQ(rig.connect(false, events)->code, ResultCode::SUCCESS);
    const auto info = rig.wrapper->getInfoService();
    ASSERT_TRUE(info);
    events->onLoss = [&] {
        info->getInfo(libkavro::InfoType::BATTERY_LEVEL, libkavro::Priority::NORMAL, inner);
        inner->wait(WaitLimit + WaitLimit); // longer than the test waits for the answer
    };
    ASSERT_TRUE(gate->waitUntilReached(WaitLimit)); // the keep-alive is in the middle of its transaction
    rig.server->dropSession();
    gate->open();
    ASSERT_TRUE(events->waitFor(libkavro::EventType::CAMERA_CONNECTION_LOST, WaitLimit));
    EXPECT_TRUE(inner->wait(WaitLimit)) << "the listener's question was answered";
    auto disconnect =
        std::async(std::launch::async, [&] { return rig.wrapper->disconnect(libkavro::DisconnectMethod::NORMAL); });
    EXPECT_EQ(returnedWithin(disconnect, WaitLimit, "the disconnect after the loss").code, ResultCode::SUCCESS);
    EXPECT_TRUE(
        waitUntil([&] { return rig.wrapper->getConnectionState() == libkavro::ConnectionState::NOT_CONNECTED; }));
    auto again = std::async(std::launch::async, [&] { return rig.connect(false); });
    const auto reconnected = returnedWithin(again, WaitLimit + WaitLimit, "the connect after the loss");
    ASSERT_TRUE(reconnected);
    EXPECT_EQ(reconnected->code, ResultCode::SUCCESS);
    libkavro::CompletionRegistry::completions().waitUntilIdle();
    EXPECT_EQ(inner->count(), 1u);
}

} // namespace
} // namespace kavro_test
