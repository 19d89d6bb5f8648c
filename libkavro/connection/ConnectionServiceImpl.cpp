#include "connection/ConnectionServiceImpl.h"

#include "connection/DeadlineWatch.h"
#include "connection/EventService.h"
#include "connection/IPPTInfoServiceImpl.h"
#include "db/DbConstants.h"
#include "db/PObject.h"
#include "foundation/LibraryMutex.h"
#include "foundation/Logging.h"
#include "foundation/OwnedThread.h"
#include "foundation/ServingThread.h"
#include "foundation/Version.h"
#include "queue/engine/CompletionRegistry.h"
#include "queue/engine/QCommand.h"
#include "queue/engine/QueueServiceImpl.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace libkavro {

namespace {

// Clean-ups running on this thread: a disconnect made from application code one of them runs must not wait for it.
thread_local int cleanUpsOnThisThread = 0;

std::string textColumn(DataMap& row, const std::string& column) {
    const auto found = row.find(column);
    if (found == row.end() || found->second.type() != dbapi::Value::Type::STRING) return "";
    return found->second.string_value();
}

} // namespace

ConnectionServiceImpl::ConnectionServiceImpl(Dependencies dependencies) : _dependencies(std::move(dependencies)) {}

ConnectionServiceImpl::~ConnectionServiceImpl() {
    LogStream::debug(DefaultLogTag) << "Destructing ConnectionServiceImpl";
    ConnectionServiceImpl::cleanUp();
}

void ConnectionServiceImpl::connect(const CameraInfo& info, std::string clientName,
                                    std::shared_ptr<EventListener> eventListener,
                                    std::shared_ptr<StreamListener> streamListener,
                                    std::shared_ptr<EAPTPTransport> transport, bool skipInitialisation,
                                    std::shared_ptr<ProgressCallback> callback) {
    if (!callback) {
        LogStream::error(DefaultLogTag) << "Connect called without callback - no way to communicate results";
        return;
    }
    const auto progress = [&callback](int percent) {
        callback->progress(static_cast<uint16_t>(std::clamp(percent, 0, int{UINT16_MAX})));
    };
    Result result(ResultCode::CONNECTION_FAILED);
    try {
        result = connectWithProgress(info, clientName, std::move(eventListener), std::move(streamListener),
                                     std::move(transport), skipInitialisation, progress);
    } catch (const LibkavroException& error) {
        result = abortConnect(error.getResult().code, error.what());
    } catch (const std::exception& error) {
        result = abortConnect(ResultCode::CONNECTION_FAILED, error.what());
    }
    if (result.code != ResultCode::SUCCESS) {
        callback->fail(result.code, result.message.value_or(""));
    } else {
        callback->succeed(uint16_t{100});
    }
}

ConnectionState ConnectionServiceImpl::getConnectionState() { return _state; }

std::shared_ptr<MediaService> ConnectionServiceImpl::getMediaService() {
    std::lock_guard lock(_servicesMutex);
    return _slots.mediaService;
}

std::shared_ptr<SettingService> ConnectionServiceImpl::getSettingService() {
    std::lock_guard lock(_servicesMutex);
    return _slots.settingService;
}

std::shared_ptr<ControlService> ConnectionServiceImpl::getControlService() {
    std::lock_guard lock(_servicesMutex);
    return _slots.controlService;
}

std::shared_ptr<FileServiceImpl> ConnectionServiceImpl::getFileService() { return _dependencies.fileService; }

std::shared_ptr<InfoService> ConnectionServiceImpl::getInfoService() { return getInfoServiceImpl(); }

std::shared_ptr<IPPTInfoServiceImpl> ConnectionServiceImpl::getInfoServiceImpl() {
    std::lock_guard lock(_servicesMutex);
    return _slots.infoService;
}

std::shared_ptr<QueueServiceImpl> ConnectionServiceImpl::getQueueService() {
    std::lock_guard lock(_servicesMutex);
    return _slots.queueService;
}

std::shared_ptr<EventService> ConnectionServiceImpl::getEventService() {
    std::lock_guard lock(_servicesMutex);
    return _slots.eventService;
}

