#include "TetherService.h"

#include "CameraNameLookup.h"
#include "CaptureSequence.h"
#include "LibkavroGlue.h"
#include "SendMessageToClient.h"
#include "foundation/IPPTCodeNames.h"
#include "settings/SettingService.h"

#include <algorithm>
#include <array>
#include <chrono>

using libkavro::IPPTEventCode;
using libkavro::IPPTPropCode;
using libkavro::SettingType;
using libkavro::SettingValue;

namespace {

// Exposure properties whose change makes the settings report due.
constexpr std::array watchedProperties{
    IPPTPropCode::LiveAperture,     IPPTPropCode::Aperture,          IPPTPropCode::ExposureTime,
    IPPTPropCode::LiveExposureTime, IPPTPropCode::LiveExposureOther, IPPTPropCode::LiveSensitivity,
};

void sendDeviceMessage(const char* name, const std::string& uuid, const std::string* deviceName) {
    DoDozORTable table;
    table.Set("device_id", std::make_unique<DoDozORString>(uuid));
    if (deviceName) table.Set("name", std::make_unique<DoDozORString>(*deviceName));
    SendMessageToClient(0, name, &table);
}

} // namespace

TetherService::TetherService(std::shared_ptr<libkavro::ConnectionServiceWrapper> connectionService,
                             std::shared_ptr<libkavro::USBCameraDelegate> delegate,
                             const std::filesystem::path& cacheDirectory, bool pollSettings)
    : TetherService(std::move(connectionService), std::move(delegate), ImageTransfer::openCacheRoot(cacheDirectory),
                    pollSettings) {}

TetherService::TetherService(std::shared_ptr<libkavro::ConnectionServiceWrapper> connectionService,
                             std::shared_ptr<libkavro::USBCameraDelegate> delegate,
                             std::shared_ptr<const CacheRoot> cache, bool pollSettings)
    : _connectionService(std::move(connectionService)),
      _delegate(std::move(delegate)),
      _cameraAccess(std::make_shared<CameraAccess>([this] { return _currentConnection(); })),
      _pollSettings(pollSettings),
      _imageTransfer(_cameraAccess, _delegate, std::move(cache)),
      _refresher({[this] { refreshCachedSetting(SettingType::FOCUS_MODE, _focusMode); },
                  [this] { refreshCachedSetting(SettingType::DRIVE_MODE, _driveMode); },
                  [this] { refreshCachedSetting(SettingType::FILE_FORMAT, _fileFormat); }}),
      _transfers({[this] { _imageTransfer.catchUp([this] { return _fileFormat.load(); }); }}, "transfer thread"),
      _connects({[this] { _retryConnect(); }}, "connect thread") {
    _settingsThread = libkavro::OwnedThread(libkavro::OwnedThread::application, "settings thread",
                                            [this] { updateCameraSettings(); });
    // No report arrives yet: the shell starts browsing after this. The callbacks own the gate, so a report that comes
    // after the service went still finds it.
    _delegate->callbacks.ptpEventReceived = [this, gate = _reportGate](libkavro::USBPTPEvent event) {
        _throughGate(gate, [&] { handlePtpEvent(event); });
    };
    _delegate->callbacks.cameraAdded = [this, gate = _reportGate](libkavro::USBCameraDelegate::Camera camera) {
        _throughGate(gate, [&] { handleCameraAdded(std::move(camera)); });
    };
    _delegate->callbacks.cameraRemoved = [this, gate = _reportGate](std::string uuid) {
        _throughGate(gate, [&] { handleCameraRemoved(std::move(uuid)); });
    };
}

TetherService::~TetherService() {
    // Emptying the transport's callbacks here would race with its threads reading them; closing the gate they hold
    // ends the service's part in them, once the reports already running have ended.
    _reportGate->close();
    {
        std::lock_guard lock(_retryMutex);
        _retriesStopped = true;
    }
    _retryWake.notify_all();
    _connects.stop();
    _refresher.stop();
    _transfers.stop();
    {
        std::lock_guard lock(_settingsThreadMutex);
        _stopSettingsThread = true;
    }
    _settingsThreadWake.notify_all();
    _settingsThread.release();
}

bool TetherService::ReportGate::enter() {
    std::lock_guard lock(_mutex);
    if (_closed) return false;
    ++_running;
    return true;
}

void TetherService::ReportGate::leave() {
    std::lock_guard lock(_mutex);
    if (--_running == 0) _left.notify_all();
}

void TetherService::ReportGate::close() {
    std::unique_lock lock(_mutex);
    _closed = true;
    _left.wait(lock, [this] { return _running == 0; });
}

