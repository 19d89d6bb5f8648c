// The WPD device layer of the Windows transport against cameras on a simulated USB bus, through the stand-in's
// device manager, devices and driver: discovery, one transaction as vendor-extension commands with its retry rule,
// the driver's faults, and the event sink. The driver's journal shows which WPD commands each transaction took.
#include "WpdDevice.h"

#include "foundation/Utf.h"

#include "platform/Com.h"
#include "platform/ComObjects.h"
#include "platform/PortableDeviceApi.h"
#include "simcam/Codes.h"
#include "simcam/SeededBytes.h"
#include "support/AppLogCapture.h"
#include "support/CameraProperties.h"
#include "support/SimulatedBus.h"
#include "support/TempDir.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kavro_test::MakerVendor;
using libkavro::ResultCode;
using simcam::Fault;
using simcam::bus::Announcement;
using simcam::bus::DeviceKind;
using Clock = std::chrono::steady_clock;
namespace op = simcam::op;
namespace rc = simcam::rc;

// These are the command ids as the driver's journal records them. A transaction that brings data
// in is Execute, Read, End; one that sends data out is ExecuteWrite, Write, End. A sequence that
// stops early shows at which command the transport gave up.
constexpr DWORD Execute = 13;
constexpr DWORD ExecuteWrite = 14;
constexpr DWORD Read = 15;
constexpr DWORD Write = 16;
constexpr DWORD End = 17;

// Short pauses. No test here waits for the bound on a command to run out, so it is as long as a loaded machine may
// need: under a sanitizer, letting go of an abandoned data phase's 1 GiB reservation alone can hold up the next
// command's answer for several seconds.
const UsbTiming Timing{10, 60000ms, 20ms};

// The path is passed separately from the vendor so that a test can announce a device whose path
// says something else, or nothing, about its vendor. The last argument takes PTP away from a
// device that would otherwise be listed.
Announcement announced(const std::string& name, uint32_t location, std::string path, uint16_t vendor = MakerVendor,
                       bool ptp = true) {
    return Announcement{vendor, 0x0042, name, location, std::move(path), DeviceKind::CAMERA, ptp};
}

// The path is built from the same vendor, product number and location as the announcement, so the
// two agree. Two cameras on one bus therefore need different locations to get different paths.
Announcement makerCamera(const std::string& name, uint32_t location) {
    return announced(name, location, kavro_test::wpdDevicePath(MakerVendor, 0x0042, location));
}

// Flattens an event to one line so that the journal can compare it as text. Only the code, the
// flag and the first parameter take part, so a difference in another field goes unnoticed. The
// longest result, with a four-digit code, is 32 characters and its terminator, well inside the
// buffer.
std::string eventText(const libkavro::USBPTPEvent& event) {
    char text[64];
    std::snprintf(text, sizeof text, "%04x flag %u p1 %04x", event.code, event.flag, event.param1);
    return text;
}

// Drives the device layer directly, with no browse thread or transport above it. The order of the
// members matters: they are destroyed from the last to the first, so the device goes before the
// journal its event handler writes to, and before the bus and the camera.
class WpdDeviceTest : public testing::Test {
protected:
    WpdDeviceTest() {
        clearWpdFaults();
        // The recording is already running here, so this take empties the record and the test
        // starts from nothing.
        takeWpdCommandsForTesting();
        // The handler captures the fixture and can run on another thread than the test's, so a
        // test waits for the journal to fill before it reads it.
        device.setEventHandler([this](libkavro::USBPTPEvent event) { events.add(eventText(event)); });
    }
    ~WpdDeviceTest() override {
        // The device is closed while the whole fixture still exists. The driver's faults are not
        // part of the fixture, so one left unused would otherwise meet the next test.
        device.closeDevice();
        clearWpdFaults();
    }

