// The simcam program over PTP/IP as any host reaches it: the library's own network road, and an independent PTP
// stack as judge, Debian's gphoto2, run as a user runs it. gphoto2 connects both of its channels to port 15740, so each
// row runs simcam and gphoto2 in a network namespace of its own where that port is always free (as root); elsewhere a
// row takes 15740 when it is free, one row at a time, and is skipped when it is not.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

#include "LineProgram.h"
#include "Spawn.h"
#include "connection/ConnectionServiceWrapper.h"
#include "disk/ResponseFileWriter.h"
#include "files/FileServiceImpl.h"
#include "library/LibraryServices.h"
#include "queue/engine/DeliveryLine.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "queue/ptp/PtpIpPackets.h"
#include "simcam/Codes.h"
#include "simcam/SeededBytes.h"
#include "support/ConnectRig.h"
#include "support/LoopbackNamespace.h"
#include "support/NetworkConnectRig.h"
#include "support/PtpIpRawHost.h"
#include "support/Shell.h"
#include "support/TempDir.h"

namespace {

using kavro_test::PtpIpRawHost;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t PtpIpPort = 15740;
// Generous: a 100 MB transfer with a sanitizer on a busy machine. Only a hung run waits this long.
constexpr auto Deadline = 180s;

// The camera every row serves; objects get seeds 1, 2, ... in this order.
const std::vector<std::string> Camera = {
    "--ptpip",        std::to_string(PtpIpPort),
    "--manufacturer", "Kavro Test Works",
    "--name",         "KAVRO TRODA7",
    "--serial",       "SN-0042-PTPIP",
    "--object",       "IMG_0001.JPG:5000",
    "--object",       "IMG_0002.JPG:123456",
    "--property",     "0x5005=u16:2",
    "--choices",      "0x5005=1,2,4,6",
    "--property",     "0x5010=i16:-1000",
    "--range",        "0x5010=-3000:3000:1000",
};
// A third object, for the downloads: seed 3, and the third file in gphoto2's order (by name).
const std::vector<std::string> BigObject = {"--object", "IMG_0003.JPG:100000000"};
constexpr uint64_t BigSize = 100'000'000;
constexpr uint64_t BigSeed = 3;

// What a host does to simcam before gphoto2 comes.
enum class Fault {
    NONE,
    // Acknowledged on its command channel, it leaves without an event channel.
    HOST_DROPS,
    // An event channel names a connection that does not wait for one, while a host's command channel does.
    UNKNOWN_CONNECTION,
    // A connection's first packet is an operation request.
    OTHER_FIRST_PACKET,
};

// A command to simcam once gphoto2 has ended, and what the line it prints holds and lacks.
struct Question {
    std::string command;
    std::vector<std::string> holds;
    std::vector<std::string> lacks;
};

struct Row {
    const char* name = "";
    std::vector<std::string> simcam = {}; // beyond `Camera`; "$BUS" stands for a bus folder
    Fault fault = Fault::NONE;
    std::vector<std::string> gphoto2 = {}; // beyond the port and the camera model; "$SAVED" for a file
    // Commands simcam follows once gphoto2's session has begun.
    std::vector<std::string> during = {};
    // Lines gphoto2 prints, in this order, their runs of spaces made one.
    std::vector<std::string> says = {};
    // gphoto2 saves the big object, which must hold simcam's bytes.
    bool fetchesBigObject = false;
    std::optional<Question> then = {};
};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string oneSpaced(const std::string& line) {
    std::istringstream words(line);
    std::string text;
    for (std::string word; words >> word;) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// One gphoto2 command, its output collected whole.
class Gphoto2 {
public:
    Gphoto2(const std::vector<std::string>& arguments, const std::string& home)
        : _child(kavro_test::commandOutputLine("command -v gphoto2"), arguments, {{"HOME", home}},
                 {.onPiece = [this](const char* bytes, size_t count) { _output.append(bytes, count); },
                  .onEnd = [this] { _ended = true; }}) {}
    ~Gphoto2() { _child.stop(std::chrono::seconds(5)); }

    // Waits for the program to end and its output with it: its exit status, or none at the deadline.
    std::optional<int> finish(Clock::time_point deadline) {
        const auto status = _child.waitForExit(deadline);
        if (status) _child.awaitOutput([this] { return _ended; }, deadline);
        return status;
    }
    // Its lines so far.
    std::vector<std::string> lines() const {
        const auto lock = _child.lock();
        std::vector<std::string> lines;
        std::istringstream text(_output);
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
    std::string standardError() const { return _child.standardError(); }

private:
    // Guarded by the child's lock.
    std::string _output;
    bool _ended = false;

    tether_host::PipedChild _child; // last: its readers use the members above
};

// Rows that cannot have a namespace of their own take turns at the machine's port 15740.
class PortTurn {
public:
    PortTurn() {
        const auto path = std::filesystem::temp_directory_path() / "kavro-ptpip-15740.lock";
        _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (_fd >= 0) ::flock(_fd, LOCK_EX); // waits for the row before to end
    }
    ~PortTurn() {
        if (_fd >= 0) ::close(_fd);
    }
    PortTurn(const PortTurn&) = delete;
    PortTurn& operator=(const PortTurn&) = delete;

private:
    int _fd = -1;
};

class SimcamGphoto2Test : public testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (!_network.entered()) _turn.emplace();
        const Row& row = GetParam();
        std::vector<std::string> arguments = Camera;
        for (const auto& argument : row.simcam)
            arguments.push_back(argument == "$BUS" ? _bus.path().string() : argument);
        _simcam.emplace(SIMCAM_PROGRAM, arguments, std::vector<std::pair<std::string, std::string>>{});
        if (!_simcam->expectLine("ptpip listening 127.0.0.1:15740", Clock::now() + Deadline)) {
            const std::string error = _simcam->standardError();
            if (!_network.entered() && error.find("Address already in use") != std::string::npos) {
                GTEST_SKIP() << "port 15740, the only one gphoto2 reaches a PTP/IP camera on, is in use here, and no "
                                "network namespace of this test's own could be made ("
                             << _network.failure() << "; needs root)";
            }
            FAIL() << "simcam did not listen: " << error;
        }
    }

    // Runs the row's fault against simcam; simcam must have told each step.
    void makeFault(Fault fault) {
        PtpIpRawHost host(PtpIpPort);
        switch (fault) {
        case Fault::NONE: return;
        case Fault::HOST_DROPS:
            ASSERT_EQ(host.openCommandChannel("dropping host"), 1u);
            host.command.reset();
            expectSimcam("ptpip failed the host of connection 1 left between its two handshakes");
            return;
        case Fault::UNKNOWN_CONNECTION: {
            ASSERT_EQ(host.openCommandChannel("waiting host"), 1u);
            PtpIpRawHost stranger(PtpIpPort);
            const auto refusal = stranger.openEventChannel(99);
            ASSERT_TRUE(refusal);
            EXPECT_EQ(refusal->header.type, 5u);
            EXPECT_EQ(refusal->body, (std::vector<uint8_t>{1, 0, 0, 0}));
            EXPECT_TRUE(PtpIpRawHost::closedByPeer(*stranger.event));
            expectSimcam("ptpip failed event channel refused: no command channel waits for connection 99");
            const auto ack = host.openEventChannel(1);
            ASSERT_TRUE(ack);
            EXPECT_EQ(ack->header.type, 4u);
            EXPECT_EQ(host.operation(simcam::op::OpenSession, {1}), simcam::rc::OK);
            host.command->close();
            expectSimcam("ptpip closed waiting host");
            return;
        }
        case Fault::OTHER_FIRST_PACKET: {
            const auto channel = host.channel();
            ASSERT_TRUE(channel);
            ASSERT_TRUE(
                PtpIpRawHost::send(*channel, libkavro::IPPTOperationReq{1, simcam::op::GetDeviceInfo, 0, {}}.encode()));
            const auto refusal = PtpIpRawHost::read(*channel);
            ASSERT_TRUE(refusal);
            EXPECT_EQ(refusal->header.type, 5u);
            EXPECT_TRUE(PtpIpRawHost::closedByPeer(*channel));
            expectSimcam("ptpip failed a first packet of type 6 is no init request");
            return;
        }
        }
    }

    void expectSimcam(const std::string& line) {
        EXPECT_TRUE(_simcam->expectLine(line, Clock::now() + Deadline)) << "simcam said:\n" << joined(_simcam->lines());
    }

    // The line simcam prints for `command`, starting with its first word.
    std::string askSimcam(const std::string& command) {
        _simcam->sendLine(command);
        return _simcam->expectLine(command.substr(0, command.find(' ')), Clock::now() + Deadline).value_or("");
    }

    kavro_test::LoopbackNamespace _network; // first: whatever the row starts lives in it
    std::optional<PortTurn> _turn;
    kavro_test::TempDir _home; // gphoto2 keeps its settings (the host's GUID) under ~/.gphoto
    kavro_test::TempDir _scratch;
    kavro_test::TempDir _bus;
    std::optional<tether_host::LineProgram> _simcam;
};

TEST_P(SimcamGphoto2Test, Gphoto2Judges) {
    const Row& row = GetParam();
    makeFault(row.fault);
    if (HasFatalFailure()) return;

    const std::string saved = (_scratch / "fetched.bin").string();
    std::vector<std::string> arguments = {"--port", "ptpip:127.0.0.1", "--camera", "PTP/IP Camera"};
    for (const auto& argument : row.gphoto2) arguments.push_back(argument == "$SAVED" ? saved : argument);
    Gphoto2 host(arguments, _home.path().string());
    if (!row.during.empty()) {
        expectSimcam("ptpip session");
        for (const auto& command : row.during) _simcam->sendLine(command);
    }
    const auto status = host.finish(Clock::now() + Deadline);
    const std::string told =
        "gphoto2 said:\n" + joined(host.lines()) + host.standardError() + "simcam said:\n" + joined(_simcam->lines());
    ASSERT_EQ(status, 0) << told;

    std::vector<std::string> lines;
    for (const auto& line : host.lines()) lines.push_back(oneSpaced(line));
    auto from = lines.begin();
    for (const auto& expected : row.says) {
        from = std::find_if(from, lines.end(), [&](const std::string& line) { return line.find(expected) == 0; });
        ASSERT_NE(from, lines.end()) << "no line \"" << expected << "\" in its place\n" << told;
        ++from;
    }

    if (row.fetchesBigObject) {
        const auto object = _simcam->expectLine("object 3 IMG_0003.JPG 100000000 ", Clock::now() + Deadline);
        ASSERT_TRUE(object);
        const std::string expected = (_scratch / "expected.bin").string();
        {
            std::vector<uint8_t> chunk(1 << 20);
            std::ofstream file(expected, std::ios::binary);
            for (uint64_t offset = 0; offset < BigSize; offset += chunk.size()) {
                const auto size = static_cast<size_t>(std::min<uint64_t>(chunk.size(), BigSize - offset));
                simcam::fillSeeded(BigSeed, offset, std::span(chunk.data(), size));
                file.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(size));
            }
        }
        EXPECT_EQ(
            kavro_test::runCommand("cmp " + kavro_test::shellQuoted(saved) + " " + kavro_test::shellQuoted(expected))
                .status,
            0);
        EXPECT_EQ(kavro_test::commandOutputLine("md5sum < " + kavro_test::shellQuoted(saved) + " | cut -d' ' -f1"),
                  object->substr(object->rfind(' ') + 1));
    }

