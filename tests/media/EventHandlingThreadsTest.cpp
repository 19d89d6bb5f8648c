// The vendor-PTP event handling over the simulated camera's PTP/IP face: what each camera event becomes
// (library events, reads queued on the camera, hooks of the control service), and an event channel that
// carries bytes no camera should send.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/IPPTInfoServiceImpl.h"
#include "media/IPPTEventServiceImpl.h"
#include "media/IPPTMediaServiceImpl.h"
#include "queue/engine/DeliveryLine.h"
#include "queue/engine/TaskResultHelpers.h"
#include "settings/IPPTSettingServiceImpl.h"
#include "settings/InternalResultCallback.h"
#include "simcam/Codes.h"
#include "simcam/VendorOperations.h"
#include "support/EventRecorder.h"
#include "support/FakeTime.h"
#include "support/LineDrain.h"
#include "support/LogCapture.h"
#include "support/PtpIpDissection.h"
#include "support/PtpIpRig.h"
#include "support/ResultWaiter.h"
#include "support/SettingRig.h"
#include "support/SimCameraRig.h"
#include "support/ThreadSync.h"

using namespace libkavro;
using namespace kavro_test;
using namespace std::chrono_literals;

namespace {

// A short receive time-out of the event channel, for the cases that wait across several of them.
constexpr std::chrono::milliseconds EventReceiveTimeout{100};

// Counts the hooks the event handling calls.
class CountingControl : public ControlService {
public:
    void stop() override {}
    std::chrono::steady_clock::time_point getLastFrameTime() const override { return {}; }
    uint16_t getLiveViewFps() const override { return 0; }
    void onSupportedStreamChangedEventReceived() override {
        ++supportedStreams;
        if (onSupportedStreams) onSupportedStreams();
    }
    void onEnabledStreamChangedEventReceived() override { ++enabledStreams; }
    void refreshSelfTimerStatus() override { ++selfTimer; }
    void updateAutoFocusState() override { ++autoFocus; }
    std::string calls() const {
        std::string text;
        if (supportedStreams) text += "supportedStreams ";
        if (enabledStreams) text += "enabledStreams ";
        if (selfTimer) text += "selfTimer ";
        if (autoFocus) text += "autoFocus ";
        return text;
    }
    void reset() { supportedStreams = enabledStreams = selfTimer = autoFocus = 0; }

    std::atomic<int> supportedStreams{0}, enabledStreams{0}, selfTimer{0}, autoFocus{0};
    // Runs on the event thread with each supported-streams hook; set before the event service starts.
    std::function<void()> onSupportedStreams;
};

// The camera's network face, a connection with its task queue and device-info service, and the event service
// reading the connection's event channel.
struct EventRig {
    using SettingsFactory = std::function<std::shared_ptr<IPPTSettingServiceImpl>(
        const std::shared_ptr<IPPTConnectionServiceImpl>&, const std::shared_ptr<DbService>&)>;

    // Without `startService` the rig makes no event service: the test makes its own with `makeService`.
    // `eventReceiveTimeout`: the event channel's, the system's by default.
    explicit EventRig(const std::shared_ptr<SettingsDatabase>& database, bool openSession = true,
                      const SettingsFactory& makeSettings = nullptr, bool startService = true,
                      std::chrono::milliseconds eventReceiveTimeout = Timing{}.eventReceiveTimeout) {
        rig.dependencies.dbService = database->dbService;
        rig.dependencies.toolService = database->toolService;
        rig.dependencies.listenerLine = listenerLine;
        time->install(rig.dependencies.timing); // the traffic times; no keep-alive worker runs here
        rig.dependencies.timing.eventReceiveTimeout = eventReceiveTimeout;
        EXPECT_EQ(rig.connect(), "");
        EXPECT_TRUE(rig.server->waitForSession(20s)); // the camera marks it ready after its last ack
        if (openSession) {
            EXPECT_EQ(rig.operation(IPPTOpCode::OpenSession, {1045})->executeTyped()->status,
                      QCommandResult::Status::SUCCESS);
        }
        rig.connection->startQueueAndInfoService();
        media = std::make_shared<IPPTMediaServiceImpl>(rig.dependencies, rig.connection);
        settings = makeSettings ? makeSettings(rig.connection, database->dbService)
                                : std::make_shared<IPPTSettingServiceImpl>(rig.connection, database->dbService);
        rig.connection->setSettingService(settings);
        if (!startService) return;
        service = makeService();
        rig.connection->setEventService(service);
        service->start();
    }
    ~EventRig() {
        if (service) service->stop();
    }

    // An event service on the rig's event channel and services, not started.
    std::shared_ptr<IPPTEventServiceImpl> makeService() {
        return std::make_shared<IPPTEventServiceImpl>(rig.dependencies, rig.event, media, events, settings,
                                                      rig.connection, control, rig.connection->getInfoServiceImpl());
    }