    // Attaches the camera, opens it and forgets the commands so far.
    void open() {
        // The size and the seed are a contract with the tests: they rebuild the object's bytes
        // from seed 9 and 200 * 1024 = 204800 bytes to compare with what was downloaded. The
        // assertions below leave only this method when they fail, which is why callers wrap the
        // call in ASSERT_NO_FATAL_FAILURE.
        simcam::ObjectEntry object;
        object.size = 200 * 1024;
        object.seed = 9;
        objectHandle = camera->addObject(object);
        // Set to the value it has: no change, so no event (whose parameters the event thread holds a while).
        kavro_test::addProperty(*camera, 0xD610, simcam::PtpValue::u32(400));
        bus.attach(camera, makerCamera("KAVRO TRODA7", 0x00100001));
        const auto listed = device.enumerateDevices();
        ASSERT_EQ(listed.size(), 1u);
        ASSERT_TRUE(device.openDevice(listed.front()));
        // Opening the device has traffic of its own. Both records are emptied after it, so that
        // the counts in a test are those of its own transactions.
        camera->clearLog();
        takeWpdCommandsForTesting();
    }

    // Counts command containers only: the data container of a transaction that sends data carries
    // the same operation code and would make one attempt look like two.
    size_t received(uint16_t code) const {
        const auto all = camera->received();
        return std::count_if(all.begin(), all.end(), [code](const simcam::Container& container) {
            return container.type == simcam::ContainerType::COMMAND && container.code == code;
        });
    }

    // Although const, this empties the driver's record: a second call returns just the commands
    // sent since the first. A test must call it before it sends anything it does not want counted.
    std::vector<DWORD> commandsSent() const {
        std::vector<DWORD> commands;
        for (const auto& record : takeWpdCommandsForTesting()) commands.push_back(record.command);
        return commands;
    }

    const WpdCommandRecording recording; // first: the constructor's take finds it running
    kavro_test::AppLogCapture log;
    kavro_test::SimulatedBus bus;
    std::shared_ptr<simcam::Camera> camera = std::make_shared<simcam::Camera>();
    kavro_test::Journal events;
    WpdDevice device{Timing};
    uint32_t objectHandle = 0;
};

TEST_F(WpdDeviceTest, ListsTheDevicesOfTheAcceptedVendorsWithTheirNames) {
    const std::string photo = "KAVRO \xF0\x9F\x93\xB7"; // U+1F4F7: a surrogate pair in UTF-16
    // The first three rows are announced with the maker's vendor number and still expected to be
    // left out, so it is the path's text that decides: no vid, a vid without digits, and one in
    // upper case. The last row shows that three digits are enough, vid_5ac being read as 0x05AC.
    const struct {
        Announcement device;
        bool listed;
    } devices[] = {
        {announced("NO VID", 1, "\\\\?\\usb#pid_0042#1"), false},
        {announced("NO DIGITS", 2, "\\\\?\\usb#vid_&pid_0042#2"), false},
        {announced("UPPER CASE", 3, "\\\\?\\usb#VID_2E7A&PID_0042#3"), false},
        {announced("OTHER MAKER", 4, kavro_test::wpdDevicePath(0x1234, 1, 4), 0x1234), false},
        {announced("NO PTP", 5, kavro_test::wpdDevicePath(MakerVendor, 1, 5), MakerVendor, false), false},
        {announced("PHONE", 6, kavro_test::wpdDevicePath(0x05AC, 0x12A8, 6), 0x05AC), true},
        {announced(photo, 7, kavro_test::wpdDevicePath(MakerVendor, 0x0042, 7)), true},
        {announced("SHORT VID", 8, "\\\\?\\usb#vid_5ac#8"), true},
    };
    // The expected names stand in the order of attachment, and the comparison below holds the
    // listing to that order.
    std::vector<std::string> expected;
    for (const auto& entry : devices) {
        bus.attach(std::make_shared<simcam::Camera>(), entry.device);
        if (entry.listed) expected.push_back(entry.device.productName);
    }
    std::vector<std::string> names;
    std::vector<std::u16string> ids;
    // A device just attached need not be in the first listing, so the listing is repeated until it
    // is long enough. When the time runs out the loop simply ends, and the comparison after it
    // fails with the names that were found.
    for (const auto deadline = Clock::now() + kavro_test::WaitLimit; Clock::now() < deadline;) {
        const auto listed = device.enumerateDevices();
        names.clear();
        ids.clear();
        for (const auto& camera : listed) {
            names.push_back(camera.deviceName);
            ids.push_back(camera.wpdDeviceId);
            EXPECT_EQ(camera.uuid, "");
        }
        if (names.size() >= expected.size()) break;
    }
    EXPECT_EQ(names, expected);
    ASSERT_EQ(ids.size(), 3u);
    // The first device listed is the phone: vendor 0x05AC and product 0x12A8 appear in lower case,
    // and location 6 as eight digits. The assertion on the count comes first because this line
    // indexes the list.
    EXPECT_EQ(ids[0], u"\\\\?\\usb#vid_05ac&pid_12a8#00000006#{6ac27878-a6fa-4155-ba85-f98f491d4f33}");
}

