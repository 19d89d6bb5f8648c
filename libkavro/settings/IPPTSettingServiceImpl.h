#pragma once

#include "foundation/CameraRecords.h"
#include "foundation/Enums.h"
#include "foundation/SettingValue.h"
#include "settings/SettingServiceImpl.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace libkavro {

class IPPTConnectionServiceImpl;

// A 16-bit vendor-PTP device property code.
using IPPTKavroPropCode = uint16_t;
// The aperture increment the lens reports: 1 full, 2 half, 3 third stops.
using ApertureStep = uint8_t;

// The setting service of a vendor-PTP connection: what needs the camera. One per connection; it holds the
// connection weakly and locks it on every use.
class IPPTSettingServiceImpl : public SettingServiceImpl {
public:
    // The connection's task queue and device-info service must exist already.
    IPPTSettingServiceImpl(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                           const std::shared_ptr<DbService>& dbService);
    ~IPPTSettingServiceImpl() override;

protected:
    const std::weak_ptr<IPPTConnectionServiceImpl> _ipptConnection;
    std::optional<std::chrono::steady_clock::time_point> _lastLiveExposureUpdate;
    std::unordered_set<IPPTKavroPropCode> _pendingLiveExposureProperties;
    std::optional<int32_t> _exposureTimeUpperBound; // from vendor property 0xD639
    std::optional<int32_t> _exposureTimeLowerBound; // from vendor property 0xD625
    const CameraModel _cameraModel;
    const std::unordered_map<ApertureStep, std::unordered_set<SettingValue>> _apertureStepSets;
};

} // namespace libkavro