    // What the events raised since `from` brought to the listener; by then every read they queued has run. The
    // event thread handles packets in order, so its answer to a probe sent now says the events before it are
    // handled; a job posted on the listener's line then runs after their events, and a LOW read queued on the
    // task queue after their reads.
    std::vector<EventType> settle(size_t from) {
        const size_t answers = rig.server->eventChannelPackets().size();
        EXPECT_TRUE(rig.server->sendProbeRequest());
        EXPECT_TRUE(rig.server->waitForEventChannelPackets(answers + 1, 20s));
        EXPECT_TRUE(lineRanWhatWasAdded(*listenerLine));
        const auto waiter = std::make_shared<ResultWaiter>();
        rig.connection->getInfoServiceImpl()->getInfo(InfoType::BATTERY_LEVEL, Priority::LOW, waiter);
        EXPECT_TRUE(waiter->wait());
        const auto types = events->types();
        return std::vector<EventType>(types.begin() + static_cast<std::ptrdiff_t>(std::min(from, types.size())),
                                      types.end());
    }
    // The property reads (GetDevicePropDesc, GetDevicePropValue) the camera received since its log was cleared,
    // each with its first parameter; the settling read left out.
    std::vector<std::pair<uint16_t, uint32_t>> reads() const {
        std::vector<std::pair<uint16_t, uint32_t>> seen;
        for (const auto& container : rig.camera->received()) {
            if (container.type != simcam::ContainerType::COMMAND || container.params().empty()) continue;
            if (container.code != simcam::op::GetDevicePropDesc && container.code != simcam::op::GetDevicePropValue)
                continue;
            if (container.code == simcam::op::GetDevicePropValue && container.params().front() == 0x5001) continue;
            seen.emplace_back(container.code, container.params().front());
        }
        return seen;
    }
    // True when the camera was asked for `read` within the wait limit (a coupled read queues its steps from the
    // completions of the ones before, so it may still be on its way when the events have settled).
    bool waitForRead(std::pair<uint16_t, uint32_t> read) const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            const auto seen = reads();
            if (std::find(seen.begin(), seen.end(), read) != seen.end()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
    }
    // Clears the camera's log, keeping its commands for `expectWireAsTsharkReadsIt`.
    void clearLog() {
        for (const auto& container : rig.camera->received()) {
            if (container.type == simcam::ContainerType::COMMAND)
                commandsReceived.push_back(packet(6, container.code, container.transactionId));
        }
        rig.camera->clearLog();
    }
    // tshark's reading of the whole session so far: nothing malformed or suspect; the command channel carries
    // its handshake, then exactly the operations the camera received, each with its transaction and answered in
    // turn (data packets between them); the event channel carries `eventStream`.
    void expectWireAsTsharkReadsIt(const std::vector<Decoded>& eventStream) {
        clearLog();
        const Dissection dissection = rig.dissect();
        EXPECT_THAT(dissection.problems, testing::IsEmpty());
        ASSERT_EQ(dissection.streams.size(), 2u);
        EXPECT_EQ(dissection.streams.at(1), eventStream);
        const auto& command = dissection.streams.at(0);
        ASSERT_GE(command.size(), 2u);
        EXPECT_EQ(command[0], packet(1));
        EXPECT_EQ(command[1], packet(2));
        std::vector<Decoded> requests;
        std::vector<std::string> requested, answered;
        for (const auto& decoded : command) {
            if (decoded.type == "6") {
                requests.push_back(decoded);
                requested.push_back(decoded.transactionId);
            }
            if (decoded.type == "7") answered.push_back(decoded.transactionId);
        }
        EXPECT_EQ(requests, commandsReceived);
        EXPECT_EQ(answered, requested);
    }
    // The operation codes the camera received since its log was cleared, the settling read left out.
    std::vector<uint16_t> operations() const {
        std::vector<uint16_t> codes;
        for (const auto& container : rig.camera->received()) {
            if (container.type != simcam::ContainerType::COMMAND) continue;
            if (container.code == simcam::op::GetDevicePropValue && container.params() == std::vector<uint32_t>{0x5001})
                continue;
            codes.push_back(container.code);
        }
        return codes;
    }

