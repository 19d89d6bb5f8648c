#pragma once

#include "foundation/Callbacks.h"
#include "foundation/Result.h"
#include "foundation/SettingType.h"
#include "foundation/SettingValue.h"
#include "queue/engine/TaskImpl.h"

#include <array>
#include <functional>
#include <memory>

namespace libkavro {

class SettingServiceImpl;

// Exposure time and aperture as the library's user sees them: their automatic state is the camera's exposure
// program. A read answers the AUTO value (EXPOSURE_TIME_AUTO, APERTURE_AUTO) when the program decides the
// setting and always offers it; a write first switches the program to one where the value makes sense, and
// writing AUTO is that switch alone.
//
// Guarantees:
// - Every coupled read and write runs on the caller's task (one priority, cancelled as one) and answers its
//   callback exactly once, also when the setting service or its queue goes between two steps: each step locks
//   the setting service afresh, and a task-level operation that cannot queue answers at once.
// - The handler keeps no state between calls; a running operation lives in its callbacks, which hold copies of
//   the handler, never the handler itself.
//
// Threads: steps run where the setting service answers (a detached thread per camera operation); no lock.
class ExposureProgramSettingHandler {
public:
    // The handler of `service`, which it holds weakly.
    explicit ExposureProgramSettingHandler(std::weak_ptr<SettingServiceImpl> service) : _service(std::move(service)) {}

    static bool shouldHandle(const SettingType& type);
    std::shared_ptr<Task> getExposureSetting(SettingType type, std::shared_ptr<TaskImpl> task,
                                             std::shared_ptr<ResultCallback> callback) const;
    std::shared_ptr<TaskImpl> setExposureSetting(SettingType type, SettingValue value, std::shared_ptr<TaskImpl> task,
                                                 std::shared_ptr<ResultCallback> callback) const;

    // The program a write of `newValue` needs; `current` when it needs no switch.
    static SettingValue identifyRequiredExposureProgram(SettingValue current, SettingType type, SettingValue newValue);

    // Empty when the setting service is gone.
    std::shared_ptr<SettingServiceImpl> getSettingService() const { return _service.lock(); }

    // From the cached program (or SENSITIVITY); with `load`, a missing entry is read and waited for, which must
    // not happen on the queue's worker. A failed read answers false.
    static bool isExposureTimeAuto(SettingServiceImpl& service, bool load);
    static bool isApertureAuto(SettingServiceImpl& service, bool load);
    static bool isSensitivityAuto(SettingServiceImpl& service, bool load);

private:
    void _setExposureProgramForSetting(SettingType type, SettingValue value, std::shared_ptr<TaskImpl> task,
                                       std::function<void(const Result&)> report) const;

    std::weak_ptr<SettingServiceImpl> _service;
};

// One row of the program switch: what a write needs in `program`; 0 where the program stays.
struct RequiredExposureProgram {
    SettingValue program;
    SettingValue exposureTimeAuto;
    SettingValue exposureTimeFixed;
    SettingValue apertureAuto;
    SettingValue apertureFixed;
};
// The programs absent here never switch.
extern const std::array<RequiredExposureProgram, 6> requiredExposurePrograms;

// The current value of one setting, read and waited for; 0 (logged) when the read fails. Not on the queue's
// worker.
SettingValue loadSetting(SettingType type, SettingServiceImpl& service);

// Throws LibkavroException carrying `result` unless it is SUCCESS.
void evaluateResult(const Result& result);

// The payload's T of a SUCCESS result; throws LibkavroException (OPERATION_FAILED) when there is none.
template <typename T, typename R>
T& evaluateResult(R& result);

template <>
SettingResult& evaluateResult<SettingResult, Result>(Result& result);

} // namespace libkavro
