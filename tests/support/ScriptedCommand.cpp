/*
 * Commands whose steps, result, pauses and exceptions come from a script, and which log their
 * progress to a shared journal. Each `executeStep` call runs one step and returns null until the
 * last, so a test can read from the journal how steps of several commands interleaved. The helpers
 * add task completions and a coroutine's progress to the same journal.
 */
#include "support/ScriptedCommand.h"

#include <sstream>
#include <stdexcept>

namespace kavro_test {

using libkavro::QCommandResult;

ScriptedCommand::ScriptedCommand(std::string name, std::shared_ptr<Journal> journal, StepScript script, uint64_t id)
    : QCommand(id), _name(std::move(name)), _journal(std::move(journal)), _script(std::move(script)) {}

std::shared_ptr<QCommandResult> ScriptedCommand::executeStep() {
    auto checks = _step == 0 ? (CheckCancelled | CheckObsolete) : CheckCancelled;
    // A command stopped here has not counted the step, so neither `stepsRun` nor the journal shows
    // it.
    if (auto result = prepareExecution(checks)) {
        return result;
    }
    // Steps count from 1, so the default 0 of `holdAt` and `throwAt` matches no step.
    ++_step;
    if (_script.onStep) {
        _script.onStep(_step);
    }
    // Written before the hold, so a test woken by `held` already finds this step in the journal.
    _journal->add(_name + ":" + std::to_string(_step));
    if (_step == _script.holdAt) {
        _script.held->open();
        _script.release->wait();
    }
    // Comes before the result: with `throwAt` equal to `steps`, the command throws instead of
    // finishing.
    if (_step == _script.throwAt) {
        throw std::runtime_error(_name + " threw");
    }
    // With `steps` = 3, steps 1 and 2 return null and step 3 returns the scripted status.
    if (_step < _script.steps) {
        return nullptr;
    }
    return std::make_shared<QCommandResult>(id, _script.status);
}

std::shared_ptr<QCommandResult> ScriptedCommand::finishCancelled() {
    _journal->add(_name + ":cancelled");
    return std::make_shared<QCommandResult>(id, QCommandResult::Status::CANCELLED);
}

std::shared_ptr<QCommandResult> ScriptedCommand::finishObsolete() {
    _journal->add(_name + ":obsolete");
    return std::make_shared<QCommandResult>(id, QCommandResult::Status::OBSOLETE);
}

std::shared_ptr<ScriptedCommand> scripted(const std::string& name, const std::shared_ptr<Journal>& journal,
                                          StepScript script) {
    return std::make_shared<ScriptedCommand>(name, journal, std::move(script));
}

std::string statusText(QCommandResult::Status status) {
    std::ostringstream text;
    text << status;
    return text.str();
}

void recordCompletion(libkavro::QTask& task, const std::string& name, const std::shared_ptr<Journal>& journal) {
    task.onFinished = [name, journal](const libkavro::QTaskResult& result) {
        journal->add(name + "=" + statusText(result.status));
    };
}

// Both pointers are taken by value so the coroutine's frame keeps them alive while it is
// suspended.
libkavro::Coroutine<libkavro::Result> awaitCommand(std::shared_ptr<Journal> journal,
                                                   std::shared_ptr<libkavro::QCommand> command) {
    journal->add("start");
    QCommandResult result = co_await libkavro::executeAsCoroutine(command);
    journal->add("collected " + statusText(result.status));
    // SUCCESS whatever the command's status was; that status shows in the journal alone.
    co_return libkavro::Result(libkavro::ResultCode::SUCCESS);
}

} // namespace kavro_test
