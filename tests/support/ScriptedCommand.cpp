#include "support/ScriptedCommand.h"

#include <sstream>
#include <stdexcept>

namespace kavro_test {

using libkavro::QCommandResult;

ScriptedCommand::ScriptedCommand(std::string name, std::shared_ptr<Journal> journal, StepScript script, uint64_t id)
    : QCommand(id), name(std::move(name)), journal(std::move(journal)), script(std::move(script)) {}

std::shared_ptr<QCommandResult> ScriptedCommand::executeStep() {
    auto checks = step == 0 ? (CheckCancelled | CheckObsolete) : CheckCancelled;
    if (auto result = prepareExecution(checks)) {
        return result;
    }
    ++step;
    if (script.onStep) {
        script.onStep(step);
    }
    journal->add(name + ":" + std::to_string(step));
    if (step == script.holdAt) {
        script.held->open();
        script.release->wait();
    }
    if (step == script.throwAt) {
        throw std::runtime_error(name + " threw");
    }
    if (step < script.steps) {
        return nullptr;
    }
    return std::make_shared<QCommandResult>(id, script.status);
}

std::shared_ptr<QCommandResult> ScriptedCommand::finishCancelled() {
    journal->add(name + ":cancelled");
    return std::make_shared<QCommandResult>(id, QCommandResult::Status::CANCELLED);
}

std::shared_ptr<QCommandResult> ScriptedCommand::finishObsolete() {
    journal->add(name + ":obsolete");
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

libkavro::Coroutine<libkavro::Result> awaitCommand(std::shared_ptr<Journal> journal,
                                                   std::shared_ptr<libkavro::QCommand> command) {
    journal->add("start");
    QCommandResult result = co_await libkavro::executeAsCoroutine(command);
    journal->add("collected " + statusText(result.status));
    co_return libkavro::Result(libkavro::ResultCode::SUCCESS);
}

} // namespace kavro_test
