// The connect and disconnect sequences of a vendor-PTP connection.
#include "connection/DeadlineWatch.h"
#include "connection/EventService.h"
#include "connection/IPPTConnectionServiceImpl.h"
#include "connection/IPPTInfoServiceImpl.h"
#include "connection/ServiceFactory.h"
#include "foundation/IPPTCodeNames.h"
#include "foundation/Logging.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/ptp/IPPTQOperationBuilder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>

namespace libkavro {

namespace {

constexpr uint32_t UsbSessionId = 1045;
constexpr uint32_t FirstNetworkSessionId = 1042;
constexpr uint32_t NetworkSessionIdLimit = 1052; // ten ids: 1042 to 1051

bool succeededOrObsolete(const std::shared_ptr<IPPTOperationResult>& result) {
    return result &&
           (result->status == QCommandResult::Status::SUCCESS || result->status == QCommandResult::Status::OBSOLETE);
}

bool isVersionLimitCode(ResultCode code) {
    return code == ResultCode::CAMERA_MODEL_NOT_SUPPORTED || code == ResultCode::FIRMWARE_TOO_OLD ||
           code == ResultCode::FIRMWARE_TOO_NEW;
}

// What a disconnect's grace ends once it has passed: the USB transport, or else the network road's channels.
std::function<void()> endPastGrace(const Timing& timing, std::shared_ptr<USBCameraDelegate> usb,
                                   std::shared_ptr<Transport> command, std::shared_ptr<Transport> event) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timing.disconnectGrace).count();
    return [seconds, usb = std::move(usb), command = std::move(command), event = std::move(event)] {
        if (usb) {
            LogStream::error(DefaultLogTag) << fmt::format(
                "Ending the USB transport because camera was not received for {} seconds while disconnecting", seconds);
            usb->disconnect();
            return;
        }
        LogStream::error(DefaultLogTag) << fmt::format(
            "Closing the channels because camera was not received for {} seconds while disconnecting", seconds);
        if (command) command->close();
        if (event) event->close();
    };
}

std::string cameraId(const IPPTDeviceInfo& info) {
    std::string model = info.model;
    std::erase(model, ' ');
    return fmt::format("{}_{}", model, info.serialNumber);
}

} // namespace

std::shared_ptr<IPPTOperationResult>
IPPTConnectionServiceImpl::_runNow(IPPTOpCode code, std::vector<uint32_t> arguments, std::vector<uint8_t> payload) {
    return IPPTQOperationBuilder()
        .operationCode(code)
        .arguments(std::move(arguments))
        .payload(std::move(payload))
        .build(sharedIPPT())
        ->executeTyped();
}

Result IPPTConnectionServiceImpl::connectWithProgress(const CameraInfo& info, const std::string&,
                                                      std::shared_ptr<EventListener> eventListener,
                                                      std::shared_ptr<StreamListener> streamListener,
                                                      std::shared_ptr<EAPTPTransport> transport,
                                                      bool skipInitialisation,
                                                      const std::function<void(int)>& progress) {
    _connectDeadlinePassed = false;
    Result result = _connectSteps(info, std::move(eventListener), std::move(streamListener), std::move(transport),
                                  skipInitialisation, progress);
    // Whichever step the deadline cut reports what it saw (a lost channel); the cause was the deadline.
    if (result.code != ResultCode::SUCCESS && _connectDeadlinePassed) {
        return Result(ResultCode::TIME_OUT, result.payload,
                      fmt::format("the connect did not end within its deadline of {}",
                                  boundText(_dependencies.timing.connectDeadline)));
    }
    return result;
}

