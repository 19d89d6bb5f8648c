/*
 * Presents exposure time and aperture with an AUTO value, although on the camera the exposure
 * program decides whether they are automatic. A read chains two queries, the setting and then the
 * program, and replaces the current value with AUTO where the program calls for it. A write first
 * reads the program, finds the needed one in the switch table and writes it only if it differs,
 * then writes the fixed value or, for AUTO, reads the setting back. Steps are linked by callbacks
 * that carry copies and share one task. The static queries at the end answer from the cached
 * program and can block to load it.
 */
#include "settings/ExposureProgramSettingHandler.h"

#include "foundation/CheckedWait.h"
#include "foundation/Logging.h"
#include "settings/InternalResultCallback.h"
#include "settings/SettingAnswers.h"
#include "settings/SettingServiceImpl.h"

#include <algorithm>
#include <exception>
#include <initializer_list>

namespace libkavro {

using setting_answers::answerOnThisThread;

namespace {

using enum SettingValue;
// Table marker for "no switch needed". identifyRequiredExposureProgram turns it back into the
// current program, so it is never written to the camera as a program.
constexpr SettingValue Unchanged = UNKNOWN;

bool isOneOf(SettingValue value, std::initializer_list<SettingValue> values) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

bool isAutoValue(SettingValue value) { return value == EXPOSURE_TIME_AUTO || value == APERTURE_AUTO; }

// The setting result a SUCCESS answer carries; none otherwise.
const SettingResult* settingResultOf(const Result& result) {
    // The order matters: the payload must be known to exist before its settingResult is looked at.
    if (result.code != ResultCode::SUCCESS || !result.payload || !result.payload->settingResult) {
        return nullptr;
    }
    // Points into `result`, so it is valid only as long as that Result lives. Callers copy what a
    // later step needs before they queue it.
    return &*result.payload->settingResult;
}

// A callback that hands each answer to `function`.
std::shared_ptr<ResultCallback> step(std::function<void(const Result&)> function) {
    return std::make_shared<InternalResultCallback>(std::move(function));
}

// A cached entry wins even when `load` is set. Without `load` a missing entry gives UNKNOWN at
// once, which equals none of the programs or AUTO values the callers compare with, so they answer
// false.
SettingValue cachedOrLoaded(SettingServiceImpl& service, SettingType type, bool load) {
    if (const auto cached = service.getCachedSetting(type)) {
        return cached->current;
    }
    return load ? loadSetting(type, service) : UNKNOWN;
}

// The programs in which both exposure time and aperture are automatic. At namespace scope the
// list's backing array lives as long as the program, so it can be used from any later callback.
const std::initializer_list<SettingValue> automaticPrograms{EXPOSURE_PROGRAM_AUTO, EXPOSURE_PROGRAM_FULL_AUTO,
                                                            EXPOSURE_PROGRAM_INTELLIGENT_AUTO};

} // namespace

// Columns follow RequiredExposureProgram: time AUTO, time fixed, aperture AUTO, aperture fixed.
// From MANUAL, time AUTO leads to APERTURE_PRIORITY, and aperture AUTO from there to AUTO. Going
// back, a fixed aperture leads from AUTO to APERTURE_PRIORITY, and a fixed time from there to
// MANUAL.
const std::array<RequiredExposureProgram, 6> requiredExposurePrograms{{
    {EXPOSURE_PROGRAM_MANUAL, EXPOSURE_PROGRAM_APERTURE_PRIORITY, Unchanged, EXPOSURE_PROGRAM_SHUTTER_PRIORITY,
     Unchanged},
    {EXPOSURE_PROGRAM_APERTURE_PRIORITY, Unchanged, EXPOSURE_PROGRAM_MANUAL, EXPOSURE_PROGRAM_AUTO, Unchanged},
    {EXPOSURE_PROGRAM_SHUTTER_PRIORITY, EXPOSURE_PROGRAM_AUTO, Unchanged, Unchanged, EXPOSURE_PROGRAM_MANUAL},
    {EXPOSURE_PROGRAM_AUTO, Unchanged, EXPOSURE_PROGRAM_SHUTTER_PRIORITY, Unchanged,
     EXPOSURE_PROGRAM_APERTURE_PRIORITY},
    {EXPOSURE_PROGRAM_FULL_AUTO, Unchanged, EXPOSURE_PROGRAM_SHUTTER_PRIORITY, Unchanged,
     EXPOSURE_PROGRAM_APERTURE_PRIORITY},
    {EXPOSURE_PROGRAM_INTELLIGENT_AUTO, Unchanged, EXPOSURE_PROGRAM_SHUTTER_PRIORITY, Unchanged,
     EXPOSURE_PROGRAM_APERTURE_PRIORITY},
}};

bool ExposureProgramSettingHandler::shouldHandle(const SettingType& type) {
    return type == SettingType::EXPOSURE_TIME || type == SettingType::APERTURE;
}

SettingValue ExposureProgramSettingHandler::identifyRequiredExposureProgram(SettingValue current, SettingType type,
                                                                            SettingValue newValue) {
    // Past this guard a type that is not EXPOSURE_TIME must be APERTURE, which the column choice
    // below relies on.
    if (!shouldHandle(type)) {
        return current;
    }
    const auto row = std::find_if(requiredExposurePrograms.begin(), requiredExposurePrograms.end(),
                                  [current](const RequiredExposureProgram& r) { return r.program == current; });
    // A program without a row is kept, so the write goes ahead with no switch.
    if (row == requiredExposurePrograms.end()) {
        return current;
    }
    const bool automatic = isAutoValue(newValue);
    // Example: in SHUTTER_PRIORITY a fixed aperture picks apertureFixed, which is MANUAL, because
    // the exposure time is already fixed there and now both are.
    const SettingValue required = type == SettingType::EXPOSURE_TIME
                                      ? (automatic ? row->exposureTimeAuto : row->exposureTimeFixed)
                                      : (automatic ? row->apertureAuto : row->apertureFixed);
    return required == Unchanged ? current : required;
}

// Returns the task of the first query, or null after answering the callback when the service is
// gone. The program query starts only once the setting has been read.
std::shared_ptr<Task>
ExposureProgramSettingHandler::getExposureSetting(SettingType type, std::shared_ptr<TaskImpl> task,
                                                  std::shared_ptr<ResultCallback> callback) const {
    const auto service = getSettingService();
    if (!service) {
        answerOnThisThread(callback,
                           Result(ResultCode::OPERATION_FAILED, std::nullopt, "could not lock SettingService"));
        return nullptr;
    }
    // The callbacks outlive this call, so they capture a copy instead of `this`. The copy holds
    // the service weakly and does not keep it alive between steps.
    const ExposureProgramSettingHandler handler = *this;
    auto onSetting = [handler, type, task, callback](const Result& settingAnswer) {
        const auto service = handler.getSettingService();
        if (!service) {
            answerOnThisThread(callback,
                               Result(ResultCode::OPERATION_FAILED, std::nullopt, "could not lock SettingService"));
            return;
        }
        const SettingResult* read = settingResultOf(settingAnswer);
        if (!read) {
            // A failed read is passed on unchanged, so the caller sees the original code and
            // payload.
            answerOnThisThread(callback, settingAnswer);
            return;
        }
        // The setting is copied because the answer it came from may be gone when the program
        // arrives; `mutable` allows the copy to be edited below.
        auto onProgram = [handler, type, callback, setting = *read](const Result& programAnswer) mutable {
            const SettingResult* programResult = settingResultOf(programAnswer);
            // A failed program read does not fail the whole read: UNKNOWN matches no program, so
            // the value the camera reported stays current.
            const SettingValue program = programResult ? programResult->current : UNKNOWN;
            const bool time = type == SettingType::EXPOSURE_TIME;
            const SettingValue autoValue = time ? EXPOSURE_TIME_AUTO : APERTURE_AUTO;
            // The program that automates only this setting: aperture priority leaves the time to
            // the camera, shutter priority the aperture.
            const SettingValue partner = time ? EXPOSURE_PROGRAM_APERTURE_PRIORITY : EXPOSURE_PROGRAM_SHUTTER_PRIORITY;
            if (const auto service = handler.getSettingService()) {
                const bool offered =
                    std::any_of(setting.values.begin(), setting.values.end(),
                                [autoValue](const SettingValueInfo& v) { return v.value == autoValue; });
                // AUTO goes to the front of the list, and only when it is absent, so it is not
                // offered twice.
                if (!offered) {
                    setting.values.insert(setting.values.begin(), service->lookupSettingValueInfo(autoValue));
                }
                if (program == partner || isOneOf(program, automaticPrograms)) {
                    setting.current = autoValue;
                }
            }
            answerOnThisThread(callback, makeSettingResult(setting, std::nullopt));
        };
        service->getSetting(SettingType::EXPOSURE_PROGRAM, task, step(std::move(onProgram)));
    };
    return service->getSetting(type, task, step(std::move(onSetting)));
}

// Returns the given task at once; the outcome arrives through the callback. The program step
// always runs first, because the value is meant for the program it selects.
std::shared_ptr<TaskImpl>
ExposureProgramSettingHandler::setExposureSetting(SettingType type, SettingValue value, std::shared_ptr<TaskImpl> task,
                                                  std::shared_ptr<ResultCallback> callback) const {
    const ExposureProgramSettingHandler handler = *this;
    _setExposureProgramForSetting(type, value, task, [handler, type, value, task, callback](const Result& programStep) {
        const auto service = handler.getSettingService();
        if (!service) {
            answerOnThisThread(callback,
                               Result(ResultCode::OPERATION_FAILED, std::nullopt, "could not lock SettingsService"));
            return;
        }
        if (!isAutoValue(value)) {
            // A fixed value is written whatever the program step answered.
            service->setSettingOfType(value, type, task, callback);
            return;
        }
        // For AUTO the program switch is the whole write, so its failure is the answer.
        if (programStep.code != ResultCode::SUCCESS) {
            answerOnThisThread(callback, programStep);
            return;
        }
        // No write of this setting has taken place, only of the program, so the change is
        // announced here. The read that follows supplies the caller's answer.
        service->fireEventIfNeeded(value, type);
        service->getSetting(type, task, callback);
    });
    return task;
}

// Calls `report` once on each path: a branch either reports and returns, or hands `report` on to
// the next step. SUCCESS means the program now suits the value, whether or not it had to be
// switched.
void ExposureProgramSettingHandler::_setExposureProgramForSetting(SettingType type, SettingValue value,
                                                                  std::shared_ptr<TaskImpl> task,
                                                                  std::function<void(const Result&)> report) const {
    // Failures in this step are reported uniformly as OPERATION_FAILED; the camera's own code is
    // not passed on.
    const auto failed = [] { return Result(ResultCode::OPERATION_FAILED, makeResultPayload()); };
    const auto service = getSettingService();
    if (!service) {
        report(failed());
        return;
    }
    const ExposureProgramSettingHandler handler = *this;
    auto onProgram = [handler, type, value, task, report, failed](const Result& programAnswer) {
        const auto service = handler.getSettingService();
        const SettingResult* program = settingResultOf(programAnswer);
        if (!service || !program) {
            report(failed());
            return;
        }
        // Copied out because `program` points into the answer, while the write callback needs the
        // value later.
        const SettingValue current = program->current;
        const SettingValue required = identifyRequiredExposureProgram(current, type, value);
        // Skips a needless program write, for example for a fixed aperture in APERTURE_PRIORITY.
        if (required == current) {
            report(Result(ResultCode::SUCCESS));
            return;
        }
        auto onWritten = [handler, current, required, report, failed](const Result& written) {
            const auto service = handler.getSettingService();
            if (!service || written.code != ResultCode::SUCCESS) {
                report(failed());
                return;
            }
            // The two differ here, so this holds when MANUAL is entered or left. A switch from
            // AUTO to SHUTTER_PRIORITY leaves the cached compensation alone.
            if (current == EXPOSURE_PROGRAM_MANUAL || required == EXPOSURE_PROGRAM_MANUAL) {
                // Exposure compensation is read-only exactly in MANUAL.
                service->removeCachedSetting(SettingType::EXPOSURE_COMPENSATION);
                // Fired after the cache entry is dropped, so a listener that reads the setting in
                // response does not get the old entry.
                service->fireEvent(SettingType::EXPOSURE_COMPENSATION);
            }
            report(written);
        };
        service->setSetting(required, task, step(std::move(onWritten)));
    };
    service->getSetting(SettingType::EXPOSURE_PROGRAM, task, step(std::move(onProgram)));
}

bool ExposureProgramSettingHandler::isExposureTimeAuto(SettingServiceImpl& service, bool load) {
    const SettingValue program = cachedOrLoaded(service, SettingType::EXPOSURE_PROGRAM, load);
    return program == EXPOSURE_PROGRAM_APERTURE_PRIORITY || isOneOf(program, automaticPrograms);
}

bool ExposureProgramSettingHandler::isApertureAuto(SettingServiceImpl& service, bool load) {
    const SettingValue program = cachedOrLoaded(service, SettingType::EXPOSURE_PROGRAM, load);
    return program == EXPOSURE_PROGRAM_SHUTTER_PRIORITY || isOneOf(program, automaticPrograms);
}

// Sensitivity does not depend on the program: it has AUTO values of its own, and the locked one
// counts as automatic too.
bool ExposureProgramSettingHandler::isSensitivityAuto(SettingServiceImpl& service, bool load) {
    const SettingValue sensitivity = cachedOrLoaded(service, SettingType::SENSITIVITY, load);
    return sensitivity == SENSITIVITY_AUTO || sensitivity == SENSITIVITY_AUTO_LOCK;
}

// Turns the asynchronous read into a blocking one by queueing it at HIGH priority and waiting for
// the callback's result.
SettingValue loadSetting(SettingType type, SettingServiceImpl& service) {
    try {
        // The worker would be waiting for work that it has to run itself. The exception is caught
        // below, so the caller gets a logged UNKNOWN and not a throw.
        if (service.isOnQueueWorker()) {
            throw LibkavroException("loadSetting cannot wait on the task queue's worker", ResultCode::OPERATION_FAILED);
        }
        const auto callback = std::make_shared<InternalResultCallback>();
        service.getSetting(type, Priority::HIGH, callback);
        // Kept in a named variable because evaluateResult returns a reference into it; `current`
        // is copied out before it is destroyed.
        Result result = checkedGet(callback->getResult());
        return evaluateResult<SettingResult, Result>(result).current;
    } catch (const std::exception& error) {
        logMessage(LogLevel::ERROR,
                   std::string("Could not fetch setting for liveview exposure values: ") + error.what(), DefaultLogTag);
        return UNKNOWN;
    }
}

void evaluateResult(const Result& result) {
    if (result.code != ResultCode::SUCCESS) {
        throw LibkavroException(result);
    }
}

// The header only declares the general template, so another type needs its own specialization. The
// reference returned points into `result` and must not outlive it.
template <>
SettingResult& evaluateResult<SettingResult, Result>(Result& result) {
    // Calls the plain overload, since T cannot be deduced from the argument. It throws first, so a
    // failed result keeps its own code and is not reported as a missing payload.
    evaluateResult(result);
    if (!result.payload) {
        throw LibkavroException("Result does not contain payload", ResultCode::OPERATION_FAILED);
    }
    if (!result.payload->settingResult) {
        throw LibkavroException("Result payload does not contain expected value", ResultCode::OPERATION_FAILED);
    }
    return *result.payload->settingResult;
}

} // namespace libkavro