    if (row.then) {
        const std::string answer = askSimcam(row.then->command);
        for (const auto& part : row.then->holds) EXPECT_THAT(answer, testing::HasSubstr(part));
        for (const auto& part : row.then->lacks) EXPECT_THAT(answer, testing::Not(testing::HasSubstr(part)));
    }
}

const std::vector<std::string> Summary = {"Manufacturer: Kavro Test Works", "Model: KAVRO TRODA7",
                                          "Serial Number: SN-0042-PTPIP"};

INSTANTIATE_TEST_SUITE_P(
    Table, SimcamGphoto2Test,
    testing::Values(
        Row{.name = "Summary",
            .gphoto2 = {"--summary"},
            .says = Summary + std::vector<std::string>{"White Balance(0x5005):(readwrite) (type=0x4) Enumeration "
                                                       "[1,2,4,6] value: Automatic (2)",
                                                       "Exposure Bias Compensation(0x5010):(readwrite) (type=0x3) "
                                                       "Range [-3000 - 3000, step 1000] value: -1.0 stops (-1000)"}},
        Row{.name = "ListFiles",
            .gphoto2 = {"--list-files", "--show-info", "1-2"},
            .says = {"#1 IMG_0001.JPG rd 5 KB image/jpeg", "#2 IMG_0002.JPG rd 121 KB image/jpeg",
                     "Information on file 'IMG_0001.JPG'", "Size: 5000 byte(s)", "Information on file 'IMG_0002.JPG'",
                     "Size: 123456 byte(s)"}},
        // gphoto2 fetches in pieces where DeviceInfo lists GetPartialObject, whole where it does not.
        Row{.name = "GetFileByPartialObjects",
            .simcam = BigObject,
            .gphoto2 = {"--get-file", "3", "--filename", "$SAVED"},
            .fetchesBigObject = true,
            .then = Question{"operations", {"0x101B:"}, {"0x1009:"}}},
        Row{.name = "GetFileByGetObject",
            .simcam = BigObject + std::vector<std::string>{"--no-operation", "0x101B"},
            .gphoto2 = {"--get-file", "3", "--filename", "$SAVED"},
            .fetchesBigObject = true,
            .then = Question{"operations", {"0x1009:1"}, {"0x101B:"}}},
        Row{.name = "SetWhiteBalance",
            .gphoto2 = {"--set-config", "whitebalance=Daylight"},
            .then = Question{"value 0x5005", {"value 0x5005 4"}, {}}},
        // Served on the bus besides, the camera still sends the network host its events.
        Row{.name = "WaitForAnAddedObject",
            .simcam = {"--bus", "$BUS"},
            .gphoto2 = {"--wait-event=FILEADDED"},
            .during = {"object NEW_0003.JPG 4321", "event 0x4002 3"},
            .says = {"FILEADDED NEW_0003.JPG /store_00010001"}},
        // Hosts that fail their handshakes leave nothing behind: gphoto2 comes next, as if none had come before.
        Row{.name = "AfterAHostThatDropped", .fault = Fault::HOST_DROPS, .gphoto2 = {"--summary"}, .says = Summary},
        Row{.name = "AfterAnEventChannelOfNoConnection",
            .fault = Fault::UNKNOWN_CONNECTION,
            .gphoto2 = {"--summary"},
            .says = Summary},
        Row{.name = "AfterAFirstPacketOfAnotherType",
            .fault = Fault::OTHER_FIRST_PACKET,
            .gphoto2 = {"--summary"},
            .says = Summary}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Served over PTP/IP alone, the camera unplugged drops its host, and plugged in again takes the next one.
TEST(SimcamPtpIpProgramTest, UnplugDropsTheHostAndPlugTakesTheNext) {
    const auto deadline = Clock::now() + Deadline;
    tether_host::LineProgram simcam(SIMCAM_PROGRAM, {"--ptpip", "0"}, {});
    const auto listening = simcam.expectLine("ptpip listening 127.0.0.1:", deadline);
    ASSERT_TRUE(listening) << simcam.standardError();
    const auto port = static_cast<uint16_t>(std::stoul(listening->substr(listening->rfind(':') + 1)));

    PtpIpRawHost first(port);
    ASSERT_TRUE(first.join("first"));
    EXPECT_EQ(first.operation(simcam::op::OpenSession, {1}), simcam::rc::OK);
    simcam.sendLine("unplug");
    EXPECT_TRUE(simcam.expectLine("unplugged", deadline));
    EXPECT_TRUE(PtpIpRawHost::closedByPeer(*first.command));
    EXPECT_TRUE(simcam.expectLine("ptpip closed first", deadline));

    simcam.sendLine("plug");
    EXPECT_TRUE(simcam.expectLine("plugged", deadline));
    PtpIpRawHost next(port);
    ASSERT_TRUE(next.join("next"));
    EXPECT_EQ(next.operation(simcam::op::OpenSession, {1}), simcam::rc::OK);
}

// The library's network road, its whole connect (both handshakes, the session search, the vendor session), reaches
// the program too, on a port the system chose, and downloads an object byte for byte.
TEST(SimcamLibraryTest, TheLibrarysNetworkRoadConnectsToTheProgramAndDownloads) {
    const auto deadline = Clock::now() + Deadline;
    tether_host::LineProgram simcam(
        SIMCAM_PROGRAM, {"--ptpip", "0", "--name", kavro_test::PlainModel, "--object", "IMG_0001.JPG:3000000"}, {});
    const auto listening = simcam.expectLine("ptpip listening 127.0.0.1:", deadline);
    ASSERT_TRUE(listening) << simcam.standardError();
    const auto port = static_cast<uint16_t>(std::stoul(listening->substr(listening->rfind(':') + 1)));
    const auto object = simcam.expectLine("object 1 IMG_0001.JPG 3000000 ", deadline);
    ASSERT_TRUE(object);

    const auto database = std::make_shared<kavro_test::SettingsDatabase>();
    kavro_test::TempDir storage;
    libkavro::Dependencies dependencies;
    dependencies.dbService = database->dbService;
    dependencies.toolService = database->toolService;
    dependencies.fileService = std::make_shared<libkavro::FileServiceImpl>(storage.path(), std::nullopt);
    dependencies.listenerLine = libkavro::DeliveryLine::make();
    dependencies.transportFactory =
        std::make_shared<kavro_test::LoopbackTransportFactory>(port, std::make_shared<kavro_test::PacketCapture>());
    dependencies.serviceFactory = libkavro::makeServiceFactory();
    const auto wrapper = std::make_shared<libkavro::ConnectionServiceWrapper>(dependencies);
    libkavro::CameraInfo info;
    info.name = kavro_test::PlainModel;
    const auto recorder = std::make_shared<kavro_test::ProgressRecorder>();
    wrapper->connect(info, "libkavro-ptpip", nullptr, nullptr, nullptr, true, recorder);
    const auto finals = recorder->finalUpdates();
    ASSERT_EQ(finals.size(), 1u);
    ASSERT_EQ(finals[0].code, libkavro::ResultCode::SUCCESS) << finals[0].message.value_or("");
    EXPECT_TRUE(simcam.expectLine("ptpip session XOV", deadline));

    const std::string saved = (storage / "fetched.bin").string();
    const auto download = libkavro::IPPTQOperationBuilder()
                              .operationCode(libkavro::IPPTOpCode::GetObject)
                              .arguments({1})
                              .build(wrapper->getDelegate());
    download->responseFileWriter = std::make_shared<libkavro::ResponseFileWriter>(saved, nullptr, false);
    ASSERT_EQ(download->executeTyped()->status, libkavro::QCommandResult::Status::SUCCESS);
    download->responseFileWriter->close();
    EXPECT_EQ(kavro_test::commandOutputLine("md5sum < " + kavro_test::shellQuoted(saved) + " | cut -d' ' -f1"),
              object->substr(object->rfind(' ') + 1));

    EXPECT_EQ(wrapper->disconnect(libkavro::DisconnectMethod::NORMAL).code, libkavro::ResultCode::SUCCESS);
    EXPECT_TRUE(simcam.expectLine("ptpip closed XOV", deadline));
}

} // namespace
