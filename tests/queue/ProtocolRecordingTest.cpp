/*
 * Runs PTP operations over scripted transports and compares the files that ProtocolRecording
 * leaves behind with the bytes the camera sent. Recording is one process-wide setting, which
 * ScopedRecording turns on for a folder and off again. run() feeds an exchange and executes one
 * operation; answer() builds that exchange with the next transaction id, so the two have to be
 * used in step. The tests cover file naming and counting, existing files, and a base folder that
 * is moved while in use.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "queue/ptp/IPPTQOperationBuilder.h"
#include "queue/ptp/ProtocolRecording.h"
#include "support/LogCapture.h"
#include "support/PtpIpBytes.h"
#include "support/ScriptedTransport.h"
#include "support/TempDir.h"

using namespace libkavro;
using namespace kavro_test;
using Status = QCommandResult::Status;
namespace fs = std::filesystem;

namespace {

// Recording into a folder for the life of the object.
class ScopedRecording {
public:
    // Setting and clearing are tied to the object's life so that a failing ASSERT, which leaves
    // the test early, does not leave recording on for the next test.
    explicit ScopedRecording(const fs::path& folder) { ProtocolRecording::activate(folder.string()); }
    ~ScopedRecording() { ProtocolRecording::activate(std::nullopt); }
    // A copy would switch recording off at its own end while the original still counts on it.
    ScopedRecording(const ScopedRecording&) = delete;
    ScopedRecording& operator=(const ScopedRecording&) = delete;
};

std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // directory_iterator gives its entries in no set order, so they are sorted for comparison with
    // fixed lists.
    std::sort(names.begin(), names.end());
    return names;
}

std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

class ProtocolRecordingTest : public testing::Test {
protected:
    void SetUp() override { connection->attach(command, event); }

    // Runs one operation against a camera that answers `exchange`.
    Status run(IPPTOpCode code, std::vector<uint32_t> arguments, const std::vector<uint8_t>& exchange) {
        // The reply is queued before the operation runs, because executeTyped() reads it within
        // the call.
        command->feed(exchange);
        return IPPTQOperationBuilder()
            .operationCode(code)
            .arguments(std::move(arguments))
            .build(connection)
            ->executeTyped()
            ->status;
    }
    // The next transaction's exchange: a few data bytes and OK.
    std::vector<uint8_t> answer(uint16_t code = 0x2001) {
        // The id is used up whatever the response code, so that the next exchange carries the
        // following number.
        const uint32_t transactionId = nextTransactionId++;
        if (code != 0x2001) return responsePacket(code, transactionId);
        // The data phase announces 4 bytes and ends with the transaction id, so exchanges of
        // different transactions differ, and a recording holding the wrong one would be noticed.
        return concat(
            {startDataPacket(transactionId, 4),
             dataPacket(IPPTPacketType::PTEndData, transactionId, {1, 2, 3, static_cast<uint8_t>(transactionId)}),
             responsePacket(code, transactionId, {transactionId})});
    }

    ScopedLogCapture logs;
    TempDir folder;
    // Starts at 0 along with the fixture's new connection. An operation whose exchange is built by
    // hand does not move it on.
    uint32_t nextTransactionId = 0;
    std::shared_ptr<ScriptedTransport> command = std::make_shared<ScriptedTransport>();
    std::shared_ptr<ScriptedTransport> event = std::make_shared<ScriptedTransport>();
    std::shared_ptr<NetworkConnection> connection = std::make_shared<NetworkConnection>(Dependencies{});
};

TEST_F(ProtocolRecordingTest, RecordsEveryResponsePhaseIntoANumberedFile) {
    ScopedRecording recording(folder.path());
    struct Case {
        IPPTOpCode code;
        std::vector<uint32_t> arguments;
        const char* file;
        const char* name;
    };
    // Names are made of operation, arguments in hex and a count. The count belongs to operation
    // and arguments together: d610 reaches 2 while d611 starts at 1. Without arguments that part
    // is left out, and an unknown code such as 0x9999 has an empty name, leaving ".1.resp".
    const std::vector<Case> cases = {
        {IPPTOpCode::GetDevicePropValue, {0xD610}, "GetDevicePropValue.d610.1.resp", "GetDevicePropValue"},
        {IPPTOpCode::GetDevicePropValue, {0xD610}, "GetDevicePropValue.d610.2.resp", "GetDevicePropValue"},
        {IPPTOpCode::GetDevicePropValue, {0xD611}, "GetDevicePropValue.d611.1.resp", "GetDevicePropValue"},
        {IPPTOpCode::GetDeviceInfo, {}, "GetDeviceInfo.1.resp", "GetDeviceInfo"},
        {IPPTOpCode::GetObjectHandles, {0x10001, 0x2}, "GetObjectHandles.100012.1.resp", "GetObjectHandles"},
        {static_cast<IPPTOpCode>(0x9999), {}, ".1.resp", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto exchange = answer();
        ASSERT_EQ(run(c.code, c.arguments, exchange), Status::SUCCESS);
        // The whole exchange is expected, data packets and response alike, byte for byte.
        EXPECT_EQ(readFile(folder / c.file), text(exchange));
        const std::string path = (folder / c.file).string();
        EXPECT_THAT(
            logs.takeLines(),
            testing::IsSupersetOf(
                {LogLine{LogLevel::INFO, DefaultLogTag, std::string("Created file writer for operation: ") + c.name},
                 LogLine{LogLevel::INFO, DefaultLogTag, "Open file recorder to path: " + path}}));
    }
    // No file beyond the expected ones may appear, and none may have been written twice under one
    // name.
    EXPECT_EQ(filesIn(folder.path()).size(), cases.size());
}

TEST_F(ProtocolRecordingTest, ABusyRetryIsAFurtherRecording) {
    ScopedRecording recording(folder.path());
    const auto busy = responsePacket(0x2019, 0);
    const auto ok =
        concat({startDataPacket(0, 1), dataPacket(IPPTPacketType::PTEndData, 0, {5}), responsePacket(0x2001, 0)});
    // Both replies are fed at once: the operation reads the busy one, tries again by itself and
    // finds the second already waiting.
    ASSERT_EQ(run(IPPTOpCode::GetDeviceInfo, {}, concat({busy, ok})), Status::SUCCESS);
    EXPECT_EQ(filesIn(folder.path()), (std::vector<std::string>{"GetDeviceInfo.1.resp", "GetDeviceInfo.2.resp"}));
    EXPECT_EQ(readFile(folder / "GetDeviceInfo.1.resp"), text(busy));
    EXPECT_EQ(readFile(folder / "GetDeviceInfo.2.resp"), text(ok));
}

TEST_F(ProtocolRecordingTest, RecordsNothingAndCountsNothingWhileOff) {
    // This first run happens with recording off. Had it been counted, the file of the second run
    // would be numbered 2.
    ASSERT_EQ(run(IPPTOpCode::GetDeviceInfo, {}, answer()), Status::SUCCESS);
    EXPECT_TRUE(filesIn(folder.path()).empty());
    for (const auto& line : logs.takeLines()) EXPECT_NE(line.level, LogLevel::INFO) << line;

    ScopedRecording recording(folder.path());
    ASSERT_EQ(run(IPPTOpCode::GetDeviceInfo, {}, answer()), Status::SUCCESS);
    EXPECT_EQ(filesIn(folder.path()), std::vector<std::string>{"GetDeviceInfo.1.resp"});
}

// A new connection starts its counts again: the names it reaches that are taken, even by a link that points
// out of the folder, are passed over.
TEST_F(ProtocolRecordingTest, NeverReplacesAnExistingFile) {
    TempDir outside;
    writeFile(folder / "GetDeviceInfo.1.resp", "earlier session");
    // The link's target does not exist, so a check that follows links would take the name for free
    // and create the file outside the folder.
    fs::create_symlink(outside / "target", folder / "GetDeviceInfo.2.resp");
    ScopedRecording recording(folder.path());
    const auto exchange = answer();
    ASSERT_EQ(run(IPPTOpCode::GetDeviceInfo, {}, exchange), Status::SUCCESS);

    EXPECT_EQ(readFile(folder / "GetDeviceInfo.1.resp"), "earlier session");
    EXPECT_FALSE(fs::exists(outside / "target"));
    // Names 1 and 2 are taken, by a file and by a link, so the recording goes on to 3.
    EXPECT_EQ(readFile(folder / "GetDeviceInfo.3.resp"), text(exchange));
}

TEST_F(ProtocolRecordingTest, BuildsPathsInsideTheFolderOnly) {
    const std::optional<std::string> base = folder.path().string();
    // The slash is replaced, as it would otherwise make "Get" a subfolder.
    EXPECT_EQ(ProtocolRecording::nextFilePath(connection, base, "Get/Set", ""), base.value() + "/Get_Set.1.resp");
    EXPECT_EQ(ProtocolRecording::nextFilePath(connection, base, "Get/Set", "a"), base.value() + "/Get_Set.a.1.resp");
    EXPECT_EQ(ProtocolRecording::nextFilePath(connection, std::nullopt, "GetDeviceInfo", ""), std::nullopt);
    // An empty folder name counts as no folder, the same as nullopt.
    EXPECT_EQ(ProtocolRecording::nextFilePath(connection, std::string(), "GetDeviceInfo", ""), std::nullopt);
    // The counts belong to the connection, so without a live one there is no path.
    EXPECT_EQ(ProtocolRecording::nextFilePath(std::weak_ptr<ConnectionServiceImpl>(), base, "GetDeviceInfo", ""),
              std::nullopt);
    // The hex digits are joined without a separator: 10001 and 2 give "100012".
    EXPECT_EQ(ProtocolRecording::argumentText({0x10001, 0x2}), "100012");
    EXPECT_EQ(ProtocolRecording::argumentText({}), "");
}

// The base folder is held from its first recording on: moved aside and replaced by a link to elsewhere, it keeps
// receiving the recordings, and the folder the link leads to gets nothing. Switched on anew, the name is followed.
TEST_F(ProtocolRecordingTest, TheHeldFolderKeepsTheRecordingsWhenALinkTakesItsName) {
    // Declared before the recordings, so the folder is still there when they are switched off.
    TempDir outside;
    const fs::path base = folder / "recordings";
    const fs::path aside = folder / "aside";
    fs::create_directory(base);
    {
        ScopedRecording recording(base);
        ASSERT_EQ(run(IPPTOpCode::GetDeviceInfo, {}, answer()), Status::SUCCESS);
        // The rename comes after the first recording, because only then is the folder held.
        fs::rename(base, aside);
        fs::create_directory_symlink(outside.path(), base);
        const auto exchange = answer();
        ASSERT_EQ(run(IPPTOpCode::GetDeviceInfo, {}, exchange), Status::SUCCESS);
        EXPECT_TRUE(outside.empty());
        EXPECT_EQ(filesIn(aside), (std::vector<std::string>{"GetDeviceInfo.1.resp", "GetDeviceInfo.2.resp"}));
        EXPECT_EQ(readFile(aside / "GetDeviceInfo.2.resp"), text(exchange));
    }
    ScopedRecording again(base);
    ASSERT_EQ(run(IPPTOpCode::GetDeviceInfo, {}, answer()), Status::SUCCESS);
    // The new activation follows the link into the other folder, but the connection's count
    // carries on from 2, so the first file there is number 3.
    EXPECT_EQ(filesIn(outside.path()), std::vector<std::string>{"GetDeviceInfo.3.resp"});
}

} // namespace
