#include "library/LibKavroBuilderImpl.h"
#include "library/LibKavroImpl.h"
#include "support/ConnectRig.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <regex>

namespace kavro_test {
namespace {

using libkavro::LibKavroImpl;

struct Library {
    explicit Library(std::shared_ptr<libkavro::LogClient> logClient = std::make_shared<RecordingLogClient>(),
                     std::shared_ptr<libkavro::USBCameraDelegate> usb = nullptr)
        : files(std::make_shared<libkavro::FileServiceImpl>(folder.path(), std::nullopt)),
          library(std::make_shared<LibKavroImpl>(folder.path().string(), folder.path().string(), logClient, nullptr,
                                                 files, nullptr,
                                                 std::map<libkavro::FeatureFlag, std::set<libkavro::CameraModel>>{},
                                                 false, false, nullptr, std::move(usb))) {}

    TempDir folder;
    std::shared_ptr<libkavro::FileServiceImpl> files;
    std::shared_ptr<LibKavroImpl> library;
};

TEST(LibraryObject, AnswersItsLibraryWideQuestions) {
    Library object;
    EXPECT_EQ(object.library->getVersion(), "17.0.0");
    EXPECT_TRUE(object.library->getToolService());
    const auto discovery = object.library->startEppnDiscovery(nullptr);
    EXPECT_EQ(discovery.code, libkavro::ResultCode::SUCCESS);
    EXPECT_TRUE(discovery.payload);
    EXPECT_FALSE(discovery.message);
    EXPECT_EQ(object.library->getDebugStatus(), libkavro::DebugStatus{});
    EXPECT_EQ(object.library->getConnectionService()->getConnectionState(), libkavro::ConnectionState::NOT_CONNECTED);
}

TEST(LibraryObject, DebugStatusOfAConnection) {
    ConnectRig camera; // the simulated camera and its USB transport
    Library object(std::make_shared<RecordingLogClient>(), camera.delegate);
    const auto connection = object.library->getConnectionService();
    libkavro::CameraInfo info;
    info.usb = true;
    const auto recorder = std::make_shared<ProgressRecorder>();
    connection->connect(info, "libkavro-usb", nullptr, nullptr, nullptr, true, recorder);
    ASSERT_EQ(recorder->finalUpdates().size(), 1u);
    ASSERT_EQ(recorder->finalUpdates().front().code, libkavro::ResultCode::SUCCESS);

    const auto status = object.library->getDebugStatus();
    EXPECT_TRUE(std::regex_match(status.queueStatus, std::regex(R"(^Rt \d+\|Hi \d+\|No \d+\|Lo \d+\|Bg \d+\|\d+MS$)")))
        << status.queueStatus;
    EXPECT_FALSE(status.liveViewActive);
    EXPECT_EQ(status.liveViewFps, 0);
    connection->disconnect(libkavro::DisconnectMethod::NORMAL);
}

TEST(LibraryObject, WithoutLogClientLogsThroughTheConsole) {
    ScopedStdoutCapture out;
    {
        Library object(nullptr);
        libkavro::LogStream::info(libkavro::DefaultLogTag) << "a line after construction";
    }
    EXPECT_NE(out.text().find("libkavro initialized successfully"), std::string::npos);
    EXPECT_NE(out.text().find("a line after construction"), std::string::npos);
}

TEST(LibraryObject, RecordingPathIsSetAndCleared) {
    LibKavroImpl::activateRecording("/tmp/recording");
    EXPECT_EQ(LibKavroImpl::getRecordingBasePath(), "/tmp/recording");
    LibKavroImpl::activateRecording(std::nullopt);
    EXPECT_EQ(LibKavroImpl::getRecordingBasePath(), std::nullopt);
}

TEST(LibraryBuilder, BuildsOrReportsWhyNot) {
    TempDir folder;
    writeFile(folder / "file", "not a folder");
    struct Case {
        const char* name;
        std::filesystem::path databaseFolder;
        std::filesystem::path storageFolder;
        std::string failure; // empty: built
    };
    const Case cases[] = {
        {"usable folders", folder.path(), folder.path(), ""},
        {"storage folder is a file", folder.path(), folder / "file", "Could not instantiate LibKavroImpl, Exception: "},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        for (const bool withClient : {true, false}) {
            const auto client = std::make_shared<RecordingLogClient>();
            auto builder = libkavro::LibKavro::createBuilder(testCase.databaseFolder, testCase.storageFolder);
            if (withClient) builder = builder->setLogClient(client);
            ScopedStdoutCapture out;
            const auto library = builder->disableFirmwareCheck()->disableMediaObjectInfoBackgroundLoading()->build();
            EXPECT_EQ(library == nullptr, !testCase.failure.empty());
            if (testCase.failure.empty()) continue;
            const auto lines = client->takeLines();
            const std::string reported = withClient ? (lines.empty() ? "" : lines.back().message) : out.text();
            EXPECT_EQ(reported.rfind(testCase.failure, 0), 0u) << reported;
            if (withClient) {
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ(lines.back().level, libkavro::LogLevel::ERROR);
                EXPECT_EQ(lines.back().tag, "build");
            }
        }
    }
}

TEST(LibraryBuilder, SettersNeedASharedBuilder) {
    libkavro::LibKavroBuilderImpl builder("/tmp", "/tmp");
    EXPECT_THROW(builder.disableFirmwareCheck(), std::bad_weak_ptr);
}

} // namespace
} // namespace kavro_test
