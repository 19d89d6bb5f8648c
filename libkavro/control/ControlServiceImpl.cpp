#include "control/ControlServiceImpl.h"

#include "connection/ConnectionServiceImpl.h"

namespace libkavro {

ControlServiceImpl::ControlServiceImpl(const std::shared_ptr<ConnectionServiceImpl>& connection)
    : _connection(connection) {}

std::chrono::steady_clock::time_point ControlServiceImpl::getLastFrameTime() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(_lastFrameTime.load()));
}

uint16_t ControlServiceImpl::getLiveViewFps() const { return _liveViewFps; }

} // namespace libkavro