std::shared_ptr<Transport> ConnectionServiceImpl::getEventTransport() {
    std::lock_guard lock(_servicesMutex);
    return _slots.eventTransport;
}

void ConnectionServiceImpl::_setQueueService(std::shared_ptr<QueueServiceImpl> queueService) {
    std::lock_guard lock(_servicesMutex);
    if (queueService) _slots.queueService = std::move(queueService);
}

void ConnectionServiceImpl::_setInfoService(std::shared_ptr<IPPTInfoServiceImpl> infoService) {
    std::lock_guard lock(_servicesMutex);
    if (infoService) _slots.infoService = std::move(infoService);
}

void ConnectionServiceImpl::_setEventService(std::shared_ptr<EventService> eventService) {
    std::lock_guard lock(_servicesMutex);
    if (eventService) _slots.eventService = std::move(eventService);
}

void ConnectionServiceImpl::_setMediaService(std::shared_ptr<MediaService> mediaService) {
    std::lock_guard lock(_servicesMutex);
    if (mediaService) _slots.mediaService = std::move(mediaService);
}

void ConnectionServiceImpl::_setSettingService(std::shared_ptr<SettingService> settingService) {
    std::lock_guard lock(_servicesMutex);
    if (settingService) _slots.settingService = std::move(settingService);
}

void ConnectionServiceImpl::_setControlService(std::shared_ptr<ControlService> controlService) {
    std::lock_guard lock(_servicesMutex);
    if (controlService) _slots.controlService = std::move(controlService);
}

void ConnectionServiceImpl::_setEventTransport(std::shared_ptr<Transport> eventTransport) {
    std::lock_guard lock(_servicesMutex);
    _slots.eventTransport = std::move(eventTransport);
}

void ConnectionServiceImpl::_setCameraConfiguration(CameraConfiguration configuration) {
    std::lock_guard lock(_servicesMutex);
    _slots.connectedCamera.cameraConfiguration = std::move(configuration);
}

Result ConnectionServiceImpl::abortConnect(ResultCode code, const std::string& text) {
    LogStream::error(DefaultLogTag) << "Aborting connection attempt due an error: " << text;
    cleanUp();
    return Result(code, std::nullopt, text);
}

void ConnectionServiceImpl::cleanUp() {
    ++_cleanUpsRunning; // before the state changes, so that a loss reported meanwhile finds a clean-up running
    ++cleanUpsOnThisThread;
    LogStream::debug(DefaultLogTag) << "cleaning up Connection";
    _state = ConnectionState::NOT_CONNECTED;
    _wakeRetries();
    std::shared_ptr<EventService> eventService;
    std::shared_ptr<ControlService> controlService;
    std::shared_ptr<QueueServiceImpl> queueService;
    std::shared_ptr<Transport> eventTransport;
    {
        std::lock_guard lock(_servicesMutex);
        eventService = _slots.eventService;
        controlService = _slots.controlService;
        queueService = std::move(_slots.queueService); // the services hold it weakly: dropping it ends their reads
        eventTransport = _slots.eventTransport;
    }
    if (eventTransport) eventTransport->close(); // also before an event service exists, as a connect ends
    if (eventService) eventService->stop();
    if (controlService) controlService->stop();
    if (queueService) queueService->stop();
    // Ended while the queue is still held here: a keep-alive pass that holds the queue must not let go of its last
    // owner, whose stop joins the queue's worker, which may be this very thread joining the keep-alive worker.
    _keepAliveWorker.end();
    queueService.reset();
    --cleanUpsOnThisThread;
    --_cleanUpsRunning;
    _wakeEndingWaiters();
}

bool ConnectionServiceImpl::_endingUnderWay() const {
    return _cleanUpsRunning > 0 || _state == ConnectionState::DISCONNECTING || _lossesUntold > 0;
}

void ConnectionServiceImpl::_wakeEndingWaiters() {
    { const std::lock_guard lock(_endingMutex); } // a waiter between its test and its wait is woken all the same
    _endingSettled.notify_all();
}