    std::shared_ptr<DeliveryLine> listenerLine = DeliveryLine::make();
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
    std::shared_ptr<CountingControl> control = std::make_shared<CountingControl>();
    std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>(); // an hour past "never"
    PtpIpRig rig;
    std::shared_ptr<IPPTMediaServiceImpl> media;
    std::shared_ptr<IPPTSettingServiceImpl> settings;
    std::shared_ptr<IPPTEventServiceImpl> service;
    std::vector<Decoded> commandsReceived; // by `clearLog`, as tshark shows their requests
};

class EventHandlingThreadsTest : public ::testing::Test {
protected:
    static std::shared_ptr<SettingsDatabase> database;
    static void SetUpTestSuite() { database = std::make_shared<SettingsDatabase>(); }
    static void TearDownTestSuite() { database.reset(); }
};
std::shared_ptr<SettingsDatabase> EventHandlingThreadsTest::database;

// The event channel as a test that settles after each event drives it: the handshake, then each event (raised
// without a transaction) followed by the probe request and response of its settle.
std::vector<Decoded> settledEventStream(const std::vector<uint16_t>& codes) {
    std::vector<Decoded> stream{packet(3), packet(4)};
    for (const uint16_t code : codes) stream.insert(stream.end(), {packet(8, code, 0), packet(13), packet(14)});
    return stream;
}

std::string names(const std::vector<EventType>& types) {
    std::string text;
    for (const auto type : types) text += type_to_string(type) + " ";
    return text;
}

struct PropertyCase {
    uint32_t code;
    std::string event;   // the library event's name; empty for none
    std::string setting; // the setting read again; empty for none
    std::string hooks = "";
};

// The setting type of an enumerator name.
SettingType settingTypeNamed(const std::string& name) {
    for (int number = 1; number < 100; ++number) {
        if (toString(static_cast<SettingType>(number)) == name) return static_cast<SettingType>(number);
    }
    ADD_FAILURE() << "no setting type " << name;
    return SettingType{};
}

// Every followed property as the camera reports its change, and the codes handled before the general rule: the
// library event, and the re-read of the cached setting it stands for (the colour mode by its stream probe first).
// The camera holds none of the properties, so no coupled read goes on to the exposure program.
TEST_F(EventHandlingThreadsTest, PropertyChangesBecomeEvents) {
    std::vector<PropertyCase> cases{
        {0x5001, "BATTERY_LEVEL_CHANGED", ""},
        {0x5005, "WHITE_BALANCE_CHANGED", "WHITE_BALANCE"},
        {0x500A, "FOCUS_MODE_CHANGED", "FOCUS_MODE"},
        {0x500B, "EXPOSURE_METERING_CHANGED", "EXPOSURE_METERING"},
        {0x500E, "EXPOSURE_PROGRAM_CHANGED", "EXPOSURE_PROGRAM"},
        {0x500F, "SENSITIVITY_CHANGED", "SENSITIVITY"},
        {0x5010, "EXPOSURE_COMPENSATION_CHANGED", "EXPOSURE_COMPENSATION"},
        {0x5013, "DRIVE_MODE_CHANGED", "DRIVE_MODE"},
        {0x5014, "CONTRAST_CHANGED", "CONTRAST"},
        {0x5015, "SHARPNESS_CHANGED", "SHARPNESS"},
        {0x501E, "COPYRIGHT_ARTIST_CHANGED", "COPYRIGHT_ARTIST"},
        {0x501F, "COPYRIGHT_NAME_CHANGED", "COPYRIGHT_NAME"},
        {0xD004, "FILE_FORMAT_CHANGED", "FILE_FORMAT"},
        {0xD00B, "SENSITIVITY_AUTO_MAX_CHANGED", "SENSITIVITY_AUTO_MAX"},
        {0xD00C, "SENSITIVITY_AUTO_TIME_CHANGED", "SENSITIVITY_AUTO_TIME"},
        {0xD00F, "IMAGE_RESOLUTION_CHANGED", "IMAGE_RESOLUTION"},
        {0xD010, "SENSITIVITY_PUSH_CHANGED", "SENSITIVITY_PUSH"},
        {0xD014, "WHITE_BALANCE_COLOR_TEMPERATURE_CHANGED", "WHITE_BALANCE_COLOR_TEMPERATURE"},
        {0xD016, "SATURATION_JPEG_CHANGED", "SATURATION_JPEG"},
        {0xD01A, "AUTOREVIEW_DURATION_CHANGED", "AUTOREVIEW_DURATION"},
        {0xD020, "LIVE_VIEW_FOCUS_AID_CHANGED", "LIVE_VIEW_FOCUS_AID"},
        {0xD024, "AUTO_POWER_OFF_CHANGED", "AUTO_POWER_OFF"},
        {0xD02F, "COPYRIGHT_CHANGED", "COPYRIGHT"},
        {0xD03B, "EXPOSURE_TIME_CHANGED", "EXPOSURE_TIME"},
        {0xD03C, "APERTURE_CHANGED", "APERTURE"},
        {0xD040, "EVINCREMENTCHANGED", ""},
        {0xD050, "SENSOR_FORMAT_CHANGED", "SENSOR_FORMAT"},
        {0xD051, "AUTO_DISPLAY_OFF_SECONDS_CHANGED", "AUTO_DISPLAY_OFF_SECONDS"},
        {0xD079, "EXPOSURE_TIME_BULB_PRESET_CHANGED", "EXPOSURE_TIME_BULB_PRESET"},
        {0xD081, "NOISE_REDUCTION_JPG_CHANGED", "NOISE_REDUCTION_JPG"},
        {0xD097, "SELFTIMER_CHANGED", "SELF_TIMER"},
        {0xD0B3, "COLOR_MODE_CHANGED", "COLORMODE"},
        {0xD0D5, "SHUTTER_TYPE_CHANGED", "SHUTTER_TYPE"},
        {0xD108, "AUTO_POWER_OFF_SECONDS_CHANGED", "AUTO_POWER_OFF_SECONDS"},
        {0xD115, "EXPOSURE_SIMULATION_CHANGED", "EXPOSURE_SIMULATION"},
        {0xD13B, "MONOCHROME_CHANGED", "MONOCHROME"},
        {0xD13E, "COLOR_MODE_CHANGED", "COLORMODE"},
        {0xD177, "TONING_HUE_CHANGED", "TONING_HUE"},
        {0xD178, "TONING_STRENGTH_CHANGED", "TONING_STRENGTH"},
        {0xD196, "DNG_RESOLUTION_CHANGED", "DNG_RESOLUTION"},
        {0xD198, "LONG_EXPOSURE_NOISE_REDUCTION_CHANGED", "LONG_EXPOSURE_NOISE_REDUCTION"},
        {0xD1F4, "LTM_STRENGTH_CHANGED", "LTM_STRENGTH"},
        {0xD21C, "CONTENT_AUTHENTICITY_CHANGED", "CONTENT_AUTHENTICITY"},
        {0xD21D, "DIGITAL_ZOOM_CHANGED", "DIGITAL_ZOOM"},
        {0xD61A, "REMAINING_IMAGES_COUNT_CHANGED", ""},
        {0xD65F, "ORIENTATION_CHANGED", "ORIENTATION"},
        {0xD69C, "KAVRO_LOOK_CHANGED", "KAVRO_LOOK"},
        {0xD69D, "KAVRO_LOOK_CHANGED", "KAVRO_LOOK"},
    };
    for (auto& c : cases) {
        if (c.code == 0x5010) c = {0x5010, "", ""}; // live exposure: marked for the live read, nothing fired
    }
    const std::vector<PropertyCase> special{
        {0xD60C, "", ""},
        {0xD60E, "", ""},
        {0xD610, "", ""},
        {0x5020, "", "", "supportedStreams "},
        {0x5021, "", "", "enabledStreams "},
        {0xD625, "", ""},
        {0xD639, "", ""},
        {0xD62C, "", "", "autoFocus "},
        {0xD627, "", "", "selfTimer "},
        {0xD001, "", ""},
        {0x1D03B, "", ""}, // only the low 16 bits name a property; this is none
    };
    cases.insert(cases.end(), special.begin(), special.end());
    ASSERT_EQ(cases.size(), 48u + 11u);

    EventRig rig(database);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        const size_t from = rig.events->types().size();
        rig.control->reset();
        rig.clearLog();
        rig.rig.camera->raiseEvent(simcam::ev::DevicePropChanged, {c.code});
        const auto fired = rig.settle(from);
        EXPECT_EQ(names(fired), c.event.empty() ? "" : c.event + " ");
        EXPECT_EQ(rig.control->calls(), c.hooks);
        EXPECT_EQ(rig.service->getEventTypeFromProperty(c.code) != EventType::UNKNOWN,
                  !c.event.empty() || c.code == 0x5010);
        if (c.setting.empty()) {
            EXPECT_EQ(rig.reads(), (std::vector<std::pair<uint16_t, uint32_t>>{}));
            continue;
        }
        const SettingType type = settingTypeNamed(c.setting);
        const auto code = IPPTSettingUtils::lookupIpptPropCode(database->dbService, type);
        if (type == SettingType::COLORMODE) {
            EXPECT_TRUE(rig.waitForRead({simcam::op::GetDevicePropValue, 0x5020}));
        } else if (code) {
            EXPECT_TRUE(rig.waitForRead({simcam::op::GetDevicePropDesc, *code}));
        } else {
            EXPECT_EQ(rig.reads(), (std::vector<std::pair<uint16_t, uint32_t>>{})); // no property: nothing to read
        }
    }
    rig.expectWireAsTsharkReadsIt(
        settledEventStream(std::vector<uint16_t>(cases.size(), simcam::ev::DevicePropChanged)));
}

