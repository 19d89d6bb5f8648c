// The looks stored on the camera: the argument checks, and every look operation against simcam's look store through
// the real connect on both roads, each answering once with its code and message.
#include "connection/ConnectionServiceImpl.h"
#include "connection/InfoServiceImpl.h"
#include "control/IPPTControlServiceImpl.h"
#include "control/IPPTLooksManager.h"
#include "queue/engine/CompletionRegistry.h"
#include "queue/engine/QueueServiceImpl.h"
#include "simcam/Codes.h"
#include "simcam/LookOperations.h"
#include "support/CameraProperties.h"
#include "support/ConnectRig.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"
#include "support/NetworkConnectRig.h"
#include "support/ResultWaiter.h"
#include "support/Road.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavro_test {
namespace {

using libkavro::ControlService;
using libkavro::KavroLook;
using libkavro::Result;
using libkavro::ResultCode;
using namespace std::chrono_literals;

// Both messages are compared word for word, and IdMessage is used twice: for the validator itself
// and for the answers of the control service. A reworded message in the library has to be changed
// here as well.
const std::string IdMessage = "invalid id provided - must be numeric and max 8 characters";
const std::string NameMessage =
    "invalid name provided - must be 1-64 characters (mixed case alpha numeric, dash, underscore, spaces)";

// A validator returns an empty optional when it accepts, and the message otherwise. The lengths
// sit on both sides of each limit: 64 and 65 characters for names, 8 and 9 digits for ids.
TEST(LookArguments, ValidatorsAcceptExactlyTheDocumentedForms) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> names{
        {std::string(64, 'a'), std::nullopt},
        {"Warm Tone_2-b", std::nullopt},
        {std::string(65, 'a'), NameMessage},
        {"", NameMessage},
        {"a.b", NameMessage},
        {"caf\xC3\xA9", NameMessage},
        {std::string(1 << 20, 'a'), NameMessage},
    };
    // A failure prints the size, not the name, because one case is 1048576 characters long. The
    // accented case is refused for its non-ASCII bytes, not its length, which is 5.
    for (const auto& [name, error] : names) EXPECT_EQ(libkavro::validateLookName(name), error) << name.size();
    const std::vector<std::pair<std::string, std::optional<std::string>>> ids{
        {"00000042", std::nullopt}, {"1", std::nullopt}, {"12a", IdMessage},
        {"123456789", IdMessage},   {"", IdMessage},     {"-1", IdMessage},
    };
    // Leading zeros are accepted but not required, so "00000042" and "1" both pass, while a minus
    // sign counts as a non-digit.
    for (const auto& [id, error] : ids) EXPECT_EQ(libkavro::validateLookId(id), error) << id;
    // The tables and icons are judged here by being empty or not: a single zero byte is already
    // enough.
    EXPECT_EQ(libkavro::validateLookData({}), "invalid lutData provided");
    EXPECT_EQ(libkavro::validateLookData({0}), std::nullopt);
    EXPECT_EQ(libkavro::validateLookIcon({}), "invalid iconData provided");
    EXPECT_EQ(libkavro::validateLookIcon({0}), std::nullopt);
    EXPECT_EQ(libkavro::validateKLogLutSlot(libkavro::KLogLutSlot::LUT3_HDMI), std::nullopt);
    // An enum can hold a number that has no enumerator, so the validator must check the value. The
    // casts try one number past the range and one below zero.
    EXPECT_EQ(libkavro::validateKLogLutSlot(static_cast<libkavro::KLogLutSlot>(6)), "invalid slot provided");
    EXPECT_EQ(libkavro::validateKLogLutSlot(static_cast<libkavro::KLogLutSlot>(-1)), "invalid slot provided");

    // Formatting pads to eight digits but does not cut. The largest 32-bit number keeps its ten
    // digits, which is more than validateLookId accepts, so a listed id of that size cannot be
    // passed back in.
    EXPECT_EQ(libkavro::formatLookId(42), "00000042");
    EXPECT_EQ(libkavro::formatLookId(4294967295u), "4294967295");
}

