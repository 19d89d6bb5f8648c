#pragma once

#include "foundation/LibraryMutex.h"
#include "foundation/Stream.h"
#include "queue/ptp/IPPTOperation.h"
#include "settings/IPPTSettingUtils.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace libkavro {

class DbService;
class IPPTConnectionServiceImpl;
class IPPTSettingServiceImpl;
class QueueServiceImpl;

// The live exposure of a vendor-PTP connection: the exposure the camera uses during live view, read from its live
// properties (0xD610, 0xD60C, 0xD60E, 0x5010) one pending property at a time, at most one every 200 ms, into a
// record readers copy. Owned by the connection's setting service, which it reads for the exposure program and the
// read-only rules.
//
// Guarantees:
// - A property marked more than once before it is read is read once; a code without a live property is dropped
//   (logged) without restarting the interval.
// - An update never calls back and never waits for the camera: the read is queued at HIGH priority, and its answer
//   lands in the record from the operation's completion, which holds the owning service (and so this object).
// - A failed or unreadable answer leaves the record as it was (logged).
//
// Threads: any thread may call; the event thread, the live-view worker, read completions and frame builders share
// the record. `_liveExposureMutex` is a leaf lock: what the camera or the service is asked is asked before it.
class IPPTLiveExposure {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `service` owns this object; the handles are the service's own.
    IPPTLiveExposure(IPPTSettingServiceImpl& service, std::weak_ptr<IPPTConnectionServiceImpl> connection,
                     std::weak_ptr<QueueServiceImpl> queue, std::weak_ptr<DbService> dbService,
                     CameraModel cameraModel);

    IPPTLiveExposure(const IPPTLiveExposure&) = delete;
    IPPTLiveExposure& operator=(const IPPTLiveExposure&) = delete;

    // Reads one pending live property, when the interval allows.
    void update();
    // Marks a live property as changed; it is read on a later update.
    void registerPropertyForUpdate(IPPTKavroPropCode code);
    // The clock of the 200 ms interval (the steady clock unless a test sets another).
    void setClock(Clock clock);
    // A copy of the record.
    LiveExposureData data() const;

private:
    void _completeLiveExposureRead(IPPTKavroPropCode live, IPPTKavroPropCode staticCode,
                                   const IPPTOperationResult& result);

    IPPTSettingServiceImpl& _service;
    const std::weak_ptr<IPPTConnectionServiceImpl> _connection;
    const std::weak_ptr<QueueServiceImpl> _queue;
    const std::weak_ptr<DbService> _dbService;
    const CameraModel _cameraModel;
    // Guards every member below; a leaf lock.
    mutable LibraryMutex _liveExposureMutex;
    LiveExposureData _liveExposureData;
    std::optional<std::chrono::steady_clock::time_point> _lastLiveExposureUpdate;
    std::unordered_set<IPPTKavroPropCode> _pendingLiveExposureProperties;
    Clock _liveExposureClock = std::chrono::steady_clock::now;
};

} // namespace libkavro