TEST_F(WpdDeviceTest, TransactionsTakeTheCommandsAndRetriesTheTableSays) {
    ASSERT_NO_FATAL_FAILURE(open());
    // One transaction and what it must leave behind on three sides: the response, the commands the
    // driver was sent, and the number of commands that reached the camera. The last two differ
    // when the driver itself refuses: busy once, it is sent Execute twice while the camera sees
    // one command. The lines in `logged` must be among those of the case; others may stand beside
    // them.
    struct Case {
        const char* name;
        uint16_t operation;
        std::vector<uint32_t> params;
        std::vector<uint8_t> data;
        std::optional<std::pair<uint16_t, Fault>> cameraFault;
        std::optional<WpdFault> driverFault;
        ResultCode status;
        uint16_t responseCode;
        std::vector<DWORD> commands;
        size_t cameraCommands; // of the operation
        std::vector<std::string> logged;
    };
    // Little-endian, 0x90 + 0x01 * 256 = 400, which is the value open() gave the property, so a
    // successful write changes nothing on the camera.
    const std::vector<uint8_t> iso400{0x90, 0x01, 0x00, 0x00};
    // Announced whole, its bytes cut short; of 2 GiB nothing is ever read.
    simcam::ObjectEntry huge;
    huge.size = uint64_t{1} << 31;
    const uint32_t hugeHandle = camera->addObject(huge);
    Fault cut;
    cut.cutDataAfter = 1024;
    // With ten attempts allowed, a camera busy every time costs 10 * 3 = 30 commands, and one busy
    // twice costs 3 * 3 = 9. A general error is final after one attempt. A data phase that is cut
    // short gets no End, even though the camera would have answered OK, whereas a short write is
    // still followed by End, and the camera's own answer to the value is what comes back.
    const std::vector<Case> cases = {
        {"the object's info",
         op::GetObjectInfo,
         {objectHandle},
         {},
         std::nullopt,
         std::nullopt,
         ResultCode::SUCCESS,
         rc::OK,
         {Execute, Read, End},
         1,
         {"info: PTP Response code: 0x2001", "info: operation completed"}},
        {"a data phase cut short, then answered OK",
         op::GetObject,
         {objectHandle},
         {},
         std::pair{op::GetObject, cut},
         std::nullopt,
         ResultCode::UNKNOWN_ERROR,
         rc::GeneralError,
         {Execute, Read},
         1,
         {"error: data phase ended after 1024 of 204800 bytes"}},
        {"an error answered",
         op::GetObjectInfo,
         {0x7777},
         {},
         std::nullopt,
         std::nullopt,
         ResultCode::UNKNOWN_ERROR,
         rc::InvalidObjectHandle,
         {Execute, Read, End},
         1,
         {"info: PTP Response code: 0x2009", "info: operation 0x1008 answered 0x2009"}},
        {"a data phase of 2 GiB, refused before it is read",
         op::GetObject,
         {hugeHandle},
         {},
         std::pair{op::GetObject, cut},
         std::nullopt,
         ResultCode::UNKNOWN_ERROR,
         rc::GeneralError,
         {Execute},
         1,
         {}},
        {"busy every time",
         op::GetDeviceInfo,
         {},
         {},
         std::pair{op::GetDeviceInfo, Fault::respond(rc::DeviceBusy, 10)},
         std::nullopt,
         ResultCode::DEVICE_BUSY,
         rc::DeviceBusy,
         {Execute, Read, End, Execute, Read, End, Execute, Read, End, Execute, Read, End, Execute, Read, End,
          Execute, Read, End, Execute, Read, End, Execute, Read, End, Execute, Read, End, Execute, Read, End},
         10,
         {"info: retrying command (attempt 10 of 10)", "error: command failed"}},
        {"busy twice, then OK",
         op::GetDeviceInfo,
         {},
         {},
         std::pair{op::GetDeviceInfo, Fault::respond(rc::DeviceBusy, 2)},
         std::nullopt,
         ResultCode::SUCCESS,
         rc::OK,
         {Execute, Read, End, Execute, Read, End, Execute, Read, End},
         3,
         {"info: retrying command (attempt 2 of 10)", "info: PTP Response code: 0x2001"}},
        {"a general error",
         op::GetDeviceInfo,
         {},
         {},
         std::pair{op::GetDeviceInfo, Fault::respond(rc::GeneralError)},
         std::nullopt,
         ResultCode::UNKNOWN_ERROR,
         rc::GeneralError,
         {Execute, Read, End},
         1,
         {"info: operation 0x1001 answered 0x2002"}},
        {"the driver busy once",
         op::GetDeviceInfo,
         {},
         {},
         std::nullopt,
         WpdFault{WpdFault::Kind::BUSY, Execute, 1},
         ResultCode::SUCCESS,
         rc::OK,
         {Execute, Execute, Read, End},
         1,
         {"info: retrying command (attempt 1 of 10)"}},
        {"data to send",
         op::SetDevicePropValue,
         {0xD610},
         iso400,
         std::nullopt,
         std::nullopt,
         ResultCode::SUCCESS,
         rc::OK,
         {ExecuteWrite, Write, End},
         1,
         {"info: operation completed"}},
        {"fewer bytes written",
         op::SetDevicePropValue,
         {0xD610},
         iso400,
         std::nullopt,
         WpdFault{WpdFault::Kind::SHORT_WRITE, Write, 1, 1},
         ResultCode::UNKNOWN_ERROR,
         rc::InvalidDevicePropValue,
         {ExecuteWrite, Write, End},
         1,
         {"warning: driver tells us we sent 3 but actually we sent 4 :shrug:", "info: PTP Response code: 0x201c"}},
        {"a failed call",
         op::GetDeviceInfo,
         {},
         {},
         std::nullopt,
         WpdFault{WpdFault::Kind::SEND_FAILS, Read, 1},
         ResultCode::UNKNOWN_ERROR,
         rc::GeneralError,
         {Execute, Read},
         1,
         {}},
        {"results without an HRESULT",
         op::GetDeviceInfo,
         {},
         {},
         std::nullopt,
         WpdFault{WpdFault::Kind::NO_HRESULT, Execute, 1},
         ResultCode::UNKNOWN_ERROR,
         rc::GeneralError,
         {Execute},
         1,
         {"error: failed to get command result"}},
    };
    // The count before the first case is the baseline for all of them, so a buffer leaked on a
    // failing path shows up in the case that leaked it.
    const size_t blocks = taskMemoryBlocksForTesting();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        camera->clearLog();
        takeWpdCommandsForTesting();
        // The log grows over the whole test and several cases expect the same lines, so a case
        // looks only at what was logged after this point.
        const auto first = log.lines().size();
        if (c.cameraFault) camera->injectFault(c.cameraFault->first, c.cameraFault->second);
        if (c.driverFault) injectWpdFault(*c.driverFault);
        const auto response = device.executeCommand(c.operation, c.params, c.data, nullptr);
        EXPECT_EQ(response.code, c.status);
        EXPECT_EQ(response.responseCode, c.responseCode);
        // Taken before the repeat at the end of the loop, whose own commands would otherwise be
        // counted here. Those are discarded when the next case starts.
        EXPECT_EQ(commandsSent(), c.commands);
        EXPECT_EQ(received(c.operation), c.cameraCommands);
        const auto lines = log.lines();
        const std::vector<std::string> logged(lines.begin() + static_cast<long>(first), lines.end());
        for (const auto& line : c.logged) {
            EXPECT_NE(std::find(logged.begin(), logged.end(), line), logged.end()) << line;
        }
        if (response.code != ResultCode::SUCCESS) {
            EXPECT_TRUE(response.data.empty());
        }
        EXPECT_EQ(taskMemoryBlocksForTesting(), blocks); // every buffer of the exchange is given back
        // Whatever is left of a camera fault must reach neither the repeat below nor the next
        // case.
        camera->clearFaults();
        // Applies to the cases that succeed and bring data in, two of which succeeded only after a
        // retry. The same operation without a fault gives the reference, so a retry that lost
        // bytes or joined those of two attempts would differ from it.
        if (response.code == ResultCode::SUCCESS && c.data.empty()) { // every byte, as an answer at once has them
            const auto whole = device.executeCommand(c.operation, c.params, {}, nullptr);
            EXPECT_FALSE(whole.data.empty());
            EXPECT_EQ(response.data, whole.data);
        }
    }
}