// The validator stops such ids before the manager; called directly, it names the parse error.
TEST(LookArguments, UploadParseErrorsOnTheManager) {
    // The manager is built from an empty argument, which is enough because parsing the id fails
    // before anything else is needed. The first two cases have no leading digit, 4294967296 is one
    // more than 32 bits can hold, and "12a" yields 12 but leaves a character over.
    libkavro::IPPTLooksManager manager({});
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "could not parse look id into number: generic:22"},
        {"x1", "could not parse look id into number: generic:22"},
        {"4294967296", "could not parse look id into number: generic:34"},
        {"12a", "parsed only partial look id into number"},
    };
    for (const auto& [id, message] : cases) {
        try {
            manager.uploadLook(id, "name", {1}, {1});
            // Reached only when the upload did not throw. Without this line such a case would pass
            // unnoticed. The failure is not fatal, so the remaining cases still run.
            ADD_FAILURE() << id;
        } catch (const libkavro::LibkavroException& failure) {
            EXPECT_EQ(failure.getResult().code, ResultCode::INVALID_PARAMETER) << id;
            EXPECT_EQ(failure.getResult().message, message) << id;
        }
    }
}

// Without a queue the upload names it; the others answer OPERATION_FAILED without message.
TEST(LookArguments, WithoutAQueueNothingIsQueued) {
    std::shared_ptr<libkavro::StreamListener> noListener;
    std::shared_ptr<libkavro::InfoServiceImpl> noInfo;
    // Queue, listener and info service are all null, so the answers below have to come from the
    // service itself.
    const auto service = std::make_shared<libkavro::IPPTControlServiceImpl>(nullptr, noListener, noInfo);
    const auto waiter = std::make_shared<ResultWaiter>();
    // The arguments are valid, so the call gets past the checks and stops at the missing queue.
    // The null handle says that no task exists, yet the callback is still answered.
    EXPECT_EQ(service->uploadLook("1", "name", {1}, {1}, waiter), nullptr);
    EXPECT_EQ(*waiter->wait(),
              Result(ResultCode::OPERATION_FAILED, libkavro::makeResultPayload(), "queueservice is not available"));
    const auto other = std::make_shared<ResultWaiter>();
    EXPECT_EQ(service->deleteLook("1", other), nullptr);
    EXPECT_EQ(*other->wait(), Result(ResultCode::OPERATION_FAILED, libkavro::makeResultPayload()));
}

// Turns the std::byte values of bytesFromHex into the uint8_t that the look code takes. It also
// runs before main, to fill UploadAtOne.
std::vector<uint8_t> bytes(std::string_view hex) {
    std::vector<uint8_t> out;
    for (const auto b : bytesFromHex(hex)) out.push_back(std::to_integer<uint8_t>(b));
    return out;
}

// Reduces decoding to a code, with SUCCESS when nothing is thrown. Just LibkavroException is
// caught: an exception of another type leaves the helper and fails the test, which is how a stray
// one is noticed.
ResultCode decodeCode(std::span<const uint8_t> list) {
    try {
        libkavro::decodeLookList(list);
        return ResultCode::SUCCESS;
    } catch (const libkavro::LibkavroException& failure) {
        return failure.getResult().code;
    }
}

// Every cut of a listing is refused as DATA_INVALID, and so is a name that is not UTF-16; nothing else escapes.
TEST(LookList, CutOrMalformedListingsAreDataInvalid) {
    simcam::LookStore store;
    // One look with byte arrays and one without, so that the cuts also fall inside numbers, text
    // and array contents.
    store.looks[1] = simcam::lookProperties(7, "Warm", {1, 2}, {3, 4, 5});
    store.looks[2] = simcam::lookProperties(8, "Cold");
    const auto list = simcam::encodeLookList(store);
    // The whole listing must decode first. Otherwise the refusals below could come from a bad
    // listing and would say nothing about the cuts.
    ASSERT_EQ(libkavro::decodeLookList(list).size(), 2u);
    // Runs from no bytes at all up to one byte short of the full listing.
    for (size_t length = 0; length < list.size(); ++length)
        EXPECT_EQ(decodeCode(std::span<const uint8_t>(list.data(), length)), ResultCode::DATA_INVALID) << length;
    // One element: handle 1, the name property, a PTP string of one unit and its end: a lone high surrogate.
    EXPECT_EQ(decodeCode(bytes("01 00 00 00 01 00 00 00 44 dc ff ff 02 00 d8 00 00")), ResultCode::DATA_INVALID);
}