void ConnectionServiceImpl::awaitEnding(const std::function<void()>& pastGrace) {
    if (!_endingUnderWay()) return;
    // The clean-up joins the connection's threads (the task queue's worker, the keep-alive worker, the frame
    // worker, the event thread) and may itself run on one of the library's threads; some of them run application
    // code it then waits for. Called there, inside a clean-up or under a library lock, waiting would wait for
    // itself: the call answers at once, and the clean-up under way ends the connection all the same.
    if (OwnedThread::onLibraryThread() || onServingThread() || cleanUpsOnThisThread > 0 ||
        lock_rule::heldByThisThread() > 0) {
        LogStream::debug(DefaultLogTag) << "Disconnect does not wait for the clean-up under way on this thread";
        return;
    }
    bool graceOver = false; // guarded by `_endingMutex`
    const auto start = _dependencies.timing.readNow();
    const DeadlineWatch grace(_dependencies.timing, _dependencies.timing.disconnectGrace,
                              [this, &graceOver, &pastGrace] {
                                  pastGrace();
                                  {
                                      const std::lock_guard lock(_endingMutex);
                                      graceOver = true;
                                  }
                                  _endingSettled.notify_all();
                              });
    LogStream::debug(DefaultLogTag) << "Disconnect waits for the clean-up under way";
    std::unique_lock lock(_endingMutex); // released before the watch is joined: its end takes the lock
    if (grace.watching()) {
        _endingSettled.wait(lock, [&] { return graceOver || !_endingUnderWay(); });
    } else {
        // No thread could watch the grace: this one looks at the clock between its waits.
        while (!_endingSettled.wait_for(lock, _dependencies.timing.keepAlivePass, [&] { return !_endingUnderWay(); })) {
            if (_dependencies.timing.readNow() - start < _dependencies.timing.disconnectGrace) continue;
            lock.unlock();
            pastGrace();
            lock.lock();
            graceOver = true;
            break;
        }
    }
    if (!graceOver) return;
    // The clean-up may still be held, and would tell the loss only once it ends: after this answer, and after a
    // connect the application makes next. So the loss is told from here, and the answer waits for its telling to
    // begin (a completion thread starting, never the listener itself).
    auto tell = std::exchange(_untoldLoss, nullptr);
    lock.unlock();
    if (tell) {
        // At the thread limit the telling would wait for a thread while this answer waits for it: it is told here.
        const CompletionRegistry::RunHereIfNoThread here;
        detail::runOnCompletionThread(std::move(tell));
    }
    lock.lock();
    _endingSettled.wait(lock, [&] { return _lossesUntold == 0; });
}

void ConnectionServiceImpl::_postUntoldLoss() {
    std::function<void()> tell;
    {
        const std::lock_guard lock(_endingMutex);
        tell = std::exchange(_untoldLoss, nullptr);
    }
    if (tell) detail::runOnCompletionThread(std::move(tell));
}

void ConnectionServiceImpl::_lossTellingBegins() {
    {
        const std::lock_guard lock(_endingMutex);
        --_lossesUntold;
    }
    _endingSettled.notify_all();
}

DataPhaseBounds ConnectionServiceImpl::getDataPhaseBounds() const {
    const Timing& timing = _dependencies.timing;
    return DataPhaseBounds{timing.dataPhaseDeadline, timing.downloadMinimumRate, timing.downloadAllowance,
                           timing.dataOutAnswerWait, timing.dataPhaseSilence};
}

namespace {

bool retriesBusyCamera(ConnectionState state) {
    return state == ConnectionState::CONNECTING || state == ConnectionState::MEDIA_INDEXING ||
           state == ConnectionState::CONNECTED;
}

} // namespace

bool ConnectionServiceImpl::waitBeforeRetry(std::chrono::milliseconds delay) {
    std::unique_lock lock(_retryMutex);
    return !_stateLeft.wait_for(lock, delay, [this] { return !retriesBusyCamera(_state); });
}

void ConnectionServiceImpl::_wakeRetries() {
    { const std::lock_guard lock(_retryMutex); } // a waiter between its test and its wait is woken all the same
    _stateLeft.notify_all();
}

uint32_t ConnectionServiceImpl::incrementOperationCount(std::string key) {
    std::lock_guard lock(_operationCountsMutex);
    return ++_operationCounts[std::move(key)];
}