// A retried answer repeats the whole transaction, so the attempt that counts carries the data, and only that
// attempt reaches the writer; a camera that keeps answering one of them gets that answer back after the last attempt.
TEST_F(WpdDeviceTest, ARetriedAnswerRepeatsTheWholeTransactionAndTheLastAnswerStands) {
    ASSERT_NO_FATAL_FAILURE(open());
    // Little-endian, 0x20 + 0x03 * 256 = 800, which differs from the 400 set by open(), so reading
    // the property back shows that the write arrived.
    const std::vector<uint8_t> iso800{0x20, 0x03, 0x00, 0x00};
    // Read before a fault is injected, this is the reference for the answers that come after a
    // retry.
    const auto deviceInfo = device.executeCommand(op::GetDeviceInfo, {}, {}, nullptr).data;
    ASSERT_FALSE(deviceInfo.empty());
    std::string object(200 * 1024, '\0');
    simcam::fillSeeded(9, 0, std::span(reinterpret_cast<uint8_t*>(object.data()), object.size()));
    // The three ways data can travel: in to a file, in to the response, and out to the camera.
    // Retrying is checked on each, since a repeated attempt has to start its data afresh.
    enum class Road {
        OBJECT_TO_WRITER,
        INFO_TO_MEMORY,
        DATA_OUT
    };
    kavro_test::TempDir files;
    int file = 0;
    for (const uint16_t code : {rc::DeviceBusy, rc::OperationNotSupported, rc::ParameterNotSupported}) {
        for (const Road road : {Road::OBJECT_TO_WRITER, Road::INFO_TO_MEMORY, Road::DATA_OUT}) {
            // One refusal leaves room for a second attempt that succeeds. Ten refusals use up the
            // ten attempts that Timing allows, so the refusal itself is the result.
            for (const unsigned times : {1u, 10u}) {
                SCOPED_TRACE(testing::Message() << "answer 0x" << std::hex << code << std::dec << " " << times
                                                << " time(s), road " << static_cast<int>(road));
                camera->clearLog();
                takeWpdCommandsForTesting();
                // A new file name for every round, so that no round can find the bytes of an
                // earlier one.
                const auto path = files / std::to_string(++file);
                std::shared_ptr<libkavro::ResponseFileWriter> writer;
                uint16_t operation = op::GetDeviceInfo;
                std::vector<uint32_t> params;
                std::vector<uint8_t> data;
                std::vector<DWORD> oneAttempt{Execute, Read, End};
                if (road == Road::OBJECT_TO_WRITER) {
                    operation = op::GetObject;
                    params = {objectHandle};
                    writer = std::make_shared<libkavro::ResponseFileWriter>(path.string(), nullptr, false);
                } else if (road == Road::DATA_OUT) {
                    operation = op::SetDevicePropValue;
                    params = {0xD610};
                    data = times == 1 ? iso800 : std::vector<uint8_t>{0x90, 0x01, 0x00, 0x00};
                    oneAttempt = {ExecuteWrite, Write, End};
                }
                camera->injectFault(operation, Fault::respond(code, times));
                const auto response = device.executeCommand(operation, params, data, writer);
                // The writer is closed before the file is read back, so that the comparison sees
                // the complete file.
                if (writer) writer->close();
                std::vector<DWORD> commands;
                // The number of attempts is the refusals plus one, but at most ten: one refusal
                // gives 2 attempts and 6 commands, ten refusals give 10 attempts and 30 commands.
                for (unsigned attempt = 0; attempt < std::min(times + 1, 10u); ++attempt) {
                    commands.insert(commands.end(), oneAttempt.begin(), oneAttempt.end());
                }
                EXPECT_EQ(commandsSent(), commands);
                EXPECT_EQ(received(operation), std::min(times + 1, 10u));
                if (times == 1) {
                    EXPECT_EQ(response.code, ResultCode::SUCCESS);
                    EXPECT_EQ(response.responseCode, rc::OK);
                    if (road == Road::OBJECT_TO_WRITER) {
                        EXPECT_TRUE(response.data.empty());
                        EXPECT_EQ(writer->bytesWritten(), object.size());
                        EXPECT_TRUE(kavro_test::readFile(path) == object); // printed, 200 KiB would drown the log
                    } else if (road == Road::INFO_TO_MEMORY) {
                        EXPECT_EQ(response.data, deviceInfo);
                    } else {
                        // This read is a transaction of its own, which is why the commands were
                        // compared before it and its own are dropped after it.
                        EXPECT_EQ(device.executeCommand(op::GetDevicePropValue, {0xD610}, {}, nullptr).data, iso800);
                        takeWpdCommandsForTesting();
                    }
                } else {
                    EXPECT_EQ(response.code, usbStatusOf(code));
                    EXPECT_EQ(response.responseCode, code);
                    EXPECT_TRUE(response.data.empty());
                    if (writer) {
                        // The refused attempts must leave the file empty: bytes written for an
                        // attempt that did not count could not be taken back from it.
                        EXPECT_EQ(writer->bytesWritten(), 0u);
                    }
                    EXPECT_TRUE(log.contains("error: command failed"));
                }
                camera->clearFaults();
            }
        }
    }
}

