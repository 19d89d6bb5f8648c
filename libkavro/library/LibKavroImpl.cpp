/*
 * Wires the library together and answers the application's calls on it. The constructor opens the
 * database, fills `_dependencies`, builds the connection entry from that record, installs the
 * process-wide logger and only then tidies the file store. Later calls read the same record or ask
 * the connection entry for its present connection, which may be missing. Protocol recording stands
 * apart: it is process-wide and uses no state of the object.
 */
#include "library/LibKavroImpl.h"

#include "connection/ConnectionServiceImpl.h"
#include "db/DbException.h"
#include "db/DbServiceImpl.h"
#include "library/LibraryServices.h"
#include "queue/engine/DeliveryLine.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/ptp/ProtocolRecording.h"

#include <fmt/format.h>

namespace libkavro {

namespace {

// Compared with `<=`, this means under two seconds: an age of 1.999999999 s still counts as live,
// 2 s does not.
constexpr std::chrono::nanoseconds LiveViewFrameMaxAge{1'999'999'999};

struct QueueLabel {
    Priority priority;
    const char* label;
};
// The row order is the order in the status text. A priority without a row here would not show up
// in it.
constexpr QueueLabel QueueLabels[] = {{Priority::REAL_TIME, "Rt "},
                                      {Priority::HIGH, "Hi "},
                                      {Priority::NORMAL, "No "},
                                      {Priority::LOW, "Lo "},
                                      {Priority::BACKGROUND, "Bg "}};

} // namespace

LibKavroImpl::LibKavroImpl(const std::string& databaseFolder, const std::string& storageFolder,
                           std::shared_ptr<LogClient> logClient, std::shared_ptr<NetworkClient>,
                           std::shared_ptr<FileServiceImpl> fileService, std::shared_ptr<CropClient> cropClient,
                           const std::map<FeatureFlag, std::set<CameraModel>>& featureFlags,
                           bool mediaObjectInfoBackgroundLoading, bool firmwareCheck,
                           std::shared_ptr<TransportFactory> transportFactory,
                           std::shared_ptr<USBCameraDelegate> usbDelegate, const Timing& timing) {
    auto dbService = std::make_shared<DbServiceImpl>(databaseFolder);
    // `initDB` reports failure through its result; the throw turns that into a failed
    // construction, so no library object exists without its database.
    if (!dbService->initDB()) throw dbapi::db_exception("Could not init Database");

    Configuration& configuration = _dependencies.configuration;
    configuration.firmwareCheck = firmwareCheck;
    configuration.mediaObjectInfoBackgroundLoading = mediaObjectInfoBackgroundLoading;
    configuration.databaseFolder = databaseFolder;
    configuration.storageFolder = storageFolder;
    configuration.featureFlags = featureFlags;

    // From here on the moved parameters are empty, so later lines must read these objects from
    // `_dependencies`.
    _dependencies.logClient = std::move(logClient);
    _dependencies.cropClient = std::move(cropClient);
    _dependencies.transportFactory = std::move(transportFactory);
    _dependencies.fileService = std::move(fileService);
    _dependencies.dbService = dbService;
    // Needs `fileService` to be set already, as it takes the store root from there; without a file
    // store it gets a default `StoreRoot`.
    _dependencies.toolService = std::make_shared<ToolServiceImpl>(
        dbService, storageFolder, _dependencies.fileService ? _dependencies.fileService->storeRoot() : StoreRoot());
    _dependencies.listenerLine = DeliveryLine::make();
    _dependencies.usbDelegate = std::move(usbDelegate);
    _dependencies.serviceFactory = makeServiceFactory();
    _dependencies.timing = timing;

    // Comes after the last assignment to `_dependencies`, so the wrapper is given a complete
    // record.
    _connectionServiceWrapper = std::make_shared<ConnectionServiceWrapper>(_dependencies);

    if (_dependencies.logClient) {
        setLogClient(_dependencies.logClient);
    } else {
        // Kept in a member because the process holds the logger only weakly: a local one would be
        // gone when the constructor returns.
        _defaultLogger = std::make_shared<DefaultLogger>(LogLevel::TRACE);
        setLogClient(_defaultLogger);
    }
    LogStream::debug(DefaultLogTag) << "libkavro initialized successfully";

    // Runs after the logger is installed, so that whatever these calls log can reach it.
    if (_dependencies.fileService) {
        _dependencies.fileService->purgeTempFiles();
        _dependencies.fileService->printStatistics();
    } else {
        LogStream::warn(DefaultLogTag)
            << "LibKavroImpl: no file store: the media catalogue neither lists nor downloads the camera's objects";
    }
}

LibKavroImpl::~LibKavroImpl() {
    setLogClient(nullptr);
    // Drops this object's share only: a caller that still holds the result of
    // `getConnectionService` keeps the wrapper alive.
    _connectionServiceWrapper.reset();
    // No event reaches a listener once the library object is gone: what waits is dropped here. A listener running
    // now (this may be its own thread) is not waited for; it holds what it needs.
    _dependencies.listenerLine->close();
}

std::shared_ptr<ConnectionService> LibKavroImpl::getConnectionService() { return _connectionServiceWrapper; }

// Without a connection the status keeps its default values; without a queue or control service
// just that service's part does.
DebugStatus LibKavroImpl::getDebugStatus() {
    DebugStatus status;
    const auto connection = _connectionServiceWrapper->getDelegate();
    if (!connection) return status;
    if (const auto queue = connection->getQueueService()) {
        // Queue sizes 0, 2, 5, 0 and 1 with a last duration of 12 give "Rt 0|Hi 2|No 5|Lo 0|Bg
        // 1|12MS".
        for (const auto& [priority, label] : QueueLabels) {
            status.queueStatus += fmt::format("{}{}|", label, queue->getQueueSizeByPriority(priority));
        }
        status.queueStatus += fmt::format("{}MS", connection->getLastOperationDuration());
    }
    if (const auto control = connection->getControlService()) {
        const auto age = std::chrono::steady_clock::now() - control->getLastFrameTime();
        status.liveViewFps = control->getLiveViewFps();
        // Both conditions must hold: with the last frame 3 s old and a rate of 25, live view
        // counts as inactive although `liveViewFps` still says 25.
        status.liveViewActive = age <= LiveViewFrameMaxAge && status.liveViewFps != 0;
    }
    return status;
}

// The callback is dropped without being called, so a caller must not wait for it.
Result LibKavroImpl::startEppnDiscovery(std::shared_ptr<DiscoveryCallback>) {
    return Result(ResultCode::SUCCESS, makeResultPayload());
}

void LibKavroImpl::stopEppnDiscovery() {}

std::shared_ptr<ToolServiceImpl> LibKavroImpl::getToolService() { return _dependencies.toolService; }

// Each call makes a new object over the shared database service.
std::shared_ptr<PtpUtils> LibKavroImpl::getPtpUtils() { return makePtpUtils(_dependencies.dbService); }

std::string LibKavroImpl::getVersion() { return "17.0.0"; }

// Static, so recording can be switched on before a library object exists.
void LibKavroImpl::activateRecording(std::optional<std::string> basePath) {
    ProtocolRecording::activate(std::move(basePath));
}

std::optional<std::string> LibKavroImpl::getRecordingBasePath() { return ProtocolRecording::basePath(); }

} // namespace libkavro
