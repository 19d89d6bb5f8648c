/*
 * Reads the camera's event channel packet by packet and turns what arrives into calls on the
 * media, setting, control and info services and into events for the listener. One loop reads a
 * header, hands it on so that the body is consumed and acted upon, and goes back for the next
 * header, so a body left half read would put the stream out of step. A changed property drops the
 * cached setting and queues a fresh read, whose answer comes back through a callback. An answer
 * about the exposure program can in turn set off a re-read of the exposure compensation. The other
 * services and the transport are held weakly and locked when needed, so their owners decide how
 * long they live.
 */
#include "media/IPPTEventServiceImpl.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "connection/IPPTInfoServiceImpl.h"
#include "foundation/Logging.h"
#include "foundation/StringUtils.h"
#include "media/IPPTEventTables.h"
#include "media/IPPTMediaServiceImpl.h"
#include "media/MediaObjectProperties.h"
#include "media/ObjectHandles.h"
#include "settings/IPPTSettingServiceImpl.h"
#include "settings/InternalResultCallback.h"
#include "settings/SettingServiceImpl.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace libkavro {

namespace {

// The longest event body the codec takes: code, transaction id and three parameters.
constexpr uint32_t MaxEventBody = 18;
// Bodies that are not dispatched are read away in pieces of this size.
constexpr uint32_t DiscardPiece = 256;

// Only ALL means the buffer is filled. The sink answers NOTHING by waiting for a header again and
// ENDED by leaving its loop.
enum class Received {
    ALL,     // every byte asked for
    NOTHING, // a time-out before the first byte
    ENDED,   // the channel closed or failed, or a stop was requested in the middle of a packet
};

// Reads exactly `length` bytes, completing a read that arrives in pieces. Only a time-out before the first
// byte of a header answers NOTHING; in the middle of a packet the wait goes on (the stream must stay in step)
// until the bytes come, the channel ends or a stop is requested.
Received receiveAll(Transport& transport, uint8_t* buffer, uint32_t length, bool mayTimeOut,
                    const std::atomic<bool>& stopRequested) {
    // Counts the bytes already stored. If 8 bytes are asked for and 3 arrive, the next pass asks
    // for 5 at buffer + 3. A length of 0 skips the loop and answers ALL, which is how an empty
    // body passes.
    uint32_t done = 0;
    while (done < length) {
        // Cleared so that a failure that sets no errno is not taken for a time-out because of a
        // value left by an earlier call.
        errno = 0;
        const int64_t count = transport.receive(buffer + done, length - done, nullptr);
        if (count > 0) {
            // The clamp keeps `done` from passing `length`; otherwise the unsigned `length - done`
            // could wrap round.
            done += static_cast<uint32_t>(std::min<int64_t>(count, length - done));
            continue;
        }
        // The stop flag is looked at only after a time-out, so bytes that keep coming are still
        // taken in. A count of 0 is no time-out, whatever errno holds, and falls through to ENDED.
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (done == 0 && mayTimeOut) return Received::NOTHING;
            if (stopRequested) return Received::ENDED;
            continue;
        }
        return Received::ENDED;
    }
    return Received::ALL;
}

// Reads a body away to keep the stream in step: 600 bytes go in pieces of 256, 256 and 88. No
// time-out is allowed for, so a result other than ALL is ENDED.
Received discard(Transport& transport, uint32_t length, const std::atomic<bool>& stopRequested) {
    std::array<uint8_t, DiscardPiece> piece{};
    while (length > 0) {
        const uint32_t size = std::min(length, DiscardPiece);
        const Received received = receiveAll(transport, piece.data(), size, false, stopRequested);
        if (received != Received::ALL) return received;
        length -= size;
    }
    return Received::ALL;
}

} // namespace

// The setting service goes to the base class and is also kept here under its own type, because the
// live exposure and exposure time calls need that type; hence it is copied, not moved.
IPPTEventServiceImpl::IPPTEventServiceImpl(const Dependencies& dependencies, std::shared_ptr<Transport> eventTransport,
                                           std::shared_ptr<IPPTMediaServiceImpl> mediaService,
                                           std::shared_ptr<EventListener> listener,
                                           std::shared_ptr<IPPTSettingServiceImpl> settingService,
                                           std::shared_ptr<IPPTConnectionServiceImpl> connection,
                                           std::shared_ptr<ControlService> controlService,
                                           std::shared_ptr<IPPTInfoServiceImpl> infoService)
    : EventService(dependencies, std::move(listener), std::move(eventTransport), settingService),
      _mediaService(mediaService),
      _ipptSettingService(settingService),
      _controlService(controlService),
      _infoService(infoService),
      _connection(connection),
      _receiveTimeout(dependencies.timing.eventReceiveTimeout) {}

