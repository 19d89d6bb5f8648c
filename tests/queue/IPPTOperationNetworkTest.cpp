/*
 * Runs PTP operations over a connection whose command and event channels are scripted transports,
 * and checks the bytes sent, the result, the log and the state the connection is left in. The call
 * that executes an operation runs to its end on the test's thread, so the camera's packets or the
 * script that makes them must be in place before it. Transaction ids start at 0 on a fresh
 * connection and rise by one with each transaction, and a fed response has to carry the id of the
 * transaction that reads it. Broken framing, silence and socket failures drop the connection; a
 * refusal or a data phase that merely ends short keeps it. Time bounds are judged on a clock that
 * the scripts advance.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <istream>
#include <regex>
#include <streambuf>

#include "disk/ResponseFileWriter.h"
#include "foundation/Result.h"
#include "queue/engine/TaskResultHelpers.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "queue/ptp/PtpIpReceiveBuffer.h"
#include "support/ExceptionText.h"
#include "support/FakeTime.h"
#include "support/LogCapture.h"
#include "support/PtpIpBytes.h"
#include "support/ScriptedTransport.h"
#include "support/TempDir.h"

using namespace libkavro;
using namespace kavro_test;
using Status = QCommandResult::Status;
using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;

namespace {

// A stream that claims `size` bytes and reads as zeros, or fails every read.
class ClaimedSizeBuffer : public std::streambuf {
public:
    // The size is only what a seek to the end reports; reads never check it, so a payload of more
    // than 4 GiB can be announced without any storage behind it.
    ClaimedSizeBuffer(uint64_t size, bool readsFail) : size(size), readsFail(readsFail) {}

protected:
    // Covers both uses a stream makes of it: a seek to the end with offset 0 gives the claimed
    // size, and an offset of 0 from the current place, as tellg asks, returns the position
    // unchanged. The open mode is ignored because there is one position for the buffer.
    pos_type seekoff(off_type offset, std::ios::seekdir direction, std::ios::openmode) override {
        const off_type base = direction == std::ios::end   ? static_cast<off_type>(size)
                              : direction == std::ios::beg ? 0
                                                           : position;
        position = base + offset;
        return position;
    }
    pos_type seekpos(pos_type target, std::ios::openmode) override {
        position = target;
        return target;
    }
    // istream::read takes its bytes from here and sets failbit and eofbit when it gets fewer than
    // it asked for, so returning 0 makes the read fail although the size promised more. A
    // successful read moves the position, which keeps a later tellg consistent.
    std::streamsize xsgetn(char* out, std::streamsize count) override {
        if (readsFail) return 0;
        std::fill_n(out, count, 0);
        position += count;
        return count;
    }

private:
    uint64_t size;
    bool readsFail;
    off_type position = 0;
};

// Log lines with the one varying number, the duration, taken out.
std::vector<LogLine> steady(std::vector<LogLine> lines) {
    // "PTP operation successful (3MS)" becomes "PTP operation successful (nMS)", so whole log
    // lists can be compared exactly whatever time a run took.
    for (auto& line : lines) line.message = std::regex_replace(line.message, std::regex("\\(\\d+MS\\)"), "(nMS)");
    return lines;
}

class NetworkRoadTest : public testing::Test {
protected:
    // The connection is created without channels, so this has to happen before a test executes an
    // operation.
    void SetUp() override { connection->attach(command, event); }

    // A fresh connection over the same channels, for a case that drops its connection.
    void reconnect(Dependencies dependencies = {}) {
        // The transports are reset because tests read the sent packets from the front of the list,
        // where those of an earlier case would stand. The new connection counts transactions from
        // 0 again, which is why cases that reconnect feed responses for id 0.
        command->reset();
        event->reset();
        connection = std::make_shared<NetworkConnection>(std::move(dependencies));
        connection->attach(command, event);
    }
    // A fresh connection whose judges read a clock the test moves.
    std::shared_ptr<FakeTime> reconnectOnFakeTime() {
        const auto time = std::make_shared<FakeTime>();
        Dependencies dependencies;
        // The clock must be installed before reconnect, which hands these dependencies to the new
        // connection. The scripts then decide how much time passes, by advancing the clock as they
        // deliver bytes.
        time->install(dependencies.timing);
        reconnect(dependencies);
        return time;
    }
    // Only builds the operation; nothing is sent until it is executed, so a test can still set a
    // file writer or a progress callback on it.
    std::shared_ptr<IPPTOperation> build(IPPTOpCode code, std::vector<uint32_t> arguments = {}) {
        return IPPTQOperationBuilder().operationCode(code).arguments(std::move(arguments)).build(connection);
    }
    void camera(const std::vector<uint8_t>& bytes) { command->feed(bytes); }

    // The packets the operation sent on the command channel after its request.
    std::vector<std::vector<uint8_t>> dataOut() const {
        // Needs at least the request to have been sent, since erasing the first element of an
        // empty vector is undefined. What remains starts with the start-data packet, followed by
        // the data packets in order.
        auto sent = command->sent();
        sent.erase(sent.begin());
        return sent;
    }
    // Cancels go out on the event channel, so they never mix with the request and data-out packets
    // recorded on the command channel.
    std::vector<std::vector<uint8_t>> cancelsSent() const { return event->sent(); }
    std::vector<uint8_t> cancelOf(uint32_t transactionId) const {
        const auto packet = encodeCancel(transactionId);
        return {packet.begin(), packet.end()};
    }

    // Declared before the connection, so it is built first and destroyed last: log lines written
    // while the connection goes down still find the capture in place.
    ScopedLogCapture logs;
    std::shared_ptr<ScriptedTransport> command = std::make_shared<ScriptedTransport>();
    std::shared_ptr<ScriptedTransport> event = std::make_shared<ScriptedTransport>();
    std::shared_ptr<NetworkConnection> connection = std::make_shared<NetworkConnection>(Dependencies{});
};

TEST_F(NetworkRoadTest, RequestCarriesArgumentsAndTheDataPhase) {
    struct Case {
        std::vector<uint32_t> arguments;
        bool dataOut;
        bool standardFlag;
        uint32_t length;
        uint32_t dataPhase;
    };
    // The length is 18 bytes plus 4 for each argument: 4 for the length, 4 for the type, 4 for the
    // data phase, 2 for the operation code and 4 for the transaction id, so three arguments give
    // 30. The data phase is 0 for a plain request, 1 once there is a payload or the flag is set,
    // and 2 when both hold.
    const std::vector<Case> cases = {
        {{}, false, false, 18, 0}, {{1, 2, 3}, false, false, 30, 0}, {{}, true, false, 18, 1},
        {{}, false, true, 18, 1},  {{0xD610}, true, true, 22, 2},
    };
    uint32_t transactionId = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.arguments.size() << " arguments, data-out " << c.dataOut << ", flag "
                                        << c.standardFlag);
        // One connection serves all the cases, so the flag is set again for each and the
        // transaction id goes on counting. The flag has to be in place before the request is sent.
        connection->setRequestDataPhaseFlag(c.standardFlag);
        command->reset();
        camera(responsePacket(0x2001, transactionId));
        IPPTQOperationBuilder builder;
        builder.operationCode(IPPTOpCode::SetDevicePropValue).arguments(c.arguments);
        if (c.dataOut) builder.payload({1, 0, 0, 0});
        ASSERT_EQ(builder.build(connection)->executeTyped()->status, Status::SUCCESS);

        const auto request = command->sent().at(0);
        ASSERT_EQ(request.size(), c.length);
        EXPECT_EQ(le32(request, 0), c.length);
        EXPECT_EQ(le32(request, 4), 6u);
        EXPECT_EQ(le32(request, 8), c.dataPhase);
        // The operation code is little-endian at bytes 12 and 13: 0x16 and then 0x10 give 0x1016.
        // The shift binds tighter than the bitwise or, so no parentheses are needed.
        EXPECT_EQ(request[12] | request[13] << 8, 0x1016);
        EXPECT_EQ(le32(request, 14), transactionId);
        for (size_t i = 0; i < c.arguments.size(); ++i) EXPECT_EQ(le32(request, 18 + 4 * i), c.arguments[i]);
        EXPECT_EQ(command->receiveTimeoutMs(), 5000);
        ++transactionId;
    }
}

// The request packet has room for five arguments: a sixth fails the transaction before anything is sent.
TEST_F(NetworkRoadTest, RefusesMoreArgumentsThanTheRequestHolds) {
    const auto result = build(IPPTOpCode::GetObjectHandles, {1, 2, 3, 4, 5, 6})->executeTyped();
    ASSERT_EQ(result->status, Status::FAILED);
    EXPECT_EQ(operationFailedDataToResultCode(*result->getFailedData()), ResultCode::INVALID_PARAMETER);
    EXPECT_TRUE(command->sent().empty());
    // Nothing reached the wire, so the channel is still in step and the connection can be kept,
    // unlike a failure halfway through an exchange.
    EXPECT_EQ(connection->getConnectionState(), ConnectionState::CONNECTED);
}

TEST_F(NetworkRoadTest, SendsDataOutInPacketsOfAtMostAThousandBytes) {
    struct Case {
        const char* name;
        size_t size;
        bool fromFile;
        std::vector<std::pair<uint32_t, uint32_t>> packets; // type, data bytes
        std::vector<uint16_t> progress;
    };
    // Every packet but the last has type 10 and the last has type 12. A payload of 2500 bytes
    // makes 1000, 1000 and 500, with progress of 1000/2500 = 40, then 80 and 100 percent. Exactly
    // 1000 bytes go as one end-data packet with no empty one after it. The empty file sends its
    // start data alone, announcing 0, and reports no progress.
    const std::vector<Case> cases = {
        {"2500 bytes", 2500, false, {{10, 1000}, {10, 1000}, {12, 500}}, {40, 80, 100}},
        {"1000 bytes", 1000, false, {{12, 1000}}, {100}},
        {"200 bytes", 200, false, {{12, 200}}, {100}},
        {"2500 bytes from a file", 2500, true, {{10, 1000}, {10, 1000}, {12, 500}}, {40, 80, 100}},
        {"an empty file", 0, true, {}, {}},
    };
    TempDir folder;
    uint32_t transactionId = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        command->reset();
        camera(responsePacket(0x2001, transactionId));
        const auto payload = countingBytes(c.size);
        IPPTQOperationBuilder builder;
        builder.operationCode(IPPTOpCode::KAFirmwareUpdate);
        if (c.fromFile) {
            // The file is rewritten for the case before its stream is opened. Binary mode matters
            // because the payload holds arbitrary byte values.
            writeFile(folder / "image.bin", std::string(payload.begin(), payload.end()));
            builder.payloadFile(std::make_shared<std::ifstream>(folder / "image.bin", std::ios::binary));
        } else {
            builder.payload(payload);
        }
        const auto operation = builder.build(connection);
        std::vector<uint16_t> progress;
        operation->onProgress = [&](uint16_t percent) { progress.push_back(percent); };
        ASSERT_EQ(operation->executeTyped()->status, Status::SUCCESS);

        const auto sent = dataOut();
        // One more than the data packets, for the start data. That packet has 20 bytes: length,
        // type, transaction id, and the payload's total as 64 bits at offset 12.
        ASSERT_EQ(sent.size(), c.packets.size() + 1);
        EXPECT_EQ(sent[0].size(), 20u);
        EXPECT_EQ(le32(sent[0], 4), 9u);
        EXPECT_EQ(le32(sent[0], 8), transactionId);
        EXPECT_EQ(le64(sent[0], 12), c.size);
        std::vector<uint8_t> carried;
        for (size_t i = 0; i < c.packets.size(); ++i) {
            const auto& packet = sent[i + 1];
            EXPECT_EQ(le32(packet, 0), packet.size());
            EXPECT_EQ(le32(packet, 4), c.packets[i].first);
            EXPECT_EQ(le32(packet, 8), transactionId);
            EXPECT_EQ(packet.size(), 12 + c.packets[i].second);
            // The bytes after each 12-byte head are joined again, so the comparison below catches
            // a lost, repeated or reordered packet that the sizes alone would not show.
            carried.insert(carried.end(), packet.begin() + 12, packet.end());
        }
        EXPECT_EQ(carried, payload);
        EXPECT_EQ(progress, c.progress);
        ++transactionId;
    }
}

// The socket's buffers may still hold much of a data-out phase when its last packet is written: the answer is awaited
// once the camera has taken every byte, each byte taken advancing the transaction, and a camera that takes nothing
// is still found silent within the silence bound. Beside the silence the answer wait allows for what the camera may
// still hold unread, at the rate it showed: at most what its side held back, not the whole image.
TEST_F(NetworkRoadTest, AwaitsTheAnswerOnceTheCameraHasTakenTheDataOut) {
    class TakingTransport final : public ScriptedTransport {
    public:
        // A look without a wait (as each packet's progress takes) sees the camera as it was.
        int64_t untakenBytes(int64_t waitMs) override { return waitMs > 0 ? untaken() : left; }
        // Must be set before an operation runs: a wait of more than 0 ms calls it, and calling an
        // empty std::function throws.
        std::function<int64_t()> untaken;
        int64_t left = 0;
    };
    struct Case {
        const char* name;
        size_t size;  // of the data-out phase
        int64_t held; // what the camera's side had not taken when the last byte was written
        int64_t takenEachSecond;
        bool answered;
        std::string failure; // when not answered
    };
    // The first case needs 3,000,000 / 100,000 = 30 seconds to drain, far beyond the 5 s of
    // silence, and still succeeds because every second shows progress. The last two send the same
    // image at the same rate and differ only in what was held back: 200 KB leads to an answer wait
    // of 9 s, 3 MB to one of 25 s.
    const Case cases[] = {
        {"a camera that takes 100 KB a second of 3 MB", 2500, 3'000'000, 100'000, true, ""},
        {"a camera that takes nothing", 2500, 3'000'000, 0, false, "the camera took nothing for 5 s"},
        {"a 3 MB image of which 200 KB were held back, taken at 100 KB a second, never answered", 3'000'000, 200'000,
         100'000, false, "the camera sent no answer for 9 s"},
        {"a 3 MB image held back whole, taken at 100 KB a second, never answered", 3'000'000, 3'000'000, 100'000, false,
         "the camera sent no answer for 25 s"},
    };
    const Timing timing;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto taking = std::make_shared<TakingTransport>();
        // The fixture's transport has to be replaced before the reconnect below, since that is
        // what attaches `command` to the new connection.
        command = taking;
        const auto time = reconnectOnFakeTime();
        taking->left = c.held;
        // Each wait costs one second of the fake clock and takes one second's worth of bytes,
        // never going below zero. The captures are references: a copy of `taking` inside its own
        // function would make the transport own itself and never be freed. They stay valid because
        // the operation ends within this iteration.
        taking->untaken = [&] {
            time->advance(1s);
            taking->left = std::max<int64_t>(0, taking->left - c.takenEachSecond);
            return taking->left;
        };
        // The answer is queued from the start, so success also needs the elapsed time checked
        // below: the operation must not take the answer before the data has drained.
        if (c.answered) camera(responsePacket(0x2001, 0));
        taking->whenEmpty({-1, EAGAIN}); // a camera that sends nothing: the receive's time-out
        const auto start = time->now();
        const auto result = IPPTQOperationBuilder()
                                .operationCode(IPPTOpCode::KAFirmwareUpdate)
                                .payload(countingBytes(c.size))
                                .build(connection)
                                ->executeTyped();
        if (c.answered) {
            EXPECT_EQ(result->status, Status::SUCCESS);
            // Exactly the 30 waits of one second needed to drain the data; reading the queued
            // answer moves the clock no further.
            EXPECT_EQ(time->now() - start, 30s);
            EXPECT_EQ(connection->getConnectionState(), ConnectionState::CONNECTED);
        } else {
            ASSERT_EQ(result->status, Status::FAILED);
            if (c.takenEachSecond == 0) {
                // The clock moves in steps of one second, so the silence may be noticed up to one
                // step after the bound has passed.
                EXPECT_LE(time->now() - start, timing.receiveTimeout + 1s);
            }
            EXPECT_EQ(operationFailedDataToResultCode(*result->getFailedData()), ResultCode::TIME_OUT);
            EXPECT_EQ(exceptionText(result->getFailedData()->exception), c.failure);
            EXPECT_EQ(connection->getConnectionState(), ConnectionState::NOT_CONNECTED);
        }
    }
}

TEST_F(NetworkRoadTest, AnnouncesAFilePayloadInSixtyFourBits) {
    // 0x100000005 is 4 GiB plus 5 bytes. Cut to 32 bits it would be 5, which would be announced
    // wrongly and would also fit in a single end-data packet.
    ClaimedSizeBuffer buffer(0x100000005, false);
    // An istream does not own its buffer, so the buffer is declared first and outlives both the
    // stream and the operation that holds it.
    auto stream = std::make_shared<std::istream>(&buffer);
    const auto operation =
        std::make_shared<IPPTOperation>(connection, 1, IPPTOpCode::KAFirmwareUpdate, std::vector<uint32_t>{},
                                        std::vector<uint8_t>{}, false, false, stream, std::nullopt);
    // Sends count from 0: the request, the start data, the first data packet, and then the one
    // that fails with 0 bytes sent, as from a closed peer. This ends an upload that would
    // otherwise run past 4 GiB.
    command->failSend(3, {0, 0}); // the camera goes after the first data packet
    EXPECT_EQ(operation->executeTyped()->status, Status::FAILED);
    const auto sent = dataOut();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(le64(sent[0], 12), 0x100000005u);
    // Type 10 says that more data follows, so the full 64-bit size also steered how the payload
    // was split, not only the number announced.
    EXPECT_EQ(le32(sent[1], 4), 10u);
}

TEST_F(NetworkRoadTest, AFileThatFailsMidUploadDropsTheConnection) {
    ClaimedSizeBuffer buffer(3000, true);
    auto stream = std::make_shared<std::istream>(&buffer);
    const auto operation =
        std::make_shared<IPPTOperation>(connection, 1, IPPTOpCode::KAFirmwareUpdate, std::vector<uint32_t>{},
                                        std::vector<uint8_t>{}, false, false, stream, std::nullopt);
    // The size is read before the data, so the start data goes out with a total of 3000 and then
    // the first read of 1000 bytes fails. The camera now waits for bytes that will not come, so
    // the connection cannot be used for another transaction.
    const auto result = operation->executeTyped();
    ASSERT_EQ(result->status, Status::FAILED);
    const auto& failed = *result->getFailedData();
    EXPECT_EQ(operationFailedDataToResultCode(failed), ResultCode::READ_ERROR);
    EXPECT_THAT(exceptionText(failed.exception),
                StartsWith("failed to read 1000 bytes from offset 0 in firmware image"));
    EXPECT_EQ(connection->getConnectionState(), ConnectionState::NOT_CONNECTED); // lost, then cleaned up
    EXPECT_EQ(dataOut().size(), 1u);                                             // the start data only
}

// However the camera's bytes arrive (many packets in one receive, or each packet split at any byte), the data is
// the same, the progress reaches the whole, and the transaction reads up to its response and no further.
TEST_F(NetworkRoadTest, CollectsDataInAndDropsPacketsOfNoInterest) {
    // The end-data packet is longer than the silence judge's 256 KiB unit.
    const auto first = countingBytes(300);
    const auto second = countingBytes(600000);
    // An event and a probe request come before the start data; neither belongs to the transaction,
    // and both have to be skipped without losing step. The announced total is 300 + 600000 =
    // 600300 bytes over two data packets.
    const auto exchange = [&](uint32_t transactionId) {
        return concat({IPPTEvent{0x4006, 0, 0xD010, 0, 0}.encode(1), packetHeader(8, 13),
                       startDataPacket(transactionId, 600300), dataPacket(IPPTPacketType::PTData, transactionId, first),
                       dataPacket(IPPTPacketType::PTEndData, transactionId, second),
                       responsePacket(0x2001, transactionId)});
    };
    std::vector<uint8_t> whole = first;
    whole.insert(whole.end(), second.begin(), second.end());
    TempDir folder;

    uint32_t transactionId = 0;
    // At most 3 bytes a receive splits even the 8-byte packet headers. 4099 does not line up with
    // the packets, so the cuts fall at changing places in heads and data.
    for (const size_t piece : {size_t{0}, size_t{3}, size_t{4099}}) {
        for (bool toWriter : {false, true}) {
            SCOPED_TRACE(testing::Message() << (toWriter ? "to a writer" : "in memory") << ", receives of at most "
                                            << piece << " bytes (0: all there is)");
            command->receiveAtMost(piece);
            // The second response belongs to the following transaction and may be received
            // together with this one. It has to stay buffered, because that transaction, executed
            // at the end of the pass, is given no other answer.
            camera(concat({exchange(transactionId), responsePacket(0x2001, transactionId + 1)}));
            const auto operation = build(IPPTOpCode::GetObject, {1});
            std::vector<uint64_t> written;
            const auto path = folder / ("object" + std::to_string(transactionId));
            auto writer = std::make_shared<ResponseFileWriter>(
                path.string(), [&](uint64_t total) { written.push_back(total); }, false);
            // With a writer the data goes to the file and the successful result holds no bytes;
            // without one the same bytes are returned in memory.
            if (toWriter) operation->responseFileWriter = writer;
            const auto result = operation->executeTyped();
            ASSERT_EQ(result->status, Status::SUCCESS);
            if (toWriter) {
                // The writer is closed before the file is read back, so the comparison sees the
                // finished file.
                writer->close();
                EXPECT_TRUE(result->getSucceededData()->empty());
                EXPECT_EQ(readFile(path), std::string(whole.begin(), whole.end()));
                ASSERT_FALSE(written.empty());
                // The callback gets running totals, not the size of each write, so the values may
                // not fall and the last is the whole 600300 bytes.
                EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
                EXPECT_EQ(written.back(), 600300u);
            } else {
                EXPECT_EQ(*result->getSucceededData(), whole);
            }
            // The next transaction's answer, received with this one's, is the next transaction's.
            EXPECT_EQ(build(IPPTOpCode::GetDeviceInfo)->executeTyped()->status, Status::SUCCESS);
            EXPECT_EQ(command->unreadBytes(), 0u);
            EXPECT_EQ(connection->getConnectionState(), ConnectionState::CONNECTED);
            // Each pass ran two transactions: the GetObject and the GetDeviceInfo after it.
            transactionId += 2;
        }
    }
}

// The data phase is received in reads as large as the receive buffer's room, not a packet or a part of one at a time.
TEST_F(NetworkRoadTest, ReceivesALargeDataPhaseInLargeReads) {
    // 512 packets of 32 KiB make 16 MiB, many times the receive buffer, so the phase cannot be
    // taken in one read and the number of reads says how well the buffer's room is used.
    constexpr uint32_t Packet = 32 * 1024;
    constexpr uint32_t Packets = 512; // 16 MiB
    camera(startDataPacket(0, uint64_t{Packet} * Packets));
    std::vector<uint8_t> whole;
    for (uint32_t i = 0; i < Packets; ++i) {
        auto data = countingBytes(Packet);
        data[0] = static_cast<uint8_t>(i); // no two packets alike, so a lost or repeated one shows
        whole.insert(whole.end(), data.begin(), data.end());
        camera(dataPacket(i + 1 < Packets ? IPPTPacketType::PTData : IPPTPacketType::PTEndData, 0, data));
    }
    camera(responsePacket(0x2001, 0));
    TempDir folder;
    const auto operation = build(IPPTOpCode::GetObject, {1});
    operation->responseFileWriter = std::make_shared<ResponseFileWriter>((folder / "object").string(), nullptr, false);
    ASSERT_EQ(operation->executeTyped()->status, Status::SUCCESS);
    operation->responseFileWriter->close();
    EXPECT_EQ(readFile(folder / "object"), std::string(whole.begin(), whole.end()));
    // Each read fills at least the room a buffer keeps for one, 128 KiB short of the whole megabyte.
    EXPECT_LE(command->receiveSomeCalls(), whole.size() / (PtpIpReceiveBuffer::Capacity - 128 * 1024) + 2);
}

// The bytes a channel received and no transaction parsed belong to that channel: a connection given another one
// never reads them as the new channel's.
TEST_F(NetworkRoadTest, BytesLeftOnOneChannelAreNeverReadFromAnother) {
    // The first transaction takes only its own response. The one for id 1 may already be in the
    // connection's receive buffer when the channel is replaced.
    camera(concat({responsePacket(0x2001, 0), responsePacket(0x2001, 1)}));
    ASSERT_EQ(build(IPPTOpCode::GetDeviceInfo)->executeTyped()->status, Status::SUCCESS);
    const auto replacement = std::make_shared<ScriptedTransport>();
    // The two answers for id 1 differ on purpose of the check: the old channel's says OK, this one
    // refuses. A SUCCESS below would mean that the old bytes had been read as the new channel's.
    replacement->feed(responsePacket(0x2005, 1));
    connection->attach(replacement, event);
    const auto result = build(IPPTOpCode::GetDeviceInfo)->executeTyped();
    ASSERT_EQ(result->status, Status::FAILED);
    EXPECT_EQ(result->getFailedData()->responseCode, IPPTResponseCode::OperationNotSupported);
}

class StampCountingConnection final : public NetworkConnection {
public:
    using NetworkConnection::NetworkConnection;
    // Counts the call and passes it on, so the connection's own silence judgement works as usual.
    void updateLastCommunicationTime() override {
        ++stamps;
        NetworkConnection::updateLastCommunicationTime();
    }
    std::atomic<int> stamps{0};
};

// The keep-alive judges silence by whole units (a packet head, 256 KiB of a data packet, its end), never by a
// receive: a camera that trickles its data a few bytes at a time is as silent as one that sends nothing.
TEST_F(NetworkRoadTest, StampsTheCommunicationTimeForWholeUnitsOnly) {
    // A connection of its own over the fixture's transports; the fixture's connection takes no
    // part in this test, and the operation has to be built on this one.
    const auto counting = std::make_shared<StampCountingConnection>(Dependencies{});
    counting->attach(command, event);
    // Receives of 3 bytes make at least 200,000 of them for 600,000 bytes. A stamp for each
    // receive would give a count of that order instead of the six expected.
    command->receiveAtMost(3);
    camera(concat({startDataPacket(0, 600000), dataPacket(IPPTPacketType::PTEndData, 0, countingBytes(600000)),
                   responsePacket(0x2001, 0)}));
    const auto operation = IPPTQOperationBuilder().operationCode(IPPTOpCode::GetObject).arguments({1}).build(counting);
    ASSERT_EQ(operation->executeTyped()->status, Status::SUCCESS);
    EXPECT_EQ(counting->stamps, 3 + 3); // three heads; 256 KiB, 512 KiB and the end of the data
}

// A camera that keeps sending whole packets, each within the silence time-out, never holds a transaction past its
// bound: a data phase in memory has a deadline from its start data, a download a minimum rate, and packets the
// transaction drops (events, probes on the command channel) advance nothing. The camera's clock is the connection's:
// each packet comes `gap` after the one before it, and it gives up (answers) only after an hour.
TEST_F(NetworkRoadTest, WholePacketsNeverHoldATransactionPastItsBound) {
    // What the camera keeps sending. The two kinds of data differ in the bound that applies;
    // events and probes are whole packets, but they do not belong to the transaction.
    enum class Sends {
        DATA_IN_MEMORY,
        DATA_TO_FILE,
        EVENTS,
        PROBES,
    };
    struct Case {
        const char* name;
        Sends sends;
        std::chrono::milliseconds gap;
        bool fails; // within the bound; else the camera's answer arrives and is taken
        std::chrono::milliseconds bound;
    };
    const Timing timing;
    const auto silence = timing.receiveTimeout;
    // The gap of 4 s is below the silence time-out, so the time between two packets never ends a
    // failing case. Those bounds allow a few seconds more because the clock jumps a whole gap at a
    // time and a limit can be noticed only after the packet that crossed it. The last case takes
    // 20 gaps of 100 ms, 2 s in all, and has to succeed.
    const Case cases[] = {
        {"one byte a data packet, held in memory", Sends::DATA_IN_MEMORY, 4s, true, timing.dataPhaseDeadline + 4s},
        {"one byte a data packet, to a file", Sends::DATA_TO_FILE, 4s, true, timing.downloadAllowance + 5s},
        {"events on the command channel", Sends::EVENTS, 4s, true, silence + 4s},
        {"probe requests on the command channel", Sends::PROBES, 4s, true, silence + 4s},
        {"a data phase in memory that ends in time", Sends::DATA_IN_MEMORY, 100ms, false, 1h},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto time = reconnectOnFakeTime();
        const bool data = c.sends == Sends::DATA_IN_MEMORY || c.sends == Sends::DATA_TO_FILE;
        const auto packets = std::make_shared<int>(0);
        // For a failing case this is an hour of packets, 3600 s / 4 s = 900, so a transaction
        // without a bound would end in the camera's answer and show up as a success instead of
        // hanging the test.
        const int last = c.fails ? static_cast<int>(1h / c.gap) : 20;
        command->feedFrom([&, packets, last] {
            const int n = (*packets)++;
            // The start data costs no time and announces an unknown total, so neither an overrun
            // nor a shortfall can end the phase. Events and probes have no start data; for them
            // the first call already advances the clock.
            if (n == 0 && data) return startDataPacket(0, PtpIpUnknownDataLength);
            time->advance(c.gap);
            if (n < last) {
                if (data) return dataPacket(IPPTPacketType::PTData, 0, {static_cast<uint8_t>(n)});
                // The length of 18 covers the 8-byte header and the 10 bytes of body; a probe
                // request is a bare header of 8.
                if (c.sends == Sends::EVENTS) return concat({packetHeader(18, 8), std::vector<uint8_t>(10)});
                return packetHeader(8, 13);
            }
            // The response is sent once, and after it the script has nothing more. In the case
            // that succeeds it follows plain data packets without any end data: with an unknown
            // total, the response itself closes the phase.
            return n == last ? responsePacket(0x2001, 0) : std::vector<uint8_t>{};
        });
        TempDir folder;
        const auto operation = build(IPPTOpCode::GetObject, {1});
        if (c.sends == Sends::DATA_TO_FILE) {
            operation->responseFileWriter =
                std::make_shared<ResponseFileWriter>((folder / "object").string(), nullptr, false);
        }
        const auto start = time->now();
        const auto result = operation->executeTyped();
        EXPECT_LE(time->now() - start, c.bound);
        EXPECT_EQ(result->status, c.fails ? Status::FAILED : Status::SUCCESS);
        if (c.fails) {
            EXPECT_EQ(connection->getConnectionState(), ConnectionState::NOT_CONNECTED);
        }
    }
}

TEST_F(NetworkRoadTest, TakesTheWholeParametersOfTheResponse) {
    struct Case {
        uint32_t length;
        std::vector<uint32_t> params;
    };
    uint32_t transactionId = 0;
    // A response has 14 bytes before its parameters, which take 4 bytes each. 22 bytes hold two;
    // 21 leave 7, one whole parameter and 3 bytes that are ignored; 14 hold none.
    for (const auto& c : std::vector<Case>{{22, {1, 2}}, {21, {1}}, {14, {}}}) {
        SCOPED_TRACE(c.length);
        auto packet = responsePacket(0x2001, transactionId, {1, 2});
        packet.resize(c.length);
        // The length field must agree with the shortened packet, or the reader would wait for the
        // bytes cut off. Setting the lowest byte is enough because these lengths are below 256.
        packet[0] = static_cast<uint8_t>(c.length);
        camera(packet);
        const auto operation = build(IPPTOpCode::GetDeviceInfo);
        ASSERT_EQ(operation->executeTyped()->status, Status::SUCCESS);
        EXPECT_EQ(operation->responseParams, c.params);
        ++transactionId;
    }
}

// A camera refusal is a result, not a failure of the channel: no cancel, the connection stays.
TEST_F(NetworkRoadTest, ReportsARefusalWithItsCode) {
    camera(responsePacket(0x2005, 0));
    const auto result = build(IPPTOpCode::GetDeviceInfo)->executeTyped();
    ASSERT_EQ(result->status, Status::FAILED);
    EXPECT_EQ(result->getFailedData()->responseCode, IPPTResponseCode::OperationNotSupported);
    EXPECT_FALSE(result->getFailedData()->exception);
    EXPECT_EQ(connection->getConnectionState(), ConnectionState::CONNECTED);
    EXPECT_THAT(logs.takeLines(),
                testing::Contains(LogLine{LogLevel::ERROR, DefaultLogTag,
                                          "PTP operation failed with response: Operation not Supported (0x2005)"}));
}

TEST_F(NetworkRoadTest, RefusesPacketsThatBreakTheChannel) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
        bool breaksChannel;
    };
    // Each case breaks one rule of the framing. A length of 4 is less than the 8-byte header, and
    // 4 - 8 wraps in unsigned 64-bit arithmetic to 18446744073709551612, the size in the message.
    // The type is printed in hexadecimal, so 15 appears as f. Sizes in the messages are those of
    // the body, such as 16 - 8 = 8 for the start data.
    const std::vector<Case> cases = {
        {"packet type 0", packetHeader(8, 0), "Error invalid packet type 0", true},
        {"packet type 15", packetHeader(8, 15), "Error invalid packet type f", true},
        {"a body larger than the buffer", concat({packetHeader(8 + 1025, 7), std::vector<uint8_t>(1025)}),
         "Error remaining size (1025) larger than available buffer", true},
        {"a length below the header", packetHeader(4, 7),
         "Error remaining size (18446744073709551612) larger than available buffer", true},
        {"a data packet shorter than its head", concat({packetHeader(11, 10), {0, 0, 0}}),
         "Error data packet length 11 is shorter than its 12-byte head", true},
        {"data of another transaction",
         concat({dataPacket(IPPTPacketType::PTData, 5, countingBytes(4)), responsePacket(0x2001, 0)}),
         "Error data packet for transaction 5, expected 0", true},
        {"a response to another transaction", responsePacket(0x2001, 9),
         "Error operation response for transaction 9, expected 0", true},
        {"data beyond the announced total",
         concat({startDataPacket(0, 10), dataPacket(IPPTPacketType::PTEndData, 0, countingBytes(11))}),
         "Error data packet of 11 bytes exceeds the 10 bytes left of its data phase", true},
        {"start data of the wrong size", concat({packetHeader(16, 9), std::vector<uint8_t>(8)}),
         "Error start data body of 8 bytes, expected 12", true},
        {"a response without its transaction id", concat({packetHeader(12, 7), {0x01, 0x20, 0, 0}}),
         "Error operation response body of 4 bytes is too short", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left its connection dropped, so each one needs a new connection, and
        // with it transaction id 0 again.
        reconnect();
        logs.takeLines();
        camera(c.bytes);
        const auto result = build(IPPTOpCode::GetObject, {1})->executeTyped();
        ASSERT_EQ(result->status, Status::FAILED);
        const auto& failed = *result->getFailedData();
        // No response code, since the camera did not refuse anything: the failure is carried by
        // the exception, which maps to UNKNOWN_ERROR.
        EXPECT_FALSE(failed.responseCode);
        EXPECT_EQ(exceptionText(failed.exception), c.message);
        EXPECT_EQ(operationFailedDataToResultCode(failed), ResultCode::UNKNOWN_ERROR);
        EXPECT_THAT(logs.takeLines(),
                    testing::Contains(LogLine{LogLevel::ERROR, DefaultLogTag,
                                              std::string("PTP Exception while executing operation: ") + c.message}));
        if (c.breaksChannel) {
            // Exactly one cancel, for the transaction that failed. It is sent although the command
            // channel can no longer be followed, because it travels on the event channel.
            EXPECT_EQ(cancelsSent(), std::vector<std::vector<uint8_t>>{cancelOf(0)});
            EXPECT_EQ(connection->getConnectionState(), ConnectionState::NOT_CONNECTED); // lost, then cleaned up
        } else {
            EXPECT_TRUE(cancelsSent().empty());
            EXPECT_EQ(connection->getConnectionState(), ConnectionState::CONNECTED);
        }
    }
}

// The camera never decides how much memory a data phase takes, nor passes a short one off as whole. The bytes the
// transport handed over bound what the transaction could have held: an endless peer must not be read past the
// memory cap, one packet and one receive buffer. A short phase fails once the response has come and keeps the
// connection (the channel is in step); a phase that breaks its framing is refused before its data is read and drops it.
TEST_F(NetworkRoadTest, ADataPhaseStaysWithinItsTotalAndTheMemoryCap) {
    constexpr uint64_t Unknown = PtpIpUnknownDataLength;
    // 2^63 is one more than a signed 64-bit number can hold, so it also shows whether the total
    // stays unsigned on its way into the messages.
    constexpr uint64_t Huge = uint64_t{1} << 63;
    constexpr uint32_t Piece = 1 << 20;
    // Data packets of 1 MiB well past the cap, then end data and the response, made as they are read.
    const auto endless = [] {
        // Every call of the factory gives a generator with its own counter. With N packets, calls
        // 1 to N return a piece of 1 MiB, call N + 1 the end data and the response, and later
        // calls nothing. The stream does end, so a reader that ignored the cap would succeed and
        // be reported by the status check.
        return [sent = uint64_t{0}]() mutable -> std::vector<uint8_t> {
            const uint64_t packets = PtpIpMaxDataInMemory / Piece + 8;
            if (sent > packets) return {};
            ++sent;
            if (sent <= packets) return dataPacket(IPPTPacketType::PTData, 0, std::vector<uint8_t>(Piece));
            return concat({dataPacket(IPPTPacketType::PTEndData, 0, {1}), responsePacket(0x2001, 0)});
        };
    };
    const auto cap = std::to_string(PtpIpMaxDataInMemory);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool endlessAfter;
        bool toWriter;
        ResultCode code;
        std::string message;
        bool dropped;
        // The bytes the transaction had to see before it could decide, not counting what one
        // receive may take in advance.
        uint64_t mostReceived;
    };
    // The last number adds up the packets: 20 for the start data, 12 plus the content for a data
    // packet, 14 for the response. A short phase is read up to its response, 20 + 22 + 14. A
    // misplaced data packet counts its 12-byte head only, because it is refused there. A total of
    // 2^63 is refused at once for memory, after 20 bytes, but accepted for a file, where it merely
    // ends short.
    const std::vector<Case> cases = {
        {"an unknown total past the cap", startDataPacket(0, Unknown), true, false, ResultCode::UNKNOWN_ERROR,
         "Error data phase exceeds the " + cap + " bytes held in memory", true, PtpIpMaxDataInMemory + Piece},
        {"a total of 2^63 for memory", startDataPacket(0, Huge), true, false, ResultCode::UNKNOWN_ERROR,
         "Error start data announces 9223372036854775808 bytes, more than the " + cap + " held in memory", true, 20},
        {"10 of 5000 bytes, then end data",
         concat({startDataPacket(0, 5000), dataPacket(IPPTPacketType::PTEndData, 0, countingBytes(10)),
                 responsePacket(0x2001, 0)}),
         false, false, ResultCode::READ_ERROR, "Error data phase ended after 10 of 5000 bytes", false, 20 + 22 + 14},
        {"10 of 5000 bytes, then the response",
         concat({startDataPacket(0, 5000), dataPacket(IPPTPacketType::PTData, 0, countingBytes(10)),
                 responsePacket(0x2001, 0)}),
         false, false, ResultCode::READ_ERROR, "Error data phase ended after 10 of 5000 bytes", false, 20 + 22 + 14},
        {"100 of 2^63 bytes for a file",
         concat({startDataPacket(0, Huge), dataPacket(IPPTPacketType::PTEndData, 0, countingBytes(100)),
                 responsePacket(0x2001, 0)}),
         false, true, ResultCode::READ_ERROR, "Error data phase ended after 100 of 9223372036854775808 bytes", false,
         20 + 112 + 14},
        {"end data before start data",
         concat({dataPacket(IPPTPacketType::PTEndData, 0, countingBytes(10)), responsePacket(0x2001, 0)}), false, false,
         ResultCode::UNKNOWN_ERROR, "Error data packet before its start data", true, 12},
        {"data after its end data",
         concat({startDataPacket(0, Unknown), dataPacket(IPPTPacketType::PTEndData, 0, countingBytes(10)),
                 dataPacket(IPPTPacketType::PTData, 0, countingBytes(10)), responsePacket(0x2001, 0)}),
         false, false, ResultCode::UNKNOWN_ERROR, "Error data packet after its end data", true, 20 + 22 + 12},
        {"a second start data", concat({startDataPacket(0, 10), startDataPacket(0, 20), responsePacket(0x2001, 0)}),
         false, false, ResultCode::UNKNOWN_ERROR, "Error start data within a data phase", true, 40},
    };
    TempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reconnect();
        camera(c.bytes);
        // The start data fed above is read first; the generator supplies what follows it.
        if (c.endlessAfter) command->feedFrom(endless());
        const auto operation = build(IPPTOpCode::GetObject, {1});
        const auto writer = std::make_shared<ResponseFileWriter>((folder / "object").string(), nullptr, false);
        if (c.toWriter) operation->responseFileWriter = writer;
        const auto result = operation->executeTyped();
        // One receive may fill the whole buffer with bytes that have not been parsed yet, so a
        // buffer's capacity is allowed on top of the case's own limit.
        EXPECT_LE(command->bytesReceived(), c.mostReceived + PtpIpReceiveBuffer::Capacity);
        EXPECT_EQ(result->status, Status::FAILED);
        // A case that wrongly succeeds has no failed data to look at. It is reported by the line
        // above and skipped, and the remaining cases still run.
        if (result->status != Status::FAILED) continue;
        const auto& failed = *result->getFailedData();
        EXPECT_FALSE(failed.responseCode);
        EXPECT_EQ(exceptionText(failed.exception), c.message);
        EXPECT_EQ(operationFailedDataToResultCode(failed), c.code);
        if (c.dropped) {
            EXPECT_EQ(cancelsSent(), std::vector<std::vector<uint8_t>>{cancelOf(0)});
            EXPECT_EQ(connection->getConnectionState(), ConnectionState::NOT_CONNECTED); // lost, then cleaned up
        } else {
            EXPECT_TRUE(cancelsSent().empty());
            EXPECT_EQ(connection->getConnectionState(), ConnectionState::CONNECTED);
            EXPECT_EQ(command->unreadBytes(), 0u); // read up to the response: the next transaction is in step
        }
    }
}

// A chunk's request names the most bytes it takes: a camera that streams past them, with an unknown total or with
// one larger than asked, has broken the framing. The transaction fails within what the length asked earns at the
// minimum rate, the connection goes, and the file holds at most the length asked.
TEST_F(NetworkRoadTest, AChunkTakesAtMostTheLengthItsRequestAsked) {
    constexpr uint32_t Asked = 64 * 1024;
    constexpr uint32_t Piece = 16 * 1024;
    // 64 pieces of 16 KiB are 1 MiB, sixteen times the 64 KiB asked for.
    constexpr uint64_t Streamed = 64 * Piece; // far past the length asked, then end data and the response
    struct Case {
        const char* name;
        uint64_t announced;
        uint64_t sent;
        bool toFile;
        bool taken; // the answer is the camera's; else the framing broke
    };
    // The length asked is an upper limit, not an exact size: 100 bytes fewer under an unknown
    // total is a success, while a single byte more fails. The case with Asked + 1 announces just
    // what it sends, so only the comparison with the request can refuse it.
    const Case cases[] = {
        {"an unknown total streamed past the length", PtpIpUnknownDataLength, Streamed, true, false},
        {"a total of 1 TiB", uint64_t{1} << 40, Streamed, true, false},
        {"an unknown total past the length, in memory", PtpIpUnknownDataLength, Streamed, false, false},
        {"a total past the length, in memory", Asked + 1, Asked + 1, false, false},
        {"the length announced and sent", Asked, Asked, true, true},
        {"an unknown total that ends short of the length", PtpIpUnknownDataLength, Asked - 100, true, true},
    };
    const Timing timing;
    TempDir folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto time = reconnectOnFakeTime();
        // 16 KiB every 100 ms: above the minimum rate, so only the length asked can end an endless stream.
        command->feedFrom([&, sent = uint64_t{0}, started = false]() mutable -> std::vector<uint8_t> {
            // std::exchange returns the old value, so the start data is sent on the first call
            // alone. After the last data the generator returns nothing.
            if (!std::exchange(started, true)) return startDataPacket(0, c.announced);
            if (sent >= c.sent) return {};
            time->advance(100ms);
            // The last piece may be smaller and goes out as end data together with the response.
            // For Asked - 100 bytes that is three pieces of 16384 and one of 16284; for Asked + 1,
            // four full pieces and then a single byte.
            const auto size = static_cast<size_t>(std::min<uint64_t>(Piece, c.sent - sent));
            sent += size;
            if (sent < c.sent) return dataPacket(IPPTPacketType::PTData, 0, std::vector<uint8_t>(size, 0x5A));
            return concat({dataPacket(IPPTPacketType::PTEndData, 0, std::vector<uint8_t>(size, 0x5A)),
                           responsePacket(0x2001, 0)});
        });
        // The third argument is the most bytes the request asks for, and it is what the
        // transaction holds the data phase to.
        const auto operation = build(IPPTOpCode::GetPartialObject, {1, 0, Asked});
        const auto writer = std::make_shared<ResponseFileWriter>((folder / c.name).string(), nullptr, false);
        if (c.toFile) operation->responseFileWriter = writer;
        const auto start = time->now();
        const auto result = operation->executeTyped();

        EXPECT_LE(time->now() - start, timing.downloadAllowance + 2s);
        // A failed result has no succeeded data, so value_or turns it into an empty vector and
        // counts 0 bytes kept. For a file, the writer's own count is used.
        const uint64_t kept =
            c.toFile ? writer->bytesWritten() : result->getSucceededData().value_or(std::vector<uint8_t>{}).size();
        EXPECT_LE(kept, Asked);
        if (c.taken) {
            EXPECT_EQ(result->status, Status::SUCCESS);
            EXPECT_EQ(kept, c.sent);
            EXPECT_EQ(connection->getConnectionState(), ConnectionState::CONNECTED);
            continue;
        }
        ASSERT_EQ(result->status, Status::FAILED);
        EXPECT_THAT(exceptionText(result->getFailedData()->exception), HasSubstr("the 65536 bytes asked for"));
        EXPECT_EQ(cancelsSent(), std::vector<std::vector<uint8_t>>{cancelOf(0)});
        EXPECT_EQ(connection->getConnectionState(), ConnectionState::NOT_CONNECTED);
    }
}

TEST_F(NetworkRoadTest, ASocketFailureDropsTheConnection) {
    struct Case {
        const char* name;
        std::function<void(ScriptedTransport&)> script;
        bool withPayload;
        const char* message;
        ResultCode code;
        const char* logPrefix;
    };
    // The log prefix tells the direction: failures while reading the answer have the first,
    // failures while sending the request or its data the second.
    const char* receiving = "PTP Exception while executing operation: ";
    const char* sending = "Exception executing IPPT Operation: ";
    // The first case scripts nothing, and a transport that has run out of bytes acts as a closed
    // peer. A close in the middle of a header is told apart: 5 of 8 bytes arrived, which gives
    // READ_ERROR. errno 104 and 32 are the Linux values of ECONNRESET and EPIPE.
    const std::vector<Case> cases = {
        {"peer closed while receiving", [](ScriptedTransport&) {}, false,
         "Failed receiving from transport (connection closed by peer)", ResultCode::UNKNOWN_ERROR, receiving},
        {"receive time-out",
         [](ScriptedTransport& t) {
             t.whenEmpty({-1, EAGAIN});
         },
         false, "the camera sent nothing for 5 s", ResultCode::TIME_OUT, receiving},
        {"receive error",
         [](ScriptedTransport& t) {
             t.whenEmpty({-1, ECONNRESET});
         },
         false, "Failed receiving from transport (errno 104)", ResultCode::READ_ERROR, receiving},
        {"header cut short",
         [](ScriptedTransport& t) {
             t.feed(std::vector<uint8_t>{14, 0, 0, 0, 7});
         },
         false, "Failed receiving from transport (transferred 5 bytes, expected 8)", ResultCode::READ_ERROR, receiving},
        {"send error",
         [](ScriptedTransport& t) {
             t.failSend(0, {-1, EPIPE});
         },
         false, "Failed sending to transport (errno 32)", ResultCode::WRITE_ERROR, sending},
        {"peer closed during data-out",
         [](ScriptedTransport& t) {
             // Send 0 is the request, 1 the start data and 2 the end-data packet with the payload.
             // A result of 0 bytes means that the peer has closed.
             t.failSend(2, {0, 0});
         },
         true, "Failed sending to transport (connection closed by peer)", ResultCode::UNKNOWN_ERROR, sending},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reconnect();
        logs.takeLines();
        c.script(*command);
        IPPTQOperationBuilder builder;
        builder.operationCode(IPPTOpCode::SetDevicePropValue).arguments({0xD610});
        if (c.withPayload) builder.payload(countingBytes(10));
        const auto result = builder.build(connection)->executeTyped();
        ASSERT_EQ(result->status, Status::FAILED);
        const auto& failed = *result->getFailedData();
        EXPECT_EQ(exceptionText(failed.exception), c.message);
        EXPECT_EQ(operationFailedDataToResultCode(failed), c.code);
        EXPECT_EQ(connection->getConnectionState(), ConnectionState::NOT_CONNECTED); // lost, then cleaned up
        // Unlike after broken framing, no cancel is sent when the socket itself has failed.
        EXPECT_TRUE(cancelsSent().empty());
        EXPECT_THAT(logs.takeLines(),
                    testing::Contains(LogLine{LogLevel::ERROR, DefaultLogTag, std::string(c.logPrefix) + c.message}));
    }
}

TEST_F(NetworkRoadTest, RetriesABusyCameraWithTheSameTransactionId) {
    for (int i = 0; i < 3; ++i) camera(responsePacket(0x2019, 0));
    camera(responsePacket(0x2001, 0));
    EXPECT_EQ(build(IPPTOpCode::GetDeviceInfo)->executeTyped()->status, Status::SUCCESS);

    const auto requests = command->sent();
    ASSERT_EQ(requests.size(), 4u);
    // The retry repeats the request under its old id, so all four answers are fed for id 0. A new
    // id for each attempt would make the second answer look like one for another transaction.
    for (const auto& request : requests) EXPECT_EQ(le32(request, 14), 0u);
    std::vector<std::string> warnings;
    for (const auto& line : logs.takeLines()) {
        if (line.level == LogLevel::WARN) warnings.push_back(line.message);
    }
    EXPECT_EQ(warnings,
              (std::vector<std::string>{"PTP operation failed due to camera busy - retrying in 500ms (attempt 1)",
                                        "PTP operation failed due to camera busy - retrying in 500ms (attempt 2)",
                                        "PTP operation failed due to camera busy - retrying in 500ms (attempt 3)"}));
}

TEST_F(NetworkRoadTest, RetriesGeneralErrorOnlyForSetObjectPropValue) {
    struct Case {
        IPPTOpCode code;
        size_t requests;
        Status status;
    };
    uint32_t transactionId = 0;
    // 0x2002 comes first and OK second, both for the same id. SetObjectPropValue sends its request
    // again and takes the second answer. GetDeviceInfo fails on the first and leaves the other
    // unread, so that case stands last: a later transaction on this connection could meet the
    // leftover bytes.
    for (const auto& c : std::vector<Case>{{IPPTOpCode::SetObjectPropValue, 2, Status::SUCCESS},
                                           {IPPTOpCode::GetDeviceInfo, 1, Status::FAILED}}) {
        SCOPED_TRACE(static_cast<int>(c.code));
        command->reset();
        camera(concat({responsePacket(0x2002, transactionId), responsePacket(0x2001, transactionId)}));
        EXPECT_EQ(build(c.code)->executeTyped()->status, c.status);
        EXPECT_EQ(command->sent().size(), c.requests);
        ++transactionId;
    }
}

TEST_F(NetworkRoadTest, GivesUpOnACameraThatStaysBusy) {
    Dependencies quick; // the retries' count is judged here, not their delay
    quick.timing.busyRetryDelay = std::chrono::milliseconds(1);
    reconnect(quick);
    // One busy answer more than the attempts allowed, so an extra attempt would find an answer
    // waiting and appear as one request too many.
    for (int i = 0; i < MaxBusyAttempts + 1; ++i) camera(responsePacket(0x2019, 0));
    const auto result = build(IPPTOpCode::GetDeviceInfo)->executeTyped();
    ASSERT_EQ(result->status, Status::FAILED);
    EXPECT_EQ(result->getFailedData()->responseCode, IPPTResponseCode::DeviceBusy);
    EXPECT_EQ(command->sent().size(), size_t{MaxBusyAttempts});
    EXPECT_THAT(logs.takeLines(),
                testing::Contains(LogLine{LogLevel::ERROR, DefaultLogTag,
                                          "PTP operation failed: camera still busy after 20 attempts"}));
}

TEST_F(NetworkRoadTest, LogsTheExchangeAsConfigured) {
    Dependencies verbose;
    verbose.configuration.featureFlags[FeatureFlag::VERBOSE_PTP_LOGGING] = {};
    const std::vector<LogLine> normal = {
        {LogLevel::TRACE, DefaultLogTag,
         "PTP OperationRequest request (transId = 0, type = SetDevicePropValue, len = 22, arguments = 0xd610)"},
        {LogLevel::TRACE, DefaultLogTag,
         "PTP received operation response OK (code: 0x2001, transId: 0, len: 22, params: 0x7 0x2a)"},
        {LogLevel::TRACE, DefaultLogTag, "PTP result for SetDevicePropValue: SUCCESS"},
        {LogLevel::DEBUG, DefaultLogTag, "PTP operation successful (nMS)"},
    };
    // The normal lines keep their places and the verbose ones come between them. In the hex,
    // 16000000 is the little-endian length 22 of a request with one argument, and 0e000000 is 14:
    // a 12-byte head and the payload 01 02. Of the 15 bytes of received end data, 8 are the
    // header, so the logged length of 7 is the 4-byte transaction id and 3 bytes of data.
    const std::vector<LogLine> detailed = {
        normal[0],
        {LogLevel::TRACE, DefaultLogTag,
         "PTP sending PTOperationRequest: 16000000060000000100000016100000000010d60000"},
        {LogLevel::TRACE, DefaultLogTag, "PTP sending data packets for 2 byte payload.."},
        {LogLevel::TRACE, DefaultLogTag,
         "PTP sending PTStartData: 140000000900000000000000"
         "0200000000000000"},
        {LogLevel::TRACE, DefaultLogTag, "PTP sending PTEndData: 0e0000000c000000000000000102"},
        {LogLevel::TRACE, DefaultLogTag, "PTP receiving data for transactionId: 0"},
        {LogLevel::TRACE, DefaultLogTag, "PTP received packet header (type: PTStartData, len: 20)"},
        {LogLevel::TRACE, DefaultLogTag, "PTP received packet payload (type: PTStartData, length: 12)"},
        {LogLevel::TRACE, DefaultLogTag, "PTP received packet header (type: PTEndData, len: 15)"},
        {LogLevel::TRACE, DefaultLogTag, "PTP received data (type: PTEndData,  transactionid: 0, length: 7)"},
        {LogLevel::TRACE, DefaultLogTag, "PTP received packet header (type: PTOperationResponse, len: 22)"},
        {LogLevel::TRACE, DefaultLogTag, "PTP received packet payload (type: PTOperationResponse, length: 14)"},
        normal[1],
        normal[2],
        normal[3],
    };
    struct Case {
        const char* name;
        bool verbose;
        bool quiet;
        std::vector<LogLine> lines;
    };
    // The quiet case keeps verbose logging switched on in the connection: disabling the log on the
    // operation wins over the feature flag and leaves no line at all.
    for (const auto& c : std::vector<Case>{
             {"normal", false, false, normal}, {"verbose", true, false, detailed}, {"quiet", true, true, {}}}) {
        SCOPED_TRACE(c.name);
        reconnect(c.verbose ? verbose : Dependencies{});
        // Drops what was logged before the exchange, including by the reconnect, since the
        // complete list of lines is compared below.
        logs.takeLines();
        // The exchange has data in both directions, 2 bytes out and 3 bytes in, so the verbose log
        // shows the sending and the receiving steps in one transaction.
        camera(concat({startDataPacket(0, 3), dataPacket(IPPTPacketType::PTEndData, 0, {9, 8, 7}),
                       responsePacket(0x2001, 0, {7, 0x2a})}));
        IPPTQOperationBuilder builder;
        builder.operationCode(IPPTOpCode::SetDevicePropValue).arguments({0xD610}).payload({1, 2});
        if (c.quiet) builder.disableLogging();
        ASSERT_EQ(builder.build(connection)->executeTyped()->status, Status::SUCCESS);
        EXPECT_EQ(steady(logs.takeLines()), c.lines);
    }
}

} // namespace
