/*
 * Drives a Camera directly, with containers in and transfers out and no bus between. A test
 * encodes a command, optionally followed by a data container, hands it to receive() and reads what
 * a CollectingSink gathered: a data transfer when the operation has one, then the response. The
 * fixture counts transaction ids as a host would, because the camera refuses ids out of sequence
 * within a session. Besides the replies the tests watch the camera's other outputs: events, the
 * unplug callback and the log of containers. Faults, properties and further operations are set up
 * on the camera before the command they concern.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "simcam/Camera.h"
#include "simcam/CatalogueOperations.h"
#include "simcam/SeededBytes.h"

using namespace simcam;

namespace {

using Transfers = std::vector<CollectingSink::Transfer>;

class CameraTest : public testing::Test {
protected:
    // One transaction as a host runs it; returns what the camera sent for it.
    Transfers transact(uint16_t code, std::vector<uint32_t> params = {},
                       std::optional<std::vector<uint8_t>> dataOut = {}, std::optional<uint32_t> transactionId = {}) {
        // A given id leaves the counter alone. Passing nextTransactionId - 1 therefore repeats the
        // last transaction, which is how the tests retry after a refusal.
        const uint32_t tid = transactionId ? *transactionId : nextTransactionId++;
        CollectingSink sink;
        camera.receive(Container::command(code, tid, params).encode(), sink);
        if (dataOut) camera.receive(Container::data(code, tid, *dataOut).encode(), sink);
        return sink.transfers;
    }

    // Gives 0 when nothing was sent or the last transfer is no response, so a test can expect 0
    // for silence.
    static uint16_t responseOf(const Transfers& transfers) {
        if (transfers.empty() || transfers.back().header.type != ContainerType::RESPONSE) return 0;
        return transfers.back().header.code;
    }

    // In a new fixture this uses id 0, so the next transaction has id 1; tests that write ids by
    // hand count on it.
    void openSession() { ASSERT_EQ(responseOf(transact(op::OpenSession, {1045})), rc::OK); }

    uint32_t addObject(uint64_t size, uint64_t seed) {
        ObjectEntry object;
        object.size = size;
        object.seed = seed;
        object.filename = "IMG_0001.JPG";
        return camera.addObject(object);
    }

    Camera camera;
    uint32_t nextTransactionId = 0;
};

TEST_F(CameraTest, AnswersHandMadeGetDeviceInfoWithDataThenResponse) {
    DeviceInfo info;
    info.model = "Model Nine";
    info.serialNumber = "SN42";
    camera.setDeviceInfo(info);

    // Spelled out instead of built with Container::command, so that receive() is held to fixed
    // bytes and not just to what the encoder makes: the length 12 comes first, in little-endian
    // order.
    const std::vector<uint8_t> command = {0x0C, 0, 0, 0, 0x01, 0x00, 0x01, 0x10, 0x00, 0, 0, 0};
    CollectingSink sink;
    camera.receive(command, sink);

    ASSERT_EQ(sink.transfers.size(), 2u);
    const auto& data = sink.transfers[0];
    EXPECT_EQ(data.header.type, ContainerType::DATA);
    EXPECT_EQ(data.header.code, op::GetDeviceInfo);
    EXPECT_EQ(data.header.length, data.payload.size() + ContainerHeaderSize);
    EXPECT_TRUE(data.ended);
    const std::vector<uint8_t> response = {0x0C, 0, 0, 0, 0x03, 0x00, 0x01, 0x20, 0x00, 0, 0, 0};
    EXPECT_EQ(sink.transfers[1].header, ContainerHeader::decode(response));

    ByteReader reader(data.payload);
    reader.u16();
    reader.u32();
    reader.u16();
    reader.string();
    reader.u16();
    std::vector<uint32_t> operations;
    const uint32_t count = reader.u32();
    for (uint32_t i = 0; i < count; ++i) operations.push_back(reader.u16());
    EXPECT_NE(std::find(operations.begin(), operations.end(), op::GetPartialObject), operations.end());
    // Four more lists of 16-bit codes follow; each starts with its count n, so 2 * n bytes are
    // skipped.
    for (int skip = 0; skip < 4; ++skip) {
        const uint32_t n = reader.u32();
        reader.bytes(2 * n);
    }
    EXPECT_EQ(reader.string(), "");
    EXPECT_EQ(reader.string(), "Model Nine");
    EXPECT_EQ(reader.string(), "1.00");
    EXPECT_EQ(reader.string(), "SN42");
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST_F(CameraTest, KeepsSessionAndTransactionIds) {
    struct Step {
        uint16_t code;
        std::vector<uint32_t> params;
        uint32_t transactionId;
        uint16_t expected;
    };
    // Traces the id rule. OpenSession refused with id 1 leaves 1 free for GetStorageIDs; once that
    // is answered OK, 1 is spent and repeating it fails. Id 5 jumps ahead and is refused without
    // moving the sequence, so 2 is next. After the refusal at 3 the host may also go on, to 4,
    // instead of repeating.
    const std::vector<Step> steps = {
        {op::GetStorageIDs, {}, 0, rc::SessionNotOpen},
        {op::OpenSession, {0}, 0, rc::InvalidParameter},
        {op::OpenSession, {1045}, 0, rc::OK},
        {op::OpenSession, {7}, 1, rc::SessionAlreadyOpen},
        {op::GetStorageIDs, {}, 1, rc::OK}, // a repeat after a refusal is a retry
        {op::GetStorageIDs, {}, 1, rc::InvalidTransactionID},
        {op::GetStorageIDs, {}, 5, rc::InvalidTransactionID},
        {op::GetStorageIDs, {}, 2, rc::OK},
        {0x9999, {}, 3, rc::OperationNotSupported},
        {op::CloseSession, {}, 4, rc::OK},
        {op::GetStorageIDs, {}, 5, rc::SessionNotOpen},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& step = steps[i];
        const Transfers transfers = transact(step.code, step.params, {}, step.transactionId);
        EXPECT_EQ(responseOf(transfers), step.expected);
        EXPECT_EQ(transfers.back().header.transactionId, step.transactionId);
    }
    EXPECT_EQ(camera.received().size(), steps.size());
}

// A host that comes after another left the session open (a program killed, or ended without closing it) is answered
// as a camera answers it: SessionAlreadyOpen, whatever ids the earlier host had reached, and its own ids count on from
// its OpenSession's; once it closes the stale session it opens its own.
TEST_F(CameraTest, ANewHostsOpenSessionIsAnsweredSessionAlreadyOpenWhateverTheOldSessionsIds) {
    openSession();
    for (int transaction = 0; transaction < 5; ++transaction) {
        EXPECT_EQ(responseOf(transact(op::GetStorageIDs)), rc::OK);
    }
    const std::vector<std::pair<uint16_t, uint16_t>> newHost = {
        {op::OpenSession, rc::SessionAlreadyOpen},
        {op::GetStorageIDs, rc::OK},
        {op::CloseSession, rc::OK},
        {op::OpenSession, rc::OK},
        {op::GetStorageIDs, rc::OK},
    };
    uint32_t id = 0;
    for (const auto& [code, expected] : newHost) {
        SCOPED_TRACE(code);
        // Each OpenSession starts the count again, so the ids sent are 0, 1, 2, 0, 1; the old
        // session had reached 5.
        if (code == op::OpenSession) id = 0;
        EXPECT_EQ(responseOf(transact(
                      code, code == op::OpenSession ? std::vector<uint32_t>{1045} : std::vector<uint32_t>{}, {}, id++)),
                  expected);
    }
}

TEST_F(CameraTest, StreamsObjectsFromTheirSeed) {
    openSession();
    const uint64_t size = 700 * 1024 + 3; // several chunks of the data phase
    const uint32_t handle = addObject(size, 77);

    const Transfers whole = transact(op::GetObject, {handle});
    ASSERT_EQ(whole.size(), 2u);
    ASSERT_EQ(whole[0].payload.size(), size);
    EXPECT_EQ(whole[0].header.length, size + ContainerHeaderSize);
    // First and last byte and the neighbours of the 256 KiB mark: a byte depends on its offset in
    // the whole object, so a later chunk filled as if it began at 0 would not match.
    for (uint64_t offset : {uint64_t{0}, uint64_t{262143}, uint64_t{262144}, size - 1}) {
        EXPECT_EQ(whole[0].payload[offset], seededByte(77, offset)) << offset;
    }

    const Transfers part = transact(op::GetPartialObject, {handle, 1000, 5000});
    ASSERT_EQ(part[0].payload.size(), 5000u);
    EXPECT_EQ(part[0].payload, std::vector<uint8_t>(whole[0].payload.begin() + 1000, whole[0].payload.begin() + 6000));
    EXPECT_EQ(part[1].payload, (std::vector<uint8_t>{0x88, 0x13, 0, 0})); // 5000 bytes sent

    // Only 2 bytes lie from this offset on, 716801 of 716803, so a request for 100 is cut to them
    // and not refused.
    EXPECT_EQ(transact(op::GetPartialObject, {handle, static_cast<uint32_t>(size - 2), 100})[0].payload.size(), 2u);
    EXPECT_EQ(responseOf(transact(op::GetObject, {handle + 1})), rc::InvalidObjectHandle);

    const auto log = camera.log();
    const auto sentData = std::find_if(log.begin(), log.end(), [](const LogEntry& e) {
        return e.direction == LogEntry::Direction::OUT && e.container.type == ContainerType::DATA;
    });
    ASSERT_NE(sentData, log.end());
    EXPECT_EQ(sentData->payloadSize, size);
    EXPECT_TRUE(sentData->container.payload.empty()); // the log never holds an object
}

TEST_F(CameraTest, SetsPropertiesThroughADataPhaseAndRaisesTheirEvent) {
    std::vector<Container> events;
    camera.setEventFunction([&events](const Container& event) { events.push_back(event); });
    PropertyDesc iso;
    iso.code = 0xD610;
    iso.current = PtpValue::u16(100);
    iso.factoryDefault = iso.current;
    iso.form = std::vector<PtpValue>{PtpValue::u16(100), PtpValue::u16(200)};
    camera.addProperty(iso);
    openSession();

    struct Case {
        std::vector<uint8_t> value;
        uint16_t expected;
    };
    // Values travel as two little-endian bytes, so {200, 0} is 200. The accepted one comes first,
    // so that the later refusals can be seen to leave 200 in place and to raise no event.
    const std::vector<Case> cases = {
        {{200, 0}, rc::OK},
        {{100, 0, 0}, rc::InvalidDevicePropValue}, // one byte too many
        {{100}, rc::InvalidDevicePropValue},       // one byte short
        {{150, 0}, rc::InvalidDevicePropValue},    // not an enumerated value
    };
    for (const auto& c : cases) {
        const Transfers transfers = transact(op::SetDevicePropValue, {0xD610}, c.value);
        ASSERT_EQ(transfers.size(), 1u);
        EXPECT_EQ(responseOf(transfers), c.expected);
    }
    EXPECT_EQ(camera.snapshot().properties.at(0xD610).current, PtpValue::u16(200));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, ev::DevicePropChanged);
    EXPECT_EQ(events[0].params(), std::vector<uint32_t>{0xD610});
    EXPECT_EQ(transact(op::GetDevicePropValue, {0xD610})[0].payload, (std::vector<uint8_t>{200, 0}));

    // The data phase the camera received is in its log.
    const auto received = camera.received();
    // Index 0 is OpenSession, 1 the first SetDevicePropValue command, 2 its data.
    EXPECT_EQ(received[2].type, ContainerType::DATA);
    EXPECT_EQ(received[2].payload, (std::vector<uint8_t>{200, 0}));
}

// One camera served two ways (the bus and the network) reaches the hosts of both; a face closed hears no more.
TEST_F(CameraTest, EveryOpenOutletGetsTheEventsAndTheUnplugging) {
    std::vector<std::string> heard;
    // Makes the two callbacks of one outlet. They take name by value because the parameter refers
    // to a temporary string that is gone when the callbacks run, while heard is shared so that one
    // list shows the order across outlets.
    const auto outlet = [&heard](const std::string& name) {
        return std::pair<Camera::EventFunction, Camera::UnplugFunction>{
            [&heard, name](const Container& event) { heard.push_back(name + " " + std::to_string(event.code)); },
            [&heard, name] { heard.push_back(name + " unplugged"); }};
    };
    const auto [busEvents, busUnplugged] = outlet("bus");
    const auto [netEvents, netUnplugged] = outlet("net");
    const Camera::OutletId bus = camera.openOutlet(busEvents, busUnplugged);
    const Camera::OutletId net = camera.openOutlet(netEvents, netUnplugged);
    camera.raiseEvent(ev::ObjectAdded, {1});
    // bus is closed between the two events, so it hears ObjectAdded (0x4002 = 16386) but neither
    // ObjectRemoved (0x4003 = 16387) nor the unplugging; net hears all three.
    camera.closeOutlet(bus);
    camera.raiseEvent(ev::ObjectRemoved, {1});
    camera.unplug();
    camera.closeOutlet(net);
    EXPECT_EQ(heard, (std::vector<std::string>{"bus 16386", "net 16386", "net 16387", "net unplugged"}));
}

TEST_F(CameraTest, RefusesWhatIsNoContainerWithoutAnswering) {
    openSession();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // 24 bytes make six 32-bit parameters, one above the five a container may carry. The data
    // container is well formed and refused only because no command is waiting for it.
    const std::vector<Case> cases = {
        {"too short", {0x0C, 0, 0}},
        {"six parameters", Container{ContainerType::COMMAND, op::GetObject, 1, std::vector<uint8_t>(24, 0)}.encode()},
        {"a response from the host", Container::response(rc::OK, 1).encode()},
        {"data without a command", Container::data(op::SetDevicePropValue, 1, {1}).encode()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CollectingSink sink;
        camera.receive(c.bytes, sink);
        EXPECT_TRUE(sink.transfers.empty());
        EXPECT_FALSE(camera.log().back().error.empty());
    }
    EXPECT_EQ(responseOf(transact(op::GetStorageIDs, {}, {}, 1)), rc::OK); // the session goes on
}

// Benchmarks switch the log off: every kind of exchange is still answered as with it kept, and nothing is recorded
// or written into entries made before.
TEST_F(CameraTest, AnswersAlikeWithItsLogOff) {
    PropertyDesc iso;
    iso.code = 0xD610;
    iso.current = PtpValue::u16(100);
    iso.factoryDefault = iso.current;
    camera.addProperty(iso);
    camera.registerOperation(OperationSpec{0x9F01, false, true, [](CameraState&, const Request&) -> Reply {
                                               throw std::runtime_error("a broken script");
                                           }});
    struct Case {
        const char* name;
        std::function<Transfers()> exchange;
        uint16_t expected; // the response; 0: none
    };
    const std::vector<Case> cases = {
        {"a data phase to the camera",
         [&] {
             return transact(op::SetDevicePropValue, {0xD610}, {{200, 0}});
         },
         rc::OK},
        {"a command while one waits for its data",
         [&] {
             // This first command is left waiting for its data. The id is not advanced, so the
             // GetDevicePropValue that follows bears the same one and is answered normally: the
             // dropped command had not used it up.
             CollectingSink sink;
             const uint32_t property = 0xD610;
             camera.receive(Container::command(op::SetDevicePropValue, nextTransactionId, {&property, 1}).encode(),
                            sink);
             return transact(op::GetDevicePropValue, {0xD610});
         },
         rc::OK},
        {"data without a command", [&] { return transact(op::GetStorageIDs, {}, {{1}}); }, rc::OK},
        {"six parameters",
         [&] {
             CollectingSink sink;
             camera.receive(Container{ContainerType::COMMAND, op::GetObject, 1, std::vector<uint8_t>(24, 0)}.encode(),
                            sink);
             return sink.transfers;
         },
         0},
        {"no container",
         [&] {
             CollectingSink sink;
             camera.receive(std::vector<uint8_t>{0x0C, 0, 0}, sink);
             return sink.transfers;
         },
         0},
        {"a failing handler", [&] { return transact(0x9F01); }, rc::GeneralError},
    };
    // Runs twice, since code that writes to the newest log entry would go wrong in different ways:
    // with an empty log there is none, and with earlier entries it would change an old one.
    for (const bool earlierEntries : {false, true}) {
        camera.clearLog();
        camera.setLogKept(true);
        if (earlierEntries) openSession();
        const auto before = camera.log();
        camera.setLogKept(false);
        if (!earlierEntries) openSession();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (earlierEntries ? ", entries before" : ""));
            EXPECT_EQ(responseOf(c.exchange()), c.expected);
            const auto log = camera.log();
            ASSERT_EQ(log.size(), before.size());
            // An equal size would not show a write into an existing entry, so errors and payloads
            // are compared one by one.
            for (size_t i = 0; i < log.size(); ++i) {
                EXPECT_EQ(log[i].error, before[i].error);
                EXPECT_EQ(log[i].container.payload, before[i].container.payload);
            }
        }
        // Without this the second pass would open a session on top of the first and get
        // SessionAlreadyOpen.
        transact(op::CloseSession);
    }
}

TEST_F(CameraTest, MisbehavesOnDemand) {
    openSession();
    const uint32_t handle = addObject(1000, 5);
    bool unplugged = false;
    camera.setUnplugFunction([&unplugged] { unplugged = true; });

    // The fault covers two matching transactions. A busy answer does not use up the id, so the
    // same id is sent again, and the third try gets the object.
    camera.injectFault(op::GetObject, Fault::respond(rc::DeviceBusy, 2));
    EXPECT_EQ(responseOf(transact(op::GetObject, {handle})), rc::DeviceBusy);
    EXPECT_EQ(responseOf(transact(op::GetObject, {handle}, {}, nextTransactionId - 1)), rc::DeviceBusy);
    EXPECT_EQ(transact(op::GetObject, {handle}, {}, nextTransactionId - 1)[0].payload.size(), 1000u);

    camera.injectFault(AnyOperation, Fault::respond(rc::GeneralError));
    EXPECT_EQ(responseOf(transact(op::GetStorageIDs)), rc::GeneralError);
    EXPECT_EQ(responseOf(transact(op::GetStorageIDs, {}, {}, nextTransactionId - 1)), rc::OK); // only one call

    // A fault that lets the first two matching transactions pass lands on the third.
    Fault third = Fault::respond(rc::GeneralError);
    third.passFirst = 2;
    camera.injectFault(op::GetObject, third);
    EXPECT_EQ(responseOf(transact(op::GetObject, {handle})), rc::OK);
    EXPECT_EQ(responseOf(transact(op::GetObject, {handle})), rc::OK);
    EXPECT_EQ(responseOf(transact(op::GetObject, {handle})), rc::GeneralError);
    EXPECT_EQ(responseOf(transact(op::GetObject, {handle}, {}, nextTransactionId - 1)), rc::OK);

    Fault silent;
    silent.noAnswer = true;
    camera.injectFault(op::GetObject, silent);
    EXPECT_TRUE(transact(op::GetObject, {handle}).empty());

    Fault truncated;
    // Truncating shortens the data phase consistently: the header says 12 + 10 = 22 and 22 bytes
    // come. The cut below keeps the header at 1012 but delivers 300 payload bytes, so there the
    // host can tell.
    truncated.truncateDataTo = 10;
    camera.injectFault(op::GetObject, truncated);
    // Repeats the id of the transaction that got no answer, which therefore counts as not yet
    // used.
    Transfers transfers = transact(op::GetObject, {handle}, {}, nextTransactionId - 1);
    EXPECT_EQ(transfers[0].header.length, 22u);
    EXPECT_EQ(transfers[0].payload.size(), 10u);
    EXPECT_TRUE(transfers[0].ended);
    EXPECT_EQ(responseOf(transfers), rc::OK);

    Fault cut;
    cut.cutDataAfter = 300;
    camera.injectFault(op::GetObject, cut);
    transfers = transact(op::GetObject, {handle});
    EXPECT_EQ(transfers[0].header.length, 1012u);
    EXPECT_EQ(transfers[0].payload.size(), 300u);
    EXPECT_EQ(responseOf(transfers), rc::OK);

    Fault unplug;
    // The device goes after 400 payload bytes: the data transfer never ends, no response follows,
    // the unplug function is called and the session is lost.
    unplug.unplugAfter = 400;
    camera.injectFault(op::GetObject, unplug);
    transfers = transact(op::GetObject, {handle});
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].payload.size(), 400u);
    EXPECT_FALSE(transfers[0].ended);
    EXPECT_TRUE(unplugged);
    EXPECT_FALSE(camera.sessionId());
    EXPECT_TRUE(transact(op::GetDeviceInfo).empty()); // gone from the bus

    camera.plugIn();
    EXPECT_EQ(responseOf(transact(op::GetDeviceInfo)), rc::OK);
}

TEST_F(CameraTest, LaterFeaturesRegisterTheirOperations) {
    int calls = 0;
    // The handler doesn't send anything itself: it queues the event on the state and returns data
    // and response parameters in a Reply, which the camera turns into two transfers.
    camera.registerOperation({0x9005, false, true, [&calls](CameraState& state, const Request& request) {
                                  ++calls;
                                  state.queueEvent(0xC101, {request.param(0)});
                                  return Reply::withData(DataIn::bytes({1, 2, 3}), {request.param(0) + 1});
                              }});
    // Refused before the handler runs, which is why calls is 1 and not 2 at the end.
    EXPECT_EQ(responseOf(transact(0x9005, {1})), rc::SessionNotOpen);
    openSession();
    std::vector<Container> events;
    camera.setEventFunction([&events](const Container& event) { events.push_back(event); });
    const Transfers transfers = transact(0x9005, {41});
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].payload, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(transfers[1].payload, (std::vector<uint8_t>{42, 0, 0, 0}));
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 0xC101);
}

// The paged vendor list answers, after each page, the next handle and the count of vendor objects after the page,
// exactly, also when objects come and go between pages or a page is asked for out of order.
TEST_F(CameraTest, PagesTheVendorListWithTheObjectsLeftAfterEachPage) {
    registerCatalogueOperations(camera);
    openSession();
    const auto add = [&](uint32_t handle) {
        ObjectEntry object;
        object.handle = handle;
        object.filename = "A.JPG";
        camera.addObject(object);
    };
    // The shift binds tighter than the OR, so i = 3 gives 0x80000032; handles run from 0x80000012
    // to 0x80000072 in steps of 0x10.
    for (uint32_t i = 1; i <= 7; ++i) add(0x80000002 | i << 4);
    add(0x00010001); // not a vendor handle: neither listed nor counted
    struct Step {
        uint32_t first;
        std::function<void()> before; // a change of the catalogue before the page is asked for
        uint8_t elements;             // a name and a size per object
        uint32_t next;
        uint32_t remaining;
    };
    // A page holds up to two objects. The first lists 0x80000012 and 0x80000022, so 0x80000032 is
    // next and five remain. Before the third page 0x80000092 is added, so 0x80000072 and it
    // remain. Then it goes and two 0xC handles come: the fourth page pairs 0x80000072 with
    // 0xC0000012 and leaves one. The last step returns to an earlier handle and counts the
    // catalogue as it now is: three old objects and the two new ones make five.
    const std::vector<Step> steps{
        {0, nullptr, 4, 0x80000032, 5},
        {0x80000032, nullptr, 4, 0x80000052, 3},
        {0x80000052, [&] { add(0x80000092); }, 4, 0x80000072, 2},
        {0x80000072,
         [&] {
             camera.update([](CameraState& state) { state.objects.erase(0x80000092); });
             add(0xC0000012);
             add(0xC0000022);
         },
         4, 0xC0000022, 1},
        {0xC0000022, nullptr, 2, 0, 0},
        {0x80000032, nullptr, 4, 0x80000052, 5},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.first);
        if (step.before) step.before();
        const Transfers transfers = transact(vop::KAGetObjectPropList, {step.first, 2, 0, 0x80, 1});
        ASSERT_EQ(responseOf(transfers), rc::OK);
        EXPECT_EQ(transfers.front().payload.at(0), step.elements);
        // The next handle and the count of objects left come back as response parameters, not in
        // the data.
        ByteReader params(transfers.back().payload);
        EXPECT_EQ(params.u32(), step.next);
        EXPECT_EQ(params.u32(), step.remaining);
    }
}

} // namespace