struct EventCase {
    uint16_t code;
    std::vector<uint32_t> params;
    std::string events;               // the library events' names
    std::vector<uint16_t> operations; // what the camera was asked
    std::string log = "";             // a DEBUG line the event wrote
};

TEST_F(EventHandlingThreadsTest, EventCodesReachTheirServices) {
    const std::vector<EventCase> cases{
        {0x4004, {0x00010001}, "STORAGE_CHANGED ", {}},
        {0x4005, {0x00010001}, "STORAGE_CHANGED ", {}},
        {0x4008, {}, "DEVICE_INFO_CHANGED ", {simcam::op::GetDeviceInfo}, "Device info changed!"},
        {0x4009, {}, "REQUEST_OBJECT_TRANSFER ", {}},
        {0xC002, {}, "", {simcam::vop::GetLensParameter}, "Lens changed!"},
        {0xC801, {0x80012342, 0xDC8B}, "", {}, "Event sink received event code 0xc801 (Object propert changed) "},
        {0x4007, {0x80012342}, "", {}, "Event sink received event code 0x4007 (Object info changed) "},
        {0x4003, {0x80012342}, "", {}, "Event sink received event code 0x4003 (Object removed) "},
        {0xC123, {1, 2, 3}, "", {}, "Event sink received event code 0xc123 ([not found]) "},
        {0x400D, {}, "", {}, "Event sink received event code 0x400d (Capture complete) "},
    };
    EventRig rig(database);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        ScopedLogCapture log;
        const size_t from = rig.events->types().size();
        rig.clearLog();
        rig.rig.camera->raiseEvent(c.code, c.params);
        // The device-info read fires from its own completion, which the settling read need not wait for.
        if (!c.events.empty()) {
            ASSERT_TRUE(rig.events->waitForCount(from + 1));
        }
        const auto fired = rig.settle(from);
        EXPECT_EQ(names(fired), c.events);
        EXPECT_EQ(rig.operations(), c.operations);
        if (!c.log.empty()) {
            EXPECT_TRUE(log.waitFor(c.log));
        }
    }
    std::vector<uint16_t> codes;
    for (const auto& c : cases) codes.push_back(c.code);
    rig.expectWireAsTsharkReadsIt(settledEventStream(codes));
}

