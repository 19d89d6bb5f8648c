#pragma once

#include "foundation/SettingValue.h"
#include "queue/engine/Promise.h"
#include "settings/SettingServiceImpl.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace libkavro {

class TaskImpl;

// What a switch of camera settings logs, in its owner's words.
struct SettingSwitchTexts {
    std::string prefix;    // the owner's log prefix
    std::string already;   // no setting needed a write
    std::string switching; // writes were sent
    std::string failed;    // a write failed: also the failure's text
    std::string succeeded; // every write succeeded
};

// A setting read and the value it must have.
using SettingTarget = std::pair<std::shared_ptr<PromiseImpl<SettingResult>>, SettingValue>;

// Once every read has finished, writes on `task` the targets whose read found another value, in the order given
// (a failed read leaves its setting alone), and settles once every write has answered: succeeded, or failed with
// `texts.failed` when a write failed or the setting service went meanwhile.
std::shared_ptr<PromiseImpl<std::string>> switchSettings(const std::weak_ptr<SettingServiceImpl>& settings,
                                                         const std::shared_ptr<TaskImpl>& task,
                                                         std::vector<SettingTarget> targets, SettingSwitchTexts texts);

} // namespace libkavro
