#include "connection/ConnectionServiceImpl.h"

#include "foundation/Logging.h"

#include <chrono>

namespace libkavro {

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

ConnectionServiceImpl::ConnectionServiceImpl(Dependencies dependencies) : _dependencies(std::move(dependencies)) {}

ConnectionState ConnectionServiceImpl::getConnectionState() { return _state; }

std::shared_ptr<Transport> ConnectionServiceImpl::getEventTransport() { return _eventTransport; }

uint32_t ConnectionServiceImpl::incrementOperationCount(std::string key) {
    std::lock_guard lock(_operationCountsMutex);
    return ++_operationCounts[std::move(key)];
}

void ConnectionServiceImpl::disconnectOnConnectionLoss() {
    if (_state.exchange(ConnectionState::DISCONNECTING) == ConnectionState::DISCONNECTING) return;
    LogStream::debug(DefaultLogTag) << "Disconnecting due to connection loss..";
}

bool ConnectionServiceImpl::isFeatureFlagSet(FeatureFlag flag) const {
    const auto& flags = _dependencies.configuration.featureFlags;
    const auto found = flags.find(flag);
    if (found == flags.end()) return false;
    return found->second.empty() || found->second.count(getCameraModel()) > 0;
}

CameraModel ConnectionServiceImpl::getCameraModel() const { return CameraModel::UNKNOWN; }

void ConnectionServiceImpl::updateLastCommunicationTime() { _lastCommunicationTime = nowMs(); }

int64_t ConnectionServiceImpl::getTimeSinceLastCommunication() const { return nowMs() - _lastCommunicationTime; }

} // namespace libkavro