Result IPPTConnectionServiceImpl::_connectSteps(const CameraInfo& info, std::shared_ptr<EventListener> eventListener,
                                                std::shared_ptr<StreamListener> streamListener,
                                                std::shared_ptr<EAPTPTransport> transport, bool skipInitialisation,
                                                const std::function<void(int)>& progress) {
    _state = ConnectionState::CONNECTING;
    storeCameraInfo(info);
    setListener(eventListener, streamListener);
    const bool usb = info.usb;
    if (_connectWasEnded()) return abortConnect(ResultCode::CONNECTION_FAILED, "the connect was ended");
    // Each transaction is bounded, but a camera that answers each just short of its bound would hold the whole run.
    // The deadline covers what every connect does; the listing, whose length grows with the card, is left out.
    const auto start = _dependencies.timing.readNow();
    std::optional<DeadlineWatch> deadline;
    const auto watch = [this, &deadline](std::chrono::milliseconds bound) {
        deadline.emplace(_dependencies.timing, bound, [this] {
            LogStream::error(DefaultLogTag) << fmt::format(
                "Ending the connect because it did not end within {} seconds besides its listing",
                std::chrono::duration_cast<std::chrono::seconds>(_dependencies.timing.connectDeadline).count());
            _connectDeadlinePassed = true;
            endConnectAttempt();
        });
    };
    watch(_dependencies.timing.connectDeadline);

    if (auto failed = _reachCamera(transport, usb, skipInitialisation)) return std::move(*failed);
    if (auto failed = _identifyCamera(usb)) return std::move(*failed);

    _startQueueAndInfoService();
    const auto infoService = getInfoServiceImpl();
    const auto& factory = _dependencies.serviceFactory;
    if (!factory) return abortConnect(ResultCode::CONNECTION_FAILED, "no service factory to make the services");
    const auto media = factory->createMediaService(_dependencies, sharedIPPT());
    _publish(media);
    if (!usb && !skipInitialisation) {
        ConnectionState connecting = ConnectionState::CONNECTING;
        _state.compare_exchange_strong(connecting, ConnectionState::MEDIA_INDEXING);
        // A large card or a slow but steady camera lists for as long as its pages keep coming: each is bounded as a
        // transaction, must bring objects not listed before, and no more pages are asked for than the handles need.
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(_dependencies.timing.readNow() - start);
        deadline.reset();
        if (!media.browseMediaObjects(progress)) {
            return abortConnect(ResultCode::CONNECTION_FAILED, "failed to browse media objects");
        }
        watch(std::max(std::chrono::milliseconds(0), _dependencies.timing.connectDeadline - spent));
    }
    _startServicesAfterListing(*factory, infoService, std::move(eventListener), std::move(streamListener), usb,
                               skipInitialisation);
    return _finishConnect(transport, usb, skipInitialisation);
}

std::optional<Result> IPPTConnectionServiceImpl::_reachCamera(const std::shared_ptr<EAPTPTransport>& transport,
                                                              bool usb, bool skipInitialisation) {
    if (_dependencies.transportFactory) {
        _setCommandTransport(_dependencies.transportFactory->create("CmdTransport", 1));
    } else if (!transport && usb) {
        if (!_dependencies.usbDelegate) {
            return abortConnect(ResultCode::CONNECTION_FAILED, "no USB transport to reach the camera");
        }
        Result connected = _dependencies.usbDelegate->connect();
        if (connected.code != ResultCode::SUCCESS) {
            _state = ConnectionState::NOT_CONNECTED; // nothing was made that needs a teardown
            _wakeEndingWaiters();
            return connected;
        }
        // Ended while the transport connected: it was disconnected before, so it is disconnected again.
        if (_connectWasEnded()) return abortConnect(ResultCode::CONNECTION_FAILED, "the connect was ended");
    }

    LogStream::debug(DefaultLogTag) << "Connecting to PTP command transport...";
    if (skipInitialisation) LogStream::debug(DefaultLogTag) << "Skipping initialisation";
    const auto commandTransport = getCommandTransport();
    if (commandTransport) {
        errno = 0; // a transport that names no cause leaves none of an earlier call
        if (!commandTransport->connect(TransportConnectTimeoutMs)) {
            return abortConnect(ResultCode::CONNECTION_FAILED, connectFailureText("command", *commandTransport, errno));
        }
    }
    if (_connectWasEnded()) return abortConnect(ResultCode::CONNECTION_FAILED, "the connect was ended");
    if (!transport && !usb) {
        // The handshake needs both channels, and only a transport factory makes them: nothing was dialled.
        if (!commandTransport) {
            return abortConnect(ResultCode::CONNECTION_FAILED,
                                "no transport factory to reach the camera over the network");
        }
        if (const auto failure = _initialisePtpIp(*commandTransport)) {
            return abortConnect(ResultCode::CONNECTION_FAILED, *failure);
        }
        // An event channel published before the end was marked missed its closing.
        if (_connectWasEnded()) return abortConnect(ResultCode::CONNECTION_FAILED, "the connect was ended");
        // The handshake has its own deadline; from here silence is judged as after the connect, so no camera
        // holds the connect by trickling its answers.
        startKeepAliveWorker(_dependencies.timing.keepAliveInterval, _dependencies.timing.keepAliveTimeout);
    }
    return std::nullopt;
}

