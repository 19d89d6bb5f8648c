/*
 * Exercises the library object and its public builder against simulated cameras. The LibraryObject
 * tests construct LibKavroImpl themselves, while the LibraryBuilder tests go through the builder,
 * mostly on top of TwoRoads, and check what a build or a connect reports. A connect hands its
 * outcome to a ProgressRecorder, whose final update carries the result code and message to
 * compare. Log text comes back through a RecordingLogClient, or through captured standard output
 * when the library has no client. Faults and log or command draining come before the step they
 * concern, so what is read afterwards belongs to that step alone.
 */
#include "connection/InfoService.h"
#include "foundation/ScopeGuard.h"
#include "library/LibKavroBuilderImpl.h"
#include "library/LibKavroImpl.h"
#include "queue/ptp/TcpTransport.h"
#include "simcam/Faults.h"
#include "simcam/VendorOperations.h"
#include "support/ConnectRig.h"
#include "support/LogCapture.h"
#include "support/NetworkConnectRig.h"
#include "support/Road.h"
#include "support/TempDir.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <string>

namespace kavro_test {
namespace {

using libkavro::LibKavroImpl;

struct Library {
    // Both arguments are passed on as given: a null log client stays null, which is how the
    // console test gets its library, and without a USB delegate the library has no USB road.
    explicit Library(std::shared_ptr<libkavro::LogClient> logClient = std::make_shared<RecordingLogClient>(),
                     std::shared_ptr<libkavro::USBCameraDelegate> usb = nullptr)
        : files(std::make_shared<libkavro::FileServiceImpl>(folder.path(), std::nullopt)),
          library(std::make_shared<LibKavroImpl>(folder.path().string(), folder.path().string(), logClient, nullptr,
                                                 files, nullptr,
                                                 std::map<libkavro::FeatureFlag, std::set<libkavro::CameraModel>>{},
                                                 false, false, nullptr, std::move(usb))) {}

    // The order of these members matters: the folder must exist before the file store and the
    // library take its path, and since members are destroyed in reverse, the library ends first
    // and the folder last.
    TempDir folder;
    std::shared_ptr<libkavro::FileServiceImpl> files;
    std::shared_ptr<LibKavroImpl> library;
};

TEST(LibraryObject, AnswersItsLibraryWideQuestions) {
    Library object;
    EXPECT_EQ(object.library->getVersion(), "17.0.0");
    EXPECT_TRUE(object.library->getToolService());
    // Discovery is started with a null argument, and must still hand back a payload and no
    // message.
    const auto discovery = object.library->startEppnDiscovery(nullptr);
    EXPECT_EQ(discovery.code, libkavro::ResultCode::SUCCESS);
    EXPECT_TRUE(discovery.payload);
    EXPECT_FALSE(discovery.message);
    // Before any connect the status must equal a default-constructed one; the next test looks at
    // it during a connection.
    EXPECT_EQ(object.library->getDebugStatus(), libkavro::DebugStatus{});
    EXPECT_EQ(object.library->getConnectionService()->getConnectionState(), libkavro::ConnectionState::NOT_CONNECTED);
}

TEST(LibraryObject, DebugStatusOfAConnection) {
    // Declared before the library object so that it is destroyed after it, because the library is
    // given this rig's delegate.
    ConnectRig camera; // the simulated camera and its USB transport
    Library object(std::make_shared<RecordingLogClient>(), camera.delegate);
    const auto connection = object.library->getConnectionService();
    libkavro::CameraInfo info;
    info.usb = true;
    const auto recorder = std::make_shared<ProgressRecorder>();
    connection->connect(info, "libkavro-usb", nullptr, nullptr, nullptr, true, recorder);
    // No wait is needed here: the final update must already be recorded when connect returns. The
    // asserts also stop the test before it reads the status of a connection that never came up.
    ASSERT_EQ(recorder->finalUpdates().size(), 1u);
    ASSERT_EQ(recorder->finalUpdates().front().code, libkavro::ResultCode::SUCCESS);

    const auto status = object.library->getDebugStatus();
    // The counts and the time vary from run to run, so only the shape is checked: five labelled
    // numbers and a duration, as in "Rt 0|Hi 0|No 2|Lo 0|Bg 0|15MS". The actual text is printed on
    // a mismatch.
    EXPECT_TRUE(std::regex_match(status.queueStatus, std::regex(R"(^Rt \d+\|Hi \d+\|No \d+\|Lo \d+\|Bg \d+\|\d+MS$)")))
        << status.queueStatus;
    // Nothing in this test starts a live view, so the flag and the rate must keep their idle
    // values.
    EXPECT_FALSE(status.liveViewActive);
    EXPECT_EQ(status.liveViewFps, 0);
    connection->disconnect(libkavro::DisconnectMethod::NORMAL);
}

TEST(LibraryObject, WithoutLogClientLogsThroughTheConsole) {
    // The capture has to begin before the library is constructed, since the first line looked for
    // is written during construction.
    ScopedStdoutCapture out;
    {
        Library object(nullptr);
        // This goes through the static log stream and not through the object, so it shows that
        // constructing the library without a client also routes general logging to the console.
        libkavro::LogStream::info(libkavro::DefaultLogTag) << "a line after construction";
    }
    EXPECT_NE(out.text().find("libkavro initialized successfully"), std::string::npos);
    EXPECT_NE(out.text().find("a line after construction"), std::string::npos);
}

// A library object may go without a file store (a program that only talks PTP), but not silently: the media
// catalogue can then neither list nor download.
TEST(LibraryObject, WithoutFileStoreSaysSo) {
    TempDir folder;
    const auto client = std::make_shared<RecordingLogClient>();
    // The fifth argument is the file store, null here. The Library fixture cannot be used because
    // it supplies one in every case.
    LibKavroImpl library(folder.path().string(), folder.path().string(), client, nullptr, nullptr, nullptr, {}, false,
                         false);
    // Nothing has been called on the library yet, so a warning found in these lines was raised by
    // the constructor.
    const auto lines = client->takeLines();
    const auto warning = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
        return line.message.find("no file store") != std::string::npos;
    });
    // This must be an assert: on a miss the iterator equals end, and reading the level through it
    // would be undefined.
    ASSERT_NE(warning, lines.end());
    EXPECT_EQ(warning->level, libkavro::LogLevel::WARN);
}