// The program entering or leaving MANUAL changes whether exposure compensation applies: it is read again and
// announced. Between two other programs nothing happens.
TEST_F(EventHandlingThreadsTest, TheProgramEnteringOrLeavingManualRereadsCompensation) {
    struct Step {
        uint16_t program; // raw exposure program on the camera when it reports the change
        bool compensationReread;
    };
    const std::vector<Step> steps{{2, false}, {1, true}, {1, false}, {3, true}, {4, false}, {1, true}};
    EventRig rig(database);
    addStandardSettingProperties(*rig.rig.camera, database->dbService);
    size_t announced = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << "program " << step.program);
        rig.rig.camera->update(
            [&](simcam::CameraState& state) { state.properties.at(0x500E).current.value = step.program; });
        rig.rig.camera->clearLog();
        const size_t from = rig.events->types().size();
        rig.rig.camera->raiseEvent(simcam::ev::DevicePropChanged, {0x500E});
        ASSERT_TRUE(rig.waitForRead({simcam::op::GetDevicePropDesc, 0x500E}));
        // The refresh runs right after the re-read fills the cache, on the read's own thread; a refresh left
        // behind could meet the next step's program out of order.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!rig.settings->getCachedSetting(SettingType::EXPOSURE_PROGRAM) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        if (step.compensationReread) {
            ++announced;
            EXPECT_TRUE(rig.waitForRead({simcam::op::GetDevicePropDesc, 0x5010}));
            ASSERT_TRUE(rig.events->waitForCount(from + 2));
        }
        // The two events come from different completion threads: their order is not part of the contract.
        auto fired = rig.settle(from);
        std::sort(fired.begin(), fired.end());
        std::vector<EventType> expected{EventType::EXPOSURE_PROGRAM_CHANGED};
        if (step.compensationReread) expected.push_back(EventType::EXPOSURE_COMPENSATION_CHANGED);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names(fired), names(expected));
    }
    const auto types = rig.events->types();
    EXPECT_EQ(static_cast<size_t>(std::count(types.begin(), types.end(), EventType::EXPOSURE_COMPENSATION_CHANGED)),
              announced);
}

// A setting service whose answers to the exposure program's reads wait until the test hands them on, in the
// order it chooses (answers come on threads of their own, so any order can happen). Caching MANUAL is slowed, as a
// busy thread would slow it.
class HeldProgramReads : public IPPTSettingServiceImpl {
public:
    using IPPTSettingServiceImpl::getSetting;
    using IPPTSettingServiceImpl::IPPTSettingServiceImpl;

    std::shared_ptr<Task> getSetting(SettingType type, Priority priority,
                                     const std::shared_ptr<ResultCallback>& callback) override {
        if (type != SettingType::EXPOSURE_PROGRAM || !callback) {
            return IPPTSettingServiceImpl::getSetting(type, priority, callback);
        }
        size_t index = 0;
        {
            std::lock_guard lock(_held->mutex);
            index = _held->answers.size();
            _held->answers.push_back({callback, std::nullopt});
        }
        const auto hold = std::make_shared<InternalResultCallback>([held = _held, index](const Result& result) {
            {
                std::lock_guard lock(held->mutex);
                held->answers[index].second = result;
            }
            held->arrived.notify_all();
        });
        return IPPTSettingServiceImpl::getSetting(type, priority, hold);
    }
    void cacheSettingResultIfAllowed(const SettingResult& result, SettingType type) override {
        if (type == SettingType::EXPOSURE_PROGRAM && result.current == SettingValue::EXPOSURE_PROGRAM_MANUAL) {
            std::this_thread::sleep_for(200ms);
        }
        IPPTSettingServiceImpl::cacheSettingResultIfAllowed(result, type);
    }
    // Hands the answer to read `index` (from 0) on once it has come; false when it did not come in time.
    bool release(size_t index) {
        std::unique_lock lock(_held->mutex);
        if (!_held->arrived.wait_for(
                lock, 20s, [&] { return index < _held->answers.size() && _held->answers[index].second.has_value(); })) {
            return false;
        }
        const auto [callback, result] = _held->answers[index];
        lock.unlock();
        callback->result(*result);
        return true;
    }

private:
    struct Held {
        std::mutex mutex; // guards `answers`; a leaf lock
        std::condition_variable arrived;
        std::vector<std::pair<std::shared_ptr<ResultCallback>, std::optional<Result>>> answers;
    };
    const std::shared_ptr<Held> _held = std::make_shared<Held>();
};

