// A program built as a user's first CMake build is (Debug: no NDEBUG) against the library as this tree built it
// (optimised: NDEBUG). Its own code makes the transport and the library's objects, connects over USB, downloads one
// object and holds the file, as such a program does. Were a public type laid out differently on the two sides, it
// would crash or hang here. Exits 0 when every step came out right.
#undef NDEBUG

#include "connection/ConnectionServiceImpl.h"
#include "connection/ConnectionServiceWrapper.h"
#include "db/DbServiceImpl.h"
#include "db/ToolServiceImpl.h"
#include "disk/ResponseFileWriter.h"
#include "files/FileServiceImpl.h"
#include "library/LibraryServices.h"
#include "queue/engine/DeliveryLine.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "simcam/Camera.h"
#include "simcam/SeededBytes.h"
#include "simcam/VendorOperations.h"
#include "simcam/usb/SimUSBCameraDelegate.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Counts the steps that went wrong; run() turns a count above zero into exit code 1.
int failures = 0;

// Reports a failed step and carries on, so one run can name several. It does not stop the caller,
// so code that depends on a step needs its own guard.
void expect(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
}

// Keeps the updates that end an operation and drops those still IN_PROGRESS, so that run() can
// check that the connect ended once, and how.
class FinalUpdate : public libkavro::ProgressCallback {
public:
    // The lock keeps updates from different threads from changing the vector together. run() reads
    // finals without it, after connect has returned.
    void onUpdate(const libkavro::ProgressUpdate& update) override {
        std::lock_guard lock(_mutex);
        if (update.status != libkavro::ProgressUpdateStatus::IN_PROGRESS) finals.push_back(update);
    }
    std::vector<libkavro::ProgressUpdate> finals;

private:
    std::mutex _mutex;
};

int run(const std::filesystem::path& folder) {
    const auto camera = std::make_shared<simcam::Camera>();
    simcam::registerVendorOperations(*camera);
    simcam::DeviceInfo info;
    info.model = "KAVRO RUVEL6-J";
    camera->setDeviceInfo(info);
    simcam::ObjectEntry object;
    object.size = 300'000;
    object.seed = 7;
    object.filename = "IMG_0001.JPG";
    // addObject returns the handle by which GetObject asks for this object below.
    const uint32_t handle = camera->addObject(object);

    const auto delegate = std::make_shared<simcam::SimUSBCameraDelegate>();
    delegate->attach(camera, {nullptr, "Simulated Camera", 0x1234, "usb-1-4"});
    delegate->startBrowsing();

    libkavro::Dependencies dependencies;
    dependencies.dbService = std::make_shared<libkavro::DbServiceImpl>(folder.string());
    expect(dependencies.dbService->initDB(), "the settings database is built");
    dependencies.toolService = std::make_shared<libkavro::ToolServiceImpl>(dependencies.dbService, folder.string());
    std::filesystem::create_directory(folder / "store");
    const auto files = std::make_shared<libkavro::FileServiceImpl>(folder / "store", std::nullopt);
    dependencies.fileService = files;
    dependencies.listenerLine = libkavro::DeliveryLine::make();
    dependencies.usbDelegate = delegate;
    dependencies.serviceFactory = libkavro::makeServiceFactory();
    const auto wrapper = std::make_shared<libkavro::ConnectionServiceWrapper>(dependencies);

    libkavro::CameraInfo cameraInfo;
    cameraInfo.name = "Simulated Camera";
    cameraInfo.usb = true;
    const auto progress = std::make_shared<FinalUpdate>();
    wrapper->connect(cameraInfo, "libkavro-usb", nullptr, nullptr, nullptr, true, progress);
    // The size is checked first, so front() is not called on an empty vector when no final update
    // came.
    expect(progress->finals.size() == 1 && progress->finals.front().status == libkavro::ProgressUpdateStatus::SUCCESS,
           "the USB connect answers SUCCESS once");

    const auto connection = wrapper->getDelegate();
    expect(connection != nullptr, "the connection is there");
    if (connection) {
        const auto path = folder / "IMG_0001.JPG";
        // The hold lives to the end of this block, so it covers the download and the reading back.
        const auto hold = files->holdFile(path);
        expect(static_cast<bool>(hold), "the download's file is held");
        auto operation = libkavro::IPPTQOperationBuilder()
                             .operationCode(libkavro::IPPTOpCode::GetObject)
                             .arguments({handle})
                             .build(connection);
        operation->responseFileWriter = std::make_shared<libkavro::ResponseFileWriter>(path.string(), nullptr, false);
        const auto result = operation->executeTyped();
        expect(result && result->status == libkavro::QCommandResult::Status::SUCCESS, "GetObject succeeds");
        // Closed before the file is opened for reading, so that the comparison sees what the
        // writer has put out.
        operation->responseFileWriter->close();
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::vector<uint8_t> expected(object.size);
        // Makes the 300,000 bytes again from the same seed, 7, starting at offset 0. The vector
        // comparison below covers the length too, so a short file fails.
        simcam::fillSeeded(object.seed, 0, expected);
        expect(got == expected, "the downloaded bytes are the camera's");
    }
    expect(wrapper->disconnect(libkavro::DisconnectMethod::NORMAL).code == libkavro::ResultCode::SUCCESS,
           "the disconnect answers SUCCESS");
    return failures == 0 ? 0 : 1;
}

} // namespace

int main() {
    alarm(120); // a hang ends the program (SIGALRM), not the runner
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/kavro-ndebug-user-XXXXXX";
    if (!mkdtemp(name)) return 2;
    const std::filesystem::path folder(name);
    int code = 0;
    // An exception becomes exit code 1 here, so the folder is still removed below. Code 2 is kept
    // for a folder that could not be made.
    try {
        code = run(folder);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "FAILED: %s\n", error.what());
        code = 1;
    }
    std::error_code ignored;
    // The error_code overload does not throw for a file system error, so a failed clean-up leaves
    // the exit code as it was.
    std::filesystem::remove_all(folder, ignored);
    if (code == 0) std::puts("connected, downloaded and disconnected");
    return code;
}