TEST(LibraryObject, RecordingPathIsSetAndCleared) {
    // The recording path is static state, shared by the whole process and set here without any
    // library object. Clearing it below is part of the test and also keeps the path from reaching
    // later tests in the same run.
    LibKavroImpl::activateRecording("/tmp/recording");
    EXPECT_EQ(LibKavroImpl::getRecordingBasePath(), "/tmp/recording");
    LibKavroImpl::activateRecording(std::nullopt);
    EXPECT_EQ(LibKavroImpl::getRecordingBasePath(), std::nullopt);
}

// Two simulated cameras, one on each road, and a public builder over a scratch folder.
struct TwoRoads {
    // Returns the builder before build is called, so that a test can add its own settings or
    // replace those made here. With both flags false it has no road to a camera, which build must
    // refuse.
    std::shared_ptr<libkavro::LibKavroBuilder> builder(const std::filesystem::path& databaseFolder,
                                                       const std::filesystem::path& storageFolder, bool usbTransport,
                                                       bool transportFactory) const {
        auto builder = libkavro::LibKavro::createBuilder(databaseFolder, storageFolder)
                           ->setLogClient(client)
                           ->disableFirmwareCheck()
                           ->disableMediaObjectInfoBackgroundLoading();
        if (usbTransport) builder = builder->setUsbTransport(usb.delegate);
        if (transportFactory) {
            // The factory dials the loopback port on which the simulated network camera's server
            // listens.
            builder = builder->setTransportFactory(
                std::make_shared<libkavro::TcpTransportFactory>("127.0.0.1", network.server->port()));
        }
        return builder;
    }

    ConnectRig usb;
    NetworkConnectRig network;
    TempDir folder;
    // Each builder made here shares this client, so its lines pile up across builds until a test
    // takes them.
    std::shared_ptr<RecordingLogClient> client = std::make_shared<RecordingLogClient>();
};