// `gate` by value: the report's own reference keeps it while the report leaves, even if the callback that held it is
// replaced meanwhile.
template <typename Report>
void TetherService::_throughGate(std::shared_ptr<ReportGate> gate, Report report) {
    if (!gate->enter()) return;
    struct Leave {
        ReportGate& gate;
        ~Leave() { gate.leave(); }
    } leave{*gate};
    report();
}

std::shared_ptr<libkavro::ConnectionServiceWrapper> TetherService::_currentConnectionService() const {
    std::lock_guard lock(_connectionServiceMutex);
    return _connectionService;
}

std::shared_ptr<libkavro::ConnectionServiceImpl> TetherService::_currentConnection() const {
    const auto service = _currentConnectionService();
    return service ? service->getDelegate() : nullptr;
}

void TetherService::startBrowsing() { _delegate->startBrowsing(); }

void TetherService::handleCameraAdded(libkavro::USBCameraDelegate::Camera camera) {
    if (_isShutDown()) return;
    const auto model = lookupCameraName(camera.deviceName);
    if (!model) {
        logger->warn("TetherService: did not recognise camera model '{}'", camera.deviceName);
        return;
    }
    if (_cameraClaimed.exchange(true)) {
        logger->warn("TetherService: ignoring camera {} because we are already connected", camera.deviceName);
        return;
    }
    _connectInProgress = true;
    uint64_t generation = 0;
    {
        std::lock_guard lock(_retryMutex);
        generation = _retryGeneration;
    }
    {
        std::lock_guard connecting(_connectMutex);
        if (_connect(camera, *model)) return;
    }
    // Tried again off this thread: the transport reports the camera's removal on it.
    {
        std::lock_guard lock(_retryMutex);
        if (_retriesStopped || generation != _retryGeneration) return;
        _retryCamera.emplace(std::move(camera), *model);
    }
    _connects.mark(0);
}

bool TetherService::_connect(const libkavro::USBCameraDelegate::Camera& camera, libkavro::CameraModel model) {
    const auto service = _currentConnectionService();
    if (!service) return false;

    libkavro::CameraInfo info;
    info.name = camera.deviceName;
    info.model = model;
    info.protocol = libkavro::Protocol::IPPT;
    info.usb = true;
    logger->info("TetherService: connecting with libkavro..");
    const auto progress = std::make_shared<ProgressCallbackImpl>();
    service->connect(info, "libkavro-usb", nullptr, nullptr, nullptr, true, progress);

    const auto final = progress->finalUpdate();
    if (!final || final->code != libkavro::ResultCode::SUCCESS) {
        logger->error("TetherService: connection failed");
        _delegate->disconnect();
        return false;
    }
    logger->info("TetherService: connection successful");
    _cameraAnnounced = true;
    sendDeviceMessage("deviceAdded", camera.uuid, &camera.deviceName);
    refreshCachedSetting(SettingType::FOCUS_MODE, _focusMode);
    refreshCachedSetting(SettingType::FILE_FORMAT, _fileFormat);
    refreshCachedSetting(SettingType::DRIVE_MODE, _driveMode);
    // Objects the camera announced before this connect (to a program stopped mid-transfer, before an unplug) are
    // still offered: the transfer thread takes them now.
    doRequestObjectTransferSequence();
    _connectInProgress = false;
    return true;
}

void TetherService::setConnectRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds most) {
    std::lock_guard lock(_retryMutex);
    _firstRetryDelay = first;
    _mostRetryDelay = most;
}

void TetherService::_cancelRetries() {
    {
        std::lock_guard lock(_retryMutex);
        ++_retryGeneration;
        _retryCamera.reset();
    }
    _retryWake.notify_all();
}

void TetherService::_retryConnect() {
    std::unique_lock lock(_retryMutex);
    if (!_retryCamera) return;
    const auto [camera, model] = *_retryCamera;
    const uint64_t generation = _retryGeneration;
    const auto voided = [&] { return _retriesStopped || generation != _retryGeneration; };
    auto delay = _firstRetryDelay;
    for (int attempt = 1;; ++attempt) {
        if (_retryWake.wait_for(lock, delay, voided)) return;
        delay = std::min(delay * 2, _mostRetryDelay);
        lock.unlock();
        // A camera the transport no longer holds is not tried again: its removal ends the retries.
        const auto current = _delegate->currentCamera.get();
        bool reached = false;
        if (current && current->uuid == camera.uuid && current->deviceName == camera.deviceName) {
            std::lock_guard connecting(_connectMutex);
            lock.lock();
            const bool gone = voided();
            lock.unlock();
            if (gone) return;
            logger->info("TetherService: connecting again to {} (attempt {})", camera.deviceName, attempt + 1);
            reached = _connect(camera, model);
        }
        lock.lock();
        if (reached || !current || voided()) {
            if (!voided()) _retryCamera.reset();
            return;
        }
    }
}