// Two changes of the program in quick succession: the second merges into one more read, queued once the first read
// has answered, so the answers come in order. Each is judged as the camera had it (into MANUAL, then out of it), the
// cache keeps the newer program, and a later change into MANUAL is told again.
TEST_F(EventHandlingThreadsTest, AChangeWhileTheProgramIsReadIsReadAfterIt) {
    EventRig rig(database, true, [](const auto& connection, const auto& dbService) {
        return std::make_shared<HeldProgramReads>(connection, dbService);
    });
    const auto held = std::static_pointer_cast<HeldProgramReads>(rig.settings);
    addStandardSettingProperties(*rig.rig.camera, database->dbService);
    const auto setProgram = [&](uint16_t program) {
        rig.rig.camera->update(
            [&](simcam::CameraState& state) { state.properties.at(0x500E).current.value = program; });
        rig.rig.camera->raiseEvent(simcam::ev::DevicePropChanged, {0x500E});
    };
    const auto compensationEvents = [&] {
        const auto types = rig.events->types();
        return std::count(types.begin(), types.end(), EventType::EXPOSURE_COMPENSATION_CHANGED);
    };
    const std::pair<uint16_t, uint32_t> programRead{simcam::op::GetDevicePropDesc, 0x500E};

    rig.rig.camera->clearLog();
    setProgram(1); // MANUAL
    EXPECT_TRUE(rig.waitForRead(programRead));
    setProgram(2); // while the first read's answer is held
    rig.settle(0);
    EXPECT_EQ(rig.reads(), (std::vector<std::pair<uint16_t, uint32_t>>{programRead}));
    ASSERT_TRUE(held->release(0));
    ASSERT_TRUE(held->release(1));
    EXPECT_TRUE(waitUntil([&] { return compensationEvents() == 2; }));
    rig.settle(0);
    const auto reads = rig.reads();
    EXPECT_EQ(std::count(reads.begin(), reads.end(), programRead), 2);
    const auto cached = rig.settings->getCachedSetting(SettingType::EXPOSURE_PROGRAM);
    ASSERT_TRUE(cached);
    EXPECT_NE(cached->current, SettingValue::EXPOSURE_PROGRAM_MANUAL);

    setProgram(1);
    ASSERT_TRUE(held->release(2));
    EXPECT_TRUE(waitUntil([&] { return compensationEvents() == 3; }));
}

// A bound the camera reports changed is read again with the next exposure time; a live code is read by the next
// live update (the live aperture of a camera without autofocus: its field turns "UNKNOWN" without a read).
TEST_F(EventHandlingThreadsTest, BoundsAndLiveCodesAreReadAgain) {
    EventRig rig(database);
    addStandardSettingProperties(*rig.rig.camera, database->dbService);
    const auto readExposureTime = [&] {
        const auto waiter = std::make_shared<ResultWaiter>();
        rig.settings->getSetting(SettingType::EXPOSURE_TIME, Priority::NORMAL, waiter);
        ASSERT_TRUE(waiter->wait());
    };
    readExposureTime(); // both bounds known from here on
    struct BoundCase {
        uint32_t code;
        std::vector<std::pair<uint16_t, uint32_t>> reads; // of the next exposure-time read
    };
    const std::pair<uint16_t, uint32_t> descriptor{simcam::op::GetDevicePropDesc, 0xD03B};
    for (const auto& c : std::vector<BoundCase>{
             {0xD625, {{simcam::op::GetDevicePropValue, 0xD625}, descriptor}},
             {0xD639, {{simcam::op::GetDevicePropValue, 0xD639}, descriptor}},
             {0xD001, {descriptor}},
         }) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        rig.rig.camera->raiseEvent(simcam::ev::DevicePropChanged, {c.code});
        rig.settle(0);
        rig.rig.camera->clearLog();
        readExposureTime();
        auto reads = rig.reads();
        reads.erase(std::remove(reads.begin(), reads.end(), std::pair<uint16_t, uint32_t>{0x1014, 0x500E}),
                    reads.end());
        EXPECT_EQ(reads, c.reads);
    }

    const long owners = ownersOnceSettled(*rig.rig.connection, rig.settings); // no read of the table in flight
    std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point() + 1h};
    rig.settings->setLiveExposureClock([&] { return now.load(); });
    for (const uint32_t code : {0xD610, 0xD60C, 0x5010}) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        rig.rig.camera->clearLog();
        rig.rig.camera->raiseEvent(simcam::ev::DevicePropChanged, {code});
        rig.settle(0);
        now = now.load() + 1s;
        rig.settings->updateLiveExposureData();
        EXPECT_TRUE(rig.waitForRead({simcam::op::GetDevicePropDesc, code}));
    }
    rig.rig.camera->raiseEvent(simcam::ev::DevicePropChanged, {0xD60E});
    rig.settle(0);
    now = now.load() + 1s;
    rig.settings->updateLiveExposureData();
    EXPECT_EQ(rig.settings->getLiveExposureData().aperture,
              (LiveExposureDataField{SettingValue::UNKNOWN, "UNKNOWN", false, true}));
    EXPECT_EQ(ownersOnceSettled(*rig.rig.connection, rig.settings), owners);
}