TEST(LibraryBuilder, BuildsOrReportsWhyNot) {
    TwoRoads roads;
    const auto& folder = roads.folder;
    // A regular file at a path that one case below passes as its storage folder, to make
    // construction fail.
    writeFile(folder / "file", "not a folder");
    struct Case {
        const char* name;
        std::filesystem::path databaseFolder;
        std::filesystem::path storageFolder;
        bool usbTransport;
        bool transportFactory;
        std::string failure; // empty: built; else the start of the report
        // These settings are optional so that a row can leave one out: its setter is then not
        // called and the builder keeps its own default.
        std::optional<std::chrono::milliseconds> connectDeadline = std::nullopt;
        std::optional<uint64_t> downloadMinimumRate = std::nullopt;
        std::optional<std::chrono::milliseconds> receiveTimeout = std::nullopt;
        std::optional<std::chrono::milliseconds> dataOutAnswerWait = std::nullopt;
        std::optional<std::chrono::milliseconds> dataPhaseSilence = std::nullopt;
    };
    // Rows are filled by position, so a nullopt skips a setting to reach a later one. The refused
    // values sit right at the limits: a day is 86400000 ms and an hour 3600000 ms, so one
    // millisecond more must fail, while the last row shows that exactly an hour passes. Zero is
    // refused for all but the answer wait, whose lowest refused value is therefore -1. The row
    // with a file as storage folder has both roads, leaving the folder as the only cause.
    const Case cases[] = {
        {"USB road", folder.path(), folder.path(), true, false, ""},
        {"network road", folder.path(), folder.path(), false, true, ""},
        {"both roads", folder.path(), folder.path(), true, true, ""},
        {"no road", folder.path(), folder.path(), false, false,
         "Could not instantiate LibKavroImpl: no road to a camera: neither a USB transport (setUsbTransport) nor a "
         "transport factory (setTransportFactory) was given"},
        {"storage folder is a file", folder.path(), folder / "file", true, true,
         "Could not instantiate LibKavroImpl, Exception: "},
        {"no connect deadline", folder.path(), folder.path(), false, true,
         "Could not instantiate LibKavroImpl: the connect deadline (setConnectDeadline) must lie above 0 and within a "
         "day, not 0 ms",
         std::chrono::milliseconds(0)},
        {"a connect deadline past a day", folder.path(), folder.path(), false, true,
         "Could not instantiate LibKavroImpl: the connect deadline (setConnectDeadline) must lie above 0 and within a "
         "day, not 86400001 ms",
         std::chrono::hours(24) + std::chrono::milliseconds(1)},
        {"no download rate", folder.path(), folder.path(), false, true,
         "Could not instantiate LibKavroImpl: the download minimum rate (setDownloadMinimumRate) must lie above 0 "
         "bytes a second",
         std::nullopt, 0},
        {"no silence", folder.path(), folder.path(), false, true,
         "Could not instantiate LibKavroImpl: the receive time-out (setReceiveTimeout) must lie above 0 and within an "
         "hour, not 0 ms",
         std::nullopt, std::nullopt, std::chrono::milliseconds(0)},
        {"a silence past an hour", folder.path(), folder.path(), false, true,
         "Could not instantiate LibKavroImpl: the receive time-out (setReceiveTimeout) must lie above 0 and within an "
         "hour, not 3600001 ms",
         std::nullopt, std::nullopt, std::chrono::hours(1) + std::chrono::milliseconds(1)},
        {"a negative answer wait", folder.path(), folder.path(), false, true,
         "Could not instantiate LibKavroImpl: the data-out answer wait (setDataOutAnswerWait) must lie within 0 and an "
         "hour, not -1 ms",
         std::nullopt, std::nullopt, std::nullopt, std::chrono::milliseconds(-1)},
        {"an answer wait past an hour", folder.path(), folder.path(), false, true,
         "Could not instantiate LibKavroImpl: the data-out answer wait (setDataOutAnswerWait) must lie within 0 and an "
         "hour, not 3600001 ms",
         std::nullopt, std::nullopt, std::nullopt, std::chrono::hours(1) + std::chrono::milliseconds(1)},
        {"no data-phase silence", folder.path(), folder.path(), false, true,
         "Could not instantiate LibKavroImpl: the data-phase silence (setDataPhaseSilence) must lie above 0 and within "
         "an hour, not 0 ms",
         std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::chrono::milliseconds(0)},
        {"a data-phase silence past an hour", folder.path(), folder.path(), false, true,
         "Could not instantiate LibKavroImpl: the data-phase silence (setDataPhaseSilence) must lie above 0 and within "
         "an hour, not 3600001 ms",
         std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::chrono::hours(1) + std::chrono::milliseconds(1)},
        {"the longest bounds", folder.path(), folder.path(), false, true, "", std::nullopt, std::nullopt,
         std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1)},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each row is built twice, because a failure must reach the log client if there is one and
        // standard output if there is none.
        for (const bool withClient : {true, false}) {
            auto builder = roads.builder(testCase.databaseFolder, testCase.storageFolder, testCase.usbTransport,
                                         testCase.transportFactory);
            // Overrides the client that the helper has already set.
            if (!withClient) builder = builder->setLogClient(nullptr);
            // These conditions test whether a value is present, not whether it is non-zero, so a
            // deadline of 0 ms or a rate of 0 does reach its setter and gets refused by build.
            if (testCase.connectDeadline) builder = builder->setConnectDeadline(*testCase.connectDeadline);
            if (testCase.downloadMinimumRate) builder = builder->setDownloadMinimumRate(*testCase.downloadMinimumRate);
            if (testCase.receiveTimeout) builder = builder->setReceiveTimeout(*testCase.receiveTimeout);
            if (testCase.dataOutAnswerWait) builder = builder->setDataOutAnswerWait(*testCase.dataOutAnswerWait);
            if (testCase.dataPhaseSilence) builder = builder->setDataPhaseSilence(*testCase.dataPhaseSilence);
            // Drops what earlier rounds logged, so that the last line taken after the build can
            // only come from this build.
            roads.client->takeLines();
            ScopedStdoutCapture out;
            const auto library = builder->build();
            EXPECT_EQ(library == nullptr, !testCase.failure.empty());
            if (testCase.failure.empty()) continue;
            const auto lines = roads.client->takeLines();
            // With a client the report is the last line logged; without one it is the captured
            // output from its very start. An empty list gives an empty text, which fails the
            // comparison below instead of reading a missing element.
            const std::string reported = withClient ? (lines.empty() ? "" : lines.back().message) : out.text();
            // Searching backwards from position 0 can only match at the start, so this is a prefix
            // test. Rows may thus leave out the variable end of a report, such as the exception's
            // own text.
            EXPECT_EQ(reported.rfind(testCase.failure, 0), 0u) << reported;
            if (withClient) {
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ(lines.back().level, libkavro::LogLevel::ERROR);
                EXPECT_EQ(lines.back().tag, "build");
            }
        }
    }
}

