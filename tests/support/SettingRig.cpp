/*
 * Puts a simulated USB camera under the library's setting service and lets a test drive both ends.
 * The constructor attaches the camera and makes the bare connection; `connect` then opens the
 * session, reads the device info and adds the setting and event services. Properties are therefore
 * scripted between the two, and `read` and `write`, which go through `service`, need a `connect`
 * that succeeded. What the library sent is judged from the camera's own log, which
 * `takeOperations` empties. The free functions build property descriptions that other rigs can use
 * too.
 */
#include "support/SettingRig.h"

#include "connection/EventService.h"
#include "queue/engine/CompletionRegistry.h"
#include "queue/engine/QueueServiceImpl.h"
#include "simcam/VendorOperations.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <ostream>

namespace libkavro {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// `SettingResult`.
void PrintTo(const SettingResult& result, std::ostream* out) {
    *out << (result.readOnly ? "read-only " : "") << result.current << " (default " << result.defaultValue << ") of [";
    for (size_t i = 0; i < result.values.size(); ++i) *out << (i ? " " : "") << result.values[i].value;
    *out << "]";
}
} // namespace libkavro

namespace kavro_test {

namespace {

// The connection with the slots a connect fills for the services above it.
class SettingConnection : public NetworkConnection {
public:
    using NetworkConnection::NetworkConnection;
    // Hides the base's template of the same name and is not virtual: a call through a
    // `NetworkConnection` pointer still reaches the template, so `connect` casts `connection` to
    // come here.
    void setSettingService(const std::shared_ptr<libkavro::IPPTSettingServiceImpl>& service) {
        _publish(libkavro::CreatedSettingService(service, nullptr));
    }
};

// PTP's GetDeviceInfo, OpenSession and CloseSession are 0x1001, 0x1002 and 0x1003. Commands listed
// here do not show in `takeOperations`, so a test can compare its result with an exact list.
bool isSessionCommand(uint16_t code) {
    return code == 0x1001 || code == 0x1002 || code == 0x1003 || code == 0x9005 || code == 0x9006;
}

} // namespace

// Code 0x1015 with the parameter 0x500E prints as 0x1015[0x500e]. The stream is left in decimal,
// whatever base it had before.
std::ostream& operator<<(std::ostream& out, const SeenOperation& operation) {
    out << std::hex << "0x" << operation.code << "[";
    for (size_t i = 0; i < operation.params.size(); ++i) out << (i ? " " : "") << "0x" << operation.params[i];
    return out << "]" << std::dec;
}

std::shared_ptr<SettingsDatabase> SettingRig::sharedDatabase() {
    static const auto database = std::make_shared<SettingsDatabase>();
    return database;
}

SettingRig::SettingRig(std::string modelName, std::shared_ptr<SettingsDatabase> database)
    : database(std::move(database)), delegate(std::make_shared<simcam::SimUSBCameraDelegate>()) {
    simcam::registerVendorOperations(*camera);
    camera->update([&](simcam::CameraState& state) { state.deviceInfo.model = modelName; });
    delegate->attach(camera, SimCameraRig::description);
    delegate->startBrowsing();
    // A constructor cannot use the ASSERT macros, which return from a void function, so a failed
    // connect is recorded and construction goes on.
    EXPECT_EQ(delegate->connect().code, libkavro::ResultCode::SUCCESS);
    libkavro::Dependencies dependencies;
    dependencies.usbDelegate = delegate;
    // The parameter of the same name was moved from above and is empty by now, so the member must
    // be named with `this`.
    dependencies.dbService = this->database->dbService;
    dependencies.toolService = this->database->toolService;
    dependencies.listenerLine = listenerLine;
    connection = std::make_shared<SettingConnection>(std::move(dependencies));
}

SettingRig::~SettingRig() {
    if (connection) connection->cleanUp();
}

// An ASSERT that fails leaves this method early, before `service` is made, and the calling test
// runs on unless it checks for a fatal failure.
void SettingRig::connect(bool mandatoryReads) {
    libkavro::CameraInfo info;
    info.name = SimCameraRig::description.deviceName;
    info.usb = true;
    connection->storeCameraInfo(info);
    const auto open = libkavro::IPPTQOperationBuilder()
                          .operationCode(libkavro::IPPTOpCode::OpenSession)
                          .arguments({1045})
                          .build(connection)
                          ->executeTyped();
    ASSERT_EQ(open->status, libkavro::QCommandResult::Status::SUCCESS);
    const auto deviceInfo = libkavro::IPPTQOperationBuilder()
                                .operationCode(libkavro::IPPTOpCode::GetDeviceInfo)
                                .build(connection)
                                ->executeTyped();
    ASSERT_EQ(deviceInfo->status, libkavro::QCommandResult::Status::SUCCESS);
    connection->setDeviceInfoData(*deviceInfo->getSucceededData());
    // Takes the model back from the connection, so the device info must have been stored before.
    connection->determineSpecialCameraBehaviour(connection->getDeviceInfo().model);
    connection->startQueueAndInfoService();
    service = std::make_shared<libkavro::IPPTSettingServiceImpl>(connection, database->dbService);
    std::static_pointer_cast<SettingConnection>(connection)->setSettingService(service);
    connection->setEventService(
        std::make_shared<libkavro::EventService>(connection->getDependencies(), events, nullptr, service));
    connection->setState(libkavro::ConnectionState::CONNECTED);
    // Done before the log is cleared, so these reads do not turn up in the first `takeOperations`.
    if (mandatoryReads) service->prepareCacheForMandatorySettings();
    camera->clearLog();
}

// A lambda called on the spot keeps `using enum` out of the namespace. The list is filled during
// static initialisation, so static initialisers in other source files must not rely on it.
const std::vector<libkavro::SettingValue> standardApertures = [] {
    using enum libkavro::SettingValue;
    return std::vector<libkavro::SettingValue>{
        APERTURE_F_1_4, APERTURE_F_1_6, APERTURE_F_1_8,  APERTURE_F_2_0,  APERTURE_F_2_2, APERTURE_F_2_5,
        APERTURE_F_2_8, APERTURE_F_3_2, APERTURE_F_3_5,  APERTURE_F_4_0,  APERTURE_F_4_5, APERTURE_F_5_0,
        APERTURE_F_5_6, APERTURE_F_8_0, APERTURE_F_11_0, APERTURE_F_16_0, APERTURE_F_22_0};
}();

void SettingRig::addStandardProperties(uint16_t program) {
    addStandardSettingProperties(*camera, database->dbService, program);
}

void addStandardSettingProperties(simcam::Camera& camera, const std::shared_ptr<libkavro::DbService>& dbService,
                                  uint16_t program) {
    using namespace simcam;
    camera.addProperty(enumProperty(0x500E, dt::UINT16, program, {1, 2, 3, 4, 512}));
    camera.addProperty(enumProperty(0x500F, dt::UINT32, 200, {100, 200, 400}));
    camera.addProperty(enumProperty(0x5010, dt::INT16, 0, {-1000, 0, 1000}));
    camera.addProperty(enumProperty(0x5013, dt::UINT16, 0, {0, 5}));
    camera.addProperty(enumProperty(0xD004, dt::INT32, 2, {0, 1, 2}));
    camera.addProperty(enumProperty(0xD016, dt::INT32, 1, {0, 1, 2}));
    camera.addProperty(enumProperty(0xD639, dt::INT32, 1024, {1024}));
    camera.addProperty(enumProperty(0xD625, dt::INT32, -768, {-768}));
    camera.addProperty(enumProperty(0x5020, dt::UINT32, 0x30001, {0x30001}));
    camera.addProperty(enumProperty(0xD0B3, dt::INT32, 1, {1, 2, 3, 4, 5}));
    camera.addProperty(enumProperty(0xD13E, dt::INT32, 1, {1, 2, 3, 4, 5}));
    // The exposure time is offered as a range of raw values, -4096 to 4096 in steps of 1, which
    // `enumProperty` cannot describe.
    PropertyDesc time;
    time.code = 0xD03B;
    time.current = PtpValue::integer(dt::INT32, 0);
    time.factoryDefault = time.current;
    time.form = PropertyDesc::Range{PtpValue::integer(dt::INT32, -4096), PtpValue::integer(dt::INT32, 4096),
                                    PtpValue::integer(dt::INT32, 1)};
    camera.addProperty(time);
    std::vector<int64_t> apertures;
    int64_t current = 0;
    for (const auto value : standardApertures) {
        const auto raw =
            libkavro::IPPTSettingUtils::lookupIPPTPropValue(dbService, libkavro::CameraModel::KAVRO_TRODA, value);
        // A missing raw value fails the test but leaves the others on offer; if f/4 is the missing
        // one, `current` stays 0.
        if (!raw) {
            ADD_FAILURE() << value << " has no raw value";
            continue;
        }
        apertures.push_back(raw->propValue);
        if (value == libkavro::SettingValue::APERTURE_F_4_0) current = raw->propValue;
    }
    camera.addProperty(enumProperty(0xD03C, dt::INT32, current, apertures));
}

void SettingRig::setCurrent(uint16_t code, int64_t value) {
    camera->update([&](simcam::CameraState& state) {
        // `at` throws for a property that was never added, where `operator[]` would make an empty
        // one. No event is queued here to announce the change.
        auto& property = state.properties.at(code);
        const size_t width = simcam::ptpElementWidth(property.dataType());
        auto bits = static_cast<uint64_t>(value);
        // An INT16 of -1000 becomes 0xFC18, as only the low 16 bits stay. Eight-byte types skip
        // the mask, because shifting a 64-bit one by 64 is undefined.
        if (width < 8) bits &= (uint64_t{1} << (8 * width)) - 1;
        property.current.value = bits;
    });
}

// Without an answer the test is marked failed and the caller still gets a result to look at, so a
// test that expects UNKNOWN_ERROR cannot pass by a time-out.
libkavro::Result SettingRig::read(libkavro::SettingType type) {
    const auto waiter = std::make_shared<ResultWaiter>();
    service->getSetting(type, libkavro::Priority::NORMAL, waiter);
    const auto answer = waiter->wait();
    if (!answer) {
        ADD_FAILURE() << "no answer to the read of " << type;
        return libkavro::Result(libkavro::ResultCode::UNKNOWN_ERROR);
    }
    return *answer;
}

libkavro::Result SettingRig::write(libkavro::SettingValue value) {
    const auto waiter = std::make_shared<ResultWaiter>();
    service->setSetting(value, libkavro::Priority::NORMAL, waiter);
    const auto answer = waiter->wait();
    if (!answer) {
        ADD_FAILURE() << "no answer to the write of " << value;
        return libkavro::Result(libkavro::ResultCode::UNKNOWN_ERROR);
    }
    return *answer;
}

std::vector<SeenOperation> SettingRig::takeOperations() { return kavro_test::takeOperations(*camera); }

std::vector<SeenOperation> takeOperations(simcam::Camera& camera) {
    std::vector<SeenOperation> seen;
    for (const auto& container : camera.received()) {
        if (container.type == simcam::ContainerType::COMMAND && !isSessionCommand(container.code)) {
            seen.push_back({container.code, container.params()});
        }
    }
    // Empties the whole log, data containers included, so `dataOut` has to be called before.
    camera.clearLog();
    return seen;
}

namespace {

// True once a task of the lowest priority, queued now on the connection's queue, has run: the tasks queued before it
// have, too. True at once without a queue.
bool queueRanWhatWasQueued(libkavro::ConnectionServiceImpl& connection) {
    const auto queue = connection.getQueueService();
    if (!queue) return true;
    auto ran = std::make_shared<Gate>();
    auto barrier = queue->createQTask(std::vector<std::shared_ptr<libkavro::QCommand>>{},
                                      libkavro::Priority::BACKGROUND, libkavro::QTask::Tag::NONE);
    // Set before the task is queued, so its end cannot be missed. The callback owns a share of the
    // gate, which stays valid even if the wait below has given up.
    barrier->onFinished = [ran](const libkavro::QTaskResult&) { ran->open(); };
    queue->getQHandler()->add(barrier);
    return ran->wait();
}

} // namespace

// `service` comes by reference, so the count includes the caller's own pointer and adds none.
long ownersOnceSettled(libkavro::ConnectionServiceImpl& connection,
                       const std::shared_ptr<libkavro::IPPTSettingServiceImpl>& service) {
    auto& completions = libkavro::CompletionRegistry::completions();
    // Completions may queue further reads, whose completions may queue more: settled once a pass through the queue
    // started no completion.
    for (int round = 0; round < 1000; ++round) {
        // A read that is still queued shows the need for rounds: round 0 finds no completion, the
        // barrier lets the read run, its completion starts and the thread count is 1; round 1
        // waits for that completion, passes the queue again and finds 0.
        completions.waitUntilIdle();
        if (!queueRanWhatWasQueued(connection)) return -1;
        if (completions.threadCount() == 0) return service.use_count();
    }
    return -1;
}

simcam::PropertyDesc textProperty(uint16_t code, const std::string& text) {
    simcam::PropertyDesc property;
    property.code = code;
    property.current = simcam::PtpValue::text(text);
    property.factoryDefault = property.current;
    return property;
}

std::shared_ptr<libkavro::IPPTSettingServiceImpl> connectedSettingService(ConnectRig& rig) {
    const auto connection = rig.wrapper->getDelegate();
    return std::dynamic_pointer_cast<libkavro::IPPTSettingServiceImpl>(connection ? connection->getSettingService()
                                                                                  : nullptr);
}

std::vector<std::vector<uint8_t>> SettingRig::dataOut() const {
    std::vector<std::vector<uint8_t>> data;
    for (const auto& container : camera->received()) {
        if (container.type == simcam::ContainerType::DATA) data.push_back(container.payload);
    }
    return data;
}

simcam::PropertyDesc enumProperty(uint16_t code, uint16_t dataType, int64_t current, std::vector<int64_t> values) {
    // simcam compares values as the bits a camera sends: two's complement cut to the type's width.
    const size_t width = simcam::ptpElementWidth(dataType);
    const auto value = [&](int64_t number) {
        auto bits = static_cast<uint64_t>(number);
        // For a 4-byte type, -768 becomes 0xFFFFFD00, which is 4294966528.
        if (width < 8) bits &= (uint64_t{1} << (8 * width)) - 1;
        return simcam::PtpValue{dataType, bits};
    };
    simcam::PropertyDesc property;
    property.code = code;
    property.current = value(current);
    property.factoryDefault = property.current;
    std::vector<simcam::PtpValue> offered;
    for (const int64_t number : values) offered.push_back(value(number));
    property.form = std::move(offered);
    return property;
}

} // namespace kavro_test