// Events that find a service of the connection gone are dropped without a word; probes are still answered.
TEST_F(EventHandlingThreadsTest, EventsAfterAServiceIsGoneAreDropped) {
    EventRig rig(database);
    rig.media.reset();
    rig.rig.camera->raiseEvent(0x4009);
    rig.rig.camera->raiseEvent(simcam::ev::DevicePropChanged, {0x5001});
    EXPECT_EQ(names(rig.settle(0)), "");
}

// A probe gets exactly a bare probe response, and counts as traffic from the camera.
TEST_F(EventHandlingThreadsTest, ProbeIsAnsweredAndRefreshesTheConnection) {
    EventRig rig(database, false);
    ASSERT_GT(rig.rig.connection->getTimeSinceLastCommunication(), 60 * 1000);
    ASSERT_TRUE(rig.rig.server->sendProbeRequest());
    ASSERT_TRUE(rig.rig.server->waitForEventChannelPackets(1, 20s));
    EXPECT_EQ(rig.rig.server->eventChannelPackets(), (std::vector<std::vector<uint8_t>>{{8, 0, 0, 0, 14, 0, 0, 0}}));
    EXPECT_LT(rig.rig.connection->getTimeSinceLastCommunication(), 60 * 1000);
    rig.expectWireAsTsharkReadsIt({packet(3), packet(4), packet(13), packet(14)});
}

// The service's last owner lets go on its own event thread, in the middle of an event's handling: the service is
// freed there once the handling is done, the thread is detached with a line and ends without touching the freed
// service (the sanitizers watch that; no weak pointer is kept, so the memory really goes).
TEST_F(EventHandlingThreadsTest, AServiceWhoseLastOwnerLetsGoOnItsEventThreadEndsThere) {
    EventRig rig(database, true, nullptr, false);
    ScopedLogCapture log;
    auto owner = std::make_shared<std::shared_ptr<IPPTEventServiceImpl>>(rig.makeService());
    std::atomic<pid_t> eventThread{0};
    rig.control->onSupportedStreams = [owner, &eventThread] {
        eventThread = ::gettid();
        owner->reset();
    };
    (*owner)->start();
    rig.rig.camera->raiseEvent(simcam::ev::DevicePropChanged, {0x5020});
    EXPECT_TRUE(log.waitFor("Destructing EventService"));
    EXPECT_TRUE(log.waitFor("event thread stopped from itself: detached"));
    const auto task = std::filesystem::path("/proc/self/task") / std::to_string(eventThread.load());
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(task); })); // the detached thread has ended
    EXPECT_EQ(rig.control->supportedStreams, 1);
}