// Stopping in this destructor's body comes before this class's members are destroyed, and the sink
// and its handlers use them.
IPPTEventServiceImpl::~IPPTEventServiceImpl() { EventService::stop(); }

// The range check must come before the narrowing cast: 0x15001 would otherwise be looked up as
// 0x5001 and could match another property's event.
EventType IPPTEventServiceImpl::getEventTypeFromProperty(uint32_t propertyCode) {
    if (propertyCode > UINT16_MAX) return EventType::UNKNOWN;
    const auto found = propCodeToEventType.find(static_cast<uint16_t>(propertyCode));
    return found != propCodeToEventType.end() ? found->second : EventType::UNKNOWN;
}

void IPPTEventServiceImpl::eventSink() {
    LogStream::info(DefaultLogTag) << "Event Sink started";
    if (const auto transport = _eventTransport.lock()) transport->setReceiveTimeout(_receiveTimeout.count());
    while (!_stopRequested) {
        // Locked anew on each pass, so the transport cannot vanish while a packet is being
        // handled, yet the loop ends once its owner has let go of it.
        const auto transport = _eventTransport.lock();
        if (!transport) break;
        std::array<uint8_t, PtpIpHeaderSize> head{};
        const Received headRead = receiveAll(*transport, head.data(), head.size(), true, _stopRequested);
        if (headRead == Received::NOTHING) continue;
        bool goOn = false;
        if (headRead == Received::ALL) {
            // What the packet sets off may let go of this service's last owner: nothing is touched after that.
            if (!_whileOwned([&] { goOn = _actOnPacket(*transport, PtpIpHeader::decode(head)); })) return;
        }
        // `goOn` is still false when the header read ended, so a lost channel and a packet that
        // ends the loop leave by the same way. A requested stop leaves without the log line.
        if (!goOn) {
            if (!_stopRequested) LogStream::info(DefaultLogTag) << "Event Sink ended: the event channel is closed";
            return;
        }
    }
}

// Answers true when the loop may read the next header and false when it must end. The time of last
// communication is updated before the length is checked, so a malformed packet also counts as a
// sign of life.
bool IPPTEventServiceImpl::_actOnPacket(Transport& transport, const PtpIpHeader& header) {
    if (const auto connection = _connection.lock()) connection->updateLastCommunicationTime();
    if (header.length < PtpIpHeaderSize) {
        LogStream::warn(DefaultLogTag) << "Event sink skipped a packet of type " << header.type << " with length "
                                       << header.length << ", shorter than its header";
        return true;
    }
    // Cannot wrap, since shorter lengths returned above. A length equal to the header size gives
    // an empty body.
    const uint32_t bodyLength = header.length - static_cast<uint32_t>(PtpIpHeaderSize);
    if (bodyLength > PtpIpMaxControlBody) {
        // No packet of the event channel is this long: the length is broken, and whatever follows is out of step.
        // Reading it away would swallow the camera's next events for as long as it takes; the channel is lost.
        LogStream::error(DefaultLogTag) << "Event sink received a packet of type " << header.type << " with length "
                                        << header.length << ", longer than any event channel packet";
        transport.close();
        if (const auto connection = _connection.lock()) connection->disconnectOnConnectionLoss();
        return false;
    }
    const bool isEvent = header.type == static_cast<uint32_t>(IPPTPacketType::PTEventPacket);
    // The bound protects the fixed buffer below. In PTP/IP an event takes 2 bytes of code, 4 of
    // transaction id and 4 for each of three parameters, 18 in all; a body of 19 is read away
    // instead.
    if (isEvent && bodyLength <= MaxEventBody) {
        std::array<uint8_t, MaxEventBody> body{};
        if (receiveAll(transport, body.data(), bodyLength, false, _stopRequested) != Received::ALL) return false;
        std::optional<IPPTEvent> event;
        // The body has been read in full by now, so a packet that does not decode can be dropped
        // and the next read still starts at a header.
        try {
            event = IPPTEvent::decodeBody(std::span<const uint8_t>(body.data(), bodyLength));
        } catch (const LibkavroException&) {
            LogStream::warn(DefaultLogTag)
                << "Event sink dropped an event packet with a body of " << bodyLength << " bytes";
            return true;
        }
        // Caught here so that a handler's failure costs one event and not the whole loop.
        try {
            handleEvent(*event);
        } catch (const std::exception& error) {
            LogStream::error(DefaultLogTag)
                << "Event sink could not handle event code 0x" << to_hex_string(event->code) << ": " << error.what();
        }
        return true;
    }
    if (isEvent) {
        LogStream::warn(DefaultLogTag) << "Event sink dropped an event packet with a body of " << bodyLength
                                       << " bytes";
    }
    // Reached by packets of other types and by events too long for the buffer. The body goes
    // first, so a probe is answered only once the stream stands at the next header.
    if (discard(transport, bodyLength, _stopRequested) != Received::ALL) return false;
    if (header.type == static_cast<uint32_t>(IPPTPacketType::PTProbeRequest)) {
        LogStream::debug(DefaultLogTag) << "Event sink received probe request. Responding with probe response";
        const auto response = encodeProbeResponse();
        transport.send(response.data(), static_cast<uint32_t>(response.size()));
    }
    return true;
}