// A connected simulated camera with a look store on either road; the supported stream is set before the connect.
struct LookRig {
    explicit LookRig(Road road, uint32_t stream = 0x20001) : road(road) {
        if (road == Road::USB) {
            usb = std::make_unique<ConnectRig>();
            camera = usb->camera;
        } else {
            network = std::make_unique<NetworkConnectRig>();
            camera = network->camera;
        }
        // The stream and the look operations are put on the camera before the connect below, so
        // the library meets a camera that already has them. The returned store is shared with the
        // simulated camera.
        addProperty(*camera, 0x5020, simcam::PtpValue::u32(stream));
        looks = simcam::registerLookOperations(*camera);
        // The outcome is kept in a member because the fatal gtest assertions cannot be used in a
        // constructor. Each test asserts it first, before using the services.
        const auto update = road == Road::USB ? usb->connect() : network->connect(false, events);
        connected = update && update->code == ResultCode::SUCCESS;
        const auto wrapper = road == Road::USB ? usb->wrapper : network->wrapper;
        connection = wrapper->getDelegate();
        control = wrapper->getControlService();
        // Drops the traffic of the connect, so that a test can expect an empty camera log until
        // its own operations run.
        camera->clearLog();
    }
    // The rig gives up its own references before disconnecting. Waiting for the completions comes
    // last but still ahead of the members' destruction, so late callbacks do not meet a log or
    // camera that is gone.
    ~LookRig() {
        control.reset();
        connection.reset();
        if (usb) usb->wrapper->disconnect(libkavro::DisconnectMethod::NORMAL);
        if (network) network->wrapper->disconnect(libkavro::DisconnectMethod::NORMAL);
        libkavro::CompletionRegistry::completions().waitUntilIdle();
    }

    // Stores a look directly under a handle, replacing one already there. The store is also used
    // by the simulated camera, so changes and reads go through camera->update.
    void put(uint32_t handle, std::vector<simcam::ObjectProperty> properties) {
        camera->update([&](simcam::CameraState&) { looks->looks[handle] = std::move(properties); });
    }
    // Copies the store inside the update, so the caller can examine it afterwards without touching
    // the shared one.
    simcam::LookStore snapshot() {
        simcam::LookStore copy;
        camera->update([&](simcam::CameraState&) { copy = *looks; });
        return copy;
    }
    // Reads a property on the camera's side, without a command. Integers are held as uint64_t
    // whatever their width; a property holding another kind of value makes std::get throw.
    uint32_t property(uint16_t code) {
        uint32_t value = 0;
        camera->update([&](simcam::CameraState& state) {
            value = static_cast<uint32_t>(std::get<uint64_t>(state.properties[code].current.value));
        });
        return value;
    }
    // Runs one operation and returns its answer, checking that there is exactly one.
    Result run(const std::function<ControlService::TaskHandle(ControlService::Callback)>& operation) {
        const auto waiter = std::make_shared<ResultWaiter>();
        operation(waiter);
        const auto result = waiter->wait(WaitLimit);
        EXPECT_TRUE(result) << road;
        // A second answer could still be on its way after the first one was received. Letting the
        // registry run dry before counting makes it visible.
        libkavro::CompletionRegistry::completions().waitUntilIdle();
        EXPECT_EQ(waiter->count(), 1u) << road;
        // After a timeout the caller gets UNKNOWN_ERROR, so its own comparison fails too and no
        // empty optional is read.
        return result.value_or(Result(ResultCode::UNKNOWN_ERROR));
    }
    Result list() {
        return run([&](auto callback) { return control->listLooks(callback); });
    }
    Result active() {
        return run([&](auto callback) { return control->getActiveLook(callback); });
    }
    Result setActive(const std::string& id) {
        return run([&](auto callback) { return control->setActiveLook(id, callback); });
    }
    Result remove(const std::string& id) {
        return run([&](auto callback) { return control->deleteLook(id, callback); });
    }
    // The table comes first and the icon second, while UploadAtOne has them the other way round.
    // Changing these bytes or the default name means changing that constant.
    Result upload(const std::string& id, const std::string& name = "Warm Tone") {
        return run([&](auto callback) { return control->uploadLook(id, name, {1, 2, 3}, {9}, callback); });
    }
    // Counts by operation code, so a test can show that one command was not sent even if others
    // were.
    size_t commands(uint16_t code) {
        const auto all = takeCommands(*camera);
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](auto& c) { return c.first == code; }));
    }

    const Road road;
    // Declared ahead of the rigs, so it captures from before the connect and is destroyed after
    // them.
    ScopedLogCapture log;
    std::shared_ptr<EventCollector> events = std::make_shared<EventCollector>();
    // Exactly one of the two rigs is set, depending on the road. The other stays null, and the
    // destructor relies on that.
    std::unique_ptr<ConnectRig> usb;
    std::unique_ptr<NetworkConnectRig> network;
    std::shared_ptr<simcam::Camera> camera;
    std::shared_ptr<simcam::LookStore> looks;
    bool connected = false;
    std::shared_ptr<libkavro::ConnectionServiceImpl> connection;
    std::shared_ptr<ControlService> control;
};