// A connect takes the road it names and only that one; a road the library was not given is named at once, and
// nothing is dialled.
TEST(LibraryBuilder, ConnectsOnTheRoadsItWasGiven) {
    TwoRoads roads;
    struct Case {
        const char* name;
        bool usbTransport;
        bool transportFactory;
    };
    // Three builds times two roads give six connects. Two must be refused: network on the USB-only
    // library and USB on the network-only one.
    const Case cases[] = {{"USB road", true, false}, {"network road", false, true}, {"both roads", true, true}};
    for (const auto& testCase : cases) {
        for (const Road road : {Road::USB, Road::NETWORK}) {
            SCOPED_TRACE(::testing::Message() << testCase.name << ", connect on the " << road << " road");
            const auto library =
                roads
                    .builder(roads.folder.path(), roads.folder.path(), testCase.usbTransport, testCase.transportFactory)
                    ->build();
            ASSERT_TRUE(library);
            // The cameras outlive each round, so commands from an earlier connect or disconnect
            // are thrown away before this one starts.
            roads.usb.takeCommands();
            roads.network.takeCommands();
            libkavro::CameraInfo info;
            info.usb = road == Road::USB;
            info.name = PlainModel;
            const auto recorder = std::make_shared<ProgressRecorder>();
            const auto connection = library->getConnectionService();
            connection->connect(info, "builder", nullptr, nullptr, nullptr, true, recorder);
            const auto finals = recorder->finalUpdates();
            ASSERT_EQ(finals.size(), 1u);

            const bool given = road == Road::USB ? testCase.usbTransport : testCase.transportFactory;
            // Taken before the disconnect below, whose own commands would otherwise be counted as
            // part of the connect.
            const auto usbCommands = roads.usb.takeCommands();
            const auto networkCommands = roads.network.takeCommands();
            if (given) {
                EXPECT_EQ(finals.front().code, libkavro::ResultCode::SUCCESS) << finals.front().message.value_or("");
                EXPECT_EQ(connection->getConnectionState(), libkavro::ConnectionState::CONNECTED);
            } else {
                EXPECT_EQ(finals.front().code, libkavro::ResultCode::CONNECTION_FAILED);
                EXPECT_EQ(finals.front().message, road == Road::USB
                                                      ? "no USB transport to reach the camera"
                                                      : "no transport factory to reach the camera over the network");
            }
            // Only the camera on the road asked for heard anything.
            EXPECT_EQ(usbCommands.empty(), !(given && road == Road::USB));
            EXPECT_EQ(networkCommands.empty(), !(given && road == Road::NETWORK));
            // Runs after a refused connect too, and leaves the cameras free for the next round.
            connection->disconnect(libkavro::DisconnectMethod::NORMAL);
        }
    }
}