TEST_F(WpdDeviceTest, TheParametersAndTheAnnouncedSizeReachTheirCommands) {
    ASSERT_NO_FATAL_FAILURE(open());
    const auto response = device.executeCommand(op::GetObjectInfo, {objectHandle, 2}, {}, nullptr);
    ASSERT_EQ(response.code, ResultCode::SUCCESS);
    ASSERT_FALSE(response.data.empty());
    const auto records = takeWpdCommandsForTesting();
    ASSERT_EQ(records.size(), 3u);
    // The fields are the command, the operation, its parameters and a size. The operation and the
    // parameters travel with Execute alone, and the size with Read, where it equals the length of
    // the data that came back.
    EXPECT_EQ(records[0], (WpdCommandRecord{Execute, op::GetObjectInfo, {objectHandle, 2}, 0}));
    EXPECT_EQ(records[1], (WpdCommandRecord{Read, 0, {}, response.data.size()}));
    EXPECT_EQ(records[2], (WpdCommandRecord{End, 0, {}, 0}));
    const auto sent = camera->received();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].params(), (std::vector<uint32_t>{objectHandle, 2}));
}

TEST_F(WpdDeviceTest, TheWholeDataPhaseIsReadOnceAndGoesToTheWriterOnly) {
    ASSERT_NO_FATAL_FAILURE(open());
    const size_t blocks = taskMemoryBlocksForTesting();
    kavro_test::TempDir files;
    // Counts the writer's progress calls. One call, together with a single Read of 204800 bytes in
    // the record, shows that the data phase is neither read nor written in pieces.
    int calls = 0;
    auto writer =
        std::make_shared<libkavro::ResponseFileWriter>((files / "a").string(), [&calls](uint64_t) { ++calls; }, false);
    const auto response = device.executeCommand(op::GetObject, {objectHandle}, {}, writer);
    writer->close();
    EXPECT_EQ(response.code, ResultCode::SUCCESS);
    EXPECT_TRUE(response.data.empty());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(taskMemoryBlocksForTesting(), blocks);
    const auto records = takeWpdCommandsForTesting();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], (WpdCommandRecord{Execute, op::GetObject, {objectHandle}, 0}));
    EXPECT_EQ(records[1], (WpdCommandRecord{Read, 0, {}, 200 * 1024}));
    EXPECT_EQ(records[2].command, End);
    std::string expected(200 * 1024, '\0');
    simcam::fillSeeded(9, 0, std::span(reinterpret_cast<uint8_t*>(expected.data()), expected.size()));
    EXPECT_EQ(kavro_test::readFile(files / "a"), expected);
}

