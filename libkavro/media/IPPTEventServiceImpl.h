#pragma once

#include "connection/ConnectionServices.h"
#include "connection/EventService.h"
#include "foundation/CoalescedRequests.h"
#include "foundation/Enums.h"
#include "foundation/IPPTCodeNames.h"
#include "foundation/LibraryMutex.h"
#include "foundation/Result.h"
#include "queue/ptp/PtpIpPackets.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace libkavro {

class IPPTConnectionServiceImpl;
class IPPTInfoServiceImpl;
class IPPTMediaServiceImpl;
class IPPTSettingServiceImpl;

// The event service of a vendor-PTP connection: the body of the connection's event thread, which reads PTP/IP
// packets from the network road's event channel, and the dispatch of each camera event into the connection's
// media catalogue, setting cache, control service and device-info service, and into library events. It sits
// beside the media catalogue because it reaches into it, the settings and (through `ControlService`) the
// control service, which the layers below may not see.
//
// Guarantees:
// - The event channel is outside input and stays in step: a header that arrives in pieces is completed; the
//   body of a packet other than an event, and an event body the codec refuses, is read and discarded in
//   bounded pieces and not dispatched; a body that never fully arrives is not dispatched; a length below the
//   header is logged and skipped. Nothing is read into a buffer it does not fit. A length past the largest control
//   packet (PtpIpMaxControlBody after the header) breaks the framing: the channel is closed and the connection
//   reports the loss, rather than reading away the camera's next events.
// - A probe request is answered with a bare probe response; every header read refreshes the connection's
//   last-communication time.
// - A receive time-out (1 s, the dependencies' `eventReceiveTimeout`) only goes round the loop, so a stop is seen
//   within it; a closed or failed channel ends the thread with one log line (the command road reports the loss).
// - A packet is acted on while the event thread holds the service (see `EventService`): an event whose
//   handling drops the service's last owner frees it on the event thread, which then ends.
// - A flood of changes queues no flood of reads: whatever an event makes the library ask the camera (a changed
//   setting, the device info, the lens, an object's rating, the streams, the self-timer, the autofocus state) is
//   queued once per kind and key (`CoalescedRequests`, kept by the service that reads), and changes that come
//   while it is under way merge into one more read after its answer.
// - The connection and the services are held weakly: an event that finds one of them gone is dropped without
//   a log line. The exposure-program refresh holds the service weakly as well.
//
// Threads: `eventSink` and `handleEvent` run on the event thread; the services' calls take their own locks and
// queue their reads on the connection's task queue. The exposure-program refresh runs where the re-read
// completes. Those reads run in the order they were queued, but their answers come on threads of their own, in
// any order: each read carries its number, and an answer older than the one already judged is dropped.
class IPPTEventServiceImpl : public EventService, public IPPTCodeNames {
public:
    IPPTEventServiceImpl(const Dependencies& dependencies, std::shared_ptr<Transport> eventTransport,
                         std::shared_ptr<IPPTMediaServiceImpl> mediaService, std::shared_ptr<EventListener> listener,
                         std::shared_ptr<IPPTSettingServiceImpl> settingService,
                         std::shared_ptr<IPPTConnectionServiceImpl> connection,
                         std::shared_ptr<ControlService> controlService,
                         std::shared_ptr<IPPTInfoServiceImpl> infoService);
    // Stops the event thread before the members it reads go.
    ~IPPTEventServiceImpl() override;

    // The library event that stands for a change of the device property; UNKNOWN for a property not followed.
    virtual EventType getEventTypeFromProperty(uint32_t propertyCode);
    // For an event that stands for a cached setting: drops the setting from the cache and reads it again.
    virtual void updateCachedSettings(std::shared_ptr<SettingServiceImpl> settingService, EventType eventType);

    // Acts on one camera event. Called by the event thread.
    void handleEvent(const IPPTEvent& event);

protected:
    void eventSink() override;

private:
    // Reads the rest of the packet `header` starts and acts on it; false when the channel ended meanwhile.
    bool _actOnPacket(Transport& transport, const PtpIpHeader& header);
    void _handleDevicePropChanged(uint32_t propertyCode, const std::shared_ptr<IPPTSettingServiceImpl>& settingService,
                                  const std::shared_ptr<ControlService>& controlService);
    using Rereads = CoalescedRequests<SettingType>;
    // Queues the re-read of a setting changed on the camera; its answer ends `answer`.
    void _queueReread(SettingServiceImpl& settingService, SettingType settingType, const Rereads::Answer& answer);
    // Runs when re-read number `read` of the exposure program completes: entering or leaving MANUAL changes
    // whether exposure compensation applies, so it is read again.
    void _onExposureProgramRead(const Result& result, uint64_t read);

    const std::weak_ptr<IPPTMediaServiceImpl> _mediaService;
    // The setting service the base holds as `_settingService`, as its vendor class.
    const std::weak_ptr<IPPTSettingServiceImpl> _ipptSettingService;
    const std::weak_ptr<ControlService> _controlService;
    const std::weak_ptr<IPPTInfoServiceImpl> _infoService;
    const std::weak_ptr<IPPTConnectionServiceImpl> _connection;
    const std::chrono::milliseconds _receiveTimeout; // the receive time-out of the event channel
    // The settings whose re-read is under way: at most one read per setting waits, and the last change is read.
    Rereads _rereads;
    LibraryMutex _programMutex; // guards the three below, judged together; a leaf lock
    uint64_t _programReadsQueued = 0;
    uint64_t _programReadJudged = 0;  // the newest re-read whose answer was judged
    int32_t _lastExposureProgram = 0; // as that answer had it
};

} // namespace libkavro
