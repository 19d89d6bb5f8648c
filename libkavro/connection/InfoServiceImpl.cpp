/*
 * Answers without touching the camera: an upload or credentials request queues no task, and a
 * model name is looked up through a tool service held only weakly.
 */
#include "connection/InfoServiceImpl.h"

#include "foundation/Logging.h"

namespace libkavro {

InfoServiceImpl::InfoServiceImpl(std::shared_ptr<ToolService> toolService) : _toolService(toolService) {}

InfoServiceImpl::~InfoServiceImpl() { LogStream::debug(DefaultLogTag) << "Destructing InfoServiceImpl"; }

std::shared_ptr<Task> InfoServiceImpl::uploadFirmware(const std::string&, const std::string&,
                                                      std::shared_ptr<ProgressCallback>) {
    return nullptr;
}

std::shared_ptr<Task> InfoServiceImpl::getWifiCredentials(std::shared_ptr<ResultCallback> callback) {
    if (callback) callback->result(Result(ResultCode::OPERATION_NOT_SUPPORTED, makeResultPayload()));
    return nullptr;
}

Camera InfoServiceImpl::lookupCamera(const std::string& modelName) const {
    // The locked pointer keeps the tool service alive until the lookup returns, even if its last
    // other owner lets go meanwhile.
    const auto toolService = _toolService.lock();
    if (!toolService) return Camera{};
    return toolService->getCamera(modelName);
}

} // namespace libkavro
