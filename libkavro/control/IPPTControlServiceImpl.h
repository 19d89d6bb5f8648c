#pragma once

#include "control/ControlServiceImpl.h"
#include "foundation/Stream.h"

#include <memory>

namespace libkavro {

class InfoServiceImpl;
class IPPTConnectionServiceImpl;

// The control service of a vendor-PTP connection. For now it runs no live view, so `stop` has nothing to end
// and the camera's control events change nothing.
class IPPTControlServiceImpl : public ControlServiceImpl {
public:
    IPPTControlServiceImpl(std::shared_ptr<IPPTConnectionServiceImpl> connection,
                           std::shared_ptr<StreamListener>& streamListener,
                           std::shared_ptr<InfoServiceImpl>& infoService);

    // Ends the live-view stream worker.
    void stop() override;
    void onSupportedStreamChangedEventReceived() override;
    void onEnabledStreamChangedEventReceived() override;
    void refreshSelfTimerStatus() override;
    void updateAutoFocusState() override;

private:
    const std::shared_ptr<StreamListener> _streamListener;
    const std::weak_ptr<InfoServiceImpl> _infoService;
};

} // namespace libkavro
