/*
 * Keeps the state that threads share on a vendor PTP connection, and ends that connection either
 * by a clean-up or by cutting short a connect under way. Channels and vendor services are swapped
 * or copied under `_servicesMutex`, the device info under `_deviceInfoMutex`, and transports are
 * closed only after the lock is released. The connect publishes its channel, queue and services
 * through the underscore methods, and other threads fetch them through the getters.
 */
#include "connection/IPPTConnectionServiceImpl.h"

#include "connection/IPPTInfoServiceImpl.h"
#include "connection/ServiceFactory.h"
#include "db/CameraConfigurationTable.h"
#include "foundation/Logging.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/ptp/IPPTQOperationBuilder.h"

#include <algorithm>

namespace libkavro {

namespace {

bool isSpecialModel(CameraModel model) {
    // Inclusive at both ends and based on the enumerators' values: with models 23 to 28, 28 is
    // special and 29 is not. An enumerator later given a value in between would become special
    // too.
    return model >= CameraModel::KAVRO_ZEMPO && model <= CameraModel::KAVRO_MULDEX;
}

} // namespace

IPPTConnectionServiceImpl::IPPTConnectionServiceImpl(Dependencies dependencies)
    : ConnectionServiceImpl(std::move(dependencies)) {}

void IPPTConnectionServiceImpl::cleanUp() {
    _sessionId = 0;
    if (_dependencies.usbDelegate) _dependencies.usbDelegate->disconnect();
    // Before the queue is stopped: its worker may wait in a read that a camera feeds a byte at a time, and the
    // stop waits for the worker.
    if (const auto command = getCommandTransport()) command->close();
    ConnectionServiceImpl::cleanUp();
}

std::shared_ptr<QTask> IPPTConnectionServiceImpl::createKeepAliveTask() {
    const auto queue = getQueueService();
    if (!queue) return nullptr;
    // `sharedIPPT()` needs a shared pointer that already owns this connection, so this cannot be
    // called from a constructor.
    auto operation = IPPTQOperationBuilder().operationCode(IPPTOpCode::KAKeepSessionActive).build(sharedIPPT());
    return queue->createQTask({std::move(operation)}, Priority::HIGH, QTask::Tag::KEEP_ALIVE);
}

std::shared_ptr<Transport> IPPTConnectionServiceImpl::getCommandTransport() {
    std::lock_guard lock(_servicesMutex);
    return _commandTransport;
}

// `fetch_add` returns the value before the addition, so the first id is 0; after 0xFFFFFFFF the
// unsigned counter wraps to 0 again.
uint32_t IPPTConnectionServiceImpl::getNextTransactionId() { return _transactionId.fetch_add(1); }

bool IPPTConnectionServiceImpl::isOperationSupported(IPPTOpCode code) const {
    std::lock_guard lock(_deviceInfoMutex);
    const auto& supported = _deviceInfo.operationsSupported;
    return std::find(supported.begin(), supported.end(), static_cast<uint16_t>(code)) != supported.end();
}

void IPPTConnectionServiceImpl::setDeviceInfoData(std::span<const uint8_t> bytes) {
    IPPTDeviceInfo parsed = parseIPPTDeviceInfo(bytes); // throws before anything is replaced
    std::lock_guard lock(_deviceInfoMutex);
    _deviceInfo = std::move(parsed);
}

IPPTDeviceInfo IPPTConnectionServiceImpl::getDeviceInfo() const {
    std::lock_guard lock(_deviceInfoMutex);
    return _deviceInfo;
}

void IPPTConnectionServiceImpl::determineSpecialCameraBehaviour(const std::string& modelName) {
    // Without a tool service both flags keep their values, false unless an earlier call set them.
    // With one, an ordinary model also clears flags left by a special one.
    if (!_dependencies.toolService) return;
    const bool special = isSpecialModel(_dependencies.toolService->getCameraModel(modelName));
    _requestDataPhaseFlag = special;
    _propertyD010AsUint32 = special;
}

void IPPTConnectionServiceImpl::_setCommandTransport(std::shared_ptr<Transport> commandTransport) {
    bool ended = false;
    {
        std::lock_guard lock(_servicesMutex);
        _commandTransport = commandTransport;
        // Read in the same locked section that publishes the channel. If `endConnectAttempt` set
        // its mark first, the channel is closed below; if it comes later, it finds the channel
        // already published and closes it itself when it ends a connect.
        ended = _connectEnded;
    }
    if (ended && commandTransport) commandTransport->close();
}

bool IPPTConnectionServiceImpl::_connectWasEnded() const {
    std::lock_guard lock(_servicesMutex);
    return _connectEnded;
}

void IPPTConnectionServiceImpl::endConnectAttempt() {
    {
        // Before the connect has started (or once it has failed) only the mark is left: a connect finds it once it is
        // CONNECTING, and a failed one has ended its transports itself.
        std::lock_guard lock(_servicesMutex);
        _connectEnded = true;
    }
    ConnectionState state = _state;
    // A failed exchange reloads `state`, so the test runs again on the fresh value. If the connect
    // reaches CONNECTED between the load and the exchange, the exchange fails, the test sees
    // CONNECTED and the connection is left alone.
    do {
        if (state != ConnectionState::CONNECTING && state != ConnectionState::MEDIA_INDEXING) return;
    } while (!_state.compare_exchange_weak(state, ConnectionState::DISCONNECTING));
    // Comes after the state change, so that whatever wakes here no longer finds the attempt
    // CONNECTING.
    _wakeRetries();
    std::shared_ptr<Transport> command;
    std::shared_ptr<Transport> event;
    {
        // The copies keep both transports alive while they are closed, and closing them outside
        // the lock keeps the getters from waiting on it.
        std::lock_guard lock(_servicesMutex);
        command = _commandTransport;
        event = _slots.eventTransport;
    }
    if (command) command->close();
    if (event) event->close();
    if (_dependencies.usbDelegate) _dependencies.usbDelegate->disconnect();
}

std::shared_ptr<IPPTMediaServiceImpl> IPPTConnectionServiceImpl::getIPPTMediaService() const {
    std::lock_guard lock(_servicesMutex);
    return _ipptMediaService;
}

std::shared_ptr<IPPTSettingServiceImpl> IPPTConnectionServiceImpl::getIPPTSettingService() const {
    std::lock_guard lock(_servicesMutex);
    return _ipptSettingService;
}

std::shared_ptr<IPPTControlServiceImpl> IPPTConnectionServiceImpl::getIPPTControlService() const {
    std::lock_guard lock(_servicesMutex);
    return _ipptControlService;
}

void IPPTConnectionServiceImpl::_publish(const CreatedMediaService& media) {
    std::lock_guard lock(_servicesMutex);
    // An empty result leaves the previously published pair in place. Otherwise both pointers
    // change under one lock, so the face and the vendor class never come from different services;
    // the two overloads below follow the same rule.
    if (!media.service) return;
    _slots.mediaService = media.service;
    _ipptMediaService = media.vendor;
}

void IPPTConnectionServiceImpl::_publish(const CreatedSettingService& settings) {
    std::lock_guard lock(_servicesMutex);
    if (!settings.service) return;
    _slots.settingService = settings.service;
    _ipptSettingService = settings.vendor;
}

void IPPTConnectionServiceImpl::_publish(const CreatedControlService& control) {
    std::lock_guard lock(_servicesMutex);
    if (!control.service) return;
    _slots.controlService = control.service;
    _ipptControlService = control.vendor;
}

std::shared_ptr<QueueServiceImpl> IPPTConnectionServiceImpl::_startQueueService() {
    auto queue = std::make_shared<QueueServiceImpl>();
    // Started before it is published, so a thread that fetches the queue never gets one that has
    // yet to be started.
    queue->start();
    _setQueueService(queue);
    return queue;
}

// The order follows what each step needs: the info service is built on the queue, and the
// configuration is looked up from the info service's model details.
void IPPTConnectionServiceImpl::_startQueueAndInfoService() {
    const auto queue = _startQueueService();
    // Built outside the services' lock: the service asks the connection for its cable flag.
    auto infoService =
        std::make_shared<IPPTInfoServiceImpl>(sharedIPPT(), queue, _dependencies.toolService, getCameraName());
    _setInfoService(infoService);
    _setCameraConfiguration(getConfiguration(infoService->getCameraModelDetails()));
}

} // namespace libkavro
