#pragma once

#include "foundation/Result.h"
#include "queue/engine/Coroutine.h"
#include "queue/engine/QCommand.h"
#include "queue/engine/QTask.h"
#include "support/ThreadSync.h"

#include <functional>
#include <memory>
#include <string>

namespace kavro_test {

// What a `ScriptedCommand` does. Every field has an initializer, for designated initializers.
struct StepScript {
    int steps = 1; // the step that returns the result
    libkavro::QCommandResult::Status status = libkavro::QCommandResult::Status::SUCCESS;
    int throwAt = 0; // the step that throws std::runtime_error("<name> threw")
    // At step `holdAt` the command opens `held` and waits until `release` opens.
    int holdAt = 0;
    std::shared_ptr<Gate> held{};
    std::shared_ptr<Gate> release{};
    // Runs at the start of every step with its number (to raise the postponement signal, ...).
    std::function<void(int step)> onStep{};
};

// A command of several steps that writes "<name>:<step>" to the journal at every step it runs,
// and "<name>:cancelled" / "<name>:obsolete" when it is finished without its work. It checks its
// cancel flag at every step and its obsolete check before its first.
class ScriptedCommand : public libkavro::QCommand {
public:
    ScriptedCommand(std::string name, std::shared_ptr<Journal> journal, StepScript script = {}, uint64_t id = 0);

    std::shared_ptr<libkavro::QCommandResult> executeStep() override;
    std::shared_ptr<libkavro::QCommandResult> finishCancelled() override;
    std::shared_ptr<libkavro::QCommandResult> finishObsolete() override;

    int stepsRun() const { return _step; }

private:
    const std::string _name;
    const std::shared_ptr<Journal> _journal;
    const StepScript _script;
    int _step = 0;
};

std::shared_ptr<ScriptedCommand> scripted(const std::string& name, const std::shared_ptr<Journal>& journal,
                                          StepScript script = {});

// Text of a status as the journal writes it: "SUCCESS", "FAILED", "CANCELLED", "OBSOLETE".
std::string statusText(libkavro::QCommandResult::Status status);

// A coroutine that writes "start", awaits `command`, writes "collected <STATUS>" and returns SUCCESS.
libkavro::Coroutine<libkavro::Result> awaitCommand(std::shared_ptr<Journal> journal,
                                                   std::shared_ptr<libkavro::QCommand> command);

// Makes `task` write "<name>=<STATUS>" to the journal from its synchronous completion callback.
void recordCompletion(libkavro::QTask& task, const std::string& name, const std::shared_ptr<Journal>& journal);

} // namespace kavro_test