// The connect deadline an application sets is the one its connects keep: a camera that never opens the session is
// left at the application's deadline, not the system's thirty seconds. (The values a builder refuses are rows of
// BuildsOrReportsWhyNot.)
TEST(LibraryBuilder, TheConnectDeadlineIsTheApplications) {
    TwoRoads roads;
    simcam::Fault hold;
    // The gate starts closed and holds the camera's handling of OpenSession until the test opens
    // it.
    hold.gate = std::make_shared<simcam::Gate>();
    roads.network.camera->injectFault(0x1002, hold); // OpenSession
    const auto library = roads.builder(roads.folder.path(), roads.folder.path(), false, true)
                             ->setConnectDeadline(std::chrono::milliseconds(100))
                             ->build();
    ASSERT_TRUE(library);
    libkavro::CameraInfo info;
    info.name = PlainModel;
    const auto recorder = std::make_shared<ProgressRecorder>();
    const auto connection = library->getConnectionService();
    // The connect blocks its caller until it ends, so it runs on another thread while this one
    // watches the log. The lambda uses locals by reference, which is sound because the future is
    // waited for before they go out of scope.
    auto connecting = std::async(
        std::launch::async, [&] { connection->connect(info, "builder", nullptr, nullptr, nullptr, false, recorder); });
    // The connect cannot end by itself before the gate opens: the deadline ends it, wherever it has got to.
    const bool ended = roads.client->waitFor("Ending the connect because it did not end within 0 seconds besides "
                                             "its listing",
                                             WaitLimit);
    // Opened whether or not the line was seen, and before waiting for the connect: if the deadline
    // failed to work, the wait would otherwise hang instead of letting the check below report it.
    hold.gate->open();
    connecting.get();
    EXPECT_TRUE(ended);
    const auto finals = recorder->finalUpdates();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals.front().code, libkavro::ResultCode::TIME_OUT);
    EXPECT_EQ(finals.front().message, "the connect did not end within its deadline of 100 ms");
}