std::vector<uint8_t> header(uint32_t length, uint32_t type) {
    return {static_cast<uint8_t>(length),       static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(type),        static_cast<uint8_t>(type >> 8),
            static_cast<uint8_t>(type >> 16),   static_cast<uint8_t>(type >> 24)};
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct RawCase {
    std::string name;
    std::vector<std::vector<uint8_t>> pieces;
    std::chrono::milliseconds pause;
    std::string events; // what the pieces fire
    bool closeAfter;    // the camera closes the channel after the pieces
    std::string log;
};

// Bytes no camera should send: nothing is read past a buffer (the address sanitizer watches), the channel stays
// in step (a well-formed event after the bad bytes still arrives, also when its pieces are three receive
// time-outs apart), and a closed channel ends the thread instead of spinning.
TEST_F(EventHandlingThreadsTest, MalformedPacketsHarmNothing) {
    IPPTEvent transfer;
    transfer.code = 0x4009;
    const auto event = transfer.encode(3);
    const std::vector<uint8_t> body4{0x09, 0x40, 0, 0};
    const std::vector<RawCase> cases{
        {"short body",
         {concat(header(12, 8), body4)},
         0ms,
         "",
         false,
         "Event sink dropped an event packet with a body of 4 bytes"},
        {"long body",
         {concat(header(8 + 22, 8), std::vector<uint8_t>(22, 0x40))},
         0ms,
         "",
         false,
         "Event sink dropped an event packet with a body of 22 bytes"},
        {"length 4",
         {header(4, 8)},
         0ms,
         "",
         false,
         "Event sink skipped a packet of type 8 with length 4, shorter than its header"},
        {"length 0",
         {header(0, 0)},
         0ms,
         "",
         false,
         "Event sink skipped a packet of type 0 with length 0, shorter than its header"},
        {"another type with a body",
         {concat(header(8 + 300, 12), std::vector<uint8_t>(300, 0x08))},
         0ms,
         "",
         false,
         ""},
        {"split header",
         {{event.begin(), event.begin() + 3}, {event.begin() + 3, event.end()}},
         3 * EventReceiveTimeout,
         "REQUEST_OBJECT_TRANSFER ",
         false,
         ""},
        {"split body",
         {{event.begin(), event.begin() + 11}, {event.begin() + 11, event.end()}},
         3 * EventReceiveTimeout,
         "REQUEST_OBJECT_TRANSFER ",
         false,
         ""},
        {"body cut by a close",
         {{event.begin(), event.begin() + 14}},
         0ms,
         "",
         true,
         "Event Sink ended: the event channel is closed"},
        {"closed channel", {}, 0ms, "", true, "Event Sink ended: the event channel is closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventRig rig(database, false, nullptr, true, EventReceiveTimeout);
        ScopedLogCapture log;
        ASSERT_TRUE(c.pieces.empty() || rig.rig.server->sendOnEventChannel(c.pieces, c.pause));
        if (c.closeAfter) {
            rig.rig.server->dropSession();
            EXPECT_TRUE(log.waitFor(c.log));
            // A spinning reader would burn most of this window; an ended one, and the idle rig, nearly none.
            const double before = cpuSeconds();
            std::this_thread::sleep_for(500ms);
            EXPECT_LT(cpuSeconds() - before, 0.125);
            EXPECT_TRUE(rig.events->types().empty());
            continue;
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(log.waitFor(c.log));
        }
        // Still in step: what the pieces fired, then a probe answered.
        const auto fired = rig.settle(0);
        EXPECT_EQ(names(fired), c.events);
        EXPECT_EQ(rig.rig.server->eventChannelPackets().back(), (std::vector<uint8_t>{8, 0, 0, 0, 14, 0, 0, 0}));
    }
}

// A camera that floods one setting's changes while its re-read waits at the camera: the flood merges into a single
// further read, so the task queue holds at most one waiting read per setting, and the last change is still read.
TEST_F(EventHandlingThreadsTest, AFloodOfChangesMergesIntoOneMoreRead) {
    constexpr int Flood = 2000;
    EventRig rig(database);
    const auto held = std::make_shared<simcam::Gate>();
    simcam::Fault fault;
    fault.gate = held;
    rig.rig.camera->injectFault(simcam::op::GetDevicePropDesc, fault);
    rig.clearLog();
    rig.rig.camera->raiseEvent(simcam::ev::DevicePropChanged, {0x500F});
    ASSERT_TRUE(held->waitUntilReached(20s));

    IPPTEvent change;
    change.code = simcam::ev::DevicePropChanged;
    change.param1 = 0x500F;
    const auto packet = change.encode(1);
    std::vector<uint8_t> flood;
    for (int i = 0; i < Flood; ++i) flood.insert(flood.end(), packet.begin(), packet.end());
    ASSERT_TRUE(rig.rig.server->sendOnEventChannel({flood}));
    // The probe's answer says the event thread has handled the flood before it.
    ASSERT_TRUE(rig.rig.server->sendProbeRequest());
    ASSERT_TRUE(rig.rig.server->waitForEventChannelPackets(1, 20s));
    held->open();

    const std::pair<uint16_t, uint32_t> read{simcam::op::GetDevicePropDesc, 0x500F};
    ASSERT_TRUE(waitUntil([&] {
        const auto seen = rig.reads();
        return std::count(seen.begin(), seen.end(), read) >= 2;
    }));
    rig.settle(0);
    const auto seen = rig.reads();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), read), 2);
}

// A length no event channel packet can have breaks the framing: reading it away would swallow the camera's next
// events (up to 4 GB of them) while the connection looked alive. The channel is closed and the loss reported.
TEST_F(EventHandlingThreadsTest, ALengthPastAnyPacketLosesTheChannel) {
    IPPTEvent transfer;
    transfer.code = 0x4009;
    const auto event = transfer.encode(3);
    std::vector<uint8_t> twentyEvents;
    for (int i = 0; i < 20; ++i) twentyEvents = concat(twentyEvents, event);
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string log;
    };
    const std::vector<Case> cases{
        {"an event of 1 MB", concat(header(8 + (1 << 20), 8), std::vector<uint8_t>(1 << 20, 0x09)),
         "Event sink received a packet of type 8 with length 1048584, longer than any event channel packet"},
        {"length 0xFFFFFFF0, then 20 events", concat(header(0xFFFFFFF0, 8), twentyEvents),
         "Event sink received a packet of type 8 with length 4294967280, longer than any event channel packet"},
        {"a probe with 1025 bytes of body", concat(header(8 + 1025, 13), std::vector<uint8_t>(1025)),
         "Event sink received a packet of type 13 with length 1033, longer than any event channel packet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventRig rig(database, false, nullptr, true, EventReceiveTimeout);
        const auto connectionEvents = std::make_shared<EventRecorder>();
        rig.rig.connection->setListener(connectionEvents, nullptr);
        ScopedLogCapture log;
        // The write may fail part way: the library closes the channel once it has read the header.
        (void)rig.rig.server->sendOnEventChannel({c.bytes});
        EXPECT_TRUE(log.waitFor(c.log));
        ASSERT_TRUE(connectionEvents->waitForCount(1));
        EXPECT_EQ(connectionEvents->types(), std::vector<EventType>{EventType::CAMERA_CONNECTION_LOST});
        EXPECT_TRUE(
            waitUntil([&] { return rig.rig.connection->getConnectionState() == ConnectionState::NOT_CONNECTED; }));
        EXPECT_TRUE(rig.events->types().empty());
    }
}

} // namespace