// A large data phase's buffer is handed to the transport as task memory and goes back warm to the device's pool when
// the transport frees it, so the next download clears no fresh pages.
TEST_F(WpdDeviceTest, ALargeDataPhasesBufferGoesBackToThePoolWhenTheTransportFreesIt) {
    ASSERT_NO_FATAL_FAILURE(open());
    simcam::ObjectEntry large;
    large.size = 2 * 1024 * 1024;
    large.seed = 5;
    const uint32_t handle = camera->addObject(large);
    std::string expected(large.size, '\0');
    simcam::fillSeeded(5, 0, std::span(reinterpret_cast<uint8_t*>(expected.data()), expected.size()));
    // A buffer resting in the pool is not among these blocks: after a download this count is back
    // at its baseline while the pool holds one idle buffer. Had the second download taken new
    // memory instead, two buffers would be idle at the end.
    const size_t blocks = taskMemoryBlocksForTesting();
    EXPECT_EQ(wpdIdleDataBuffersForTesting(), 0u);
    kavro_test::TempDir files;
    for (const char* name : {"first", "second"}) {
        SCOPED_TRACE(name);
        auto writer = std::make_shared<libkavro::ResponseFileWriter>((files / name).string(), nullptr, false);
        EXPECT_EQ(device.executeCommand(op::GetObject, {handle}, {}, writer).code, ResultCode::SUCCESS);
        writer->close();
        EXPECT_TRUE(kavro_test::readFile(files / name) == expected); // printed, 2 MiB would drown the log
        EXPECT_EQ(taskMemoryBlocksForTesting(), blocks);
        EXPECT_EQ(wpdIdleDataBuffersForTesting(), 1u); // the second download took it and gave it back
    }
}

