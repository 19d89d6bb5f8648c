/*
 * Runs a simulated camera behind a BusServer on a socket in a temporary directory and talks to it
 * as a USB host would, through a BusClient that feeds a BusRecorder. The fixture attaches the
 * device and gives the camera one seeded object; a test connects when it needs a host. Commands go
 * out on the bulk pipe. The replies arrive on the client's reader thread, so a test waits for a
 * number of ended transfers, or for the disconnect, before it looks at what was recorded. Faults
 * are injected before the command they are to hit.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "simbus/BusClient.h"
#include "simcam/Camera.h"
#include "simcam/SeededBytes.h"
#include "simcam/bus/BusServer.h"
#include "support/BusRecorder.h"
#include "support/TempDir.h"
#include "support/ThreadSync.h"

using namespace simcam;
using namespace simcam::bus;
using kavro_test::BusRecorder;

namespace {

constexpr uint64_t ObjectSize = 600 * 1024; // more than two records' worth
constexpr uint64_t Seed = 77;

class BusTest : public testing::Test {
protected:
    BusTest() {
        ObjectEntry object;
        object.size = ObjectSize;
        object.seed = Seed;
        object.filename = "IMG_0001.JPG";
        handle = camera->addObject(object);
        server = std::make_unique<BusServer>(camera, bus.path(), announcement);
    }

    // A helper and not part of the constructor, since gtest's ASSERT macros need a function that
    // returns void.
    void connect() {
        client = BusClient::open(server->socketPath());
        ASSERT_TRUE(client);
        client->start(host);
    }

    // Sends one command and waits for `transfers` transfers in all to have ended.
    void command(uint16_t code, std::vector<uint32_t> params, size_t transfers) {
        // Ids count from 1 here, so OpenSession takes 1 and the next command 2; tests that send
        // GetObject by hand rely on that and write 2 themselves.
        ASSERT_TRUE(client->send(Pipe::BULK_OUT, Container::command(code, nextTransactionId++, params).encode()));
        ASSERT_TRUE(host.waitForEnded(transfers));
    }

    static ContainerHeader headerOf(const BusRecorder::Transfer& transfer) {
        return ContainerHeader::decode(transfer.bytes);
    }

    static std::vector<uint8_t> seeded(uint64_t size) {
        std::vector<uint8_t> bytes(size);
        fillSeeded(Seed, 0, bytes);
        return bytes;
    }

    // Directory, announcement and camera stand above server because the constructor builds it from
    // them, and it is destroyed before they are.
    kavro_test::TempDir bus;
    const Announcement announcement{
        0x1A2B, 0x0042, "KAVRO TRODA7", 0x00010004, "/dev/bus/usb/001/004", DeviceKind::CAMERA, true};
    std::shared_ptr<Camera> camera = std::make_shared<Camera>();
    uint32_t handle = 0;
    std::unique_ptr<BusServer> server;
    BusRecorder host;
    uint32_t nextTransactionId = 1;
    // Declared last: its reader thread ends before the recorder goes.
    std::unique_ptr<BusClient> client;
};

TEST_F(BusTest, DeviceAppearsAsSocketAndAnnouncesItself) {
    EXPECT_EQ(BusClient::devices(bus.path()), std::vector<std::filesystem::path>{server->socketPath()});
    // The name is the announcement's 0x00010004 as eight hex digits after "usb-".
    EXPECT_EQ(server->socketPath().filename(), "usb-00010004");
    connect();
    EXPECT_EQ(client->announcement(), announcement);
    EXPECT_TRUE(server->waitForHost(kavro_test::WaitLimit));
}

TEST_F(BusTest, DataPhaseStreamsInPiecesThenResponse) {
    connect();
    command(op::OpenSession, {1}, 1);
    command(op::GetObject, {handle}, 3);

    const auto transfers = host.get();
    ASSERT_EQ(transfers.size(), 3u);
    const auto& data = transfers[1];
    EXPECT_EQ(data.pipe, Pipe::BULK_IN);
    EXPECT_TRUE(data.ended);
    EXPECT_GE(data.chunks, 4u); // the header, then the payload in record-sized chunks
    const auto header = headerOf(data);
    EXPECT_EQ(header.type, ContainerType::DATA);
    EXPECT_EQ(header.length, ContainerHeaderSize + ObjectSize);
    EXPECT_EQ(std::vector<uint8_t>(data.bytes.begin() + ContainerHeaderSize, data.bytes.end()), seeded(ObjectSize));
    EXPECT_EQ(headerOf(transfers[2]).type, ContainerType::RESPONSE);
    EXPECT_EQ(headerOf(transfers[2]).code, rc::OK);
}

TEST_F(BusTest, CutTransferShowsAsShortDataThenResponse) {
    Fault cut;
    // Counts payload bytes only: the host gets 12 + 1000 = 1012 bytes while the header still
    // promises 614412. The transfer ends normally and the response is OK, so only comparing the
    // lengths shows the loss.
    cut.cutDataAfter = 1000;
    camera->injectFault(op::GetObject, cut);
    connect();
    command(op::OpenSession, {1}, 1);
    command(op::GetObject, {handle}, 3);

    const auto transfers = host.get();
    ASSERT_EQ(transfers.size(), 3u);
    EXPECT_TRUE(transfers[1].ended);
    EXPECT_EQ(headerOf(transfers[1]).length, ContainerHeaderSize + ObjectSize); // announced whole
    EXPECT_EQ(transfers[1].bytes.size(), ContainerHeaderSize + 1000);
    EXPECT_EQ(headerOf(transfers[2]).code, rc::OK);
}

TEST_F(BusTest, ADataPhaseHeldAfterSomeBytesHasSentThoseAndTheRestOnceOpened) {
    Fault held;
    held.gate = std::make_shared<Gate>();
    held.gateAfterData = 300 * 1024; // inside a chunk, so the chunk is split there
    camera->injectFault(op::GetObject, held);
    connect();
    command(op::OpenSession, {1}, 1);
    // Sent by hand because command() would wait for transfers to end, and the data transfer can't
    // end while the gate is shut.
    ASSERT_TRUE(client->send(Pipe::BULK_OUT, Container::command(op::GetObject, 2, std::vector{handle}).encode()));
    ASSERT_TRUE(held.gate->waitUntilReached(kavro_test::WaitLimit));
    // Gives 0 until the data transfer has begun, as indexing it earlier would go past the end.
    const auto heldBytes = [this] {
        const auto transfers = host.get();
        return transfers.size() == 2 ? transfers[1].bytes.size() : 0;
    };
    // Reaching the gate says only where the camera is; the host's reader thread may still be
    // behind, so the test polls until 12 + 307200 = 307212 bytes are in.
    ASSERT_TRUE(kavro_test::waitUntil([&] { return heldBytes() == ContainerHeaderSize + 300 * 1024; })) << heldBytes();
    EXPECT_FALSE(host.get()[1].ended);

    held.gate->open();
    ASSERT_TRUE(host.waitForEnded(3));
    const auto transfers = host.get();
    EXPECT_EQ(std::vector<uint8_t>(transfers[1].bytes.begin() + ContainerHeaderSize, transfers[1].bytes.end()),
              seeded(ObjectSize));
    EXPECT_EQ(headerOf(transfers[2]).code, rc::OK);
}

TEST_F(BusTest, UnplugMidTransferClosesAndRemovesTheSocketUntilPluggedIn) {
    Fault unplug;
    unplug.unplugAfter = 300 * 1024;
    camera->injectFault(op::GetObject, unplug);
    connect();
    command(op::OpenSession, {1}, 1);
    ASSERT_TRUE(client->send(Pipe::BULK_OUT, Container::command(op::GetObject, 2, std::vector{handle}).encode()));
    ASSERT_TRUE(host.waitForDisconnect());

    const auto transfers = host.get();
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_FALSE(transfers[1].ended);
    EXPECT_EQ(transfers[1].bytes.size(), ContainerHeaderSize + 300 * 1024);
    // None of these checks waits, so the socket must be gone and the server detached by the time
    // the host sees the connection end.
    EXPECT_FALSE(std::filesystem::exists(server->socketPath()));
    EXPECT_TRUE(BusClient::devices(bus.path()).empty());
    EXPECT_FALSE(server->attached());

    server->plugIn();
    EXPECT_TRUE(server->attached());
    // A fresh recorder, since host still holds the first connection's transfers. It is declared
    // before second so that the client is destroyed first.
    BusRecorder again;
    auto second = BusClient::open(server->socketPath());
    ASSERT_TRUE(second);
    second->start(again);
    ASSERT_TRUE(
        second->send(Pipe::BULK_OUT, Container::command(op::OpenSession, 0, std::vector<uint32_t>{1}).encode()));
    ASSERT_TRUE(again.waitForEnded(1));
    // OK rather than SessionAlreadyOpen shows that the unplugging ended the old session.
    EXPECT_EQ(headerOf(again.get()[0]).code, rc::OK);
}

TEST_F(BusTest, EventsTravelOnTheInterruptPipeBetweenTransfers) {
    connect();
    command(op::OpenSession, {1}, 1);
    camera->raiseEvent(ev::DevicePropChanged, {0xD610});
    // Waiting for the event before the next command fixes the order: event at index 1, then
    // GetObject's data and response at 2 and 3.
    ASSERT_TRUE(host.waitForEnded(2));
    command(op::GetObject, {handle}, 4);

    const auto transfers = host.get();
    ASSERT_EQ(transfers.size(), 4u);
    EXPECT_EQ(transfers[1].pipe, Pipe::INTERRUPT);
    EXPECT_EQ(Container::decode(transfers[1].bytes), Container::event(ev::DevicePropChanged, 0, std::vector{0xD610u}));
    for (size_t i : {0, 2, 3}) EXPECT_EQ(transfers[i].pipe, Pipe::BULK_IN) << i;
}

TEST_F(BusTest, HostThatBreaksTheFormatLosesItsConnection) {
    connect();
    const std::vector<uint8_t> event(12, 0);
    client->send(Pipe::INTERRUPT, event); // the device may hang up before the whole transfer is written
    ASSERT_TRUE(host.waitForDisconnect());
    EXPECT_EQ(server->errors(), std::vector<std::string>{"host sent on the interrupt pipe"});
    // The device stays attached for the next host.
    auto second = BusClient::open(server->socketPath());
    ASSERT_TRUE(second);
}

// Plugging in from several threads at once attaches the device once: one serving thread, one socket.
TEST_F(BusTest, APlugInFromSeveralThreadsAtOnceAttachesOnce) {
    for (int round = 0; round < 50; ++round) {
        // The fixture's server starts attached, so each round unplugs first to give the four
        // threads a detached device to race for.
        server->unplug();
        ASSERT_FALSE(server->attached());
        kavro_test::runTogether(4, [this](int) { server->plugIn(); });
        ASSERT_TRUE(server->attached());
        ASSERT_EQ(BusClient::devices(bus.path()).size(), 1u);
    }
    connect();
    command(op::OpenSession, {1}, 1);
    EXPECT_EQ(headerOf(host.get()[0]).code, rc::OK);
}

TEST_F(BusTest, NothingAnnouncesWhereNoDeviceListens) {
    EXPECT_FALSE(BusClient::open(bus / "usb-ffffffff"));
    // Destroying the server takes its socket away, even though the camera lives on.
    server.reset();
    EXPECT_TRUE(BusClient::devices(bus.path()).empty());
}

} // namespace