// The silence an application sets is the one its transactions keep: a camera that takes 600 ms over the answer to
// the firmware header is waited for with a silence of 2 s, and with one of 200 ms the upload ends as a time-out
// naming the wait (the silence and the little the 100-byte header may still lie unread).
TEST(LibraryBuilder, TheSilenceIsTheApplications) {
    struct Case {
        std::chrono::milliseconds silence;
        libkavro::ResultCode code;
    };
    // The camera's delay of 600 ms lies between the two silences, with 1400 ms to spare on one
    // side and 400 ms on the other.
    for (const Case& c : {Case{std::chrono::milliseconds(2000), libkavro::ResultCode::SUCCESS},
                          Case{std::chrono::milliseconds(200), libkavro::ResultCode::TIME_OUT}}) {
        SCOPED_TRACE(c.silence.count());
        // Fresh cameras for each case, so that neither the injected fault nor a timed-out upload
        // carries over into the next.
        TwoRoads roads;
        const auto library =
            roads.builder(roads.folder.path(), roads.folder.path(), false, true)->setReceiveTimeout(c.silence)->build();
        ASSERT_TRUE(library);
        libkavro::CameraInfo info;
        info.name = PlainModel;
        const auto connection = library->getConnectionService();
        const auto connected = std::make_shared<ProgressRecorder>();
        connection->connect(info, "builder", nullptr, nullptr, nullptr, true, connected);
        ASSERT_EQ(connected->finalUpdates().size(), 1u);
        ASSERT_EQ(connected->finalUpdates().front().code, libkavro::ResultCode::SUCCESS);

        simcam::Fault slow;
        slow.delay = std::chrono::milliseconds(600);
        // Injected only once the connection stands, and tied to the firmware operation, so the
        // connect itself is not slowed.
        roads.network.camera->injectFault(simcam::vop::KAFirmwareUpdate, slow); // the header's answer
        const auto image = roads.folder / "firmware.bin";
        writeFile(image, std::string(5000, 'f'));
        const auto upload = std::make_shared<ProgressRecorder>();
        ASSERT_TRUE(connection->getInfoService()->uploadFirmware(image.string(), "1", upload));
        // Unlike the connects above, the upload may still be running when its call returns, so the
        // test waits for the final update.
        ASSERT_TRUE(waitUntil([&] { return !upload->finalUpdates().empty(); }));
        const auto finals = upload->finalUpdates();
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(finals.front().code, c.code) << finals.front().message.value_or("");
        if (c.code != libkavro::ResultCode::SUCCESS) {
            // Only the start is compared, because the wait named after it is longer than the
            // silence that was set.
            EXPECT_EQ(finals.front().message.value_or("").rfind("the camera sent no answer for ", 0), 0u)
                << finals.front().message.value_or("");
        }
        connection->disconnect(libkavro::DisconnectMethod::NORMAL);
    }
}

// A network connect nobody answers says where it dialled and why it failed.
TEST(LibraryBuilder, ARefusedNetworkConnectNamesTheAddressThePortAndTheCause) {
    TempDir folder;
    // A port held bound but not listening: nobody else takes it, and a connect to it is refused.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    // Placed after the check on the descriptor, so it never closes an invalid one, and it releases
    // the port even when a later assert leaves the test early.
    const zun::ScopeGuard release([held] { ::close(held); });
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero from the initialisation above, which asks the system to pick a free one
    // at bind.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Reads back the port the system chose. The length is both input and output, so it must hold
    // the size of the address beforehand.
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t port = ntohs(address.sin_port);
    const auto library = libkavro::LibKavro::createBuilder(folder.path(), folder.path())
                             ->setLogClient(std::make_shared<RecordingLogClient>())
                             ->setTransportFactory(std::make_shared<libkavro::TcpTransportFactory>("127.0.0.1", port))
                             ->build();
    ASSERT_TRUE(library);
    libkavro::CameraInfo info;
    info.name = PlainModel;
    const auto recorder = std::make_shared<ProgressRecorder>();
    library->getConnectionService()->connect(info, "builder", nullptr, nullptr, nullptr, false, recorder);
    const auto finals = recorder->finalUpdates();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals.front().code, libkavro::ResultCode::CONNECTION_FAILED);
    // The port differs on every run and is therefore put into the expected text. The ending is the
    // system's own wording for a refused connect.
    EXPECT_EQ(finals.front().message,
              "error connecting to command transport at 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(LibraryBuilder, SettersNeedASharedBuilder) {
    // The builder lives on the stack, with no shared pointer owning it. Setters return a shared
    // pointer to the builder itself for chaining, and asking for one without an owner throws
    // bad_weak_ptr, so builders have to be created as shared objects.
    libkavro::LibKavroBuilderImpl builder("/tmp", "/tmp");
    EXPECT_THROW(builder.disableFirmwareCheck(), std::bad_weak_ptr);
}

} // namespace
} // namespace kavro_test