void ConnectionServiceImpl::fireEvent(EventType type, std::optional<std::string> message,
                                      std::optional<LoadingProgressInfo> progress) {
    if (const auto eventService = getEventService()) {
        eventService->fireEventToListener(type, std::move(message), std::move(progress));
    }
}

Result ConnectionServiceImpl::validateCameraTypeAndFirmware(const std::string& model, const std::optional<std::string>&,
                                                            const std::optional<std::string>& firmware) {
    std::optional<DataMap> row;
    if (_dependencies.dbService) {
        try {
            PObject camera(_dependencies.dbService, TABLE_NAME_CAMERA_MODELS);
            camera.fetchByHashedKey(model);
            if (camera.hasData()) row = camera.getDataMap();
        } catch (const std::exception& error) {
            LogStream::error(DefaultLogTag) << "Could not read the camera models: " << error.what();
        }
    }
    if (!row) {
        LogStream::error(DefaultLogTag) << "Camera model is not supported: " << model;
        return Result(ResultCode::CAMERA_MODEL_NOT_SUPPORTED, makeResultPayload());
    }
    if (!firmware || !_dependencies.configuration.firmwareCheck) return Result(ResultCode::SUCCESS);

    const std::string minimum = textColumn(*row, COL_MIN_FIRMWARE);
    const std::string maximum = textColumn(*row, COL_MAX_FIRMWARE);
    const Version version(*firmware);
    // An unordered comparison (a side that does not parse) is neither below nor above.
    if (!minimum.empty() && (version <=> Version(minimum)) == std::partial_ordering::less) {
        LogStream::error(DefaultLogTag) << "Camera firmware is lower than minimum: " << minimum;
        return Result(ResultCode::FIRMWARE_TOO_OLD, std::nullopt, "min supported: " + minimum);
    }
    if (!maximum.empty() && (version <=> Version(maximum)) == std::partial_ordering::greater) {
        LogStream::error(DefaultLogTag) << "Camera firmware is higher than maximum: " << maximum;
        return Result(ResultCode::FIRMWARE_TOO_NEW, std::nullopt, "max supported: " + maximum);
    }
    return Result(ResultCode::SUCCESS);
}

void ConnectionServiceImpl::enqueueKeepAliveTask() {
    const auto queue = getQueueService();
    if (!queue) {
        LogStream::error(DefaultLogTag) << "Error QueueService is null. Can not enqueue KeepAlive Task.";
        return;
    }
    if (queue->hasKeepAliveTask()) return;
    const auto task = createKeepAliveTask();
    if (!task) return;
    LogStream::trace(DefaultLogTag) << "Keepalive Command created (ID: " << task->id << ")";
    queue->getQHandler()->add(task);
}

void ConnectionServiceImpl::setListener(std::shared_ptr<EventListener> eventListener,
                                        std::shared_ptr<StreamListener> streamListener) {
    std::lock_guard lock(_servicesMutex);
    _slots.eventListener = std::move(eventListener);
    _slots.streamListener = std::move(streamListener);
}

void ConnectionServiceImpl::storeCameraInfo(const CameraInfo& info) {
    std::lock_guard lock(_servicesMutex);
    _slots.connectedCamera = ConnectedCamera{info.name, info.address, info.protocol, CameraConfiguration{}, info.usb};
}

void ConnectionServiceImpl::startKeepAliveWorker(std::chrono::milliseconds interval,
                                                 std::chrono::milliseconds timeout) {
    _keepAliveWorker.start(weak_from_this(), _dependencies.timing, interval, timeout);
}

void ConnectionServiceImpl::waitForKeepaliveThread() { _keepAliveWorker.stop(); }

void ConnectionServiceImpl::updateLastCommunicationTime() {
    _lastCommunicationTime = _dependencies.timing.readNow().time_since_epoch().count();
}

int64_t ConnectionServiceImpl::getTimeSinceLastCommunication() const {
    return getTimeSinceLastCommunication(_dependencies.timing.readNow());
}

int64_t ConnectionServiceImpl::getTimeSinceLastCommunication(Timing::Clock::time_point now) const {
    const Timing::Clock::time_point last{Timing::Clock::duration(_lastCommunicationTime.load())};
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
}

