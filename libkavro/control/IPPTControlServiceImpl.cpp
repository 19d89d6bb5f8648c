#include "control/IPPTControlServiceImpl.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "connection/InfoServiceImpl.h"

namespace libkavro {

IPPTControlServiceImpl::IPPTControlServiceImpl(std::shared_ptr<IPPTConnectionServiceImpl> connection,
                                               std::shared_ptr<StreamListener>& streamListener,
                                               std::shared_ptr<InfoServiceImpl>& infoService)
    : ControlServiceImpl(connection), _streamListener(streamListener), _infoService(infoService) {}

void IPPTControlServiceImpl::stop() {}

void IPPTControlServiceImpl::onSupportedStreamChangedEventReceived() {}

void IPPTControlServiceImpl::onEnabledStreamChangedEventReceived() {}

void IPPTControlServiceImpl::refreshSelfTimerStatus() {}

void IPPTControlServiceImpl::updateAutoFocusState() {}

} // namespace libkavro
