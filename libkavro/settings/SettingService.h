#pragma once

#include "foundation/Callbacks.h"
#include "foundation/CameraRecords.h"
#include "foundation/Enums.h"
#include "foundation/SettingType.h"
#include "foundation/SettingValue.h"
#include "queue/engine/TaskImpl.h"

#include <memory>

namespace libkavro {

// The camera settings of one connection, as the library's user sees them. Every operation answers its callback
// exactly once (an empty callback drops the answer) and returns the task handle, or an empty handle when
// nothing was queued.
class SettingService {
public:
    virtual ~SettingService() = default;

    // A payload with the camera's supported setting types.
    virtual std::shared_ptr<Task> getSupportedSettings(bool unused, Priority priority,
                                                       const std::shared_ptr<ResultCallback>& callback) = 0;
    // A payload with the setting's SettingResult.
    virtual std::shared_ptr<Task> getSetting(SettingType type, Priority priority,
                                             const std::shared_ptr<ResultCallback>& callback) = 0;
    virtual std::shared_ptr<Task> setSetting(SettingValue value, Priority priority,
                                             const std::shared_ptr<ResultCallback>& callback) = 0;
    virtual std::shared_ptr<Task> getCopyrightInfo(const std::shared_ptr<ResultCallback>& callback) = 0;
    virtual std::shared_ptr<Task> setCopyrightInfo(const CopyrightInfo& info,
                                                   const std::shared_ptr<ResultCallback>& callback) = 0;
};

} // namespace libkavro