// A failure, a missing payload and an empty list all come out as an empty vector. Tests that must
// tell them apart look at the code and payload themselves.
std::vector<KavroLook> looksOf(const Result& result) {
    return result.payload && result.payload->looks ? *result.payload->looks : std::vector<KavroLook>{};
}

// The upload's list as Python's `struct` writes it: number 42, "Warm Tone", icon {9}, table {1, 2, 3} at handle 1.
const std::vector<uint8_t> UploadAtOne =
    bytes("04 00 00 00 01 00 00 00 61 d8 06 00 2a 00 00 00 01 00 00 00 44 dc ff ff 0a 57 00 61 00 72 00 6d 00 20 00 "
          "54 00 6f 00 6e 00 65 00 00 00 01 00 00 00 86 dc 02 40 01 00 00 00 09 01 00 00 00 60 d8 02 40 03 00 00 00 "
          "01 02 03");

TEST(Looks, AnEmptyCameraListsNothingAndTakesTheFirstUploadAtHandleOne) {
    for (const auto road : {Road::USB, Road::NETWORK}) {
        LookRig rig(road);
        ASSERT_TRUE(rig.connected && rig.control) << road;
        const auto empty = rig.list();
        EXPECT_EQ(empty.code, ResultCode::SUCCESS);
        // An empty camera answers with a list that has no entries, which is different from an
        // answer without a list.
        ASSERT_TRUE(empty.payload && empty.payload->looks) << road;
        EXPECT_TRUE(empty.payload->looks->empty());

        EXPECT_EQ(rig.upload("42"), Result(ResultCode::SUCCESS)) << road;
        const auto stored = rig.snapshot();
        // Must be fatal, since front() on an empty vector is undefined.
        ASSERT_EQ(stored.uploads.size(), 1u);
        EXPECT_EQ(stored.uploads.front(), UploadAtOne) << road;
        // The id went in as "42" and comes back padded to eight digits.
        EXPECT_EQ(looksOf(rig.list()), (std::vector<KavroLook>{{"00000042", "Warm Tone"}})) << road;
        EXPECT_TRUE(rig.log.waitFor("IPPTControlServiceImpl: trying to upload Look 42.."));
    }
}

TEST(Looks, ListingTakesNumberAndNameAndRefusesAWrongType) {
    for (const auto road : {Road::USB, Road::NETWORK}) {
        LookRig rig(road);
        ASSERT_TRUE(rig.connected) << road;
        rig.put(5, simcam::lookProperties(7, "Warm"));
        // This look has neither number nor name. It is still listed, with number 0 as "00000000"
        // and an empty name, so missing properties are not an error.
        rig.put(9,
                {simcam::ObjectProperty::of(simcam::lookprop::Icon, simcam::PtpValue::array(simcam::dt::UINT8, {1}))});
        auto listed = looksOf(rig.list());
        // Sorted by id, so the test does not depend on the order of the listing.
        std::sort(listed.begin(), listed.end(), [](auto& a, auto& b) { return a.id < b.id; });
        EXPECT_EQ(listed, (std::vector<KavroLook>{{"00000000", ""}, {"00000007", "Warm"}})) << road;

        // The number has the wrong width here. One such look makes the whole listing fail,
        // although the two valid ones are still stored.
        rig.put(3, {simcam::ObjectProperty::of(simcam::lookprop::Number, simcam::PtpValue::u16(3))});
        const auto wrong = rig.list();
        EXPECT_EQ(wrong.code, ResultCode::DATA_INVALID) << road;
        EXPECT_EQ(wrong.message, "Unexpected value type DT_UINT16 of look property 0xd861") << road;
    }
}

