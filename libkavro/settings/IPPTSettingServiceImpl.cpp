#include "settings/IPPTSettingServiceImpl.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "connection/IPPTInfoServiceImpl.h"
#include "foundation/Logging.h"

namespace libkavro {

namespace {

CameraModel connectedModel(const std::shared_ptr<IPPTConnectionServiceImpl>& connection) {
    const auto infoService = connection ? connection->getInfoServiceImpl() : nullptr;
    return infoService ? infoService->getCameraModelDetails().model : CameraModel::UNKNOWN;
}

} // namespace

IPPTSettingServiceImpl::IPPTSettingServiceImpl(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                               const std::shared_ptr<DbService>& dbService)
    : SettingServiceImpl(dbService, connection ? connection->getQueueService() : nullptr, connection),
      _ipptConnection(connection),
      _cameraModel(connectedModel(connection)),
      _apertureStepSets{
          {1, ApertureSteps::ipptFullSteps}, {2, ApertureSteps::ipptHalfSteps}, {3, ApertureSteps::ipptThirdSteps}} {}

IPPTSettingServiceImpl::~IPPTSettingServiceImpl() { LogStream::debug(DefaultLogTag) << "Destructing setting service"; }

} // namespace libkavro