TEST_F(WpdDeviceTest, NothingIsSentWithoutAnOpenDeviceOrWhenAnOpenIsRefused) {
    // The camera is attached by hand, without open(), because the test needs a device that is
    // listed but not yet opened.
    bus.attach(camera, makerCamera("KAVRO TRODA7", 0x00100001));
    const auto listed = device.enumerateDevices();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(device.executeCommand(op::GetDeviceInfo, {}, {}, nullptr).responseCode, rc::GeneralError);
    injectWpdFault(WpdFault{WpdFault::Kind::ACCESS_DENIED});
    EXPECT_FALSE(device.openDevice(listed.front()));
    // The line names the device, the operation and the system's error (E_ACCESSDENIED).
    EXPECT_TRUE(log.contains("error: failed to Open the device KAVRO TRODA7 (" +
                             libkavro::toUtf8Lenient(listed.front().wpdDeviceId) +
                             ") for Read Write access, hr = 0x80070005"))
        << testing::PrintToString(log.lines());
    const auto response = device.executeCommand(op::GetDeviceInfo, {}, {}, nullptr);
    EXPECT_EQ(response.code, ResultCode::UNKNOWN_ERROR);
    EXPECT_EQ(response.responseCode, rc::GeneralError);
    // Covers both transactions above, the one before any open and the one after the refused open,
    // since nothing was taken from the record in between.
    EXPECT_TRUE(takeWpdCommandsForTesting().empty());
    EXPECT_TRUE(camera->received().empty());
    // The device object the failed open left is released, and a new open works.
    EXPECT_TRUE(device.closeDevice());
    // The fault refused one open and is used up, so this one goes through without clearing it.
    EXPECT_TRUE(device.openDevice(listed.front()));
}

TEST_F(WpdDeviceTest, DataOf4GiBOrMoreIsNoDataPhaseOut) {
    // The largest length 32 bits can hold is 4294967295 and is accepted; one byte more is not. The
    // check takes a length and no data, so the limit can be tested without allocating 4 GiB.
    EXPECT_TRUE(WpdDevice::fitsDataPhaseOut((uint64_t{1} << 32) - 1));
    EXPECT_FALSE(WpdDevice::fitsDataPhaseOut(uint64_t{1} << 32));
}