void TetherService::handleCameraRemoved(std::string uuid) {
    if (_isShutDown() || !_cameraClaimed.load()) return;
    _cancelRetries();
    // The transport reports only the camera it holds, so the id is not compared with the claimed one's. A camera the
    // host never heard of (its connect never succeeded) is not reported gone either.
    if (_cameraAnnounced.exchange(false)) sendDeviceMessage("deviceRemoved", uuid, nullptr);
    if (const auto connection = _currentConnection()) connection->disconnectOnConnectionLoss();
    _cameraClaimed = false;
}

void TetherService::handlePtpEvent(libkavro::USBPTPEvent event) {
    if (_isShutDown()) return;
    const auto code = static_cast<IPPTEventCode>(event.code);
    if (code == IPPTEventCode::RequestObjectTransfer) {
        logger->info("TetherService: received RequestObjectTransfer");
        doRequestObjectTransferSequence();
        return;
    }
    if (code != IPPTEventCode::DevicePropChanged) return;
    const auto property = static_cast<IPPTPropCode>(event.param1 & 0xFFFF);
    if (std::find(watchedProperties.begin(), watchedProperties.end(), property) != watchedProperties.end()) {
        _settingsChanged = true;
    }
    // Read on the refresher's thread: this one delivers the camera's next events.
    if (property == IPPTPropCode::FocusMode) _refresher.mark(FOCUS_MODE_READ);
    if (property == IPPTPropCode::StillCaptureMode) _refresher.mark(DRIVE_MODE_READ);
    if (property == IPPTPropCode::FileFormat) _refresher.mark(FILE_FORMAT_READ);
}

void TetherService::refreshCachedSetting(SettingType type, std::atomic<SettingValue>& cachedValue) {
    const auto connection = _currentConnection();
    if (!connection) return;
    const auto settings = connection->getSettingService();
    if (!settings) return;
    const auto callback = std::make_shared<LibkavroCallback>();
    settings->getSetting(type, libkavro::Priority::HIGH, callback);
    if (!callback->waitForCall()) return;
    const auto result = callback->getResult();
    if (result.code == libkavro::ResultCode::SUCCESS && result.payload && result.payload->settingResult) {
        cachedValue = result.payload->settingResult->current;
    }
}

void TetherService::listDevices(int id, const DoDozOR*) {
    if (_isShutDown()) return;
    auto devices = std::make_unique<DoDozORTable>();
    // Only a camera this service recognised and claimed is one to the host: a device the transport holds but the
    // service could not name (another product of the maker's vendor id) is not listed.
    const auto camera = _delegate->currentCamera.get();
    if (camera && _cameraClaimed.load() && !_connectInProgress.load()) {
        auto entry = std::make_unique<DoDozORTable>();
        entry->Set("device_id", std::make_unique<DoDozORString>(camera->uuid));
        entry->Set("name", std::make_unique<DoDozORString>(camera->deviceName));
        devices->Set(std::make_unique<DoDozORNumber>(1), std::move(entry));
    }
    DoDozORTable table;
    table.Set("devices", std::move(devices));
    SendMessageToClient(id, "ok", &table);
}

void TetherService::connectDevice(int, const DoDozOR*) {
    if (_isShutDown()) return;
    _hostWantsConnection = true;
}

void TetherService::disconnectDevice(int, const DoDozOR*) {
    if (_isShutDown()) return;
    // The camera stays claimed: it is connected again only once the transport reports it removed and back.
    if (const auto connection = _currentConnection()) connection->disconnectOnConnectionLoss();
    _hostWantsConnection = false;
}

void TetherService::getDeviceInfo(int, const DoDozOR*) {}

void TetherService::idle() {}

void TetherService::doCapture(int, const DoDozOR*) {
    if (_isShutDown()) return;
    runCaptureSequence(*_cameraAccess, _focusMode.load(), _driveMode.load(),
                       [this] { return _cameraAccess->getSetting(SettingType::EXPOSURE_PROGRAM); });
}

void TetherService::shutdown() {
    _cancelRetries();
    const auto connection = _currentConnection();
    if (!connection) return;
    _shutDown = true;
    // A transfer under way may end with its image delivered and retired, within the program's bound on a stop.
    _imageTransfer.finish(std::chrono::seconds(2));
    // Left open, the session would still be the camera's when the next program comes: it closes with the program.
    if (!_cameraAccess->closeSession()) logger->warn("TetherService: the camera did not close its session");
    connection->disconnectOnConnectionLoss();
    std::lock_guard lock(_connectionServiceMutex);
    _connectionService.reset();
}

void TetherService::doRequestObjectTransferSequence() { _transfers.mark(0); }
