#pragma once

#include "foundation/IPPTTypes.h"
#include "foundation/LibraryMutex.h"
#include "queue/ptp/IPPTOperation.h"
#include "settings/IPPTCopyright.h"
#include "settings/IPPTLiveExposure.h"
#include "settings/IPPTSettingUtils.h"
#include "settings/SettingServiceImpl.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace libkavro {

class IPPTConnectionServiceImpl;
class IPPTInfoServiceImpl;

// The aperture increments a lens reports: full, half and third stops.
enum class ApertureStep : uint8_t {
    FULL = 1,
    HALF = 2,
    THIRD = 3,
};

// The setting service of a camera that speaks the vendor's PTP extension: a read is GetDevicePropDesc converted
// through the settings database, a write SetDevicePropValue, the colour mode goes by the camera's supported
// streams, exposure times are bounded by two vendor properties and apertures by the mounted lens.
//
// Guarantees (on top of the base's):
// - Every task-level read and write answers exactly once: at once on the calling thread when nothing could be
//   queued, otherwise from the operation's completion on a detached thread (the colour mode: on the queue's
//   worker), also when the queue is dropped before the operation ran (OPERATION_FAILED).
// - The exposure-time bounds are stored by their reads right after the transaction, on the worker, so the
//   descriptor read queued behind them on the same task sees them.
// - Raw camera bytes are read only through bounded readers.
// - The live exposure (`IPPTLiveExposure`) and the copyright texts (`IPPTCopyright`) are parts the service owns
//   and forwards to; their guarantees are stated with them.
//
// Threads: any thread may call. `_boundsMutex` guards the two exposure-time bounds; it is a leaf lock, as the live
// exposure's is. The model, the aperture step sets and the two parts are fixed at construction.
class IPPTSettingServiceImpl : public SettingServiceImpl {
public:
    IPPTSettingServiceImpl(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                           const std::shared_ptr<DbService>& dbService);
    ~IPPTSettingServiceImpl() override;

    using SettingServiceImpl::getSetting;
    using SettingServiceImpl::setSetting;

    // Answers at once with the setting types of the camera's supported properties, in the camera's order.
    std::shared_ptr<Task> getSupportedSettings(bool unused, Priority priority,
                                               const std::shared_ptr<ResultCallback>& callback) override;
    std::shared_ptr<Task> setSettingOfType(SettingValue value, std::optional<SettingType> type,
                                           const std::shared_ptr<TaskImpl>& task,
                                           const std::shared_ptr<ResultCallback>& callback) override;
    std::shared_ptr<Task> getSetting(SettingType type, const std::shared_ptr<TaskImpl>& task,
                                     const std::shared_ptr<ResultCallback>& callback) override;
    std::string getDefaultValueColumnName() const override;
    std::unordered_set<SettingValue> getCurrentApertureFilterSteps() const override;
    // The lens's widest and narrowest aperture; an end the lens does not report is 0 (no limit).
    std::pair<SettingValue, SettingValue> getCurrentApertureExtrema() const override;

    Coroutine<Result> getCopyrightInfoImpl() override;
    Coroutine<Result> setCopyrightInfoImpl(CopyrightInfo info) override;

    // The live exposure's: a copy of the record; one pending live property read, at most one every 200 ms (the
    // answer lands in the record later; never calls back); a live property marked as changed; the interval's clock.
    LiveExposureData getLiveExposureData() const override;
    virtual void updateLiveExposureData();
    virtual void registerLiveExposurePropertyForUpdate(IPPTKavroPropCode code);
    void setLiveExposureClock(IPPTLiveExposure::Clock clock);

    // Whether the camera body can set the aperture at all.
    bool isApertureSupported() const;
    // Whether a live exposure value is read-only now: the aperture of a body without aperture control, every value
    // while the connection or its control service is gone, and the four exposure values while a video records.
    bool isSettingReadOnly(SettingType type) const;
    // Reads the empty exposure-time bounds under `task`; returns `task`.
    std::shared_ptr<Task> getExposureTimeConstraintsIfNecessary(const std::shared_ptr<TaskImpl>& task);
    // Forgets the lower bound (property 0xD625) or the upper bound (0xD639).
    void resetExposureTimeConstraint(bool lower);
    // The first aperture whose raw value is at least `rawValue`; 0 above the last.
    SettingValue lookupApertureSettingValueInRange(const std::shared_ptr<DbService>& dbService, int rawValue) const;

protected:
    std::shared_ptr<Task> setColormode(int value, IPPTDataType dataType, const std::shared_ptr<TaskImpl>& task,
                                       const std::shared_ptr<ResultCallback>& callback);

private:
    std::shared_ptr<IPPTInfoServiceImpl> getInfoService() const;
    std::shared_ptr<Task> getExposureTimeConstraint(bool lower, const std::shared_ptr<TaskImpl>& task);
    // One colour-mode step, given the property the camera's streams select; returns the answer.
    using ColormodeStep =
        std::function<Result(IPPTSettingServiceImpl& self, const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                             IPPTKavroPropCode target)>;
    // Queues `step` under `task` as one synchronous body on the queue's worker; `callback` is answered exactly
    // once, also when the task is dropped before the body ran.
    std::shared_ptr<Task> _queueColormodeStep(const std::shared_ptr<TaskImpl>& task,
                                              const std::shared_ptr<ResultCallback>& callback, ColormodeStep step);
    // The colour mode's descriptor, of whichever property the camera's streams select.
    std::shared_ptr<Task> _getColormode(const std::shared_ptr<TaskImpl>& task,
                                        const std::shared_ptr<ResultCallback>& callback);
    // The end of a read: filtered, read-only-adjusted and cached; the answer to give. Runs on the thread that
    // finished the camera transaction, so the cache follows the camera's order.
    Result _settleRead(SettingType type, std::optional<SettingResult> result, IPPTKavroPropCode code);
    std::pair<std::optional<int32_t>, std::optional<int32_t>> _bounds() const;

    const std::weak_ptr<IPPTConnectionServiceImpl> _connection;
    const CameraModel _cameraModel;
    const std::unordered_map<ApertureStep, std::unordered_set<SettingValue>> _apertureStepSets;
    mutable LibraryMutex _boundsMutex; // guards the two bounds; a leaf lock
    std::optional<int32_t> _exposureTimeUpperBound;
    std::optional<int32_t> _exposureTimeLowerBound;
    IPPTLiveExposure _liveExposure;
    const IPPTCopyright _copyright;
};

} // namespace libkavro
