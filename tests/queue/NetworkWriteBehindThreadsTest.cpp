// A large data phase for a file is written on a thread of its own while the transaction's thread receives: the
// guarantees of a write in turn still hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "foundation/ResponseFileWriter.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "support/ExceptionText.h"
#include "support/LogCapture.h"
#include "support/PtpIpBytes.h"
#include "support/ScriptedTransport.h"
#include "support/TempDir.h"

using namespace libkavro;
using namespace kavro_test;

namespace {

class WriteBehindTest : public testing::Test {
protected:
    // A fresh connection over fresh channels.
    void reconnect() {
        command = std::make_shared<ScriptedTransport>();
        connection = std::make_shared<NetworkConnection>(Dependencies{});
        connection->attach(command, std::make_shared<ScriptedTransport>());
    }
    void camera(const std::vector<uint8_t>& bytes) { command->feed(bytes); }
    std::shared_ptr<IPPTOperation> build(IPPTOpCode code, std::vector<uint32_t> arguments = {}) {
        return IPPTQOperationBuilder().operationCode(code).arguments(std::move(arguments)).build(connection);
    }

    ScopedLogCapture logs;
    std::shared_ptr<ScriptedTransport> command;
    std::shared_ptr<NetworkConnection> connection;
};

// A data phase too large for two receive buffers is written to its file on a thread of its own while the next
// bytes are received: the file still gets every byte in order, whatever the packets and reads, also from a channel
// lost in the middle, and progress still comes on the transaction's thread, after the bytes it counts are written.
TEST_F(WriteBehindTest, ALargeDataPhaseIsWrittenBehindItsReceivesInOrder) {
    struct Case {
        const char* name;
        uint32_t packetSize;
        uint32_t packets;
        size_t readsOfAtMost; // 0: as much as there is room for
        uint32_t packetsSent; // the channel closes after them, short of the phase
    };
    const std::vector<Case> cases = {
        {"packets of 32 KiB", 32 * 1024, 96, 0, 96},
        {"small packets, many to a write", 1000, 3200, 0, 3200},
        {"reads that split packets", 32 * 1024, 96, 70001, 96},
        {"the channel lost in the middle", 32 * 1024, 96, 0, 80},
    };
    TempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reconnect();
        command->receiveAtMost(c.readsOfAtMost);
        camera(startDataPacket(0, uint64_t{c.packetSize} * c.packets));
        std::vector<uint8_t> sent;
        for (uint32_t i = 0; i < c.packetsSent; ++i) {
            auto data = countingBytes(c.packetSize);
            data[0] = static_cast<uint8_t>(i); // no two packets alike, so a lost or repeated one shows
            sent.insert(sent.end(), data.begin(), data.end());
            camera(dataPacket(i + 1 < c.packets ? IPPTPacketType::PTData : IPPTPacketType::PTEndData, 0, data));
        }
        const bool complete = c.packetsSent == c.packets;
        if (complete) camera(responsePacket(0x2001, 0));
        const auto path = folder / c.name;
        std::vector<std::pair<uint64_t, std::thread::id>> progress;
        const auto writer = std::make_shared<ResponseFileWriter>(
            path.string(), [&](uint64_t total) { progress.emplace_back(total, std::this_thread::get_id()); }, false);
        const auto operation = build(IPPTOpCode::GetObject, {1});
        operation->responseFileWriter = writer;
        const auto result = operation->executeTyped();
        ASSERT_EQ(result->status, complete ? QCommandResult::Status::SUCCESS : QCommandResult::Status::FAILED);
        if (!complete) {
            EXPECT_EQ(exceptionText(result->getFailedData()->exception),
                      "Failed receiving from transport (connection closed by peer)");
        }
        writer->close();
        EXPECT_FALSE(writer->failed());
        EXPECT_TRUE(readFile(path) == std::string(sent.begin(), sent.end()));
        ASSERT_FALSE(progress.empty());
        for (const auto& [total, thread] : progress) EXPECT_EQ(thread, std::this_thread::get_id());
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_EQ(progress.back().first, sent.size());
    }
}

// A disk that refuses the writes made behind the receives fails the writer once; the transaction still reads its
// phase to the response, so the next one is in step.
TEST_F(WriteBehindTest, AFailedWriteBehindTheReceivesFailsTheWriterOnce) {
    constexpr uint32_t Packet = 32 * 1024;
    constexpr uint32_t Packets = 96;
    reconnect();
    camera(startDataPacket(0, uint64_t{Packet} * Packets));
    for (uint32_t i = 0; i < Packets; ++i)
        camera(
            dataPacket(i + 1 < Packets ? IPPTPacketType::PTData : IPPTPacketType::PTEndData, 0, countingBytes(Packet)));
    camera(responsePacket(0x2001, 0));
    const auto writer = std::make_shared<ResponseFileWriter>("/dev/full", nullptr, false);
    const auto operation = build(IPPTOpCode::GetObject, {1});
    operation->responseFileWriter = writer;
    logs.takeLines();
    ASSERT_EQ(operation->executeTyped()->status, QCommandResult::Status::SUCCESS);
    EXPECT_TRUE(writer->failed());
    const auto lines = logs.takeLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         LogLine{LogLevel::ERROR, DefaultLogTag, "ResponseFileWriter: error writing to file"}),
              1);
    EXPECT_EQ(command->unreadBytes(), 0u);
    EXPECT_EQ(connection->getConnectionState(), ConnectionState::CONNECTED);
}

} // namespace