std::optional<Result> IPPTConnectionServiceImpl::_identifyCamera(bool usb) {
    LogStream::debug(DefaultLogTag) << "Retrieving device info...";
    const auto deviceInfoResult = _runNow(IPPTOpCode::GetDeviceInfo);
    const auto& deviceInfoData = deviceInfoResult->getSucceededData();
    if (!deviceInfoData || deviceInfoData->size() < 8) {
        return abortConnect(ResultCode::CONNECTION_FAILED, "error getting DEVICE INFO");
    }
    try {
        setDeviceInfoData(*deviceInfoData);
    } catch (const LibkavroException& error) {
        LogStream::error(DefaultLogTag) << "The camera's device info does not parse: " << error.what();
        return abortConnect(ResultCode::CONNECTION_FAILED, "error getting DEVICE INFO");
    }
    const IPPTDeviceInfo deviceInfo = getDeviceInfo();

    Result validation = validateCameraTypeAndFirmware(deviceInfo.model, std::nullopt, deviceInfo.deviceVersion);
    if (validation.code != ResultCode::SUCCESS) {
        LogStream::info(DefaultLogTag) << "Camera not supported. Abort connection.";
        cleanUp();
        if (isVersionLimitCode(validation.code)) return validation;
        return Result(ResultCode::CONNECTION_FAILED, makeResultPayload());
    }
    determineSpecialCameraBehaviour(deviceInfo.model);

    if (usb) {
        _openUsbSessions();
    } else if (const auto failure = _openNetworkSession()) {
        return abortConnect(ResultCode::CONNECTION_FAILED, *failure);
    } else {
        LogStream::info(DefaultLogTag) << "Connection to " << deviceInfo.model << " (fw=" << deviceInfo.deviceVersion
                                       << ") successfully established";
    }

    if (_dependencies.fileService) {
        if (!_dependencies.fileService->setCameraId(cameraId(deviceInfo))) {
            return abortConnect(ResultCode::CONNECTION_FAILED, "failed to create the camera's cache folder");
        }
    } else {
        LogStream::warn(DefaultLogTag) << "IPPTConnectionServiceImpl: no file store to tell the camera id";
    }
    return std::nullopt;
}

void IPPTConnectionServiceImpl::_startServicesAfterListing(const ServiceFactory& factory,
                                                           const std::shared_ptr<IPPTInfoServiceImpl>& infoService,
                                                           std::shared_ptr<EventListener> eventListener,
                                                           std::shared_ptr<StreamListener> streamListener, bool usb,
                                                           bool skipInitialisation) {
    const auto settings = factory.createSettingService(sharedIPPT(), _dependencies.dbService);
    _publish(settings);
    if (!skipInitialisation) {
        settings.prepareCacheForMandatorySettings();
        infoService->refresh(IPPTOpCode::GetLensParameter);
    }
    std::shared_ptr<InfoServiceImpl> controlInfo = infoService;
    _publish(factory.createControlService(sharedIPPT(), streamListener, controlInfo));
    const auto eventService = _createEventService(std::move(eventListener), settings);
    _setEventService(eventService);
    if (usb || !skipInitialisation) eventService->start();
}

Result IPPTConnectionServiceImpl::_finishConnect(const std::shared_ptr<EAPTPTransport>& transport, bool usb,
                                                 bool skipInitialisation) {
    const bool network = !usb;
    // A loss or teardown while connecting has left these states: the attempt then fails, never ends CONNECTED.
    ConnectionState expected = _state;
    do {
        if (expected != ConnectionState::CONNECTING && expected != ConnectionState::MEDIA_INDEXING) {
            return abortConnect(ResultCode::CONNECTION_FAILED, "the connection was lost while connecting");
        }
    } while (!_state.compare_exchange_weak(expected, ConnectionState::CONNECTED));
    // A connect without initialisation keeps no keep-alive once it has answered.
    if (network && !transport && skipInitialisation) waitForKeepaliveThread();
    if (network && transport && !skipInitialisation)
        startKeepAliveWorker(_dependencies.timing.keepAliveInterval, _dependencies.timing.keepAliveTimeout);
    return Result(ResultCode::SUCCESS);
}

