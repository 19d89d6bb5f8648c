/*
 * Runs a queued task as a row of commands, advancing the front one by a single step per call so
 * that the caller can turn to other work in between. A null result means the task goes on. A
 * command that fails or is cancelled ends the task, and the commands behind it finish as
 * cancelled. One variant builds its commands in its first step, another runs a single function
 * instead. `_operations` keeps the full list for cancel and reset, while `_operationQueue` holds
 * what is still to run.
 */
#include "queue/engine/QTask.h"

#include "queue/engine/QueueLogging.h"

#include <stdexcept>

namespace libkavro {

namespace {
using Status = QCommandResult::Status;

// Applied to the lists given at construction and to `setOperations`, so that the loops and steps
// below can dereference every entry without a null test.
std::vector<std::shared_ptr<QCommand>> withoutEmpty(std::vector<std::shared_ptr<QCommand>> commands) {
    std::erase(commands, nullptr);
    return commands;
}
} // namespace

// ---- QTaskResult

const std::optional<QTaskFailedData> QTaskResult::nullValue;

QTaskResult QTaskResult::makeFailedResult(uint64_t id, std::exception_ptr exception) {
    return QTaskResult(id, Status::FAILED, std::optional<QTaskFailedData>(QTaskFailedData{nullptr, exception}));
}

// The reference stays valid even when the result holds another kind of data, because it then
// points to the static `nullValue`. A failed result may also hold an empty optional, so callers
// must test it.
const std::optional<QTaskFailedData>& QTaskResult::getFailedData() const& {
    if (const auto* failedData = std::get_if<std::optional<QTaskFailedData>>(&data)) {
        if (status != Status::FAILED) {
            detail::logFatal("QTaskResult should be failed if it has failed data");
        }
        return *failedData;
    }
    return nullValue;
}

// Throws both when other data is held and when the optional is empty, as after a synchronous body
// that reported failure without an exception.
QTaskFailedData QTaskResult::moveFailedData() && {
    auto* failedData = std::get_if<std::optional<QTaskFailedData>>(&data);
    if (failedData && *failedData) {
        if (status != Status::FAILED) {
            detail::logFatal("QTaskResult should be failed if it has failed data");
        }
        return std::move(**failedData);
    }
    throw std::runtime_error("Cannot move failed data if there is none");
}

// Null unless one of the task's own commands ended cancelled: a cancel of the task itself stores
// an empty pointer.
std::shared_ptr<QCommandResult> QTaskResult::getCancelledCommandResult() const {
    if (const auto* result = std::get_if<std::shared_ptr<QCommandResult>>(&data)) {
        return *result;
    }
    return nullptr;
}

// ---- QTask

QTask::QTask(Priority priority, std::vector<std::shared_ptr<QCommand>> commands, uint64_t id, Tag tag)
    : TypedQCommand(id), _priority(priority), _tag(tag), _operations(withoutEmpty(std::move(commands))) {
    _requeueOperations();
}

// Hands out a copy, so a caller can walk it while `setOperations` swaps the list; the commands
// themselves are shared.
std::vector<std::shared_ptr<QCommand>> QTask::getOperations() const {
    std::lock_guard lock(_operationsMutex);
    return _operations;
}

void QTask::setOperations(std::vector<std::shared_ptr<QCommand>> commands) {
    commands = withoutEmpty(std::move(commands));
    std::lock_guard lock(_operationsMutex);
    _operations.swap(commands);
    // The old commands go when `commands` does, after the lock is released.
}

// Two commands of one step each take three calls: the first two pop them and return null, the
// third finds `_commandsDone` set and finishes with SUCCESS.
std::shared_ptr<QCommandResult> QTask::executeStep() {
    auto checks = CheckCancelled;
    if (_operationQueue.size() == _operations.size()) {
        checks |= CheckObsolete; // consulted only while no command has finished
    }
    if (!_startTime) {
        _startTime = std::chrono::steady_clock::now();
    }
    if (_commandsDone) {
        // The work is done: a cancel that came during the last command's step must not deny it.
        return finish(QTaskResult(id, Status::SUCCESS));
    }
    if (auto result = prepareExecution(checks)) {
        return result;
    }
    if (auto result = _executeNextOperation()) {
        return finish(std::move(*result));
    }
    return nullptr;
}

std::optional<QTaskResult> QTask::_executeNextOperation() {
    // Reached by a task without commands, or after a postponement skipped the last one;
    // `_commandsDone` is false in both cases.
    if (_operationQueue.empty()) {
        return QTaskResult(id, Status::SUCCESS);
    }
    // Tells the handlers below whether the front command has already left the queue. An exception
    // thrown while its result is handled must not pop the next command, which would then miss its
    // `finishCancelled`.
    bool popped = false;
    try {
        auto result = _operationQueue.front()->executeStep();
        if (!result) {
            return std::nullopt;
        }
        _operationQueue.pop_front();
        popped = true;
        auto handled = _handleSubCommandResult(std::move(result));
        // `handled` counts too: a failed command empties the queue through
        // `_cancelRemainingOperations`, and an empty queue alone would pass for success.
        _commandsDone = !handled && _operationQueue.empty();
        return handled;
    } catch (const PostponeNeededException& signal) {
        // Without `skip` the command stays in front and is stepped again when the task resumes.
        // The rethrow leaves the rest queued.
        if (signal.skip && !popped) {
            _operationQueue.pop_front();
        }
        throw;
    } catch (...) {
        if (!popped) {
            _operationQueue.pop_front();
        }
        _cancelRemainingOperations();
        return QTaskResult::makeFailedResult(id, std::current_exception());
    }
}

std::optional<QTaskResult> QTask::_handleSubCommandResult(std::shared_ptr<QCommandResult> result) {
    switch (result->status) {
    case Status::FAILED:
        _cancelRemainingOperations();
        return QTaskResult(id, Status::FAILED,
                           std::optional<QTaskFailedData>(QTaskFailedData{std::move(result), nullptr}));
    case Status::CANCELLED: _cancelRemainingOperations(); return QTaskResult(id, Status::CANCELLED, std::move(result));
    // A command that ended in SUCCESS or OBSOLETE does not stop the task.
    default: return std::nullopt;
    }
}

void QTask::_cancelRemainingOperations() {
    while (!_operationQueue.empty()) {
        // Popped first, so that a command whose finishing throws is not finished twice.
        auto command = std::move(_operationQueue.front());
        _operationQueue.pop_front();
        command->finishCancelled();
    }
}

void QTask::_makeRemainingOperationsObsolete() {
    while (!_operationQueue.empty()) {
        auto command = std::move(_operationQueue.front());
        _operationQueue.pop_front();
        command->finishObsolete();
    }
}

std::shared_ptr<QCommandResult> QTask::finishCancelled() {
    if (_commandsDone) {
        return finish(QTaskResult(id, Status::SUCCESS));
    }
    _cancelRemainingOperations();
    return finish(QTaskResult(id, Status::CANCELLED, std::shared_ptr<QCommandResult>()));
}

std::shared_ptr<QCommandResult> QTask::finishObsolete() {
    _makeRemainingOperationsObsolete();
    return finish(QTaskResult(id, Status::OBSOLETE));
}

std::shared_ptr<QCommandResult> QTask::finishFailed(std::exception_ptr exception) {
    _cancelRemainingOperations();
    return finish(QTaskResult::makeFailedResult(id, std::move(exception)));
}

// The task's own mark comes before the walk: if a generated list is swapped in just after it,
// `DynamicQTask::executeStep` still sees the mark and passes it on.
void QTask::markCancel() {
    QCommand::markCancel();
    std::lock_guard lock(_operationsMutex);
    for (const auto& command : _operations) {
        command->markCancel();
    }
}

void QTask::reset() {
    QCommand::reset();
    _requeueOperations();
}

void QTask::_requeueOperations() {
    _commandsDone = false;
    _operationQueue.clear();
    for (const auto& command : _operations) {
        command->reset();
        _operationQueue.push_back(command);
    }
}

std::ostream& operator<<(std::ostream& out, QTask::Tag tag) {
    switch (tag) {
    case QTask::Tag::NONE: return out << "NONE";
    case QTask::Tag::KEEP_ALIVE: return out << "KEEP_ALIVE";
    case QTask::Tag::ENABLE_LIVE_VIEW: return out << "ENABLE_LIVE_VIEW";
    case QTask::Tag::DISABLE_LIVE_VIEW: return out << "DISABLE_LIVE_VIEW";
    case QTask::Tag::LIVE_VIEW_STREAM: return out << "LIVE_VIEW_STREAM";
    case QTask::Tag::SET_FOCUS_POINT: return out << "SET_FOCUS_POINT";
    }
    return out << "Tag(" << static_cast<int32_t>(tag) << ")";
}

// ---- DynamicQTask

DynamicQTask::DynamicQTask(Priority priority, Generator generator, uint64_t id, Tag tag)
    : QTask(priority, {}, id, tag), _generator(std::move(generator)) {
    // Calling an empty `std::function` throws, so it is replaced by one that yields no commands.
    if (!this->_generator) {
        detail::logFatal("Must have not pass empty function as command generator");
        this->_generator = [] { return std::vector<std::shared_ptr<QCommand>>{}; };
    }
}

std::shared_ptr<QCommandResult> DynamicQTask::executeStep() {
    if (_generated) {
        return QTask::executeStep();
    }
    // Set before the generator runs, so a generator that throws is not called again until `reset`.
    _generated = true;
    setOperations(_generator());
    _requeueOperations();
    if (isCancelled()) {
        // A cancel that came before or while the commands were generated reaches them too.
        markCancel();
    }
    return nullptr;
}

void DynamicQTask::reset() {
    _generated = false;
    QTask::reset();
}

// ---- SynchronousQTask

SynchronousQTask::SynchronousQTask(Priority priority, Body body, uint64_t id, Tag tag)
    : QTask(priority, {}, id, tag), _body(std::move(body)) {
    if (!this->_body) {
        detail::logFatal("Must have not pass empty function as body");
    }
}

std::shared_ptr<QCommandResult> SynchronousQTask::executeStep() {
    auto status = Status::FAILED;
    // An empty body ends the task FAILED; an exception from the body passes to the caller.
    if (_body && _body() == Result::SUCCESS) {
        status = Status::SUCCESS;
    }
    if (status == Status::SUCCESS) {
        return finish(QTaskResult(id, status));
    }
    // The empty optional marks a failure with neither a command result nor an exception to show.
    return finish(QTaskResult(id, status, std::optional<QTaskFailedData>()));
}

} // namespace libkavro