void ConnectionServiceImpl::disconnectOnConnectionLoss() {
    // A listener may drop the last owner from the loss callback: the connection stays alive for this run.
    const auto self = weak_from_this().lock();
    ConnectionState state = _state;
    do {
        if (state == ConnectionState::DISCONNECTING || _cleanUpsRunning > 0) return;
    } while (!_state.compare_exchange_weak(state, ConnectionState::DISCONNECTING));
    _wakeRetries();
    LogStream::debug(DefaultLogTag) << "Disconnecting due to connection loss..";

    std::shared_ptr<EventListener> listener;
    {
        std::lock_guard lock(_servicesMutex);
        listener = _slots.eventListener;
    }
    // Cleaned up first (a listener that connects again finds the channels closed), and told on a completion thread:
    // this may be the task queue's worker, and a listener that asks for anything and waits would otherwise hold the
    // clean-up and every answer behind it. Kept until then, so that a disconnect that stops waiting for a held
    // clean-up tells it before it answers.
    if (listener) {
        const std::lock_guard lock(_endingMutex);
        // One kept already (a report right after a clean-up ended) tells this listener of the loss.
        if (!_untoldLoss) {
            _untoldLoss = [connection = weak_from_this(), listener = std::move(listener)] {
                if (const auto held = connection.lock()) held->_lossTellingBegins();
                try {
                    listener->event(Event{EventType::CAMERA_CONNECTION_LOST, std::nullopt, std::nullopt});
                } catch (const std::exception& error) {
                    LogStream::error(DefaultLogTag) << "Event listener failed on connection loss: " << error.what();
                }
            };
            if (self) ++_lossesUntold; // else the telling cannot find the connection to count itself out
        }
    }
    // A transaction that found the channel broken may run under a library lock (a connect's listing holds the
    // catalogue's): the clean-up joins the queue's worker, which may be waiting for that lock, so it then runs on a
    // completion thread of its own, the connection kept alive until it ends. So too on a serving thread (the
    // queue's worker): the clean-up joins the live-view worker, whose frame listener may wait for the answer of
    // the very task this thread is serving.
    if (self && (lock_rule::heldByThisThread() > 0 || onServingThread())) {
        detail::runOnCompletionThread([self] {
            self->cleanUp();
            self->_postUntoldLoss();
        });
        return;
    }
    cleanUp();
    _postUntoldLoss();
}

CameraModel ConnectionServiceImpl::getCameraModel() const {
    std::shared_ptr<IPPTInfoServiceImpl> infoService;
    {
        std::lock_guard lock(_servicesMutex);
        infoService = _slots.infoService;
    }
    return infoService ? infoService->getCameraModelDetails().model : CameraModel::UNKNOWN;
}

std::string ConnectionServiceImpl::getCameraName() const {
    std::lock_guard lock(_servicesMutex);
    return _slots.connectedCamera.name;
}

std::string ConnectionServiceImpl::getCameraAddress() const {
    std::lock_guard lock(_servicesMutex);
    return _slots.connectedCamera.address;
}

Protocol ConnectionServiceImpl::getCameraProtocol() const {
    std::lock_guard lock(_servicesMutex);
    return _slots.connectedCamera.protocol;
}

CameraConfiguration ConnectionServiceImpl::getCameraConfig() const {
    std::lock_guard lock(_servicesMutex);
    return _slots.connectedCamera.cameraConfiguration;
}

bool ConnectionServiceImpl::hasCameraFlag(CameraFlag flag) const {
    std::lock_guard lock(_servicesMutex);
    return _slots.connectedCamera.cameraConfiguration.hasFlag(flag);
}

bool ConnectionServiceImpl::isCableConnection() const {
    std::lock_guard lock(_servicesMutex);
    return _slots.connectedCamera.cable;
}

bool ConnectionServiceImpl::isFeatureFlagSet(FeatureFlag flag) const {
    const auto& flags = _dependencies.configuration.featureFlags;
    const auto found = flags.find(flag);
    if (found == flags.end()) return false;
    return found->second.empty() || found->second.count(getCameraModel()) > 0;
}

} // namespace libkavro