TEST(Looks, TheActiveLookFollowsTheSupportedStream) {
    struct Case {
        uint32_t stream;
        uint16_t property;
    };
    for (const auto road : {Road::USB, Road::NETWORK}) {
        for (const auto& [stream, property] : std::vector<Case>{{0x20001, simcam::prop::ActivePhotoLook},
                                                                {0, simcam::prop::ActivePhotoLook},
                                                                {0x10001, simcam::prop::ActiveVideoLook},
                                                                {0x30001, simcam::prop::ActiveVideoLook}}) {
            // A fresh rig for each stream, because the stream is set before the connect. Two roads
            // and four streams make eight connections.
            LookRig rig(road, stream);
            ASSERT_TRUE(rig.connected) << road;
            rig.put(4, simcam::lookProperties(12, "Mono"));
            // The active property is still 0 at this point, which means that no look is active.
            // That is a success, not DOES_NOT_EXIST.
            EXPECT_EQ(rig.active(), Result(ResultCode::SUCCESS)) << "no look: no payload";
            EXPECT_EQ(rig.setActive("12"), Result(ResultCode::SUCCESS)) << road << " " << stream;
            // The camera stores the handle, not the look's number: "12" is looked up, found at
            // handle 4, and 4 is written. Reading goes the other way, from handle 4 back to
            // "00000012".
            EXPECT_EQ(rig.property(property), 4u) << road << " " << stream;
            const uint16_t other = property == simcam::prop::ActivePhotoLook ? simcam::prop::ActiveVideoLook
                                                                             : simcam::prop::ActivePhotoLook;
            EXPECT_EQ(rig.property(other), 0u) << road << " " << stream;
            EXPECT_EQ(rig.active(), libkavro::makeStringResult("00000012")) << road << " " << stream;
        }
    }
}

// Once read, the stream is not read again on the network road, where the camera's event tells of a change; on USB
// no event arrives, so every use reads it.
TEST(Looks, AChangedStreamSwitchesTheActiveLook) {
    for (const auto road : {Road::USB, Road::NETWORK}) {
        LookRig rig(road, 0x20001);
        ASSERT_TRUE(rig.connected) << road;
        rig.put(4, simcam::lookProperties(12, "Mono"));
        ASSERT_EQ(rig.setActive("12").code, ResultCode::SUCCESS);
        ASSERT_EQ(rig.property(simcam::prop::ActivePhotoLook), 4u);
        if (road == Road::NETWORK) {
            // Without the wait that follows, setActive could run before the change is known and
            // write to the photo property again.
            changeProperty(*rig.camera, 0x5020, simcam::PtpValue::u32(0x30001));
            // Logged after the looks were told.
            ASSERT_TRUE(rig.log.waitFor("IPPTControlServiceImpl: sending LiveViewResumed"));
        } else {
            setProperty(*rig.camera, 0x5020, simcam::PtpValue::u32(0x30001));
        }
        ASSERT_EQ(rig.setActive("12").code, ResultCode::SUCCESS);
        EXPECT_EQ(rig.property(simcam::prop::ActiveVideoLook), 4u) << road;
    }
}

TEST(Looks, FailuresAnswerTheirCodeAndMessage) {
    for (const auto road : {Road::USB, Road::NETWORK}) {
        LookRig rig(road);
        ASSERT_TRUE(rig.connected) << road;
        rig.put(2, simcam::lookProperties(1, "One"));
        // Handle 77 is not in the store, whose one look is at handle 2. Unlike 0, an unknown
        // handle is an error.
        setProperty(*rig.camera, simcam::prop::ActivePhotoLook, simcam::PtpValue::u32(77));
        EXPECT_EQ(rig.active(), Result(ResultCode::DOES_NOT_EXIST, libkavro::makeResultPayload(),
                                       "Could not find object handle of active look in available looks"))
            << road;
        EXPECT_EQ(rig.setActive("00000042"), Result(ResultCode::DOES_NOT_EXIST, libkavro::makeResultPayload(),
                                                    "Could not find available look with ID 00000042"))
            << road;

        // Ids are numbers: 1 and 00000001 name the same look.
        EXPECT_EQ(rig.setActive("1").code, ResultCode::SUCCESS) << road;
        EXPECT_EQ(rig.property(simcam::prop::ActivePhotoLook), 2u);
        EXPECT_EQ(rig.upload("1"), Result(ResultCode::LOOK_ID_ALREADY_EXISTS, libkavro::makeResultPayload(),
                                          "Look with id 1 already exists"))
            << road;

        // The look at handle 2 already fills this capacity. The upload uses the unused id 2, so
        // the answer is about space and not about a duplicate.
        rig.camera->update([&](simcam::CameraState&) { rig.looks->capacity = 1; });
        EXPECT_EQ(rig.upload("2"), Result(ResultCode::LOOK_SPACE_FULL, libkavro::makeResultPayload(),
                                          "Camera storage for looks is full"))
            << road;

        // The look is still the active one, and it can be deleted all the same. The second removal
        // then finds nothing under that number.
        EXPECT_EQ(rig.remove("00000001").code, ResultCode::SUCCESS) << road;
        EXPECT_TRUE(rig.snapshot().looks.empty());
        EXPECT_EQ(rig.remove("1").code, ResultCode::DOES_NOT_EXIST) << road;
    }
}