std::shared_ptr<EventService> IPPTConnectionServiceImpl::_createEventService(std::shared_ptr<EventListener> listener,
                                                                             const CreatedSettingService& settings) {
    return _dependencies.serviceFactory->createEventService(_dependencies, getEventTransport(), getIPPTMediaService(),
                                                            std::move(listener), settings.vendor, sharedIPPT(),
                                                            getControlService(), getInfoServiceImpl());
}

void IPPTConnectionServiceImpl::_openUsbSessions() {
    _runNow(IPPTOpCode::OpenSession, {UsbSessionId}); // a refusal is the camera's; the vendor session decides
    if (succeededOrObsolete(_runNow(IPPTOpCode::KAOpenSession, {IPPTVendorSessionParameter}))) {
        LogStream::debug(DefaultLogTag) << "IPPTConnectionServiceImpl: successfully opened KA session";
    } else {
        LogStream::warn(DefaultLogTag) << "IPPTConnectionServiceImpl: failed to open KA session";
    }
    const std::vector<uint8_t> on{0x01, 0x00, 0x00, 0x00};
    if (succeededOrObsolete(_runNow(IPPTOpCode::SetDevicePropValue, {codeValue(IPPTPropCode::ExternalShooting)}, on))) {
        LogStream::debug(DefaultLogTag) << "enabled external shooting";
    } else {
        LogStream::error(DefaultLogTag) << "Error enabling external shooting";
    }
}

// The ids are counted here, not in `_sessionId`: a camera lost in the middle cleans the connection up from inside
// the failed transaction, and that clean-up clears `_sessionId`. Once torn down, the search stops: every further
// transaction would only meet (and report) the loss again.
std::optional<std::string> IPPTConnectionServiceImpl::_openNetworkSession() {
    const auto tornDown = [this] { return _state != ConnectionState::CONNECTING || !getCommandTransport(); };
    for (uint32_t sessionId = FirstNetworkSessionId; sessionId < NetworkSessionIdLimit; ++sessionId) {
        if (tornDown()) break;
        if (!succeededOrObsolete(_runNow(IPPTOpCode::OpenSession, {sessionId}))) continue;
        if (tornDown()) break;
        if (succeededOrObsolete(_runNow(IPPTOpCode::KAOpenSession, {IPPTVendorSessionParameter}))) {
            _sessionId = sessionId;
            return std::nullopt;
        }
        if (tornDown()) break;
        // Left open, the session would make every later OpenSession fail as "session already open".
        _runNow(IPPTOpCode::CloseSession);
    }
    if (tornDown()) return "the connection was lost while connecting";
    return "failed to open PTP session, aborting connect";
}

Result IPPTConnectionServiceImpl::disconnect(DisconnectMethod) {
    ConnectionState connected = ConnectionState::CONNECTED;
    if (!_state.compare_exchange_strong(connected, ConnectionState::DISCONNECTING)) {
        // Ending without this call (a loss's clean-up under way): a connect after the answer must find the camera
        // free of this connection, so the answer waits for the channels to be closed.
        awaitEnding(
            endPastGrace(_dependencies.timing, _dependencies.usbDelegate, getCommandTransport(), getEventTransport()));
        return Result(ResultCode::SUCCESS);
    }
    _wakeRetries();
    LogStream::debug(DefaultLogTag) << "Disconnecting from camera...";
    {
        // The closing transactions queue behind a request in flight, and a silent camera would hold both for the
        // transport's whole retry, or a camera that sends whole packets for as long as it likes; past the grace the
        // transport or the channels are ended and what is left fails at once.
        const DeadlineWatch grace(
            _dependencies.timing, _dependencies.timing.disconnectGrace,
            endPastGrace(_dependencies.timing, _dependencies.usbDelegate, getCommandTransport(), getEventTransport()));
        // The sessions are closed while the event channel is still open: stopping the event service closes that
        // channel, and a camera ends the whole session with it, before the closing operations could reach it.
        _runNow(IPPTOpCode::KACloseSession, {IPPTVendorSessionParameter});
        if (!_dependencies.usbDelegate) _runNow(IPPTOpCode::CloseSession);
    }
    if (const auto eventService = getEventService()) eventService->stop();
    cleanUp();
    return Result(ResultCode::SUCCESS);
}

} // namespace libkavro