// Locks every service before dispatching, so none can go away in the middle of a case. If one is
// already gone the event is dropped, even where its case would not have used that service.
void IPPTEventServiceImpl::handleEvent(const IPPTEvent& event) {
    const auto connection = _connection.lock();
    if (!connection) return;
    connection->updateLastCommunicationTime();
    const auto mediaService = _mediaService.lock();
    const auto settingService = _ipptSettingService.lock();
    const auto controlService = _controlService.lock();
    const auto infoService = _infoService.lock();
    if (!mediaService || !settingService || !controlService || !infoService) return;

    const auto name = evtCodeToString.find(event.code);
    LogStream::debug(DefaultLogTag) << "Event sink received event code 0x" << to_hex_string(event.code) << " ("
                                    << (name != evtCodeToString.end() ? name->second : "[not found]") << ") ";

    switch (static_cast<IPPTEventCode>(event.code)) {
    case IPPTEventCode::ObjectAdded:
        // Only handles that name a file the catalogue keeps are objects of its own.
        if (getFileFormatFromHandle(event.param1, infoService->getCameraModelDetails().model)) {
            mediaService->handleObjectAddedEvent(event.param1);
        }
        break;
    case IPPTEventCode::ObjectRemoved: mediaService->removeObjectHandle(event.param1); break;
    case IPPTEventCode::StoreAdded:
    case IPPTEventCode::StoreRemoved:
        mediaService->initialize(true);
        fireEventToListener(EventType::STORAGE_CHANGED, std::nullopt, std::nullopt);
        break;
    case IPPTEventCode::DevicePropChanged:
        _handleDevicePropChanged(event.param1, settingService, controlService);
        break;
    case IPPTEventCode::DeviceInfoChanged:
        LogStream::debug(DefaultLogTag) << "Device info changed!";
        infoService->refresh(IPPTOpCode::GetDeviceInfo);
        break;
    case IPPTEventCode::RequestObjectTransfer:
        fireEventToListener(EventType::REQUEST_OBJECT_TRANSFER, std::nullopt, std::nullopt);
        break;
    case IPPTEventCode::LensChanged:
        LogStream::debug(DefaultLogTag) << "Lens changed!";
        infoService->refresh(IPPTOpCode::GetLensParameter);
        break;
    case IPPTEventCode::ObjectPropChanged:
        // The first parameter is the object's handle and the second the property that changed;
        // changes of properties other than the rating are ignored.
        if (event.param2 == codeValue(MediaObjectProperty::Rating))
            mediaService->reloadMediaRating(getObjectIdFromHandleAsString(event.param1));
        break;
    default: break;
    }
}

// Cases that return have dealt with the property completely. Those that break go on to the general
// rule below, which refreshes the cached setting and tells the listener.
void IPPTEventServiceImpl::_handleDevicePropChanged(uint32_t propertyCode,
                                                    const std::shared_ptr<IPPTSettingServiceImpl>& settingService,
                                                    const std::shared_ptr<ControlService>& controlService) {
    switch (propertyCode) {
    case codeValue(IPPTPropCode::ExposureBiasCompensation):
    case codeValue(IPPTPropCode::LiveExposureTime):
    case codeValue(IPPTPropCode::LiveAperture):
    case codeValue(IPPTPropCode::LiveSensitivity):
        settingService->registerLiveExposurePropertyForUpdate(static_cast<IPPTKavroPropCode>(propertyCode));
        return;
    case codeValue(IPPTPropCode::SupportedStreams): return controlService->onSupportedStreamChangedEventReceived();
    case codeValue(IPPTPropCode::EnabledStreams): return controlService->onEnabledStreamChangedEventReceived();
    case codeValue(IPPTPropCode::ExposureTimeLowerBound): settingService->resetExposureTimeConstraint(true); return;
    case codeValue(IPPTPropCode::ExposureTimeUpperBound): settingService->resetExposureTimeConstraint(false); return;
    case codeValue(IPPTPropCode::AutoFocusState): return controlService->updateAutoFocusState();
    case codeValue(IPPTPropCode::SelfTimerStatus):
        LogStream::debug(DefaultLogTag) << "IPPTEventService: got self-timer tick from camera";
        controlService->refreshSelfTimerStatus();
        break; // the general rule follows and finds no event for it
    default: break;
    }
    // A code without an entry gives UNKNOWN. The cache is dealt with before the listener is told,
    // so a listener that reads the setting in response does not get the value cached before the
    // change.
    const EventType type = getEventTypeFromProperty(propertyCode);
    updateCachedSettings(settingService, type);
    fireEventToListener(type, std::nullopt, std::nullopt);
}

