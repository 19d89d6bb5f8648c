/*
 * Drives whole USB connect attempts through the connection wrapper against a simulated camera and
 * compares result, state and the exact commands sent. A test prepares the rig first, by a fault, a
 * model or a changed set of dependencies, then connects once or several times, and only then reads
 * what the camera, the file service or the wrapper holds. Steps after the device info may be
 * refused without failing the connect, while a bad device info, model, firmware, transport,
 * service factory or cache folder ends it with an error.
 */
#include "connection/ConnectionServiceImpl.h"
#include "connection/IPPTConnectionServiceImpl.h"
#include "connection/InfoService.h"
#include "files/FileServiceImpl.h"
#include "settings/SettingServiceImpl.h"
#include "simcam/VendorOperations.h"
#include "support/ConnectRig.h"
#include "support/LogCapture.h"
#include "support/ThrowingUSBDelegate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace kavro_test {
namespace {

using libkavro::ConnectionState;
using libkavro::ResultCode;
using Commands = std::vector<std::pair<uint16_t, std::optional<uint32_t>>>;

constexpr uint16_t GeneralError = 0x2002;
// Each pair is an operation code and the parameter expected with it, nullopt where there is none.
// An attempt that fails on the device info, the model or the firmware has to stop after this one
// command.
const Commands DeviceInfoOnly{{0x1001, std::nullopt}};
const Commands FullUsbConnect{{0x1001, std::nullopt}, {0x1002, 1045}, {0x9005, 0x4B56}, {0x1016, 0xD018}};

// One row of the table: the script prepares a fresh rig before the connect, and the other fields
// are what must be seen after it.
struct UsbCase {
    const char* name;
    std::function<void(ConnectRig&)> script;
    ResultCode code;
    // Not compared in rows that expect SUCCESS, so nullopt there is only a filler.
    std::optional<std::string> message; // for failures: the text the progress callback gets
    ConnectionState state;
    Commands commands;
};

// Lets the camera answer but cuts its data phase to the given number of bytes; 7 is too few for a
// device info to be parsed.
simcam::Fault shortData(uint64_t bytes) {
    simcam::Fault fault;
    fault.truncateDataTo = bytes;
    return fault;
}

TEST(UsbConnect, ScriptedCameraGivesResultStateAndTraffic) {
    // The rows fall into three groups. A refused 0x1002, 0x9005 or 0x1016 still gives SUCCESS with
    // the full traffic; a problem with device info, model or firmware stops after 0x1001; and a
    // transport that is already connected, because the script connected it beforehand, gives
    // ALREADY_CONNECTED with no command at all.
    const UsbCase cases[] = {
        {"plain connect", [](ConnectRig&) {}, ResultCode::SUCCESS, std::nullopt, ConnectionState::CONNECTED,
         FullUsbConnect},
        {"OpenSession refused",
         [](ConnectRig& rig) { rig.camera->injectFault(0x1002, simcam::Fault::respond(0x201E)); }, ResultCode::SUCCESS,
         std::nullopt, ConnectionState::CONNECTED, FullUsbConnect},
        {"KAOpenSession refused",
         [](ConnectRig& rig) { rig.camera->injectFault(0x9005, simcam::Fault::respond(GeneralError)); },
         ResultCode::SUCCESS, std::nullopt, ConnectionState::CONNECTED, FullUsbConnect},
        {"external shooting refused",
         [](ConnectRig& rig) { rig.camera->injectFault(0x1016, simcam::Fault::respond(GeneralError)); },
         ResultCode::SUCCESS, std::nullopt, ConnectionState::CONNECTED, FullUsbConnect},
        {"GetDeviceInfo refused",
         [](ConnectRig& rig) { rig.camera->injectFault(0x1001, simcam::Fault::respond(GeneralError)); },
         ResultCode::CONNECTION_FAILED, "error getting DEVICE INFO", ConnectionState::NOT_CONNECTED, DeviceInfoOnly},
        {"device info of 7 bytes", [](ConnectRig& rig) { rig.camera->injectFault(0x1001, shortData(7)); },
         ResultCode::CONNECTION_FAILED, "error getting DEVICE INFO", ConnectionState::NOT_CONNECTED, DeviceInfoOnly},
        {"device info over-counted",
         [](ConnectRig& rig) {
             simcam::DeviceInfo info;
             info.raw = std::vector<uint8_t>{0x64, 0, 0, 0, 0, 0, 0x64, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0};
             rig.camera->setDeviceInfo(info);
         },
         ResultCode::CONNECTION_FAILED, "error getting DEVICE INFO", ConnectionState::NOT_CONNECTED, DeviceInfoOnly},
        {"unknown model", [](ConnectRig& rig) { rig.setModel("Simulated Camera"); },
         ResultCode::CAMERA_MODEL_NOT_SUPPORTED, "", ConnectionState::NOT_CONNECTED, DeviceInfoOnly},
        {"firmware below the minimum", [](ConnectRig& rig) { rig.setModel("KAVRO ORVAN4", "1.00"); },
         ResultCode::FIRMWARE_TOO_OLD, "min supported: 2.5.5.2", ConnectionState::NOT_CONNECTED, DeviceInfoOnly},
        {"transport refuses",
         [](ConnectRig& rig) { rig.delegate->connect(); },
         ResultCode::ALREADY_CONNECTED,
         "",
         ConnectionState::NOT_CONNECTED,
         {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        libkavro::Configuration configuration;
        // Switched on for the row with firmware 1.00, which expects to be turned down against the
        // minimum 2.5.5.2.
        configuration.firmwareCheck = true;
        ConnectRig rig(configuration);
        testCase.script(rig);
        const auto update = rig.connect();
        // The optional is empty unless there was exactly one final update, so it must be checked
        // before the lines below dereference it.
        ASSERT_TRUE(update.has_value()) << "not exactly one final update";
        EXPECT_EQ(update->code, testCase.code);
        if (testCase.code == ResultCode::SUCCESS) {
            EXPECT_EQ(update->status, libkavro::ProgressUpdateStatus::SUCCESS);
            EXPECT_EQ(update->progress, uint16_t{100});
        } else {
            EXPECT_EQ(update->status, libkavro::ProgressUpdateStatus::ERROR);
            EXPECT_EQ(update->message, testCase.message);
        }
        EXPECT_EQ(rig.wrapper->getConnectionState(), testCase.state);
        // Order and number count too: a repeated or additional command fails the row just as a
        // missing one does.
        EXPECT_EQ(rig.takeCommands(), testCase.commands);
    }
}

TEST(UsbConnect, ExternalShootingWritesTheValueOne) {
    ConnectRig rig;
    ASSERT_EQ(rig.connect()->code, ResultCode::SUCCESS);
    // The traffic table shows only that 0xD018 was addressed; the value written has to be read
    // from the camera's own state.
    EXPECT_EQ(rig.camera->snapshot().properties.at(0xD018).current, simcam::PtpValue::u32(1));
}

TEST(UsbConnect, ModelsTwentyThreeToTwentyEightSetBothSpecialFlags) {
    // One model stands for the flagged group and PlainModel for the others. Both getters are
    // compared with the same bool, so the two flags have to go together.
    const std::pair<std::string, bool> cases[] = {{"KAVRO ORVAN5", true}, {PlainModel, false}};
    for (const auto& [model, special] : cases) {
        SCOPED_TRACE(model);
        ConnectRig rig;
        rig.setModel(model);
        ASSERT_EQ(rig.connect()->code, ResultCode::SUCCESS);
        // The two getters belong to the IPPT implementation, so the delegate is cast down; the
        // cast gives null for any other type of connection.
        const auto connection =
            std::dynamic_pointer_cast<libkavro::IPPTConnectionServiceImpl>(rig.wrapper->getDelegate());
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->getRequestDataPhaseFlag(), special);
        EXPECT_EQ(connection->getPropertyD010AsUint32(), special);
    }
}

TEST(UsbConnect, CameraFolderIsNamedAfterModelWithoutSpacesAndSerialAndStaysInsideTheCache) {
    const std::pair<std::string, std::string> cases[] = {
        {"1234", "KAVRORUVEL6-J_1234"},
        {"../../escape", ""}, // whatever the store makes of it, it is one folder inside "cached"
    };
    for (const auto& [serial, folder] : cases) {
        SCOPED_TRACE(serial);
        ConnectRig rig;
        rig.setModel(PlainModel, "1.00", serial);
        ASSERT_EQ(rig.connect()->code, ResultCode::SUCCESS);
        const auto path =
            rig.dependencies.fileService->getFilePath("IMG.JPG", libkavro::FileServiceImpl::DownloadType::CACHE);
        const auto cached = rig.storage.path() / "cached";
        // The file must lie exactly two levels below, as cached/folder/IMG.JPG. A serial of
        // "../../escape" pasted in unchanged would give cached/KAVRORUVEL6-J_../../escape/IMG.JPG,
        // whose second parent is no longer "cached".
        EXPECT_EQ(path.parent_path().parent_path(), cached);
        if (!folder.empty()) {
            EXPECT_EQ(path.parent_path().filename(), folder);
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(rig.storage.path())) {
            // relative() resolves symbolic links, so an entry that leads out of the storage folder
            // would begin with "..".
            const auto relative = std::filesystem::relative(entry.path(), rig.storage.path());
            EXPECT_NE(*relative.begin(), "..");
        }
    }
}

// Sets or clears the immutable attribute and returns whether that worked. It fails where the file
// cannot be opened, where the file system has no such attribute, or where the process lacks the
// privilege to change it. O_NOFOLLOW refuses a symbolic link in the last place of the path.
bool setImmutable(const std::filesystem::path& path, bool immutable) {
    const int file = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) return false;
    int flags = 0;
    bool done = ::ioctl(file, FS_IOC_GETFLAGS, &flags) == 0;
    // Only the one bit changes; the attributes just read are written back as they were. If reading
    // them failed, the && below skips the write, which would otherwise start from a made-up 0.
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(file, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(file);
    return done;
}

// Cameras take turns on one store. Two whose folder names differ only past the 255 bytes a file name may hold get
// two folders; a folder that cannot be made fails the connect and leaves no camera's folder in use.
TEST(UsbConnect, EveryCameraGetsACacheFolderOfItsOwnOrTheConnectFails) {
    ConnectRig rig;
    const auto cached = rig.storage.path() / "cached";
    // Asks the file service afresh on each call, so the answer follows whichever camera's folder
    // is in use at that moment.
    const auto cacheFolder = [&] {
        return rig.dependencies.fileService->getFilePath("IMG.JPG", libkavro::FileServiceImpl::DownloadType::CACHE)
            .parent_path();
    };
    const std::string longSerial(250, 'S'); // "KAVRORUVEL6-J_" and 251 characters: 265 bytes
    std::vector<std::filesystem::path> folders;
    for (const auto& serial : {std::string("0001"), longSerial + "1", longSerial + "2"}) {
        rig.setModel(PlainModel, "1.00", serial);
        ASSERT_EQ(rig.connect()->code, ResultCode::SUCCESS);
        const auto folder = cacheFolder();
        EXPECT_EQ(folder.parent_path(), cached);
        EXPECT_TRUE(std::filesystem::is_directory(folder));
        EXPECT_LE(folder.filename().string().size(), 255u);
        // The last two serials matter most here. The prefix takes 14 bytes, so a name simply cut
        // at 255 would keep 241 of the 250 equal S characters and lose the final digit, giving
        // both cameras the same folder.
        for (const auto& earlier : folders) EXPECT_NE(folder, earlier) << serial.size();
        folders.push_back(folder);
    }

    // The store replaces a plain file where a folder goes; an immutable one it cannot remove, even as root.
    const auto blocker = cached / "KAVRORUVEL6-J_0002";
    std::ofstream(blocker) << "a file where the folder would go";
    // Setting the attribute needs a privilege and a file system that supports it. Skipping leaves
    // the test at this point, after the checks on the folder names have already run.
    if (!setImmutable(blocker, true)) GTEST_SKIP() << "the file system keeps no immutable files";
    // Clears the attribute on every way out, including a failed ASSERT. It is declared after the
    // rig and so destroyed before it, while the storage folder still exists; an immutable file
    // could not be deleted along with that folder.
    struct Unblock {
        std::filesystem::path path;
        ~Unblock() { setImmutable(path, false); }
    } unblock{blocker};
    rig.setModel(PlainModel, "1.00", "0002");
    ScopedLogCapture log;
    const auto update = rig.connect();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->code, ResultCode::CONNECTION_FAILED);
    EXPECT_EQ(update->message, "failed to create the camera's cache folder");
    EXPECT_TRUE(log.waitForStart("FileServiceImpl: failed to create camera directory "));
    // With no camera's folder in use the path is cached/IMG.JPG, so its parent is "cached" itself.
    // The folder of the camera connected before must not remain in use, or this one's files would
    // land there.
    EXPECT_EQ(cacheFolder(), cached);
    EXPECT_EQ(rig.wrapper->getConnectionState(), ConnectionState::NOT_CONNECTED);
}

TEST(UsbConnect, WithoutUsbTransportFailsWithoutCallingAnything) {
    ConnectRig rig;
    // A copy, so that the rig keeps its own delegate; the last two checks use it to show that
    // nothing reached the camera by another way.
    auto dependencies = rig.dependencies;
    dependencies.usbDelegate = nullptr;
    libkavro::ConnectionServiceWrapper wrapper(dependencies);
    libkavro::CameraInfo info;
    info.usb = true;
    const auto recorder = std::make_shared<ProgressRecorder>();
    wrapper.connect(info, "libkavro-usb", nullptr, nullptr, nullptr, true, recorder);
    ASSERT_EQ(recorder->finalUpdates().size(), 1u);
    EXPECT_EQ(recorder->finalUpdates().front().code, ResultCode::CONNECTION_FAILED);
    EXPECT_EQ(wrapper.getConnectionState(), ConnectionState::NOT_CONNECTED);
    EXPECT_TRUE(rig.takeCommands().empty());
    EXPECT_FALSE(rig.delegate->connected);
}

TEST(UsbConnect, ATransportThatThrowsEndsTheAttemptWithOneFailure) {
    ConnectRig rig;
    auto dependencies = rig.dependencies;
    dependencies.usbDelegate = std::make_shared<ThrowingUSBDelegate>();
    libkavro::ConnectionServiceWrapper wrapper(dependencies);
    libkavro::CameraInfo info;
    info.usb = true;
    const auto recorder = std::make_shared<ProgressRecorder>();
    wrapper.connect(info, "libkavro-usb", nullptr, nullptr, nullptr, true, recorder);
    // The exception must not escape from connect(), and the path that catches it must not report a
    // second time. Its text becomes the message of the single final update.
    ASSERT_EQ(recorder->finalUpdates().size(), 1u);
    EXPECT_EQ(recorder->finalUpdates().front().code, ResultCode::CONNECTION_FAILED);
    EXPECT_EQ(recorder->finalUpdates().front().message, "transport broke");
    EXPECT_EQ(wrapper.getConnectionState(), ConnectionState::NOT_CONNECTED);
}

TEST(UsbConnect, WithoutServiceFactoryFailsAndLeavesNoService) {
    ConnectRig rig;
    auto dependencies = rig.dependencies;
    // Here the transport is left in place, so the failure comes from the missing factory alone.
    // The getters must then answer null.
    dependencies.serviceFactory = nullptr;
    libkavro::ConnectionServiceWrapper wrapper(dependencies);
    libkavro::CameraInfo info;
    info.usb = true;
    const auto recorder = std::make_shared<ProgressRecorder>();
    wrapper.connect(info, "libkavro-usb", nullptr, nullptr, nullptr, true, recorder);
    ASSERT_EQ(recorder->finalUpdates().size(), 1u);
    EXPECT_EQ(recorder->finalUpdates().front().code, ResultCode::CONNECTION_FAILED);
    EXPECT_EQ(wrapper.getConnectionState(), ConnectionState::NOT_CONNECTED);
    EXPECT_FALSE(wrapper.getMediaService());
    EXPECT_FALSE(wrapper.getSettingService());
}

TEST(UsbConnect, ServicesExistOnceConnected) {
    ConnectRig rig;
    ASSERT_EQ(rig.connect()->code, ResultCode::SUCCESS);
    EXPECT_TRUE(rig.wrapper->getMediaService());
    EXPECT_TRUE(rig.wrapper->getSettingService());
    EXPECT_TRUE(rig.wrapper->getControlService());
    EXPECT_TRUE(rig.wrapper->getInfoService());
    // The file service is the shared one from the dependencies, not one made for this connection.
    EXPECT_EQ(rig.wrapper->getFileService(), rig.dependencies.fileService);
    EXPECT_EQ(rig.wrapper->getInfoService()->getCameraModelDetails().model, libkavro::CameraModel::KAVRO_TOMBUR);
}

TEST(UsbConnect, InitialisationFillsTheSettingCacheBeforeConnected) {
    ConnectRig rig;
    // Gives the camera the three properties whose settings are looked up at the end, each with a
    // current value of its own data type.
    for (const auto& [code, dataType, value] :
         {std::tuple{uint16_t{0x500E}, simcam::dt::UINT16, 1}, std::tuple{uint16_t{0x5013}, simcam::dt::UINT16, 0},
          std::tuple{uint16_t{0xD004}, simcam::dt::INT32, 2}}) {
        simcam::PropertyDesc property;
        property.code = code;
        property.current = simcam::PtpValue::integer(dataType, value);
        property.factoryDefault = property.current;
        rig.camera->addProperty(property);
    }
    ASSERT_EQ(rig.connect(true, false)->code, ResultCode::SUCCESS);
    Commands reads;
    // Other commands are filtered out, so the comparison pins one 0x1014 read for each property,
    // in this order, and leaves the rest of the traffic free.
    for (const auto& command : rig.takeCommands()) {
        if (command.first == 0x1014) reads.push_back(command);
    }
    EXPECT_EQ(reads, (Commands{{0x1014, 0x500E}, {0x1014, 0x5013}, {0x1014, 0xD004}}));
    const auto settings = std::dynamic_pointer_cast<libkavro::SettingServiceImpl>(rig.wrapper->getSettingService());
    ASSERT_TRUE(settings);
    for (const auto type : {libkavro::SettingType::EXPOSURE_PROGRAM, libkavro::SettingType::DRIVE_MODE,
                            libkavro::SettingType::FILE_FORMAT}) {
        // Asked straight after connect() has returned, with no waiting, so the cache must have
        // been filled by then.
        EXPECT_TRUE(settings->getCachedSetting(type)) << type;
    }
}

} // namespace
} // namespace kavro_test