TEST(Looks, TheLargestHandleLeavesNoRoomAndNothingIsSent) {
    for (const auto road : {Road::USB, Road::NETWORK}) {
        LookRig rig(road);
        ASSERT_TRUE(rig.connected) << road;
        // A new look needs a handle above those in use. After 0xFFFFFFFF a 32-bit handle would
        // wrap to 0, the value for no look, so the upload has to fail before the command is sent.
        rig.put(0xFFFFFFFF, simcam::lookProperties(1, "Last"));
        EXPECT_EQ(rig.upload("2").code, ResultCode::OPERATION_FAILED) << road;
        EXPECT_EQ(rig.commands(simcam::vop::KAUploadLook), 0u) << road;
    }
}

TEST(Looks, InvalidArgumentsAnswerAtOnceAndQueueNothing) {
    LookRig rig(Road::USB);
    ASSERT_TRUE(rig.connected);
    const Result badId(ResultCode::INVALID_PARAMETER, libkavro::makeResultPayload(), IdMessage);
    for (const std::string id : {"12a", "123456789"}) {
        const auto waiter = std::make_shared<ResultWaiter>();
        EXPECT_EQ(rig.control->setActiveLook(id, waiter), nullptr);
        EXPECT_EQ(rig.control->deleteLook(id, waiter), nullptr);
        EXPECT_EQ(rig.control->uploadLook(id, "name", {1}, {1}, waiter), nullptr);
        // Counted without waiting: the three answers must have arrived by the time the calls
        // return.
        ASSERT_EQ(waiter->count(), 3u) << id;
        EXPECT_EQ(*waiter->wait(), badId);
    }
    const auto waiter = std::make_shared<ResultWaiter>();
    // Each of these three calls has one fault, in name, table and icon in turn, so no other check
    // can answer in its place.
    EXPECT_EQ(rig.control->uploadLook("1", "a.b", {1}, {1}, waiter), nullptr);
    EXPECT_EQ(rig.control->uploadLook("1", "ab", {}, {1}, waiter), nullptr);
    EXPECT_EQ(rig.control->uploadLook("1", "ab", {1}, {}, waiter), nullptr);
    ASSERT_TRUE(waiter->waitForCount(3, WaitLimit));
    EXPECT_TRUE(rig.camera->received().empty()) << "nothing reached the camera";
    // The counterpart: a well-formed id gets a task, even though the camera has no such look,
    // because that is found out when the task runs. It has to follow the check for an empty camera
    // log, as this task may send commands.
    EXPECT_NE(rig.control->setActiveLook("00000042", std::make_shared<ResultWaiter>()), nullptr);
}

TEST(Looks, ATaskDroppedBeforeItsBodyAnswersOnce) {
    LookRig rig(Road::USB);
    ASSERT_TRUE(rig.connected);
    const auto handler = rig.connection->getQueueService()->getQHandler();
    // Paused before the task is queued. Otherwise the worker could take it before the test removes
    // it.
    handler->pause();
    const auto waiter = std::make_shared<ResultWaiter>();
    ASSERT_NE(rig.control->listLooks(waiter), nullptr);
    const auto queued = handler->findTasksByPriority(libkavro::Priority::HIGH);
    ASSERT_EQ(queued.size(), 1u);
    ASSERT_TRUE(handler->remove(queued.front()));
    // Running again, the queue would carry out a task that had not really been removed, and the
    // command count at the end would show it.
    handler->start();
    const auto answer = waiter->wait(WaitLimit);
    ASSERT_TRUE(answer);
    // The body never ran, but the caller is still told, so nobody waits forever for a dropped
    // task.
    EXPECT_EQ(answer->code, ResultCode::OPERATION_FAILED);
    libkavro::CompletionRegistry::completions().waitUntilIdle();
    EXPECT_EQ(waiter->count(), 1u);
    EXPECT_EQ(rig.commands(simcam::vop::KAGetLookList), 0u);
}

} // namespace
} // namespace kavro_test