// Does nothing for an event type that has no setting. Otherwise it drops the cached value at once
// and asks `_rereads` for a fresh read; the function given there answers false when a service is
// gone and no read was queued.
void IPPTEventServiceImpl::updateCachedSettings(std::shared_ptr<SettingServiceImpl> settingService,
                                                EventType eventType) {
    const auto found = eventTypeToSettingType.find(eventType);
    if (found == eventTypeToSettingType.end() || !settingService) return;
    const SettingType settingType = found->second;
    LogStream::debug(DefaultLogTag) << "Setting changed event received. Type " << settingType
                                    << " will be updating the current setting cache.";
    settingService->removeCachedSetting(settingType);
    // Captured weakly, since a strong pointer would keep this service alive for as long as the
    // function is held.
    const std::weak_ptr<EventService> weakSelf = weak_from_this();
    _rereads.request(settingType, [weakSelf, settingType](const Rereads::Answer& answer) {
        const auto self = std::static_pointer_cast<IPPTEventServiceImpl>(weakSelf.lock());
        const auto settings = self ? self->_settingService.lock() : nullptr;
        if (!settings) return false;
        // An answer may predate the last change: a read issued again reads past the cache.
        settings->removeCachedSetting(settingType);
        self->_queueReread(*settings, settingType, answer);
        return true;
    });
}

void IPPTEventServiceImpl::_queueReread(SettingServiceImpl& settingService, SettingType settingType,
                                        const Rereads::Answer& answer) {
    // Held weakly: the re-read may complete after the connection dropped this service.
    const std::weak_ptr<EventService> weakSelf = weak_from_this();
    // Only exposure program reads are numbered; for other settings it stays 0 and is not looked
    // at. The number is taken before the read is issued, so a higher number means a later request.
    uint64_t read = 0;
    if (settingType == SettingType::EXPOSURE_PROGRAM) {
        std::lock_guard lock(_programMutex);
        read = ++_programReadsQueued;
    }
    const auto callback =
        std::make_shared<InternalResultCallback>([weakSelf, settingType, read, answer](const Result& result) {
            const auto self = std::static_pointer_cast<IPPTEventServiceImpl>(weakSelf.lock());
            if (self && settingType == SettingType::EXPOSURE_PROGRAM) self->_onExposureProgramRead(result, read);
            // Reported for failed reads too, and even when this service is gone, but only after
            // the program has been judged.
            answer.done();
        });
    settingService.getSetting(settingType, Priority::HIGH, callback);
}

// Finds out whether the program went into or out of manual, and if so has the exposure
// compensation read again and announced. A failed answer returns before touching the state, so it
// does not displace an earlier good one.
void IPPTEventServiceImpl::_onExposureProgramRead(const Result& result, uint64_t read) {
    if (result.code != ResultCode::SUCCESS || !result.payload) return;
    const auto current = static_cast<int32_t>(result.payload->settingResult ? result.payload->settingResult->current
                                                                            : SettingValue::UNKNOWN);
    constexpr auto manual = static_cast<int32_t>(SettingValue::EXPOSURE_PROGRAM_MANUAL);
    {
        // The lock covers only the comparison. It is released before the setting service and the
        // listener are called, so a call that leads back here does not meet a held mutex.
        std::lock_guard lock(_programMutex);
        // If reads 1 and 2 are under way and 2 is answered first, 2 is recorded and the late
        // answer 1 is dropped.
        if (read < _programReadJudged) return; // a newer answer already told the program
        _programReadJudged = read;
        // The new program is stored even when the next line returns, so the following answer is
        // compared with the latest one. Manual to another program, or back, goes on; a change
        // between two other programs stops here.
        const int32_t last = std::exchange(_lastExposureProgram, current);
        if (current == last || (current != manual && last != manual)) return;
    }
    if (const auto settingService = _settingService.lock()) {
        settingService->removeCachedSetting(SettingType::EXPOSURE_COMPENSATION);
        // The cached value was dropped first so that this read does not return it. No callback is
        // passed, as nothing here uses the answer.
        settingService->getSetting(SettingType::EXPOSURE_COMPENSATION, Priority::HIGH, nullptr);
    }
    fireEventToListener(EventType::EXPOSURE_COMPENSATION_CHANGED, std::nullopt, std::nullopt);
}

} // namespace libkavro