TEST_F(WpdDeviceTest, VendorPropertyEventsBecomePropertyChangesAndOtherEventsNothing) {
    ASSERT_NO_FATAL_FAILURE(open());
    camera->raiseEvent(simcam::ev::ObjectAdded, {1});
    camera->raiseEvent(simcam::ev::DevicePropChanged, {0xD610});
    camera->raiseEvent(0xC00B, {0xD03C});
    camera->raiseEvent(0xC00A, {0xD03C});
    camera->raiseEvent(0xC00A);
    // Raised last because it is passed on: once it has arrived as the third entry, the events
    // before it have had their turn, and one that should have been ignored would stand in the
    // list. Its object handle is not passed along, hence the zero parameter.
    camera->raiseEvent(simcam::ev::RequestObjectTransfer, {objectHandle});
    ASSERT_TRUE(events.waitForSize(3));
    EXPECT_EQ(events.get(),
              (std::vector<std::string>{"4006 flag 1 p1 d03c", "4006 flag 0 p1 0000", "4009 flag 0 p1 0000"}));
}

// A program lives for days: its driver keeps no record of the commands it is sent unless a test asks for one.
TEST(WpdCommandRecordTest, IsKeptOnlyWhileATestRecords) {
    // This test does not use the fixture, which records for its whole life, so it sets up COM
    // itself. S_OK means that this thread had not been initialised before. The inner block
    // releases the COM pointers before CoUninitialize.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
        kavro_test::SimulatedBus bus;
        bus.attach(std::make_shared<simcam::Camera>(), makerCamera("KAVRO TRODA7", 0x00100001));
        // Serves only to find the device's id. The commands go through a device object opened
        // directly, so that what is sent is exactly what the test sends.
        WpdDevice lister{Timing};
        const auto listed = lister.enumerateDevices();
        ASSERT_EQ(listed.size(), 1u);
        winplatform::ComPtr<IPortableDevice> device;
        ASSERT_EQ(CoCreateInstance(CLSID_PortableDevice, nullptr, CLSCTX_INPROC_SERVER, IID_IPortableDevice,
                                   reinterpret_cast<LPVOID*>(device.put())),
                  S_OK);
        ASSERT_EQ(device->Open(listed.front().wpdDeviceId.c_str(), nullptr), S_OK);
        winplatform::ComPtr<IPortableDeviceValues> parameters;
        ASSERT_EQ(CoCreateInstance(CLSID_PortableDeviceValues, nullptr, CLSCTX_INPROC_SERVER, IID_IPortableDeviceValues,
                                   reinterpret_cast<LPVOID*>(parameters.put())),
                  S_OK);
        // A command of a category the driver does not serve: recorded, and answered at once without the camera.
        parameters->SetGuidValue(WPD_PROPERTY_COMMON_COMMAND_CATEGORY, GUID{});
        parameters->SetUnsignedIntegerValue(WPD_PROPERTY_COMMON_COMMAND_ID, 1);
        // The results object of each call belongs to the caller and is released at once, or the
        // long run would pile them up. A failed assertion leaves the lambda, not the test.
        const auto send = [&](int times) {
            for (int i = 0; i < times; ++i) {
                IPortableDeviceValues* results = nullptr;
                ASSERT_EQ(device->SendCommand(0, parameters.get(), &results), S_OK);
                results->Release();
            }
        };
        send(100'000);
        EXPECT_EQ(takeWpdCommandsForTesting().size(), 0u);
        {
            // Recording lasts as long as this object. The three commands are taken and compared;
            // the two sent afterwards are left in the record on purpose, to show that they vanish
            // when the recording ends.
            const WpdCommandRecording recording;
            send(3);
            EXPECT_EQ(takeWpdCommandsForTesting(), std::vector<WpdCommandRecord>(3, WpdCommandRecord{1, 0, {}, 0}));
            send(2);
        }
        EXPECT_EQ(takeWpdCommandsForTesting().size(), 0u); // what the recording left is let go with it
        device->Close();
    }
    CoUninitialize();
}

} // namespace
